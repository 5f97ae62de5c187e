/*
 * Builds npm packages on disk and serves them over HTTP from a python3 child. Start writes the
 * script, spawns it and learns the port from its first output line; AddPackage then packs a
 * tarball, hashes it and writes the package's JSON document with an address that contains this
 * port. Parent and child share just the folder: the script opens files anew for each request, so
 * packages added while it runs are found.
 */
#include "testlib/npm_registry.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "testlib/test_support.h"

namespace quarnel::testing {

namespace {

namespace fs = std::filesystem;

// Serves packuments from <root>/packuments/<quoted name>.json and files below /tarballs/;
// prints its port first.
constexpr const char* kRegistryScript = R"PY(import http.server, os, sys, urllib.parse
root = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def do_GET(self):
        path = urllib.parse.unquote(self.path.split("?")[0])
        if path.startswith("/tarballs/"):
            f = os.path.join(root, path.lstrip("/"))
            kind = "application/octet-stream"
        else:
            f = os.path.join(root, "packuments", urllib.parse.quote(path.lstrip("/"), safe="") + ".json")
            kind = "application/json"
        if not os.path.isfile(f):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        data = open(f, "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";


// The search resumes after the inserted text, so a replacement is not itself replaced. An empty
// from would loop forever.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}
// Must give the file name that the script builds with quote(..., safe=""): "@a/b" becomes
// "%40a%2Fb". Just these two characters are handled here.
std::string Quote(const std::string& name) { return ReplaceAll(ReplaceAll(name, "@", "%40"), "/", "%2F"); }

}  // namespace

void TestRegistry::AddPackage(const std::string& name, const std::string& version, const std::map<std::string, std::string>& files,
                json extraManifest) {
  const std::string flat = ReplaceAll(name, "/", "-");
  const std::string stage = dir_ + "/stage/" + flat + "-" + version;
  json manifest = extraManifest;
  // Set after the extra members are copied, so these two win over the same keys in extraManifest.
  manifest["name"] = name;
  manifest["version"] = version;
  WriteFileOrDie(stage + "/package/package.json", manifest.dump());
  for (const auto& [rel, content] : files) WriteFileOrDie(stage + "/package/" + rel, content);
  const std::string tarball = dir_ + "/tarballs/" + flat + "-" + version + ".tgz";
  fs::create_directories(dir_ + "/tarballs");
  RunShell("tar -czf '" + tarball + "' -C '" + stage + "' package");
  // The hash is taken from the finished tarball, as npm checks the download against it. printf
  // adds no line feed, so the output can serve as the integrity value unchanged.
  auto sri = RunShell("printf 'sha512-%s' \"$(openssl dgst -sha512 -binary '" + tarball + "' | base64 -w0)\"");
  // The document is kept between calls, so versions add up: after 1.0.0 and then 1.1.0 both are
  // listed. "latest" is the version added last, even if its number is lower.
  json& doc = packuments_[name];
  doc["name"] = name;
  json v = manifest;
  v["dist"] = {{"tarball", "http://127.0.0.1:" + std::to_string(port_) + "/tarballs/" + flat + "-" + version + ".tgz"},
               {"integrity", sri.output}};
  doc["versions"][version] = v;
  doc["dist-tags"]["latest"] = version;
  WriteFileOrDie(dir_ + "/packuments/" + Quote(name) + ".json", doc.dump());
}


std::string TestRegistry::Start() {
  WriteFileOrDie(dir_ + "/registry.py", kRegistryScript);
  fs::create_directories(dir_ + "/packuments");
  proc::SpawnOptions o;
  o.path = "/usr/bin/python3";
  o.argv = {"/usr/bin/python3", dir_ + "/registry.py", dir_};
  auto child = proc::Spawn(o);
  if (!child) return child.error().text();
  child_ = std::make_unique<proc::Child>(std::move(*child));
  std::string line;
  // Blocks until the script prints its port or its output ends. If it dies first, line stays
  // empty, atoi gives 0 and Start reports the failure.
  char c;
  while (::read(child_->stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
  port_ = std::atoi(line.c_str());
  return port_ > 0 ? "" : "the loopback registry did not start";
}

TestRegistry::~TestRegistry() {
  if (child_) {
    (void)proc::SignalGroup(child_->pid(), SIGKILL);
    (void)child_->Wait();
  }
}

}  // namespace quarnel::testing
