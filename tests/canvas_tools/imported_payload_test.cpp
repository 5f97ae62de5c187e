// Imported payloads: the checks of finalising, SVG sanitising, size-limited reading, the link
// and pin rules of file references, and HTTPS downloads against a loopback test server.
#include "canvas_tools/imported_payload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/staged_pins.h"
#include "base/strings.h"
#include "testlib/https_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::canvas_tools {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileOrEmpty;
using testing::WriteFileOrDie;

// Builds a payload whose size and digest agree with its data, the state that finalising starts
// from. Both are taken from p.Data because data has already been moved from.
canvasImportedPayload payloadOf(std::string name, std::string data) {
  canvasImportedPayload p;
  p.Name = std::move(name);
  p.Data = std::move(data);
  p.Size = static_cast<int64_t>(p.Data.size());
  p.SHA256 = SHA256Hex(p.Data);
  return p;
}

// The sample mixes event attributes, a script, a foreignObject and a javascript: link. Scripts and
// foreignObject go with their content, the link only loses its scheme, so href becomes go(), and
// ONCLICK shows that attribute names match in either case.
TEST(ImportedPayloadChecks, SanitisedSVGReportsTheStoredBytes) {
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" onload=\"alert(1)\"><script type=\"x\">evil()</script>"
      "<a href=\"javascript:go()\">x</a><foreignObject><div>html</div></foreignObject><rect ONCLICK='x' /></svg>";
  auto p = payloadOf("logo.svg", svg);
  const std::string original = p.SHA256;
  ASSERT_TRUE(canvasFinalizeImportedPayload("img/logo.svg", "", {}, std::nullopt, "", &p));
  EXPECT_TRUE(p.SanitizedSVG);
  EXPECT_EQ(p.Data, "<svg xmlns=\"http://www.w3.org/2000/svg\"><a href=\"go()\">x</a><rect /></svg>");
  EXPECT_EQ(p.SHA256, SHA256Hex(p.Data));
  EXPECT_EQ(p.Size, static_cast<int64_t>(p.Data.size()));
  EXPECT_EQ(p.MIMEType, "image/svg+xml");

  // An expected digest of the original bytes no longer matches what would be stored.
  auto again = payloadOf("logo.svg", svg);
  // The text quotes again.SHA256 as it stands after the failed call: the payload is rewritten in
  // place even when the digest check then refuses it.
  auto mismatch = canvasFinalizeImportedPayload("img/logo.svg", "", {}, std::nullopt, original, &again);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().code(), "SHA256_MISMATCH");
  EXPECT_EQ(mismatch.error().text(), fmt::format("SHA256_MISMATCH: 期望 sha256 {}，实际为 {}", original, again.SHA256));

  // Without anything to remove the bytes stay; with sanitising off nothing is touched.
  auto plain = payloadOf("a.svg", "<svg><rect/></svg>");
  ASSERT_TRUE(canvasFinalizeImportedPayload("a.svg", "", {}, std::nullopt, "", &plain));
  EXPECT_FALSE(plain.SanitizedSVG);
  // The false argument turns sanitising off, so the onload attribute survives. The MIME type still
  // comes out as SVG despite the .txt name, so here the content decides and not the extension.
  auto off = payloadOf("notes.txt", "text <svg onload=\"x\"> inside");
  ASSERT_TRUE(canvasFinalizeImportedPayload("notes.txt", "", {}, false, "", &off));
  EXPECT_EQ(off.Data, "text <svg onload=\"x\"> inside");
  EXPECT_EQ(off.MIMEType, "image/svg+xml");
}

TEST(ImportedPayloadChecks, ExtensionsMimeTypesAndLimits) {
  // Entries are trimmed, lower-cased and given a leading dot; blanks and repeats drop out and the
  // first occurrence keeps its place. "PNG" and "png" both become .png, so four entries leave two.
  EXPECT_EQ(canvasNormalizeAllowedExtensions({"PNG", " .jpg", "png", " "}), (std::vector<std::string>{".png", ".jpg"}));
  // The dot in dir.v2 belongs to a directory, so README has no extension. Taking the last dot of
  // the whole path would yield .v2/README instead.
  auto noExt = canvasValidateExtension("dir.v2/README", {"PNG", ".jpg"});
  ASSERT_FALSE(noExt);
  EXPECT_EQ(noExt.error().text(), "EXTENSION_NOT_ALLOWED: targetPath 缺少允许的文件扩展名");
  auto other = canvasValidateExtension("a.GIF", {"png"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "EXTENSION_NOT_ALLOWED: 目标扩展名 .gif 不在允许列表中");
  EXPECT_TRUE(canvasValidateExtension("a.PNG", {"png"}));

  // Letter case and parameters after the semicolon do not count in the expected type, and an empty
  // expectation accepts whatever was found.
  EXPECT_TRUE(canvasValidateExpectedMIMEType("Image/PNG; x=1", "image/png"));
  EXPECT_TRUE(canvasValidateExpectedMIMEType("", "image/png"));
  EXPECT_EQ(canvasValidateExpectedMIMEType("image/png", "text/html").error().text(),
            "MIME_TYPE_MISMATCH: 期望 MIME 类型 image/png，实际为 text/html");
  EXPECT_TRUE(canvasValidateExpectedSHA256(" ABC ", "abc"));
  EXPECT_EQ(canvasMimeTypeByPath("dir/Photo.PNG"), "image/png");
  EXPECT_EQ(canvasMimeTypeByPath("dir.d/noext"), "");

  // Size-limited reading: exactly the limit passes, one byte more fails after limit+1 bytes.
  for (const int64_t size : {10, 11}) {
    std::string source(static_cast<size_t>(size), 'x');
    size_t offered = 0;
    // Hands out at most three bytes per call, so the limit must hold across short reads. For 11
    // bytes the calls yield 3, 3, 3 and 2; for 10 they yield 3, 3, 3, 1 and then 0, which marks
    // the end.
    auto read = [&](char* buf, size_t cap) -> Result<size_t> {
      const size_t n = std::min<size_t>({cap, 3, source.size() - offered});
      std::copy_n(source.data() + offered, n, buf);
      offered += n;
      return n;
    };
    auto got = canvasReadAllWithinLimit(read, 10);
    if (size == 10) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->size(), 10u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "FILE_TOO_LARGE: 文件超过大小限制 10 bytes");
      EXPECT_EQ(offered, 11u);
    }
  }
  EXPECT_EQ(canvasImageDimensions("not an image"), std::make_pair(0, 0));
  // After the six signature bytes a GIF stores width and height as little-endian 16-bit numbers:
  // 05 00 gives 5, 07 00 gives 7. The length 10 is passed because the string would otherwise end
  // at the first zero byte.
  EXPECT_EQ(canvasImageDimensions(std::string("GIF89a\x05\0\x07\0", 10)), std::make_pair(5, 7));
  // The format that was read comes with the size; none for unknown bytes.
  std::string format = "stale";
  EXPECT_EQ(canvasImageDimensions(std::string("GIF89a\x05\0\x07\0", 10), &format), std::make_pair(5, 7));
  EXPECT_EQ(format, "gif");
  // The string still holds "gif" from the call above, so a failed reading has to clear it.
  EXPECT_EQ(canvasImageDimensions("not an image", &format), std::make_pair(0, 0));
  EXPECT_EQ(format, "");
}

// Lays out a canvas root, a staging area and a folder outside both as siblings, and loads
// references with the canvas root as base. A staged reference gives only the id, here the folder
// id1 below staging/app.
class FileReferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made canonical because the temporary directory may itself be reached through a link, and
    // SourcePath is later compared with a path built from this base.
    base_ = fs::canonical(tmp_.path()).string();
    canvasRoot_ = base_ + "/canvas";
    staged_ = base_ + "/staging/app/id1/photo.png";
    WriteFileOrDie(staged_, "staged bytes");
    WriteFileOrDie(canvasRoot_ + "/tmp/plain.bin", "plain");
    WriteFileOrDie(base_ + "/secret/key.txt", "secret");
  }
  Result<canvasImportedPayload> load(const std::string& ref) {
    return canvasLoadImportedFileRef(canvasRoot_, {ref, "target.png", 0});
  }
  testing::TempDir tmp_;
  std::string base_, canvasRoot_, staged_;
};

TEST_F(FileReferenceTest, NoLinkIsFollowedBelowAManagedRoot) {
  auto ok = load(canvasRoot_ + "/tmp/plain.bin");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->Data, "plain");
  auto staged = load("staged://id1");
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(staged->Data, "staged bytes");
  EXPECT_EQ(staged->SourcePath, staged_);

  fs::create_symlink(base_ + "/secret/key.txt", canvasRoot_ + "/tmp/link.txt");
  fs::create_directory_symlink(base_ + "/secret", canvasRoot_ + "/tmp/linked-dir");
  // The first reference ends in a link, the second passes through one to reach a regular file.
  // Checking only the last component would let the second out to secret/key.txt.
  for (const std::string& ref : {canvasRoot_ + "/tmp/link.txt", canvasRoot_ + "/tmp/linked-dir/key.txt"}) {
    auto refused = load(ref);
    ASSERT_FALSE(refused) << ref;
    EXPECT_EQ(refused.error().code(), "FILE_REF_NOT_ACCESSIBLE") << ref;
  }
  fs::create_directories(canvasRoot_ + "/tmp/folder");
  auto folder = load(canvasRoot_ + "/tmp/folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "INVALID_FILE_REF: sourceFileRef 指向的是目录");
  // Opening a FIFO for reading normally waits for a writer, so a plain blocking open would hang
  // here.
  ASSERT_EQ(::mkfifo((canvasRoot_ + "/tmp/pipe").c_str(), 0600), 0);
  auto fifo = load(canvasRoot_ + "/tmp/pipe");  // answers at once, nothing blocks
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().code(), "FILE_REF_NOT_ACCESSIBLE");

  // The root's own links are resolved first: a managed root that is itself a link still works.
  fs::rename(canvasRoot_ + "/tmp", base_ + "/real-tmp");
  // This link replaces the managed root as a whole, unlike the refused ones, which sat below it.
  fs::create_directory_symlink(base_ + "/real-tmp", canvasRoot_ + "/tmp");
  EXPECT_TRUE(load(canvasRoot_ + "/tmp/plain.bin"));
}

TEST_F(FileReferenceTest, StagedReadsArePinnedAgainstTheStoreCleanUp) {
  {
    // The block bounds the reservation: it ends with the object, and only then can the same
    // reference be loaded again.
    auto reservation = reserveStagedDeletion(staged_);
    ASSERT_TRUE(reservation);
    auto refused = load("staged:id1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "FILE_REF_NOT_ACCESSIBLE: 暂存文件正在回收");
  }
  // While a read is under way (a FIFO would block; a slow reader is stood in for by a pin
  // taken the same way), the clean-up cannot reserve the folder; after it, it can.
  const StagedPinStats before = stagedPinStats();
  auto loaded = load("staged:id1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(stagedPinStats().readers, before.readers);  // released on return
  // The pin stays in scope until the test ends, so the reservation below meets an active reader.
  auto pin = AcquireStagedPath(staged_);
  ASSERT_TRUE(pin);
  auto busy = reserveStagedDeletion(staged_);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "暂存文件仍在使用");
}

// Gives each test its own HTTPS server over a folder with one PNG. Downloads are handed the
// server's CA file so that its certificate can be verified.
class URLDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARNEL_REQUIRE_PROGRAM("node");
    QUARNEL_REQUIRE_PROGRAM("openssl");
    std::string png("\x89PNG\r\n\x1a\n", 8);
    png.append("rest-of-png");
    WriteFileOrDie(tmp_.Sub("files/pic.png"), png);
    std::string err;
    server_ = testing::HttpsFixtureServer::Start(tmp_.Sub("tls"), tmp_.Sub("files"), err);
    ASSERT_NE(server_, nullptr) << err;
  }
  Result<canvasImportedPayload> download(canvasImportURLInput in) {
    return canvasDownloadImportedURL(std::stop_token(), in, server_->caFile());
  }
  testing::TempDir tmp_;
  std::unique_ptr<testing::HttpsFixtureServer> server_;
};

TEST_F(URLDownloadTest, RedirectsAreFollowedOverHTTPSOnly) {
  // The chain counts down from 2 to 0, hence two redirects. The encoded part reads "image/png;
  // x=1", and the reported type drops the parameter. The leading blanks are trimmed, so SourceURL
  // lacks them.
  auto got = download({.URL = "  " + server_->URL("/chain/2/typed/image%2Fpng%3B%20x%3D1/pic.png"), .TargetPath = "a/pic.png"});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->RedirectCount, 2);
  EXPECT_EQ(got->FinalURL, server_->URL("/chain/0/typed/image%2Fpng%3B%20x%3D1/pic.png"));
  EXPECT_EQ(got->SourceURL, server_->URL("/chain/2/typed/image%2Fpng%3B%20x%3D1/pic.png"));
  EXPECT_EQ(got->Name, "pic.png");
  EXPECT_EQ(got->MIMEType, "image/png");
  EXPECT_EQ(got->SHA256, SHA256Hex(ReadFileOrEmpty(tmp_.Sub("files/pic.png"))));

  auto upper = download({.URL = "HTTPS://" + server_->URL("/files/pic.png").substr(8), .TargetPath = "p.png"});
  EXPECT_TRUE(upper) << upper.error().text();

  // The first address is HTTPS and passes the check on the input, so the refusal has to come from
  // checking the redirect target as well.
  auto toHTTP = download({.URL = server_->URL("/to-http/files/pic.png"), .TargetPath = "p.png"});
  ASSERT_FALSE(toHTTP);
  EXPECT_EQ(toHTTP.error().code(), "DOWNLOAD_FAILED");

  auto unfollowed = download({.URL = server_->URL("/chain/1/files/pic.png"), .TargetPath = "p.png", .FollowRedirects = false});
  ASSERT_FALSE(unfollowed);
  EXPECT_EQ(unfollowed.error().text(), "DOWNLOAD_FAILED: URL 返回重定向，但当前已禁用 followRedirects");

  auto notFound = download({.URL = server_->URL("/files/missing.png"), .TargetPath = "p.png"});
  ASSERT_FALSE(notFound);
  EXPECT_EQ(notFound.error().text(), "DOWNLOAD_FAILED: 下载失败: 404 Not Found");
}

TEST_F(URLDownloadTest, RefusalsLimitsAndTimeOuts) {
  // The scheme is judged before connecting, so the port needs no listener.
  auto plain = download({.URL = "http://127.0.0.1:1/x", .TargetPath = "p.png"});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "URL_NOT_ALLOWED: 仅允许 HTTPS URL");
  EXPECT_EQ(download({.URL = "  ", .TargetPath = "p.png"}).error().text(), "INVALID_URL: url 不能为空");
  EXPECT_EQ(download({.URL = "https:///nohost", .TargetPath = "p.png"}).error().text(), "INVALID_URL: url 格式非法");

  // A declared length above the limit fails before the body (which never comes here).
  auto declared = download({.URL = server_->URL("/declared/5000"), .TargetPath = "p.bin", .MaxBytes = 100});
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().text(), "FILE_TOO_LARGE: 文件超过大小限制 100 bytes");
  // A chunked body without a length is cut one byte past the limit.
  auto chunked = download({.URL = server_->URL("/chunked/300000"), .TargetPath = "p.bin", .MaxBytes = 1000});
  ASSERT_FALSE(chunked);
  EXPECT_EQ(chunked.error().code(), "FILE_TOO_LARGE");
  auto exact = download({.URL = server_->URL("/chunked/1000"), .TargetPath = "p.bin", .MaxBytes = 1000});
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->Size, 1000);

  // The 300 ms limit must end the request and be reported under its own code, not as
  // DOWNLOAD_FAILED.
  auto slow = download({.URL = server_->URL("/slow/60000"), .TargetPath = "p.bin", .TimeoutMs = 300});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), "DOWNLOAD_TIMEOUT: 下载超时");
}

}  // namespace
}  // namespace quarnel::canvas_tools
