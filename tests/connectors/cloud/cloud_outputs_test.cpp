// Saving products of cloud request answers: the extension table, the download rules against
// the recording loopback server (plain and over TLS), and whole save jobs on a real connector
// manager whose source answers come from real request jobs. Saved files are read back with
// independent readers (Pillow, ffprobe, unzip, sha256sum).
#include "connectors/cloud/cloud_outputs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/encoding.h"
#include "base/json_exact.h"
#include "base/net/url.h"
#include "base/strings.h"
#include "cloud_manager_fixture.h"
#include "cloud_test_support.h"
#include "connectors/cloud/cloud_request.h"
#include "connectors/connector_context.h"
#include "connectors/connector_manager.h"

namespace quarnel::connectors {
namespace {

using namespace std::chrono_literals;
using testing::EchoServer;
using testing::Recorded;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RunShell;
using quarnel::testing::WriteFileOrDie;

// The table test hands bytes straight to cloudOutputInfo, two tests call cloudDownloadOutput or
// cloudWriteOutput directly, and the others save through a real manager. Those follow a fixed
// order: Make builds the manager, Ready connects the service with its example URLs, Request runs a
// source job to its end, and Run or Start saves a product from that job's stored answer. Results
// are then read from the job, the project folder and the server's record of requests. The small
// bound keeps the size cases cheap: 65536 bytes pass and 65537 are refused.
constexpr int64_t kBound = testing::kCloudTestOutputBound;
// Debian's Python, which python3-pil serves.
const std::string kPython = "/usr/bin/python3";

// These messages are compared whole, so a changed character in the product breaks the tests. Empty
// and oversized products share this text, and it says 512 MB even though the bound here is 65536
// bytes.
const std::string kEmpty = "产物为空或超过 512 MB";
const std::string kMismatch = "返回文件类型与目标扩展名不符或文件内容无效";
const std::string kUnsupported = "不支持此产物扩展名；请使用图片、音视频、3D、ZIP、JSON 或文本格式";
// One text answers five cases in StartRules: an unknown id, a failed request, one still running,
// one of another canvas, and a save job given as the source.
const std::string kNoSource = "请提供当前 Canvas 中已成功完成的 HTTP 请求任务";
// Idempotency keys are shared between request jobs and save jobs, so a save that uses a request
// job's key gets this message too.
const std::string kConflict = "idempotencyKey 已用于不同请求";
const std::string kNeedHTTPS = "产物下载须使用 HTTPS";
const std::string kInternal = "产物下载地址指向本机或内网，仅允许服务自身主机";
const std::string kBadURL = "返回的下载 URL 无效";
const std::string kExists = "目标文件已存在或无法保存，请使用新的 Canvas 相对路径";

// Least significant byte first, the order RIFF and GLB use for their numbers: le32(4) gives the
// bytes 04 00 00 00.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}
// Most significant byte first, the order PNG uses: be32(13) gives 00 00 00 0d. Only the index
// differs from le32, as byte i lands at 3 - i.
std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[3 - i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// A PNG signature and IHDR chunk declaring the size (no pixels follow).
std::string pngHeader(uint32_t width, uint32_t height) {
  // IHDR holds 13 bytes: width (4), height (4) and the five bytes for depth 8, colour type 6 and
  // three zeros. Those five need an explicit length, because a plain literal would end at its
  // first zero byte. The checksum is written as 0 and not computed, so a row that accepts this
  // header does not depend on a right one.
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(width) + be32(height) +
         std::string("\x08\x06\x00\x00\x00", 5) + be32(0);
}

// The smallest GLB the table uses: a 12-byte header (magic, version, total length), then a chunk
// length of 0 and the chunk type, 20 bytes in all. The total is first written as 0 and then
// replaced at offset 8, once the size is known. With declaredExtra 0 the header says 20 and agrees
// with the data; with 1 it says 21 and must be refused.
std::string glb(uint32_t version, int64_t declaredExtra) {
  std::string b = "glTF" + le32(version) + le32(0) + le32(0) + "JSON";
  const std::string length = le32(static_cast<uint32_t>(static_cast<int64_t>(b.size()) + declaredExtra));
  b.replace(8, 4, length);
  return b;
}

// Debian's Python with Pillow; under CI its absence fails the test.
#define REQUIRE_PILLOW()                                                                         \
  do {                                                                                           \
    if (!RunShell(kPython + " -c 'import PIL' 2>/dev/null").ok()) {                              \
      if (::quarnel::testing::UnderCI()) FAIL() << "python3-pil is required under CI";           \
      GTEST_SKIP() << "python3-pil is not installed";                                            \
    }                                                                                            \
  } while (0)

// Media made by real tools: images by Pillow, a WAV by ffmpeg, a ZIP by Python's zipfile.
struct Media {
  // Whole file contents, not paths.
  std::string png, jpeg, gif, webp, wav, zip;
};

// Returns "" on success or the failing tool's output, so callers compare with "" and the output
// shows in the test log. The files also stay in dir, from where SavedMediaAndExistingTargets has
// the server hand them out.
std::string makeMedia(const std::string& dir, Media& m) {
  std::filesystem::create_directories(dir);
  auto py = RunShell("cd '" + dir +
                         "' && " + kPython + " -c \"from PIL import Image\n"
                         "im = Image.new('RGB', (3, 2), (200, 30, 40))\n"
                         "for f in ('png', 'jpeg', 'gif', 'webp'): im.save('img.' + f, f.upper())\n"
                         "import zipfile\n"
                         "with zipfile.ZipFile('a.zip', 'w') as z: z.writestr('hello.txt', 'hello')\" 2>&1",
                     quarnel::testing::ShellErrors::kCombine);
  if (!py.ok()) return "python failed: " + py.output;
  // -nostdin keeps ffmpeg from reading the test's own input. 0.05 s at 8000 Hz mono with 16-bit
  // samples is 400 samples or 800 bytes of sound, far below the 65536-byte bound; the sample rate
  // is checked again later with ffprobe.
  auto ff = RunShell("cd '" + dir + "' && ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:duration=0.05 "
                                    "-ar 8000 -ac 1 a.wav 2>&1",
                     quarnel::testing::ShellErrors::kCombine);
  if (!ff.ok()) return "ffmpeg failed: " + ff.output;
  m.png = ReadFileOrEmpty(dir + "/img.png");
  m.jpeg = ReadFileOrEmpty(dir + "/img.jpeg");
  m.gif = ReadFileOrEmpty(dir + "/img.gif");
  m.webp = ReadFileOrEmpty(dir + "/img.webp");
  m.wav = ReadFileOrEmpty(dir + "/a.wav");
  m.zip = ReadFileOrEmpty(dir + "/a.zip");
  return "";
}

// The names in a folder (none for a missing folder).
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With an error code the iterator of a folder that can't be opened equals the end iterator, so
  // the loop runs zero times and nothing is thrown.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting lets callers compare the whole list.
  std::sort(out.begin(), out.end());
  return out;
}

// ---- The extension table ----

TEST(CloudOutputInfo, ExtensionsKindsAndContent) {
  REQUIRE_PILLOW();
  QUARNEL_REQUIRE_PROGRAM("ffmpeg");
  quarnel::testing::TempDir dir;
  Media media;
  ASSERT_EQ(makeMedia(dir.Sub("media"), media), "");
  // An ISO media header of 20 bytes: a box size of 0, "ftyp", the brand "isom" and eight zero
  // bytes. The short.mp4 row keeps 11 of them, which cuts the brand to "iso", one byte short of
  // complete.
  const std::string ftyp = le32(0) + "ftypisom" + std::string(8, '\0');
  struct Row {
    std::string path;
    std::string bytes;
    std::string error;  // "" when accepted
    std::string kind;
    std::string mime;
    int64_t width = 0;
    int64_t height = 0;
  };
  // The extension, in either letter case, picks the kind and type, and the bytes must then fit it:
  // JPEG data is fine as photo.JPG but refused as jpeg-named.png. The same ftyp bytes become audio
  // under .m4a and video under .mp4 and .mov. An image side may be 1 to 32768, so 32769 and 0
  // fail. A dot in a folder name is no extension, as dotted.dir/no-extension shows.
  const std::vector<Row> rows = {
      {"a/photo.png", media.png, "", "image", "image/png", 3, 2},
      {"photo.JPG", media.jpeg, "", "image", "image/jpeg", 3, 2},
      {"photo.jpeg", media.jpeg, "", "image", "image/jpeg", 3, 2},
      {"anim.gif", media.gif, "", "image", "image/gif", 3, 2},
      {"pic.webp", media.webp, "", "image", "image/webp", 3, 2},
      {"jpeg-named.png", media.jpeg, kMismatch},
      {"png-named.webp", media.png, kMismatch},
      {"huge.png", pngHeader(32768, 32768), "", "image", "image/png", 32768, 32768},
      {"wide.png", pngHeader(32769, 1), kMismatch},
      {"tall.png", pngHeader(1, 32769), kMismatch},
      {"zero.png", pngHeader(0, 5), kMismatch},
      {"not-an-image.gif", "GIF", kMismatch},
      {"tone.wav", media.wav, "", "audio", "audio/wav"},
      {"no-wave.wav", "RIFF" + le32(4) + "AVI ", kMismatch},
      {"short.wav", "RIFF", kMismatch},
      {"tag.mp3", "ID3\x04", "", "audio", "audio/mpeg"},
      {"frame.mp3", "\xFF\xFB\x90", "", "audio", "audio/mpeg"},
      {"bad.mp3", "\xFF\x1F\x90", kMismatch},
      {"a.ogg", "OggS\0", "", "audio", "audio/ogg"},
      {"a.opus", "OggS\0", "", "audio", "audio/ogg"},
      {"a.flac", "fLaC", "", "audio", "audio/flac"},
      {"a.m4a", ftyp, "", "audio", "audio/mp4"},
      {"a.mp4", ftyp, "", "video", "video/mp4"},
      {"a.mov", ftyp, "", "video", "video/mp4"},
      {"short.mp4", ftyp.substr(0, 11), kMismatch},
      {"a.webm", std::string("\x1A\x45\xDF\xA3", 4), "", "video", "video/webm"},
      {"ok.glb", glb(2, 0), "", "model3d", "model/gltf-binary"},
      {"wrong-length.glb", glb(2, 1), kMismatch},
      {"version-1.glb", glb(1, 0), kMismatch},
      {"scene.gltf", R"({"asset":{"version":"2.0"}})", "", "model3d", "model/gltf+json"},
      {"broken.gltf", "{", kMismatch},
      {"data.json", "[1,2]", "", "text", "application/json"},
      {"data-not.json", "nope", kMismatch},
      {"mesh.obj", "v 0 0 0\n", "", "model3d", "text/plain; charset=utf-8"},
      {"nul.obj", std::string("v\0", 2), kMismatch},
      {"notes.md", "# 标题\n", "", "text", "text/plain; charset=utf-8"},
      {"sub.srt", "1\n", "", "text", "text/plain; charset=utf-8"},
      {"latin1.txt", "caf\xe9", kMismatch},
      {"table.csv", "a,b\n", "", "text", "text/plain; charset=utf-8"},
      {"bundle.zip", media.zip, "", "file", "application/zip"},
      {"fake.zip", "PK\x03\x04 not really", kMismatch},
      {"paper.pdf", "%PDF-1.4", kUnsupported},
      {"no-extension", "hello", kUnsupported},
      {"dotted.dir/no-extension", "hello", kUnsupported},
      {"empty.txt", "", kEmpty},
      {"over.txt", std::string(kBound + 1, 'x'), kEmpty},
      {"at-bound.txt", std::string(kBound, 'x'), "", "text", "text/plain; charset=utf-8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto info = cloudOutputInfo(row.path, row.bytes, kBound);
    // An empty error marks an accepted row; a refused row ends here because it has no info to
    // compare.
    if (!row.error.empty()) {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().text(), row.error);
      continue;
    }
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->Path, row.path);
    EXPECT_EQ(info->Kind, row.kind);
    EXPECT_EQ(info->MimeType, row.mime);
    EXPECT_EQ(info->Size, static_cast<int64_t>(row.bytes.size()));
    // Rows that name no size expect 0, so audio, video, text and the other non-image kinds must
    // leave both sides at 0.
    EXPECT_EQ(info->Width, row.width);
    EXPECT_EQ(info->Height, row.height);
    // Only the length is checked here, 64 hex digits for 32 bytes. The value itself is compared
    // with sha256sum in SavedMediaAndExistingTargets.
    EXPECT_EQ(info->SHA256.size(), 64u);
  }
}

// ---- Against the recording server ----

using CloudSaveTest = testing::CloudManagerTest;

// The order of the start's checks, replays and conflicts; no refused start makes a job.
TEST_F(CloudSaveTest, StartRules) {
  auto& m = Make();
  // The server holds its answer to /wait until this file exists, so the test decides when the
  // third request ends.
  const std::string gate = dir_.Sub("gate");
  Ready(m, {BodyURL(R"({"text":"hello"})", "application/json"), server_.URL("/status/500"),
            server_.URL("/wait?file=" + net::QueryEscape(gate))});
  const std::string ok = Request(m, "request-1", "req-ok");
  // Request returns the id of a job that ended in failure too; it asserts only that the job
  // started and that the service became idle.
  const std::string failed = Request(m, "request-2", "req-failed");
  const std::string otherCanvas = Request(m, "request-1", "req-other", "canvas-2");
  // This save is the base of the later replay and the three changed-argument conflicts. It has to
  // come before the held request below: Run waits until the whole service is idle, which can't
  // happen while that request blocks the queue.
  auto saved = Run(m, Save(ok, "text", "/text", "out/hello.txt", "save-1"));
  ASSERT_EQ(saved.State, "succeeded") << (saved.Error ? saved.Error->Message : "");
  EXPECT_EQ(saved.Stage, "completed");
  EXPECT_FALSE(saved.Response);
  EXPECT_EQ(ReadFileOrEmpty(project_ + "/out/hello.txt"), "hello");
  // A pointer that finds nothing is no start error. The job is made and then fails, which gives
  // the replay check below a failed job to find.
  auto fails = Run(m, Save(ok, "text", "/missing", "out/missing.txt", "save-2"));
  EXPECT_EQ(fails.State, "failed");

  // A request job still running (it holds the service's queue until the gate file exists).
  cloudRequestInput running;
  // Built by hand and not through Request, because Request waits for the service to become idle,
  // and this job stays open until the gate file is written.
  running.ServiceID = "cloudmodels-main";
  running.ExampleID = "request-3";
  running.IdempotencyKey = "req-running";
  auto runningJob = m.startCloudRequest("canvas-1", "p1", "Project", project_, running);
  ASSERT_TRUE(runningJob);

  const std::string key200(200, 'k');
  // The expected text comes from the path check itself, so the row demands that a start passes
  // that refusal on unchanged.
  auto badPath = canvasConnectorProjectPath({"canvas-1", "p1", "Project", project_}, false, "../escape.txt");
  ASSERT_FALSE(badPath);
  struct Row {
    std::string name;
    cloudSaveOutputInput input;
    std::string error;
    std::string root = "";
  };
  // Many refused rows reuse the key r1 without a conflict, since a refused start makes no job to
  // own the key. The conflict rows for save-1 each change a single argument: the pointer from
  // /text to empty, the encoding from text to json, or the path from hello.txt to hello2.txt.
  const std::vector<Row> rows = {
      {"unknown source", Save("connector-job-nope", "text", "/text", "a.txt", "r1"), kNoSource},
      {"failed source", Save(failed, "text", "/text", "a.txt", "r1"), kNoSource},
      {"running source", Save(runningJob->ID, "text", "/text", "a.txt", "r1"), kNoSource},
      {"other canvas", Save(otherCanvas, "text", "/text", "a.txt", "r1"), kNoSource},
      {"save job as source", Save(saved.ID, "text", "/text", "a.txt", "r1"), kNoSource},
      {"blank key", Save(ok, "text", "/text", "a.txt", " \t"), "请提供不超过 200 字符的 idempotencyKey"},
      {"201-byte key", Save(ok, "text", "/text", "a.txt", key200 + "k"), "请提供不超过 200 字符的 idempotencyKey"},
      {"path outside", Save(ok, "text", "/text", "../escape.txt", "r1"), badPath.error().text()},
      {"encoding case", Save(ok, "Base64", "/text", "a.txt", "r1"), "不支持的保存编码"},
      {"unknown encoding", Save(ok, "utf8", "/text", "a.txt", "r1"), "不支持的保存编码"},
      {"other root", Save(ok, "text", "/text", "a.txt", "r1"), "响应所属工作区与当前 Canvas 不一致", dir_.Sub("elsewhere")},
      {"other pointer", Save(ok, "text", "", "out/hello.txt", "save-1"), kConflict},
      {"other encoding", Save(ok, "json", "/text", "out/hello.txt", "save-1"), kConflict},
      {"other path", Save(ok, "text", "/text", "out/hello2.txt", "save-1"), kConflict},
      {"request job's key", Save(ok, "text", "/text", "a.txt", "req-ok"), kConflict},
  };
  const size_t before = m.jobs().List("cloudmodels", "", 0).size();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The other root exists as a real folder, so its row is refused for belonging to another
    // workspace and not for being absent.
    std::filesystem::create_directories(row.root.empty() ? project_ : row.root);
    auto job = Start(m, row.input, "canvas-1", row.root);
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().text(), row.error);
  }
  // The number of jobs is the same after all refusals. The held request can't disturb the count,
  // as its gate is still closed.
  EXPECT_EQ(m.jobs().List("cloudmodels", "", 0).size(), before);

  // A 200-byte key passes, and with a project root written differently (cleaned the same).
  auto longKey = Start(m, Save(ok, "text", "/text", "out/long.txt", key200), "canvas-1", project_ + "/./");
  // The start is accepted while the held request still occupies the queue; that this job succeeds
  // is checked only after the gate opens.
  ASSERT_TRUE(longKey) << longKey.error().text();

  // The same key and arguments replay the earlier job, also a failed one, and start nothing.
  auto again = Start(m, Save(ok, "text", "/text", "out/hello.txt", "save-1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, saved.ID);
  auto replay = Start(m, Save(ok, "text", "/missing", "out/missing.txt", "save-2"));
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->ID, fails.ID);
  // A replay hands back the failed job as it is and does not try again, so a caller who wants a
  // new attempt needs a new key.
  EXPECT_EQ(replay->State, "failed");

  // Opening the gate must come before the wait, or the held request would keep the service busy
  // until the 240 s timeout.
  WriteFileOrDie(gate, "");
  ASSERT_TRUE(m.jobs().WaitIdle(CancelToken().WithTimeout(240s), "cloudmodels"));
  EXPECT_EQ(m.jobs().Get("cloudmodels", "canvas-1", longKey->ID)->State, "succeeded");
}

// Each encoding on a JSON answer and on a plain-text answer, with the exact bytes written or
// the exact failure; a failed save leaves no file.
TEST_F(CloudSaveTest, Encodings) {
  auto& m = Make();
  // A bare header of 33 bytes with a valid size is enough for a .png save, as the content check
  // needs no pixels.
  const std::string png = pngHeader(4, 3);
  // The number has 20 digits and a trailing zero after the point, which a double could not give
  // back, so /n shows whether the original text survives. The object lists b before a to show the
  // sorting of keys.
  const std::string jsonBody = R"({"b64":")" + Base64Encode(png) + R"(","dataurl":"data:image/png;base64,)" +
                               Base64Encode(png) + R"(","nocomma":"data:abc","bad64":"abc","hex":")" + HexEncode(png) +
                               R"(","hexodd":"abc","hexbad":"0g","text":"hello 世界","n":12345678901234567890.50,)" +
                               R"("obj":{"b":1,"a":[true,null]}})";
  Ready(m, {BodyURL(jsonBody, "application/json"), BodyURL("plain words", "text/plain")});
  const std::string doc = Request(m, "request-1", "req-json");
  const std::string words = Request(m, "request-2", "req-text");
  // The expected result of the binary row is read from the stored answer, so that row compares the
  // save with what the request job kept on disk.
  const std::string stored = ReadFileOrEmpty(root_ + "/jobs/cloud-responses/" + doc + ".bin");
  ASSERT_FALSE(stored.empty());
  auto parsed = ParseJSONExact(stored);
  ASSERT_TRUE(parsed);

  struct Row {
    std::string source;
    std::string encoding;
    std::string pointer;
    std::string path;
    std::string bytes;  // what the file holds
    std::string error;  // or the job's message
  };
  // A data URL without a comma decodes to nothing and so gets the empty-product message, not a
  // decoding error. Text and url need a string at the pointer; json takes other values, keeps the
  // number's digits, sorts keys and indents by two spaces. Binary ignores the pointer and copies
  // the whole answer. A plain-text answer can be saved whole as text or binary, but a pointer or
  // the json encoding needs JSON.
  const std::vector<Row> rows = {
      {doc, "base64", "/b64", "out/b64.png", png, ""},
      {doc, "base64", "/dataurl", "out/dataurl.png", png, ""},
      {doc, "base64", "/nocomma", "out/nocomma.png", "", kEmpty},
      {doc, "base64", "/bad64", "out/bad64.png", "", Base64Decode("abc").error().text()},
      {doc, "hex", "/hex", "out/hex.png", png, ""},
      {doc, "hex", "/hexodd", "out/hexodd.txt", "", HexDecode("abc").error().text()},
      {doc, "hex", "/hexbad", "out/hexbad.txt", "", HexDecode("0g").error().text()},
      {doc, "text", "/text", "out/text.txt", "hello 世界", ""},
      {doc, "text", "/n", "out/n.txt", "", "指定字段不是字符串；结构化结果请使用 json 编码"},
      {doc, "url", "/obj", "out/obj.png", "", "指定字段不是字符串；结构化结果请使用 json 编码"},
      {doc, "json", "/n", "out/n.json", "12345678901234567890.50", ""},
      {doc, "json", "/obj", "out/obj.json", "{\n  \"a\": [\n    true,\n    null\n  ],\n  \"b\": 1\n}", ""},
      {doc, "json", "/nope", "out/nope.json", "", cloudJSONPointer(*parsed, "/nope").error().text()},
      {doc, "binary", "/ignored", "out/whole.json", stored, ""},
      {words, "text", "", "out/words.txt", "plain words", ""},
      {words, "text", "/a", "out/words-a.txt", "", "响应不是 JSON，二进制产物请使用 binary 编码"},
      {words, "json", "", "out/words.json", "", "响应不是 JSON，二进制产物请使用 binary 编码"},
      {words, "binary", "", "out/words.md", "plain words", ""},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    // Each row gets its own key, enc-1, enc-2 and so on; a shared key with other arguments would
    // be refused as a conflict at the start.
    auto job = Run(m, Save(row.source, row.encoding, row.pointer, row.path, "enc-" + std::to_string(++n)));
    const std::string file = project_ + "/" + row.path;
    if (!row.error.empty()) {
      EXPECT_EQ(job.State, "failed");
      ASSERT_TRUE(job.Error);
      EXPECT_EQ(job.Error->Code, "CONNECTOR_JOB_FAILED");
      EXPECT_EQ(job.Error->Message, row.error);
      EXPECT_FALSE(std::filesystem::exists(file));
      continue;
    }
    ASSERT_EQ(job.State, "succeeded") << (job.Error ? job.Error->Message : "");
    EXPECT_EQ(ReadFileOrEmpty(file), row.bytes);
    ASSERT_EQ(job.Outputs.size(), 1u);
    EXPECT_EQ(job.Outputs[0].Path, row.path);
    EXPECT_EQ(job.Outputs[0].Size, static_cast<int64_t>(row.bytes.size()));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file-type bits and leaves the permissions: the owner may write and others
    // may read.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  // Only the written products are left: no temporary names.
  for (const auto& name : entries(project_ + "/out")) EXPECT_FALSE(name.starts_with(".cloud-output-")) << name;
}

// The URL, scheme and address rules, statuses and the bounds, called directly with the
// metadata of a plain-HTTP source request to the server.
TEST_F(CloudSaveTest, DownloadRules) {
  canvasConnectorJobMetadata source;
  // The host and port of this URL define the service's own address. The token placeholder is left
  // unfilled, and the download rules still work from it.
  source.CloudRequestURL = server_.URL("/v1/generate?key={{token}}");
  std::vector<std::string> looked;
  cloudDownloadOptions options;
  options.maxBytes = kBound;
  // localhost is looked up for real; any other name has a public and a private address.
  options.resolver = [&looked](const CancelToken& c, const std::string& host) -> Result<std::vector<std::string>> {
    // Two rows use localhost but only one is recorded: the plain-HTTP row is refused for its
    // scheme before a lookup, while the HTTPS row gets as far as the resolver.
    looked.push_back(host);
    if (host == "localhost") return canvasComputeSystemResolver()(c, host);
    // One public and one private address: a single private one among them is enough to refuse
    // files.example.
    return std::vector<std::string>{"93.184.216.34", "10.0.0.7"};
  };
  const std::string port = std::to_string(server_.port());
  const std::string second = std::to_string(server_.secondPort());
  const std::string fileBytes = "product bytes";
  struct Row {
    std::string url;
    std::string bytes;
    std::string error;
  };
  const std::vector<Row> rows = {
      {BodyURL(fileBytes, "application/octet-stream"), fileBytes, ""},
      {server_.URL("/big/" + std::to_string(kBound)), std::string(kBound, 'x'), ""},
      // Plain HTTP only to the source's own host and port.
      {"http://127.0.0.1:" + second + "/x", "", kNeedHTTPS},
      {"http://localhost:" + port + "/x", "", kNeedHTTPS},
      {"ftp://127.0.0.1:" + port + "/x", "", kNeedHTTPS},
      // Malformed URLs.
      {"https://user@127.0.0.1:" + port + "/x", "", kBadURL},
      {server_.URL("/x#part"), "", kBadURL},
      {"/relative/path", "", kBadURL},
      {"https:///no-host", "", kBadURL},
      {"http://127.0.0.1:" + port + "/a b", R"({"ok": true})", ""},
      // Loopback, private, link-local, unspecified, shared and multicast hosts.
      {"https://127.0.0.1:" + second + "/x", "", kInternal},
      {"https://localhost:" + port + "/x", "", kInternal},
      {"https://10.1.2.3/x", "", kInternal},
      {"https://172.16.0.1/x", "", kInternal},
      {"https://192.168.1.1/x", "", kInternal},
      {"https://169.254.169.254/latest", "", kInternal},
      {"https://100.64.0.1/x", "", kInternal},
      {"https://0.0.0.0:" + port + "/x", "", kInternal},
      {"https://224.0.0.251/x", "", kInternal},
      {"https://[::1]:" + port + "/x", "", kInternal},
      {"https://[::]/x", "", kInternal},
      {"https://[fe80::1]/x", "", kInternal},
      {"https://[fd00::1]/x", "", kInternal},
      {"https://[ff02::1]/x", "", kInternal},
      {"https://[::ffff:192.168.0.1]/x", "", kInternal},
      {"https://files.example/x", "", kInternal},
      // Statuses, redirects and sizes.
      {server_.URL("/redirect/302?to=/status/200"), "", "产物下载 HTTP 302；临时 URL 可能已过期，请重新查询远端任务"},
      {server_.URL("/status/404"), "", "产物下载 HTTP 404；临时 URL 可能已过期，请重新查询远端任务"},
      {server_.URL("/declare/" + std::to_string(kBound + 1)), "", "产物超过 512 MB"},
      {server_.URL("/declare/100"), "", "产物下载中断或超过 512 MB"},
      {server_.URL("/reset"), "", "产物下载失败，未重复提交生成请求"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto got = cloudDownloadOutput(CancelToken().WithTimeout(120s), row.url, source, options);
    if (!row.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), row.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, row.bytes);
  }
  // Host names go to the resolver once each (localhost too); IP literals never do.
  EXPECT_EQ(looked, (std::vector<std::string>{"localhost", "files.example"}));
  // Refused hosts were never connected to; no download carried the token.
  for (const auto& r : server_.Requests()) {
    // The rows that name the second port must fail before connecting, so the server may not see a
    // request there.
    EXPECT_NE(r.port, server_.secondPort()) << r.target;
    EXPECT_EQ(r.Header("Authorization"), "") << r.target;
  }
  // Two rows and two requests: a download refused for its size or broken off is not tried again.
  EXPECT_EQ(RequestsTo("/declare/").size(), 2u);
  EXPECT_EQ(RequestsTo("/redirect/").size(), 1u);
  // The redirect's target was not requested, so a 302 counts as a failed status and is not
  // followed.
  EXPECT_TRUE(RequestsTo("/status/200").empty());
  // The space in the row's URL reached the server as %20.
  EXPECT_EQ(RequestsTo("/a%20b").size(), 1u);
}

// Whole saves of real media downloaded from the service's host, read back by independent
// readers; an existing target is never replaced; a refused save leaves no folder.
TEST_F(CloudSaveTest, SavedMediaAndExistingTargets) {
  REQUIRE_PILLOW();
  QUARNEL_REQUIRE_PROGRAM("ffmpeg");
  QUARNEL_REQUIRE_PROGRAM("ffprobe");
  QUARNEL_REQUIRE_PROGRAM("unzip");
  QUARNEL_REQUIRE_PROGRAM("sha256sum");
  Media media;
  const std::string mediaDir = dir_.Sub("media");
  ASSERT_EQ(makeMedia(mediaDir, media), "");
  auto& m = Make();
  // The answer holds four links to files on the service's own host, so plain HTTP is allowed for
  // them. The saves below pick one by its index.
  const std::string answer = R"({"data":[{"url":")" + FileURL(mediaDir + "/img.png", "image/png") + R"("},{"url":")" +
                             FileURL(mediaDir + "/a.wav", "audio/wav") + R"("},{"url":")" +
                             FileURL(mediaDir + "/a.zip", "application/zip") + R"("},{"url":")" +
                             FileURL(mediaDir + "/img.jpeg", "image/jpeg") + R"("}]})";
  Ready(m, {BodyURL(answer, "application/json")});
  const std::string source = Request(m, "request-1", "req");

  // The pointer walks the stored answer: member data, element 0, member url. The string found
  // there is the address to download.
  auto image = Run(m, Save(source, "url", "/data/0/url", "media/pic.png", "s-png"));
  ASSERT_EQ(image.State, "succeeded") << (image.Error ? image.Error->Message : "");
  ASSERT_EQ(image.Outputs.size(), 1u);
  EXPECT_EQ(image.Outputs[0].Kind, "image");
  EXPECT_EQ(image.Outputs[0].MimeType, "image/png");
  EXPECT_EQ(image.Outputs[0].Width, 3);
  EXPECT_EQ(image.Outputs[0].Height, 2);
  const std::string pic = project_ + "/media/pic.png";
  auto pil = RunShell(kPython + " -c \"from PIL import Image\nim = Image.open('" + pic +
                      "')\nprint(im.format, im.size[0], im.size[1])\nim.verify()\"");
  EXPECT_EQ(TrimSpace(pil.output), "PNG 3 2");
  auto sum = RunShell("sha256sum '" + pic + "'");
  // sha256sum prints the digest first, so the leading 64 characters are the hash of the file on
  // disk. It must equal the one the job reports.
  EXPECT_EQ(sum.output.substr(0, 64), image.Outputs[0].SHA256);

  auto wav = Run(m, Save(source, "url", "/data/1/url", "media/tone.wav", "s-wav"));
  ASSERT_EQ(wav.State, "succeeded") << (wav.Error ? wav.Error->Message : "");
  EXPECT_EQ(wav.Outputs[0].Kind, "audio");
  EXPECT_EQ(wav.Outputs[0].MimeType, "audio/wav");
  auto probe = RunShell("ffprobe -v error -show_entries stream=codec_name,sample_rate -of csv=p=0 '" + project_ +
                        "/media/tone.wav'");
  EXPECT_EQ(TrimSpace(probe.output), "pcm_s16le,8000");

  auto zip = Run(m, Save(source, "url", "/data/2/url", "media/bundle.zip", "s-zip"));
  ASSERT_EQ(zip.State, "succeeded") << (zip.Error ? zip.Error->Message : "");
  EXPECT_EQ(zip.Outputs[0].Kind, "file");
  EXPECT_EQ(zip.Outputs[0].MimeType, "application/zip");
  // unzip -t checks the stored checksum of the archive's entries, so a truncated or altered copy
  // would fail.
  EXPECT_TRUE(RunShell("unzip -t '" + project_ + "/media/bundle.zip' >/dev/null").ok());

  // JPEG bytes under a .png name: refused before any folder is made.
  auto jpeg = Run(m, Save(source, "url", "/data/3/url", "fresh/jpeg.png", "s-jpeg"));
  EXPECT_EQ(jpeg.State, "failed");
  ASSERT_TRUE(jpeg.Error);
  EXPECT_EQ(jpeg.Error->Message, kMismatch);
  // The content check comes before the write, so a mismatch doesn't even create the parent folder.
  // A cancel in the write step behaves differently, see CancelLeavesNoFile.
  EXPECT_FALSE(std::filesystem::exists(project_ + "/fresh"));

  // An existing target, identical content included, stays as it was.
  for (const std::string& existing : {media.png, std::string("other")}) {
    SCOPED_TRACE(existing.size());
    WriteFileOrDie(project_ + "/kept/pic.png", existing);
    // The size in the key keeps the two saves apart, for example s-kept-5 for "other"; the same
    // key would replay the first job and not test the second content.
    auto again = Run(m, Save(source, "url", "/data/0/url", "kept/pic.png", "s-kept-" + std::to_string(existing.size())));
    EXPECT_EQ(again.State, "failed");
    ASSERT_TRUE(again.Error);
    EXPECT_EQ(again.Error->Message, kExists);
    EXPECT_EQ(ReadFileOrEmpty(project_ + "/kept/pic.png"), existing);
    // The target is the only name left, so the refused save also cleaned up its temporary file, if
    // it made one.
    EXPECT_EQ(entries(project_ + "/kept"), std::vector<std::string>{"pic.png"});
  }

  // No download carried the service's token.
  for (const auto& r : RequestsTo("/file")) EXPECT_EQ(r.Header("Authorization"), "");
  // Five more saves used this source, yet its URL was requested once: they read the stored answer
  // and don't send the request again.
  ASSERT_EQ(RequestsTo("/body").size(), 1u);
  // The original request did carry the token, which proves the record would show the header if a
  // download had sent it.
  EXPECT_EQ(RequestsTo("/body")[0].Header("Authorization"), std::string("Bearer ") + kToken);
}

// The request hash persisted with the save, and the save's metadata.
TEST_F(CloudSaveTest, PersistedMetadataAndHash) {
  QUARNEL_REQUIRE_PROGRAM("sha256sum");
  auto& m = Make();
  Ready(m, {BodyURL(R"({"t":"x"})", "application/json")});
  const std::string source = Request(m, "request-1", "req");
  // The angle brackets and quotes are there for the hash below, whose input depends on how JSON
  // escapes them.
  auto job = Run(m, Save(source, "text", "/t", "notes/<x>.txt", "key \"1\""));
  ASSERT_EQ(job.State, "succeeded") << (job.Error ? job.Error->Message : "");
  const std::string compact = R"({"sourceJobId":")" + source +
                              R"(","pointer":"/t","encoding":"text","path":"notes/\u003cx\u003e.txt","idempotencyKey":"key \"1\""})";
  WriteFileOrDie(dir_.Sub("compact.json"), compact);
  auto sum = RunShell("sha256sum '" + dir_.Sub("compact.json") + "'");
  ASSERT_TRUE(sum.ok());
  const json state = json::parse(ReadFileOrEmpty(root_ + "/jobs/state.json"));
  const json& meta = state["metadata"][job.ID];
  EXPECT_EQ(meta["requestHash"], sum.output.substr(0, 64));
  EXPECT_EQ(meta["capabilityMode"], "cloud.save");
  EXPECT_EQ(meta["providerInstanceId"], "cloudmodels-main");
  EXPECT_EQ(meta["cloudSourceJobId"], source);
  EXPECT_EQ(meta["canvasId"], "canvas-1");
  EXPECT_EQ(meta["projectRoot"], project_);
  EXPECT_EQ(meta["idempotencyKey"], "key \"1\"");
  // A save records the id of its source job but not a request URL of its own; the source's
  // metadata is where the download rules find that.
  EXPECT_FALSE(meta.contains("cloudRequestUrl"));
  EXPECT_FALSE(meta.contains("projectId"));
}

// A cancel before the link publishes nothing: directly, and for a save job waiting on its
// download.
TEST_F(CloudSaveTest, CancelLeavesNoFile) {
  // Make would create this folder, but the direct call below runs before it.
  std::filesystem::create_directories(project_);
  std::stop_source stop;
  // Stopping before the call makes the cancel certain, with no race against the write.
  stop.request_stop();
  const CanvasConnectorToolCallContext project{"canvas-1", "p1", "Project", project_};
  auto written = cloudWriteOutput(CancelToken(stop.get_token()), "deep/er/file.txt", "content", project, kBound);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), CancelToken(stop.get_token()).Err().text());
  // Parent folders are made before the cancel takes effect and stay behind. Only the file and
  // temporary names must be absent.
  EXPECT_TRUE(std::filesystem::is_directory(project_ + "/deep/er"));
  EXPECT_TRUE(entries(project_ + "/deep/er").empty());

  auto& m = Make();
  const std::string gate = dir_.Sub("gate");
  const std::string wait = server_.URL("/wait?file=" + net::QueryEscape(gate));
  Ready(m, {BodyURL(R"({"u":")" + wait + R"("})", "application/json")});
  const std::string source = Request(m, "request-1", "req");
  // Start and not Run, which would wait for the end of a job that has to be canceled halfway.
  auto job = Start(m, Save(source, "url", "/u", "late/file.json", "s-cancel"));
  ASSERT_TRUE(job);
  // Waits up to 24000 × 10 ms = 240 s for the server to record the request, so the cancel hits a
  // download in progress and not a job still in the queue.
  for (int i = 0; i < 24000 && RequestsTo("/wait").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(RequestsTo("/wait").size(), 1u);
  EXPECT_TRUE(m.jobs().Cancel("cloudmodels", "canvas-1", job->ID));
  // The gate is still closed here, so the job can only have ended through the cancel and not
  // because the answer arrived. The gate is opened afterwards to let the server's pending answer
  // finish.
  ASSERT_TRUE(m.jobs().WaitIdle(CancelToken().WithTimeout(240s), "cloudmodels"));
  WriteFileOrDie(gate, "");
  auto ended = m.jobs().Get("cloudmodels", "canvas-1", job->ID);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->State, "canceled");
  // The download comes before the write, so unlike the direct call above no folder was made.
  EXPECT_FALSE(std::filesystem::exists(project_ + "/late"));
}

// Over TLS: a product on the service's own host and port is fetched, one on another loopback
// port is refused without a connection, and plain HTTP is refused for an HTTPS service.
class CloudSaveTLSTest : public CloudSaveTest {
 protected:
  // Replaces the base SetUp without calling it, since the server has to be started once, with the
  // certificate and key.
  void SetUp() override {
    QUARNEL_REQUIRE_PROGRAM("python3");
    QUARNEL_REQUIRE_PROGRAM("openssl");
    ASSERT_EQ(testing::MakeLoopbackCertificate(dir_.Sub("tls")), "");
    // Must be set before Make, which copies it into the manager's options. The same file is the
    // server's certificate and the authority the manager checks it against.
    caFile_ = dir_.Sub("tls/cert.pem");
    ASSERT_EQ(server_.Start(dir_.Sub("record.jsonl"), {caFile_, dir_.Sub("tls/key.pem")}), "");
  }
};

TEST_F(CloudSaveTLSTest, OwnHostOnly) {
  REQUIRE_PILLOW();
  QUARNEL_REQUIRE_PROGRAM("ffmpeg");
  Media media;
  ASSERT_EQ(makeMedia(dir_.Sub("media"), media), "");
  auto& m = Make();
  // The three links carry the same picture: own matches the source's scheme, host and port, other
  // changes the port, and plain changes only the scheme.
  const std::string own = BodyURL(media.png, "image/png", "https");
  const std::string other = SecondURL("/body?type=image%2Fpng&b64=" + net::QueryEscape(Base64Encode(media.png)), "https");
  const std::string plain = BodyURL(media.png, "image/png", "http");
  Ready(m, {BodyURL(R"({"data":[{"url":")" + own + R"("},{"url":")" + other + R"("},{"url":")" + plain + R"("}]})",
                    "application/json", "https")});
  const std::string source = Request(m, "request-1", "req");

  auto saved = Run(m, Save(source, "url", "/data/0/url", "img/own.png", "s-own"));
  ASSERT_EQ(saved.State, "succeeded") << (saved.Error ? saved.Error->Message : "");
  EXPECT_EQ(ReadFileOrEmpty(project_ + "/img/own.png"), media.png);
  auto pil = RunShell(kPython + " -c \"from PIL import Image\nim = Image.open('" + project_ +
                      "/img/own.png')\nim.verify()\nprint(im.size)\"");
  EXPECT_EQ(TrimSpace(pil.output), "(3, 2)");

  // The second port passes the HTTPS rule but is a loopback address other than the service's own.
  // Plain HTTP is refused even on the service's host, because the source request used HTTPS.
  const std::vector<std::pair<std::string, std::string>> refused = {{"/data/1/url", kInternal},
                                                                    {"/data/2/url", kNeedHTTPS}};
  int n = 0;
  for (const auto& [pointer, message] : refused) {
    SCOPED_TRACE(pointer);
    auto job = Run(m, Save(source, "url", pointer, "img/refused-" + std::to_string(++n) + ".png", "s-" + pointer));
    EXPECT_EQ(job.State, "failed");
    ASSERT_TRUE(job.Error);
    EXPECT_EQ(job.Error->Message, message);
  }
  for (const auto& r : server_.Requests()) EXPECT_NE(r.port, server_.secondPort()) << r.target;
  // Both refused saves aimed at this folder, and neither left a file or a temporary name beside
  // the accepted picture.
  EXPECT_EQ(entries(project_ + "/img"), std::vector<std::string>{"own.png"});
}

}  // namespace
}  // namespace quarnel::connectors
