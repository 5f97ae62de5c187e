// The ingress, upload, batch and import operations of the Canvas on real projects: upload
// sessions with the fake clock, chunk and completion rules, the all-or-nothing batch write
// with a failing rename, the chat-canvas rule, the re-check after a long download, and the
// import pipelines against a loopback HTTPS server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "../workspace/disk_test_support.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/paths.h"
#include "canvas/canvas_service.h"
#include "canvas_tools/external_ingress.h"
#include "testlib/https_fixture.h"

namespace quarnel::canvas {

// Gives the tests access to state that CanvasService and its ingress object keep to themselves,
// and a shortcut into staging. setLevel and setRoot take the service lock. The hook and CA file
// setters assign without it, so call them while no ingress operation is running on another thread.
struct IngressTestPeer {
  static void setLevel(CanvasService& s, int level) {
    std::unique_lock lock(s.mu_);
    s.config_.PermissionLevel = level;
  }
  static void setCAFile(CanvasService& s, std::string file) { s.ingress().importCAFile_ = std::move(file); }
  static void setDiskStepHook(CanvasService& s, std::function<void(std::string_view)> hook) {
    s.diskStepHook_ = std::move(hook);
  }
  // The hook receives the number of the rename about to happen. Returning a failed Status makes
  // that rename fail, so rollback can be tested without changing permissions on disk.
  static void setBatchRenameHook(CanvasService& s, std::function<Status(int)> hook) {
    s.ingress().batchRenameHook_ = std::move(hook);
  }
  // Takes the service lock itself, so a step hook may call it just where the running operation
  // does not hold that lock. An unknown id makes at() throw.
  static void setRoot(CanvasService& s, const std::string& id, const std::string& root) {
    std::unique_lock lock(s.mu_);
    changeCanvasProjectSnapshot(s.projects_.at(id), [&](CanvasProject& p) { p.rootPath = root; });
  }
  // Stages bytes without an upload session or a download. Size and digest are computed from the
  // same bytes, so they agree, and the managedFileRef in the answer can be used directly as a
  // SourceFileRef.
  static Result<json> stage(CanvasService& s, const std::string& name, const std::string& bytes) {
    canvas_tools::canvasImportedPayload p;
    p.Name = name;
    p.Data = bytes;
    p.Size = static_cast<int64_t>(bytes.size());
    p.SHA256 = SHA256Hex(bytes);
    return s.ingress().canvasStagePayload(&p);
  }
};

namespace {

using namespace disk_testing;
using IngressToolsPeer = IngressTestPeer;
namespace ct = canvas_tools;

// Builds as much of a PNG as type and size detection needs: signature, header chunk with the
// dimensions, then filler text. There is no checksum or pixel data, so a real decoder would reject
// it. The result is 46 bytes whatever the dimensions, which fits in one upload chunk.
std::string pngBytes(uint32_t width, uint32_t height) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  // The explicit length matters: the literal starts with zero bytes, and a plain C string
  // conversion would stop at the first one and append nothing.
  png.append(std::string("\0\0\0\x0dIHDR", 8));
  for (uint32_t v : {width, height}) {
    // PNG stores numbers with the most significant byte first, so a width of 32 becomes 00 00 00
    // 20.
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  png.append(std::string("\x08\x06\0\0\0", 5));
  png.append("rest-of-the-image");
  return png;
}

// Bytes of a fixed pattern that no type detection mistakes for anything but a guess.
std::string patternBytes(size_t n) {
  // The pattern repeats every 251 bytes, which does not divide 65536, so full chunks of the same
  // data differ from one another. Chunk 0 starts with byte 7, chunk 1 with 29 and chunk 2 with 51.
  // The conflict check in the chunk test depends on that.
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 31 + 7) % 251);
  return out;
}

// Folds a result into one string, so a single comparison covers both the failure and its exact
// "CODE: message" text. An unexpected success shows up as "ok" in the test output.
std::string codeText(const Result<json>& r) { return r ? std::string("ok") : r.error().text(); }

// Sets up two html projects, c1 and c2, and wraps the session calls. The helpers default to c1,
// and c2 serves as the wrong canvas or as the current one.
class IngressToolsTest : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    project = addWebProject("c1", "html", dir.Sub("proj"));
    // This must stay the last project added here, because a later test leaves out the canvas id
    // and expects c2 to be used.
    other = addWebProject("c2", "html", dir.Sub("proj2"));
    // A copy taken at setup. Moving the project with setRoot does not change it, so a test can
    // still look into the old folder.
    root = project.rootPath;
  }
  std::string uploadsDir() { return path::Join({service->rootDir(), "external_uploads"}); }
  // Staging is a sibling of the service root, not a folder inside it, hence the step up with Dir.
  std::string stagingDir() { return path::Join({path::Dir(service->rootDir()), "staging", "quarnel-external"}); }
  // Counts the entries in the staging folder. A missing folder gives zero through the error code
  // instead of an exception, so the count can be taken before anything has been staged.
  size_t stagedCount() {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(stagingDir(), ec); !ec && it != std::filesystem::directory_iterator(); ++it) ++n;
    return n;
  }
  // Opens a session on c1 and returns its id. On failure it records the error and returns an empty
  // string, so the calling test runs on and fails again at its next step.
  std::string create(int64_t byteSize, int64_t chunkSize, const std::string& name = "a.bin",
                     const std::string& sha = "", const std::string& mime = "") {
    auto made = service->ingress().createFileUploadTool("c1", name, mime, byteSize, sha, chunkSize);
    EXPECT_TRUE(made.has_value()) << made.error().text();
    return made ? (*made)["uploadId"].get<std::string>() : "";
  }
  // Encodes the raw bytes and sends no chunk digest. Tests that need malformed base64 or a digest
  // call the tool directly.
  Result<json> chunk(const std::string& id, int64_t index, std::string_view bytes, const std::string& canvas = "c1") {
    return service->ingress().uploadFileChunkTool(canvas, id, index, Base64Encode(bytes), "");
  }
  // A running total of workspace events. Tests compare it with a value taken earlier rather than
  // with a fixed number.
  size_t updates() { return sink.payloads("canvas:workspace-updated").size(); }

  CanvasProject project;
  CanvasProject other;
  std::string root;
};

// Covers the defaults and limits of a new session, the refusals, and what is written to disk for
// an accepted one.
TEST_F(IngressToolsTest, SessionCreationChecksAndRecord) {
  auto big = service->ingress().createFileUploadTool("c1", "movie.mp4", "video/mp4", 209715200, "", 0);
  ASSERT_TRUE(big.has_value()) << big.error().text();
  // A requested chunk size of 0 selects the default of 4194304. The largest accepted file,
  // 209715200 bytes, then divides into exactly 50 chunks.
  EXPECT_EQ((*big)["chunkSize"], 4194304);
  EXPECT_EQ((*big)["expectedChunks"], 50);
  EXPECT_EQ((*big)["canvasId"], "c1");
  EXPECT_TRUE(std::regex_match((*big)["uploadId"].get<std::string>(), std::regex("upload-[0-9a-f]{32}")));
  auto one = service->ingress().createFileUploadTool("c1", "one.bin", "", 1, "", 65536);
  ASSERT_TRUE(one.has_value());
  // The chunk count rounds up, so a single byte still needs one chunk.
  EXPECT_EQ((*one)["expectedChunks"], 1);

  struct Case {
    std::string name;
    int64_t size;
    int64_t chunk;
    std::string sha;
    std::string want;
  };
  const std::string fileName = "INVALID_FILE_NAME: fileName 必须是不含目录的文件名";
  // Sizes sit one step outside the accepted limits, whose inner ends were used successfully above.
  // The name with a zero byte needs its explicit length of 6; otherwise the string would end after
  // "a" and be a valid name.
  const std::vector<Case> cases = {
      {"a.bin", 0, 0, "", "INVALID_UPLOAD_SIZE: byteSize 必须在 1 到 209715200 之间"},
      {"a.bin", 209715201, 0, "", "INVALID_UPLOAD_SIZE: byteSize 必须在 1 到 209715200 之间"},
      {"a.bin", 10, 65535, "", "INVALID_CHUNK_SIZE: chunkSize 必须在 65536 到 8388608 之间"},
      {"a.bin", 10, 8388609, "", "INVALID_CHUNK_SIZE: chunkSize 必须在 65536 到 8388608 之间"},
      {"a.bin", 10, 0, "xyz", "INVALID_SHA256: expectedSha256 必须是 64 位十六进制 SHA-256"},
      {"a/b.png", 10, 0, "", fileName},
      {".", 10, 0, "", fileName},
      {"..", 10, 0, "", fileName},
      {"   ", 10, 0, "", fileName},
      {std::string("a\0.png", 6), 10, 0, "", fileName},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codeText(service->ingress().createFileUploadTool("c1", c.name, "", c.size, c.sha, c.chunk)), c.want)
        << c.name;
  }

  // The record on disk: keys in order, the type normalised, the digest lower-cased, 24 hours.
  const std::string sha(64, 'A');
  // The name and type carry stray spaces, capitals and a parameter, so the stored record shows
  // what normalising does to them.
  auto made = service->ingress().createFileUploadTool("c1", " pic.png ", " Image/PNG ; q=1", 200000, sha, 65536);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  const std::string id = (*made)["uploadId"];
  // Read with the order of the file preserved, because the comparison below checks the sequence of
  // keys as well as their presence.
  auto stored = ReadOrderedJSONFile(path::Join({uploadsDir(), "active", id, "metadata.json"}));
  ASSERT_TRUE(stored.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : stored->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"uploadId", "canvasId", "fileName", "mimeType", "byteSize",
                                            "expectedSha256", "chunkSize", "expectedChunks", "createdAt",
                                            "expiresAt"}));
  EXPECT_EQ((*stored)["fileName"], "pic.png");
  EXPECT_EQ((*stored)["mimeType"], "image/png");
  EXPECT_EQ((*stored)["expectedSha256"], std::string(64, 'a'));
  // Three full chunks hold 196608 bytes and the remaining 3392 need a fourth.
  EXPECT_EQ((*stored)["expectedChunks"], 4);
  auto createdAt = ParseRFC3339((*stored)["createdAt"].get<std::string>());
  auto expiresAt = ParseRFC3339((*stored)["expiresAt"].get<std::string>());
  ASSERT_TRUE(createdAt && expiresAt);
  // Exact equality is possible because the fake clock moves just when a test advances it.
  EXPECT_EQ(*createdAt, clock.Now());
  EXPECT_EQ(*expiresAt - *createdAt, std::chrono::hours(24));
  EXPECT_EQ((*made)["expiresAt"], (*stored)["expiresAt"]);
  EXPECT_TRUE(std::filesystem::is_directory(path::Join({uploadsDir(), "active", id, "chunks"})));

  // Done last, since every session created after this point would be refused.
  IngressToolsPeer::setLevel(*service, 1);
  EXPECT_EQ(disk_testing::codeOf(service->ingress().createFileUploadTool("c1", "a.bin", "", 1, "", 0).error()),
            "WRITE_NOT_ALLOWED");
}

// Follows one four-chunk session from refused chunks through out-of-order arrival to completion,
// and then checks what still answers once the session is gone.
TEST_F(IngressToolsTest, ChunksCompletionAndReceipt) {
  const std::string data = patternBytes(200000);
  const std::string id = create(200000, 65536, "data.bin");
  // Returns a view into data, so data must outlive it. substr clips at the end, which makes
  // part(3) 3392 bytes long.
  auto part = [&](int i) { return std::string_view(data).substr(static_cast<size_t>(i) * 65536, 65536); };

  auto shortLast = chunk(id, 3, part(3).substr(0, 3000));
  EXPECT_EQ(codeText(shortLast), "CHUNK_SIZE_MISMATCH: 分块 3 应为 3392 bytes，实际为 3000 bytes");
  // Four chunks have indexes 0 to 3, so -1 and 4 are the nearest invalid values on either side.
  for (int64_t bad : {int64_t{-1}, int64_t{4}}) {
    EXPECT_EQ(codeText(chunk(id, bad, part(0))), "INVALID_CHUNK_INDEX: chunkIndex 超出上传范围") << bad;
  }
  // Called directly because the chunk helper would encode the input and so could not send empty or
  // malformed base64.
  EXPECT_EQ(codeText(service->ingress().uploadFileChunkTool("c1", id, 0, "", "")),
            "INVALID_CHUNK: base64 不是有效的原始分块数据");
  EXPECT_EQ(codeText(service->ingress().uploadFileChunkTool("c1", id, 0, "!!!", "")),
            "INVALID_CHUNK: base64 不是有效的原始分块数据");
  // An upload id becomes a folder name under "active", so ids with a slash or a dot are refused by
  // their form. The well-formed but unknown id below gets as far as the lookup and receives a
  // different code.
  for (const char* badID : {"a/b", "a.b"}) {
    EXPECT_EQ(codeText(chunk(badID, 0, part(0))), "INVALID_UPLOAD: uploadId 格式非法") << badID;
  }
  EXPECT_EQ(codeText(chunk("upload-none", 0, part(0))), "UPLOAD_NOT_FOUND: uploadId 不存在或已完成");
  EXPECT_EQ(codeText(chunk(id, 0, part(0), "c2")), "UPLOAD_CANVAS_MISMATCH: uploadId 不属于当前 Canvas");
  // A chunk whose own digest does not match is not stored. The count of 2 after chunks 3 and 1
  // below confirms that none of these refused attempts at index 0 left anything behind.
  EXPECT_EQ(
      service->ingress().uploadFileChunkTool("c1", id, 0, Base64Encode(part(0)), std::string(64, '0')).error().code(),
      "SHA256_MISMATCH");

  // Out of order; a repeat is accepted as already received; other bytes conflict.
  auto c3 = chunk(id, 3, part(3).substr(0, 3392));
  ASSERT_TRUE(c3.has_value()) << c3.error().text();
  EXPECT_EQ((*c3)["chunkSize"], 3392);
  EXPECT_EQ((*c3)["complete"], false);
  auto c1 = chunk(id, 1, part(1));
  ASSERT_TRUE(c1.has_value());
  EXPECT_EQ((*c1)["receivedChunks"], 2);
  // The total is 68928, the same figure the incomplete-upload message reports just below. That
  // early completion attempt leaves the session usable.
  EXPECT_EQ((*c1)["receivedBytes"], 65536 + 3392);
  EXPECT_EQ(codeText(service->ingress().completeFileUploadTool("c1", id)),
            "UPLOAD_INCOMPLETE: 已收到 2/4 个分块、68928/200000 bytes");
  // Identical bytes for a stored index succeed, so a client can repeat a chunk whose answer it
  // lost.
  auto again = chunk(id, 1, part(1));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["alreadyReceived"], true);
  EXPECT_EQ((*again)["chunkSha256"], SHA256Hex(part(1)));
  // part(2) has the same length as part(1), so the size check passes and the content alone causes
  // the conflict.
  EXPECT_EQ(codeText(chunk(id, 1, part(2))), "CHUNK_CONFLICT: 同一 chunkIndex 已写入不同内容");
  ASSERT_TRUE(chunk(id, 0, part(0)).has_value());
  auto last = chunk(id, 2, part(2));
  ASSERT_TRUE(last.has_value());
  // Completeness depends on the last missing chunk arriving, not on the highest index, which was
  // sent first here.
  EXPECT_EQ((*last)["complete"], true);
  EXPECT_EQ((*last)["receivedBytes"], 200000);
  EXPECT_EQ((*last)["alreadyReceived"], false);

  // The wrong canvas is turned away without using up the session: completion from c1 still
  // succeeds afterwards.
  EXPECT_EQ(codeText(service->ingress().completeFileUploadTool("c2", id)),
            "UPLOAD_CANVAS_MISMATCH: uploadId 不属于当前 Canvas");
  const size_t stagedBefore = stagedCount();
  auto done = service->ingress().completeFileUploadTool("c1", id);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ((*done)["sha256"], SHA256Hex(data));
  EXPECT_EQ((*done)["byteSize"], 200000);
  EXPECT_EQ((*done)["size"], 200000);
  EXPECT_EQ((*done)["fileName"], "data.bin");
  EXPECT_EQ((*done)["alreadyCompleted"], false);
  EXPECT_EQ((*done)["verified"], true);
  const std::string ref = (*done)["managedFileRef"];
  ASSERT_TRUE(std::regex_match(ref, std::regex("staged://file-[0-9a-f]{32}"))) << ref;
  EXPECT_EQ(stagedCount(), stagedBefore + 1);
  EXPECT_EQ(ReadFileOrEmpty(path::Join({stagingDir(), ref.substr(9), "data.bin"})), data);
  EXPECT_FALSE(pathExists(path::Join({uploadsDir(), "active", id})));
  auto receipt = ReadJSONFile(path::Join({uploadsDir(), "completed", id + ".json"}));
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ((*receipt)["canvasId"], "c1");
  // The receipt holds the full output, which lets a repeated completion be answered after the
  // session folder has been removed.
  EXPECT_EQ((*receipt)["output"], *done);

  // Completing again answers the stored output; the session itself is gone.
  auto twice = service->ingress().completeFileUploadTool("c1", id);
  ASSERT_TRUE(twice.has_value()) << twice.error().text();
  // Comparing the whole object with one flag changed shows that the repeat returns the same
  // managedFileRef instead of staging a second copy.
  json expected = *done;
  expected["alreadyCompleted"] = true;
  EXPECT_EQ(*twice, expected);
  // The canvas check still applies to a receipt, while a chunk for the same id finds no active
  // session.
  EXPECT_EQ(codeText(service->ingress().completeFileUploadTool("c2", id)),
            "UPLOAD_CANVAS_MISMATCH: uploadId 不属于当前 Canvas");
  EXPECT_EQ(codeText(chunk(id, 0, part(0))), "UPLOAD_NOT_FOUND: uploadId 不存在或已完成");
  EXPECT_EQ(stagedCount(), stagedBefore + 1);
}

// An expired session can go in two ways: when it is used again, or when another session is
// created. Both are tried here.
TEST_F(IngressToolsTest, ExpiryAndSweep) {
  const std::string data = patternBytes(10);
  const std::string stale = create(10, 65536);
  const std::string kept = create(10, 65536);
  ASSERT_TRUE(chunk(kept, 0, data).has_value());
  // One second past the 24 hours a session lives, counted from its creation.
  clock.Advance(std::chrono::hours(24) + std::chrono::seconds(1));
  // The first use after expiry reports it and deletes the folder, so the identical call two lines
  // later finds nothing.
  EXPECT_EQ(codeText(chunk(kept, 0, data)), "UPLOAD_EXPIRED: 上传会话已过期，请重新创建");
  EXPECT_FALSE(pathExists(path::Join({uploadsDir(), "active", kept})));
  EXPECT_EQ(codeText(chunk(kept, 0, data)), "UPLOAD_NOT_FOUND: uploadId 不存在或已完成");

  // The stale session nobody touched goes when the next session is made; an unreadable one stays.
  WriteFileOrDie(path::Join({uploadsDir(), "active", "upload-broken", "metadata.json"}), "{not json");
  // Makes sure the expiry of the other session did not already remove this one, so the creation
  // below must be what sweeps it.
  ASSERT_TRUE(pathExists(path::Join({uploadsDir(), "active", stale})));
  const std::string fresh = create(10, 65536);
  EXPECT_FALSE(pathExists(path::Join({uploadsDir(), "active", stale})));
  EXPECT_TRUE(pathExists(path::Join({uploadsDir(), "active", fresh})));
  EXPECT_TRUE(pathExists(path::Join({uploadsDir(), "active", "upload-broken"})));
  // A swept session leaves no receipt, so completing it looks the same as completing an unknown
  // id.
  EXPECT_EQ(codeText(service->ingress().completeFileUploadTool("c1", stale)),
            "UPLOAD_NOT_FOUND: uploadId 不存在或已完成");
}

// Three sessions upload the same image in one chunk and differ in the declared digest or type.
// Both are checked at completion, so creation and the chunk succeed even when the declaration is
// wrong.
TEST_F(IngressToolsTest, CompletionChecks) {
  const std::string png = pngBytes(32, 16);
  const size_t stagedBefore = stagedCount();
  // A wrong expected digest leaves no staged folder, and the session stays for another try.
  const std::string wrong = create(static_cast<int64_t>(png.size()), 65536, "p.png", std::string(64, 'b'));
  ASSERT_TRUE(chunk(wrong, 0, png).has_value());
  EXPECT_EQ(service->ingress().completeFileUploadTool("c1", wrong).error().code(), "SHA256_MISMATCH");
  EXPECT_EQ(stagedCount(), stagedBefore);
  EXPECT_TRUE(pathExists(path::Join({uploadsDir(), "active", wrong})));

  // An upper-case expected digest matches; the image size comes from the file's header.
  std::string upper = SHA256Hex(png);
  // toupper is undefined for negative values other than EOF, so a char goes through unsigned char
  // first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string good = create(static_cast<int64_t>(png.size()), 65536, "p.png", upper, "image/png");
  ASSERT_TRUE(chunk(good, 0, png).has_value());
  auto done = service->ingress().completeFileUploadTool("c1", good);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ((*done)["mimeType"], "image/png");
  EXPECT_EQ((*done)["width"], 32);
  EXPECT_EQ((*done)["height"], 16);

  // A declared type other than the detected one.
  const std::string typed = create(static_cast<int64_t>(png.size()), 65536, "p.png", "", "image/jpeg");
  ASSERT_TRUE(chunk(typed, 0, png).has_value());
  EXPECT_EQ(codeText(service->ingress().completeFileUploadTool("c1", typed)),
            "MIME_TYPE_MISMATCH: 声明 MIME image/jpeg，原始字节检测为 image/png");
  // One more than at the start: the successful session staged its file, and the two refused ones
  // left none.
  EXPECT_EQ(stagedCount(), stagedBefore + 1);
}

// Goes through the reasons a batch is refused and then checks that files, temporary names and
// event count are unchanged.
TEST_F(IngressToolsTest, BatchRefusalsWriteNothing) {
  auto staged = IngressToolsPeer::stage(*service, "a.png", pngBytes(4, 4));
  ASSERT_TRUE(staged.has_value()) << staged.error().text();
  const std::string ref = (*staged)["managedFileRef"];
  WriteFileOrDie(root + "/exists.png", "old");
  // Builds a valid mapping from the staged image. Cases below spoil one property of it, so the
  // reported error has a single cause.
  auto mapping = [&](const std::string& target) {
    ct::canvasBatchImportMapping m;
    m.SourceFileRef = ref;
    m.TargetPath = target;
    return m;
  };
  // Leaving overwrite or parents unset passes no choice at all, which is distinct from passing
  // false.
  auto batch = [&](std::vector<ct::canvasBatchImportMapping> maps, std::vector<ct::canvasExternalFile> files = {},
                   std::optional<bool> overwrite = std::nullopt, std::optional<bool> parents = std::nullopt) {
    return service->ingress().batchImportFilesToCanvasTool(CancelToken(), "c1", files, maps, overwrite, parents);
  };
  const size_t before = updates();
  // An empty batch and one of 33 lie just outside the range of 1 to 32. The 33 entries also share
  // one target, so the answer shows that the count is checked before duplicates.
  EXPECT_EQ(codeText(batch({})), "INVALID_BATCH: mappings 数量必须在 1 到 32 之间");
  EXPECT_EQ(codeText(batch(std::vector<ct::canvasBatchImportMapping>(33, mapping("x.png")))),
            "INVALID_BATCH: mappings 数量必须在 1 到 32 之间");
  // No request is ever made for these: the URLs lead nowhere.
  const ct::canvasExternalFile file{"https://127.0.0.1:1/x", "file_1", "", ""};
  EXPECT_EQ(codeText(batch({mapping("x.png")}, {file, file})), "INVALID_BATCH: files 包含重复的 file_id");
  // Both paths clean to a/b.png. Comparing the raw strings would miss that they name one file.
  EXPECT_EQ(codeText(batch({mapping("a/b.png"), mapping("a/./b.png")})),
            "INVALID_BATCH_MAPPING: mappings 不能重复写入同一 targetPath");
  EXPECT_EQ(codeText(batch({mapping("  ")})), "INVALID_BATCH_MAPPING: targetPath 不能为空");
  auto both = mapping("x.png");
  both.FileID = "file_1";
  EXPECT_EQ(codeText(batch({both}, {file})), "INVALID_BATCH_MAPPING: 每个 mapping 必须且只能提供 fileId 或 sourceFileRef");
  auto neither = mapping("x.png");
  // A reference of blanks counts as absent, so this mapping has no source.
  neither.SourceFileRef = " ";
  EXPECT_EQ(codeText(batch({neither})), "INVALID_BATCH_MAPPING: 每个 mapping 必须且只能提供 fileId 或 sourceFileRef");
  auto unknown = mapping("x.png");
  unknown.SourceFileRef.clear();
  unknown.FileID = "file_2";
  EXPECT_EQ(codeText(batch({unknown}, {file})), "INVALID_BATCH_MAPPING: mapping.fileId 在 files 中不存在");

  // An existing target without overwrite stops the batch before any write, also when the
  // batch allows it and the mapping does not.
  EXPECT_EQ(codeText(batch({mapping("new.png"), mapping("exists.png")})), "FILE_ALREADY_EXISTS: 目标文件已存在: exists.png");
  // The mapping's own setting outweighs the batch's overwrite of true.
  auto refused = mapping("exists.png");
  refused.Overwrite = false;
  EXPECT_EQ(codeText(batch({mapping("new.png"), refused}, {}, true)), "FILE_ALREADY_EXISTS: 目标文件已存在: exists.png");
  // With parents set to false the missing folder is an error instead of being created.
  EXPECT_EQ(codeText(batch({mapping("missing/x.png")}, {}, std::nullopt, false)),
            "INVALID_TARGET_PATH: 目标目录不存在: missing/x.png");
  ASSERT_TRUE(MkdirAll(root + "/folder.png", 0755));
  // Overwrite permits replacing a file, not a folder.
  EXPECT_EQ(codeText(batch({mapping("folder.png")}, {}, true)), "INVALID_TARGET_PATH: 目标路径是目录: folder.png");
  // new.png was a valid first entry in two of the refused batches. Its absence shows that every
  // target is checked before the first one is written.
  EXPECT_FALSE(pathExists(root + "/new.png"));
  EXPECT_EQ(ReadFileOrEmpty(root + "/exists.png"), "old");
  for (const auto& e : std::filesystem::directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(HasSuffix(name, ".part") || HasSuffix(name, ".backup")) << name;
  }
  EXPECT_EQ(updates(), before);

  // A chat canvas keeps its sources: a batch naming chat.json is refused, nothing written.
  const CanvasProject wa = addWebProject("wa1", "whatsapp", dir.Sub("wa1"));
  auto chat = service->ingress().batchImportFilesToCanvasTool(
      CancelToken(), "wa1", {}, {mapping("analysis.html"), mapping("chat.json")}, true, {});
  ASSERT_FALSE(chat);
  EXPECT_EQ(disk_testing::codeOf(chat.error()), "WRITE_NOT_ALLOWED");
  // The one target a chat canvas does accept is not written either, because the refusal covers the
  // whole batch.
  EXPECT_FALSE(pathExists(wa.rootPath + "/analysis.html"));
  EXPECT_FALSE(pathExists(wa.rootPath + "/chat.json"));

  // Payloads of 150 MiB and 60 MiB: the total is refused once the second is prepared.
  const std::string big = path::Join({path::Dir(service->rootDir()), "staging", "big"});
  // Each file is under the limit alone, but 157286400 + 62914560 = 220200960 bytes exceeds
  // 209715200.
  for (const auto& [name, size] : {std::pair<std::string, off_t>{"a.mp4", 150 << 20}, {"b.mp4", 60 << 20}}) {
    WriteFileOrDie(path::Join({big, name, name}), "");
    // Extends the empty file to its full size without writing the data, which keeps the test
    // quick.
    ASSERT_EQ(::truncate(path::Join({big, name, name}).c_str(), size), 0);
  }
  ct::canvasBatchImportMapping m1 = mapping("v1.mp4");
  m1.SourceFileRef = path::Join({big, "a.mp4", "a.mp4"});
  ct::canvasBatchImportMapping m2 = mapping("v2.mp4");
  m2.SourceFileRef = path::Join({big, "b.mp4", "b.mp4"});
  EXPECT_EQ(codeText(batch({m1, m2})), "FILE_TOO_LARGE: 批量文件总量超过 209715200 bytes");
  EXPECT_FALSE(pathExists(root + "/v1.mp4"));
}

// Covers a successful batch, a batch that fails half way and is undone, and targets that are
// symbolic links.
TEST_F(IngressToolsTest, BatchWritesSortsAndRollsBack) {
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>";
  auto svgRef = IngressToolsPeer::stage(*service, "pic.svg", svg);
  auto pngRef = IngressToolsPeer::stage(*service, "pic.png", pngBytes(8, 4));
  ASSERT_TRUE(svgRef && pngRef);
  auto mapping = [&](const json& staged, const std::string& target) {
    ct::canvasBatchImportMapping m;
    m.SourceFileRef = staged["managedFileRef"];
    m.TargetPath = target;
    return m;
  };
  WriteFileOrDie(root + "/b/old.png", "previous");
  const size_t before = updates();
  // The mappings are given in the order z, b, a, while the answer is expected sorted by path.
  auto done = service->ingress().batchImportFilesToCanvasTool(
      CancelToken(), "c1", {},
      {mapping(*svgRef, "z/pic.svg"), mapping(*pngRef, "b/old.png"), mapping(*pngRef, "a.png")}, true, std::nullopt);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  // Three files written in one batch announce a single workspace update.
  EXPECT_EQ(updates(), before + 1);
  EXPECT_EQ((*done)["count"], 3);
  EXPECT_EQ((*done)["canvasId"], "c1");
  EXPECT_EQ((*done)["verified"], true);
  const json& items = (*done)["items"];
  std::vector<std::string> paths;
  for (const auto& item : items) paths.push_back(item["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.png", "b/old.png", "z/pic.svg"}));
  EXPECT_EQ(items[0]["created"], true);
  EXPECT_EQ(items[1]["overwritten"], true);
  EXPECT_EQ(items[1]["created"], false);
  EXPECT_EQ(items[1]["width"], 8);
  // The source was a staged reference, so there is no external file id to report.
  EXPECT_EQ(items[1]["fileId"], "");
  // The SVG keeps its exact bytes, script and all.
  EXPECT_EQ(ReadFileOrEmpty(root + "/z/pic.svg"), svg);
  EXPECT_EQ(items[2]["sha256"], SHA256Hex(svg));
  EXPECT_EQ(items[2]["originalBytesPreserved"], true);
  EXPECT_EQ(ReadFileOrEmpty(root + "/b/old.png"), pngBytes(8, 4));

  // The third rename fails: the two files moved before are back as they were.
  WriteFileOrDie(root + "/x1.png", "one");
  // Replacing x1.png means moving the old file aside as well as moving the new one in, so together
  // with x2.png the batch reaches a third rename. The failure therefore comes after x1.png has
  // been touched.
  IngressToolsPeer::setBatchRenameHook(*service, [](int n) -> Status {
    if (n == 3) return Fail("injected rename failure");
    return Ok();
  });
  auto failed = service->ingress().batchImportFilesToCanvasTool(
      CancelToken(), "c1", {}, {mapping(*pngRef, "x1.png"), mapping(*pngRef, "x2.png")}, true, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "injected rename failure");
  EXPECT_EQ(ReadFileOrEmpty(root + "/x1.png"), "one");
  EXPECT_FALSE(pathExists(root + "/x2.png"));
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(HasSuffix(name, ".part") || HasSuffix(name, ".backup")) << name;
  }
  // The rolled-back batch sends no event, so the count stands where the successful one left it.
  EXPECT_EQ(updates(), before + 1);
  // The hook stays installed until cleared and could otherwise fail the batches below.
  IngressToolsPeer::setBatchRenameHook(*service, nullptr);

  // A link standing at a target is moved aside as the link, never written through (one that
  // leads out of the project is refused by the path check before anything is written).
  WriteFileOrDie(root + "/inside.txt", "keep");
  // The link's destination is inside the project, so the path check lets it through and the
  // replacement step itself is exercised.
  ASSERT_EQ(::symlink((root + "/inside.txt").c_str(), (root + "/link.png").c_str()), 0);
  auto linked = service->ingress().batchImportFilesToCanvasTool(CancelToken(), "c1", {}, {mapping(*pngRef, "link.png")},
                                                                true, std::nullopt);
  ASSERT_TRUE(linked.has_value()) << linked.error().text();
  EXPECT_EQ(ReadFileOrEmpty(root + "/inside.txt"), "keep");
  struct stat st {};
  // lstat looks at the entry itself. stat would follow a surviving link and report a regular file
  // in either case.
  ASSERT_EQ(::lstat((root + "/link.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  WriteFileOrDie(dir.Sub("outside.txt"), "keep");
  ASSERT_EQ(::symlink(dir.Sub("outside.txt").c_str(), (root + "/out.png").c_str()), 0);
  auto out = service->ingress().batchImportFilesToCanvasTool(CancelToken(), "c1", {}, {mapping(*pngRef, "out.png")},
                                                             true, std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), "INVALID_TARGET_PATH");
  EXPECT_EQ(ReadFileOrEmpty(dir.Sub("outside.txt")), "keep");
}

// Covers the single-file import: the source check, SVG handling, refusal to overwrite, and the
// check repeated under the lock.
TEST_F(IngressToolsTest, ImportFileChecksGuardAndRecheck) {
  ct::canvasImportFileInput both;
  both.CanvasID = "c1";
  both.SourceFileRef = "staged://x";
  both.ExternalFile = ct::canvasExternalFile{"https://127.0.0.1:1/x", "f", "", ""};
  both.TargetPath = "a.png";
  ct::canvasImportFileInput neither = both;
  neither.SourceFileRef = "   ";
  neither.ExternalFile.reset();
  // With writing disallowed, the source error must still be the answer. That fixes the order: the
  // shape of the input is checked before the permission level.
  IngressToolsPeer::setLevel(*service, 1);
  for (const auto* in : {&both, &neither}) {
    EXPECT_EQ(codeText(service->ingress().importFileToCanvasToolContext(CancelToken(), *in)),
              "INVALID_FILE_REF: 必须且只能提供 sourceFileRef 或 externalFile");
  }
  IngressToolsPeer::setLevel(*service, 5);

  const std::string svg = "<svg onload=\"x()\"><script>bad()</script><rect/></svg>";
  auto staged = IngressToolsPeer::stage(*service, "pic.svg", svg);
  ASSERT_TRUE(staged.has_value());
  ct::canvasImportFileInput in;
  in.SourceFileRef = (*staged)["managedFileRef"];
  in.TargetPath = "img/pic.svg";
  const size_t before = updates();
  // No canvas id: the current project (c2, added last) is used and answered.
  auto done = service->ingress().importFileToCanvasToolContext(CancelToken(), in);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ((*done)["canvasId"], "c2");
  // A staged SVG is sanitised when the caller says nothing. An external one is kept as it is by
  // default, as the download test shows.
  EXPECT_EQ((*done)["sanitizedSvg"], true);
  EXPECT_EQ((*done)["created"], true);
  EXPECT_EQ(updates(), before + 1);
  EXPECT_EQ(codeText(service->ingress().importFileToCanvasToolContext(CancelToken(), in)),
            "FILE_ALREADY_EXISTS: 目标文件已存在，请设置 overwrite=true 后重试");
  in.TargetPath = "img/raw.svg";
  in.SanitizeSvg = false;
  auto raw = service->ingress().importFileToCanvasToolContext(CancelToken(), in);
  ASSERT_TRUE(raw.has_value());
  // The canvas id is still empty, so the file lands in c2's folder.
  EXPECT_EQ(ReadFileOrEmpty(other.rootPath + "/img/raw.svg"), svg);

  // A chat canvas takes only analysis.html.
  addWebProject("wc1", "wechat", dir.Sub("wc1"));
  in.CanvasID = "wc1";
  in.TargetPath = "chat.json";
  EXPECT_EQ(disk_testing::codeOf(service->ingress().importFileToCanvasToolContext(CancelToken(), in).error()),
            "WRITE_NOT_ALLOWED");

  // The project moves between loading and the lock: nothing is written, the call may retry.
  in.CanvasID = "c1";
  in.TargetPath = "moved.svg";
  const std::string elsewhere = dir.Sub("elsewhere");
  ASSERT_TRUE(MkdirAll(elsewhere, 0755));
  // This step comes before the operation takes the service lock, which is why the hook can call
  // setRoot, which takes that lock itself.
  IngressToolsPeer::setDiskStepHook(*service, [&](std::string_view stage) {
    if (stage == "ingress-before-lock") IngressToolsPeer::setRoot(*service, "c1", elsewhere);
  });
  auto moved = service->ingress().importFileToCanvasToolContext(CancelToken(), in);
  // The hook holds a reference to the local variable elsewhere, so it has to be removed before
  // this test returns.
  IngressToolsPeer::setDiskStepHook(*service, nullptr);
  ASSERT_FALSE(moved);
  EXPECT_EQ(disk_testing::codeOf(moved.error()), "CANVAS_DIRECTORY_CHANGED");
  auto record = canvas_tools::asCanvasMCPError(moved.error());
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->Retryable);
  // Neither the folder seen at loading nor the new one may receive the file.
  EXPECT_FALSE(pathExists(root + "/moved.svg"));
  EXPECT_FALSE(pathExists(elsewhere + "/moved.svg"));
}

// Adds a loopback HTTPS server with a PNG and an SVG to the base fixture. The two required
// programs are checked before anything is set up.
class IngressDownloadTest : public IngressToolsTest {
 protected:
  void SetUp() override {
    QUARNEL_REQUIRE_PROGRAM("node");
    QUARNEL_REQUIRE_PROGRAM("openssl");
    IngressToolsTest::SetUp();
    png = pngBytes(20, 10);
    svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>x()</script></svg>";
    WriteFileOrDie(files.Sub("pic.png"), png);
    WriteFileOrDie(files.Sub("pic.svg"), svg);
    std::string err;
    server = quarnel::testing::HttpsFixtureServer::Start(tls.path(), files.path(), err);
    ASSERT_NE(server, nullptr) << err;
    // Points the service at the server's own CA file, so that its downloads accept the certificate
    // of this server.
    IngressToolsPeer::setCAFile(*service, server->caFile());
  }
  ct::canvasExternalFile external(const std::string& route, const std::string& mime, const std::string& name) {
    // The file id is padded on purpose: answers are expected to carry the trimmed "file_abc".
    return ct::canvasExternalFile{server->URL(route), " file_abc ", mime, name};
  }
  TempDir files;
  TempDir tls;
  std::string png;
  std::string svg;
  // Declared after the two temporary folders. Members are destroyed in reverse order, so the
  // server goes before the folders it was started on.
  std::unique_ptr<quarnel::testing::HttpsFixtureServer> server;
};

// Runs the three ways of fetching by URL: staging an external file, importing it into a canvas,
// and downloading directly. They differ in defaults for overwriting and in which expectations they
// take.
TEST_F(IngressDownloadTest, StageImportAndDownload) {
  // The staging folders as an earlier version left them, readable by everyone, under a
  // umask that lets everyone read.
  const std::string stagingRoot = path::Dir(stagingDir());
  ASSERT_TRUE(MkdirAll(stagingDir(), 0755));
  // The mode passed to MkdirAll is reduced by the umask and does not affect folders that already
  // exist, so it is set explicitly.
  for (const auto& d : {stagingRoot, stagingDir()}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  // The umask belongs to the whole process. It is restored right after the call, before an
  // assertion that could end the test early and leave it changed for others.
  const mode_t oldMask = ::umask(0022);
  // Staging through two redirects; the size and digest expectations.
  auto staged =
      service->ingress().stageExternalFileTool(CancelToken(), "c1", external("/chain/2/files/pic.png", "image/png", ""),
                                               0, static_cast<int64_t>(png.size()), SHA256Hex(png));
  ::umask(oldMask);
  ASSERT_TRUE(staged.has_value()) << staged.error().text();
  // The staged file is the user's alone, in folders that are too.
  auto modeOf = [](const std::string& p) {
    struct stat st {};
    // The mask keeps the permission bits and drops the file type. A missing path gives 0, which
    // matches none of the expected modes.
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
  };
  const std::string stagedDir = path::Join({stagingDir(), (*staged)["managedFileRef"].get<std::string>().substr(9)});
  // No name was supplied, so a default one with the extension of the detected type is used instead
  // of pic.png from the address.
  EXPECT_EQ(ReadFileOrEmpty(path::Join({stagedDir, "external-file.png"})), png);
  EXPECT_EQ(modeOf(path::Join({stagedDir, "external-file.png"})), 0600u);
  for (const auto& d : {stagingRoot, stagingDir(), stagedDir}) EXPECT_EQ(modeOf(d), 0700u) << d;
  EXPECT_EQ((*staged)["fileName"], "external-file.png");
  EXPECT_EQ((*staged)["sourceFileId"], "file_abc");
  EXPECT_EQ((*staged)["staged"], true);
  EXPECT_EQ((*staged)["width"], 20);
  // Expects 5 bytes where the server sends 46.
  EXPECT_EQ(codeText(service->ingress().stageExternalFileTool(CancelToken(), "c1", external("/files/pic.png", "", ""),
                                                              0, 5, "")),
            fmt::format("SIZE_MISMATCH: 期望 5 bytes，实际为 {} bytes", png.size()));

  // An external SVG is kept byte for byte unless asked otherwise.
  ct::canvasImportFileInput in;
  in.CanvasID = "c1";
  in.ExternalFile = external("/files/pic.svg", "image/svg+xml", "pic.svg");
  in.TargetPath = "pic.svg";
  auto kept = service->ingress().importFileToCanvasToolContext(CancelToken(), in);
  ASSERT_TRUE(kept.has_value()) << kept.error().text();
  EXPECT_EQ(ReadFileOrEmpty(root + "/pic.svg"), svg);
  EXPECT_EQ((*kept)["originalBytesPreserved"], true);
  EXPECT_EQ((*kept)["sanitizedSvg"], false);
  EXPECT_EQ((*kept)["sourceFileId"], "file_abc");
  EXPECT_EQ((*kept)["sourceUrl"], "");  // the temporary URL is never answered
  in.TargetPath = "clean.svg";
  in.SanitizeSvg = true;
  auto cleaned = service->ingress().importFileToCanvasToolContext(CancelToken(), in);
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_EQ((*cleaned)["sanitizedSvg"], true);
  // The declared type is the expected one when none is given.
  in.ExternalFile = external("/files/pic.svg", "image/png", "x.png");
  in.TargetPath = "x.png";
  // The bytes are an SVG and the caller declared a PNG. The target's .png ending does not help,
  // since the content decides.
  EXPECT_EQ(service->ingress().importFileToCanvasToolContext(CancelToken(), in).error().code(), "MIME_TYPE_MISMATCH");

  // Downloads: replace by default, integrity, the URL as given.
  WriteFileOrDie(root + "/d.png", "old");
  // The surrounding blanks must be gone from the answer, which also has to show this address and
  // not the one it redirects to.
  const std::string url = "  " + server->URL("/chain/1/files/pic.png") + " ";
  auto d =
      service->ingress().downloadFileToCanvasTool(CancelToken(), "c1", url, "d.png", std::nullopt, "", std::nullopt, 0);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  // Comparing the whole object also fails if a field is added, not just if one changes.
  EXPECT_EQ(*d, (json{{"url", server->URL("/chain/1/files/pic.png")},
                      {"path", "d.png"},
                      {"size", png.size()},
                      {"sha256", SHA256Hex(png)},
                      {"integrity", "unchecked"},
                      {"contentType", "image/png"},
                      {"canvasId", "c1"}}));
  EXPECT_EQ(ReadFileOrEmpty(root + "/d.png"), png);
  auto verified = service->ingress().downloadFileToCanvasTool(CancelToken(), "c1", url, "d.png", std::nullopt,
                                                              SHA256Hex(png), std::nullopt, 0);
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ((*verified)["integrity"], "verified");
  auto wrong = service->ingress().downloadFileToCanvasTool(CancelToken(), "c1", url, "e.png", std::nullopt,
                                                           std::string(64, 'c'), std::nullopt, 0);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), "SHA256_MISMATCH");
  // The digest is compared before the target is created, or the file is removed again; either way
  // nothing may remain at e.png.
  EXPECT_FALSE(pathExists(root + "/e.png"));
  ct::canvasImportURLToolInput u;
  u.CanvasID = "c1";
  u.URL = server->URL("/files/pic.png");
  u.TargetPath = "d.png";
  // Unlike the direct download, importing by URL does not replace an existing file unless asked,
  // so the d.png written above blocks it.
  EXPECT_EQ(service->ingress().importURLToCanvasTool(CancelToken(), u).error().code(), "FILE_ALREADY_EXISTS");

  // On a chat canvas the guard answers before any request.
  addWebProject("wa2", "whatsapp", dir.Sub("wa2"));
  u.CanvasID = "wa2";
  u.URL = server->URL("/files/never-asked.png");
  EXPECT_EQ(disk_testing::codeOf(service->ingress().importURLToCanvasTool(CancelToken(), u).error()),
            "WRITE_NOT_ALLOWED");
  // Lowered at the end because it would stop the writes tested above.
  IngressToolsPeer::setLevel(*service, 1);
  auto readOnly =
      service->ingress().downloadFileToCanvasTool(CancelToken(), "c1", url, "f.png", std::nullopt, "", std::nullopt, 0);
  ASSERT_FALSE(readOnly);
  // The refusal of a direct download has to mention import_url_to_canvas, so the test searches the
  // message for that name and leaves the rest of the wording free.
  EXPECT_NE(messageOf(readOnly.error()).find("import_url_to_canvas"), std::string::npos) << messageOf(readOnly.error());
}

}  // namespace
}  // namespace quarnel::canvas
