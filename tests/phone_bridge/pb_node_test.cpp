// The bridge in a process of its own, driven as the interface drives it, with a phone played
// by curl on loopback and the QR code read back by a real decoder.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <poll.h>
#include <signal.h>

#include <thread>

#include "base/encoding.h"
#include "base/net/http_server.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/crypto.h"
#include "bridge_fixture.h"
#include "pb_node_driver.h"
#include "testlib/netns_support.h"
#include "testlib/raw_client.h"
#include "testlib/test_support.h"

namespace quarnel::phone_bridge {
namespace {

using testing::PbNode;

// Gives the message for the first tool that is not found, or "" when all of them are there.
std::string pbNodeMissingTools(std::initializer_list<const char*> tools) {
  for (const char* t : tools) {
    if (!LookPath(t)) return std::string(t) + " is not installed";
  }
  return "";
}

// Runs a program to its end; its standard output.
std::string pbNodeRun(const std::vector<std::string>& argv) {
  ProcessOptions o;
  o.program = argv.front();
  o.args.assign(argv.begin() + 1, argv.end());
  o.error_output = ErrorOutputMode::kDiscard;
  o.timeout = std::chrono::seconds(120);
  auto r = RunProcess(o);
  // A program that could not be run gives "", the same as one that printed nothing, so callers
  // check the length or the content of what they get.
  return r ? r->output : std::string();
}

// Takes the text from behind the first "name=" up to the next '&' or the end. From
// "?locale=zh-CN&sid=A&token=B", "sid" gives "A" and "token" gives "B". Nothing is
// percent-decoded, and a name that is the tail of an earlier one would match there first.
std::string queryParam(const std::string& url, const std::string& name) {
  const size_t at = url.find(name + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 1;
  const size_t end = url.find('&', start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// curl's answer as {status, body}: the body, then the status on the last line.
std::pair<int, json> pbNodeCurlJSON(std::vector<std::string> args) {
  // -w prints a newline and the status after the body, so the last newline is the split even when
  // the body has newlines of its own: "{\"a\":1}\n200" gives 200 and the object. Without any
  // newline, curl did not get that far, and the status is 0.
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string out = pbNodeRun(argv);
  const size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return {0, json()};
  return {std::atoi(out.c_str() + nl + 1), json::parse(out.substr(0, nl), nullptr, false)};
}

// The resident memory of a process in KiB (VmRSS), 0 when unreadable.
int64_t residentKiB(pid_t pid) {
  const std::string status = quarnel::testing::ReadFileOrEmpty(fmt::format("/proc/{}/status", pid));
  const size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return 0;
  // The six characters of "VmRSS:" are skipped. atoll passes over the blanks and stops at the
  // unit, so "VmRSS:   5120 kB" gives 5120.
  return std::atoll(status.c_str() + at + 6);
}

// Directory iteration has no fixed order, so the names are sorted to be comparable with a list.
// Hidden names are included, which the checks for leftovers rely on.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Enables a bridge in pb_node on a free loopback port and binds it with curl; the port,
// sid and access token.
// The node's base folder: the bridge switched on at a free port pair (no switching to
// another) and the machine's interfaces as `interfaces` lists them; the port.
int writeNodeBase(const quarnel::testing::TempDir& base,
                  const std::string& interfaces = R"([{"name": "lo0", "addresses": [{"ip": "127.0.0.1"}]}])") {
  const int port = testing::FreePortPair();
  // The file has to be there before PbNode starts, because the service finds the bridge enabled in
  // it. With autoPortSwitch off, the bridge stays on the port returned here and does not move to
  // another that the test would not know.
  quarnel::testing::WriteFileOrDie(base.Sub("phone_bridge/config.json"),
                                   json{{"transferConfigVersion", 2}, {"enabled", true}, {"port", port},
                                        {"autoPortSwitch", false}}.dump());
  quarnel::testing::WriteFileOrDie(base.Sub("interfaces.json"), interfaces);
  return port;
}

struct BoundNode {
  int port = 0;
  std::string sid, access;
};
// Binds the way a phone does: the sid and token are taken from the QR address of getState. They
// are set after the extra fields, so extra can add fields such as a device name but cannot replace
// the credentials.
BoundNode bindNode(PbNode& node, const quarnel::testing::TempDir& base, int port, json extra = json::object()) {
  BoundNode out;
  out.port = port;
  const json state = node.Call("getState");
  const std::string qrUrl = state["result"]["session"].value("qrUrl", "");
  out.sid = queryParam(qrUrl, "sid");
  json body = std::move(extra);
  body["sid"] = out.sid;
  body["token"] = queryParam(qrUrl, "token");
  const std::string bindBody = body.dump();
  auto [status, bound] = pbNodeCurlJSON({"-X", "POST", "-H", "Content-Type: application/json", "--data", bindBody,
                                   fmt::format("http://127.0.0.1:{}/api/phone-bridge/session/bind", port)});
  // ASSERT cannot be used in a function that returns a value. After a failed bind, access stays
  // empty, and callers that need it check that before going on.
  EXPECT_EQ(status, 200) << bound.dump();
  out.access = bound.value("accessToken", "");
  (void)base;
  return out;
}

// A line of a child's output, waiting at most `wait`; "" at the end or past the wait.
std::string readLineWithin(int fd, std::chrono::seconds wait) {
  // The deadline is fixed once, so a child that sends a byte now and then cannot extend the wait.
  // A poll that times out or is interrupted returns to the check of the time left.
  const auto until = std::chrono::steady_clock::now() + wait;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    // Reading one byte at a time leaves what follows the newline in the pipe for the next call. A
    // last line without a newline is dropped at the end of the output.
    if (::read(fd, &c, 1) != 1) return "";
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// The stream client of the npm package ws (pb_node/stream_client.mjs) in a node process.
struct NodeStreamClient {
  // The environment variable must be set and node must be installed, as missingStreamClient
  // checks; neither is checked again here. A non-empty origin becomes one more argument to the
  // script. When the start fails, child stays empty and the destructor has nothing to end.
  explicit NodeStreamClient(const std::string& url, const std::string& origin = "") {
    proc::SpawnOptions o;
    o.argv = {"node", std::string(std::getenv("QUARNEL_TEST_SOURCE_DIR")) + "/tests/phone_bridge/pb_node/stream_client.mjs",
              url};
    if (!origin.empty()) o.argv.push_back(origin);
    o.path = *LookPath("node");
    o.stdout_mode = proc::Stdio::kPipe;
    o.stderr_mode = proc::Stdio::kNull;
    auto c = proc::Spawn(o);
    if (c) child = std::move(*c);
  }
  ~NodeStreamClient() {
    if (child.pid() > 0) {
      (void)proc::SignalGroup(child.pid(), SIGKILL);
      (void)child.Wait();
    }
  }
  // Gives the client's next report, or null at the end, after 60 seconds or for a line that is not
  // JSON. A lost report therefore fails a comparison and does not hang the test.
  json next() {
    auto j = ParseJSON(readLineWithin(child.stdout_fd(), std::chrono::seconds(60)));
    return j ? *j : json();
  }
  proc::Child child;
};

// The variable is tested for null before a string is built from it, and the package is looked for
// only under a known source folder.
std::string missingStreamClient() {
  if (auto t = pbNodeMissingTools({"curl", "node"}); !t.empty()) return t;
  const char* src = std::getenv("QUARNEL_TEST_SOURCE_DIR");
  if (src == nullptr) return "QUARNEL_TEST_SOURCE_DIR is not set (run the tests through ctest)";
  if (!std::filesystem::exists(std::string(src) + "/third_party/npm/node_modules/ws/wrapper.mjs")) {
    return "the npm package ws is not installed under third_party/npm (scripts/setup.sh)";
  }
  return "";
}

TEST(PhoneBridgeNode, AWsClientFollowsTheMessageStream) {
  REQUIRE_COMPONENT(missingStreamClient());
  quarnel::testing::TempDir base, home;
  const int port = writeNodeBase(base);
  PbNode node({base.path(), home.path(), base.Sub("interfaces.json"), {}});
  ASSERT_TRUE(node.ok());
  const BoundNode b = bindNode(node, base, port, json{{"messageProtocolVersion", 1}, {"deviceName", "Phone"}});
  ASSERT_FALSE(b.access.empty());
  const std::string query = fmt::format("?sid={}&accessToken={}", b.sid, b.access);
  const std::string streamURL = fmt::format("ws://127.0.0.1:{}/api/phone-bridge/messages/stream{}", port, query);
  const std::string routeURL = fmt::format("http://127.0.0.1:{}/api/phone-bridge/messages{}", port, query);

  {
    // The block ends this client before the real one connects. A foreign origin is turned away
    // during the handshake with 403, although the sid and access token in the address are valid.
    NodeStreamClient foreign(streamURL, "http://other.example");
    EXPECT_EQ(foreign.next(), (json{{"status", 403}}));
  }
  NodeStreamClient client(streamURL);
  EXPECT_EQ(client.next(), (json{{"open", true}}));
  const json opening = client.next();
  // A new stream first sends a "changed" notice without a message. Its cursor stands at 0 for the
  // empty log and is the starting point for the page fetched below.
  ASSERT_EQ(opening["notice"]["kind"], "changed") << opening.dump();
  EXPECT_FALSE(opening["notice"].contains("message"));
  const std::string cursor = opening["notice"].value("cursor", "");
  EXPECT_TRUE(cursor.ends_with("_" + b.sid + ":0")) << cursor;

  auto [status, sent] = pbNodeCurlJSON({"-X", "POST", "-H", "Content-Type: application/json", "--data",
                                  json{{"sessionId", b.sid}, {"requestId", "n1"}, {"text", "你好 from curl"}}.dump(),
                                  routeURL});
  ASSERT_EQ(status, 200) << sent.dump();
  const json notice = client.next();
  ASSERT_EQ(notice["notice"]["kind"], "message") << notice.dump();
  // The stream carries the same record that the POST returned, field for field.
  EXPECT_EQ(notice["notice"]["message"], sent);
  auto [pageStatus, page] = pbNodeCurlJSON({routeURL + "&afterCursor=" + cursor});
  ASSERT_EQ(pageStatus, 200);
  // The notice and a page read from the opening cursor end at the same cursor, so a client can go
  // on from either without a gap or a repeat.
  EXPECT_EQ(notice["notice"]["cursor"], page["cursor"]);
  ASSERT_EQ(page["messages"].size(), 1u);
  EXPECT_EQ(page["messages"][0]["text"], "你好 from curl");

  // The desktop's side of the same log, through pb_node's operations.
  const json host = node.Call("getMessages", {{"limit", 10}});
  ASSERT_EQ(host["result"]["messages"].size(), 1u) << host.dump();
  const json reply = node.Call("sendMessage", {{"request", {{"sessionId", b.sid}, {"requestId", "d1"}, {"text", "ok"}}}});
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  // next() takes the reports strictly in order, so each of these checks also shows that no other
  // notice came in between.
  EXPECT_EQ(client.next()["notice"]["message"]["id"], "d1");
  const json exported = node.Call("exportMessage", {{"messageId", "n1"}});
  EXPECT_EQ(exported["result"]["name"], "message-n1.txt") << exported.dump();
  EXPECT_EQ(node.Call("deleteMessage", {{"messageId", "d1"}})["result"], "ok");
  EXPECT_EQ(client.next()["notice"]["kind"], "changed");
  EXPECT_EQ(node.Call("clearMessages")["result"], "ok");
  EXPECT_EQ(client.next()["notice"]["kind"], "reset");
  EXPECT_TRUE(node.Call("createSession").contains("result"));
  // The closing is reported by the client itself, which tells an ended stream from one that has
  // merely gone quiet.
  EXPECT_EQ(client.next(), (json{{"closed", true}})) << "a new pairing session ends the stream";
}

TEST(PhoneBridgeNode, CurlSendsThreeFilesInOneMultipartRequest) {
  REQUIRE_COMPONENT(pbNodeMissingTools({"curl", "sha256sum"}));
  quarnel::testing::TempDir base, home, src;
  const int port = writeNodeBase(base);
  PbNode node({base.path(), home.path(), base.Sub("interfaces.json"), {}});
  ASSERT_TRUE(node.ok());
  const BoundNode b = bindNode(node, base, port);
  ASSERT_FALSE(b.access.empty());

  std::string big;
  // The values repeat every 251 bytes, which divides no power of two, so blocks written in the
  // wrong place would change the checksum. The largest product, about 412 million, still fits into
  // an int.
  for (int i = 0; i < 3 * 1024 * 1024; ++i) big.push_back(static_cast<char>((i * 131) % 251));
  // The leading blank and the question mark are there to be removed: the file must land as "my
  // report.pdf".
  quarnel::testing::WriteFileOrDie(src.Sub(" my report?.pdf"), big);
  quarnel::testing::WriteFileOrDie(src.Sub("photo.jpg"), std::string(9 * 1024 * 1024, 'p'));
  quarnel::testing::WriteFileOrDie(src.Sub("notes"), "notes\n");
  // The count of lines before the upload is where the search for events starts, so the state event
  // of the bind is not taken for this one.
  const size_t lines = node.Lines().size();
  // Two parts use the field "files" and one uses "file"; both names must be accepted. The quotes
  // around the first path keep curl from reading the blank and the question mark in a way of its
  // own.
  auto [status, answer] = pbNodeCurlJSON(
      {"-F", "files=@\"" + src.Sub(" my report?.pdf") + "\"", "-F", "files=@" + src.Sub("photo.jpg"), "-F",
       "file=@" + src.Sub("notes"),
       fmt::format("http://127.0.0.1:{}/api/phone-bridge/upload?sid={}&accessToken={}", port, b.sid, b.access)});
  ASSERT_EQ(status, 200) << answer.dump();
  ASSERT_EQ(answer["files"].size(), 3u);

  const std::string receiveDir = home.path() + "/Downloads/QuarnelData/PhoneBridge";
  const std::vector<std::pair<std::string, std::string>> want = {
      {"my report.pdf", src.Sub(" my report?.pdf")}, {"photo.jpg", src.Sub("photo.jpg")}, {"notes", src.Sub("notes")}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(answer["files"][i]["name"], want[i].first);
    const std::string got = pbNodeRun({"sha256sum", receiveDir + "/" + want[i].first});
    const std::string from = pbNodeRun({"sha256sum", want[i].second});
    // Without this, two failed sha256sum runs would give two empty strings, and the comparison
    // below would pass.
    ASSERT_GE(got.size(), 64u);
    EXPECT_EQ(got.substr(0, 64), from.substr(0, 64)) << want[i].first;
  }
  // files.json lists them newest first.
  auto stored = ReadJSONFile(base.Sub("phone_bridge/files.json"));
  ASSERT_TRUE(stored);
  ASSERT_EQ((*stored)["files"].size(), 3u);
  EXPECT_EQ((*stored)["files"][0]["name"], "notes");
  EXPECT_EQ((*stored)["files"][2]["name"], "my report.pdf");
  auto state = node.WaitEvent("phone-bridge:state", lines);
  ASSERT_TRUE(state);
  // Starting one past the state event makes the order part of the check.
  auto received = node.WaitEvent("phone-bridge:files-received", state->first + 1);
  ASSERT_TRUE(received) << "files-received follows the state";
  ASSERT_EQ(received->second.size(), 3u);
  // The event lists the files in the order they were sent, while files.json above has the last one
  // first.
  EXPECT_EQ(received->second[0]["name"], "my report.pdf");
  // Nothing is left of the parts' temporary files.
  for (const auto& name : entries(receiveDir)) EXPECT_FALSE(HasPrefix(name, ".")) << name;
}

// A phone's resumable upload of a 20 MiB file with curl: a batch, three checked chunks cut by
// split, and the completion, which lands the file with the source's SHA-256 and is announced
// once.
TEST(PhoneBridgeNode, CurlUploadsAFileInCheckedChunks) {
  REQUIRE_COMPONENT(pbNodeMissingTools({"curl", "sha256sum", "split"}));
  quarnel::testing::TempDir base, home, src;
  const int port = writeNodeBase(base);
  PbNode node({base.path(), home.path(), base.Sub("interfaces.json"), {}});
  ASSERT_TRUE(node.ok());
  const BoundNode b = bindNode(node, base, port);
  ASSERT_FALSE(b.access.empty());

  // Cut at 8,388,608 bytes, 20 MiB give two pieces of 8 MiB and one of 4 MiB, which split -d names
  // chunk.00 to chunk.02.
  const int64_t size = 20 * 1024 * 1024;
  std::string data(size, '\0');
  for (int64_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  quarnel::testing::WriteFileOrDie(src.Sub("video.mp4"), data);
  (void)pbNodeRun({"split", "-b", "8388608", "-d", src.Sub("video.mp4"), src.Sub("chunk.")});
  const std::vector<std::string> chunks = {src.Sub("chunk.00"), src.Sub("chunk.01"), src.Sub("chunk.02")};
  const std::string base64Query = fmt::format("?sid={}&accessToken={}", b.sid, b.access);
  const std::string api = fmt::format("http://127.0.0.1:{}/api/phone-bridge/transfers", port);

  const json create = {{"requestId", "req-video"}, {"direction", "upload"},
                       {"files", {{{"name", "video.mp4"}, {"size", size}, {"mimeType", "video/mp4"}}}}};
  auto [made, batch] = pbNodeCurlJSON({"-X", "POST", "-H", "Content-Type: application/json", "--data", create.dump(),
                                 api + base64Query});
  ASSERT_EQ(made, 201) << batch.dump();
  const std::string id = batch["transfers"][0]["id"];
  for (size_t i = 0; i < chunks.size(); ++i) {
    const std::string hash = pbNodeRun({"sha256sum", chunks[i]}).substr(0, 64);
    auto [status, t] = pbNodeCurlJSON({"-X", "PUT", "-H", fmt::format("Upload-Offset: {}", i * 8388608), "-H",
                                 "X-Chunk-SHA256: " + hash, "-H", "Content-Type: application/octet-stream",
                                 "--data-binary", "@" + chunks[i], api + "/" + id + "/chunk" + base64Query});
    ASSERT_EQ(status, 200) << t.dump();
    // The third chunk ends at min(20,971,520, 3 * 8,388,608 = 25,165,824), which is the file's
    // size, because it is only half full.
    EXPECT_EQ(t["committedBytes"], std::min<int64_t>(size, (i + 1) * 8388608));
  }
  const std::string whole = pbNodeRun({"sha256sum", src.Sub("video.mp4")}).substr(0, 64);
  // Taken just before the completion, so that the counts below leave out the events of the bind
  // and of the earlier steps.
  const size_t lines = node.Lines().size();
  auto [completed, t] = pbNodeCurlJSON({"-X", "POST", "--data", json{{"sha256", whole}}.dump(),
                                  api + "/" + id + "/complete" + base64Query});
  ASSERT_EQ(completed, 200) << t.dump();
  EXPECT_EQ(t["state"], "completed");
  const std::string receiveDir = home.path() + "/Downloads/QuarnelData/PhoneBridge";
  EXPECT_EQ(pbNodeRun({"sha256sum", receiveDir + "/video.mp4"}).substr(0, 64), whole);
  // The wait comes before the counting, as the curl answer can arrive before the event line has
  // been read.
  auto received = node.WaitEvent("phone-bridge:files-received", lines);
  ASSERT_TRUE(received);
  ASSERT_EQ(received->second.size(), 1u);
  EXPECT_EQ(received->second[0]["name"], "video.mp4");
  EXPECT_EQ(received->second[0]["sha256"], whole);
  size_t states = 0, announcements = 0;
  const auto all = node.Lines();
  for (size_t i = lines; i < all.size(); ++i) {
    const std::string name = all[i].value("event", "");
    // The comparisons count as 0 or 1, so each sum is the number of such events since the
    // completion was sent.
    states += name == "phone-bridge:state";
    announcements += name == "phone-bridge:files-received";
  }
  EXPECT_EQ(states, 1u);
  EXPECT_EQ(announcements, 1u);
  // The folder for the parts remains after the completion, but with no part file in it.
  EXPECT_EQ(entries(receiveDir + "/.quarnel-transfers"), std::vector<std::string>{});
}

// The bridge killed while a chunk's body arrives: after a restart the transfer is paused and
// its part file holds exactly the committed bytes, the source's first chunk.
TEST(PhoneBridgeNode, AKilledBridgeKeepsExactlyTheCommittedBytes) {
  REQUIRE_COMPONENT(pbNodeMissingTools({"curl"}));
  quarnel::testing::TempDir base, home;
  const int port = writeNodeBase(base);
  const int64_t size = 20 * 1024 * 1024;
  std::string data(size, '\0');
  for (int64_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 40503u) >> 7);
  // Declared outside the block because the ids and the resume token have to outlive the first
  // process.
  std::string id, batchID, token;
  {
    PbNode node({base.path(), home.path(), base.Sub("interfaces.json"), {}});
    ASSERT_TRUE(node.ok());
    const BoundNode b = bindNode(node, base, port);
    const std::string q = fmt::format("?sid={}&accessToken={}", b.sid, b.access);
    const std::string api = fmt::format("http://127.0.0.1:{}/api/phone-bridge/transfers", port);
    const json create = {{"requestId", "req-kill"}, {"direction", "upload"}, {"files", {{{"name", "k.bin"}, {"size", size}}}}};
    auto [made, batch] = pbNodeCurlJSON({"-X", "POST", "--data", create.dump(), api + q});
    ASSERT_EQ(made, 201) << batch.dump();
    id = batch["transfers"][0]["id"];
    batchID = batch["batch"]["id"];
    token = batch["batch"]["resumeToken"];
    quarnel::testing::TempDir src;
    quarnel::testing::WriteFileOrDie(src.Sub("c0"), data.substr(0, 8388608));
    auto [first, t] = pbNodeCurlJSON({"-X", "PUT", "-H", "Upload-Offset: 0", "-H",
                                "X-Chunk-SHA256: " + SHA256Hex(data.substr(0, 8388608)), "--data-binary",
                                "@" + src.Sub("c0"), api + "/" + id + "/chunk" + q});
    ASSERT_EQ(first, 200) << t.dump();
    // The second chunk: its head and a part of its body, then the bridge dies.
    quarnel::testing::RawClient c(port);
    ASSERT_TRUE(c.connected());
    const std::string second = data.substr(8388608, 8388608);
    // A raw connection is used since curl would send the body to its end. The head promises
    // 8,388,608 bytes, and only 3 MiB follow, so the request is still open when the process dies.
    ASSERT_TRUE(c.Send(fmt::format("PUT /api/phone-bridge/transfers/{}/chunk{} HTTP/1.1\r\nHost: x\r\n"
                                   "Upload-Offset: 8388608\r\nX-Chunk-SHA256: {}\r\nContent-Length: 8388608\r\n\r\n",
                                   id, q, SHA256Hex(second))));
    ASSERT_TRUE(c.Send(std::string_view(second).substr(0, 3 * 1024 * 1024)));
    // The state shows that the bridge has started on the second chunk, so the kill hits a transfer
    // in progress. Without this check it could come before the request was read.
    ASSERT_EQ(node.Call("transfer", {{"transferId", id}})["result"]["state"], "uploading");
    node.Kill();
    EXPECT_TRUE(c.WaitEOF(std::chrono::seconds(60)));
  }
  // The second process gets the same base and home folders, so it finds the configuration, the
  // transfer and the part file of the first one.
  PbNode again({base.path(), home.path(), base.Sub("interfaces.json"), {}});
  ASSERT_TRUE(again.ok());
  const json t = again.Call("transfer", {{"transferId", id}});
  ASSERT_TRUE(t.contains("result")) << t.dump();
  EXPECT_EQ(t["result"]["state"], "paused");
  EXPECT_EQ(t["result"]["committedBytes"], 8388608);
  // Being interrupted is not recorded as an error; the transfer is merely paused.
  EXPECT_FALSE(t["result"].contains("errorCode"));
  const std::string part = home.path() + "/Downloads/QuarnelData/PhoneBridge/.quarnel-transfers/" + id + ".part";
  const std::string kept = quarnel::testing::ReadFileOrEmpty(part);
  // The 3 MiB of the unfinished chunk must be gone: the size is 8,388,608 and not 11,534,336.
  // ASSERT comes first because the contents are worth comparing only at equal size.
  ASSERT_EQ(kept.size(), 8388608u);
  // Written as a plain truth test so that a failure does not print 8 MiB of bytes.
  EXPECT_TRUE(kept == data.substr(0, 8388608));

  // The phone pairs again, takes its batch back with its resume token, resumes the transfer
  // and sends only what is missing.
  const BoundNode b = bindNode(again, base, port);
  const std::string q = fmt::format("?sid={}&accessToken={}", b.sid, b.access);
  const std::string api = fmt::format("http://127.0.0.1:{}/api/phone-bridge/transfers", port);
  auto [forbidden, refused] = pbNodeCurlJSON({"-X", "POST", "--data", json{{"action", "resume"}}.dump(), api + "/" + id + "/control" + q});
  // The new session does not own the batch yet. A valid access token is not enough to control it
  // until the resume token has moved it over.
  EXPECT_EQ(forbidden, 403) << refused.dump();
  auto [rebound, moved] = pbNodeCurlJSON({"-X", "POST", "--data", json{{"resumeToken", token}}.dump(), api + "/" + batchID + "/rebind" + q});
  ASSERT_EQ(rebound, 200) << moved.dump();
  EXPECT_EQ(moved["currentSession"], true);
  auto [resumed, r] = pbNodeCurlJSON({"-X", "POST", "--data", json{{"action", "resume"}}.dump(), api + "/" + id + "/control" + q});
  ASSERT_EQ(resumed, 200) << r.dump();
  // Resuming puts the transfer back in the queue and keeps the count of committed bytes, which is
  // the offset the next chunk must start at.
  EXPECT_EQ(r["state"], "queued");
  EXPECT_EQ(r["committedBytes"], 8388608);
  quarnel::testing::TempDir src;
  // Runs for the offsets 8,388,608 and 16,777,216. substr stops at the end of the data, so the
  // last piece has 4,194,304 bytes.
  for (int64_t off = 8388608; off < size; off += 8388608) {
    const std::string piece = data.substr(off, 8388608);
    quarnel::testing::WriteFileOrDie(src.Sub("c"), piece);
    auto [status, t2] = pbNodeCurlJSON({"-X", "PUT", "-H", "Upload-Offset: " + std::to_string(off), "-H",
                                  "X-Chunk-SHA256: " + SHA256Hex(piece), "--data-binary", "@" + src.Sub("c"),
                                  api + "/" + id + "/chunk" + q});
    ASSERT_EQ(status, 200) << t2.dump();
  }
  // The checksum sent covers the whole file, so it matches only if the bytes kept across the crash
  // and the new ones fit together.
  auto [done, finished] = pbNodeCurlJSON({"-X", "POST", "--data", json{{"sha256", SHA256Hex(data)}}.dump(), api + "/" + id + "/complete" + q});
  ASSERT_EQ(done, 200) << finished.dump();
  EXPECT_EQ(finished["state"], "completed");
  const std::string received = home.path() + "/Downloads/QuarnelData/PhoneBridge/k.bin";
  EXPECT_EQ(SHA256Hex(quarnel::testing::ReadFileOrEmpty(received)), SHA256Hex(data));
  // The desktop lists it, clears it from the history, and the phone's list is empty then.
  const json listed = again.Call("getTransfers", {{"request", json::object()}});
  ASSERT_TRUE(listed.contains("result")) << listed.dump();
  EXPECT_EQ(listed["result"]["completedCount"], 1);
  const json cleared = again.Call("clearCompletedTransfers", json::object());
  // fmt turns each doubled brace into a single one, and the {} in the middle takes the id.
  EXPECT_EQ(cleared["result"], json::parse(fmt::format(R"({{"clearedIds":["{}"],"clearedCount":1}})", id)));
  auto [phoneList, page] = pbNodeCurlJSON({api + q});
  ASSERT_EQ(phoneList, 200) << page.dump();
  EXPECT_EQ(page["transfers"], json::array());
  EXPECT_EQ(page["total"], 0);
}

// The bridge killed while a one-request upload's part streams into the receive folder: the
// bytes so far lie under a hidden temporary name only, never under the file's own name. The
// next start removes such a leftover once it is old enough to be no other writer's, and a
// fresh one stays.
TEST(PhoneBridgeNode, AKilledMultipartUploadLeavesNoFileUnderItsName) {
  REQUIRE_COMPONENT(pbNodeMissingTools({"curl"}));
  quarnel::testing::TempDir base, home;
  const int port = writeNodeBase(base);
  const std::string receiveDir = home.path() + "/Downloads/QuarnelData/PhoneBridge";
  // Lists the temporary upload files now in the receive folder. It reads the folder at each call,
  // so it serves both for polling and for the checks after the restart.
  auto leftovers = [&] {
    std::vector<std::string> out;
    for (const auto& name : entries(receiveDir)) {
      if (HasPrefix(name, ".quarnel-upload-")) out.push_back(name);
    }
    return out;
  };
  std::string leftover;
  {
    PbNode node({base.path(), home.path(), base.Sub("interfaces.json"), {}});
    ASSERT_TRUE(node.ok());
    const BoundNode b = bindNode(node, base, port);
    quarnel::testing::RawClient c(port);
    ASSERT_TRUE(c.connected());
    const std::string part = "--B\r\nContent-Disposition: form-data; name=\"files\"; filename=\"cut.bin\"\r\n\r\n";
    // The length of 60,000,000 bytes is far above the 12 MiB sent below, and no closing boundary
    // follows, so the server keeps waiting inside this part.
    ASSERT_TRUE(c.Send(fmt::format("POST /api/phone-bridge/upload?sid={}&accessToken={} HTTP/1.1\r\nHost: x\r\n"
                                   "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: 60000000\r\n\r\n{}",
                                   b.sid, b.access, part)));
    // Past the form's memory budget: the part goes to its file in the receive folder.
    const std::string piece(1 << 20, 'x');
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(c.Send(piece));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // True once exactly one temporary file holds at least 10 MiB. The mark lies below the 12 MiB
    // sent, since the last bytes may still be on their way or in a buffer.
    auto grown = [&] {
      const auto names = leftovers();
      struct stat st {};
      return names.size() == 1 && ::stat((receiveDir + "/" + names[0]).c_str(), &st) == 0 &&
             st.st_size >= 10 * 1024 * 1024;
    };
    while (!grown() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The loop also ends at its deadline, so the condition is checked once more before the kill.
    ASSERT_TRUE(grown());
    node.Kill();
    EXPECT_TRUE(c.WaitEOF(std::chrono::seconds(60)));
  }
  ASSERT_EQ(leftovers().size(), 1u);
  leftover = leftovers()[0];
  std::vector<std::string> visible;
  for (const auto& name : entries(receiveDir)) {
    if (!HasPrefix(name, ".")) visible.push_back(name);
  }
  // Hidden names are left out here, so an empty list means that the upload never showed under
  // "cut.bin" or any other plain name.
  EXPECT_EQ(visible, std::vector<std::string>{});

  // An hour old, the leftover goes at the next start; one just made stays.
  const timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  // The age is set on the file because a real wait would take an hour. The fresh file is written
  // afterwards and keeps the present time, so the two differ only in name and age.
  ASSERT_EQ(::utimensat(AT_FDCWD, (receiveDir + "/" + leftover).c_str(), hourAgo, 0), 0);
  quarnel::testing::WriteFileOrDie(receiveDir + "/.quarnel-upload-fresh", "in progress");
  PbNode again({base.path(), home.path(), base.Sub("interfaces.json"), {}});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(leftovers(), std::vector<std::string>{".quarnel-upload-fresh"});

  // The next upload of the same name lands whole under it, with nothing left beside it.
  const BoundNode b = bindNode(again, base, port);
  quarnel::testing::TempDir src;
  // 12 MiB went past the memory budget above, so this upload takes the way through a temporary
  // file too. The five extra bytes keep the size off a block boundary.
  std::string data(12 * 1024 * 1024 + 5, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  quarnel::testing::WriteFileOrDie(src.Sub("cut.bin"), data);
  auto [status, body] = pbNodeCurlJSON({"-F", "files=@" + src.Sub("cut.bin"),
                                        fmt::format("http://127.0.0.1:{}/api/phone-bridge/upload?sid={}&accessToken={}",
                                                    port, b.sid, b.access)});
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["files"][0]["name"], "cut.bin");
  EXPECT_EQ(body["files"][0]["size"], data.size());
  EXPECT_TRUE(quarnel::testing::ReadFileOrEmpty(receiveDir + "/cut.bin") == data);
  // The upload's own temporary file is gone, and the fresh one, which belongs to no upload of this
  // process, is untouched.
  EXPECT_EQ(leftovers(), std::vector<std::string>{".quarnel-upload-fresh"});
}

// curl as the phone: a file offered by the desktop fetched in ranges, as two ranges split
// by python3's MIME parser, conditionally and whole; then a batch of three packed into a
// ZIP bundle that unzip and zipinfo accept.
struct CurlAnswer {
  int status = 0;
  std::string headers;
  std::string body;
  // Gives the trimmed value of the first header with that name, in any letter case, or "" when
  // there is none. The line with the status has no colon before its end, as in "HTTP/1.1 206
  // Partial Content", and is passed over.
  std::string header(const std::string& name) const {
    for (const auto& line : Split(headers, "\r\n")) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos && EqualFold(line.substr(0, colon), name)) return TrimSpace(line.substr(colon + 1));
    }
    return "";
  }
};
// Each call writes to the same two files in tmp, "h" and "b", so a caller that needs the body as a
// file must use or rename it before the next call. The old body is removed first, so an answer
// without a body, such as a 304, does not show the previous one.
CurlAnswer curlFetch(const quarnel::testing::TempDir& tmp, std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "120", "-D", tmp.Sub("h"), "-o", tmp.Sub("b"), "-w", "%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  (void)::unlink(tmp.Sub("b").c_str());
  CurlAnswer a;
  a.status = std::atoi(pbNodeRun(argv).c_str());
  // The headers of the last answer (curl writes those of every answer it saw).
  std::string all = quarnel::testing::ReadFileOrEmpty(tmp.Sub("h"));
  const size_t last = all.rfind("HTTP/");
  a.headers = last == std::string::npos ? all : all.substr(last);
  a.body = quarnel::testing::ReadFileOrEmpty(tmp.Sub("b"));
  return a;
}

TEST(PhoneBridgeNode, CurlFetchesOfferedFilesInRangesAndAsABundle) {
  REQUIRE_COMPONENT(pbNodeMissingTools({"curl", "python3", "unzip", "zipinfo", "sha256sum"}));
  quarnel::testing::TempDir base, home, src, tmp;
  const int port = writeNodeBase(base);
  PbNode node({base.path(), home.path(), base.Sub("interfaces.json"), {}});
  ASSERT_TRUE(node.ok());
  const BoundNode b = bindNode(node, base, port);
  ASSERT_FALSE(b.access.empty());
  const std::string q = fmt::format("?sid={}&accessToken={}", b.sid, b.access);

  std::string data(1000, '\0');
  // The bytes are capital letters, so the Python script can decode and print them as text.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('A' + (i * 7) % 26);
  quarnel::testing::WriteFileOrDie(src.Sub("data.bin"), data);
  const json made = node.Call("createTransferBatch", {{"request", {{"direction", "download"}, {"requestId", "req-one"},
                                                                   {"sourcePaths", {src.Sub("data.bin")}}}}});
  ASSERT_TRUE(made.contains("result")) << made.dump();
  const std::string fileID = made["result"]["transfers"][0]["fileId"];
  const std::string transferID = made["result"]["transfers"][0]["id"];
  const std::string url = fmt::format("http://127.0.0.1:{}/api/phone-bridge/download/{}{}", port, fileID, q);

  auto tail = curlFetch(tmp, {"-r", "100-", url});
  EXPECT_EQ(tail.status, 206);
  // The range is open at its end: 100- of 1000 bytes is 100 to 999, which are 900 bytes.
  EXPECT_EQ(tail.header("Content-Range"), "bytes 100-999/1000");
  EXPECT_TRUE(tail.body == data.substr(100));

  auto two = curlFetch(tmp, {"-r", "0-9,20-29", url});
  ASSERT_EQ(two.status, 206);
  // The boundary between the two parts is named only in the Content-Type header. The script puts
  // that header in front of the saved body, so that the MIME parser can split it, and prints each
  // part's range and bytes on a line.
  const std::string split = pbNodeRun({"python3", "-c",
                                 "import sys, email.parser\n"
                                 "raw = b'Content-Type: ' + sys.argv[1].encode() + b'\\r\\n\\r\\n' + open(sys.argv[2], 'rb').read()\n"
                                 "m = email.parser.BytesParser().parsebytes(raw)\n"
                                 "for p in m.get_payload(): print(p['Content-Range'] + '=' + p.get_payload(decode=True).decode())\n",
                                 two.header("Content-Type"), tmp.Sub("b")});
  EXPECT_EQ(split, "bytes 0-9/1000=" + data.substr(0, 10) + "\nbytes 20-29/1000=" + data.substr(20, 10) + "\n");

  const std::string etag = tail.header("ETag");
  ASSERT_FALSE(etag.empty());
  // The ETag came with a partial answer and must also stand for the whole file, so sending it back
  // gives 304.
  EXPECT_EQ(curlFetch(tmp, {"-H", "If-None-Match: " + etag, url}).status, 304);
  // The file has 1000 bytes, so a range that starts at 5000 has nothing to offer.
  EXPECT_EQ(curlFetch(tmp, {"-H", "Range: bytes=5000-", url}).status, 416);

  auto whole = curlFetch(tmp, {url});
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == data);
  json t;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The state is polled because curl can have its last byte before the bridge has recorded the
  // delivery. The loop is bounded by the deadline, and the check after it reports a state that
  // never came.
  do {
    t = node.Call("transfer", {{"transferId", transferID}})["result"];
  } while (t["state"] != "sent" && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(t["state"], "sent");
  // The ranges fetched before do not add up with the whole download: the count is the file's size.
  EXPECT_EQ(t["committedBytes"], 1000);

  // Three files as one bundle.
  std::vector<std::string> paths;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    quarnel::testing::WriteFileOrDie(src.Sub(name), std::string(name) + " content");
    paths.push_back(src.Sub(name));
  }
  // 1700000000 seconds are 14 November 2023, 22:13:20 UTC, the time looked for in the ZIP listing
  // below. It is set before the batch is made, so that the offered file already has it.
  struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src.Sub("b.txt").c_str(), times, 0), 0);
  const json three = node.Call("createTransferBatch", {{"request", {{"direction", "download"}, {"sourcePaths", paths}}}});
  ASSERT_TRUE(three.contains("result")) << three.dump();
  const std::string batchID = three["result"]["batch"]["id"];
  const std::string api = fmt::format("http://127.0.0.1:{}/api/phone-bridge/transfers", port);
  auto [asked, bundle] = pbNodeCurlJSON({"-X", "POST", "--data", "{}", api + "/" + batchID + "/bundle" + q});
  // 202 means that the packing was accepted and goes on in the background, hence the polling for
  // "ready".
  ASSERT_EQ(asked, 202) << bundle.dump();
  const std::string bundleID = bundle["id"];
  json ready;
  const auto packed = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  do {
    ready = pbNodeCurlJSON({api + "/" + bundleID + q}).second;
  } while (ready.value("state", "") != "ready" && std::chrono::steady_clock::now() < packed);
  ASSERT_EQ(ready["state"], "ready") << ready.dump();
  auto zip = curlFetch(tmp, {fmt::format("http://127.0.0.1:{}{}{}", port, ready["downloadUrl"].get<std::string>(), q)});
  ASSERT_EQ(zip.status, 200);
  // Moves the body to a name of its own, as "b" is overwritten by the next fetch and unzip is
  // given a .zip file.
  ASSERT_EQ(::rename(tmp.Sub("b").c_str(), tmp.Sub("bundle.zip").c_str()), 0);
  // The bundle's ETag is its SHA-256 in quotes, so the header, the record and the bytes received
  // must agree.
  EXPECT_EQ(zip.header("ETag"), "\"" + ready["sha256"].get<std::string>() + "\"");
  EXPECT_EQ(pbNodeRun({"sha256sum", tmp.Sub("bundle.zip")}).substr(0, 64), ready["sha256"]);
  const std::string tested = pbNodeRun({"unzip", "-t", tmp.Sub("bundle.zip")});
  EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;
  const std::string info = pbNodeRun({"zipinfo", "-v", tmp.Sub("bundle.zip")});
  size_t stored = 0;
  for (size_t at = info.find("compression method:"); at != std::string::npos; at = info.find("compression method:", at + 1)) {
    // Looks at one line at a time, from the found text to the line's end, so each entry counts
    // once and only if it is stored without compression.
    stored += info.substr(at, info.find('\n', at) - at).find("none (stored)") != std::string::npos;
  }
  EXPECT_EQ(stored, 3u) << info;
  // b.txt's time as the entry's (zipinfo shows the extended timestamp in UTC).
  EXPECT_NE(info.find("2023 Nov 14 22:13:20"), std::string::npos) << info;
  // Fetching the bundle once has to mark each of the three transfers as sent, although none of
  // them was downloaded on its own.
  for (const auto& tr : three["result"]["transfers"]) {
    json seen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      seen = node.Call("transfer", {{"transferId", tr["id"]}})["result"];
    } while (seen["state"] != "sent" && std::chrono::steady_clock::now() < until);
    EXPECT_EQ(seen["state"], "sent") << tr["name"];
  }
}

TEST(PhoneBridgeNode, OversizedUploadIsRefusedWithinBoundedMemory) {
  REQUIRE_COMPONENT(pbNodeMissingTools({"curl", "python3"}));
  quarnel::testing::TempDir base, home;
  const int port = writeNodeBase(base);
  PbNode node({base.path(), home.path(), base.Sub("interfaces.json"), {}});
  ASSERT_TRUE(node.ok());
  const BoundNode b = bindNode(node, base, port);
  ASSERT_FALSE(b.access.empty());
  // Measured after the bind, so the memory of the start and the pairing is not counted as growth
  // caused by the upload.
  const int64_t idle = residentKiB(node.pid());
  ASSERT_GT(idle, 0);

  // 420 MiB of one part in chunked encoding, so the cap is met while reading.
  const std::string script = R"(
import socket, sys
port, sid, tok = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.create_connection(("127.0.0.1", port))
head = ("POST /api/phone-bridge/upload?sid=%s&accessToken=%s HTTP/1.1\r\nHost: x\r\n"
        "Content-Type: multipart/form-data; boundary=B\r\nTransfer-Encoding: chunked\r\n\r\n" % (sid, tok))
s.sendall(head.encode())
def chunk(b):
    s.sendall(b"%x\r\n" % len(b) + b + b"\r\n")
try:
    chunk(b"--B\r\nContent-Disposition: form-data; name=\"files\"; filename=\"huge.bin\"\r\n\r\n")
    block = b"h" * (1 << 20)
    for i in range(420):
        chunk(block)
    chunk(b"\r\n--B--\r\n")
    s.sendall(b"0\r\n\r\n")
except OSError:
    pass
s.settimeout(120)
data = b""
try:
    while True:
        c = s.recv(65536)
        if not c:
            break
        data += c
except OSError:
    pass
print(data.decode(errors="replace"))
)";
  // The script ignores errors while sending, because the server may refuse and close before the
  // 420 MiB are out. It then reads what the server answered and prints it.
  quarnel::testing::WriteFileOrDie(base.Sub("huge.py"), script);
  // The flag and the peak are atomic because the sampler thread and this one both use them.
  std::atomic<bool> done{false};
  std::atomic<int64_t> peak{idle};
  std::thread sampler([&] {
    while (!done) {
      // Sampling every 20 ms keeps the highest value seen, since memory may be given back before
      // the upload ends.
      peak = std::max<int64_t>(peak, residentKiB(node.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const std::string out = pbNodeRun({"python3", base.Sub("huge.py"), std::to_string(port), b.sid, b.access});
  // Set after the script has ended, and joined before the peak is read, so the sampler covers the
  // whole upload.
  done = true;
  sampler.join();
  EXPECT_NE(out.find("上传内容解析失败"), std::string::npos) << out.substr(0, 400);
  // The values are in KiB, so the limit is 32 MiB. Holding the part in memory would take many
  // times that.
  EXPECT_LE(peak - idle, 32 * 1024) << "idle " << idle << " KiB, peak " << peak << " KiB";
  const std::string receiveDir = home.path() + "/Downloads/QuarnelData/PhoneBridge";
  // Hidden names count too, so the refused upload must have removed its temporary file and not
  // just hidden it.
  EXPECT_EQ(entries(receiveDir), std::vector<std::string>{});
  std::fprintf(stderr, "pb_node resident memory: idle %lld KiB, peak %lld KiB\n", static_cast<long long>(idle),
               static_cast<long long>(peak.load()));
}

TEST(PhoneBridgeNode, PairsAPhoneThroughTheQRCode) {
  REQUIRE_COMPONENT(pbNodeMissingTools({"curl", "zbarimg", "file"}));
  quarnel::testing::TempDir base, home;
  const int port = writeNodeBase(base, R"([{"name": "en0", "addresses": [{"ip": "192.168.1.5"}]}])");
  PbNode node({base.path(), home.path(), base.Sub("interfaces.json"), {}});
  ASSERT_TRUE(node.ok());

  const json state = node.Call("getState");
  ASSERT_TRUE(state.contains("result")) << state.dump();
  const json session = state["result"]["session"];
  ASSERT_EQ(session["status"], "waiting") << session.dump();
  const std::string qrUrl = session["qrUrl"];
  EXPECT_TRUE(HasPrefix(qrUrl, fmt::format("http://192.168.1.5:{}/mobile?locale=zh-CN&sid=", port))) << qrUrl;

  // The QR image decodes to exactly the session's address.
  const std::string dataURL = session["qrDataUrl"];
  // The data URL has a fixed prefix, and what follows is the image in Base64.
  auto png = Base64Decode(dataURL.substr(std::string("data:image/png;base64,").size()));
  ASSERT_TRUE(png);
  quarnel::testing::WriteFileOrDie(base.Sub("qr.png"), *png);
  EXPECT_NE(pbNodeRun({"file", base.Sub("qr.png")}).find("PNG image data, 256 x 256"), std::string::npos);
  // The decoder ends its output with a newline, which is trimmed before the comparison.
  EXPECT_EQ(TrimSpace(pbNodeRun({"zbarimg", "--raw", "-q", base.Sub("qr.png")})), qrUrl);

  // The phone binds on loopback with the sid and token of that address.
  const std::string sid = queryParam(qrUrl, "sid");
  const std::string token = queryParam(qrUrl, "token");
  // Marks the place before the bind, so that the state event of the start is not taken for the one
  // that follows the pairing.
  const size_t linesBefore = node.Lines().size();
  const std::string bindURL = fmt::format("http://127.0.0.1:{}/api/phone-bridge/session/bind", port);
  const std::string bindBody = json{{"sid", sid}, {"token", token}, {"deviceName", "Test Phone"}}.dump();
  auto [status, bound] = pbNodeCurlJSON({"-X", "POST", "-H", "Content-Type: application/json", "--data", bindBody, bindURL});
  ASSERT_EQ(status, 200) << bound.dump();
  const std::string access = bound.value("accessToken", "");
  ASSERT_TRUE(HasPrefix(access, "pb_access-"));

  auto connected = node.WaitEvent("phone-bridge:connected", linesBefore);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->second, (json{{"deviceName", "Test Phone"}, {"deviceType", "phone"}}));
  auto stateEvent = node.WaitEvent("phone-bridge:state", connected->first + 1);
  ASSERT_TRUE(stateEvent) << "state follows connected";
  EXPECT_EQ(stateEvent->second["session"]["status"], "connected");

  const std::string pingURL = fmt::format("http://127.0.0.1:{}/api/phone-bridge/ping?sid={}", port, sid);
  auto [pingStatus, ping] = pbNodeCurlJSON({"-H", "Authorization: Bearer " + access, pingURL});
  EXPECT_EQ(pingStatus, 200);
  EXPECT_EQ(ping["session"]["status"], "connected");

  // The very same body is sent again, so the code alone is refused as used up, even for the phone
  // that paired with it.
  auto [againStatus, again] = pbNodeCurlJSON({"-X", "POST", "--data", bindBody, bindURL});
  EXPECT_EQ(againStatus, 409) << again.dump();

  // The new session replaces the paired one. The access token that just answered 200 is then sent
  // with the old sid, which is no longer known.
  const json made = node.Call("createSession");
  ASSERT_TRUE(made.contains("result")) << made.dump();
  auto [oldStatus, old] = pbNodeCurlJSON({"-H", "Authorization: Bearer " + access, pingURL});
  EXPECT_EQ(oldStatus, 404);
  EXPECT_EQ(old.value("error", ""), "会话不存在或已失效");
}

}  // namespace
}  // namespace quarnel::phone_bridge
