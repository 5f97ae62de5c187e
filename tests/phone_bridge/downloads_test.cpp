// Downloads to the phone: the download batches of a sending, served ranges turned into
// committed ranges and states, the file route's checks (offers, pauses, changed sources,
// inline pictures), the desktop's batch creation, and ZIP bundles packed and downloaded,
// with a bound session on loopback and python3 reading the archives.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "bridge_fixture.h"
#include "phone_bridge/transfer_downloads.h"
#include "phone_bridge/transfer_manager.h"
#include "phone_bridge/transfer_types.h"
#include "testlib/raw_client.h"
#include "testlib/test_support.h"

namespace quarnel::phone_bridge {
namespace {

using testing::BridgeFixture;
using namespace std::chrono_literals;

// Drives downloads from the desktop to a bound phone and checks that the recorded state follows
// the bytes really served. The fixture writes source files, offers them as a batch and fetches
// them over loopback HTTP with the session's credentials; the tests then read the transfer records
// back from the manager. Bundles take the same path, with a packing step that runs on after the
// request has returned. Because the server records progress on its own time, the tests poll with a
// deadline instead of reading a state once.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(40, '\0');

// Gives each test a fresh service with a phone already bound, a source folder of its own and the
// credentials for the download routes.
class DownloadTest : public BridgeFixture {
 protected:
  DownloadTest() {
    // Set in the constructor because that runs before SetUp, where enable() is called.
    tuneOptions = [](PhoneBridgeOptions& o) {
      // Reports 2^50 bytes for both disk figures, so the outcome does not rest on the room left on
      // the test machine.
      o.diskSpace = [](const std::string&) -> Result<DiskSpace> { return DiskSpace{1ull << 50, 1ull << 50}; };
    };
  }
  // The order matters: the bridge is enabled before the phone binds, and the session ID is read
  // once there is a bound session.
  void SetUp() override {
    enable();
    access = bindLive();
    sid = session().sessionId;
  }
  phoneBridgeTransferManager& m() { return *service->transfers(); }
  // Starts the query with "?", so anything put after it must begin with "&", as the inline tests
  // do.
  std::string cred() const { return "?sid=" + sid + "&accessToken=" + access; }

  // Writes files into the source folder and offers them to the phone as one batch.
  PhoneBridgeTransferBatchResult send(const std::vector<std::pair<std::string, std::string>>& files) {
    PhoneBridgeCreateTransferBatchRequest req;
    req.direction = "download";
    for (const auto& [name, data] : files) {
      quarnel::testing::WriteFileOrDie(src.Sub(name), data);
      req.sourcePaths.push_back(src.Sub(name));
    }
    auto made = service->CreateTransferBatch(req);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().text());
    // A failure is reported above without ending the test, since gtest's fatal assertions need a
    // void function. The caller then gets an empty result, so tests that depend on the batch size
    // check it themselves.
    return made ? *made : PhoneBridgeTransferBatchResult{};
  }
  Answer download(const std::string& fileID, std::vector<std::pair<std::string, std::string>> headers = {},
                  const std::string& method = "GET", const std::string& extra = "") {
    return http(method, "/api/phone-bridge/download/" + fileID + cred() + extra, "", headers);
  }
  // An unknown ID gives a default transfer, so a check on it fails with readable values instead of
  // throwing.
  PhoneBridgeTransfer transfer(const std::string& id) { return m().transfer(id).value_or(PhoneBridgeTransfer{}); }
  // The transfer once it has `committed` bytes: a client may read the last byte before the
  // server has recorded it.
  PhoneBridgeTransfer committed(const std::string& id, int64_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      PhoneBridgeTransfer t = transfer(id);
      // At the deadline the latest transfer is returned as it is, and the caller's own check shows
      // the count or state it was stuck at. The match is exact, so the expected total must be one
      // where the count comes to rest.
      if (t.committedBytes == bytes || std::chrono::steady_clock::now() > deadline) return t;
      std::this_thread::sleep_for(2ms);
    }
  }
  // Waits for a transfer to reach a state other than queued and preparing.
  PhoneBridgeTransfer settled(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (;;) {
      PhoneBridgeTransfer t = transfer(id);
      // Any other state ends the wait, failures and pauses included, so callers still have to
      // check which one it was.
      if (!oneOf(t.state, {"queued", "preparing"}) || std::chrono::steady_clock::now() > deadline) return t;
      std::this_thread::sleep_for(5ms);
    }
  }

  // Whether the transfer reaches the state within a generous wait.
  bool reaches(const std::string& id, const std::string& state) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The state is sampled every 2 ms, so this suits states that last; one passed through quickly
    // can be missed.
    while (transfer(id).state != state) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  quarnel::testing::TempDir src;
  std::string access, sid;
};

TEST(DownloadRules, RangeStartsRetryableFailuresAndAllowance) {
  // Just the start of a Content-Range value is wanted, so "bytes 7-" without end or total still
  // gives 7. Everything unusable gives 0: the unsatisfied form with a star, an empty header, the
  // request form with "=", and a negative start.
  struct RangeCase {
    const char* header;
    int64_t want;
  } ranges[] = {{"bytes 500-999/1000", 500}, {"bytes */1000", 0}, {"", 0}, {"bytes=5-9", 0}, {"bytes -5-9/10", 0}, {"bytes 7-", 7}};
  for (const auto& c : ranges) EXPECT_EQ(responseRangeStart(c.header), c.want) << c.header;

  PhoneBridgeTransfer t;
  t.direction = "download";
  t.state = "failed";
  t.errorCode = "TRANSFER_IO_ERROR";
  // Our own server's words for a peer that left.
  t.errorMessage = "http: write response: Broken Pipe";
  // The message is matched without regard to case: "Broken Pipe" here and "Connection reset by
  // peer" below both count as a peer that left.
  EXPECT_TRUE(retryableDownloadFailure(t));
  t.errorMessage = "http: write response: Connection reset by peer";
  EXPECT_TRUE(retryableDownloadFailure(t));
  // The message still speaks of a reset connection, so it is the code that makes this failure
  // final.
  t.errorCode = "SOURCE_CHANGED";
  EXPECT_FALSE(retryableDownloadFailure(t));

  // Fills in just direction and state, the two fields that matter to the cases below.
  auto rec = [](const char* state) {
    auto r = std::make_shared<phoneTransferRecord>();
    r->data.t.direction = "download";
    r->data.t.state = state;
    return r;
  };
  // A file without download records is allowed, which is how the phone's own uploads stay
  // readable. With records, one that is still open is enough: waiting outweighs paused, while
  // paused with cancelled, or failed with expired, leaves nothing to serve.
  EXPECT_TRUE(phoneTransferDownloadAllowed({}));
  EXPECT_TRUE(phoneTransferDownloadAllowed({rec("paused"), rec("waiting")}));
  EXPECT_FALSE(phoneTransferDownloadAllowed({rec("paused"), rec("cancelled")}));
  EXPECT_FALSE(phoneTransferDownloadAllowed({rec("failed"), rec("expired")}));
}

TEST(DownloadRules, BundleEntryNames) {
  // Names clash regardless of case, and the number goes before the extension while the spelling is
  // kept. The last photo.jpg becomes (3) because "Photo (2).JPG" already occupies (2).
  EXPECT_EQ(phoneBridgeBundleEntryNames({"report.pdf", "Report.PDF", "photo.jpg", "Photo.JPG", "photo.jpg"}),
            (std::vector<std::string>{"report.pdf", "Report (2).PDF", "photo.jpg", "Photo (2).JPG", "photo (3).jpg"}));
  // Names with nothing usable in them become file.bin and are then numbered like the others.
  // Without an extension the number goes at the end.
  EXPECT_EQ(phoneBridgeBundleEntryNames({"...", "  ", "README", "readme"}),
            (std::vector<std::string>{"file.bin", "file (2).bin", "README", "readme (2)"}));
}

TEST_F(DownloadTest, ServedRangesBecomeCommittedRanges) {
  const auto batch = send({{"two.bin", std::string(200, 'x')}});
  ASSERT_EQ(batch.transfers.size(), 1u);
  const std::string id = batch.transfers[0].id;
  const std::string fileID = batch.transfers[0].fileId;
  EXPECT_EQ(batch.transfers[0].state, "waiting");
  EXPECT_EQ(batch.batch.direction, "download");
  // The file has 200 bytes. 0-99 commits 100; 50-149 overlaps and adds only 50, making 150. A
  // range starting at 200 lies past the end and a negative start is invalid, so both change
  // nothing. 100-199 adds the missing 50, and the full 200 turns the state to sent.
  struct Step {
    int64_t start, count;
    int64_t committed;
    const char* state;
  } steps[] = {
      {0, 100, 100, "transferring"}, {50, 100, 150, "transferring"}, {200, 5, 150, "transferring"},
      {-1, 50, 150, "transferring"}, {100, 100, 200, "sent"},
  };
  for (const auto& s : steps) {
    // Reports the range straight to the manager, without HTTP, so odd starts and overlaps can be
    // tried exactly.
    m().recordDownload(fileID, "", sid, s.start, s.count);
    const PhoneBridgeTransfer t = transfer(id);
    EXPECT_EQ(t.committedBytes, s.committed) << s.start << "+" << s.count;
    EXPECT_EQ(t.state, s.state) << s.start << "+" << s.count;
  }
  // Another session's report reaches nothing.
  EXPECT_EQ(m().outgoingRecords(fileID, "pb_session-other").size(), 0u);

  // The same files sent again in the session: the same batch; a superset: a new one.
  PhoneBridgeSendRequest again;
  again.fileIds = {fileID};
  ASSERT_TRUE(service->SendToPhone(again));
  EXPECT_EQ(service->GetTransfers({}).batches.size(), 1u);
  const auto more = send({{"three.bin", "abc"}});
  again.fileIds = {fileID, more.transfers[0].fileId};
  ASSERT_TRUE(service->SendToPhone(again));
  // Three batches: the first, the one send() made for three.bin, and the new one holding both
  // files.
  EXPECT_EQ(service->GetTransfers({}).batches.size(), 3u);
}

TEST_F(DownloadTest, TheFileRouteServesRangesAndRecordsWhatWasSent) {
  std::string data(1000, '\0');
  // The repeating alphabet makes a wrong offset visible: byte 100 is 'w' (100 % 26 = 22), so a
  // body served from the start would not match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  const auto batch = send({{"报告 1.txt", data}});
  const std::string id = batch.transfers[0].id;
  const std::string fileID = batch.transfers[0].fileId;
  // Counts the send tasks still pending, which are kept apart from the transfer's own byte count.
  auto pendingTasks = [&] {
    size_t n = 0;
    for (const auto& t : service->SendTasks()) n += t.status == "pending";
    return n;
  };
  ASSERT_EQ(pendingTasks(), 1u);

  auto tail = download(fileID, {{"Range", "bytes=100-"}});
  ASSERT_EQ(tail.status, 206) << tail.body;
  EXPECT_EQ(tail.headers.Get("Content-Range"), "bytes 100-999/1000");
  EXPECT_TRUE(tail.body == data.substr(100));
  // The name is not ASCII, so it is sent in the extended form: UTF-8 bytes percent-encoded, with
  // %20 for the blank.
  EXPECT_EQ(tail.headers.Get("Content-Disposition"), "attachment; filename*=utf-8''%E6%8A%A5%E5%91%8A%201.txt");
  EXPECT_EQ(tail.headers.Get("Cache-Control"), "private, no-cache");
  EXPECT_EQ(tail.headers.Get("X-Content-Type-Options"), "nosniff");
  const std::string etag = tail.headers.Get("ETag");
  // 64 characters between the two quotes that belong to an ETag.
  EXPECT_EQ(etag.size(), 66u) << etag;
  // Bytes 100 to 999 are 900 bytes; the first 100 are still missing, so the state stays at
  // transferring.
  EXPECT_EQ(committed(id, 900).committedBytes, 900);
  EXPECT_EQ(transfer(id).state, "transferring");
  EXPECT_EQ(pendingTasks(), 1u) << "a range marks no task";

  // Answers that carry no file bytes change nothing.
  for (auto [name, headers, method, status] :
       std::vector<std::tuple<const char*, std::vector<std::pair<std::string, std::string>>, const char*, int>>{
           {"two ranges", {{"Range", "bytes=0-9,20-29"}}, "GET", 206},
           {"head", {}, "HEAD", 200},
           {"not modified", {{"If-None-Match", etag}}, "GET", 304},
           {"unsatisfiable", {{"Range", "bytes=5000-"}}, "GET", 416}}) {
    EXPECT_EQ(download(fileID, headers, method).status, status) << name;
    // The two short ranges would bring the count to 920 if they were added, as both lie in the
    // first 100 bytes that have not been sent yet.
    EXPECT_EQ(transfer(id).committedBytes, 900) << name;
  }

  auto whole = download(fileID);
  ASSERT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == data);
  EXPECT_EQ(whole.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  // The whole answer overlaps the 900 bytes already recorded and fills in the first 100, so the
  // total is 1000 and not 1900.
  EXPECT_EQ(committed(id, 1000).state, "sent");
  // The tasks are marked once the answer has ended, which the client may see first.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (pendingTasks() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(pendingTasks(), 0u) << "a whole answer marks the tasks downloaded";
}

TEST_F(DownloadTest, OffersPausesAndChangedSourcesDecideTheAnswer) {
  const auto batch = send({{"a.bin", "0123456789"}});
  const std::string fileID = batch.transfers[0].fileId;
  const std::string id = batch.transfers[0].id;

  // A desktop file never offered.
  auto other = service->registerReferencedFile(src.Sub("a.bin"), "b.bin", "", true);
  // The path is the same as the offered file's, but this registration has an ID of its own and no
  // batch. Permission goes by that ID, not by the path on disk.
  ASSERT_TRUE(other.has_value());
  auto refused = download(other->id);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.j()["error"], "当前会话没有该文件的下载权限");

  // Every download of the file paused: refused; resumed: served.
  PhoneBridgeTransferControlRequest pause;
  pause.transferId = id;
  pause.action = "pause";
  ASSERT_TRUE(service->ControlTransfer(pause));
  auto paused = download(fileID);
  EXPECT_EQ(paused.status, 409);
  EXPECT_EQ(paused.j()["code"], "TRANSFER_PAUSED");
  EXPECT_EQ(paused.j()["error"], "发送任务已暂停或取消");
  pause.action = "resume";
  ASSERT_TRUE(service->ControlTransfer(pause));
  EXPECT_EQ(download(fileID).status, 200);

  // The source replaced by another file of the same size and time (another inode).
  struct stat before;
  ASSERT_EQ(::stat(src.Sub("a.bin").c_str(), &before), 0);
  // Written while a.bin still exists, so the two files must have different inodes. The content has
  // the same ten bytes in length.
  quarnel::testing::WriteFileOrDie(src.Sub("swap"), "9876543210");
  struct timespec times[2] = {before.st_mtim, before.st_mtim};
  // Set after the write, which would otherwise leave a newer time. Both entries hold the old
  // modification time to the nanosecond, so size and time cannot give the change away.
  ASSERT_EQ(::utimensat(AT_FDCWD, src.Sub("swap").c_str(), times, 0), 0);
  // rename puts the new file in the old one's place in one step, under the path the transfer
  // refers to.
  ASSERT_EQ(::rename(src.Sub("swap").c_str(), src.Sub("a.bin").c_str()), 0);
  auto changed = download(fileID);
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(changed.j()["code"], "SOURCE_CHANGED");
  EXPECT_EQ(changed.j()["error"], "源文件已变化，请重新选择");
  EXPECT_EQ(transfer(id).state, "failed");
  EXPECT_EQ(transfer(id).errorCode, "SOURCE_CHANGED");
  // Failed for good: refused before the source is opened.
  EXPECT_EQ(download(fileID).j()["code"], "TRANSFER_PAUSED");

  // The phone's own upload downloads freely (no download records stand for it).
  auto up = http("POST", "/api/phone-bridge/text" + cred(), json{{"text", "note"}}.dump(),
                 {{"Content-Type", "application/json"}});
  ASSERT_EQ(up.status, 200) << up.body;
  auto own = download(up.j()["file"]["id"]);
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, "note");
}

TEST_F(DownloadTest, AClientThatLeavesMidBodyLeavesTheDownloadWaiting) {
  // Larger than the socket buffers take at once, so the answer is still being written when
  // the client goes.
  const std::string data(64 << 20, 'z');
  const auto batch = send({{"big.bin", data}});
  const std::string id = batch.transfers[0].id;
  {
    // A raw socket is used so that the test can stop reading and close in the middle of the body.
    quarnel::testing::RawClient c(port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Send("GET /api/phone-bridge/download/" + batch.transfers[0].fileId + cred() +
                       " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c.ReadUntil("zzzz", std::chrono::seconds(60)));
    // The first bytes are recorded at once.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Closing before the first bytes are recorded would prove little: the checks below need a
    // transfer that has really begun.
    while (transfer(id).state != "transferring" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(transfer(id).state, "transferring");
    c.Close();
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (transfer(id).state != "waiting" && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  const PhoneBridgeTransfer t = transfer(id);
  EXPECT_EQ(t.state, "waiting");
  // Some bytes count and some are missing. The transfer keeps its progress and carries no error
  // code, so a peer that leaves is not treated as a lasting failure.
  EXPECT_GT(t.committedBytes, 0);
  EXPECT_LT(t.committedBytes, static_cast<int64_t>(data.size()));
  EXPECT_EQ(t.errorCode, "");
}

TEST_F(DownloadTest, InlinePicturesAreSniffedAndScriptsStayAttachments) {
  const auto batch = send({{"pic.png", kPNG}, {"draw.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>"}});
  auto png = download(batch.transfers[0].fileId, {}, "GET", "&inline=1");
  // kPNG is just the PNG signature and the start of its header chunk, padded with zeros. That is
  // enough for the type to be recognised, though it is not a complete picture.
  EXPECT_EQ(png.headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(png.headers.Get("Content-Disposition"), "inline; filename=pic.png");
  auto svg = download(batch.transfers[1].fileId, {}, "GET", "&inline=1");
  EXPECT_EQ(svg.headers.Get("Content-Type"), "image/svg+xml");
  // An SVG can carry scripts, so it keeps its type but is sent as an attachment even though inline
  // was asked for.
  EXPECT_EQ(svg.headers.Get("Content-Disposition"), "attachment; filename=draw.svg");
}

TEST_F(DownloadTest, DesktopBatchCreationRules) {
  PhoneBridgeCreateTransferBatchRequest req;
  req.direction = "download";
  req.sessionId = "pb_session-stale";
  req.sourcePaths = {"/nowhere"};
  auto stale = service->CreateTransferBatch(req);
  ASSERT_FALSE(stale);
  // The path does not exist either, so this code shows that the session is compared before the
  // sources are looked at.
  EXPECT_EQ(asPhoneTransferError(stale.error())->code, "SESSION_CHANGED");
  req.sessionId.clear();
  req.sourcePaths.clear();
  auto none = service->CreateTransferBatch(req);
  ASSERT_FALSE(none);
  EXPECT_EQ(asPhoneTransferError(none.error())->code, "INVALID_BATCH");
  // 10001 IDs are too many for one batch; the answer is about the batch, not about the unknown IDs
  // in it.
  req.fileIds.assign(10001, "x");
  EXPECT_EQ(asPhoneTransferError(service->CreateTransferBatch(req).error())->code, "INVALID_BATCH");
  req.fileIds.clear();
  req.sourcePaths = {src.path()};
  auto folder = service->CreateTransferBatch(req);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "请选择普通文件");
  req.direction = "upload";
  // The source is still the folder refused above, so the direction is checked before the files.
  EXPECT_EQ(asPhoneTransferError(service->CreateTransferBatch(req).error())->code, "INVALID_DIRECTION");

  // The same request id twice: the first batch, whatever the second asks.
  quarnel::testing::WriteFileOrDie(src.Sub("one.txt"), "1");
  quarnel::testing::WriteFileOrDie(src.Sub("two.txt"), "2");
  req.direction = "download";
  // From here on the request carries an ID, which makes a repeated call return the earlier batch.
  req.requestId = "req-desk-1";
  req.sourcePaths = {src.Sub("one.txt")};
  auto first = service->CreateTransferBatch(req);
  ASSERT_TRUE(first) << first.error().text();
  req.sourcePaths = {src.Sub("two.txt")};
  req.direction = "upload";
  auto second = service->CreateTransferBatch(req);
  // The direction is now "upload", refused a moment ago, yet the call succeeds: a known request ID
  // is answered before the rest of the request is checked.
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->batch.id, first->batch.id);
  EXPECT_EQ(m().batch(first->batch.id)->requestId, "req-desk-1");
  // The file stands first in the list, referenced in place.
  const auto snap = service->Snapshot();
  EXPECT_EQ(snap.files.front()["name"], "one.txt");
  EXPECT_EQ(snap.files.front()["externalSource"], true);

  // Without a bound phone.
  ASSERT_TRUE(service->Disconnect());
  // A new ID, so that the call is not taken as a repeat of the first batch. The direction is still
  // "upload", which shows that the missing phone is noticed first.
  req.requestId = "req-desk-2";
  auto unbound = service->CreateTransferBatch(req);
  ASSERT_FALSE(unbound);
  EXPECT_EQ(asPhoneTransferError(unbound.error())->code, "NOT_CONNECTED");
}

// Reads the archive with Python's zipfile, so the packer is checked by an independent reader. Each
// entry comes back as name, compression method and content; latin-1 maps every byte to a
// character, so binary data cannot fail to decode. Any failure gives a value that is not an
// object, which the caller must check first.
json readZip(const std::string& zip) {
  ProcessOptions o;
  o.program = "python3";
  o.args = {"-c",
            "import sys, json, zipfile\n"
            "z = zipfile.ZipFile(sys.argv[1])\n"
            "print(json.dumps({'bad': z.testzip(), 'entries': [[i.filename, i.compress_type, "
            "z.read(i).decode('latin-1')] for i in z.infolist()]}))\n",
            zip};
  o.timeout = std::chrono::seconds(120);
  // Python's messages must not mix with the one line of JSON that is parsed below.
  o.error_output = ErrorOutputMode::kDiscard;
  auto r = RunProcess(o);
  if (!r || r->exit_code != 0) return json();
  return json::parse(r->output, nullptr, false);
}

TEST_F(DownloadTest, ABatchIsPackedIntoABundleAndDownloadedWhole) {
  REQUIRE_COMPONENT(LookPath("python3") ? std::string() : std::string("python3 is not installed"));
  // Three awkward files: two names that differ in case alone, and one with no usable name and no
  // content.
  const auto batch = send({{"report.pdf", "pdf bytes"}, {"Report.PDF", "more pdf"}, {"...", ""}});
  const std::string batchID = batch.batch.id;
  auto asked = http("POST", "/api/phone-bridge/transfers/" + batchID + "/bundle" + cred(), "{}");
  // 202 means the packing has been accepted but goes on after the answer, which is why no download
  // address is given yet.
  ASSERT_EQ(asked.status, 202) << asked.body;
  const std::string bundleID = asked.j()["id"];
  EXPECT_FALSE(asked.j().contains("downloadUrl"));
  EXPECT_TRUE(std::regex_match(asked.j()["name"].get<std::string>(), std::regex(R"(Quarnel-\d{8}-\d{6}-3-files\.zip)")))
      << asked.j()["name"];
  const PhoneBridgeTransfer ready = settled(bundleID);
  ASSERT_EQ(ready.state, "ready") << ready.errorMessage;
  // Packing reads the sources but sends nothing, so it does not count as progress.
  EXPECT_EQ(ready.committedBytes, 0);

  auto viewed = http("GET", "/api/phone-bridge/transfers/" + bundleID + cred());
  ASSERT_EQ(viewed.status, 200);
  const std::string url = viewed.j()["downloadUrl"];
  EXPECT_EQ(url, "/api/phone-bridge/transfers/" + bundleID + "/download");
  auto zip = http("GET", url + cred());
  ASSERT_EQ(zip.status, 200) << zip.body;
  EXPECT_EQ(zip.headers.Get("Content-Type"), "application/zip");
  // The bundle's hash is its ETag, and the body received must have that same hash.
  EXPECT_EQ(zip.headers.Get("ETag"), "\"" + ready.sha256 + "\"");
  EXPECT_EQ(SHA256Hex(zip.body), ready.sha256);
  EXPECT_EQ(zip.headers.Get("Content-Disposition"), "attachment; filename=" + ready.name);
  quarnel::testing::WriteFileOrDie(src.Sub("got.zip"), zip.body);
  const json read = readZip(src.Sub("got.zip"));
  ASSERT_TRUE(read.is_object());
  EXPECT_TRUE(read["bad"].is_null());
  // The 0 is ZIP's method for stored entries, so the contents are packed without compression. The
  // names are those the entry name rules give, in batch order.
  EXPECT_EQ(read["entries"], json::parse(R"([["report.pdf", 0, "pdf bytes"], ["Report (2).PDF", 0, "more pdf"],
                                             ["file.bin", 0, ""]])"));
  EXPECT_EQ(committed(bundleID, static_cast<int64_t>(zip.body.size())).state, "sent");
  // Downloading the bundle also completes the transfers of the files inside it, although none of
  // them was fetched alone.
  for (const auto& t : batch.transfers) EXPECT_EQ(committed(t.id, t.size).state, "sent") << t.name;

  // Asked again: the same bundle, not packed again.
  auto again = http("POST", "/api/phone-bridge/transfers/" + batchID + "/bundle" + cred(), "{}");
  EXPECT_EQ(again.j()["id"], bundleID);
  EXPECT_EQ(again.j()["state"], "sent");
  // Cleared from the history and asked again: ready at once.
  ASSERT_TRUE(service->ClearCompletedTransfers());
  // Name and hash stay the same and the state is ready in the returned value, without a wait: the
  // finished ZIP is used again.
  auto revived = service->PrepareDownloadBundle(batchID);
  ASSERT_TRUE(revived) << revived.error().text();
  EXPECT_EQ(revived->state, "ready");
  EXPECT_EQ(revived->sha256, ready.sha256);
  EXPECT_EQ(revived->name, ready.name);
}

TEST_F(DownloadTest, TheBundleNameKeepsItsFirstPackingTime) {
  // 2030-03-14 09:30:05 in a zone eight hours east of UTC.
  quarnel::testing::ScopedEnv tz("TZ", "CST-8");
  ::tzset();
  // The value is 01:30:05 UTC; eight hours east that is 09:30:05. In the TZ syntax the sign is
  // reversed, so CST-8 lies east of UTC.
  const auto when = std::chrono::system_clock::from_time_t(1899682205);
  // The fake clock is moved by a difference, which has to be positive for it to go forward.
  ASSERT_GT(when, clock.Now());
  clock.Advance(when - clock.Now());
  const auto batch = send({{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}});
  auto bundle = service->PrepareDownloadBundle(batch.batch.id);
  ASSERT_TRUE(bundle) << bundle.error().text();
  EXPECT_EQ(bundle->name, "Quarnel-20300314-093005-3-files.zip");
  const PhoneBridgeTransfer first = settled(bundle->id);
  ASSERT_EQ(first.state, "ready");
  // One file cancelled (and the bundle with it): packed again from two files, same name.
  PhoneBridgeTransferControlRequest cancel;
  cancel.transferId = batch.transfers[0].id;
  cancel.action = "cancel";
  ASSERT_TRUE(service->ControlTransfer(cancel));
  // A ZIP with a cancelled file in it no longer matches the batch, so the bundle is cancelled
  // along with the file.
  EXPECT_EQ(transfer(bundle->id).state, "cancelled");
  // Thirty hours later it is 15:30:05 on the 15th. A name made anew would show that time and two
  // files, so the unchanged name below proves that the first one is kept.
  clock.Advance(std::chrono::hours(30));
  auto again = service->PrepareDownloadBundle(batch.batch.id);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->id, bundle->id);
  EXPECT_EQ(again->name, "Quarnel-20300314-093005-3-files.zip");
  const PhoneBridgeTransfer repacked = settled(bundle->id);
  EXPECT_EQ(repacked.state, "ready");
  EXPECT_FALSE(repacked.sha256.empty());
  EXPECT_NE(repacked.sha256, first.sha256) << "two files now";
  EXPECT_LT(repacked.size, first.size);
}

TEST_F(DownloadTest, PausingABundleStopsItsDownloadAtTheNextWrite) {
  // 64 MiB is more than the socket buffers take at once, so the download is still running when the
  // pause arrives.
  const auto batch = send({{"big.bin", std::string(64 << 20, 'q')}, {"small.txt", "s"}});
  auto bundle = service->PrepareDownloadBundle(batch.batch.id);
  ASSERT_TRUE(bundle) << bundle.error().text();
  ASSERT_EQ(settled(bundle->id).state, "ready");
  quarnel::testing::RawClient c(port);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send("GET /api/phone-bridge/transfers/" + bundle->id + "/download" + cred() +
                     " HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The entries are stored uncompressed, so the file's own bytes can be looked for in the ZIP
  // stream.
  ASSERT_TRUE(c.ReadUntil("qqqq", std::chrono::seconds(60)));
  ASSERT_TRUE(reaches(bundle->id, "transferring")) << "the download's first write is recorded";
  // The pause is marked at once and then waits for the running download, which the client
  // keeps reading meanwhile. The client reads on only once the mark is there: it could drain
  // the whole body before a pause that comes late.
  std::atomic<bool> paused{false};
  // ControlTransfer does not return until the download has stopped, and that needs this test to go
  // on reading. Called on the test's own thread, the two would wait for each other.
  std::thread control([&] {
    PhoneBridgeTransferControlRequest pause;
    pause.transferId = bundle->id;
    pause.action = "pause";
    EXPECT_TRUE(service->ControlTransfer(pause));
    paused = true;
  });
  // Up to the join the checks are of the kind that lets the test go on: a fatal one would return
  // early and destroy a running thread, which ends the program.
  EXPECT_TRUE(reaches(bundle->id, "paused"));
  EXPECT_TRUE(c.WaitEOF(std::chrono::seconds(60))) << "the body stops short and the connection closes";
  control.join();
  EXPECT_TRUE(paused);
  // The big file alone has 64 MiB, so fewer bytes received in total means that the body was cut
  // short.
  EXPECT_LT(c.received().size(), static_cast<size_t>(64 << 20));
  EXPECT_EQ(transfer(bundle->id).state, "paused");
  auto refused = http("GET", "/api/phone-bridge/transfers/" + bundle->id + "/download" + cred());
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.j()["code"], "BUNDLE_NOT_READY");
  EXPECT_EQ(refused.j()["error"], "ZIP尚未准备完成");
  // Resumed: its ZIP is still there, so it is ready at once.
  PhoneBridgeTransferControlRequest resume;
  resume.transferId = bundle->id;
  resume.action = "resume";
  ASSERT_TRUE(service->ControlTransfer(resume));
  // No wait through queued or preparing: the pause stopped the download, not the packing.
  EXPECT_EQ(transfer(bundle->id).state, "ready");
}

TEST_F(DownloadTest, BundleRefusalsAndAChangedSourcePausesThePacking) {
  const auto batch = send({{"x.txt", "xx"}, {"y.txt", "yy"}});
  // A source changed before it is packed: paused with the file named, no part, no ZIP.
  quarnel::testing::WriteFileOrDie(src.Sub("y.txt"), "changed");
  // Asking for the bundle succeeds although a source has changed. The change is found while
  // packing, so it shows in the transfer's state and not as an error here.
  auto bundle = service->PrepareDownloadBundle(batch.batch.id);
  ASSERT_TRUE(bundle) << bundle.error().text();
  const PhoneBridgeTransfer paused = settled(bundle->id);
  EXPECT_EQ(paused.state, "paused");
  EXPECT_EQ(paused.errorCode, "SOURCE_CHANGED");
  EXPECT_EQ(paused.errorMessage, "y.txt: 源文件已变化，请重新选择");
  const std::string staging = service->Snapshot().config.receiveDir + "/.quarnel-transfers/";
  // A result other than 0 means the path is absent, so neither the unfinished part nor a ZIP is
  // left behind.
  EXPECT_NE(::access((staging + bundle->id + ".zip.part").c_str(), F_OK), 0);
  EXPECT_NE(::access((staging + bundle->id + ".zip").c_str(), F_OK), 0);
  auto notReady = http("GET", "/api/phone-bridge/transfers/" + bundle->id + "/download" + cred());
  EXPECT_EQ(notReady.status, 409);
  EXPECT_EQ(notReady.j()["code"], "BUNDLE_NOT_READY");

  // Every download cancelled: nothing to pack (the bundle went with them).
  PhoneBridgeTransferControlRequest cancel;
  // Naming the batch instead of a transfer cancels its downloads together, and the bundle with
  // them.
  cancel.batchId = batch.batch.id;
  cancel.action = "cancel";
  ASSERT_TRUE(service->ControlTransfer(cancel));
  EXPECT_EQ(transfer(bundle->id).state, "cancelled");
  auto empty = http("POST", "/api/phone-bridge/transfers/" + batch.batch.id + "/bundle" + cred(), "{}");
  // A known batch with nothing left to pack is a bad request, 400, while an unknown batch below is
  // a 404.
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.j()["code"], "EMPTY_BATCH");
  EXPECT_EQ(empty.j()["error"], "没有可打包的文件");
  auto unknown = http("POST", "/api/phone-bridge/transfers/pb_batch-none/bundle" + cred(), "{}");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.j()["code"], "BATCH_NOT_FOUND");
}

}  // namespace
}  // namespace quarnel::phone_bridge
