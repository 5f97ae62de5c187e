// Resumable uploads: batches, checked chunks, completion and its announcement, free space,
// the repairs at start, the expiry, the slots and closing, and the transfer routes, with a
// bound session on loopback and the manager called directly where the network hides a case.
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "bridge_fixture.h"
#include "phone_bridge/transfer_manager.h"
#include "phone_bridge/transfer_routes.h"
#include "phone_bridge/transfer_types.h"
#include "testlib/raw_client.h"
#include "testlib/test_support.h"

namespace quarnel::phone_bridge {
namespace {

using testing::BridgeFixture;
using namespace std::chrono_literals;

// The chunk grid in bytes. Offsets are multiples of it and only a file's last chunk may be
// shorter: a file of kChunk + 1 bytes travels as 8388608 bytes and then 1.
constexpr int64_t kChunk = 8388608;
// The margin that must stay free on the receiving volume, unsigned like the faked count of free
// bytes it is added to.
constexpr uint64_t kGiB = 1073741824;
// SHA-256 of no bytes at all, with which a zero-byte file is completed without a chunk.
const std::string kEmptySHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The same seed gives the same bytes on each run, so a failure can be repeated. Varied content
// makes a chunk written at the wrong place change the file's hash.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// A folder that cannot be opened reads as empty, so "nothing was left behind" holds whether or not
// the staging folder was ever made. The names are sorted because readdir promises no order.
std::vector<std::string> transfersListDir(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// -1 stands for a path that cannot be read, which keeps a file that is gone apart from an empty
// part file of size 0.
int64_t fileSize(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// A response writer whose client may be made to leave.
class FakeWriter : public net::ResponseWriter {
 public:
  Status Send(const net::HttpResponse&) override { return Ok(); }
  Status StartStream(int, const net::Headers&) override { return Ok(); }
  Status Write(std::string_view) override { return Ok(); }
  bool Closed() const override { return gone; }
  // Sleeps at most 5 ms whatever timeout is asked for, so that a waiting upload notices soon after
  // a test sets `gone`. It may return false before the asked time is over.
  bool WaitClosed(std::chrono::milliseconds timeout) override {
    std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(5)));
    return gone;
  }
  bool Started() const override { return false; }
  // Atomic because one thread sets it while the upload's thread reads it.
  std::atomic<bool> gone{false};
};

// A body that hands out `data`, then blocks until interrupted (never ending by itself).
struct BlockingBody {
  std::string data;
  // Touched by the reading thread alone, so it needs no lock.
  size_t at = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool interrupted = false;
  // Tells a test that the data is used up and the reader is about to block. Tests poll it without
  // the lock, hence atomic.
  std::atomic<bool> waiting{false};

  // The returned function keeps a pointer to this body, which must therefore outlive the upload
  // using it.
  PhoneBridgeReadFn reader() {
    return [this](char* buf, size_t n) -> Result<size_t> {
      if (at < data.size()) {
        // Hands out what fits: with 1000 bytes of data and a larger buffer the first call returns
        // 1000, and the next one blocks.
        const size_t k = std::min(n, data.size() - at);
        std::memcpy(buf, data.data() + at, k);
        at += k;
        return k;
      }
      std::unique_lock lock(mu);
      waiting = true;
      // The predicate covers an interrupt that arrives before the wait begins; without it that
      // wake-up would be lost and the reader would hang.
      cv.wait(lock, [&] { return interrupted; });
      // An interrupted read is an error and not an end of the body (0 bytes), which the caller
      // could take for a finished one.
      return Fail("http: request body read interrupted");
    };
  }
  // The other half of reader(): may be called from another thread, and again later without harm,
  // since the flag just stays set.
  std::function<void()> interrupt() {
    return [this] {
      {
        std::lock_guard lock(mu);
        interrupted = true;
      }
      cv.notify_all();
    };
  }
};

class TransferTest : public BridgeFixture {
 protected:
  // The options are tuned through a callback that the fixture applies when it makes the service,
  // so it is installed here, before SetUp enables the bridge.
  TransferTest() {
    tuneOptions = [this](PhoneBridgeOptions& o) {
      // Asked anew at each space check, so a test can change `available` or `probeFails` midway
      // and the next request sees it.
      o.diskSpace = [this](const std::string&) -> Result<DiskSpace> {
        if (probeFails) return Fail("statvfs: input/output error");
        return DiskSpace{available.load(), available.load()};
      };
      // Read when the options are built: a test that sets chunkTimeout must make the service again
      // for it to count.
      if (chunkTimeout.count() > 0) o.transferChunkReadTimeout = chunkTimeout;
    };
  }

  // Starts with a bound phone, and notes its credentials and the receive folder. Tests that pair
  // again must refresh `access` and `sid` themselves, as the helpers below read those fields.
  void SetUp() override {
    enable();
    access = bindLive();
    sid = session().sessionId;
    receiveDir = service->Snapshot().config.receiveDir;
  }

  // Looked up through the service on each call, because restart() replaces the service; a
  // reference kept across a restart would dangle.
  phoneBridgeTransferManager& m() { return *service->transfers(); }
  std::string cred() const { return "?sid=" + sid + "&accessToken=" + access; }
  // Part files live inside the receive folder, while the records about them live under the
  // application's base folder. The start-up tests depend on these being two separate places.
  std::string staging() const { return receiveDir + "/.quarnel-transfers"; }
  std::string stateDir() const { return base.Sub("phone_bridge/transfers"); }

  // `extra` carries optional keys such as fingerprint or mimeType; name and size are set last and
  // win.
  static json file(const std::string& name, int64_t size, json extra = json::object()) {
    extra["name"] = name;
    extra["size"] = size;
    return extra;
  }
  // The request id has a default, and within one session the same id with other files is a
  // conflict. A test that makes a second batch has to pass its own id.
  Answer create(const json& files, const std::string& requestId = "req-1") {
    return http("POST", "/api/phone-bridge/transfers" + cred(),
                json{{"requestId", requestId}, {"direction", "upload"}, {"files", files}}.dump());
  }
  // The offset and hash are sent as the text given, so malformed headers can be tested; the offset
  // "none" leaves its header out.
  Answer put(const std::string& id, const std::string& offset, const std::string& bytes, const std::string& hash) {
    std::vector<std::pair<std::string, std::string>> h = {{"X-Chunk-SHA256", hash}};
    if (offset != "none") h.emplace_back("Upload-Offset", offset);
    return http("PUT", "/api/phone-bridge/transfers/" + id + "/chunk" + cred(), bytes, h);
  }
  // The well-formed variant: the hash is taken from the bytes sent, so a refusal has another cause
  // than the hash.
  Answer put(const std::string& id, int64_t offset, const std::string& bytes) {
    return put(id, std::to_string(offset), bytes, SHA256Hex(bytes));
  }
  Answer complete(const std::string& id, const std::string& sha) {
    return http("POST", "/api/phone-bridge/transfers/" + id + "/complete" + cred(), json{{"sha256", sha}}.dump());
  }
  // Sends a whole file in its chunks; the last answer.
  Answer sendAll(const std::string& id, const std::string& data) {
    Answer last;
    for (int64_t off = 0; off < static_cast<int64_t>(data.size()); off += kChunk) {
      last = put(id, off, data.substr(off, kChunk));
      EXPECT_EQ(last.status, 200) << last.body;
    }
    return last;
  }
  // Builds the session value for calls that go straight to the manager, past the routes and their
  // credential check.
  phoneBridgeSessionState liveSession() {
    phoneBridgeSessionState s;
    s.SessionID = sid;
    s.AccessToken = access;
    return s;
  }
  // Moves the clock past the announcement window once its task waits on it (the hourly
  // clean-up is the other sleeper).
  void closeWindow() {
    // Bounded in real time: if no second sleeper turns up, the test goes on and fails at its own
    // check instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (clock.Sleepers() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // The fake clock has to be moved after the announcement task has gone to sleep on it; moved
    // earlier, the task would start its 250 ms from the later time and stay asleep.
    clock.Advance(250ms);
  }
  // Closes the service and makes it again over the same folders.
  void restart() {
    (void)service->Close();
    // The old service must be gone before start() makes the next one, which then loads the records
    // from disk.
    service.reset();
    start();
  }

  // 2^50 bytes, so space is no obstacle until a test lowers it.
  std::atomic<uint64_t> available{1ull << 50};
  std::atomic<bool> probeFails{false};
  // Zero leaves the service's own timeout in place.
  std::chrono::milliseconds chunkTimeout{0};
  std::string access, sid, receiveDir;
};

// Follows one upload through its whole life: created with an empty part file, filled chunk by
// chunk, checked as a whole, moved under its real name, listed at once and announced when the
// window closes.
TEST_F(TransferTest, AFileTravelsInCheckedChunksAndIsAnnouncedOnce) {
  // One byte over the grid makes two chunks, 8388608 bytes and 1, so the short last chunk is
  // covered as well.
  const std::string data = randomBytes(kChunk + 1, 1);
  auto made = create(json::array({file("clip.bin", kChunk + 1)}));
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.headers.Get("Cache-Control"), "no-store");
  const std::string id = made.j()["transfers"][0]["id"];
  const std::string token = made.j()["batch"]["resumeToken"];
  // The prefix has 10 characters, which leaves 32 for the token's own part.
  EXPECT_TRUE(HasPrefix(token, "pb_resume-") && token.size() == 42) << token;
  EXPECT_EQ(made.j()["transfers"][0]["state"], "queued");
  EXPECT_EQ(fileSize(staging() + "/" + id + ".part"), 0);
  // What a transfer reserves is its size less the committed bytes: 8388609 at first, 1 after the
  // first chunk and 0 once completed.
  EXPECT_EQ(m().reservation(id), kChunk + 1);

  auto first = put(id, 0, data.substr(0, kChunk));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.j()["committedBytes"], kChunk);
  EXPECT_EQ(first.j()["state"], "uploading");
  EXPECT_EQ(m().reservation(id), 1);
  // The upper-case form of the chunk hash is the same hash.
  auto last = put(id, std::to_string(kChunk), data.substr(kChunk), ToUpper(SHA256Hex(data.substr(kChunk))));
  ASSERT_EQ(last.status, 200) << last.body;
  EXPECT_EQ(last.j()["committedBytes"], kChunk + 1);

  // Taken before completing, so that just the events caused by the completion are counted below.
  const size_t statesBefore = sink.payloads("phone-bridge:state").size();
  auto done = complete(id, ToUpper(SHA256Hex(data)));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.j()["state"], "completed");
  // The request gave the hash in capitals; the record holds the lower-case form.
  EXPECT_EQ(done.j()["sha256"], SHA256Hex(data));
  EXPECT_EQ(m().reservation(id), 0);
  auto landed = ReadFile(receiveDir + "/clip.bin");
  ASSERT_TRUE(landed);
  EXPECT_EQ(SHA256Hex(*landed), SHA256Hex(data));
  EXPECT_FALSE(fileExists(staging() + "/" + id + ".part"));
  // The file joins the list at once; the interface hears of it once the window closes.
  const auto files = service->Snapshot().files;
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files[0]["id"], done.j()["fileId"]);
  EXPECT_EQ(files[0]["sha256"], SHA256Hex(data));
  // Completing must not announce at once, or a batch of small files would raise one event for each
  // of them.
  EXPECT_TRUE(sink.payloads("phone-bridge:files-received").empty());
  closeWindow();
  ASSERT_TRUE(sink.waitFor("phone-bridge:files-received"));
  EXPECT_EQ(sink.payloads("phone-bridge:state").size(), statesBefore + 1);
  // The payload is an array of files: the first event, then the first file in it.
  EXPECT_EQ(sink.payloads("phone-bridge:files-received")[0][0]["name"], "clip.bin");

  // The user removes the entry (the file stays): completing again enters and announces it again.
  const std::string fileID = done.j()["fileId"];
  ASSERT_TRUE(service->DeleteFile(fileID));
  ASSERT_EQ(complete(id, SHA256Hex(data)).status, 200);
  EXPECT_EQ(service->Snapshot().files[0]["id"], fileID);
  closeWindow();
  // Counts events in total, so the second one proves a new announcement and not the one seen
  // above.
  ASSERT_TRUE(sink.waitForCount("phone-bridge:files-received", 2));
}

// Refusals must leave no trace. Offset and hash format are checked first (409), then the length
// (400), then the content against its hash (422); the one-byte body at offset 1 is wrong in length
// too, yet answers as an offset conflict.
TEST_F(TransferTest, ChunksOffTheGridOrOfTheWrongLengthAreRefusedAndWriteNothing) {
  const std::string data = randomBytes(kChunk, 2);
  auto made = create(json::array({file("a.bin", kChunk), file("b.bin", 3 * kChunk), file("empty.txt", 0)}));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string whole = made.j()["transfers"][0]["id"];
  const std::string big = made.j()["transfers"][1]["id"];
  const std::string empty = made.j()["transfers"][2]["id"];
  // Commits one chunk, so the next offset accepted as new for `big` is 8388608.
  ASSERT_EQ(put(big, 0, data).status, 200);

  struct Case {
    const char* what;
    std::string id;
    std::string offset;
    std::string body;
    std::string hash;  // "" for the body's own
    int status;
    std::string code;
    std::string text;
  };
  const std::string oneByte = "x";
  // An offset that reads as a number but does not fit the transfer is a conflict, -8388608
  // included; one that is absent or unreadable is a bad request. Rows with an empty text check the
  // code alone.
  const std::vector<Case> cases = {
      {"past the end of a one-chunk file", whole, std::to_string(kChunk), oneByte, "", 409, "OFFSET_CONFLICT", "分片偏移或校验值无效，请同步任务进度"},
      {"a gap after the committed bytes", big, std::to_string(2 * kChunk), data, "", 409, "OFFSET_CONFLICT", ""},
      {"off the grid", big, "1", oneByte, "", 409, "OFFSET_CONFLICT", ""},
      {"negative", big, "-8388608", oneByte, "", 409, "OFFSET_CONFLICT", ""},
      {"a hash of 63 digits", big, std::to_string(kChunk), data, std::string(63, 'a'), 409, "OFFSET_CONFLICT", ""},
      {"one byte short", big, std::to_string(kChunk), data.substr(1), "", 400, "CHUNK_SIZE_MISMATCH", "分片长度不正确"},
      {"one byte long", big, std::to_string(kChunk), data + "x", "", 400, "CHUNK_SIZE_MISMATCH", ""},
      {"a bad hash", big, std::to_string(kChunk), data, SHA256Hex("other"), 422, "CHUNK_HASH_MISMATCH", "分片校验失败"},
      {"a zero-byte file", empty, "0", "", "", 409, "OFFSET_CONFLICT", ""},
      {"no offset", big, "none", data, "", 400, "INVALID_OFFSET", "缺少有效上传偏移"},
      {"an offset that is no number", big, "8M", data, "", 400, "INVALID_OFFSET", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = put(c.id, c.offset, c.body, c.hash.empty() ? SHA256Hex(c.body) : c.hash);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.j()["code"], c.code);
    if (!c.text.empty()) {
      EXPECT_EQ(a.j()["error"], c.text);
    }
  }
  // After the refusals the part file and the recorded count still agree on exactly one chunk.
  EXPECT_EQ(fileSize(staging() + "/" + big + ".part"), kChunk);
  EXPECT_EQ(m().transfer(big)->committedBytes, kChunk);
  EXPECT_EQ(fileSize(staging() + "/" + whole + ".part"), 0);
  // A signed offset with its sign is read as the number.
  EXPECT_EQ(put(big, "+8388608", data, SHA256Hex(data)).status, 200);

  // A zero-byte file has no valid chunk, so it goes straight from creation to completion.
  auto zero = complete(empty, kEmptySHA);
  ASSERT_EQ(zero.status, 200) << zero.body;
  EXPECT_EQ(fileSize(receiveDir + "/empty.txt"), 0);
}

// A phone that lost the answer to a chunk sends it again. Equal bytes must succeed without
// counting twice, and differing bytes must not replace what has been confirmed.
TEST_F(TransferTest, ResentChunksAreHarmlessWhenEqualAndRefusedWhenNot) {
  const std::string data = randomBytes(kChunk + 10, 3);
  auto made = create(json::array({file("r.bin", kChunk + 10)}));
  const std::string id = made.j()["transfers"][0]["id"];
  ASSERT_EQ(put(id, 0, data.substr(0, kChunk)).status, 200);
  auto again = put(id, 0, data.substr(0, kChunk));
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.j()["committedBytes"], kChunk);
  std::string changed = data.substr(0, kChunk);
  // One flipped bit. put() hashes the changed bytes, so the chunk is valid in itself and just the
  // comparison with the stored bytes can refuse it.
  changed[100] ^= 1;
  auto conflict = put(id, 0, changed);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.j()["code"], "CHUNK_CONFLICT");
  EXPECT_EQ(conflict.j()["error"], "重试分片与已确认内容不同");
  EXPECT_EQ(fileSize(staging() + "/" + id + ".part"), kChunk);

  // A count off the chunk grid (a record written by something else): a re-send that runs
  // past it overlaps.
  {
    auto found = m().lookup(id, sid, false);
    ASSERT_TRUE(found);
    // Changes the record in place under its own lock. The block ends before the next request,
    // which needs that record too.
    std::lock_guard lock(found->first->mu);
    // With 100 bytes committed, a chunk from 0 to 8388608 starts inside the confirmed part and
    // ends beyond it, so it is neither a repeat nor the next chunk.
    found->first->data.t.committedBytes = 100;
  }
  auto overlap = put(id, 0, data.substr(0, kChunk));
  EXPECT_EQ(overlap.status, 409);
  EXPECT_EQ(overlap.j()["code"], "OFFSET_CONFLICT");
  EXPECT_EQ(overlap.j()["error"], "分片与已确认数据重叠");
}

// Faults of the request as a whole answer 400 and faults of a single file 413. A valid request may
// be repeated with the same id, so a lost answer does not create the batch twice.
TEST_F(TransferTest, BatchCreationChecksItsRequestAndRepeatsHarmlessly) {
  std::string longID(101, 'a');
  json many = json::array();
  // One more than the 10,000 files a batch may hold.
  for (int i = 0; i < 10001; ++i) many.push_back(file("f" + std::to_string(i), 1));
  struct Case {
    const char* what;
    std::string requestId;
    json files;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"a request id of 101 characters", longID, json::array({file("a", 1)}), 400, "INVALID_BATCH"},
      {"a dot in the request id", "a.b", json::array({file("a", 1)}), 400, "INVALID_BATCH"},
      {"a non-ASCII letter", "é", json::array({file("a", 1)}), 400, "INVALID_BATCH"},
      {"no files", "r", json::array(), 400, "INVALID_BATCH"},
      {"10,001 files", "r", many, 400, "INVALID_BATCH"},
      {"a fingerprint of 63 digits", "r", json::array({file("a", 1, {{"fingerprint", std::string(63, 'a')}})}), 413, "INVALID_FILE"},
      {"a fingerprint that is no hex", "r", json::array({file("a", 1, {{"fingerprint", std::string(63, 'a') + "g"}})}), 413, "INVALID_FILE"},
      {"an empty name", "r", json::array({file("", 1)}), 413, "INVALID_FILE"},
      {"a negative size", "r", json::array({file("a", -1)}), 413, "INVALID_FILE"},
      {"over the size limit", "r", json::array({file("a", service->currentMaxFileSizeBytes() + 1)}), 413, "INVALID_FILE"},
      {"a MIME type of 257 bytes", "r", json::array({file("a", 1, {{"mimeType", std::string(257, 'x')}})}), 413, "INVALID_FILE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = create(c.files, c.requestId);
    EXPECT_EQ(a.status, c.status) << a.body.substr(0, 300);
    EXPECT_EQ(a.j()["code"], c.code);
  }
  // Refused requests must not leave part files, even when the fault lies in a file and not in the
  // batch.
  EXPECT_TRUE(transfersListDir(staging()).empty());

  // A fingerprint is optional, and 64 hex digits in capitals are accepted.
  const json files = json::array({file("a.txt", 5, {{"fingerprint", std::string(64, 'A')}}), file("b.txt", 7)});
  auto first = create(files, "same");
  ASSERT_EQ(first.status, 201) << first.body;
  auto second = create(files, "same");
  ASSERT_EQ(second.status, 201) << second.body;
  // The repeat answers with the first batch: same id, same token, same transfers, and still two
  // part files instead of four.
  EXPECT_EQ(second.j()["batch"]["id"], first.j()["batch"]["id"]);
  EXPECT_EQ(second.j()["batch"]["resumeToken"], first.j()["batch"]["resumeToken"]);
  EXPECT_EQ(second.j()["transfers"], first.j()["transfers"]);
  EXPECT_EQ(transfersListDir(staging()).size(), 2u);
  json changed = files;
  // The request id is unchanged while one size goes from 7 to 8. Returning the old batch would
  // hide the difference, so this is a conflict.
  changed[1]["size"] = 8;
  auto conflict = create(changed, "same");
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.j()["code"], "REQUEST_CONFLICT");

  // The batch keeps only the token's hash.
  auto stored = ReadJSONFile(stateDir() + "/" + first.j()["batch"]["id"].get<std::string>() + ".batch.json");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["tokenHash"], SHA256Hex(first.j()["batch"]["resumeToken"].get<std::string>()));
  EXPECT_EQ(stored->dump().find(first.j()["batch"]["resumeToken"].get<std::string>()), std::string::npos);

  // A session that is no longer the live one.
  phoneBridgeSessionState stale = liveSession();
  // Calls the manager directly with a session id that is not the live one, so the manager's own
  // check is tested and not the route's.
  stale.SessionID = "pb_sess-gone";
  PhoneBridgeCreateTransferBatchRequest req;
  req.requestId = "x";
  req.files = {{"a", 1, "", 0, ""}};
  auto gone = m().createUploadBatch(stale, req);
  ASSERT_FALSE(gone);
  EXPECT_EQ(asPhoneTransferError(gone.error())->status, 410);
  EXPECT_EQ(gone.error().code(), "SESSION_CHANGED");

  // The same request id in a new session is a new batch.
  auto newSession = service->CreateSession({});
  // Request ids count within their session, so "same" is free again once a new session is bound.
  ASSERT_TRUE(newSession);
  access = bindLive();
  sid = session().sessionId;
  auto other = create(files, "same");
  ASSERT_EQ(other.status, 201) << other.body;
  EXPECT_NE(other.j()["batch"]["id"], first.j()["batch"]["id"]);
}

TEST_F(TransferTest, ASessionsFileLimitAndAFailedCreationThatLeavesNothing) {
  PhoneBridgeCreateSessionRequest limited;
  // A session may set a lower limit than the general one; four files then exceed it.
  limited.maxFiles = 3;
  ASSERT_TRUE(service->CreateSession(limited));
  access = bindLive();
  sid = session().sessionId;
  const json four = json::array({file("1", 1), file("2", 1), file("3", 1), file("4", 1)});
  EXPECT_EQ(create(four).j()["code"], "INVALID_BATCH");

  // The record folder cannot be written: the part files made so far go again.
  ASSERT_TRUE(MkdirAll(base.Sub("phone_bridge"), 0700));
  // A plain file where the record folder belongs makes storing the records fail after the part
  // files have been created.
  quarnel::testing::WriteFileOrDie(stateDir(), "not a folder");
  auto failed = create(json::array({file("1", 1), file("2", 1)}));
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(failed.j()["code"], "TRANSFER_IO_ERROR");
  EXPECT_TRUE(transfersListDir(staging()).empty());
}

// Arrival of all bytes is not enough: the finished file is hashed as a whole before it gets its
// name, and two files with one name both survive.
TEST_F(TransferTest, CompletionChecksTheWholeFileAndKeepsNamesApart) {
  const std::string a = randomBytes(1000, 4), b = randomBytes(2000, 5);
  auto made = create(json::array({file("same.txt", 1000), file("same.txt", 2000), file("bad.txt", 3)}));
  ASSERT_EQ(made.status, 201);
  const std::string ida = made.j()["transfers"][0]["id"], idb = made.j()["transfers"][1]["id"];
  const std::string bad = made.j()["transfers"][2]["id"];
  ASSERT_EQ(put(ida, 0, a).status, 200);
  ASSERT_EQ(put(idb, 0, b).status, 200);
  ASSERT_EQ(put(bad, 0, "abc").status, 200);

  // All 2000 bytes are there, but a hash of 63 digits is answered like an unfinished upload and
  // leaves the transfer able to complete later.
  auto early = complete(idb, std::string(63, 'a'));
  EXPECT_EQ(early.j()["code"], "UPLOAD_INCOMPLETE");
  // A well-formed hash of other content is final: the stored bytes are "abc", so the transfer
  // becomes failed.
  auto wrong = complete(bad, SHA256Hex("abd"));
  EXPECT_EQ(wrong.status, 422);
  EXPECT_EQ(wrong.j()["code"], "FILE_HASH_MISMATCH");
  EXPECT_EQ(wrong.j()["error"], "完整文件校验失败，请检查所选原文件");
  EXPECT_EQ(m().transfer(bad)->state, "failed");
  EXPECT_EQ(m().transfer(bad)->errorCode, "FILE_HASH_MISMATCH");

  auto ca = complete(ida, SHA256Hex(a));
  auto cb = complete(idb, SHA256Hex(b));
  ASSERT_EQ(ca.status, 200) << ca.body;
  ASSERT_EQ(cb.status, 200) << cb.body;
  // Completed in this order, the first keeps the name and the second gets "-2" before the
  // extension, so nothing is overwritten.
  EXPECT_EQ(*ReadFile(receiveDir + "/same.txt"), a);
  EXPECT_EQ(*ReadFile(receiveDir + "/same-2.txt"), b);

  // Repeats: the same text answers the transfer again, another case does not.
  EXPECT_EQ(complete(ida, SHA256Hex(a)).status, 200);
  // The first completion takes capitals, but a repeat is compared with the stored lower-case text
  // as it stands.
  auto upper = complete(ida, ToUpper(SHA256Hex(a)));
  EXPECT_EQ(upper.status, 409);
  EXPECT_EQ(upper.j()["error"], "完成请求的校验值不同");
  // Removing the received file behind the service's back makes a repeated completion answer 410,
  // while the transfer itself stays completed.
  ASSERT_EQ(::unlink((receiveDir + "/same.txt").c_str()), 0);
  auto removed = complete(ida, SHA256Hex(a));
  EXPECT_EQ(removed.status, 410);
  EXPECT_EQ(removed.j()["code"], "FILE_REMOVED");
  EXPECT_EQ(m().transfer(ida)->state, "completed");
}

// Three files finished within one 250 ms window must give one event listing all three, and one
// state event.
TEST_F(TransferTest, CompletionsInOneWindowShareOneAnnouncement) {
  auto made = create(json::array({file("1.txt", 1), file("2.txt", 1), file("3.txt", 1)}));
  const json listed = made.j()["transfers"];
  ASSERT_EQ(listed.size(), 3u);
  std::vector<std::string> ids;
  for (const auto& t : listed) ids.push_back(t["id"]);
  for (const auto& id : ids) ASSERT_EQ(put(id, 0, "z").status, 200);
  const size_t statesBefore = sink.payloads("phone-bridge:state").size();
  for (const auto& id : ids) ASSERT_EQ(complete(id, SHA256Hex("z")).status, 200);
  closeWindow();
  ASSERT_TRUE(sink.waitFor("phone-bridge:files-received"));
  // Nothing more comes for these three.
  clock.Advance(250ms);
  // Real time for a wrongly scheduled announcement to arrive, since the check below is that none
  // does.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sink.payloads("phone-bridge:files-received").size(), 1u);
  EXPECT_EQ(sink.payloads("phone-bridge:files-received")[0].size(), 3u);
  EXPECT_EQ(sink.payloads("phone-bridge:state").size(), statesBefore + 1);
}

// A request fits when free space covers 1 GiB, what other transfers still reserve, and its own
// bytes. The cases sit exactly on the boundary and one byte below it.
TEST_F(TransferTest, FreeSpaceCoversTheMarginTheReservationsAndTheRequest) {
  auto held = create(json::array({file("held.bin", 1000)}), "held");
  ASSERT_EQ(held.status, 201);
  // "held" reserves 1000 bytes, so 500 remain above the margin, and a 500-byte file just fits.
  available = kGiB + 1000 + 500;
  EXPECT_EQ(create(json::array({file("fits.bin", 500)}), "fits").status, 201);
  // The reservations are now 1000 + 500 = 1500 bytes. Another 600 would need one byte more than
  // there is.
  available = kGiB + 1000 + 500 + 600 - 1;
  auto full = create(json::array({file("full.bin", 600)}), "full");
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(full.j()["code"], "DISK_FULL");
  EXPECT_EQ(full.j()["error"], "接收目录剩余空间不足，需要为传输和其他任务预留空间及1GiB余量");
  // Space that cannot be read is refused like a full volume, with a code of its own and the
  // system's reason in the text.
  probeFails = true;
  auto unknown = create(json::array({file("u.bin", 1)}), "unknown");
  EXPECT_EQ(unknown.status, 507);
  EXPECT_EQ(unknown.j()["code"], "DISK_SPACE_UNKNOWN");
  EXPECT_EQ(unknown.j()["error"], "无法检查接收目录剩余空间: statvfs: input/output error");

  // A chunk that finds the volume full pauses its transfer with the reason.
  const std::string id = held.j()["transfers"][0]["id"];
  probeFails = false;
  // Exactly the margin is free, so even the 1000 bytes reserved earlier may not be written:
  // creation does not guarantee space for later chunks.
  available = kGiB;
  auto chunk = put(id, 0, randomBytes(1000, 6));
  EXPECT_EQ(chunk.status, 507);
  EXPECT_EQ(m().transfer(id)->state, "paused");
  EXPECT_EQ(m().transfer(id)->errorCode, "DISK_FULL");
  EXPECT_EQ(fileSize(staging() + "/" + id + ".part"), 0);
}

// Refusals at the routes themselves: how a body is read, which directions a phone may ask for, and
// what happens without credentials.
TEST_F(TransferTest, TheRoutesReadOneJSONObjectAndOnlyUploads) {
  const std::string url = "/api/phone-bridge/transfers" + cred();
  auto two = http("POST", url, R"({"direction":"upload"} {})");
  EXPECT_EQ(two.status, 400);
  EXPECT_EQ(two.j()["error"], "请求必须只包含一个JSON对象");
  auto empty = http("POST", url, "");
  EXPECT_EQ(empty.j()["code"], "INVALID_REQUEST");
  EXPECT_EQ(empty.j()["error"], "传输请求格式或大小无效");
  auto wrongType = http("POST", url, R"({"files": "x"})");
  EXPECT_EQ(wrongType.j()["error"], "传输请求格式或大小无效");
  // One byte over 8 MiB reaches the route; more is refused by the server before it.
  const std::string head = R"({"direction":"upload","pad":")";
  // The filler is sized so that head, filler and the two closing characters make exactly one byte
  // over the limit.
  std::string huge = head + std::string(kTransferJSONBodyLimit + 1 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(huge.size(), kTransferJSONBodyLimit + 1);
  auto over = http("POST", url, huge);
  EXPECT_EQ(over.status, 400) << over.body.substr(0, 200);
  EXPECT_EQ(over.j()["error"], "传输请求格式或大小无效");
  // A phone may not ask for downloads, nor name files or paths of the desktop, even beside a valid
  // upload.
  for (const char* body : {R"({"direction":"download","requestId":"a"})",
                           R"({"direction":"upload","fileIds":["x"],"files":[{"name":"a","size":1}]})",
                           R"({"direction":"upload","sourcePaths":["/etc/passwd"]})"}) {
    auto a = http("POST", url, body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.j()["code"], "INVALID_DIRECTION");
    EXPECT_EQ(a.j()["error"], "手机端只能创建上传批次");
  }
  auto made = create(json::array({file("a", 1)}));
  const std::string id = made.j()["transfers"][0]["id"];
  auto one = http("GET", "/api/phone-bridge/transfers/" + id + cred());
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.j()["id"], id);
  // Where the part file lies is kept in the stored record and not shown to the phone.
  EXPECT_FALSE(one.j().contains("partPath"));
  auto unknown = http("GET", "/api/phone-bridge/transfers/pb_transfer-none" + cred());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.j()["code"], "TRANSFER_NOT_FOUND");
  EXPECT_EQ(http("POST", "/api/phone-bridge/transfers/" + id + cred()).status, 404);
  // Without credentials nothing reaches the manager.
  auto anonymous = http("POST", "/api/phone-bridge/transfers?sid=" + sid,
                        json{{"requestId", "anon"}, {"direction", "upload"}, {"files", {file("x", 1)}}}.dump());
  // A session id without the access token is refused before a batch is made, so the staging folder
  // still holds one part file, from the batch created above.
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(transfersListDir(staging()).size(), 1u);
  // A full chunk and one byte more reaches the route and is answered by it.
  auto longChunk = put(id, "0", std::string(kChunk + 1, 'x'), SHA256Hex("x"));
  EXPECT_EQ(longChunk.status, 400);
  EXPECT_EQ(longChunk.j()["code"], "CHUNK_SIZE_MISMATCH");
}

// A client that promises ten bytes, sends three and then goes quiet must not hold its request open
// for ever.
TEST_F(TransferTest, AStalledChunkBodyFailsAfterItsDeadline) {
  (void)service->Close();
  // The timeout is fixed when the service is made, so the one from SetUp is replaced before
  // pairing again.
  service.reset();
  chunkTimeout = 300ms;
  enable();
  access = bindLive();
  sid = session().sessionId;
  auto made = create(json::array({file("slow.bin", 10)}));
  const std::string id = made.j()["transfers"][0]["id"];
  quarnel::testing::RawClient c(port);
  ASSERT_TRUE(c.connected());
  // The headers are right, with the hash of the full ten bytes, so the stalled body is the one
  // thing wrong.
  ASSERT_TRUE(c.Send(fmt::format("PUT /api/phone-bridge/transfers/{}/chunk{} HTTP/1.1\r\nHost: x\r\n"
                                 "Upload-Offset: 0\r\nX-Chunk-SHA256: {}\r\nContent-Length: 10\r\n\r\nabc",
                                 id, cred(), SHA256Hex("0123456789"))));
  // The deadline ends the read with 3 of 10 bytes, hence a length error. The 30 s here just bound
  // the test and are not the deadline being checked.
  ASSERT_TRUE(c.ReadUntil("CHUNK_SIZE_MISMATCH", 30s)) << c.received();
  EXPECT_EQ(m().transfer(id)->committedBytes, 0);
  EXPECT_EQ(fileSize(staging() + "/" + id + ".part"), 0);
}

// Two chunks at most are worked on at once. Holding both slots forces the next chunk to wait, and
// that wait must end when its client leaves.
TEST_F(TransferTest, SlotsWaitForAFreeSlotOrForTheClientToLeave) {
  auto made = create(json::array({file("w.bin", 4)}));
  const std::string id = made.j()["transfers"][0]["id"];
  auto one = m().acquire({});
  auto two = m().acquire({});
  ASSERT_TRUE(one && two);
  FakeWriter w;
  std::thread leave([&] {
    std::this_thread::sleep_for(100ms);
    w.gone = true;
  });
  BlockingBody body{"abcd"};
  // Runs on the test's own thread: with both slots taken, the client's leaving is what lets this
  // call return.
  auto r = m().uploadChunk({&w}, id, sid, 0, SHA256Hex("abcd"), body.reader(), body.interrupt());
  leave.join();
  ASSERT_FALSE(r);
  // A departed client is a cancellation, not a transfer error, so it carries the plain text
  // without a code.
  EXPECT_EQ(r.error().text(), "context canceled");
  // A freed slot lets the next one through.
  (*one)();
  // Hands out its four bytes once and then reports the end with 0. `done` belongs to the copy of
  // the lambda that is called, which is why it is mutable.
  PhoneBridgeReadFn finite = [done = false](char* buf, size_t n) mutable -> Result<size_t> {
    if (done || n < 4) return size_t(0);
    std::memcpy(buf, "abcd", 4);
    done = true;
    return size_t(4);
  };
  // The empty first argument means there is no client to watch, so the freed slot alone lets this
  // through.
  auto through = m().uploadChunk({}, id, sid, 0, SHA256Hex("abcd"), finite, [] {});
  ASSERT_TRUE(through) << through.error().text();
  EXPECT_EQ(through->committedBytes, 4);
  (*two)();
}

// Both halves block a chunk in the middle of its body and end it from outside. Neither may count
// or keep the 1000 bytes that had arrived.
TEST_F(TransferTest, InterruptingABodyReadAndClosingPauseTheChunk) {
  auto made = create(json::array({file("p.bin", 2 * kChunk), file("c.bin", 2 * kChunk)}));
  const std::string paused = made.j()["transfers"][0]["id"], closing = made.j()["transfers"][1]["id"];
  const std::string data = randomBytes(kChunk, 7);
  ASSERT_EQ(put(closing, 0, data).status, 200);

  // A pause during the body read: the record's interrupt ends the read.
  {
    BlockingBody body{data.substr(0, 1000)};
    // Starts as a failure just to hold a value; the thread assigns it, and it is read again after
    // the join.
    Result<PhoneBridgeTransfer> r = Fail("");
    std::thread t([&] { r = m().uploadChunk({}, paused, sid, 0, SHA256Hex(data), body.reader(), body.interrupt()); });
    while (!body.waiting) std::this_thread::sleep_for(1ms);
    auto found = m().lookup(paused, sid, false);
    ASSERT_TRUE(found);
    std::function<void()> interrupt;
    {
      std::lock_guard lock(found->first->mu);
      // Changes the state and takes the interrupt under one lock, so both belong to the same
      // running chunk.
      found->first->data.t.state = "paused";
      interrupt = found->first->interruptRead;
    }
    ASSERT_TRUE(interrupt);
    // Called after the lock is released, as the upload it wakes needs the record to finish.
    interrupt();
    t.join();
    ASSERT_FALSE(r);
    // The interrupted body is 1000 of 8388608 bytes, so it ends as a length mismatch.
    EXPECT_EQ(r.error().code(), "CHUNK_SIZE_MISMATCH");
    EXPECT_EQ(m().transfer(paused)->committedBytes, 0);
    EXPECT_EQ(fileSize(staging() + "/" + paused + ".part"), 0);
  }
  // Closing: the uploading transfer is stored paused and its blocked read ends at once.
  {
    BlockingBody body{data.substr(0, 1000)};
    Result<PhoneBridgeTransfer> r = Fail("");
    std::thread t([&] { r = m().uploadChunk({}, closing, sid, kChunk, SHA256Hex(data), body.reader(), body.interrupt()); });
    while (!body.waiting) std::this_thread::sleep_for(1ms);
    // Closes the manager itself and not the service, so that the record and part file can be
    // inspected while the fixture still stands.
    m().close();
    t.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "CHUNK_SIZE_MISMATCH");
    // Read from disk, because a later start has nothing else to go by.
    auto stored = ReadJSONFile(stateDir() + "/" + closing + ".transfer.json");
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["state"], "paused");
    EXPECT_EQ((*stored)["committedBytes"], kChunk);
    // Cut back to the committed chunk: the partial second one leaves no bytes behind it.
    EXPECT_EQ(fileSize(staging() + "/" + closing + ".part"), kChunk);
    // Closed: no slot is given any more.
    auto slot = m().acquire({});
    ASSERT_FALSE(slot);
    EXPECT_EQ(slot.error().text(), "context canceled");
  }
}

// ---- Records found at start -----------------------------------------------------------------

class TransferLoadTest : public TransferTest {
 protected:
  // Adds hand-written records to the bound session. Both folders are made up front, since these
  // tests place files before any upload has created them.
  void SetUp() override {
    TransferTest::SetUp();
    ASSERT_TRUE(MkdirAll(stateDir(), 0700));
    ASSERT_TRUE(MkdirAll(staging(), 0700));
  }
  // Writes a batch as the service would have stored it. An empty session means the one bound now,
  // which a restart does not change in the test's `sid`.
  void writeBatch(const std::string& id, const std::vector<std::string>& tasks, const std::string& direction = "upload",
                  const std::string& session = "", const std::string& createdAt = "2026-01-01T00:00:00Z") {
    json b = {{"id", id}, {"direction", direction}, {"sessionId", session.empty() ? sid : session}, {"requestId", "r"},
              {"tokenHash", ""}, {"manifestHash", ""}, {"createdAt", createdAt}, {"taskIds", tasks}};
    quarnel::testing::WriteFileOrDie(stateDir() + "/" + id + ".batch.json", b.dump());
  }
  void writeRecord(const std::string& batch, const std::string& id, json extra) {
    // Defaults describe an interrupted upload of 100 bytes with nothing committed. It is stamped
    // with the fake clock's time, so that no clean-up expires it by accident; `extra` overrides
    // single keys.
    json t = {{"id", id}, {"batchId", batch}, {"direction", "upload"}, {"name", id}, {"mimeType", ""},
              {"size", 100}, {"committedBytes", 0}, {"state", "uploading"},
              {"createdAt", "2026-01-01T00:00:00Z"}, {"updatedAt", phoneBridgeRecordTime(clock.Now())}};
    for (auto& [k, v] : extra.items()) t[k] = v;
    quarnel::testing::WriteFileOrDie(stateDir() + "/" + id + ".transfer.json", t.dump());
  }
  std::string part(const std::string& id, const std::string& ext = ".part") { return staging() + "/" + id + ext; }
};

// Each record stands for a state that a sudden stop may leave on disk. The start has to settle it
// so that transfers can go on, without trusting a stored path or count more than the files bear
// out.
TEST_F(TransferLoadTest, UnfinishedTransfersAreRepairedAtStart) {
  const std::string outside = receiveDir + "/precious.txt";
  quarnel::testing::WriteFileOrDie(outside, std::string(500, 'p'));
  quarnel::testing::WriteFileOrDie(part("t-long"), std::string(150, 'l'));
  quarnel::testing::WriteFileOrDie(part("t-short"), std::string(50, 's'));
  quarnel::testing::WriteFileOrDie(receiveDir + "/done.bin", std::string(100, 'd'));
  quarnel::testing::WriteFileOrDie(part("t-bundle", ".zip.part"), "zip");
  // "bad.id" is listed and has a record, but the dot makes it an invalid id, so it must not load.
  writeBatch("b1", {"t-long", "t-short", "t-final", "t-outside", "t-bundle", "t-down", "t-retry", "t-keep", "bad.id"});
  // The part file is longer than the count, 150 against 100: bytes past the last confirmed chunk
  // are cut off.
  writeRecord("b1", "t-long", {{"committedBytes", 100}, {"partPath", part("t-long")}});
  // The reverse, 50 bytes against 100 committed: confirmed data is gone, which is reported and not
  // repaired.
  writeRecord("b1", "t-short", {{"committedBytes", 100}, {"partPath", part("t-short")}});
  // Stopped between moving the file and storing the completion: the part file is gone, yet hash
  // and final file exist, so this must not be reported as lost data.
  writeRecord("b1", "t-final", {{"committedBytes", 100}, {"sha256", std::string(64, 'a')}, {"partPath", part("t-final")},
                                {"finalPath", receiveDir + "/done.bin"}, {"file", {{"id", "pb_file-x"}, {"realPath", receiveDir + "/done.bin"}}},
                                {"errorCode", "TRANSFER_PAUSED"}, {"errorMessage", "任务已暂停"}});
  // Its path points at a file of the user's. With 0 bytes committed, a cut by the rule for long
  // parts would empty that file.
  writeRecord("b1", "t-outside", {{"committedBytes", 0}, {"partPath", outside}});
  // A half-built ZIP cannot be continued, so it is deleted and the bundle starts again from 0.
  writeRecord("b1", "t-bundle", {{"direction", "bundle"}, {"state", "preparing"}, {"committedBytes", 40}, {"partPath", part("t-bundle", ".zip.part")}});
  writeRecord("b1", "t-down", {{"direction", "download"}, {"state", "transferring"}});
  // A download that failed on a broken connection may try again, whatever the letter case of the
  // message. The next record has the same words under another code and stays failed.
  writeRecord("b1", "t-retry", {{"direction", "download"}, {"state", "failed"}, {"errorCode", "TRANSFER_IO_ERROR"}, {"errorMessage", "write tcp: Broken Pipe"}});
  writeRecord("b1", "t-keep", {{"direction", "download"}, {"state", "failed"}, {"errorCode", "SOURCE_CHANGED"}, {"errorMessage", "broken pipe"}});
  writeRecord("b1", "bad.id", {});
  const std::string keptRecord = stateDir() + "/t-keep.transfer.json";
  const auto keptText = ReadFile(keptRecord);
  ASSERT_TRUE(keptText);
  restart();

  auto t = [&](const std::string& id) { return m().transfer(id); };
  ASSERT_TRUE(t("t-long"));
  EXPECT_EQ(t("t-long")->state, "paused");
  EXPECT_EQ(t("t-long")->errorCode, "");
  EXPECT_EQ(fileSize(part("t-long")), 100);
  // All 100 bytes of this file are committed, so nothing is left to reserve.
  EXPECT_EQ(m().reservation("t-long"), 0);
  EXPECT_EQ(t("t-short")->errorCode, "UPLOAD_DATA_MISSING");
  EXPECT_EQ(t("t-short")->state, "paused");
  EXPECT_EQ(fileSize(part("t-short")), 50);
  EXPECT_EQ(t("t-final")->state, "paused");
  EXPECT_EQ(t("t-final")->errorCode, "TRANSFER_PAUSED");
  EXPECT_EQ(t("t-outside")->state, "paused");
  EXPECT_EQ(t("t-outside")->errorCode, "TRANSFER_IO_ERROR");
  EXPECT_EQ(fileSize(outside), 500) << "a path outside the staging folder is never cut";
  EXPECT_EQ(t("t-bundle")->state, "paused");
  EXPECT_EQ(t("t-bundle")->committedBytes, 0);
  EXPECT_FALSE(fileExists(part("t-bundle", ".zip.part")));
  EXPECT_EQ(t("t-down")->state, "waiting");
  EXPECT_EQ(t("t-retry")->state, "waiting");
  EXPECT_EQ(t("t-retry")->errorCode, "");
  EXPECT_EQ(t("t-keep")->state, "failed");
  EXPECT_FALSE(t("bad.id"));
  // Written back as repaired; a record the start leaves as it was is not written again.
  EXPECT_EQ((*ReadJSONFile(stateDir() + "/t-down.transfer.json"))["state"], "waiting");
  EXPECT_EQ(ReadFile(keptRecord).value_or(""), *keptText);
}

// Breaking a rule drops the batch together with its transfers, even if their records are in order.
TEST_F(TransferLoadTest, BatchFilesThatBreakTheRulesAreSkipped) {
  // A batch file may list up to 10,001 ids; one more makes it invalid. Just "m0" has a record, and
  // the other listed ids without one do no harm.
  std::vector<std::string> most(10001), tooMany(10002);
  for (size_t i = 0; i < most.size(); ++i) most[i] = "m" + std::to_string(i);
  for (size_t i = 0; i < tooMany.size(); ++i) tooMany[i] = "n" + std::to_string(i);
  writeBatch("b-most", most);
  writeBatch("b-many", tooMany);
  writeRecord("b-most", "m0", {{"state", "completed"}});
  writeRecord("b-many", "n0", {{"state", "completed"}});
  json badID = {{"id", "bad id"}, {"direction", "upload"}, {"taskIds", {"x0"}}};
  quarnel::testing::WriteFileOrDie(stateDir() + "/bad.batch.json", badID.dump());
  // The record itself is valid, so only the batch's bad id can keep it out.
  writeRecord("bad id", "x0", {{"state", "completed"}});
  // A record listed by a batch but naming another batch.
  writeBatch("b-other", {"o0"});
  // Batch and record must name each other: "o0" is listed by "b-other" but claims "b-most", and
  // loads under neither.
  writeRecord("b-most", "o0", {{"state", "completed"}});
  restart();
  EXPECT_TRUE(m().batch("b-most"));
  EXPECT_TRUE(m().transfer("m0"));
  EXPECT_FALSE(m().batch("b-many"));
  EXPECT_FALSE(m().transfer("n0"));
  EXPECT_FALSE(m().batch("bad id"));
  EXPECT_FALSE(m().transfer("x0"));
  EXPECT_FALSE(m().transfer("o0"));
}

// Uploads and bundles left alone for more than seven days lose their data, and the record stays as
// expired. Downloads are not touched, however old.
TEST_F(TransferLoadTest, CleanupExpiresUntouchedTransfersAfterSevenDays) {
  const SystemTime now = clock.Now();
  const std::string outside = receiveDir + "/keep-me.txt";
  quarnel::testing::WriteFileOrDie(outside, "keep");
  for (const char* id : {"u-at", "u-past", "u-busy"}) quarnel::testing::WriteFileOrDie(part(id), "");
  quarnel::testing::WriteFileOrDie(part("z-ready", ".zip"), "zip");
  writeBatch("c1", {"u-at", "u-past", "u-busy", "z-ready", "d-old", "u-bad-time", "u-outside"});
  auto when = [](SystemTime t) { return json{{"updatedAt", phoneBridgeRecordTime(t)}}; };
  // Lets the shared time and the case's own keys be given separately; on a clash the second object
  // wins.
  auto with = [](json a, const json& b) {
    a.update(b);
    return a;
  };
  // Stamped one second later than "u-past". At `later`, seven days and one second from now, this
  // one is exactly seven days old and kept, while "u-past" is expired.
  writeRecord("c1", "u-at", with(when(now + 1s), {{"state", "queued"}, {"partPath", part("u-at")}}));
  writeRecord("c1", "u-past", with(when(now), {{"state", "queued"}, {"partPath", part("u-past")}}));
  writeRecord("c1", "u-busy", with(when(now), {{"state", "queued"}, {"partPath", part("u-busy")}}));
  writeRecord("c1", "z-ready", with(when(now - 24h), {{"direction", "bundle"}, {"state", "ready"}, {"finalPath", part("z-ready", ".zip")}}));
  writeRecord("c1", "d-old", with(when(now - 365 * 24h), {{"direction", "download"}, {"state", "waiting"}}));
  // An age that cannot be worked out does not count as old.
  writeRecord("c1", "u-bad-time", {{"state", "queued"}, {"updatedAt", "yesterday"}});
  writeRecord("c1", "u-outside", with(when(now), {{"state", "queued"}, {"partPath", outside}}));
  restart();

  auto t = [&](const std::string& id) { return *m().transfer(id); };
  const SystemTime later = now + 7 * 24h + 1s;
  auto busy = m().lookup("u-busy", "", true);
  ASSERT_TRUE(busy);
  // Holding the operation lock stands for a transfer in use. The clean-up must pass it by instead
  // of waiting, as it runs on this same thread.
  std::unique_lock op(busy->first->op);
  // The time is an argument, so the clean-up can be tried at exact ages without moving the clock.
  m().cleanup(now + 7 * 24h);
  EXPECT_EQ(t("u-past").state, "paused") << "exactly seven days is kept";
  m().cleanup(later);
  op.unlock();

  EXPECT_EQ(t("u-at").state, "paused");
  EXPECT_TRUE(fileExists(part("u-at")));
  EXPECT_EQ(t("u-past").state, "expired");
  EXPECT_EQ(t("u-past").errorCode, "TRANSFER_EXPIRED");
  EXPECT_EQ(t("u-past").errorMessage, "未完成数据已过期并清理");
  // The record is not stamped with the time given to the run.
  EXPECT_EQ(t("u-past").updatedAt, phoneBridgeRecordTime(now));
  EXPECT_FALSE(fileExists(part("u-past")));
  EXPECT_EQ(m().reservation("u-past"), 0);
  EXPECT_EQ(t("u-busy").state, "paused") << "a busy record is skipped";
  EXPECT_TRUE(fileExists(part("u-busy")));
  EXPECT_EQ(t("z-ready").state, "expired");
  EXPECT_FALSE(fileExists(part("z-ready", ".zip")));
  EXPECT_EQ(t("d-old").state, "waiting");
  EXPECT_EQ(t("u-bad-time").state, "paused");
  EXPECT_EQ(t("u-outside").state, "failed");
  // Expiry would delete the part file, but this path lies outside the staging folder. The file
  // stays and the record says that cleaning failed.
  EXPECT_EQ(t("u-outside").errorCode, "CLEANUP_FAILED");
  EXPECT_TRUE(fileExists(outside)) << "a tampered path is never removed";
}

// ---- Listing and history --------------------------------------------------------------------

std::vector<std::string> idsOf(const json& list) {
  // Keeps the order of the list, so comparisons check the sorting as well.
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t["id"]);
  return out;
}

// Covers which batches a caller sees, how their totals are counted, how transfers are sorted and
// how pages are cut, first as the phone and then as the desktop.
TEST_F(TransferLoadTest, ListingShowsTheCallersBatchesNewestFirstInPages) {
  // "…:05.5Z" is the later instant although it sorts first as text.
  writeBatch("b-old", {"u1", "u2", "u3"}, "upload", "", "2026-01-01T00:00:05Z");
  writeBatch("b-new", {"d1", "d2", "d3", "d4", "d5", "d-gone"}, "download", "", "2026-01-01T00:00:05.5Z");
  writeBatch("b-other", {"o1"}, "download", "pb_session-other", "2026-01-02T00:00:00Z");
  std::vector<std::string> many;
  for (int i = 0; i < 101; ++i) many.push_back("m" + std::to_string(i));
  writeBatch("b-many", many, "upload", "", "2025-01-01T00:00:00Z");
  writeRecord("b-old", "u1", {{"state", "completed"}, {"size", 10}, {"committedBytes", 10}});
  writeRecord("b-old", "u2", {{"state", "queued"}, {"size", 20}});
  writeRecord("b-old", "u3", {{"state", "completed"}, {"size", 30}, {"committedBytes", 30}});
  auto down = [](json extra) {
    extra["direction"] = "download";
    return extra;
  };
  writeRecord("b-new", "d1", down({{"state", "sent"}, {"size", 5}, {"committedBytes", 5}, {"historyCleared", true}}));
  writeRecord("b-new", "d2", down({{"state", "waiting"}}));
  writeRecord("b-new", "d3", {{"direction", "bundle"}, {"state", "ready"}});
  writeRecord("b-new", "d4", down({{"state", "paused"}}));
  writeRecord("b-new", "d5", down({{"state", "failed"}, {"errorCode", "SOURCE_CHANGED"}}));
  writeRecord("b-new", "d-gone", down({{"state", "waiting"}, {"fileId", "pb_file-gone"}}));
  writeRecord("b-other", "o1", down({{"state", "sent"}}));
  for (const auto& id : many) writeRecord("b-many", id, {{"state", "queued"}});
  restart();
  // The batches above belong to the session of before the restart.
  const std::string phone = sid;
  // Fixes the caller as the phone's session. The last argument of list switches to the desktop's
  // view, which spans all sessions.
  auto list = [&](const std::string& batchID, bool activeFirst = false, int64_t offset = 0, int64_t limit = 0) {
    return m().list(batchID, {}, offset, limit, activeFirst, phone, false);
  };
  auto batchIDs = [](const PhoneBridgeTransferPage& p) {
    std::vector<std::string> out;
    for (const auto& b : p.batches) out.push_back(b.id);
    return out;
  };
  auto transferIDs = [](const PhoneBridgeTransferPage& p) {
    std::vector<std::string> out;
    for (const auto& t : p.transfers) out.push_back(t.id);
    return out;
  };
  // The batch id narrows the transfers alone; the batches and the completed count still cover
  // everything the caller may see.
  const auto all = list("b-new");
  EXPECT_EQ(batchIDs(all), (std::vector<std::string>{"b-new", "b-old", "b-many"})) << "not the other session's";
  const auto& bNew = all.batches[0];
  // Counted are d1, d2, d4, d5 and d-gone; d3 is the bundle. The size follows from that: 5 for d1
  // and 100 for each of the other four make 405.
  EXPECT_EQ(bNew.fileCount, 5) << "a cleared transfer still counts in its batch, a bundle never";
  EXPECT_EQ(bNew.completedFiles, 1);
  EXPECT_EQ(bNew.size, 405);
  EXPECT_TRUE(bNew.currentSession);
  EXPECT_EQ(all.completedCount, 2) << "u1 and u3; the cleared d1 is not counted";
  // The cleared d1 is left out here, while the bundle, absent from the counts above, is listed.
  EXPECT_EQ(transferIDs(all), (std::vector<std::string>{"d2", "d3", "d4", "d5", "d-gone"}));
  EXPECT_EQ(all.total, 5);
  EXPECT_FALSE(all.hasMore);
  EXPECT_EQ(all.transfers[1].downloadUrl, "/api/phone-bridge/transfers/d3/download");
  // Paused d4 and failed d5 move ahead of the waiting ones, and inside both groups the batch's own
  // order stays.
  EXPECT_EQ(transferIDs(list("b-new", true)), (std::vector<std::string>{"d4", "d5", "d2", "d3", "d-gone"}));
  EXPECT_EQ(transferIDs(list("b-old", true)), (std::vector<std::string>{"u2", "u1", "u3"}));

  struct Page {
    int64_t offset, limit;
    size_t count;
    std::string first;
    // Limits of 0, -1 and 101 all become 100, and a negative offset counts as 0. An offset at or
    // past the end gives an empty page, not an error.
    bool hasMore;
  } pages[] = {
      {0, 0, 100, "m0", true},   {0, -1, 100, "m0", true},  {0, 101, 100, "m0", true}, {100, 0, 1, "m100", false},
      {-5, 2, 2, "m0", true},    {99, 5, 2, "m99", false},  {101, 0, 0, "", false},    {5000, 10, 0, "", false},
  };
  for (const auto& p : pages) {
    const auto page = list("b-many", false, p.offset, p.limit);
    const std::string at = std::to_string(p.offset) + "/" + std::to_string(p.limit);
    EXPECT_EQ(page.transfers.size(), p.count) << at;
    // The total is taken before the page is cut: 101 even when the page is empty.
    EXPECT_EQ(page.total, 101) << at;
    EXPECT_EQ(page.hasMore, p.hasMore) << at;
    EXPECT_EQ(page.batches.size(), 3u) << at;
    if (p.count > 0) {
      EXPECT_EQ(page.transfers[0].id, p.first) << at;
    }
  }

  // The desktop sees every session; downloads of files it no longer lists vanish.
  const auto desk = m().list("b-new", {}, 0, 0, false, phone, true);
  EXPECT_EQ(batchIDs(desk), (std::vector<std::string>{"b-other", "b-new", "b-old", "b-many"}));
  EXPECT_FALSE(desk.batches[0].currentSession);
  // "d-gone" refers to a file missing from the desktop's list, so it leaves both the batch's count
  // and the listing here, though the phone still saw it.
  EXPECT_EQ(desk.batches[1].fileCount, 4);
  EXPECT_EQ(desk.transfers[1].downloadUrl, "") << "the desktop fetches no bundle";
  EXPECT_EQ(desk.total, 4);
  EXPECT_EQ(desk.completedCount, 3) << "u1, u3 and the other session's o1";
  // Ids from two batches and two sessions at once: the desktop may pick freely.
  const auto picked = m().list("", {"o1", "u2"}, 0, 0, false, phone, true);
  EXPECT_EQ(picked.total, 2);
  EXPECT_EQ(picked.batches.size(), 4u) << "the filters never narrow the batches";
}

// Runs the listing through its route and through the desktop's call, then clears a finished upload
// and looks again.
TEST_F(TransferTest, TheListingRouteReadsItsQueryAndShowsTheResumeToken) {
  auto made = create(json::array({file("a.bin", 1), file("b.bin", 2)}));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string token = made.j()["batch"]["resumeToken"];
  const std::string second = made.j()["transfers"][1]["id"];
  ASSERT_EQ(put(second, 0, "bb").status, 200);
  auto list = [&](const std::string& query) {
    auto a = http("GET", "/api/phone-bridge/transfers" + cred() + query);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.j();
  };
  // An unreadable offset counts as 0 instead of failing, so this page holds one transfer of two
  // and more remain.
  const json page = list("&offset=x&limit=1&activeFirst=true");
  ASSERT_EQ(page["transfers"].size(), 1u);
  EXPECT_EQ(page["transfers"][0]["id"], second) << "the uploading one comes first";
  EXPECT_EQ(page["hasMore"], true);
  EXPECT_EQ(page["batches"][0]["resumeToken"], token);
  EXPECT_EQ(page["batches"][0]["committedBytes"], 2);
  EXPECT_NE(list("&activeFirst=TRUE")["transfers"][0]["id"], second) << "only \"true\" sorts";
  // An unknown batch gives an empty array, not null and not a 404.
  EXPECT_EQ(list("&batchId=pb_batch-none")["transfers"], json::array());
  EXPECT_EQ(http("DELETE", "/api/phone-bridge/transfers" + cred()).status, 405);

  // The desktop: its own interface's request, the current session's batch with its token.
  auto req = PhoneBridgeGetTransfersRequest::fromJSON(json{{"limit", 5}, {"activeFirst", true}});
  ASSERT_TRUE(req);
  const auto desk = service->GetTransfers(*req);
  ASSERT_EQ(desk.batches.size(), 1u);
  EXPECT_TRUE(desk.batches[0].currentSession);
  EXPECT_EQ(desk.batches[0].resumeToken, token);
  EXPECT_EQ(desk.transfers[0].id, second);
  // Stricter than the query string: in the JSON request a number sent as text is refused.
  EXPECT_FALSE(PhoneBridgeGetTransfersRequest::fromJSON(json{{"offset", "3"}}));
  // Pins the order of the keys and shows that empty lists are written as [] and not left out.
  EXPECT_EQ(PhoneBridgeTransferPage{}.toJSON().dump(),
            R"({"batches":[],"transfers":[],"total":0,"hasMore":false,"completedCount":0})");

  // A finished upload cleared by the phone leaves the list.
  const std::string first = made.j()["transfers"][0]["id"];
  ASSERT_EQ(put(first, 0, "a").status, 200);
  ASSERT_EQ(complete(first, SHA256Hex("a")).status, 200);
  EXPECT_EQ(list("")["completedCount"], 1);
  auto cleared = http("POST", "/api/phone-bridge/transfers/clear-completed" + cred());
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  // Just the finished one is cleared; "b.bin" has all its bytes but was not completed, so it
  // stays.
  EXPECT_EQ(cleared.j(), json({{"clearedIds", {first}}, {"clearedCount", 1}}));
  EXPECT_EQ(idsOf(list("")["transfers"]), (std::vector<std::string>{second}));
  EXPECT_EQ(list("")["completedCount"], 0);
}

// The marks live in history.json and not in the records. The test follows that file from absent,
// through clearing by the phone and by the clean-up, to a restart.
TEST_F(TransferLoadTest, ClearingTheHistoryHidesFinishedTransfersForGood) {
  const std::string clearRoute = "/api/phone-bridge/transfers/clear-completed" + cred();
  auto nothing = http("POST", clearRoute);
  ASSERT_EQ(nothing.status, 200) << nothing.body;
  EXPECT_EQ(nothing.body, R"({"clearedIds":[],"clearedCount":0})");
  EXPECT_FALSE(fileExists(stateDir() + "/history.json")) << "nothing cleared, nothing written";
  EXPECT_EQ(http("GET", clearRoute).status, 405);

  // "s1" is the one download here that counts as finished; failed, cancelled and waiting ones are
  // not cleared.
  writeBatch("h-mine", {"s1", "f1", "x1", "w1"}, "download");
  writeBatch("h-up", {"c1"}, "upload");
  writeBatch("h-other", {"o1", "z1"}, "upload", "pb_session-other");
  writeRecord("h-mine", "s1", {{"direction", "download"}, {"state", "sent"}});
  writeRecord("h-mine", "f1", {{"direction", "download"}, {"state", "failed"}, {"errorCode", "SOURCE_CHANGED"}});
  writeRecord("h-mine", "x1", {{"direction", "download"}, {"state", "cancelled"}});
  writeRecord("h-mine", "w1", {{"direction", "download"}, {"state", "waiting"}});
  // An unreadable time, which matters just when a clearing has a time limit.
  writeRecord("h-up", "c1", {{"state", "completed"}, {"updatedAt", "not a time"}});
  writeRecord("h-other", "o1", {{"state", "completed"}});
  writeRecord("h-other", "z1", {{"state", "completed"}});
  // An id held as false is not cleared; ids without records stay listed.
  quarnel::testing::WriteFileOrDie(stateDir() + "/history.json", R"({"z1": false, "legacy": true})");
  restart();
  EXPECT_FALSE(m().transfer("z1")->historyCleared);

  // One session's clearing (the phone's route) takes its own finished ones; a time that does
  // not read counts when there is no limit.
  auto mine = m().clearCompletedBefore(sid, false, std::nullopt);
  ASSERT_TRUE(mine);
  EXPECT_EQ(*mine, (std::vector<std::string>{"c1", "s1"}));
  // New marks are merged with those on file: "legacy" survives without a record, while "z1", held
  // as false, is not carried along.
  EXPECT_EQ(*ReadJSONFile(stateDir() + "/history.json"), json::parse(R"({"c1":true,"legacy":true,"s1":true})"));
  EXPECT_TRUE(m().clearCompletedBefore(sid, false, std::nullopt)->empty()) << "clearing twice clears nothing more";
  const auto listed = m().list("", {}, 0, 0, false, sid, false);
  std::vector<std::string> shown;
  for (const auto& t : listed.transfers) shown.push_back(t.id);
  EXPECT_EQ(shown, (std::vector<std::string>{"f1", "x1", "w1"}));
  EXPECT_EQ(listed.completedCount, 0);

  // The clean-up clears only what finished more than a minute before its run, and never a
  // time that does not read.
  const SystemTime now = clock.Now();
  // These transfers finished at `now`. After 30 s they stay visible, after 61 s they are past the
  // minute and are cleared.
  m().cleanup(now + 30s);
  EXPECT_FALSE(m().transfer("o1")->historyCleared);
  m().cleanup(now + 61s);
  EXPECT_TRUE(m().transfer("o1")->historyCleared);
  EXPECT_TRUE(m().transfer("z1")->historyCleared);
  EXPECT_EQ((*ReadJSONFile(stateDir() + "/history.json"))["z1"], true);

  // Hidden after a restart although no record was saved again.
  EXPECT_FALSE((*ReadJSONFile(stateDir() + "/s1.transfer.json")).contains("historyCleared"));
  restart();
  EXPECT_TRUE(m().transfer("s1")->historyCleared);
  // f1, x1 and w1 remain; the four finished transfers are hidden from the desktop too.
  EXPECT_EQ(service->GetTransfers({}).total, 3);
}

// The mark in memory may be set only once the file is written. Otherwise the entry would vanish
// now and come back at the next start.
TEST_F(TransferLoadTest, AFailedHistoryWriteChangesNothing) {
  writeBatch("h1", {"c1"}, "upload");
  writeRecord("h1", "c1", {{"state", "completed"}});
  restart();
  // A folder where the file belongs: the atomic replace cannot land.
  ASSERT_TRUE(MkdirAll(stateDir() + "/history.json/x", 0700));
  auto failed = service->ClearCompletedTransfers();
  ASSERT_FALSE(failed);
  EXPECT_FALSE(m().transfer("c1")->historyCleared);
  EXPECT_EQ(service->GetTransfers({}).completedCount, 1);
  // The inner folder first, as rmdir takes only empty ones.
  ASSERT_EQ(::rmdir((stateDir() + "/history.json/x").c_str()), 0);
  ASSERT_EQ(::rmdir((stateDir() + "/history.json").c_str()), 0);
  auto cleared = service->ClearCompletedTransfers();
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->toJSON().dump(), R"({"clearedIds":["c1"],"clearedCount":1})");
}

// One file may have been sent several times, and the interface shows one mark for it. The newest
// download in the caller's session decides; uploads and other sessions have no say.
TEST_F(TransferLoadTest, TheNewestDownloadOfAFileDecidesItsClearedMark) {
  auto down = [](const std::string& file, const std::string& state, const std::string& created) {
    return json{{"direction", "download"}, {"fileId", file}, {"state", state}, {"createdAt", created}};
  };
  writeBatch("k1", {"a-old", "b-only", "t-a", "t-b"}, "download");
  writeBatch("k2", {"a-new"}, "download");
  writeBatch("k3", {"c-other"}, "download", "pb_session-other");
  writeBatch("k4", {"u-up"}, "upload");
  writeRecord("k1", "a-old", down("fa", "sent", "2026-01-01T00:00:01Z"));
  // Half a second later than the cleared "a-old" and still waiting, so "fa" gets no mark. Compared
  // as text, ".5Z" would sort before "Z" and give the wrong answer.
  writeRecord("k2", "a-new", down("fa", "waiting", "2026-01-01T00:00:01.5Z"));
  writeRecord("k1", "b-only", down("fb", "sent", "2026-01-01T00:00:01Z"));
  // Equal times: the greater id decides.
  writeRecord("k1", "t-a", down("ft", "waiting", "2026-01-01T00:00:01Z"));
  writeRecord("k1", "t-b", down("ft", "sent", "2026-01-01T00:00:01Z"));
  writeRecord("k3", "c-other", down("fc", "sent", "2026-01-01T00:00:01Z"));
  writeRecord("k4", "u-up", {{"state", "completed"}, {"fileId", "fu"}});
  quarnel::testing::WriteFileOrDie(stateDir() + "/history.json",
                                   R"({"a-old":true,"b-only":true,"t-b":true,"c-other":true,"u-up":true})");
  restart();
  ordered_json items = ordered_json::array();
  // Every item comes in already marked, so the call must also take away marks that no longer hold;
  // "fx" has no transfer at all.
  for (const char* f : {"fa", "fb", "ft", "fc", "fu", "fx"}) items.push_back({{"fileId", f}, {"historyCleared", true}});
  m().markClearedDownloadItems(items, sid);
  std::vector<std::string> marked;
  for (const auto& i : items) {
    if (i.contains("historyCleared")) marked.push_back(i["fileId"]);
  }
  // "fb" has one download, which is cleared; for "ft" the tie goes to "t-b", the greater id, which
  // is cleared as well.
  EXPECT_EQ(marked, (std::vector<std::string>{"fb", "ft"}));
}

// ---- Control and rebind -------------------------------------------------------------------------

TEST_F(TransferTest, ControlActsOnATransferOrOnABatchInOrder) {
  // The five transfers end up in different states on purpose, so that the batch actions meet
  // completed, queued and cancelled ones in a known order.
  json files = json::array();
  for (int i = 0; i < 5; ++i) files.push_back(file("f" + std::to_string(i) + ".bin", 1));
  auto made = create(files);
  ASSERT_EQ(made.status, 201) << made.body;
  ASSERT_EQ(made.j()["transfers"].size(), 5u);
  const std::string batch = made.j()["batch"]["id"];
  const std::vector<std::string> ids = idsOf(made.j()["transfers"]);
  auto control = [&](const std::string& id, const std::string& action) {
    return http("POST", "/api/phone-bridge/transfers/" + id + "/control" + cred(), json{{"action", action}}.dump());
  };
  auto controlBatch = [&](const std::string& action) {
    return http("POST", "/api/phone-bridge/transfers/" + batch + "/control-batch" + cred(),
                json{{"action", action}}.dump());
  };
  auto state = [&](int i) { return m().transfer(ids[i])->state; };

  // Cancel removes the part file and the reservation; a pause then changes nothing.
  auto cancelled = control(ids[2], "cancel");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(cancelled.j()["state"], "cancelled");
  EXPECT_FALSE(fileExists(staging() + "/" + ids[2] + ".part"));
  EXPECT_EQ(m().reservation(ids[2]), 0);
  EXPECT_EQ(control(ids[2], "pause").j()["state"], "cancelled") << "a pause never revives an ended transfer";
  // An ended transfer answers 410 on resume although its pause was accepted without effect: just
  // the action that would need it alive is an error.
  auto ended = control(ids[2], "resume");
  EXPECT_EQ(ended.status, 410);
  EXPECT_EQ(ended.j()["code"], "TRANSFER_ENDED");

  // A completed upload stays as it is, its file too.
  ASSERT_EQ(put(ids[0], 0, "x").status, 200);
  ASSERT_EQ(complete(ids[0], SHA256Hex("x")).status, 200);
  // Too late to cancel: the answer is a success that shows the unchanged state.
  EXPECT_EQ(control(ids[0], "cancel").j()["state"], "completed");
  EXPECT_TRUE(fileExists(receiveDir + "/f0.bin"));

  // The batch: paused all, then a resume stops at the cancelled third one.
  auto pausedAll = controlBatch("pause");
  ASSERT_EQ(pausedAll.status, 200) << pausedAll.body;
  EXPECT_EQ(pausedAll.body, R"({"ok":true})");
  EXPECT_EQ(state(1), "paused");
  EXPECT_EQ(state(4), "paused");
  // Works through the list in order and stops at the first error, keeping what it has done: 0 is
  // completed and passed, 1 is queued again, 2 is cancelled and ends the run, so 3 and 4 stay
  // paused.
  auto resumed = controlBatch("resume");
  EXPECT_EQ(resumed.status, 410);
  EXPECT_EQ(resumed.j()["code"], "TRANSFER_ENDED");
  EXPECT_EQ(state(0), "completed");
  EXPECT_EQ(state(1), "queued");
  EXPECT_EQ(state(2), "cancelled");
  EXPECT_EQ(state(3), "paused");
  EXPECT_EQ(state(4), "paused");
  // A paused upload's chunk is refused until it is resumed.
  EXPECT_EQ(put(ids[3], 0, "y").status, 409);
  // "retry" brings a paused upload back just as "resume" does.
  EXPECT_EQ(control(ids[3], "retry").j()["state"], "queued");
  EXPECT_EQ(put(ids[3], 0, "y").status, 200);

  // The same action can fail differently by route: "rebind" on a single transfer looks for a batch
  // with the transfer's id and finds none. Action names are matched with their case.
  struct Refusal {
    std::string route, action;
    int status;
    std::string code, text;
  } refusals[] = {
      {"control-batch", "rebind", 400, "INVALID_ACTION", "请使用恢复凭据重新绑定批次"},
      {"control-batch", "stop", 400, "INVALID_ACTION", "不支持的任务操作"},
      {"control", "rebind", 404, "BATCH_NOT_FOUND", "批次不存在"},
      {"control", "Pause", 400, "INVALID_ACTION", "不支持的任务操作"},
  };
  for (const auto& r : refusals) {
    const std::string id = r.route == "control" ? ids[1] : batch;
    auto a = http("POST", "/api/phone-bridge/transfers/" + id + "/" + r.route + cred(), json{{"action", r.action}}.dump());
    EXPECT_EQ(a.status, r.status) << r.route << " " << r.action;
    EXPECT_EQ(a.j()["code"], r.code) << r.route << " " << r.action;
    EXPECT_EQ(a.j()["error"], r.text) << r.route << " " << r.action;
  }
  EXPECT_EQ(control("pb_transfer-none", "pause").status, 404);
  EXPECT_EQ(http("POST", "/api/phone-bridge/transfers/" + batch + "/control-batch" + cred(), "{}{}").status, 400);
}

// The pause comes through the route while another thread is inside the chunk's body. It has to
// interrupt that read and answer promptly, not wait for the chunk to finish.
TEST_F(TransferTest, APauseStopsAChunkInItsBodyAndKeepsTheCommittedBytes) {
  auto made = create(json::array({file("p.bin", 2 * kChunk)}));
  const std::string id = made.j()["transfers"][0]["id"];
  const std::string data = randomBytes(kChunk, 9);
  BlockingBody body{data.substr(0, 1000)};
  Result<PhoneBridgeTransfer> r = Fail("");
  std::thread t([&] { r = m().uploadChunk({}, id, sid, 0, SHA256Hex(data), body.reader(), body.interrupt()); });
  // Bounds the wait for the reader to block, so a chunk that fails early does not hang the test
  // here.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!body.waiting && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  auto paused = http("POST", "/api/phone-bridge/transfers/" + id + "/control" + cred(), R"({"action":"pause"})");
  t.join();
  ASSERT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(paused.j()["state"], "paused");
  // The 1000 bytes that had arrived are not counted, since a chunk is committed whole or not at
  // all.
  EXPECT_EQ(paused.j()["committedBytes"], 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "CHUNK_SIZE_MISMATCH");
  EXPECT_EQ((*ReadJSONFile(stateDir() + "/" + id + ".transfer.json"))["state"], "paused");
}

// A new pairing gives a new session that has no right to the old batch. The token handed out at
// creation moves the batch over, with its progress.
TEST_F(TransferTest, APhoneRebindsItsUploadBatchWithItsResumeToken) {
  const std::string data = randomBytes(kChunk + 10, 3);
  auto made = create(json::array({file("big.bin", kChunk + 10)}));
  const std::string batch = made.j()["batch"]["id"], id = made.j()["transfers"][0]["id"];
  const std::string token = made.j()["batch"]["resumeToken"];
  ASSERT_EQ(put(id, 0, data.substr(0, kChunk)).status, 200);

  // A new pairing: the phone proves the batch is its own.
  const std::string oldSid = sid;
  ASSERT_TRUE(service->CreateSession({}));
  access = bindLive();
  sid = session().sessionId;
  ASSERT_NE(sid, oldSid);
  auto rebind = [&](const std::string& b, const std::string& tok) {
    return http("POST", "/api/phone-bridge/transfers/" + b + "/rebind" + cred(), json{{"resumeToken", tok}}.dump());
  };
  // Has the right form but the wrong value. An unknown batch, next, is told apart from it by its
  // own code.
  auto wrong = rebind(batch, "pb_resume-00000000000000000000000000000000");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.j()["code"], "RECOVERY_FORBIDDEN");
  EXPECT_EQ(rebind("pb_batch-none", token).j()["code"], "BATCH_NOT_FOUND");
  // Checked before the move: being paired is not enough to write to another session's transfer.
  EXPECT_EQ(put(id, kChunk, data.substr(kChunk)).j()["code"], "TRANSFER_FORBIDDEN");
  auto moved = rebind(batch, token);
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.j()["id"], batch);
  EXPECT_EQ(moved.j()["resumeToken"], token);
  EXPECT_EQ(moved.j()["currentSession"], true);
  // The move takes the right away from the old session, so a batch has one owner at a time.
  auto old = m().lookup(id, oldSid, false);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().code(), "TRANSFER_FORBIDDEN");
  // Progress is kept: only the missing chunk travels.
  EXPECT_EQ(m().transfer(id)->committedBytes, kChunk);
  ASSERT_EQ(put(id, kChunk, data.substr(kChunk)).status, 200);
  auto done = complete(id, SHA256Hex(data));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.j()["state"], "completed");
}

// The desktop needs no token to move a batch, but it needs a bound phone. The new phone holds none
// of the earlier bytes, so the live downloads start again from zero.
TEST_F(TransferLoadTest, TheDesktopHandsADownloadBatchToTheBoundPhone) {
  quarnel::testing::WriteFileOrDie(part("z1", ".zip"), "zip");
  writeBatch("dl", {"d-sent", "d-moving", "d-failed", "d-cancel", "z1"}, "download", "pb_session-gone");
  // `ranges` holds the pieces already delivered, here one from 0 to `committed`. It has to be
  // reset together with the count, or the two would contradict each other.
  auto down = [](const std::string& state, int64_t committed) {
    return json{{"direction", "download"}, {"state", state}, {"committedBytes", committed},
                {"ranges", json::array({json::array({0, committed})})}};
  };
  writeRecord("dl", "d-sent", down("sent", 100));
  writeRecord("dl", "d-moving", down("waiting", 40));
  writeRecord("dl", "d-failed", down("failed", 10));
  writeRecord("dl", "d-cancel", down("cancelled", 10));
  writeRecord("dl", "z1", {{"direction", "bundle"}, {"state", "sent"}, {"sha256", std::string(64, 'a')},
                           {"finalPath", part("z1", ".zip")}, {"committedBytes", 3}});
  restart();
  PhoneBridgeTransferControlRequest req;
  req.batchId = "dl";
  req.action = "rebind";
  // After the restart no phone is bound yet, so there is nobody to hand the batch to.
  auto unbound = service->ControlTransfer(req);
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().code(), "NOT_CONNECTED");

  access = bindLive();
  sid = session().sessionId;
  // A download batch made on the desktop has no token the phone could prove.
  auto refused = http("POST", "/api/phone-bridge/transfers/dl/rebind" + cred(), R"({"resumeToken":""})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.j()["code"], "RECOVERY_FORBIDDEN");
  ASSERT_TRUE(service->ControlTransfer(req));
  auto t = [&](const std::string& id) { return *m().transfer(id); };
  // Sent becomes waiting, waiting stays so but drops from 40 to 0, and a failed one keeps its
  // state until someone retries it.
  EXPECT_EQ(t("d-sent").state, "waiting");
  EXPECT_EQ(t("d-sent").committedBytes, 0);
  EXPECT_EQ(t("d-moving").committedBytes, 0);
  EXPECT_EQ(t("d-failed").state, "failed");
  EXPECT_EQ(t("d-cancel").committedBytes, 10) << "an ended download is left alone";
  // The ZIP still exists, so the sent bundle can be offered again without being rebuilt.
  EXPECT_EQ(t("z1").state, "ready");
  EXPECT_TRUE((*ReadJSONFile(stateDir() + "/d-sent.transfer.json"))["ranges"].empty());
  EXPECT_EQ(m().batch("dl")->sessionId, sid);
  const auto listed = m().list("", {}, 0, 0, false, sid, false);
  ASSERT_EQ(listed.batches.size(), 1u);
  // Moving the batch issued a token. The list shows it in plain text, while the batch keeps its
  // hash.
  const std::string token = listed.batches[0].resumeToken;
  EXPECT_TRUE(HasPrefix(token, "pb_resume-")) << token;
  EXPECT_EQ(m().batch("dl")->tokenHash, transferTokenHash(token));
  // The token the desktop issued is the one the phone may present from now on.
  auto phone = http("POST", "/api/phone-bridge/transfers/dl/rebind" + cred(), json{{"resumeToken", token}}.dump());
  EXPECT_EQ(phone.status, 200) << "the token the desktop issued proves the batch";
  req.action = "bogus";
  EXPECT_EQ(service->ControlTransfer(req).error().code(), "INVALID_ACTION");

  // A bundle is "ready" again on resume only while its ZIP exists; a cancelled download takes
  // the batch's bundle with it.
  req = {};
  req.transferId = "z1";
  req.action = "pause";
  ASSERT_TRUE(service->ControlTransfer(req));
  req.action = "resume";
  ASSERT_TRUE(service->ControlTransfer(req));
  EXPECT_EQ(t("z1").state, "ready");
  req.transferId = "d-moving";
  // The bundle was built from the batch's files, so once one download is cancelled it no longer
  // matches; it is cancelled too and its ZIP deleted.
  req.action = "cancel";
  ASSERT_TRUE(service->ControlTransfer(req));
  EXPECT_EQ(t("d-moving").state, "cancelled");
  EXPECT_EQ(t("z1").state, "cancelled");
  EXPECT_FALSE(fileExists(part("z1", ".zip")));
}

// ---- Rules ----------------------------------------------------------------------------------

TEST(TransferRules, CodedErrorsKeepTheirStatusThroughWrapping) {
  Error coded = transferError("SESSION_CHANGED", 409, "连接已变更，请重新发送");
  Error wrapped = Error::Wrap("create: ", coded);
  auto found = asPhoneTransferError(wrapped);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->code, "SESSION_CHANGED");
  EXPECT_EQ(found->status, 409);
  EXPECT_EQ(found->message, "连接已变更，请重新发送");
  EXPECT_EQ(coded.text(), "连接已变更，请重新发送");
  EXPECT_EQ(phoneBridgeErrorStatus(transferError("FILE_HASH_MISMATCH", 422, "x")), 422);
  EXPECT_FALSE(asPhoneTransferError(Error("context canceled")));
  EXPECT_EQ(transferErrorCode(Error("context canceled")), "TRANSFER_IO_ERROR");
}

// Fractions are written without trailing zeros, so the texts differ in length and do not sort by
// time: "." comes before "Z". The comparison therefore has to parse them.
TEST(TransferRules, TimesCompareAsInstants) {
  EXPECT_TRUE(transferTimeLess("2026-01-01T00:00:05Z", "2026-01-01T00:00:05.5Z"));
  EXPECT_FALSE(transferTimeLess("2026-01-01T00:00:05.5Z", "2026-01-01T00:00:05Z"));
  EXPECT_TRUE(transferTimeLess("2026-01-01T00:00:05.5Z", "2026-01-01T00:00:05.51Z"));
  // An unreadable time sorts before even the start of 1970, so such entries count as the oldest.
  EXPECT_TRUE(transferTimeLess("not a time", "1970-01-01T00:00:00Z"));
  // 1767225605 seconds after 1970 is five seconds into 2026; the half second is written as ".5",
  // not ".500".
  FakeClock c(SystemTime{} + std::chrono::seconds(1767225605) + std::chrono::milliseconds(500));
  EXPECT_EQ(transferNow(c), "2026-01-01T00:00:05.5Z");
}

// The parser takes one optional sign and decimal digits within int64_t, nothing else. A negative
// number parses, and it is the transfer that refuses it later as a conflict.
TEST(TransferRules, UploadOffsetsAndIdentifiers) {
  EXPECT_EQ(parseUploadOffset("8388608"), 8388608);
  EXPECT_EQ(parseUploadOffset("+0"), 0);
  EXPECT_EQ(parseUploadOffset("-5"), -5);
  EXPECT_EQ(parseUploadOffset("9223372036854775807"), INT64_MAX);
  for (const char* bad : {"", "+", "++1", "1.0", " 1", "9223372036854775808", "0x10"}) {
    EXPECT_FALSE(parseUploadOffset(bad)) << bad;
  }
  EXPECT_TRUE(validTransferID(std::string(100, 'a')));
  EXPECT_FALSE(validTransferID(std::string(101, 'a')));
  EXPECT_TRUE(validTransferID("pb_transfer-0a_Z"));
  EXPECT_FALSE(validTransferID("a/b"));
  PhoneBridgeTransfer t;
  t.direction = "download", t.state = "failed", t.errorCode = "TRANSFER_IO_ERROR";
  // The words are found inside a longer message and in any letter case. The same error on an
  // upload does not qualify, as the next lines show.
  t.errorMessage = "write: Connection Reset by peer";
  EXPECT_TRUE(retryableDownloadFailure(t));
  t.direction = "upload";
  EXPECT_FALSE(retryableDownloadFailure(t));
}

// Paths in stored records are used to cut, move and delete files, so their shape is checked first:
// absolute, without "..", directly in the staging folder and named after the record.
TEST(TransferRules, StoredPathsAreCheckedAgainstTheRecord) {
  EXPECT_TRUE(checkTransferStagingPath("/r/.quarnel-transfers/t1.part", "t1.part"));
  EXPECT_FALSE(checkTransferStagingPath("/r/.quarnel-transfers/t2.part", "t1.part"));
  EXPECT_FALSE(checkTransferStagingPath("/r/other/t1.part", "t1.part"));
  EXPECT_FALSE(checkTransferStagingPath("/r/.quarnel-transfers/../t1.part", "t1.part"));
  EXPECT_FALSE(checkTransferStagingPath("r/.quarnel-transfers/t1.part", "t1.part"));
  // This name is refused although it equals the expected one, so a match alone does not suffice.
  EXPECT_FALSE(checkTransferStagingPath("/r/.quarnel-transfers/quarnel-upload-1", "quarnel-upload-1"));
  // The finished file belongs directly in the folder that holds the staging folder: /r for
  // /r/.quarnel-transfers/t1.part. Other folders and subfolders are refused.
  EXPECT_TRUE(checkTransferFinalPath("/r/a.txt", "/r/.quarnel-transfers/t1.part", "t1"));
  EXPECT_FALSE(checkTransferFinalPath("/etc/passwd", "/r/.quarnel-transfers/t1.part", "t1"));
  EXPECT_FALSE(checkTransferFinalPath("/r/sub/a.txt", "/r/.quarnel-transfers/t1.part", "t1"));
  // The part path must itself fit the record: t9.part does not belong to "t1", and /x is not the
  // folder of /r/a.txt.
  EXPECT_FALSE(checkTransferFinalPath("/r/a.txt", "/x/.quarnel-transfers/t9.part", "t1"));
}

}  // namespace
}  // namespace quarnel::phone_bridge
