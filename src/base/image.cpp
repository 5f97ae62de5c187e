/*
 * Reads an image's format and pixel size from its leading bytes without decoding pixels.
 * ProbeHeader picks a format by signature and hands the whole buffer to that format's probe, which
 * checks lengths before it reads fields. The probes pass their numbers through sized, or return an
 * empty HeaderInfo when the header is cut short or malformed.
 */
#include "base/image.h"

#include <webp/decode.h>

#include <cstdint>
#include <cstdlib>

namespace quarnel::image {

namespace {

// None of these four readers checks bounds; the caller must first make sure that the bytes from at
// onwards exist.
uint32_t be16(std::string_view b, size_t at) {
  return (static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]);
}
uint32_t be32(std::string_view b, size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }
uint32_t le16(std::string_view b, size_t at) {
  return static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t le32(std::string_view b, size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

// Takes 64-bit values so that an unsigned 32-bit field arrives whole; zero, negative or larger
// than INT32_MAX counts as no size at all.
HeaderInfo sized(const char* format, int64_t w, int64_t h) {
  if (w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX) return {};
  return HeaderInfo{format, static_cast<int>(w), static_cast<int>(h)};
}

HeaderInfo probePNG(std::string_view b) {
  // Signature, then the IHDR chunk: length, type, width, height.
  if (b.size() < 24 || b.substr(12, 4) != "IHDR") return {};
  return sized("png", be32(b, 16), be32(b, 20));
}

HeaderInfo probeJPEG(std::string_view b) {
  // Starts behind the two-byte start marker and walks from segment to segment until a frame header
  // turns up.
  size_t i = 2;
  while (i + 4 <= b.size()) {
    if (static_cast<uint8_t>(b[i]) != 0xFF) return {};
    const uint8_t marker = static_cast<uint8_t>(b[i + 1]);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // markers without a length
      i += 2;
      continue;
    }
    const uint32_t length = be16(b, i + 2);
    if (length < 2) return {};
    // C4, C8 and CC lie inside the range but do not start a frame.
    const bool startOfFrame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (startOfFrame) {
      if (i + 9 > b.size()) return {};
      // Height is stored before width, hence i + 7 for the width and i + 5 for the height.
      return sized("jpeg", be16(b, i + 7), be16(b, i + 5));
    }
    // The length counts its own two bytes but not the marker: from i = 2, a length of 16 leads to
    // 20.
    i += 2 + length;
  }
  return {};
}

HeaderInfo probeGIF(std::string_view b) {
  if (b.size() < 10) return {};
  return sized("gif", le16(b, 6), le16(b, 8));
}

HeaderInfo probeBMP(std::string_view b) {
  if (b.size() < 18) return {};
  const uint32_t headerSize = le32(b, 14);
  if (headerSize == 12) {
    if (b.size() < 22) return {};
    return sized("bmp", le16(b, 18), le16(b, 20));
  }
  if (headerSize < 40 || b.size() < 26) return {};
  const int32_t w = static_cast<int32_t>(le32(b, 18));
  const int32_t h = static_cast<int32_t>(le32(b, 22));
  // Widened before taking the magnitude: -480 gives 480, and INT32_MIN gives 2147483648, which
  // sized then refuses.
  return sized("bmp", w, std::llabs(static_cast<int64_t>(h)));
}

HeaderInfo probeWebP(std::string_view b) {
  int w = 0;
  int h = 0;
  if (!WebPGetInfo(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &w, &h)) return {};
  return sized("webp", w, h);
}

HeaderInfo probeTIFF(std::string_view b) {
  if (b.size() < 8) return {};
  const bool little = b[0] == 'I';
  auto u16 = [&](size_t at) { return little ? le16(b, at) : be16(b, at); };
  auto u32 = [&](size_t at) { return little ? le32(b, at) : be32(b, at); };
  const size_t ifd = u32(4);
  if (ifd + 2 > b.size()) return {};
  const size_t count = u16(ifd);
  int64_t w = 0;
  int64_t h = 0;
  bool haveW = false;
  bool haveH = false;
  for (size_t k = 0; k < count; ++k) {
    // A two-byte count precedes entries of 12 bytes: with ifd = 8, entry 1 starts at 22.
    const size_t entry = ifd + 2 + k * 12;
    // A directory cut short ends the walk; a size tag not met by then leaves 0, which sized turns
    // into an unknown header.
    if (entry + 12 > b.size()) break;
    const uint32_t tag = u16(entry);
    const uint32_t type = u16(entry + 2);
    if (tag != 256 && tag != 257) continue;
    int64_t value = 0;
    if (type == 3) {
      value = u16(entry + 8);  // a SHORT sits at the start of the value field
    } else if (type == 4) {
      value = u32(entry + 8);
    } else {
      continue;
    }
    // A tag given twice counts the first time, as libtiff reads it: the size the decoder
    // will allocate is the one reported.
    bool& have = tag == 256 ? haveW : haveH;
    if (have) continue;
    have = true;
    (tag == 256 ? w : h) = value;
  }
  return sized("tiff", w, h);
}

}  // namespace

HeaderInfo ProbeHeader(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return probePNG(b);
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return probeJPEG(b);
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return probeGIF(b);
  if (b.size() >= 2 && b.substr(0, 2) == "BM") return probeBMP(b);
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return probeWebP(b);
  // These signatures contain a zero byte, so their length is given explicitly; a plain literal
  // would end at that byte.
  if (b.size() >= 4 &&
      (b.substr(0, 4) == std::string_view("II*\0", 4) || b.substr(0, 4) == std::string_view("MM\0*", 4))) {
    return probeTIFF(b);
  }
  return {};
}

}  // namespace quarnel::image
