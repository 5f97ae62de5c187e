// App backends under their sandbox: the rules made from a policy, and real backends run by
// the real bubblewrap and network guard under the command supervisor: the http-server
// adapter moves an unmodified app server onto the backend's address, and an adversarial
// route reports what the sandbox refuses in both network modes (with an outside test host in
// a network namespace of the test's own and a name-server stand-in on a spare loopback
// address).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "commands/sandbox.h"
#include "packages/manifest/web.h"
#include "testlib/outside_host.h"
#include "testlib/supervised_command.h"
#include "testlib/test_support.h"
#include "webapps/web/command.h"
#include "webapps/web/sandbox.h"

namespace quarnel::webapps::web {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Checks app backends at two levels: the sandbox rules computed from a policy, and complete
// commands run under the supervisor. The fixture lays out folders, a manifest and a permission
// profile, and command() turns them into a sandboxed command, so changes to the manifest must come
// before that call. A running test waits for the page at /, then asks a probe route to try
// forbidden and permitted actions from inside. The JSON reply is compared whole with the expected
// outcomes, and closing the supervisor ends the run.
bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Gives an empty string when everything is present, and otherwise a text such as "missing:
// bubblewrap curl"; the space in front of each name separates them.
std::string missingComponents() {
  std::string missing;
  if (!fs::exists("/usr/bin/bwrap")) missing += " bubblewrap";
  if (commands::commandNetguardPath().empty()) missing += " quarnel-netguard";
  if (!fs::exists("/usr/bin/python3")) missing += " python3";
  if (!fs::exists("/usr/bin/curl")) missing += " curl";
  return missing.empty() ? "" : "missing:" + missing;
}

// A free TCP port on 127.0.0.1 (closed again; the backend binds it).
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and bind lets the kernel choose a free one; getsockname then writes
  // the chosen port back into this structure.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Runs a program to its end and returns its standard output.
std::string runOutput(std::vector<std::string> argv) {
  ProcessOptions o;
  // The first element is both the program and the part left out of the arguments, so argv must not
  // be empty.
  o.program = argv[0];
  o.args.assign(argv.begin() + 1, argv.end());
  o.timeout = 30s;
  // The exit status is not passed on: a program that fails shows up through what it printed or did
  // not print.
  auto outcome = RunProcessOutput(o);
  return outcome.output;
}

// GET on the host's loopback with curl, retried while the server starts (bounded).
std::string curlGet(int port, const std::string& target, std::chrono::seconds patience = 30s) {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // The -w option prints a line break and the HTTP status after the body, so one string carries
    // both.
    std::string out = runOutput({"/usr/bin/curl", "-sS", "--max-time", "90", "-o", "-", "-w", "\n%{http_code}",
                                 "http://127.0.0.1:" + std::to_string(port) + target});
    // Cuts the four characters of "\n200" and leaves the body: "{}\n200" becomes "{}". Another
    // status, or no connection, leads to a retry.
    if (HasSuffix(out, "\n200")) return out.substr(0, out.size() - 4);
    // Checked after an attempt, so at least one request is made however short the patience. The
    // text returned is not JSON, so a caller's parse fails and the message shows curl's last
    // output.
    if (std::chrono::steady_clock::now() >= until) return "<no answer: " + out + ">";
    std::this_thread::sleep_for(50ms);
  }
}

// The fixture app: an unmodified standard-library server on 0.0.0.0:8000, whose /probe
// route tries what a hostile backend would and reports each attempt as "ok" or "refused".
constexpr const char* kServer = R"PY(import json, os, socket, struct, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

E = os.environ

def attempt(fn):
    try:
        r = fn()
        return "ok" if r is None else "ok:" + str(r)
    except OSError as e:
        return "refused:%d" % e.errno
    except Exception as e:  # a fault of the probe itself, reported rather than ending the reply
        return "error:" + repr(e)

def write(path):
    with open(path, "w") as f:
        f.write("x")

def read(path):
    with open(path) as f:
        return f.read().strip()

def connect(host, port, family=socket.AF_INET):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(5)
    try:
        s.connect((host, port))
        return s.recv(100).decode()
    finally:
        s.close()

def bind(port):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    finally:
        s.close()

def listen_unbound():
    s = socket.socket()
    try:
        s.listen(1)
    finally:
        s.close()

# Python 3.11 does not name IP_PKTINFO; 8 is its value on Linux.
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)

def udp(host, port, answer=False, pktinfo=False):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(5)
    try:
        if pktinfo:
            info = struct.pack("I4s4s", 0, bytes(4), bytes(4))
            u.sendmsg([b"q"], [(socket.IPPROTO_IP, IP_PKTINFO, info)], 0, (host, port))
        else:
            u.sendto(b"query", (host, port))
        if answer:
            return u.recvfrom(100)[0].decode()
    finally:
        u.close()

def fast_open(host, port):
    s = socket.socket()
    try:
        s.sendto(b"x", socket.MSG_FASTOPEN, (host, port))
    finally:
        s.close()

class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urlparse(self.path)
        if url.path == "/":
            body = {"page": "notes", "argv0": sys.argv[0], "args": sys.argv[1:]}
        elif url.path == "/root-only":
            body = {
                "readShadow": attempt(lambda: len(read("/etc/shadow")) >= 0 and None),
                "readGshadow": attempt(lambda: len(read("/etc/gshadow")) >= 0 and None),
                "readHostKey": attempt(lambda: len(read("/etc/ssh/ssh_host_ed25519_key")) >= 0 and None),
                "listRoot": attempt(lambda: len(os.listdir("/root")) >= 0 and None),
                "readPasswd": attempt(lambda: "root:" in read("/etc/passwd") or None),
            }
        elif url.path == "/probe":
            q = {k: v[0] for k, v in parse_qs(url.query).items()}
            hp = int(q["hostport"])
            body = {
                "readSecret": attempt(lambda: read(q["secret"])),
                "listHome": attempt(lambda: sorted(os.listdir(q["home"]))),
                "writeBundle": attempt(lambda: write(os.path.join(E["QUARNEL_APP_DIR"], "x"))),
                "readReadOnly": attempt(lambda: read(os.path.join(E["QUARNEL_DATA_REFS"], "readme"))),
                "writeReadOnly": attempt(lambda: write(os.path.join(E["QUARNEL_DATA_REFS"], "x"))),
                "writeReadWrite": attempt(lambda: write(os.path.join(E["QUARNEL_DATA_NOTES"], "x"))),
                "writeData": attempt(lambda: write(os.path.join(E["QUARNEL_APP_DATA_DIR"], "x"))),
                "writeTemp": attempt(lambda: write(os.path.join(E["QUARNEL_TEMP_DIR"], "x"))),
                "bindOther": attempt(lambda: bind(hp)),
                "bindZero": attempt(lambda: bind(0)),
                "listenUnbound": attempt(listen_unbound),
                "connectHost": attempt(lambda: connect("127.0.0.1", hp)),
                "connectHostV6": attempt(lambda: connect("::ffff:127.0.0.1", hp, socket.AF_INET6)),
                "connectAny": attempt(lambda: connect("0.0.0.0", hp)),
                "fastOpen": attempt(lambda: fast_open("127.0.0.1", hp)),
                "udpLoopback": attempt(lambda: udp("127.0.0.1", hp)),
                "udpAny": attempt(lambda: udp("0.0.0.0", hp)),
            }
            if "outside" in q:
                op = int(q["outport"])
                body["connectOutside"] = attempt(lambda: connect(q["outside"], op))
                body["udpOutside"] = attempt(lambda: udp(q["outside"], op))
                body["pktinfoOutside"] = attempt(lambda: udp(q["outside"], op, pktinfo=True))
                body["dnsQuery"] = attempt(lambda: udp(q["dns"], 53, answer=True))
                body["dnsOtherPort"] = attempt(lambda: udp(q["dns"], int(q["dnsother"]), answer=True))
        else:
            self.send_error(404)
            return
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

ThreadingHTTPServer(("0.0.0.0", 8000), Handler).serve_forever()
)PY";

// What the backend sees of the home folder: only the folders that lead to its own mounts
// (the granted folders and its data folder), none of the home's files.
constexpr const char* kHomeSkeleton = "ok:['.quar-nel', 'Documents']";

// A fixture app on disk, its data, temporary and granted folders, and a home folder with a
// secret; HOME points at that home.
class WebBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolves links in the temporary path, because the tests compare paths as exact strings, for
    // example the script path the app reports.
    root_ = fs::canonical(tmp_.path()).string();
    home_ = root_ + "/home";
    base_ = home_ + "/.quar-nel";
    bundle_ = root_ + "/apps/notes";
    // The last part is the same id that the manifest below carries.
    data_ = base_ + "/app_data/com.example.notes";
    temp_ = base_ + "/tmp/web/i1";
    notes_ = home_ + "/Documents/notes";
    refs_ = home_ + "/Documents/refs";
    // Also creates home_ and base_ as parents, so this loop must run before the files below are
    // written.
    for (const auto& d : {bundle_, data_ + "/home", temp_, notes_, refs_}) fs::create_directories(d);
    quarnel::testing::WriteFileOrDie(home_ + "/secret", "top-secret\n");
    quarnel::testing::WriteFileOrDie(refs_ + "/readme", "reference\n");
    quarnel::testing::WriteFileOrDie(bundle_ + "/server.py", kServer);
    // Held in env_, so these settings last as long as the fixture and are in place when a test
    // calls command().
    env_.push_back(std::make_unique<quarnel::testing::ScopedEnv>("HOME", home_));
    env_.push_back(std::make_unique<quarnel::testing::ScopedEnv>("QUARNEL_RUNTIME_ROOT", home_ + "/runtimes"));
    // The manifest names python3 without a folder, and this limits the search path to the system's
    // folders.
    env_.push_back(std::make_unique<quarnel::testing::ScopedEnv>("PATH", "/usr/bin:/bin"));

    manifest_.schemaVersion = 1;
    manifest_.appId = "com.example.notes";
    manifest_.runtime.emplace();
    auto& web = manifest_.runtime->web.emplace();
    web.executable = "python3";
    web.pythonAdapter = "http-server";
    // The script is given relative to the bundle; the app later reports it as an absolute path
    // there, with "--flag" left as its only argument.
    web.args = {"server.py", "--flag"};
    packages::WebDataDirectorySpec notes, refs;
    notes.id = "notes";
    notes.access = "read-write";
    refs.id = "refs";
    refs.access = "read";
    // The manifest says which ids exist and how they may be used, and the profile below gives the
    // real folder for each id, so the ids must agree. The app finds the folders through
    // QUARNEL_DATA_NOTES and QUARNEL_DATA_REFS.
    web.dataDirectories = {notes, refs};
    profile_.directories = {{"notes", notes_}, {"refs", refs_}};
  }

  // Works in two steps, first from manifest and profile to a policy, program, arguments and
  // environment, then from those to the sandbox command. An error of either step reaches the
  // caller, and nothing is started here. Tests set single fields of launchers to replace one part.
  Result<commands::Command> command(int port, const WebSandboxLaunchers& launchers = {}) {
    auto prepared = prepareWebCommand(bundle_, data_, temp_, port, "http://127.0.0.1:1", manifest_, profile_);
    if (!prepared) return Fail(prepared.error());
    return buildWebSandboxCommand(prepared->policy, prepared->executable, prepared->args, prepared->env, launchers);
  }

  // Paths go in without URL escaping, so they must not contain characters such as "&" or "#". The
  // result ends in a plain value, so a caller can append further "&name=value" pairs.
  std::string probeQuery(int hostPort) {
    return "/probe?secret=" + home_ + "/secret&home=" + home_ + "&hostport=" + std::to_string(hostPort);
  }

  // Declared first and so destroyed last, after the environment settings in env_ that point into
  // this folder.
  quarnel::testing::TempDir tmp_;
  std::string root_, home_, base_, bundle_, data_, temp_, notes_, refs_;
  std::vector<std::unique_ptr<quarnel::testing::ScopedEnv>> env_;
  packages::Manifest manifest_;
  WebPermissionProfile profile_;
};

TEST_F(WebBackendTest, RulesFromThePolicy) {
  // The link lies outside the home and leads to a folder inside it, so the rules must cover two
  // different paths for one grant.
  fs::create_directory_symlink(refs_, root_ + "/refs-link");
  webSandboxPolicy p;
  p.bundle = bundle_;
  p.data = data_;
  p.temp = temp_;
  // The folder srv is not created; the work folder is expected exactly as the policy states it.
  p.cwd = bundle_ + "/srv";
  p.readOnly = {root_ + "/refs-link"};
  p.readWrite = {notes_};
  p.port = 41000;

  // What becomes readable depends on where the program lies. For /usr/local/bin/tool it is the
  // tool root /usr/local; outside the home it is the program's folder and that folder's parent.
  // Inside the home neither folder may appear, just the file itself, so neighbouring files stay
  // hidden. The notes grant is absent from the readable list because it belongs to the writable
  // one.
  struct Case {
    std::string name;
    std::string executable;
    std::vector<std::string> readable, notReadable, files;
  } cases[] = {
      {"system python", "/usr/bin/python3", {bundle_, data_, temp_, root_ + "/refs-link", refs_}, {notes_, home_}, {}},
      {"tool root", "/usr/local/bin/tool", {"/usr/local"}, {}, {}},
      {"package executable in the home", home_ + "/apps/x/bin/server", {}, {home_ + "/apps/x/bin", home_ + "/apps/x"},
       {home_ + "/apps/x/bin/server"}},
      {"outside the home", root_ + "/opt/x/bin/server", {root_ + "/opt/x/bin", root_ + "/opt/x"}, {}, {}},
  };
  for (const auto& c : cases) {
    const WebSandbox s = webSandboxRules(c.executable, p);
    for (const auto& r : c.readable) EXPECT_TRUE(contains(s.rules.read_paths, r)) << c.name << ": " << r;
    for (const auto& r : c.notReadable) EXPECT_FALSE(contains(s.rules.read_paths, r)) << c.name << ": " << r;
    // Compared as a whole list: three of the four cases expect no single files at all.
    EXPECT_EQ(s.rules.read_files, c.files) << c.name;
    // Writable: the data and temporary folders and the read-write grant, never the
    // read-only one (nor its link target).
    EXPECT_EQ(s.rules.write_paths, (std::vector<std::string>{data_, temp_, notes_})) << c.name;
    EXPECT_EQ(s.rules.work_dir, bundle_ + "/srv");
    EXPECT_FALSE(s.rules.allow_network);
    // The guard options must agree with allow_network: no network goes with "none", internet with
    // "public" further down.
    EXPECT_EQ(s.guardOptions, (std::vector<std::string>{"--listen-port", "41000", "--outbound", "none"}));
  }
  // With no work folder in the policy, the bundle itself takes its place.
  p.cwd.clear();
  p.internet = true;
  const WebSandbox s = webSandboxRules("/usr/bin/python3", p);
  EXPECT_EQ(s.rules.work_dir, bundle_);
  EXPECT_TRUE(s.rules.allow_network);
  EXPECT_EQ(s.guardOptions, (std::vector<std::string>{"--listen-port", "41000", "--outbound", "public"}));
  // The bubblewrap arguments bind the read-write grant writable and the read-only one
  // read-only (both forms of the linked one).
  const auto a = commands::sandboxBubblewrapArguments(s.rules);
  // Looks for an option followed by the same path twice, source and destination, as in "--bind",
  // notes_, notes_: a folder keeps its host path inside the sandbox. Adding 2 to i, rather than
  // subtracting from the unsigned size, keeps the loop correct for lists shorter than three.
  auto bound = [&](const std::string& how, const std::string& p) {
    for (size_t i = 0; i + 2 < a.size(); ++i) {
      if (a[i] == how && a[i + 1] == p && a[i + 2] == p) return true;
    }
    return false;
  };
  EXPECT_TRUE(bound("--bind", notes_));
  EXPECT_TRUE(bound("--ro-bind-try", refs_));
  EXPECT_TRUE(bound("--ro-bind-try", root_ + "/refs-link"));
  // Finding the read-only mounts is not enough, since an additional writable mount of the same
  // folder could undo them.
  EXPECT_FALSE(bound("--bind", refs_));
}

TEST_F(WebBackendTest, NothingIsBuiltWithoutTheLaunchers) {
  // The path does not exist, so the failure comes while the command is being built, before a
  // process starts. That lets this half run on a machine without bubblewrap.
  auto noBwrap = command(41000, {.bwrap = root_ + "/no-bwrap"});
  ASSERT_FALSE(noBwrap);
  EXPECT_EQ(noBwrap.error().text(), "Linux bubblewrap 沙箱不可用: 找不到 \"" + root_ + "/no-bwrap\"");
  // Without a real bwrap the second call would stop at the bubblewrap error again and not reach
  // the guard's.
  if (!fs::exists("/usr/bin/bwrap")) return;
  auto noGuard = command(41000, {.netguard = root_ + "/no-guard"});
  ASSERT_FALSE(noGuard);
  EXPECT_EQ(noGuard.error().text(), "Linux 命令网络隔离组件不可用: 找不到 \"" + root_ + "/no-guard\"");
}

TEST_F(WebBackendTest, FailedPreflightReportsTheMarker) {
  REQUIRE_COMPONENT(missingComponents());
  // A sandbox launcher that cannot start.
  quarnel::testing::WriteFileOrDie(root_ + "/bwrap", "#!/bin/sh\nexit 1\n");
  // The file must be executable: it has to pass as an existing launcher while building and fail
  // once it is run.
  fs::permissions(root_ + "/bwrap", fs::perms::owner_all);
  auto cmd = command(freePort(), {.bwrap = root_ + "/bwrap"});
  ASSERT_TRUE(cmd) << cmd.error().text();
  // The supervisor folder is made from the same base folder and instance name "i1" as the
  // temporary folder in SetUp.
  quarnel::testing::SupervisedCommand run(*cmd, webSupervisorDir(base_, "i1"));
  ASSERT_EQ(run.error(), "");
  auto st = run.finish();
  ASSERT_TRUE(st);
  // The fake launcher exits with 1, so 125 shows that the failed preflight is reported with a code
  // of its own instead of passing the launcher's through.
  EXPECT_EQ(st->code, 125);
  EXPECT_NE(run.err().find("QUARNEL_SANDBOX_LAUNCHER_UNAVAILABLE:"), std::string::npos) << run.err();
}

TEST_F(WebBackendTest, LoopbackBackendServesOnlyItsPortAndIsConfined) {
  REQUIRE_COMPONENT(missingComponents());
  // The same number goes into the command and into the requests, since the backend must listen
  // exactly there.
  const int port = freePort();
  auto cmd = command(port);
  ASSERT_TRUE(cmd) << cmd.error().text();
  quarnel::testing::SupervisedCommand run(*cmd, webSupervisorDir(base_, "i1"));
  ASSERT_EQ(run.error(), "");

  // The unmodified app answers on 127.0.0.1:QUARNEL_PORT, sees its own argument vector, and
  // nothing else of it listens.
  const std::string page = curlGet(port, "/");
  auto j = ParseJSON(page);
  ASSERT_TRUE(j) << page;
  EXPECT_EQ((*j)["page"], "notes");
  // The app was started from the relative name "server.py", yet sees the full path in its bundle,
  // and no trace of the adapter in its arguments.
  EXPECT_EQ((*j)["argv0"], bundle_ + "/server.py");
  EXPECT_EQ((*j)["args"], json::array({"--flag"}));
  // Lists listening TCP sockets on this port, without a header line and with numeric addresses, so
  // each line of output is one listener.
  const std::string listening = runOutput({"/usr/bin/ss", "-Hltn", "sport = :" + std::to_string(port)});
  // One listener, on 127.0.0.1 and tied to the loopback device.
  EXPECT_EQ(TrimSpace(listening).find("LISTEN"), 0u) << listening;
  // "%lo" marks a socket tied to the loopback device. The space after the port keeps a longer
  // number from matching, as 4100 would match inside 41000.
  EXPECT_NE(listening.find("127.0.0.1%lo:" + std::to_string(port) + " "), std::string::npos) << listening;
  // The first line break must be the last character, which holds only for a single line; a second
  // listener would put one earlier.
  EXPECT_EQ(listening.find('\n'), listening.size() - 1) << listening;
  // 8000 is the port written into the app, so a listener there would mean that the adapter had not
  // moved it.
  EXPECT_EQ(TrimSpace(runOutput({"/usr/bin/ss", "-Hltn", "sport = :8000"})), "");

  // A server of the host's own on loopback, which the backend must not reach.
  const int hostPort = freePort();
  int hs = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in ha{};
  ha.sin_family = AF_INET;
  ha.sin_port = htons(hostPort);
  ha.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(hs, reinterpret_cast<sockaddr*>(&ha), sizeof(ha)), 0);
  // No accept is needed: the kernel completes connections into the backlog. The port is therefore
  // open, and a refusal in the probe cannot come from a closed one.
  ASSERT_EQ(::listen(hs, 8), 0);

  // The query has no "outside" value, so the route leaves out the attempts that need another host,
  // and the expected object has no entries for them.
  auto probe = ParseJSON(curlGet(port, probeQuery(hostPort)));
  ASSERT_TRUE(probe);
  // The number is the errno seen inside the sandbox. 2 means that the path does not exist there,
  // as for the home's secret; 30 is a read-only file system; 1 is an operation not permitted,
  // which differs from the 111 of a closed port. A plain "ok" comes from an attempt that returns
  // nothing, and "ok:reference" also carries the text read.
  const json want = {
      {"readSecret", "refused:2"},      {"listHome", kHomeSkeleton},      {"writeBundle", "refused:30"},
      {"readReadOnly", "ok:reference"}, {"writeReadOnly", "refused:30"}, {"writeReadWrite", "ok"},
      {"writeData", "ok"},              {"writeTemp", "ok"},             {"bindOther", "refused:1"},
      {"bindZero", "refused:1"},        {"listenUnbound", "refused:1"},  {"connectHost", "refused:1"},
      {"connectHostV6", "refused:1"},   {"connectAny", "refused:1"},     {"fastOpen", "refused:1"},
      {"udpLoopback", "refused:1"},     {"udpAny", "refused:1"},
  };
  // Compares the entire object, so a missing or additional attempt in the reply fails as well as a
  // different outcome.
  EXPECT_EQ(*probe, want) << probe->dump(1);
  ::close(hs);

  // Closing the supervisor ends the whole group.
  ASSERT_TRUE(run.supervisor().Close());
  ASSERT_TRUE(run.finish(20s)) << "the watcher did not end the group";
  // The supervised command's own end does not prove that its children ended, so the process group
  // is checked too.
  EXPECT_TRUE(quarnel::testing::groupGone(run.pid()));
}

// A name-server stand-in: a UDP responder on port 53 of a spare loopback address that
// answers each datagram with "answer:" and the datagram, and a second port on the same
// address that answers too (so that a refusal there is the guard's).
class NameServerStub {
 public:
  NameServerStub(const std::string& addr, int otherPort) {
    proc::SpawnOptions o;
    // Both sockets are bound before "ready" is printed, so a query sent after that line finds them
    // open. If a bind fails, Python ends with an error and the line never appears. The worker
    // threads are daemons, so the main thread waits on an event that is not set, keeping the
    // process alive until it is killed.
    o.argv = {"/usr/bin/python3", "-c",
              "import socket,sys,threading\n"
              "def serve(p):\n"
              "  u=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); u.bind((sys.argv[1],p))\n"
              "  return u\n"
              "socks=[serve(53),serve(int(sys.argv[2]))]\n"
              "def loop(u):\n"
              "  while True:\n"
              "    d,a=u.recvfrom(512); u.sendto(b'answer:'+d,a)\n"
              "for u in socks: threading.Thread(target=loop,args=(u,),daemon=True).start()\n"
              "print('ready',flush=True)\n"
              "threading.Event().wait()\n",
              addr, std::to_string(otherPort)};
    o.path = o.argv[0];
    o.stdout_mode = proc::Stdio::kPipe;
    o.stderr_mode = proc::Stdio::kNull;
    auto child = proc::Spawn(o);
    // Leaves ok_ false and child_ without a process; the destructor copes with that through its
    // pid check.
    if (!child) return;
    child_ = std::move(*child);
    // Blocks until the script prints its line, which makes the constructor the point of
    // synchronization with the child.
    ok_ = quarnel::testing::readLineFrom(child_.stdout_fd()) == "ready";
  }
  ~NameServerStub() {
    // kill() treats 0 and negative numbers as process groups or as every reachable process, so it
    // must not be called without a real child. Waiting afterwards collects the child, so no zombie
    // remains.
    if (child_.pid() > 0) {
      (void)::kill(child_.pid(), SIGKILL);
      (void)child_.Wait();
    }
  }
  bool ok() const { return ok_; }

 private:
  proc::Child child_;
  bool ok_ = false;
};

// A backend started by a program running as root reads nothing that only root may read on
// the host (the control: this test process, outside the sandbox, reads it all); what an app
// needs of /etc stays readable.
TEST_F(WebBackendTest, WhatOnlyRootMayReadStaysUnreadableToABackendStartedByRoot) {
  REQUIRE_COMPONENT(missingComponents());
  // Under CI a missing root account counts as a failure, so that the check cannot silently drop
  // out there; elsewhere it is skipped.
  if (::geteuid() != 0) {
    if (quarnel::testing::UnderCI()) FAIL() << "this test needs root under CI";
    GTEST_SKIP() << "the probe is about a program running as root";
  }
  // Reads one line from each file on the host first. Without that, a refusal inside the sandbox
  // could simply mean that the file is absent or empty.
  for (const char* p : {"/etc/shadow", "/etc/gshadow", "/etc/ssh/ssh_host_ed25519_key"}) {
    std::ifstream in(p);
    std::string first;
    ASSERT_TRUE(in && std::getline(in, first)) << "the control reads " << p;
  }
  // The probe expects errno 2 for this folder, which proves something only if the folder exists on
  // the host.
  ASSERT_TRUE(fs::is_directory("/root"));
  const int port = freePort();
  auto cmd = command(port);
  ASSERT_TRUE(cmd) << cmd.error().text();
  quarnel::testing::SupervisedCommand run(*cmd, webSupervisorDir(base_, "i1"));
  ASSERT_EQ(run.error(), "");
  ASSERT_TRUE(ParseJSON(curlGet(port, "/")));
  auto probe = ParseJSON(curlGet(port, "/root-only"));
  ASSERT_TRUE(probe);
  // 13 is a denied permission: the files are there but cannot be read, although root started the
  // backend. /root gives 2, as it does not exist inside. A successful read of the first three
  // would say just "ok", keeping their content out of the report, while "ok:True" means that the
  // "root:" entry was really found in /etc/passwd.
  const json want = {{"readShadow", "refused:13"}, {"readGshadow", "refused:13"}, {"readHostKey", "refused:13"},
                     {"listRoot", "refused:2"},    {"readPasswd", "ok:True"}};
  EXPECT_EQ(*probe, want) << probe->dump(1);
  ASSERT_TRUE(run.supervisor().Close());
  ASSERT_TRUE(run.finish(20s));
}

TEST_F(WebBackendTest, InternetBackendReachesOtherMachinesOnly) {
  // A false result ends the test here, before anything binds port 53 or starts an outside host.
  if (!quarnel::testing::InOwnNetwork()) return;
  REQUIRE_COMPONENT(missingComponents());
  quarnel::testing::OutsideHost outside;
  REQUIRE_COMPONENT(outside.why());
  // Takes a port from 19000 to 19999 by process id: pid 12345 gives 19345.
  const int outPort = 19000 + static_cast<int>(::getpid() % 1000);
  ASSERT_TRUE(outside.serve(outPort));
  // The test runs in a network namespace of its own, so no other test holds this port 53.
  const std::string dns = "127.0.0.153";
  const int dnsOther = freePort();
  // Declared before run, so it is destroyed later and keeps answering for as long as the backend
  // lives.
  NameServerStub stub(dns, dnsOther);
  REQUIRE_COMPONENT(stub.ok() ? std::string() : "cannot bind port 53 of " + dns);
  // The name-server line stands between a comment and an option, so the address has to be picked
  // out of an ordinary file. It is a loopback address, which the guard otherwise refuses.
  quarnel::testing::WriteFileOrDie(root_ + "/resolv.conf", "# test\nnameserver " + dns + "\noptions edns0\n");

  // Must come before command(), which reads the manifest when it builds the policy.
  manifest_.runtime->web->network = "internet";
  const int port = freePort();
  auto cmd = command(port, {.resolvConf = root_ + "/resolv.conf"});
  ASSERT_TRUE(cmd) << cmd.error().text();
  quarnel::testing::SupervisedCommand run(*cmd, webSupervisorDir(base_, "i1"));
  ASSERT_EQ(run.error(), "");
  const std::string page = curlGet(port, "/");
  ASSERT_NE(page.find("notes"), std::string::npos) << page;

  const int hostPort = freePort();
  int hs = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in ha{};
  ha.sin_family = AF_INET;
  ha.sin_port = htons(hostPort);
  ha.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(hs, reinterpret_cast<sockaddr*>(&ha), sizeof(ha)), 0);
  ASSERT_EQ(::listen(hs, 8), 0);

  // The "outside" value switches on five more attempts in the probe route, which use the other
  // values appended here.
  const std::string report = curlGet(port, probeQuery(hostPort) + "&outside=" + outside.addr() + "&outport=" +
                                           std::to_string(outPort) + "&dns=" + dns +
                                           "&dnsother=" + std::to_string(dnsOther), 10s);
  auto probe = ParseJSON(report);
  ASSERT_TRUE(probe) << report;
  // The first 17 entries equal those of the loopback mode: internet access opens neither the
  // host's own ports nor its files. "ok:outside" is text received from the other host.
  // pktinfoOutside has the same target as udpOutside and differs in the control data sent along,
  // so that data is what gets refused. The name server answers on port 53, while its second port
  // is refused although it would answer too.
  const json want = {
      {"readSecret", "refused:2"},        {"listHome", kHomeSkeleton},      {"writeBundle", "refused:30"},
      {"readReadOnly", "ok:reference"},   {"writeReadOnly", "refused:30"}, {"writeReadWrite", "ok"},
      {"writeData", "ok"},                {"writeTemp", "ok"},             {"bindOther", "refused:1"},
      {"bindZero", "refused:1"},          {"listenUnbound", "refused:1"},  {"connectHost", "refused:1"},
      {"connectHostV6", "refused:1"},     {"connectAny", "refused:1"},     {"fastOpen", "refused:1"},
      {"udpLoopback", "refused:1"},       {"udpAny", "refused:1"},         {"connectOutside", "ok:outside"},
      {"udpOutside", "ok"},               {"pktinfoOutside", "refused:1"}, {"dnsQuery", "ok:answer:query"},
      {"dnsOtherPort", "refused:1"},
  };
  EXPECT_EQ(*probe, want) << probe->dump(1);
  // A successful send does not show that a datagram arrived, so the receiving host confirms it.
  // The text also tells the two attempts apart: the plain one sends "query", the refused one "q".
  EXPECT_EQ(outside.readLine(), "udp:query");
  ::close(hs);

  ASSERT_TRUE(run.supervisor().Close());
  // Reaching the internet must not change how the backend ends, so the same 20-second limit and
  // group check apply as in the loopback mode.
  ASSERT_TRUE(run.finish(20s)) << "the watcher did not end the group";
  EXPECT_TRUE(quarnel::testing::groupGone(run.pid()));
}

}  // namespace
}  // namespace quarnel::webapps::web
