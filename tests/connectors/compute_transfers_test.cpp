// Uploads and output downloads against the stand-in server (fixtures/fake_comfyui.mjs): the
// checks by kind, the multipart form, the answer rules, free space, declared and sniffed
// types, and that a failed download leaves nothing at its target.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/files.h"
#include "connectors/compute/comfyui_network.h"
#include "connectors/compute/compute_settings.h"
#include "connectors/compute/compute_transfers.h"
#include "fake_comfyui.h"
#include "testlib/test_support.h"

namespace quarnel::connectors {
namespace {

using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RunShell;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// The length 33 is given because the literal holds NUL bytes, at which a plain C-string
// constructor would stop: 8 signature bytes and a 25-byte header chunk. With the 64 zero bytes
// added below, the file is 97 bytes, and the disk and size-limit cases of DownloadRules are worked
// out from that size.
const std::string kPNG = [] {
  // An 8 x 6 PNG signature and header chunk; the image data does not matter to the checks.
  std::string s("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\0\x08\0\0\0\x06\x08\x02\0\0\0\0\0\0\0", 33);
  return s + std::string(64, '\0');
}();

// Puts the default compute environment back on every way out of a test, including the early return
// of a failed ASSERT. Without it, the hook that DownloadRules installs would outlive the local
// variables it captures by reference.
struct Env {
  Env() = default;
  ~Env() { setCanvasComputeEnvironmentForTest({}); }
};

// Call it after START_FAKE, as both tests do, because the address is built from the port the
// server reports.
canvasComfyUIClient clientFor(const FakeComfyUI& fake) {
  auto base = validCanvasComputeBaseURL("http://127.0.0.1:" + std::to_string(fake.port()) + "/");
  EXPECT_TRUE(base);
  return canvasComfyUIClient(*base, "", {});
}

TEST(ComputeTransfers, UploadChecksFormAndAnswers) {
  TempDir dir;
  Env env;
  FakeComfyUI fake;
  // One answer for each upload, in the order the test makes them: the image, the audio file, two
  // unsafe paths, the HTTP 500, the text that is not JSON and the JSON array. An upload added in
  // between shifts every later answer to the wrong check.
  json script = {{"sequences",
                  {{"POST /upload/image",
                    json::array({{{"json", {{"name", "quarnel-J.PNG"}, {"subfolder", "quarnel/J"}, {"type", "input"}}}},
                                 {{"json", {{"NAME", "b.mp3"}}}},
                                 {{"json", {{"name", "../x"}, {"subfolder", ""}}}},
                                 {{"json", {{"name", "ok.png"}, {"subfolder", "../up"}}}},
                                 {{"status", 500}, {"text", std::string(5000, 'e')}},
                                 {{"text", "not json"}},
                                 {{"json", json::array()}}})}}}};
  START_FAKE(fake, dir, script);
  const canvasComfyUIClient client = clientFor(fake);
  WriteFileOrDie(dir.Sub("photo.PNG"), kPNG);
  // 4 + 400 = 404 bytes: far below the 1 << 20 limit of the middle cases and above the limit of
  // 100 in the last one.
  WriteFileOrDie(dir.Sub("song.aac"), std::string("\xFF\xFB\x90\x64", 4) + std::string(400, 'x'));

  auto up = uploadImage(client, CancelToken(), dir.Sub("photo.PNG"), "J");
  ASSERT_TRUE(up) << up.error().text();
  // The path is joined from the subfolder and name in the server's answer, not from what was sent.
  EXPECT_EQ(*up, "quarnel/J/quarnel-J.PNG");
  auto forms = fake.Matching("POST", "/upload/image");
  ASSERT_EQ(forms.size(), 1u);
  const std::string form = forms[0]["body"];
  // The sent name is made from the id "J" and the source's extension, whose upper case is kept.
  // The part is declared as plain bytes even though the file is a PNG.
  EXPECT_NE(form.find("name=\"image\"; filename=\"quarnel-J.PNG\"\r\nContent-Type: application/octet-stream"),
            std::string::npos);
  EXPECT_NE(form.find("name=\"type\"\r\n\r\ninput\r\n"), std::string::npos);
  EXPECT_NE(form.find("name=\"subfolder\"\r\n\r\nquarnel/J\r\n"), std::string::npos);
  EXPECT_NE(std::string(forms[0]["headers"]["content-type"]).find("multipart/form-data; boundary="), std::string::npos);

  // An MP3 named .aac is audio by its frame sync; the answer's names match without case.
  auto audio = uploadAudio(client, CancelToken(), dir.Sub("song.aac"), "J");
  ASSERT_TRUE(audio) << audio.error().text();
  // This answer carries no subfolder, so the result is the bare name without a leading slash.
  EXPECT_EQ(*audio, "b.mp3");

  // The first round gets the answer with ".." in the name, the second the one with ".." in the
  // subfolder. Both must be refused although the upload itself succeeded, since the returned path
  // goes on to the caller.
  for (const char* unsafe : {"first", "second"}) {
    auto r = uploadInputFile(client, CancelToken(), dir.Sub("song.aac"), "J", 1 << 20, "too large");
    ASSERT_FALSE(r) << unsafe;
    EXPECT_EQ(r.error().text(), "ComfyUI 返回了不安全的上传路径");
  }
  // The server sends 5000 bytes of error text, of which the message keeps the first 4096.
  auto failed = uploadInputFile(client, CancelToken(), dir.Sub("song.aac"), "J", 1 << 20, "too large");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "ComfyUI upload HTTP 500: " + std::string(4096, 'e'));
  // These two calls take the last scripted answers. A 200 reply is still a failure when its body
  // is not JSON, or is JSON but not an object.
  EXPECT_FALSE(uploadInputFile(client, CancelToken(), dir.Sub("song.aac"), "J", 1 << 20, "too large"));
  EXPECT_FALSE(uploadInputFile(client, CancelToken(), dir.Sub("song.aac"), "J", 1 << 20, "too large"));
  const size_t sent = fake.Matching("POST", "/upload/image").size();

  // Refusals before anything is sent.
  WriteFileOrDie(dir.Sub("a.svg"), "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>");
  // The 20 bytes end after the width and before the height. The signature is still whole, so the
  // file is refused as an image that cannot be decoded, not as an unsupported type.
  WriteFileOrDie(dir.Sub("cut.png"), kPNG.substr(0, 20));
  WriteFileOrDie(dir.Sub("text.wav"), "this is only some text");
  // The directory and /dev/null are refused for not being regular files, under the same message
  // that covers the size limit. The image flag picks the upload function, and with it the wording.
  const struct {
    std::string path;
    bool image;
    std::string message;
  } refused[] = {
      {dir.Sub("a.svg"), true, "输入文件不是受支持的位图图片"},
      {dir.Sub("cut.png"), true, "输入图片无法解码"},
      {dir.path(), true, "输入图片不是普通文件或超过 256 MiB"},
      {"/dev/null", true, "输入图片不是普通文件或超过 256 MiB"},
      {dir.Sub("text.wav"), false, "输入文件不是受支持的音频"},
      {dir.path(), false, "输入音频不是普通文件或超过 2 GiB"},
  };
  for (const auto& c : refused) {
    auto r = c.image ? uploadImage(client, CancelToken(), c.path, "J") : uploadAudio(client, CancelToken(), c.path, "J");
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text(), c.message) << c.path;
  }
  // Over the caller's limit while streaming: the caller's message, whatever the size check saw.
  auto big = uploadInputFile(client, CancelToken(), dir.Sub("song.aac"), "J", 100, "素材超过 8 GiB");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "素材超过 8 GiB");
  // The limit is hit while the body is already on its way, so the server may or may not have
  // recorded that request. The bound allows for this one and no more.
  EXPECT_LE(fake.Matching("POST", "/upload/image").size(), sent + 1);
}

// The cases share one output directory and depend on their order: files left by a successful
// download are still there for the later steps.
TEST(ComputeTransfers, DownloadRules) {
  TempDir dir;
  Env env;
  FakeComfyUI fake;
  WriteFileOrDie(dir.Sub("src/a.png"), kPNG);
  WriteFileOrDie(dir.Sub("src/model.txt"), "solid cube\nfacet normal 0 0 0\n");
  WriteFileOrDie(dir.Sub("src/a.ogg"), std::string("OggS\0\x02", 6) + std::string(100, 'v'));
  // One byte longer than kPNG, and different from the text put at its target below, so the
  // download meets an existing file with other content.
  WriteFileOrDie(dir.Sub("src/other.png"), kPNG + "x");
  const std::string src = dir.Sub("src");
  // Keys name the file after /view/, while the client sends it in the query. "chunked" leaves the
  // size undeclared and "cutAfter" ends the body after 10 bytes. missing.png has no route on
  // purpose, which gives the 404 case.
  json routes = {
      {"GET /view/a.png", {{"file", src + "/a.png"}, {"headers", {{"Content-Type", "image/png; charset=binary"}}}}},
      {"GET /view/other.png", {{"file", src + "/other.png"}, {"headers", {{"Content-Type", "application/octet-stream"}}}}},
      {"GET /view/nosize.png", {{"file", src + "/a.png"}, {"chunked", true}}},
      {"GET /view/text.png", {{"file", src + "/a.png"}, {"headers", {{"Content-Type", "text/plain"}}}}},
      {"GET /view/m.stl", {{"file", src + "/model.txt"}, {"headers", {{"Content-Type", "text/plain"}}}}},
      {"GET /view/m2.stl", {{"file", src + "/model.txt"}, {"headers", {{"Content-Type", "image/png"}}}}},
      {"GET /view/a.ogg", {{"file", src + "/a.ogg"}, {"headers", {{"Content-Type", "application/ogg"}}}}},
      {"GET /view/v.mp4", {{"file", src + "/a.ogg"}, {"headers", {{"Content-Type", "audio/ogg"}}}}},
      {"GET /view/moved.png", {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:1/x"}}}}},
      {"GET /view/cut.png", {{"file", src + "/a.png"}, {"cutAfter", 10}}},
      {"GET /view/d.png", {{"file", src + "/a.png"}}},
      {"GET /view/a.png.bin", {{"file", src + "/a.png"}}},
  };
  START_FAKE(fake, dir, json({{"routes", routes}}));
  const canvasComfyUIClient client = clientFor(fake);
  const std::string out = dir.Sub("out");
  // Two targets are taken beforehand: d.png by a directory, other.png by a file with different
  // content. Neither may be replaced.
  std::filesystem::create_directories(out + "/d.png");
  WriteFileOrDie(out + "/other.png", "already here");

  // Free space: the seam answers from a table and records what was asked.
  canvasComputeEnvironment e;
  e.limits.diskReserve = 1000;
  int64_t available = 1 << 30;
  bool measurable = true;
  // The hook captures both variables by reference, so each case changes the answer by assigning to
  // them, without installing the environment again.
  e.availableDisk = [&](const std::string&) -> Result<int64_t> {
    if (!measurable) return Fail("statvfs: not supported");
    return available;
  };
  setCanvasComputeEnvironmentForTest(e);

  UniqueFD outFD(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(outFD.ok());
  auto download = [&](const std::string& name, const std::string& kind) {
    return downloadOutput(client, CancelToken(), "media/x", out, outFD.get(), name, "", "output", kind);
  };
  auto png = download("a.png", "image");
  ASSERT_TRUE(png) << png.error().text();
  EXPECT_EQ(png->Path, "media/x/a.png");
  // The parameter after the semicolon in the served Content-Type is dropped.
  EXPECT_EQ(png->MimeType, "image/png");
  EXPECT_EQ(png->Size, static_cast<int64_t>(kPNG.size()));
  EXPECT_EQ(png->SHA256, SHA256Hex(kPNG));
  EXPECT_EQ(png->Width, 8);
  EXPECT_EQ(png->Height, 6);
  // A target that already holds identical content counts as success, unlike other.png below.
  ASSERT_TRUE(download("a.png", "image")) << "the same bytes again";

  // A declared size must fit on top of the reserve: for a.png.bin, 97 + 999 = 1096 is refused and
  // 97 + 1000 = 1097 passes. nosize.png declares no size, so the reserve alone decides: 999 fails,
  // 1000 passes. text/plain is refused for an image but accepted for a 3D model. In the text.png
  // row the free space cannot be measured, yet the error reported is the MIME one.
  const struct {
    std::string name;
    std::string kind;
    int64_t available;  // -1: not measurable
    std::string code;   // "ok", a code, or "" with a message
    std::string message;
  } cases[] = {
      {"other.png", "image", 1 << 30, "", "产物目标文件已存在且内容不同"},
      {"d.png", "image", 1 << 30, "", "产物目标不是普通文件"},
      {"a.png.bin", "file", static_cast<int64_t>(kPNG.size()) + 999, "COMPUTE_DISK_INSUFFICIENT", ""},
      {"a.png.bin", "file", static_cast<int64_t>(kPNG.size()) + 1000, "ok", ""},
      {"nosize.png", "image", 999, "COMPUTE_DISK_INSUFFICIENT", ""},
      {"nosize.png", "image", 1000, "ok", ""},
      {"text.png", "image", -1, "COMPUTE_OUTPUT_INVALID", "ComfyUI 产物 MIME 与能力不匹配"},
      {"m.stl", "model3d", 1 << 30, "ok", ""},
      {"m2.stl", "model3d", 1 << 30, "COMPUTE_OUTPUT_INVALID", "ComfyUI 3D 产物 MIME 不受支持"},
      {"a.ogg", "audio", 1 << 30, "ok", ""},
      {"v.mp4", "video", 1 << 30, "COMPUTE_OUTPUT_INVALID", "ComfyUI 产物 MIME 与能力不匹配"},
      {"moved.png", "image", 1 << 30, "COMPUTE_OUTPUT_DOWNLOAD_FAILED", ""},
      {"missing.png", "image", 1 << 30, "", "ComfyUI output HTTP 404"},
      {"cut.png", "image", 1 << 30, "COMPUTE_OUTPUT_DOWNLOAD_FAILED", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.kind);
    measurable = c.available >= 0;
    available = c.available;
    // Taken before the download, because other.png and d.png exist from the start and must stay.
    // For the other failing cases nothing may appear at the target.
    const bool existed = std::filesystem::exists(out + "/" + c.name);
    auto r = download(c.name, c.kind);
    if (c.code == "ok") {
      ASSERT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r);
    if (!c.code.empty()) {
      EXPECT_EQ(r.error().code(), c.code) << r.error().text();
    }
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().text(), c.message);
    }
    if (!existed) {
      EXPECT_FALSE(std::filesystem::exists(out + "/" + c.name));
    }
  }
  EXPECT_EQ(ReadFileOrEmpty(out + "/other.png"), "already here");
  // A search that may match only at position 0 is a prefix test: no temporary file may be left
  // behind by the failed or the finished downloads.
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    EXPECT_EQ(entry.path().filename().string().rfind(".quarnel-compute-", 0), std::string::npos) << entry.path();
  }

  // A size limit lowered through the seam: one byte over the kind's bound.
  e.limits.imageBytes = static_cast<int64_t>(kPNG.size()) - 1;
  setCanvasComputeEnvironmentForTest(e);
  measurable = false;
  // The earlier download left this file; without removing it, the last existence check would find
  // the old copy.
  std::filesystem::remove(out + "/a.png");
  auto tooLarge = download("a.png", "image");
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().code(), "COMPUTE_OUTPUT_TOO_LARGE");
  EXPECT_FALSE(std::filesystem::exists(out + "/a.png"));
  auto views = fake.Matching("GET", "/view");
  ASSERT_FALSE(views.empty());
  // The first recorded request is the first a.png download. The empty subfolder is still sent as a
  // parameter.
  EXPECT_EQ(views[0]["query"], "filename=a.png&subfolder=&type=output");
  // No JSON Accept and no Content-Type on a file fetch (the transfer library's own "*/*" stays).
  EXPECT_EQ(views[0]["headers"].value("accept", "*/*"), "*/*");
  EXPECT_FALSE(views[0]["headers"].contains("content-type"));
}

}  // namespace
}  // namespace quarnel::connectors
