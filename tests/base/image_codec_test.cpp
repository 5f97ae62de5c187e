// Decoding, PNG encoding and resampling against real files made by Pillow in each format,
// and PNG output read back by Pillow.
#include <fmt/format.h>
#include <sys/resource.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>

#include "base/image.h"
#include "base/json.h"
#include "base/strings.h"
#include "testlib/test_support.h"

namespace quarnel::image {
namespace {

using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RunShell;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// Debian's Python, where python3-pil lives.
constexpr const char* kImageCodecPython = "/usr/bin/python3";

// Gives an empty string when the import succeeds and a readable reason otherwise; SetUp hands
// either one to REQUIRE_COMPONENT.
std::string pillowMissing() {
  auto r = RunShell(fmt::format("{} -c 'import PIL' 2>&1", kImageCodecPython), quarnel::testing::ShellErrors::kCombine);
  return r.ok() ? "" : "Pillow is not installed (Debian python3-pil)";
}

// 100x80 pictures: the left half red, the right half blue, written by Pillow in six formats;
// the GIF has a second, green frame.
class ImageCodecTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test runs the script again in its own
  // directory and may write there without disturbing another.
  void SetUp() override {
    REQUIRE_COMPONENT(pillowMissing());
    // The paste box excludes its right and bottom edges, so columns 0 to 49 stay red and 50 to 99
    // become blue. WebP is saved lossless so that its pixels can be compared exactly, while the
    // JPEG can only be compared within a tolerance.
    WriteFileOrDie(tmp_.Sub("make.py"), R"(import sys
from PIL import Image
d = sys.argv[1]
im = Image.new("RGB", (100, 80), (255, 0, 0))
im.paste((0, 0, 255), (50, 0, 100, 80))
im.save(d + "/a.png")
im.save(d + "/a.jpg", quality=95)
im.save(d + "/a.bmp")
im.save(d + "/a.tiff")
im.save(d + "/a.webp", lossless=True)
green = Image.new("RGB", (100, 80), (0, 255, 0))
im.save(d + "/a.gif", save_all=True, append_images=[green], duration=100, loop=0)
im.save(d + "/anim.webp", save_all=True, append_images=[green], duration=100, loop=0, lossless=True)
)");
    auto r = RunShell(fmt::format("{} {} {}", kImageCodecPython, tmp_.Sub("make.py"), tmp_.path()));
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // pictures.
    ASSERT_TRUE(r.ok()) << r.output;
  }

  std::string file(const std::string& name) { return ReadFileOrEmpty(tmp_.Sub(name)); }

  TempDir tmp_;
};

// The pixel's channels.
std::array<int, 4> at(const Image& img, int x, int y) {
  // Rows are packed with no padding, four bytes a pixel: (10, 40) in a picture 100 wide starts at
  // (40 * 100 + 10) * 4 = 16040. The cast comes before the multiplication so the product is
  // computed in size_t. There is no bounds check, so callers must pass coordinates inside the
  // picture.
  const uint8_t* p = img.rgba.data() + (static_cast<size_t>(y) * img.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Compares all four channels, alpha included, and reports each mismatch instead of stopping at the
// first. A tolerance of 0 demands equality.
void expectNear(std::array<int, 4> got, std::array<int, 4> want, int tolerance, const std::string& what) {
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], tolerance) << what << " channel " << i;
}

TEST_F(ImageCodecTest, EveryFormatDecodesBySignature) {
  struct {
    const char* name;
    // The largest difference allowed per channel: 12 for JPEG, which is lossy, and 0 for the
    // formats that must return the exact colours.
    int tolerance;
  } cases[] = {{"a.png", 0}, {"a.jpg", 12}, {"a.gif", 0}, {"a.bmp", 0}, {"a.tiff", 0}, {"a.webp", 0}};
  for (const auto& c : cases) {
    auto img = Decode(file(c.name));
    ASSERT_TRUE(img) << c.name << ": " << img.error().text();
    EXPECT_EQ(img->width, 100) << c.name;
    EXPECT_EQ(img->height, 80) << c.name;
    // This has to be fatal, because at() indexes the buffer directly and a short one would be read
    // past its end.
    ASSERT_EQ(img->rgba.size(), 100u * 80u * 4u) << c.name;
    // The GIF's first frame, not its green second one.
    expectNear(at(*img, 10, 40), {255, 0, 0, 255}, c.tolerance, c.name);
    // Columns 10 and 90 lie well away from the edge at column 50, where JPEG would blend the two
    // colours.
    expectNear(at(*img, 90, 40), {0, 0, 255, 255}, c.tolerance, c.name);
  }
  // An animated WebP gives its first frame over the canvas.
  auto anim = Decode(file("anim.webp"));
  ASSERT_TRUE(anim) << anim.error().text();
  EXPECT_EQ(anim->width, 100);
  EXPECT_EQ(anim->height, 80);
  expectNear(at(*anim, 10, 40), {255, 0, 0, 255}, 0, "animated webp");
  expectNear(at(*anim, 90, 40), {0, 0, 255, 255}, 0, "animated webp");
  const std::string animBytes = file("anim.webp");
  // Both cuts keep the 12-byte RIFF and WEBP signature, so the data still reaches the WebP decoder
  // and the error must carry its prefix rather than the unknown-format text.
  for (size_t cut : {animBytes.size() / 2, size_t{40}}) {
    auto broken = Decode(animBytes.substr(0, cut));
    ASSERT_FALSE(broken) << cut;
    EXPECT_TRUE(HasPrefix(broken.error().text(), "webp: ")) << broken.error().text();
  }
  // A named format is decoded as that format whatever the signature.
  auto webp = DecodeAs(file("a.webp"), "webp");
  ASSERT_TRUE(webp) << webp.error().text();
  // The PNG bytes are intact, so a failure with the WebP prefix shows that the requested format
  // was used and the signature did not override it.
  auto wrong = DecodeAs(file("a.png"), "webp");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(HasPrefix(wrong.error().text(), "webp: ")) << wrong.error().text();
}

// The expected prefix shows which codec took the input. Rows that keep a recognisable signature
// must fail inside that codec, while the text and empty rows must fail earlier, when no format
// matches. Strings holding NUL bytes are built with an explicit length, since a plain literal
// would end at the first NUL.
TEST_F(ImageCodecTest, BadInputIsRefusedWithTheCodecsWords) {
  const std::string png = file("a.png");
  const std::string jpg = file("a.jpg");
  struct {
    const char* what;
    std::string bytes;
    const char* prefix;
  } cases[] = {
      {"text", "hello, world", "image: unknown format"},
      {"empty", "", "image: unknown format"},
      {"cut PNG", png.substr(0, png.size() / 2), "png: "},
      {"cut JPEG", jpg.substr(0, 200), "jpeg: "},
      {"GIF header alone", std::string("GIF89a\x0a\0\x0a\0\0\0\0", 13), "gif: "},
      {"GIF failing without giflib's text 1", std::string("\x47\x49\x46\x38\x39\x61\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00\x21\xf9\x04\x01\x00\x00\x00\x00\x2c\xde\xff\x00\x00\x01\x00\x01\x00\x80\x02\x02\x44\x01\x00\x3b", 43), "gif: "},
      {"GIF failing without giflib's text 2", std::string("\x47\x49\x46\x38\x39\x61\x01\x00\x01\x73\x80\xfe\x2c\x2c\x2c\x2c\x2c\x2c\x2c\x2c\x2c\x2c\x80\x00\x00\x00\x00\x00\x21", 29), "gif: "},
      {"GIF failing without giflib's text 3", std::string("\x47\x49\x46\x38\x39\x61\x01\x00\x01\x00\x90\x00\x00\xff\x00\x00\x00\x00\x00\x21\xe4\x04\x01\x00\x00\x20\x00\x2c\x00\xf2\x00\x00\x02\x44\x01\x00\x3b", 37), "gif: "},
      {"TIFF header alone", std::string("II*\0\x08\0\0\0", 8), "tiff: "},
      {"BMP header alone", "BM" + std::string(20, '\0'), "bmp: "},
  };
  for (const auto& c : cases) {
    auto img = Decode(c.bytes);
    // Fatal, because the next line reads the error, which exists only when decoding failed.
    ASSERT_FALSE(img) << c.what;
    EXPECT_TRUE(HasPrefix(img.error().text(), c.prefix)) << c.what << ": " << img.error().text();
  }
}

// A TIFF of 4 x 65282 pixels whose header declares 5632 samples a pixel: libtiff would take
// about 1.4 GB to read its rows. It is refused from the header, with the codec's prefix, and the
// process's peak memory stays where it was.
TEST(ImageCodecLimits, ATIFFWithThousandsOfSamplesAPixelIsRefusedFromItsHeader) {
  // The length 127 is needed because the data is full of NUL bytes; without it the string would
  // end after three bytes and the TIFF signature would be incomplete.
  const std::string tiff(
      "\x49\x49\x2a\x00\x08\x00\x00\x00\x09\x00\x00\x01\x03\x00\x01\x00\x00\x00\x04\x00\x00\x00\x01\x01"
      "\x03\x00\x01\x00\x00\x00\x02\xff\xe4\x00\x02\x01\x03\x00\x01\x00\x00\x00\x08\x00\x00\x00\x03\x01"
      "\x03\x00\x01\x00\x00\x00\x00\x80\x00\x00\x06\x01\x03\x00\x01\x00\xff\xe9\x01\x00\x00\x00\x11\x01"
      "\x04\x00\x01\x00\x00\x00\x7a\x00\x00\x00\x15\x01\x03\x00\x01\x00\x00\x00\x00\x16\x01\x03\x00\x01"
      "\x00\x00\x00\x02\x00\x00\x00\x17\x01\x04\x00\x01\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00\x80"
      "\x80\x80\x80\x80\x80\x80\x80",
      127);
  struct rusage before {};
  // The baseline is taken after the input is built and just before Decode, so the difference
  // covers the decoding attempt.
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &before), 0);
  auto img = Decode(tiff);
  ASSERT_FALSE(img);
  EXPECT_TRUE(HasPrefix(img.error().text(), "tiff: ")) << img.error().text();
  struct rusage after {};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &after), 0);
  // ru_maxrss is a high-water mark that does not fall when memory is freed, so even a buffer
  // released before Decode returned would show here. Linux counts it in KiB, making the limit 256
  // MiB, far under the 1.4 GB a full read would take.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "peak memory grew by " << (after.ru_maxrss - before.ru_maxrss) << " KiB";
}

TEST(ImageCodecLimits, HugeHeadersAreRefusedBeforeAnyAllocation) {
  // A PNG whose header declares 100,000 x 100,000 pixels (40 GB decoded) and holds nothing.
  auto be32 = [](uint32_t v) {
    // The most significant byte comes first, as PNG requires: 100000 is 0x000186A0 and becomes 00
    // 01 86 A0.
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // Computes the PNG checksum one bit at a time. The term 0u - (c & 1u) is all ones when the low
  // bit is set and zero otherwise, so the polynomial is applied only for a set bit, without a
  // branch.
  auto crc32 = [](std::string_view data) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
  };
  // The chunk's data is 4 + 4 + 5 = 13 bytes, the length written below. The type name is part of
  // this string because the checksum covers type and data but not the length. A correct checksum
  // leaves the dimensions as the reason for refusal.
  std::string ihdr = "IHDR" + be32(100000) + be32(100000) + std::string("\x08\x06\0\0\0", 5);
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + ihdr + be32(crc32(ihdr));
  auto img = Decode(png);
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().text(), "图片尺寸过大: 100000x100000");

  // The four 0xFF bytes are width and height, two bytes each, so both are 65535, the largest a GIF
  // can declare. Each side is within the limit tested below, and the picture is refused for its
  // area.
  std::string gif = std::string("GIF89a", 6) + "\xff\xff\xff\xff" + std::string("\0\0\0", 3);
  auto g = Decode(gif);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().text(), "图片尺寸过大: 65535x65535");

  struct {
    int64_t w, h;
    // The rows bracket two separate limits. A side of 65535 passes and 65536 fails even when the
    // other side is 1. For the area, 10000 x 10000 = 100,000,000 passes and 10000 x 10001 =
    // 100,010,000 fails; 65535 x 1525 = 99,940,875 is just inside both.
    bool ok;
  } sizes[] = {{65535, 1525, true}, {65536, 1, false}, {1, 65536, false}, {10000, 10000, true}, {10000, 10001, false}};
  for (const auto& s : sizes) EXPECT_EQ(CheckDecodeSize(s.w, s.h).has_value(), s.ok) << s.w << "x" << s.h;
}

TEST_F(ImageCodecTest, PNGOutputAndResamplingReadBackByPillow) {
  auto img = Decode(file("a.tiff"));
  ASSERT_TRUE(img) << img.error().text();
  auto png = EncodePNG(*img);
  ASSERT_TRUE(png) << png.error().text();
  WriteFileOrDie(tmp_.Sub("out.png"), *png);

  // The longer side sets the scale: 64 / 100 = 0.64, and 80 * 0.64 = 51.2 gives 51 rows. The
  // remaining 13 rows are split between top and bottom, which is why rows 0 and 63 must have alpha
  // 0.
  auto square = ScaleSquare(*img, 64);
  ASSERT_TRUE(square) << square.error().text();
  EXPECT_EQ(square->width, 64);
  EXPECT_EQ(square->height, 64);
  // 100x80 scaled to 64x51 sits in the middle: transparent bands above and below.
  EXPECT_EQ(at(*square, 32, 0)[3], 0);
  EXPECT_EQ(at(*square, 32, 63)[3], 0);
  expectNear(at(*square, 5, 32), {255, 0, 0, 255}, 2, "left");
  expectNear(at(*square, 58, 32), {0, 0, 255, 255}, 2, "right");
  auto squarePNG = EncodePNG(*square);
  ASSERT_TRUE(squarePNG);
  WriteFileOrDie(tmp_.Sub("square.png"), *squarePNG);

  // One Python run reads both files, so the output has one line for each in argument order. Pixel
  // (10, 40) is red in both: it is left of the middle in each picture, and row 40 of the square
  // lies inside the scaled image, not in a transparent band.
  auto r = RunShell(fmt::format("{} -c 'import sys; from PIL import Image\n"
                                "for n in sys.argv[1:]:\n"
                                "  im = Image.open(n); print(im.format, im.size[0], im.size[1], im.mode, "
                                "im.getpixel((10, 40)))' {} {}",
                                kImageCodecPython, tmp_.Sub("out.png"), tmp_.Sub("square.png")));
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(r.output, "PNG 100 80 RGBA (255, 0, 0, 255)\nPNG 64 64 RGBA (255, 0, 0, 255)\n");

  auto small = Resize(*img, 50, 40);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->rgba.size(), 50u * 40u * 4u);
  expectNear(at(*small, 5, 20), {255, 0, 0, 255}, 2, "resized left");
  // A zero side and an image without pixels are reported as errors, not returned as empty results.
  EXPECT_FALSE(Resize(*img, 0, 10));
  EXPECT_FALSE(EncodePNG(Image{}));
}

}  // namespace
}  // namespace quarnel::image

namespace quarnel::image {
namespace {

TEST_F(ImageCodecTest, CropCopiesTheRectangleAndRefusesOneOutside) {
  auto img = Decode(file("a.png"));
  ASSERT_TRUE(img) << img.error().text();
  // Straddles the red and blue halves.
  auto cropped = Crop(*img, 45, 10, 55, 18);
  ASSERT_TRUE(cropped) << cropped.error().text();
  // Right and bottom are exclusive, so the size is 55 - 45 = 10 by 18 - 10 = 8. Pixel (0, 0) of
  // the result is source (45, 10), still red, and (9, 7) is source (54, 17), already blue.
  EXPECT_EQ(cropped->width, 10);
  EXPECT_EQ(cropped->height, 8);
  EXPECT_EQ(at(*cropped, 0, 0), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(at(*cropped, 9, 7), (std::array<int, 4>{0, 0, 255, 255}));
  // The last pixel of the picture: right and bottom may equal the width and height, and one pixel
  // is four bytes.
  auto corner = Crop(*img, 99, 79, 100, 80);
  ASSERT_TRUE(corner);
  EXPECT_EQ(corner->rgba.size(), 4u);
  // Each rectangle breaks one rule: no width, a negative left, a right edge past 100, left greater
  // than right, a bottom edge past 80. They are refused, not clamped to the picture.
  for (auto [l, t, r, b] : {std::array{0, 0, 0, 1}, std::array{-1, 0, 5, 5}, std::array{0, 0, 101, 5},
                            std::array{5, 5, 4, 6}, std::array{0, 79, 1, 81}}) {
    EXPECT_FALSE(Crop(*img, l, t, r, b)) << l << "," << t << "," << r << "," << b;
  }
  EXPECT_FALSE(Crop(Image{}, 0, 0, 1, 1));
}

TEST(ImageScaleNearest, TakesTheIndexedSourcePixelPremultiplied) {
  // A 4x2 source: column x has red 60 * x; the second row is half transparent.
  Image src;
  src.width = 4;
  src.height = 2;
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      // Pixels are appended row by row, the order at() expects. The reds are 15, 75, 135 and 195,
      // so a result's red value tells which column it came from.
      src.rgba.insert(src.rgba.end(), {static_cast<uint8_t>(60 * x + 15), 200, 255, static_cast<uint8_t>(y == 0 ? 255 : 128)});
    }
  }
  auto down = ScaleNearest(src, 3, 1);
  ASSERT_TRUE(down) << down.error().text();
  // x * 4 / 3: columns 0, 1, 2; row 0.
  EXPECT_EQ(at(*down, 0, 0), (std::array<int, 4>{15, 200, 255, 255}));
  EXPECT_EQ(at(*down, 1, 0), (std::array<int, 4>{75, 200, 255, 255}));
  EXPECT_EQ(at(*down, 2, 0), (std::array<int, 4>{135, 200, 255, 255}));
  auto up = ScaleNearest(src, 8, 4);
  ASSERT_TRUE(up);
  // Rows 2 and 3 take source row 1: colour times 128/255, as 16-bit channels do.
  EXPECT_EQ(at(*up, 7, 3), (std::array<int, 4>{98, 100, 128, 128}));
  Image clear;
  clear.width = clear.height = 1;
  clear.rgba = {255, 255, 255, 0};
  // Multiplying by alpha 0 clears the colour, so the white of the source cannot be recovered from
  // the result.
  EXPECT_EQ(at(*ScaleNearest(clear, 2, 2), 1, 1), (std::array<int, 4>{0, 0, 0, 0})) << "transparent becomes black";
  EXPECT_FALSE(ScaleNearest(src, 0, 3));
  EXPECT_FALSE(ScaleNearest(Image{}, 3, 3));
}

TEST_F(ImageCodecTest, JPEGOutputIsBaselineWithTheQualitysTables) {
  auto img = Decode(file("a.png"));
  ASSERT_TRUE(img);
  auto jpeg = EncodeJPEG(*img, 76);
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  ASSERT_TRUE(jpeg->starts_with("\xFF\xD8"));
  // These markers cannot turn up by chance in the compressed scan, because JPEG puts a zero byte
  // after every 0xFF that is data there.
  EXPECT_NE(jpeg->find("\xFF\xC0"), std::string::npos) << "a baseline start of frame";
  EXPECT_EQ(jpeg->find("\xFF\xC2"), std::string::npos) << "not progressive";
  WriteFileOrDie(tmp_.Sub("out.jpg"), *jpeg);
  auto back = Decode(*jpeg);
  ASSERT_TRUE(back);
  expectNear(at(*back, 10, 40), {255, 0, 0, 255}, 12, "decoded");
  // Pillow reads the same quantisation tables as its own JPEG of quality 76.
  WriteFileOrDie(tmp_.Sub("q.py"), R"(import sys
from PIL import Image
ours = Image.open(sys.argv[1])
Image.open(sys.argv[2]).convert("RGB").save(sys.argv[3], quality=76)
theirs = Image.open(sys.argv[3])
print(ours.format, ours.size, ours.quantization == theirs.quantization)
)");
  // The script saves a.png as pillow.jpg at quality 76 and compares only the quantisation tables,
  // which follow from the quality. The file bytes may differ for other reasons, such as chroma
  // subsampling or Huffman tables.
  auto r = RunShell(fmt::format("{} {} {} {} {}", kImageCodecPython, tmp_.Sub("q.py"), tmp_.Sub("out.jpg"), tmp_.Sub("a.png"),
                                tmp_.Sub("pillow.jpg")));
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(r.output, "JPEG (100, 80) True\n");
  EXPECT_FALSE(EncodeJPEG(Image{}, 76));
}

}  // namespace
}  // namespace quarnel::image
