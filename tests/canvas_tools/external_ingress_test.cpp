// The plain rules of external file ingress (names, digests, session records, chunk counts,
// image sizes from files) and the download of a client-managed file from a real loopback HTTPS
// server: redirects, statuses, limits, types and the User-Agent it sends.
#include "canvas_tools/external_ingress.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "base/paths.h"
#include "base/strings.h"
#include "testlib/https_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::canvas_tools {
namespace {

using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

std::string codeOf(const Error& e) { return e.code(); }

// A PNG header of the given size (signature and IHDR; nothing a decoder needs beyond that).
std::string pngHeader(uint32_t width, uint32_t height) {
  // Byte counts are passed wherever a literal could hold NULs. Built from a plain C string, the
  // next piece would stop at its first zero byte and add nothing.
  std::string png("\x89PNG\r\n\x1a\n", 8);
  // The length field 0x0d is 13, the size of the IHDR data: 4 bytes of width, 4 of height and the
  // 5 single-byte fields appended after them.
  png.append(std::string("\0\0\0\x0dIHDR", 8));
  for (uint32_t v : {width, height}) {
    // PNG integers are big-endian, so the highest byte goes first: 640 is 0x280 and becomes 00 00
    // 02 80.
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  png.append(std::string("\x08\x06\0\0\0", 5));
  // Plain text stands where the chunk's CRC belongs, so these headers suit only code that reads
  // the size without checking the CRC.
  png.append("crc-and-more-bytes");
  return png;
}

TEST(ExternalIngressRules, FileNamesAndDigestFormat) {
  struct Case {
    std::string name;
    std::string mime;
    std::string want;
  };
  // The last path element of the trimmed name wins and keeps its own extension even when the type
  // disagrees, as photo.jpg with image/png shows. A name that is blank, a dot name, a bare slash
  // or contains a NUL is dropped whole for "external-file" plus an extension taken from the type,
  // ignoring case and parameters, or .bin if the type gives none. The count 9 keeps the NUL inside
  // the "evil" name.
  const std::vector<Case> cases = {
      {"photo.jpg", "image/png", "photo.jpg"},
      {"  a/b/photo.png ", "", "photo.png"},
      {"", "image/png", "external-file.png"},
      {"   ", "Image/PNG; q=1", "external-file.png"},
      {".", "text/html", "external-file.html"},
      {"..", "", "external-file.bin"},
      {"/", "application/x-unknown-thing", "external-file.bin"},
      {std::string("evil\0.png", 9), "image/png", "external-file.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(canvasExternalFilename(c.name, c.mime), c.want) << c.name;

  // The digest is optional, so blank text passes; a given one may mix upper and lower case.
  for (const char* ok : {"", "   ", "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789"}) {
    EXPECT_TRUE(canvasValidateSHA256Format(ok)) << ok;
  }
  // The last entry has the full 64 characters and fails only on its leading g, so the alphabet is
  // checked as well as the length.
  for (const char* bad : {"xyz", "abcd", "g123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}) {
    auto st = canvasValidateSHA256Format(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().text(), "INVALID_SHA256: expectedSha256 必须是 64 位十六进制 SHA-256");
  }

  EXPECT_TRUE(canvasValidateExternalFile("HTTPS://host/x", "file_1", "", ""));
  EXPECT_EQ(canvasValidateExternalFile("https://host/x", "  ", "", "").error().text(),
            "INVALID_EXTERNAL_FILE: externalFile.file_id 不能为空");
  for (const char* url : {"http://host/x", "", "https://", "ftp://host/x", "https:///path"}) {
    auto st = canvasValidateExternalFile(url, "file_1", "", "");
    ASSERT_FALSE(st) << url;
    EXPECT_EQ(st.error().text(),
              "INVALID_EXTERNAL_FILE: externalFile.download_url 必须是 ChatGPT 提供的 HTTPS 临时下载地址")
        << url;
  }
  // A caller can lower the limit but not raise it: zero, negative and too large values all become
  // the maximum. The download tests rely on this when they pass 0 or -1.
  EXPECT_EQ(canvasExternalByteLimit(0), kCanvasExternalMaxBytes);
  EXPECT_EQ(canvasExternalByteLimit(-1), kCanvasExternalMaxBytes);
  EXPECT_EQ(canvasExternalByteLimit(kCanvasExternalMaxBytes + 1), kCanvasExternalMaxBytes);
  EXPECT_EQ(canvasExternalByteLimit(10), 10);
}

TEST(ExternalIngressRules, SessionRecordIdsChunksAndImageSizes) {
  // The numbers agree with each other: 200000 bytes in chunks of 65536 make three full chunks
  // (196608 bytes) and a fourth of 3392.
  canvasExternalUploadMetadata m;
  m.UploadID = "upload-1";
  m.CanvasID = "c1";
  m.FileName = "a.png";
  m.ByteSize = 200000;
  m.ChunkSize = 65536;
  m.ExpectedChunks = 4;
  m.CreatedAt = "2027-01-15T08:00:00Z";
  m.ExpiresAt = "2027-01-16T08:00:00Z";
  // Empty type and digest are left out; the keys keep the file's order.
  EXPECT_EQ(EncodeJSON(canvasExternalUploadMetadataJSON(m), -1),
            R"({"uploadId":"upload-1","canvasId":"c1","fileName":"a.png","byteSize":200000,"chunkSize":65536,)"
            R"("expectedChunks":4,"createdAt":"2027-01-15T08:00:00Z","expiresAt":"2027-01-16T08:00:00Z"})");
  m.MIMEType = "image/png";
  m.ExpectedSHA256 = std::string(64, 'a');
  // The result must stay an ordered_json, because plain json sorts its keys and would hide the
  // written order.
  const ordered_json full = canvasExternalUploadMetadataJSON(m);
  std::vector<std::string> keys;
  for (const auto& [k, v] : full.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"uploadId", "canvasId", "fileName", "mimeType", "byteSize",
                                            "expectedSha256", "chunkSize", "expectedChunks", "createdAt",
                                            "expiresAt"}));
  // Going through plain json loses the key order, so this also shows that the parser finds fields
  // by name.
  auto back = canvasParseExternalUploadMetadata(json::parse(full.dump()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->ExpectedChunks, 4);
  EXPECT_EQ(back->MIMEType, "image/png");

  TempDir dir;
  // Outer spaces are trimmed before the id is checked, while the inner space in "a b" below is
  // refused.
  EXPECT_EQ(*canvasExternalUploadDirIn(dir.path(), " up_load-1 "),
            path::Join({dir.path(), "external_uploads", "active", "up_load-1"}));
  EXPECT_EQ(*canvasExternalUploadReceiptPathIn(dir.path(), "u1"),
            path::Join({dir.path(), "external_uploads", "completed", "u1.json"}));
  // The id becomes a path element, so separators and dots are refused; otherwise ".." could lead
  // out of the active folder.
  for (const char* bad : {"a/b", "a.b", "", "..", "a b"}) {
    auto p = canvasExternalUploadDirIn(dir.path(), bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().text(), "INVALID_UPLOAD: uploadId 格式非法");
  }
  // Zero padding to eight digits makes the order of names equal to the order of indexes.
  EXPECT_EQ(canvasUploadChunkName(0), "00000000.chunk");
  EXPECT_EQ(canvasUploadChunkName(49), "00000049.chunk");

  // Only ".chunk" entries that are no folder count; ".part" files never do.
  const std::string session = dir.Sub("session");
  WriteFileOrDie(session + "/chunks/00000000.chunk", "abc");
  WriteFileOrDie(session + "/chunks/00000001.chunk", "de");
  WriteFileOrDie(session + "/chunks/00000002.chunk.part", "half");
  // A folder with a valid chunk name: counting by name alone would give 3 instead of 2.
  ASSERT_TRUE(MkdirAll(session + "/chunks/00000003.chunk", 0755));
  auto counted = canvasCountUploadChunks(session);
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(counted->count, 2);
  EXPECT_EQ(counted->bytes, 5);
  auto assembled = canvasAssembleUploadChunks(session, 2, dir.Sub("out.bin"));
  ASSERT_TRUE(assembled.has_value()) << assembled.error().text();
  EXPECT_EQ(assembled->bytes, 5);
  // The digest proves the order of joining. "deabc" would also have 5 bytes, but another hash.
  EXPECT_EQ(assembled->sha256, SHA256Hex("abcde"));
  EXPECT_FALSE(canvasAssembleUploadChunks(session, 3, dir.Sub("out2.bin")));  // chunk 2 is missing

  // Image sizes from the file header, JPEG frames after a long metadata segment included.
  WriteFileOrDie(dir.Sub("p.png"), pngHeader(640, 480));
  EXPECT_EQ(canvasImageDimensionsFromFile(dir.Sub("p.png")), (std::pair<int, int>{640, 480}));
  // A JPEG segment length counts its own two bytes, so FF FF (65535) leaves 65533 bytes of
  // payload. Three such segments put the frame header at offset 2 + 3 * 65537 = 196613, so a
  // reader that looks only at a short prefix would miss it.
  std::string jpeg("\xFF\xD8", 2);
  for (int i = 0; i < 3; ++i) {  // three APP segments of 65533 bytes each
    jpeg.append("\xFF\xE1\xFF\xFF", 4);
    jpeg.append(std::string(65533, 'x'));
  }
  // The frame header stores height before width: 01 2C is 300 and 00 C8 is 200, while the expected
  // pair is width first.
  jpeg.append(std::string("\xFF\xC0\x00\x11\x08\x01\x2C\x00\xC8\x03", 10));  // 200 x 300
  jpeg.append(std::string(64, '\0'));
  WriteFileOrDie(dir.Sub("p.jpg"), jpeg);
  EXPECT_EQ(canvasImageDimensionsFromFile(dir.Sub("p.jpg")), (std::pair<int, int>{200, 300}));
  WriteFileOrDie(dir.Sub("t.txt"), "hello");
  // Unknown content and an unreadable path both give 0 x 0 rather than an error, so callers must
  // treat zero as "size not known".
  EXPECT_EQ(canvasImageDimensionsFromFile(dir.Sub("t.txt")), (std::pair<int, int>{0, 0}));
  EXPECT_EQ(canvasImageDimensionsFromFile(dir.Sub("missing")), (std::pair<int, int>{0, 0}));
  EXPECT_EQ(*canvasReadFilePrefix(dir.Sub("t.txt"), 3), "hel");
  EXPECT_EQ(*canvasReadFilePrefix(dir.Sub("t.txt"), 4096), "hello");
}

TEST(ExternalIngressRules, SyncedWriteAndMetadata) {
  TempDir dir;
  const std::string p = dir.Sub("x.bin");
  ASSERT_TRUE(canvasWriteBytesSynced(p, "first"));
  // The second text is shorter on purpose: without truncation the file would read "2ndst".
  ASSERT_TRUE(canvasWriteBytesSynced(p, "2nd"));
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(p), "2nd");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The write bits of group and others are masked out on both sides, so 0644 and 0664 both pass,
  // but 0600 does not.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
  EXPECT_FALSE(canvasWriteBytesSynced(dir.Sub("no/such/dir/x"), "a"));

  canvasImportedPayload payload;
  // No width or height is set on the payload; the 3 and 2 expected below come from these header
  // bytes.
  payload.Data = pngHeader(3, 2);
  payload.Size = static_cast<int64_t>(payload.Data.size());
  payload.SHA256 = SHA256Hex(payload.Data);
  payload.MIMEType = "image/png";
  // This flag is what turns originalBytesPreserved to false, since sanitizing means the stored
  // bytes may differ from those received.
  payload.SanitizedSVG = true;
  EXPECT_EQ(canvasIngressMetadata(payload), (json{{"byteSize", payload.Size},
                                                  {"size", payload.Size},
                                                  {"mimeType", "image/png"},
                                                  {"sha256", payload.SHA256},
                                                  {"width", 3},
                                                  {"height", 2},
                                                  {"verified", true},
                                                  {"originalBytesPreserved", false}}));
}

// Gives each test its own folder and HTTPS server. Members are destroyed in reverse order, so
// server_ must stay declared after tmp_: it then goes away while the folder it serves from still
// exists.
class ExternalDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARNEL_REQUIRE_PROGRAM("node");
    QUARNEL_REQUIRE_PROGRAM("openssl");
    png_ = pngHeader(16, 8);
    WriteFileOrDie(tmp_.Sub("files/pic.png"), png_);
    WriteFileOrDie(tmp_.Sub("files/photo.jpg"), std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg-ish");
    std::string err;
    server_ = testing::HttpsFixtureServer::Start(tmp_.Sub("tls"), tmp_.Sub("files"), err);
    ASSERT_NE(server_, nullptr) << err;
  }
  Result<canvasImportedPayload> load(const std::string& path, int64_t limit = 0, const std::string& mime = "",
                                     const std::string& name = "", const std::string& fileID = "file_1") {
    return canvasLoadExternalFile(CancelToken(), limit, server_->URL(path), fileID, mime, name, server_->caFile());
  }
  // Fetches the server's own request log. A failed fetch or unparsable body gives an empty array,
  // so a test should check the size before it trusts a loop over the entries. Reading the log must
  // not add to it, or the before and after comparison below would not hold.
  json requests() {
    net::ClientRequest req;
    req.url = server_->URL("/requests");
    req.ca_file = server_->caFile();
    auto resp = net::DoRequest(req);
    if (!resp) return json::array();
    return ParseJSON(resp->body).value_or(json::array());
  }
  TempDir tmp_;
  std::string png_;
  std::unique_ptr<testing::HttpsFixtureServer> server_;
};

TEST_F(ExternalDownloadTest, RedirectsStatusesAndUserAgent) {
  // Four redirects pass; the payload is named and typed from the bytes.
  auto ok = load("/chain/4/files/pic.png", 0, "image/png; x=y", "");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->Name, "external-file.png");
  EXPECT_EQ(ok->Data, png_);
  EXPECT_EQ(ok->SHA256, SHA256Hex(png_));
  EXPECT_EQ(ok->MIMEType, "image/png");
  EXPECT_TRUE(ok->SourceURL.empty());  // the temporary URL is kept nowhere
  EXPECT_TRUE(ok->FinalURL.empty());

  // Too many redirects and a step down to plain HTTP share this one text, whereas an HTTP error
  // status is reported with its code.
  const std::string unavailable = "EXTERNAL_FILE_DOWNLOAD_FAILED: 临时下载地址不可用、已过期或重定向不安全";
  auto fifth = load("/chain/5/files/pic.png");
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().text(), unavailable);
  auto toHTTP = load("/to-http/files/pic.png");
  ASSERT_FALSE(toHTTP);
  EXPECT_EQ(toHTTP.error().text(), unavailable);
  auto missing = load("/files/none.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "EXTERNAL_FILE_DOWNLOAD_FAILED: 临时下载地址返回 404 Not Found");

  // Every hop carried the ingress User-Agent; the refused plain-HTTP hop was never requested.
  const json seen = requests();
  ASSERT_GE(seen.size(), 5u);
  int chainHops = 0;
  for (const auto& r : seen) {
    EXPECT_EQ(r["userAgent"], "Quarnel-External-Asset-Ingress/1.0") << r.dump();
    if (HasPrefix(r["path"].get<std::string>(), "/chain/")) ++chainHops;
  }
  // The longer chain is refused at its fifth redirect, before a sixth request goes out, so it adds
  // 5 as well.
  EXPECT_EQ(chainHops, 5 + 5);  // the passing chain's 5 hops, the refused chain's first 5

  // A check failure makes no request at all.
  const size_t before = requests().size();
  // The error code shows that the check refused this URL: it points at another port, so an attempt
  // would not appear in this server's log.
  EXPECT_EQ(codeOf(canvasLoadExternalFile(CancelToken(), 0, "http://127.0.0.1:1/x", "f", "", "", "").error()),
            "INVALID_EXTERNAL_FILE");
  EXPECT_EQ(codeOf(load("/files/pic.png", 0, "", "", " ").error()), "INVALID_EXTERNAL_FILE");
  EXPECT_EQ(requests().size(), before);
}

TEST_F(ExternalDownloadTest, LimitsAndTypes) {
  // A declared length above the limit is refused before the body; an undeclared one as soon as
  // the limit is passed.
  auto declared = load("/bytes/101", 100);
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().text(), "FILE_TOO_LARGE: 文件超过大小限制 100 bytes");
  auto chunked = load("/chunked/101", 100);
  ASSERT_FALSE(chunked);
  EXPECT_EQ(chunked.error().text(), "FILE_TOO_LARGE: 文件超过大小限制 100 bytes");
  // The limit is inclusive: 100 bytes pass where 101 fail.
  auto exact = load("/chunked/100", 100);
  ASSERT_TRUE(exact.has_value()) << exact.error().text();
  EXPECT_EQ(exact->Size, 100);
  // A body of 200 MiB plus one byte without a declared length, under an out-of-range limit.
  auto over = load("/chunked/" + std::to_string(kCanvasExternalMaxBytes + 1), -1);
  ASSERT_FALSE(over);
  // The message names the limit in force, 200 * 1024 * 1024 = 209715200, and not the -1 passed in.
  EXPECT_EQ(over.error().text(), "FILE_TOO_LARGE: 文件超过大小限制 209715200 bytes");

  // A declared type against the detected one: the name's extension decides first.
  auto mismatch = load("/files/pic.png", 0, "image/png", "photo.jpg");
  // The declared type matches the PNG bytes here; the .jpg name alone makes the detected type
  // image/jpeg.
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "MIME_TYPE_MISMATCH: externalFile 声明 MIME image/png，原始字节检测为 image/jpeg");
  // A detection that is a mere guess does not refuse, and still names the type.
  auto generic = load("/bytes/64", 0, "image/png", "blob.bin");
  ASSERT_TRUE(generic.has_value()) << generic.error().text();
  // The declared image/png is not adopted in place of the generic result.
  EXPECT_EQ(generic->MIMEType, "application/octet-stream");
}

}  // namespace
}  // namespace quarnel::canvas_tools
