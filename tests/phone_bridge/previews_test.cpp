// Image previews: real files made by Pillow in every format, the limits checked before any
// decode, damaged files, the session rules of the preview route, and the JPEGs read back by
// Pillow.
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/encoding.h"
#include "base/image.h"
#include "base/net/url.h"
#include "base/strings.h"
#include "bridge_fixture.h"
#include "phone_bridge/previews.h"
#include "testlib/test_support.h"

namespace quarnel::phone_bridge {
namespace {

using testing::BridgeFixture;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RunShell;
using quarnel::testing::WriteFileOrDie;

constexpr const char* kPython = "/usr/bin/python3";

// Returns an empty string when the import works. A missing interpreter fails the same command and
// gives the same message.
std::string pillowMissing() {
  auto r = RunShell(fmt::format("{} -c 'import PIL' 2>&1", kPython), quarnel::testing::ShellErrors::kCombine);
  return r.ok() ? "" : "Pillow is not installed (Debian python3-pil)";
}

// The pictures live in one directory for the whole suite because the large ones are slow to make.
// Tests also write their own files there, so those must not take the name of a picture that need()
// would make: it would be found and used as it is.
class PreviewsTest : public BridgeFixture {
 protected:
  void SetUp() override {
    REQUIRE_COMPONENT(pillowMissing());
    src = pictures().get();
    enable();
  }
  // Frees the directory when the suite ends; a function-level static would otherwise hold it until
  // the program exits.
  static void TearDownTestSuite() { pictures().reset(); }
  // Creates the directory on the first call. It returns the owning pointer by reference so that
  // the teardown can reset it; a call after that would make a new, empty directory.
  static std::unique_ptr<quarnel::testing::TempDir>& pictures() {
    static std::unique_ptr<quarnel::testing::TempDir> dir;
    if (!dir) dir = std::make_unique<quarnel::testing::TempDir>();
    return dir;
  }

  // Makes the named pictures the suite has not made yet (each test asks for what it uses:
  // the large ones take a while on a loaded machine).
  void need(std::initializer_list<const char*> names) {
    std::string wanted;
    for (const char* n : names) {
      // A missing file and an empty one look alike here, so a picture left at zero bytes is made
      // again.
      if (!quarnel::testing::ReadFileOrEmpty(src.Sub(n)).empty()) continue;
      wanted += std::string(" ") + n;
    }
    if (wanted.empty()) return;
    // Smooth pictures (gradients) so that even 4000x3000 stays well under the byte limit.
    WriteFileOrDie(src.Sub("make.py"), R"(import sys
from PIL import Image
d, names = sys.argv[1], sys.argv[2:]
def smooth(w, h):
    g = Image.linear_gradient("L").resize((w, h))
    return Image.merge("RGB", (g, g.transpose(Image.FLIP_LEFT_RIGHT), g.transpose(Image.FLIP_TOP_BOTTOM)))
def alpha():
    a = smooth(4000, 3000).convert("RGBA")
    a.putalpha(Image.linear_gradient("L").resize((4000, 3000)))
    return a
def animated(path):
    green = Image.new("RGB", (4000, 3000), (0, 255, 0))
    smooth(4000, 3000).save(path, save_all=True, append_images=[green], duration=100, loop=0, quality=80)
makers = {
    "big.jpg": lambda p: smooth(4000, 3000).save(p, quality=90),
    "tall.jpg": lambda p: smooth(3000, 4000).save(p, quality=90),
    "big.png": lambda p: alpha().save(p),
    "big.gif": lambda p: smooth(4000, 3000).convert("P", palette=Image.ADAPTIVE).save(p),
    "big.webp": animated,
    "big.tiff": lambda p: smooth(4000, 3000).save(p, compression="tiff_lzw"),
    "mid.bmp": lambda p: smooth(2000, 1500).save(p),
    "small.png": lambda p: smooth(200, 100).save(p),
    "wide.png": lambda p: smooth(10000, 10).save(p),
    "edge.png": lambda p: Image.new("L", (4096, 4096), 128).save(p),
    "over.png": lambda p: Image.new("L", (4097, 4096), 128).save(p),
    "clear.png": lambda p: Image.new("RGBA", (50, 40), (255, 255, 255, 0)).save(p),
}
for n in names:
    makers[n](d + "/" + n)
)");
    // Each wanted name already begins with a space, so none stands before the last placeholder. A
    // name that is not in the script's table raises an error there and fails the assertion.
    auto r = RunShell(fmt::format("{} {} {}{}", kPython, src.Sub("make.py"), src.path(), wanted));
    ASSERT_TRUE(r.ok()) << r.output;
  }

  // Registers a file as a record; its id.
  std::string add(const std::string& name, const std::string& mime = "") {
    PhoneBridgeAddFileRequest req;
    req.sourcePath = src.Sub(name);
    req.name = name;
    req.mimeType = mime;
    auto f = service->AddFile(req);
    // A failure is recorded without ending the test, and the empty id returned then makes the
    // caller's own checks fail as well.
    EXPECT_TRUE(f) << name << ": " << (f ? "" : f.error().text());
    return f ? f->id : "";
  }
  // The JPEG of a preview's data URL.
  static std::string jpegOf(const PhoneBridgeFilePreview& p) {
    constexpr std::string_view kPrefix = "data:image/jpeg;base64,";
    EXPECT_TRUE(HasPrefix(p.dataUrl, kPrefix));
    auto bytes = Base64Decode(std::string_view(p.dataUrl).substr(kPrefix.size()));
    return bytes ? *bytes : std::string();
  }
  // The text "(made)" matches none of the expected errors, so a preview that should have been
  // refused is plain to see in the failure message.
  std::string previewError(const std::string& id) {
    auto p = service->ReadPreview(id);
    return p ? "(made)" : p.error().text();
  }

  // A borrowed pointer to the suite's directory, with the few calls the tests need. It is null
  // until SetUp() assigns it, and Sub() and path() must not be called before that.
  struct dirRef {
    const quarnel::testing::TempDir* dir = nullptr;
    std::string Sub(const std::string& name) const { return dir->Sub(name); }
    std::string path() const { return dir->path(); }
    dirRef& operator=(const quarnel::testing::TempDir* d) {
      dir = d;
      return *this;
    }
  } src;
};

// The longer side is brought down to 360 and the other follows: 4000x3000 becomes 360x270. A
// picture that already fits keeps its size. For 10000x10 the height would be 0.36, and it is
// raised to 1. The 4096x4096 picture, 16,777,216 pixels, is still accepted.
TEST_F(PreviewsTest, SizesOfThePreview) {
  need({"big.jpg", "tall.jpg", "small.png", "wide.png", "edge.png"});
  struct Case {
    const char* name;
    int width, height;
  } cases[] = {{"big.jpg", 360, 270}, {"tall.jpg", 270, 360}, {"small.png", 200, 100}, {"wide.png", 360, 1},
               {"edge.png", 360, 360}};
  for (const auto& c : cases) {
    const std::string id = add(c.name);
    // The spaces around the id are deliberate: they are trimmed before the lookup, and the answer
    // carries the bare id.
    auto p = service->ReadPreview(" " + id + " ");
    ASSERT_TRUE(p) << c.name << ": " << p.error().text();
    EXPECT_EQ(p->fileId, id);
    const std::string jpeg = jpegOf(*p);
    EXPECT_LE(jpeg.size(), kPreviewMaxJPEGBytes);
    const auto header = image::ProbeHeader(jpeg);
    EXPECT_EQ(header.format, "jpeg") << c.name;
    EXPECT_EQ(header.width, c.width) << c.name;
    EXPECT_EQ(header.height, c.height) << c.name;
  }
  // Nothing is kept: the record has no preview of its own afterwards.
  for (const auto& f : service->Snapshot().files) EXPECT_FALSE(f.contains("previewDataURL"));
}

TEST_F(PreviewsTest, RefusalsComeBeforeAnyDecode) {
  need({"over.png", "small.png"});
  // The 4097x4096 file declares 16,781,312 pixels; its content past the header is cut away,
  // so only a refusal from the header can answer with the size text.
  const std::string over = ReadFileOrEmpty(src.Sub("over.png"));
  // A PNG's signature and header chunk take 33 bytes, so these 64 still hold the width and height
  // but hardly any of the content.
  WriteFileOrDie(src.Sub("over-cut.png"), over.substr(0, 64));
  // 25,165,824 bytes is 24 MiB. One byte more is refused for its size; exactly that many pass the
  // size check and fail at the next step, because the content is no picture. The size is therefore
  // checked before the format.
  WriteFileOrDie(src.Sub("huge.png"), std::string(25165825, 'x'));
  WriteFileOrDie(src.Sub("limit.png"), std::string(25165824, 'x'));
  WriteFileOrDie(src.Sub("empty.png"), "");
  WriteFileOrDie(src.Sub("text.jpg"), "just some words, not a picture\n");
  WriteFileOrDie(src.Sub("notes.txt"), "notes\n");
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {
      {"over.png", "图片尺寸过大，无法生成安全预览"},
      {"over-cut.png", "图片尺寸过大，无法生成安全预览"},
      {"huge.png", "图片过大，无法生成安全预览"},
      {"limit.png", "无法读取图片预览: image: unknown format"},
      {"empty.png", "预览源为空"},
      {"text.jpg", "无法读取图片预览: image: unknown format"},
      {"notes.txt", "仅图片文件支持预览"},
  };
  // text.jpg gets as far as the format check because its name says image, while notes.txt is
  // turned away by its type before its content matters.
  for (const auto& c : cases) EXPECT_EQ(previewError(add(c.name)), c.error) << c.name;
  EXPECT_EQ(previewError("pb_file-none"), "未找到对应文件");

  // A record whose file became a folder.
  const std::string gone = add("small.png");
  std::string realPath;
  for (const auto& f : service->Snapshot().files) {
    // The record's own path is looked up because that is the file the preview opens, and it has to
    // be changed after the record was made.
    if (f["id"] == gone) realPath = f["realPath"];
  }
  ASSERT_FALSE(realPath.empty());
  // The file must go first, since mkdir fails on a name that is taken. The assertion before it
  // keeps an empty path from getting this far.
  ASSERT_EQ(::unlink(realPath.c_str()), 0);
  ASSERT_EQ(::mkdir(realPath.c_str(), 0755), 0);
  EXPECT_EQ(previewError(gone), "预览源不是普通文件");
}

TEST_F(PreviewsTest, DamagedFilesOfEveryFormatFailCleanly) {
  need({"small.png", "big.jpg", "big.gif", "big.webp", "big.tiff", "mid.bmp"});
  for (const char* name : {"small.png", "big.jpg", "big.gif", "big.webp", "big.tiff", "mid.bmp"}) {
    const std::string whole = ReadFileOrEmpty(src.Sub(name));
    ASSERT_FALSE(whole.empty()) << name;
    const std::string ext = std::string(name).substr(std::string(name).rfind('.'));
    std::vector<std::string> damaged = {whole.substr(0, whole.size() / 2), whole.substr(0, 40)};
    std::string flipped = whole;
    // Starts at byte 16 so that each format's signature survives and the damage is met further in.
    // The step spreads at most 97 changes over the file: for 1000 bytes it is 11, giving offsets
    // 16, 27, 38 and so on. The added 1 keeps it above zero for tiny files, and XOR with a nonzero
    // value changes every byte it touches.
    for (size_t i = 16; i < flipped.size(); i += flipped.size() / 97 + 1) flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
    damaged.push_back(flipped);
    for (size_t i = 0; i < damaged.size(); ++i) {
      const std::string file = fmt::format("bad{}{}", i, ext);
      WriteFileOrDie(src.Sub(file), damaged[i]);
      // For BMP and TIFF the type is given outright; the other formats go in without one.
      auto p = service->ReadPreview(add(file, ext == ".bmp" ? "image/bmp" : ext == ".tiff" ? "image/tiff" : ""));
      // Decoders may draw what they could read of a damaged file; otherwise the error says
      // which step refused it.
      if (!p) {
        const std::string& e = p.error().text();
        // The two size errors belong here because the damage can hit the dimensions. In a PNG,
        // byte 16 is the top byte of the width, and turning 0x00 into 0x5a there makes the width
        // more than 1.5 billion.
        EXPECT_TRUE(HasPrefix(e, "无法读取图片预览: ") || HasPrefix(e, "无法解码图片预览: ") || e == "图片尺寸无效" ||
                    e == "图片尺寸过大，无法生成安全预览")
            << name << " #" << i << ": " << e;
      } else {
        EXPECT_LE(jpegOf(*p).size(), kPreviewMaxJPEGBytes);
      }
    }
  }
}

TEST_F(PreviewsTest, TheRouteServesItsSessionsImagesAsPillowReadsThem) {
  need({"big.jpg", "big.png", "big.gif", "big.webp", "big.tiff", "mid.bmp", "small.png", "clear.png"});
  const std::string access = bindLive();
  const std::string sid = session().sessionId;
  struct Source {
    const char* name;
    const char* mime;
  } sources[] = {{"big.jpg", ""},          {"big.png", ""},           {"big.gif", ""},
                 {"big.webp", ""},         {"big.tiff", "image/tiff"}, {"mid.bmp", "image/bmp"}};
  std::vector<std::string> ids;
  for (const auto& s : sources) ids.push_back(add(s.name, s.mime));
  PhoneBridgeSendRequest send;
  send.fileIds = ids;
  send.sessionId = sid;
  // Sending is what gives the session its right to these six files. The two records added below
  // are never sent, so the route refuses the one that is tried, while the desktop's own call can
  // still read them.
  ASSERT_TRUE(service->SendToPhone(send));
  const std::string other = add("small.png");
  const std::string notes = add("clear.png");
  const std::string cred = "?sid=" + net::QueryEscape(sid) + "&accessToken=" + net::QueryEscape(access);

  // Two requests at once are both served (one after the other inside the bridge).
  std::vector<Answer> answers(ids.size());
  std::vector<std::thread> requests;
  for (size_t i = 0; i < ids.size(); ++i) {
    // The vector already has its full size, so each thread writes to its own element and nothing
    // is moved. The index is captured by value because the loop goes on changing it.
    requests.emplace_back([&, i] { answers[i] = http("GET", "/api/phone-bridge/preview/" + ids[i] + cred); });
  }
  for (auto& t : requests) t.join();
  std::string files;
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(answers[i].status, 200) << sources[i].name << ": " << answers[i].body;
    EXPECT_EQ(answers[i].headers.Get("Cache-Control"), "private, no-store");
    const json j = answers[i].j();
    EXPECT_EQ(j["fileId"], ids[i]);
    PhoneBridgeFilePreview p{j["fileId"], j["dataUrl"]};
    const std::string jpeg = jpegOf(p);
    EXPECT_LE(jpeg.size(), kPreviewMaxJPEGBytes);
    const std::string out = src.Sub(fmt::format("preview{}.jpg", i));
    WriteFileOrDie(out, jpeg);
    files += " " + out;
  }
  // Pillow saves a reference picture at quality 76 and its quantization tables are compared with
  // those of the previews. The tables depend on the quality and not on the picture, so small.png
  // will do as the source.
  WriteFileOrDie(src.Sub("check.py"), R"(import sys
from PIL import Image
ref = src = Image.open(sys.argv[1]).convert("RGB")
src.resize((360, 270)).save(sys.argv[2], quality=76)
want = Image.open(sys.argv[2]).quantization
for n in sys.argv[3:]:
    im = Image.open(n)
    print(im.format, im.size, im.info.get("progressive", 0), im.quantization == want)
)");
  auto r = RunShell(fmt::format("{} {} {} {}{}", kPython, src.Sub("check.py"), src.Sub("small.png"), src.Sub("q76.jpg"), files));
  ASSERT_TRUE(r.ok()) << r.output;
  std::string want;
  // One line for each source. They are all 4:3, including the 2000x1500 BMP, so the same size is
  // expected throughout; the 0 stands for a JPEG that is not progressive.
  for (size_t i = 0; i < ids.size(); ++i) want += "JPEG (360, 270) 0 True\n";
  EXPECT_EQ(r.output, want);

  // A transparent picture comes out black (the alpha is not composited).
  auto clear = service->ReadPreview(notes);
  ASSERT_TRUE(clear);
  auto decoded = image::Decode(jpegOf(*clear));
  ASSERT_TRUE(decoded);
  // The source is white with zero alpha, so keeping its colour would give a sum of 765. The
  // allowance of 6 over three channels leaves room for JPEG rounding.
  EXPECT_LE(decoded->rgba[0] + decoded->rgba[1] + decoded->rgba[2], 6);

  // Files the session neither received nor uploaded are refused; the desktop may ask for any.
  auto refused = http("GET", "/api/phone-bridge/preview/" + other + cred);
  // The credentials are valid here, so the refusal is about the file. A wrong token with a valid
  // session id is answered with 401 instead, as the last check shows.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.j()["error"], "当前会话没有该文件的下载权限");
  EXPECT_TRUE(service->ReadPreview(other));
  EXPECT_EQ(http("POST", "/api/phone-bridge/preview/" + ids[0] + cred).status, 405);
  EXPECT_EQ(http("GET", "/api/phone-bridge/preview/" + ids[0] + "?sid=" + sid + "&accessToken=wrong").status, 401);
}

}  // namespace
}  // namespace quarnel::phone_bridge
