/*
 * Checks that ProbeHeader finds the format and size of a picture from its leading bytes alone.
 * Small builders write headers field by field in each format's byte order, mostly with no pixel
 * data behind them; WebP goes through the real encoder instead. The table test passes each result
 * to the probe, and input that is unknown or cut short must give an empty format and a size of 0 x
 * 0.
 */
#include "base/image.h"

#include <gtest/gtest.h>
#include <webp/encode.h>

#include <string>
#include <vector>

namespace quarnel::image {
namespace {

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string le16(uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string be16(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string le32(uint32_t v) { return le16(v) + le16(v >> 16); }

// Ends after the 13 data bytes with no checksum, so the probe has to accept a header without one.
std::string png(uint32_t w, uint32_t h) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) + std::string("\x08\x06\0\0\0", 5);
}

std::string jpeg(uint32_t w, uint32_t h) {
  std::string app0 = std::string("\xFF\xE0", 2) + be16(16) + std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14);
  // A DHT segment before the frame must be skipped, not taken for the frame.
  std::string dht = std::string("\xFF\xC4", 2) + be16(4) + std::string("\0\0", 2);
  // The length 11 counts its own two bytes, and height comes before width in a JPEG frame.
  std::string sof = std::string("\xFF\xC2", 2) + be16(11) + "\x08" + be16(h) + be16(w) + std::string("\x01\x01\x11\0", 4);
  return std::string("\xFF\xD8", 2) + app0 + dht + sof;
}

std::string gif(uint32_t w, uint32_t h) { return "GIF89a" + le16(w) + le16(h) + std::string("\0\0\0", 3); }

std::string bmp(int32_t w, int32_t h) {
  // A negative height, which marks rows stored top-down, is written as its two's complement bits;
  // the probe must report -9 as 9.
  return "BM" + le32(0) + le32(0) + le32(54) + le32(40) + le32(static_cast<uint32_t>(w)) + le32(static_cast<uint32_t>(h)) +
         le16(1) + le16(24);
}

std::string tiff(bool little, uint32_t w, uint32_t h, bool longWidth) {
  auto u16 = [&](uint32_t v) { return little ? le16(v) : be16(v); };
  auto u32 = [&](uint32_t v) { return little ? le32(v) : (be16(v >> 16) + be16(v)); };
  std::string out = little ? std::string("II*\0", 4) : std::string("MM\0*", 4);
  out += u32(8);
  out += u16(3);
  out += u16(254) + u16(4) + u32(1) + u32(0);  // a tag before the size tags
  if (longWidth) {
    out += u16(256) + u16(4) + u32(1) + u32(w);
  } else {
    // A 16-bit value sits at the start of the four-byte value field, so padding follows it in
    // either byte order. A width of 70000 does not fit in 16 bits and needs the long form above.
    out += u16(256) + u16(3) + u32(1) + u16(w) + u16(0);
  }
  out += u16(257) + u16(3) + u32(1) + u16(h) + u16(0);
  out += u32(0);
  return out;
}

std::string webp(int w, int h) {
  std::vector<uint8_t> rgba(static_cast<size_t>(w * h * 4), 0x80);
  uint8_t* out = nullptr;
  const size_t n = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &out);
  // The encoder allocates the output, so it is copied into the string before being freed.
  std::string bytes(reinterpret_cast<const char*>(out), n);
  WebPFree(out);
  return bytes;
}

TEST(ImageHeaderProbe, ReadsTheSizeOfEveryFormatFromItsHeader) {
  // The height given twice: the first counts, as libtiff reads it (the probe once took the
  // last, and reported 300x7 for a picture the decoder allocates as 300x200).
  std::string tiffTwice = tiff(true, 300, 200, false);
  // Raises the entry count from 3 to 4. The second height, 7, is then inserted at offset 8 + 2 + 3
  // * 12 = 46, just after the three 12-byte entries.
  tiffTwice[8] = 4;
  tiffTwice.insert(8 + 2 + 3 * 12, std::string("\x01\x01\x03\x00\x01\x00\x00\x00\x07\x00\x00\x00", 12));
  struct Case {
    const char* name;
    std::string bytes;
    const char* format;
    int w, h;
  };
  const std::vector<Case> cases = {
      {"png", png(640, 480), "png", 640, 480},
      {"jpeg after other segments", jpeg(1024, 768), "jpeg", 1024, 768},
      {"gif", gif(33, 17), "gif", 33, 17},
      {"bmp", bmp(5, 9), "bmp", 5, 9},
      {"bmp top-down", bmp(5, -9), "bmp", 5, 9},
      {"webp", webp(7, 3), "webp", 7, 3},
      {"tiff little-endian", tiff(true, 300, 200, false), "tiff", 300, 200},
      {"tiff big-endian long width", tiff(false, 70000, 12, true), "tiff", 70000, 12},
      {"tiff with its height twice", tiffTwice, "tiff", 300, 200},
      {"junk", "hello world, not an image", "", 0, 0},
      {"png cut short", png(640, 480).substr(0, 20), "", 0, 0},
      {"empty", "", "", 0, 0},
  };
  for (const auto& c : cases) {
    const HeaderInfo info = ProbeHeader(c.bytes);
    EXPECT_EQ(info.format, c.format) << c.name;
    EXPECT_EQ(info.width, c.w) << c.name;
    EXPECT_EQ(info.height, c.h) << c.name;
  }
}

}  // namespace
}  // namespace quarnel::image
