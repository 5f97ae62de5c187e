// This desktop as the terminal of a scripted host (fake_peer_host.mjs, node with busboy and
// ws): which offered files are fetched and how they are recorded, sending files with a
// refusal in the middle, and the message sync's cursor, deletions and session checks.
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "bridge_fixture.h"
#include "testlib/script_server.h"

namespace quarnel::phone_bridge::testing {
namespace {

// Waits in real time on the steady clock, apart from the service clock that the tests advance by
// hand. The condition is tried before the deadline is looked at, so it runs at least once, and
// false means that 60 s passed without it holding. It is called about every 10 ms, so a condition
// that reads the host's log sends a request on each try.
bool peerTerminalWaitUntil(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Gives the reason the host cannot run, or an empty string when nothing is lacking. The
// environment variable is tested first because the package paths are built from it, and a
// std::string must not be made from a null pointer.
std::string missingHost() {
  const char* src = std::getenv("QUARNEL_TEST_SOURCE_DIR");
  if (src == nullptr) return "QUARNEL_TEST_SOURCE_DIR is not set (run the tests through ctest)";
  for (const char* pkg : {"busboy", "ws"}) {
    if (!std::filesystem::exists(std::string(src) + "/third_party/npm/node_modules/" + pkg + "/package.json")) {
      return std::string("the npm package ") + pkg + " is not installed under third_party/npm (scripts/setup.sh)";
    }
  }
  return "";
}

// Links the service to a scripted host and lets a test drive both ends: control() talks straight
// to the host's own routes, while the service clock decides when the terminal's loops wake. A test
// steps one poll at a time with nextPoll() and then compares the host's log with the service's
// records.
class TerminalFixture : public BridgeFixture {
 protected:
  // Starts the scripted host, remembers it as a known desktop and links to it.
  void link(const json& hostState = json::object()) {
    // This check has to precede the next line, which builds a string from the same environment
    // variable without testing it for null.
    if (auto why = missingHost(); !why.empty()) REQUIRE_COMPONENT(why);
    const std::string src = std::getenv("QUARNEL_TEST_SOURCE_DIR");
    auto started = quarnel::testing::ScriptServer::Start(
        {"node", src + "/tests/phone_bridge/fake_peer_host.mjs", src + "/third_party/npm/node_modules"}, "READY ");
    ASSERT_TRUE(started) << started.error().text();
    // The fixture owns the host, so it outlives link(). The port has to be stored before set() is
    // called, because control() builds its URL from hostPort.
    host = std::move(*started);
    hostPort = host->port();
    set(hostState);
    // ConnectByCode below is given a code and no address; this record is what names the host's
    // loopback address and port. It is on disk before enable() is called.
    quarnel::testing::WriteFileOrDie(
        base.Sub("phone_bridge/known_devices.json"),
        json{{"devices",
              {{{"instanceId", "pb_inst-fakehost"}, {"deviceName", "Fake Host"}, {"deviceType", "desktop"},
                {"host", "127.0.0.1"}, {"hosts", {"127.0.0.1"}}, {"port", hostPort}, {"successCount", 1},
                {"lastConnectedAt", FormatRFC3339(clock.Now())}}}}}
            .dump());
    enable();
    // The baseline for later waits, taken after enable() and before the link exists. Sleepers
    // above this number belong to the link: one for the poll loop, and a second when the message
    // loop is waiting too.
    idleSleepers = clock.Sleepers();
    auto linked = service->ConnectByCode("123456", "zh-CN");
    ASSERT_TRUE(linked) << linked.error().text();
    ASSERT_EQ(linked->role, "terminal");
    // The first poll runs at once; the loop then waits on the service clock.
    ASSERT_TRUE(peerTerminalWaitUntil([&] { return clock.Sleepers() > idleSleepers; }));
  }

  // Bypasses the service and asks the host directly. The body goes out with POST alone. The answer
  // is parsed as JSON whatever its status, so a control route has to answer with JSON; a failed
  // request is reported as a test failure and yields a null value.
  json control(const std::string& method, const std::string& path, const json& body = json::object()) {
    net::ClientRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(hostPort) + path;
    if (method == "POST") r.body = body.dump();
    auto resp = net::DoRequest(r);
    EXPECT_TRUE(resp) << resp.error().text();
    return resp ? json::parse(resp->body) : json();
  }
  void set(const json& state) { control("POST", "/__set", state); }
  json hostLog() { return control("GET", "/__log"); }
  // Counts logged requests whose path starts with the prefix; rfind with position 0 matches at the
  // start and nowhere else. Logged paths keep their query, so "/api/phone-bridge/messages?" counts
  // page reads, while the same prefix without "?" also takes in the paths below it.
  int requestsTo(const std::string& prefix) {
    int n = 0;
    // Held in a named variable because the loop refers to an element inside it; looping over
    // hostLog()["requests"] directly would leave that reference pointing into a destroyed
    // temporary.
    const json log = hostLog();
    for (const auto& r : log["requests"]) n += r.value("path", "").rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  // Moves the service clock past the wait and lets the next poll run to its end.
  void nextPoll() {
    // Read before the clock moves, so that a sleep begun after the move is sure to raise it. Both
    // conditions below are needed: the sleeper count alone could still be that of the old wait,
    // and the counter alone does not say that a loop is waiting now.
    const int64_t sleeps = clock.SleepsStarted();
    clock.Advance(std::chrono::seconds(2));
    ASSERT_TRUE(peerTerminalWaitUntil([&] { return clock.SleepsStarted() > sleeps && clock.Sleepers() > idleSleepers; }));
  }

  std::vector<json> files() {
    std::vector<json> out;
    for (const auto& f : service->Snapshot().files) out.push_back(json::parse(f.dump()));
    return out;
  }
  // Returns a copy of the first record with exactly this name. A file that had to be renamed on
  // arrival is not found under its offered name.
  std::optional<json> fileNamed(const std::string& name) {
    for (const auto& f : files()) {
      if (f.value("name", "") == name) return f;
    }
    return std::nullopt;
  }

  std::unique_ptr<quarnel::testing::ScriptServer> host;
  int hostPort = 0;
  int idleSleepers = 0;
};

// Builds one entry of the host's download list. An empty id, URL or type leaves its key out
// instead of sending an empty string, which is how the tests offer incomplete items. The size is
// sent even when it is 0, and the terminal takes 0 as unknown: pic.png is offered with 0 and
// recorded with 4.
json item(const std::string& id, const std::string& name, const std::string& url, int64_t size = 0,
          const std::string& mime = "") {
  json j = {{"name", name}, {"size", size}};
  if (!id.empty()) j["fileId"] = id;
  if (!url.empty()) j["downloadUrl"] = url;
  if (!mime.empty()) j["mimeType"] = mime;
  return j;
}

// Twelve items are offered: six are fetched and recorded, five are skipped without a request (no
// id, no URL, another path, another scheme, an unparsable URL), and one fails on each poll.
TEST_F(TerminalFixture, PollingFetchesEachOfferedFileOnceFromTheLinksOwnHost) {
  const std::string q = "?sid=pb_sess-fake&accessToken=pb_access-fake";
  // The URLs name port 1 while the host listens on hostPort, so a fetch that reaches the host
  // shows that the terminal put the link's own address in place of the offered one.
  auto url = [&](const std::string& id) { return "http://127.0.0.1:1/api/phone-bridge/download/" + id + q; };
  const json downloads = json::array({
      item("f1", "same.txt", url("f1"), 3, "text/plain"),
      item("f2", "same.txt", url("f2"), 3),
      item("f3", "empty.dat", url("f3"), 42),
      item("f4", "pic.png", url("f4")),
      item("f5", "blob.zzq", url("f5")),
      // Another host and port in the URL: fetched from the link's host all the same.
      item("f6", "elsewhere.txt", "http://203.0.113.5:9/api/phone-bridge/download/f6" + q),
      item("", "no-id.txt", url("x1")),
      item("f7", "no-url.txt", ""),
      item("f8", "other-path.txt", "http://127.0.0.1:1/api/phone-bridge/preview/f8" + q),
      item("f9", "other-scheme.txt", "https://127.0.0.1:1/api/phone-bridge/download/f9" + q),
      item("f10", "unparsable.txt", "http://[::1/api/phone-bridge/download/f10"),
      // Longer than announced: fails, leaves nothing, and is tried again.
      item("f11", "long.bin", url("f11"), 3),
  });
  auto b64 = [](const std::string& s) { return Base64Encode(s); };
  // Content is present even for the items that must be skipped, so a mistaken request for one of
  // them would succeed and show up in the counts below instead of passing unnoticed as a failed
  // download.
  const json filesOnHost = {
      {"f1", {{"base64", b64("one")}, {"contentType", "application/x-ignored"}}},
      {"f2", {{"base64", b64("two")}, {"contentType", "text/markdown"}}},
      {"f3", {{"base64", ""}}},
      {"f4", {{"base64", b64("png?")}}},
      {"f5", {{"base64", b64("??")}}},
      {"f6", {{"base64", b64("six")}}},
      {"f7", {{"base64", b64("7")}}}, {"f8", {{"base64", b64("8")}}}, {"f9", {{"base64", b64("9")}}},
      {"f10", {{"base64", b64("10")}}}, {"x1", {{"base64", b64("x")}}},
      {"f11", {{"base64", b64("0123456789")}}},
  };
  link({{"downloads", downloads}, {"files", filesOnHost}});
  // One event comes for each recorded file, and the failing f11 brings none. With the first poll
  // done here, the two calls below make three polls in total.
  ASSERT_TRUE(sink.waitForCount("phone-bridge:files-received", 6));
  nextPoll();
  nextPoll();

  std::map<std::string, int> fetched;
  const json log = hostLog();
  for (const auto& r : log["requests"]) {
    const std::string p = r.value("path", "");
    if (p.rfind("/api/phone-bridge/download/", 0) == 0) {
      // The route prefix is 27 characters long. In "/api/phone-bridge/download/f1?sid=..." the "?"
      // stands at 29, so two characters are taken and the key is "f1".
      ++fetched[p.substr(27, p.find('?') - 27)];
      EXPECT_EQ(r.value("authorization", ""), "Bearer pb_access-fake");
    }
  }
  // Comparing the whole map also covers the skipped items, since a request for x1 or for f7 to f10
  // would add a key. Recorded files are not asked for again in later polls; f11 is asked for once
  // in each of the three.
  EXPECT_EQ(fetched, (std::map<std::string, int>{{"f1", 1}, {"f2", 1}, {"f3", 1}, {"f4", 1}, {"f5", 1}, {"f6", 1}, {"f11", 3}}));
  EXPECT_EQ(sink.payloads("phone-bridge:files-received").size(), 6u);

  std::set<std::string> names;
  for (const auto& f : files()) {
    names.insert(f.value("name", ""));
    EXPECT_EQ(f.value("source", ""), "Fake Host");
    EXPECT_EQ(f.value("sourceType", ""), "device");
  }
  // Six different names for six files means that the second same.txt was stored under another
  // name; a shared name would leave five in the set.
  EXPECT_EQ(names.size(), 6u);
  EXPECT_TRUE(names.count("same.txt"));
  EXPECT_FALSE(names.count("long.bin"));
  struct Want {
    std::string name, mime;
    int64_t size;
  };
  // An announced size is recorded as it stands: empty.dat keeps 42 though its content has no
  // bytes. An announced 0 gives way to the length received. For pic.png and blob.zzq neither the
  // item nor the host's entry names a type. An empty mime in this table means that the type is not
  // compared.
  for (const auto& w : {Want{"empty.dat", "", 42}, Want{"pic.png", "image/png", 4}, Want{"blob.zzq", "application/octet-stream", 2},
                        Want{"elsewhere.txt", "", 3}}) {
    auto f = fileNamed(w.name);
    ASSERT_TRUE(f) << w.name;
    EXPECT_EQ(f->value("size", int64_t{-1}), w.size) << w.name;
    if (!w.mime.empty()) {
      EXPECT_EQ(f->value("mimeType", ""), w.mime) << w.name;
    }
  }
  // The item's type first, then the answer's.
  std::set<std::string> sameMimes;
  for (const auto& f : files()) {
    // Matches by the start of the name because the second file's new name is not spelled out here.
    if (f.value("name", "").rfind("same", 0) == 0) sameMimes.insert(f.value("mimeType", ""));
  }
  EXPECT_EQ(sameMimes, (std::set<std::string>{"text/plain", "text/markdown"}));
  // Looks for "long" anywhere in the name, so a partly written file kept under a longer temporary
  // name would be noticed as well.
  for (const auto& e : std::filesystem::directory_iterator(service->Snapshot().config.receiveDir)) {
    EXPECT_EQ(e.path().filename().string().find("long"), std::string::npos) << e.path();
  }

  // The host replaced its session: the next poll ends the link.
  set({{"ping", {{"status", 404}, {"body", {{"error", "会话不存在或已失效"}}}}}});
  // nextPoll() would not do here: it waits for the loop to sleep again, and this poll ends the
  // loop.
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(sink.waitFor("phone-bridge:disconnected"));
  EXPECT_NE(service->Snapshot().session.role, "terminal");
}

TEST_F(TerminalFixture, SendingStopsAtTheFirstRefusedFileAndMarksNone) {
  // Two answers stand ready for three files, the second a refusal. When both are used up the host
  // accepts uploads, which the second send at the end relies on.
  json answers = json::array();
  answers.push_back({{"status", 200}, {"body", json::object()}});
  answers.push_back({{"status", 413}, {"body", {{"error", "文件超过大小上限"}}}});
  link({{"uploadAnswers", answers}});
  std::vector<std::string> ids;
  std::vector<std::string> data = {std::string(300000, 'a'), "second", "third"};
  for (int i = 0; i < 3; ++i) {
    PhoneBridgeAddFileRequest add;
    add.name = "f" + std::to_string(i) + ".bin";
    add.dataBase64 = Base64Encode(data[i]);
    auto f = service->AddFile(add);
    ASSERT_TRUE(f) << f.error().text();
    ids.push_back(f->id);
  }
  // The files made during the link are its list.
  EXPECT_EQ(files().size(), 3u);

  // These two requests are turned down before anything reaches the host; an upload made by either
  // would raise the count of two checked further down.
  PhoneBridgeSendRequest stale;
  stale.fileIds = ids;
  stale.sessionId = "pb_sess-other";
  EXPECT_EQ(service->SendToPhone(stale).error().text(), "会话已变更，请重新发送");
  PhoneBridgeSendRequest unknown;
  // No session id is set, and the answer is about the file, so an empty id does not count as a
  // changed session.
  unknown.fileIds = {"pb_file-none"};
  EXPECT_EQ(service->SendToPhone(unknown).error().text(), "未找到对应文件");

  PhoneBridgeSendRequest send;
  send.fileIds = ids;
  send.sessionId = service->Snapshot().session.sessionId;
  auto sent = service->SendToPhone(send);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "文件超过大小上限");
  const json uploads = hostLog()["uploads"];
  // Files go up one per request and in order, so the refusal of the second keeps the third from
  // being sent at all.
  ASSERT_EQ(uploads.size(), 2u);
  ASSERT_EQ(uploads[0]["files"].size(), 1u);
  EXPECT_TRUE(uploads[0].value("chunked", false));
  EXPECT_EQ(uploads[0]["fields"], json::object());
  const json part = uploads[0]["files"][0];
  EXPECT_EQ(part.value("field", ""), "file");
  EXPECT_EQ(part.value("filename", ""), "f0.bin");
  EXPECT_EQ(part.value("size", 0), 300000);
  EXPECT_EQ(part.value("sha256", ""), SHA256Hex(data[0]));
  // The host did accept f0.bin, yet its record stays unmarked too: records are marked after the
  // whole batch has gone through, not file by file.
  for (const auto& f : files()) EXPECT_FALSE(f.value("sentToPhone", false)) << f.dump();

  // Once the host takes them all, every record is marked.
  send.fileIds = {ids[1], ids[2]};
  auto ok = service->SendToPhone(send);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->size(), 2u);
  for (const auto& f : *ok) EXPECT_TRUE(f.sentToPhone);
}

// Every message made here has the same sequence number and time, so the tests tell them apart by
// id. The session argument lets a test make a message that belongs to another session.
PhoneBridgeMessage hostMessage(const std::string& id, const std::string& text, const std::string& session) {
  PhoneBridgeMessage m;
  m.id = id;
  m.text = text;
  m.senderId = "hostdevice1";
  m.senderName = "Fake Host";
  m.senderDeviceType = "desktop";
  m.sessionId = session;
  m.sequence = 7;
  m.createdAt = "2026-01-02T03:04:05Z";
  return m;
}

// Builds one answer of the host's message list. The cursor is an epoch and a position, as in
// "e1:2", and is what the terminal sends back to ask for what follows.
json page(std::vector<PhoneBridgeMessage> list, const std::string& cursor, bool hasMore = false) {
  json msgs = json::array();
  for (const auto& m : list) msgs.push_back(json::parse(m.toJSON().dump()));
  return {{"messages", msgs}, {"cursor", cursor}, {"hasMore", hasMore}, {"total", 0}, {"deletedIds", json::array()}};
}

TEST_F(TerminalFixture, MessagesSyncOnceAndFollowTheHostsCursor) {
  link();
  // The stream is open with the link's token.
  ASSERT_TRUE(peerTerminalWaitUntil([&] { return hostLog().value("streams", 0) == 1; }));
  bool streamAuthorized = false;
  const json log = hostLog();
  for (const auto& r : log["requests"]) {
    if (r.value("method", "") == "WS") streamAuthorized = r.value("authorization", "") == "Bearer pb_access-fake";
  }
  EXPECT_TRUE(streamAuthorized);

  // A typed message: stored once, though it comes back in the next page too.
  const std::string sid = service->Snapshot().session.sessionId;
  // The request id becomes the id of the stored message, which is why "req-1" appears in the final
  // set and why the host's copy of it can be recognised.
  auto typed = service->SendMessage(sid, "req-1", "hello host");
  ASSERT_TRUE(typed) << typed.error().text();
  EXPECT_EQ(typed->sessionId, "pb_sess-fake");
  PhoneBridgeMessage echoed = *typed;
  set({{"pages", {page({echoed, hostMessage("host-1", "from host", "pb_sess-fake")}, "e1:2")}}});
  // Counted before the notice goes out, so the event that the notice causes cannot be missed or
  // mistaken for the one from the typed message.
  const size_t before = sink.payloads("phone-bridge:messages").size();
  control("POST", "/__notify");
  ASSERT_TRUE(sink.waitForCount("phone-bridge:messages", before + 1));
  auto shown = service->GetMessages(0, "", 50);
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->messages.size(), 2u);
  const auto events = sink.payloads("phone-bridge:messages");
  // The defaults are the opposite of what is expected, so an event without the key fails the
  // check.
  EXPECT_FALSE(events.front().value("received", true));  // the typed one
  EXPECT_TRUE(events.back().value("received", false));   // the host's

  // A message deleted here is not added again; a page with another session's message stops
  // before its later messages; the host's clear restarts from its new epoch's ":0".
  ASSERT_TRUE(service->DeleteMessage("host-1"));
  set({{"pages",
        {page({hostMessage("host-1", "from host", "pb_sess-fake")}, "e1:2"),
         page({hostMessage("alien", "not ours", "pb_sess-other"), hostMessage("host-2", "after it", "pb_sess-fake")}, "e1:4"),
         {{"reset", true}, {"cursor", "e9:4"}, {"messages", json::array()}, {"hasMore", false}},
         page({hostMessage("host-3", "new epoch", "pb_sess-fake")}, "e9:1")}}});
  const int pagesBefore = requestsTo("/api/phone-bridge/messages?");
  int n = requestsTo("/api/phone-bridge/messages?");
  control("POST", "/__notify");
  // The first notice has to have led to a request before the second is sent; otherwise the two
  // could be answered by one sync, and the wait below would start from another page.
  ASSERT_TRUE(peerTerminalWaitUntil([&] { return requestsTo("/api/phone-bridge/messages?") > n; }));
  // The refused page ends the stream; the loop waits 2 s on the service clock, then syncs
  // (the reset page and the new epoch's first page) and opens the stream again.
  control("POST", "/__notify");
  // Two sleepers above the baseline mean that the message loop is now waiting beside the poll
  // loop. Advancing the clock before that could leave the message loop asleep, as nothing would
  // move the clock again.
  ASSERT_TRUE(peerTerminalWaitUntil([&] { return hostLog().value("streams", -1) == 0 && clock.Sleepers() >= idleSleepers + 2; }));
  EXPECT_FALSE(service->GetMessages(0, "", 50)->messages.empty());
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(peerTerminalWaitUntil([&] {
    auto m = service->GetMessages(0, "", 50);
    return m && std::any_of(m->messages.begin(), m->messages.end(), [](const auto& x) { return x.id == "host-3"; });
  }));
  ASSERT_TRUE(peerTerminalWaitUntil([&] { return hostLog().value("streams", -1) == 1; }));
  std::set<std::string> ids;
  const auto kept = service->GetMessages(0, "", 50);
  ASSERT_TRUE(kept);
  for (const auto& m : kept->messages) ids.insert(m.id);
  // host-1 stays deleted though the host sent it again, alien is refused, and host-2 is lost with
  // the rest of its page. The typed message outlives the host's reset.
  EXPECT_EQ(ids, (std::set<std::string>{"req-1", "host-3"}));
  // After the reset page the terminal asked from "e9:0".
  std::vector<std::string> cursors;
  const json after = hostLog();
  for (const auto& r : after["requests"]) {
    const std::string p = r.value("path", "");
    if (p.rfind("/api/phone-bridge/messages?", 0) == 0) cursors.push_back(p);
  }
  // Four more reads at least: the page with the deleted message, the refused page, the reset and
  // the first page of the new epoch.
  ASSERT_GE(static_cast<int>(cursors.size()), pagesBefore + 4);
  // The colon is escaped as %3A in the query. The reset page itself carried "e9:4"; asking from
  // there would have skipped the new epoch's earlier messages.
  EXPECT_NE(std::find_if(cursors.begin(), cursors.end(),
                         [](const std::string& p) { return p.find("afterCursor=e9%3A0") != std::string::npos; }),
            cursors.end());
}

TEST_F(TerminalFixture, APageWithKeysOfTheWrongTypeIsReadAsIfTheyWereAbsent) {
  // A host's "cursor": 7 or "hasMore": "yes" once threw out of the sync's thread and ended the
  // program; such keys count as absent and the page's messages are still taken.
  link();
  ASSERT_TRUE(peerTerminalWaitUntil([&] { return hostLog().value("streams", 0) == 1; }));
  set({{"pages",
        {{{"cursor", 7}, {"reset", "no"}, {"hasMore", "yes"},
          {"messages", {json::parse(hostMessage("host-7", "typed keys", "pb_sess-fake").toJSON().dump())}}}}}});
  control("POST", "/__notify");
  // Finding host-7 shows two things at once: the sync thread survived the page, and the badly
  // typed keys did not cost the message beside them.
  ASSERT_TRUE(peerTerminalWaitUntil([&] {
    auto m = service->GetMessages(0, "", 50);
    return m && std::any_of(m->messages.begin(), m->messages.end(), [](const auto& x) { return x.id == "host-7"; });
  }));
}

TEST_F(TerminalFixture, AHostWithoutMessagesGetsNoSync) {
  link({{"messageProtocolVersion", 0}});
  auto sent = service->SendMessage(service->Snapshot().session.sessionId, "req-1", "hi");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "对端暂不支持文本消息，请更新对端或重新扫码打开手机页面");
  // A whole further poll runs before the counts are read, so a sync that merely started late would
  // still be seen. The prefix has no "?", so the refused send is covered as well as page reads.
  nextPoll();
  EXPECT_EQ(requestsTo("/api/phone-bridge/messages"), 0);
  EXPECT_EQ(hostLog().value("streams", -1), 0);
}

TEST_F(TerminalFixture, ADownloadKeepsAGibibyteFreeOnTheReceiveVolume) {
  tuneOptions = [](PhoneBridgeOptions& o) {
    // The free space is reported as 2^30 + 5 bytes. A file of 5 leaves exactly 2^30 and is taken;
    // one of 6 would leave one byte less and is refused. The figure does not shrink once fits.txt
    // is stored, so both files are judged against the same number.
    o.diskSpace = [](const std::string&) -> Result<DiskSpace> { return DiskSpace{(1ull << 30) + 5, 1ull << 40}; };
  };
  const std::string q = "?sid=pb_sess-fake&accessToken=pb_access-fake";
  link({{"downloads", {item("fits", "fits.txt", "http://127.0.0.1:1/api/phone-bridge/download/fits" + q, 5),
                       item("big", "big.txt", "http://127.0.0.1:1/api/phone-bridge/download/big" + q, 6)}},
        {"files", {{"fits", {{"base64", Base64Encode("12345")}}}, {"big", {{"base64", Base64Encode("123456")}}}}}});
  ASSERT_TRUE(sink.waitForCount("phone-bridge:files-received", 1));
  nextPoll();
  EXPECT_EQ(requestsTo("/api/phone-bridge/download/fits"), 1);
  EXPECT_EQ(requestsTo("/api/phone-bridge/download/big"), 0);  // refused before asking
  EXPECT_TRUE(fileNamed("fits.txt"));
  EXPECT_FALSE(fileNamed("big.txt"));
}

TEST_F(TerminalFixture, AGoneHostKeepsTheLinkAndIsTriedEveryTwoSecondsUntilTheUserLeaves) {
  link();
  ASSERT_TRUE(peerTerminalWaitUntil([&] { return hostLog().value("streams", -1) == 1; }));
  host->Stop();
  // Both loops, the poll and the message stream, wait on the service clock and try again.
  ASSERT_TRUE(peerTerminalWaitUntil([&] { return clock.Sleepers() >= idleSleepers + 2; }));
  for (int round = 0; round < 3; ++round) {
    // Both loops must begin a new sleep in each round, hence the 2 in both conditions. Three
    // rounds of 2 s show that repeated failures do not add up to the end of the link.
    const int64_t sleeps = clock.SleepsStarted();
    clock.Advance(std::chrono::seconds(2));
    ASSERT_TRUE(peerTerminalWaitUntil([&] { return clock.SleepsStarted() >= sleeps + 2 && clock.Sleepers() >= idleSleepers + 2; }));
    EXPECT_EQ(service->Snapshot().session.role, "terminal");
  }
  // A timeout of zero looks at what has already arrived without waiting.
  EXPECT_FALSE(sink.waitFor("phone-bridge:disconnected", std::chrono::milliseconds(0)));
  // Leaving ends both loops.
  ASSERT_TRUE(service->Disconnect());
  // The loops may still be asleep on the service clock, so it has to move once more for them to
  // wake and finish. The sleeper count then returns exactly to the baseline from before the link.
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(peerTerminalWaitUntil([&] { return clock.Sleepers() == idleSleepers; }));
}

}  // namespace
}  // namespace quarnel::phone_bridge::testing
