// Picture files for the image-canvas tests, made by Pillow (Debian's python3-pil) so that the
// program's own codecs read files written by another implementation, and Pillow's reading of
// a picture the program wrote.
#pragma once

#include <string>

#include <fmt/format.h>

#include "base/strings.h"
#include "testlib/test_support.h"

namespace quarnel::canvas::testing {

// Debian's interpreter, which carries python3-pil (another interpreter on the search path may
// not).
inline const char* kPython = "/usr/bin/python3";

// "" when Pillow can be used, else the reason.
inline std::string pillowUnavailable() {
  auto r = quarnel::testing::RunShell(fmt::format("{} -c 'import PIL.Image' 2>&1", kPython));
  return r.ok() ? "" : "python3-pil is not installed: " + r.output;
}

// A 100x80 picture with a colour gradient in one of "png", "jpeg", "gif" (two frames), "webp",
// "bmp" or "tiff". False when Pillow failed.
inline bool makePicture(const std::string& path, const std::string& format, int width = 100, int height = 80) {
  const std::string script = fmt::format(
      "import PIL.Image as I\n"
      "w, h = {1}, {2}\n"
      "im = I.new('RGB', (w, h))\n"
      "im.putdata([(x * 255 // w, y * 255 // h, 128) for y in range(h) for x in range(w)])\n"
      "fmt = '{3}'\n"
      "if fmt == 'gif':\n"
      "    im.save('{0}', 'GIF', save_all=True, append_images=[I.new('RGB', (w, h), (255, 0, 0))])\n"
      "else:\n"
      "    im.save('{0}', fmt.upper())\n",
      path, width, height, format);
  const std::string scriptPath = path + ".py";
  quarnel::testing::WriteFileOrDie(scriptPath, script);
  auto r = quarnel::testing::RunShell(fmt::format("{} '{}' && rm -f '{}'", kPython, scriptPath, scriptPath));
  return r.ok();
}

// What Pillow reads from a file: "<FORMAT> <w>x<h>", e.g. "PNG 10x8".
inline std::string pillowIdentify(const std::string& path) {
  auto r = quarnel::testing::RunShell(fmt::format(
      "{} -c \"import PIL.Image as I, sys; im = I.open(sys.argv[1]); print(im.format, '%dx%d' % im.size)\" '{}'",
      kPython, path));
  return TrimSpace(r.output);
}

// A PNG signature and IHDR that declare a width x height picture, with no pixel data at all.
inline std::string pngHeaderOnly(uint32_t width, uint32_t height) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  auto be32 = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  be32(13);
  out += "IHDR";
  be32(width);
  be32(height);
  out += std::string("\x08\x06\x00\x00\x00", 5);
  be32(0);  // CRC, unchecked by the header probe
  return out;
}

}  // namespace quarnel::canvas::testing
