// Two bridges in two network namespaces of the test's own, joined by a veth pair
// (192.168.77.1 and 192.168.77.2), each with the real interface list of its namespace and
// the program's ports: B joins A by A's code. Raw queries, listeners and forged answers are
// socat, resolve requests curl, a foreign peer python3, all started inside the namespaces.
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "bridge_fixture.h"
#include "pb_node_driver.h"
#include "phone_bridge/discovery_message.h"
#include "testlib/netns_support.h"
#include "testlib/test_support.h"

namespace quarnel::phone_bridge::testing {
namespace {

using namespace std::chrono_literals;

std::string programPath(const std::string& name) {
  for (const std::string dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    if (::access((dir + name).c_str(), X_OK) == 0) return dir + name;
  }
  return "";
}

std::string missingPrograms() {
  for (const char* p : {"socat", "curl", "python3"}) {
    if (programPath(p).empty()) return std::string(p) + " is not installed (scripts/setup.sh installs it)";
  }
  return "";
}

// A program inside a namespace, its standard input piped and its standard output collected
// by a reader thread; its process group is ended when it goes.
class NsProgram {
 public:
  NsProgram(const std::vector<std::string>& prefix, const std::vector<std::string>& argv) {
    proc::SpawnOptions o;
    o.argv = prefix;
    o.argv.insert(o.argv.end(), argv.begin(), argv.end());
    o.path = o.argv.front();
    o.stdin_mode = proc::Stdio::kPipe;
    o.stdout_mode = proc::Stdio::kPipe;
    o.stderr_mode = proc::Stdio::kInherit;
    auto child = proc::Spawn(o);
    if (!child) return;
    child_ = std::move(*child);
    reader_ = std::thread([this] {
      char chunk[8192];
      for (;;) {
        const ssize_t n = ::read(child_.stdout_fd(), chunk, sizeof(chunk));
        std::lock_guard lock(mu_);
        if (n <= 0) {
          eof_ = true;
          cv_.notify_all();
          return;
        }
        out_.append(chunk, static_cast<size_t>(n));
        cv_.notify_all();
      }
    });
  }
  ~NsProgram() { Stop(); }

  bool ok() const { return child_.pid() > 0; }
  void Write(const std::string& text) {
    ASSERT_EQ(::write(child_.stdin_fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void CloseStdin() { child_.CloseStdin(); }
  // Waits until the output read so far satisfies `done`; false when the output ended first
  // or after the guard.
  bool WaitOutput(const std::function<bool(const std::string&)>& done, std::chrono::seconds guard = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, guard, [&] { return done(out_) || eof_; }) && done(out_);
  }
  bool WaitContains(const std::string& text) {
    return WaitOutput([&](const std::string& o) { return o.find(text) != std::string::npos; });
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  // The program's whole output once it ended by itself.
  std::string Finish() {
    if (reader_.joinable()) reader_.join();
    if (child_.pid() > 0 && !child_.waited()) (void)child_.Wait();
    return Output();
  }
  void Stop() {
    if (child_.pid() > 0 && !child_.waited()) {
      (void)proc::SignalGroup(child_.pid(), SIGTERM);
      auto ended = child_.WaitFor(30s);
      if (!ended || !*ended) {
        (void)proc::SignalGroup(child_.pid(), SIGKILL);
        (void)child_.Wait();
      }
    }
    if (reader_.joinable()) reader_.join();
  }

 private:
  proc::Child child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool eof_ = false;
};

// The JSON objects of a stream of datagrams written back to back.
std::vector<json> datagrams(const std::string& out) {
  std::vector<json> list;
  const std::string mark = "{\"protocol\"";
  size_t at = out.find(mark);
  while (at != std::string::npos) {
    const size_t next = out.find(mark, at + 1);
    json j = json::parse(out.substr(at, next == std::string::npos ? std::string::npos : next - at), nullptr, false);
    list.push_back(j);
    at = next;
  }
  return list;
}

std::string queryText(const std::string& code) {
  return json{{"protocol", kPhoneBridgeDiscoveryProtocol}, {"kind", "query"}, {"code", code},
              {"instanceId", "pb_inst-socat"}, {"deviceName", "socat"}, {"deviceType", "desktop"}}
             .dump() +
         "\n";
}

class PeerLinkNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_COMPONENT(nsA.why());
    REQUIRE_COMPONENT(nsB.why());
    REQUIRE_COMPONENT(missingPrograms());
    ASSERT_TRUE(nsA.ConnectVeth(nsB, "192.168.77.1/24", "192.168.77.2/24"));
    ASSERT_TRUE(nsA.AddDefaultRoute("eth0"));
    ASSERT_TRUE(nsB.AddDefaultRoute("eth0"));
  }

  // A bridge in the namespace, enabled on the program's port 21853.
  std::unique_ptr<PbNode> startNode(quarnel::testing::NetNamespace& ns, quarnel::testing::TempDir& base,
                                    quarnel::testing::TempDir& home, int discoveryPort = 0) {
    PbNode::Options o{base.path(), home.path(), "", ns.ExecPrefix()};
    o.listen = "0.0.0.0";
    o.discoveryPort = discoveryPort;
    // A scan's probe of the other node must not time out because a parallel test run keeps
    // the machine busy: what is checked is where the answer comes from, not how fast.
    o.scanRequestMs = 4000;
    auto node = std::make_unique<PbNode>(o);
    EXPECT_TRUE(node->ok());
    if (!node->ok()) return node;
    json r = node->Call("saveConfig", {{"config", {{"enabled", true}, {"port", 21853}}}});
    EXPECT_FALSE(r.contains("error")) << r.dump();
    return node;
  }
  static json sessionOf(PbNode& n) { return n.Call("snapshot")["result"]["session"]; }

  // curl inside B's namespace from the given source address: "<status>\n<body>".
  std::pair<int, std::string> resolve(const std::string& from, const std::string& code) {
    NsProgram curl(nsB.ExecPrefix(),
                   {programPath("curl"), "-sS", "--interface", from, "-o", "-", "-w", "\n%{http_code}",
                    "http://192.168.77.1:21853/api/phone-bridge/discovery/resolve?code=" + code + "&instanceId=pb_inst-curl"});
    const std::string out = curl.Finish();
    const size_t cut = out.rfind('\n');
    if (cut == std::string::npos) return {0, out};
    return {std::atoi(out.c_str() + cut + 1), out.substr(0, cut)};
  }

  quarnel::testing::NetNamespace nsA, nsB;
  quarnel::testing::TempDir baseA, homeA, baseB, homeB;
};

TEST_F(PeerLinkNetns, DesktopJoinsAnotherInItsOwnNamespace) {
  auto a = startNode(nsA, baseA, homeA), b = startNode(nsB, baseB, homeB);
  ASSERT_TRUE(a->ok() && b->ok());
  json stateA = a->Call("snapshot");
  const std::string code = stateA["result"]["session"].value("pairCode", "");
  ASSERT_EQ(code.size(), 6u) << stateA.dump();

  json linked = b->Call("connectByCode", {{"code", code}, {"locale", "zh-CN"}});
  ASSERT_FALSE(linked.contains("error")) << linked.dump();
  EXPECT_EQ(linked["result"].value("status", ""), "connected");
  EXPECT_EQ(linked["result"].value("peerHost", ""), "192.168.77.1");
  EXPECT_TRUE(a->WaitEvent("phone-bridge:connected").has_value());
  EXPECT_TRUE(b->WaitEvent("phone-bridge:connected").has_value());

  json knownA = a->Call("knownDevices")["result"], knownB = b->Call("knownDevices")["result"];
  ASSERT_EQ(knownA.size(), 1u);
  EXPECT_EQ(knownA[0].value("host", ""), "192.168.77.2");
  ASSERT_EQ(knownB.size(), 1u);
  EXPECT_EQ(knownB[0].value("host", ""), "192.168.77.1");
  EXPECT_EQ(knownB[0].value("port", 0), 21853);
  // Each side's file lists the other.
  for (auto [base, host] : {std::pair{&baseA, "192.168.77.2"}, std::pair{&baseB, "192.168.77.1"}}) {
    auto file = ReadJSONFile(base->path() + "/phone_bridge/known_devices.json");
    ASSERT_TRUE(file) << file.error().text();
    ASSERT_EQ((*file)["devices"].size(), 1u) << file->dump();
    EXPECT_EQ((*file)["devices"][0].value("host", ""), host);
  }

  // Leaving tells A.
  json left = b->Call("disconnect");
  ASSERT_FALSE(left.contains("error")) << left.dump();
  EXPECT_TRUE(a->WaitEvent("phone-bridge:disconnected").has_value());
}

// A broadcast query with A's code, sent raw by socat from B's namespace, gets one
// answer naming the address that faces B; the resolve route answers curl the same. A second
// address of B that guesses 21 codes is then refused even the right one, while B's first
// address still resolves it and B links.
TEST_F(PeerLinkNetns, BroadcastQueryResolveRouteAndAGuessingAddress) {
  auto a = startNode(nsA, baseA, homeA), b = startNode(nsB, baseB, homeB);
  ASSERT_TRUE(a->ok() && b->ok());
  json first = sessionOf(*a);
  const std::string code = first.value("pairCode", ""), sid = first.value("sessionId", "");
  ASSERT_EQ(code.size(), 6u) << first.dump();

  NsProgram asker(nsB.ExecPrefix(), {programPath("socat"), "-", "UDP4-DATAGRAM:255.255.255.255:17889,broadcast"});
  ASSERT_TRUE(asker.ok());
  // A datagram can be lost: a query is sent again when no answer came for a while, as the
  // program's own query does, and each query has at most one answer.
  auto ask = [&](const std::string& query, const std::string& answerHolds) {
    int sent = 0;
    for (int i = 0; i < 12; ++i) {
      asker.Write(query);
      ++sent;
      if (asker.WaitOutput([&](const std::string& o) { return o.find(answerHolds) != std::string::npos; }, 5s)) break;
    }
    return sent;
  };
  const int firstQueries = ask(queryText(code.substr(0, 3) + " " + code.substr(3)), sid);
  ASSERT_TRUE(asker.WaitContains(sid)) << asker.Output();
  const json answer = datagrams(asker.Output()).front();
  EXPECT_EQ(answer.value("kind", ""), "response");
  EXPECT_EQ(answer.value("code", ""), code);
  EXPECT_EQ(answer.value("host", ""), "192.168.77.1");
  EXPECT_EQ(answer.value("port", 0), 21853);
  EXPECT_FALSE(answer.value("token", "").empty());
  EXPECT_EQ(answer.value("hosts", json::array()), json::array({"192.168.77.1"}));

  auto [status, body] = resolve("192.168.77.2", code);
  ASSERT_EQ(status, 200) << body;
  json resolved = json::parse(body, nullptr, false);
  for (const char* key : {"sid", "token", "host", "port", "instanceId", "code", "expiresAt"}) {
    EXPECT_EQ(resolved.value(key, json()), answer.value(key, json())) << key;
  }

  // A fresh session's code, asked on the same socket, is answered after the first answer and
  // anything the first query still caused: by then the first query had exactly one answer.
  json made = a->Call("createSession", {{"request", json::object()}});
  ASSERT_FALSE(made.contains("error")) << made.dump();
  json second = sessionOf(*a);
  const std::string code2 = second.value("pairCode", ""), sid2 = second.value("sessionId", "");
  ASSERT_NE(sid2, sid);
  const int secondQueries = ask(queryText(code2), sid2);
  ASSERT_TRUE(asker.WaitContains(sid2)) << asker.Output();
  const auto all = datagrams(asker.Output());
  int ofFirst = 0, ofSecond = 0;
  for (const auto& d : all) {
    const std::string answered = d.value("sid", "");
    if (answered == sid) ++ofFirst;
    if (answered == sid2) ++ofSecond;
    // Every answer of the first session came before any of the second.
    if (answered == sid) {
      EXPECT_EQ(ofSecond, 0) << asker.Output();
    }
  }
  EXPECT_EQ(ofFirst + ofSecond, static_cast<int>(all.size())) << asker.Output();
  EXPECT_GE(ofFirst, 1);
  EXPECT_LE(ofFirst, firstQueries) << "more answers than queries";
  EXPECT_GE(ofSecond, 1);
  EXPECT_LE(ofSecond, secondQueries) << "more answers than queries";
  asker.Stop();

  // A second address of B guesses: 21 distinct wrong codes lock it out, the right code included.
  ASSERT_TRUE(nsB.Ip({"addr", "add", "192.168.77.3/24", "dev", "eth0"}));
  int sent = 0;
  for (int i = 0; sent < 21; ++i) {
    char guess[16];
    std::snprintf(guess, sizeof(guess), "%06d", 300000 + i * 37);
    if (guess == code2) continue;
    EXPECT_EQ(resolve("192.168.77.3", guess).first, 404) << guess;
    ++sent;
  }
  auto locked = resolve("192.168.77.3", code2);
  EXPECT_EQ(locked.first, 404);
  EXPECT_EQ(json::parse(locked.second, nullptr, false).value("error", ""), "连接码不存在或已过期");
  EXPECT_EQ(resolve("192.168.77.2", code2).first, 200);

  // B's own address was not locked out: it links by the code.
  json linked = b->Call("connectByCode", {{"code", code2}, {"locale", "zh-CN"}});
  ASSERT_FALSE(linked.contains("error")) << linked.dump();
  EXPECT_EQ(linked["result"].value("peerHost", ""), "192.168.77.1");
  EXPECT_TRUE(a->WaitEvent("phone-bridge:connected").has_value());
}

// With A's responder on another UDP port, B finds A through the HTTP scan alone. After B
// restarts it links to A's next code through the address it remembered: a socat listener on
// UDP 17889 in A's namespace sees no query from B in between two markers sent around it.
TEST_F(PeerLinkNetns, ScanAloneThenTheRememberedAddressWithoutAnyQuery) {
  NsProgram listener(nsA.ExecPrefix(), {programPath("socat"), "-u", "UDP4-RECV:17889", "STDOUT"});
  ASSERT_TRUE(listener.ok());
  auto a = startNode(nsA, baseA, homeA, 17990);
  std::unique_ptr<PbNode> b = startNode(nsB, baseB, homeB);
  ASSERT_TRUE(a->ok() && b->ok());
  auto mark = [&](const std::string& text) {
    // Broadcast as B's queries are, so the listener is shown to hear them. Retried until the
    // listener has its socket: the first marker may come before it binds.
    for (int i = 0; i < 600; ++i) {
      NsProgram sender(nsB.ExecPrefix(),
                       {programPath("socat"), "-u", "-", "UDP4-DATAGRAM:255.255.255.255:17889,broadcast"});
      sender.Write(text);
      sender.CloseStdin();
      (void)sender.Finish();
      if (listener.WaitOutput([&](const std::string& o) { return o.find(text) != std::string::npos; }, 1s)) return true;
    }
    return false;
  };

  const std::string code = sessionOf(*a).value("pairCode", "");
  json linked = b->Call("connectByCode", {{"code", code}, {"locale", "zh-CN"}});
  ASSERT_FALSE(linked.contains("error")) << linked.dump();
  EXPECT_EQ(linked["result"].value("peerHost", ""), "192.168.77.1");
  ASSERT_TRUE(a->WaitEvent("phone-bridge:connected").has_value());

  json left = b->Call("disconnect");
  ASSERT_FALSE(left.contains("error")) << left.dump();
  ASSERT_TRUE(a->WaitEvent("phone-bridge:disconnected").has_value());
  const std::string next = sessionOf(*a).value("pairCode", "");
  ASSERT_EQ(next.size(), 6u);
  ASSERT_NE(next, code);

  b.reset();  // B ends; every datagram of its first run was sent before it did
  ASSERT_TRUE(mark("before-relink"));
  b = startNode(nsB, baseB, homeB);
  ASSERT_TRUE(b->ok());
  json again = b->Call("connectByCode", {{"code", next}, {"locale", "zh-CN"}});
  ASSERT_FALSE(again.contains("error")) << again.dump();
  EXPECT_EQ(again["result"].value("peerHost", ""), "192.168.77.1");
  ASSERT_TRUE(mark("after-relink"));
  const std::string heard = listener.Output();
  const size_t from = heard.find("before-relink"), to = heard.find("after-relink");
  ASSERT_LT(from, to);
  EXPECT_EQ(heard.substr(from, to - from), "before-relink") << "B sent a query while relinking";

  json known = b->Call("knownDevices")["result"];
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0].value("successCount", 0), 2);
}

// A foreign peer in A's namespace answers B's scan on several ports and B's UDP queries
// (socat): answers for another code, expired, without a port or a token, or over 1 MiB are
// passed over; the one valid answer names a public host, which B never contacts: its bind goes
// to the probed address and is refused there (409), which B reports in its words.
TEST_F(PeerLinkNetns, AForeignPeersAnswersAreIgnored) {
  ASSERT_TRUE(nsA.Ip({"addr", "add", "203.0.113.9/32", "dev", "lo"}));
  auto b = startNode(nsB, baseB, homeB);
  ASSERT_TRUE(b->ok());
  std::string code = "246813";
  if (sessionOf(*b).value("pairCode", "") == code) code = "246814";

  quarnel::testing::TempDir dir;
  const json other = {{"protocol", kPhoneBridgeDiscoveryProtocol}, {"kind", "response"}, {"code", "111111"},
                      {"instanceId", "pb_inst-foreign"}, {"host", "192.168.77.1"}, {"port", 21853},
                      {"sid", "sid-foreign"}, {"token", "token-foreign"}};
  ASSERT_TRUE(WriteFileAtomic(dir.path() + "/forged.json", other.dump()));
  NsProgram forger(nsA.ExecPrefix(), {programPath("socat"), "UDP4-RECVFROM:17889,fork",
                                      "SYSTEM:cat " + dir.path() + "/forged.json"});
  ASSERT_TRUE(forger.ok());

  // Port -> answer: another code, expired, port 0, blank token, over 1 MiB, then the valid one
  // that names a public host and a host name.
  json answers = json::object();
  auto with = [&](const json& changes) {
    json a = other;
    a["code"] = code;
    a.update(changes);
    return a;
  };
  answers["21853"] = other;
  answers["17894"] = with({{"expiresAt", "2001-01-01T00:00:00Z"}});
  answers["17890"] = with({{"port", 0}});
  answers["21857"] = with({{"token", " "}});
  answers["21858"] = {{"pad", std::string(1100000, 'x')}, {"answer", with(json::object())}};
  answers["21860"] = with({{"host", "203.0.113.9"}, {"hosts", {"203.0.113.9", "foreign.example"}}, {"port", 21860}});
  ASSERT_TRUE(WriteFileAtomic(dir.path() + "/answers.json", answers.dump()));
  const std::string server = R"PY(
import http.server, json, sys, threading
answers = json.load(open(sys.argv[1]))
# Each port's body made once: a probe gets its answer within the scan's 250 ms per request
# however busy the machine, rather than after the padded body is built again.
bodies = {p: (json.dumps(a["answer"]) + " " * len(a["pad"]) if "pad" in a else json.dumps(a)).encode()
          for p, a in answers.items()}
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def reply(self, status, data):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        self.reply(200, bodies[str(self.server.server_address[1])])
    def do_POST(self):
        print("POST %s %s %s" % (self.path, self.connection.getsockname()[0], self.server.server_address[1]), flush=True)
        self.reply(409, json.dumps({"error": "该二维码已被使用，请刷新二维码"}).encode())
for p in answers:
    s = http.server.ThreadingHTTPServer(("0.0.0.0", int(p)), H)
    threading.Thread(target=s.serve_forever, daemon=True).start()
print("LISTENING", flush=True)
threading.Event().wait()
)PY";
  ASSERT_TRUE(WriteFileAtomic(dir.path() + "/foreign.py", server));
  NsProgram foreign(nsA.ExecPrefix(), {programPath("python3"), dir.path() + "/foreign.py", dir.path() + "/answers.json"});
  ASSERT_TRUE(foreign.WaitContains("LISTENING")) << foreign.Output();

  json r = b->Call("connectByCode", {{"code", code}, {"locale", "zh-CN"}});
  ASSERT_TRUE(r.contains("error")) << r.dump();
  // A refused bind was printed by the stand-in before it answered; its line may still be on
  // its way through the pipe.
  if (r.value("error", "") == "该连接码已被使用，请让对方刷新连接码后再试。") {
    EXPECT_TRUE(foreign.WaitContains("POST /api/phone-bridge/session/bind")) << foreign.Output();
  }
  const std::string posts = foreign.Output();
  EXPECT_EQ(posts.find("203.0.113.9"), std::string::npos) << posts;
  size_t binds = 0;
  for (size_t at = posts.find("POST"); at != std::string::npos; at = posts.find("POST", at + 1)) ++binds;
  // In a full parallel test run the scan's 250 ms per probe can pass before the stand-in
  // answers the valid port; then nothing is found and nothing is bound. Either way no forged
  // answer steers a bind.
  if (binds == 0) {
    EXPECT_TRUE(r.value("error", "").starts_with("未找到对应设备")) << r.dump();
  } else {
    EXPECT_EQ(r.value("error", ""), "该连接码已被使用，请让对方刷新连接码后再试。");
    EXPECT_NE(posts.find("POST /api/phone-bridge/session/bind 192.168.77.1 21860"), std::string::npos) << posts;
    EXPECT_EQ(binds, 1u) << posts;
  }
  EXPECT_EQ(b->Call("knownDevices")["result"].size(), 0u);
  EXPECT_NE(sessionOf(*b).value("status", ""), "connected");
}

}  // namespace
}  // namespace quarnel::phone_bridge::testing
