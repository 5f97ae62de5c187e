# Writes OUTPUT, a C++ source holding the bytes of FILES (paths joined by "|") as arrays and
# phoneBridgeAsset(name) answering them by file name. Run with cmake -P at build time.
string(REPLACE "|" ";" FILES "${FILES}")
set(body "")
set(entries "")
set(i 0)
foreach(f IN LISTS FILES)
  file(READ "${f}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  # A line break after every 64th byte (CMake's expressions have no counted repetition).
  string(REPEAT "0x[0-9a-f][0-9a-f]," 64 line)
  string(REGEX REPLACE "(${line})" "\\1\n    " hex "${hex}")
  get_filename_component(name "${f}" NAME)
  string(APPEND body "const unsigned char kAsset${i}[] = {\n    ${hex}0};\n")
  string(APPEND entries "      {\"${name}\", std::string_view(reinterpret_cast<const char*>(kAsset${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUTPUT}"
"// Generated at build time from src/phone_bridge/assets by embed_assets.cmake.
#include <array>
#include <utility>

#include \"phone_bridge/assets.h\"

namespace quarnel::phone_bridge {

namespace {

${body}
}  // namespace

std::optional<std::string_view> phoneBridgeAsset(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kAssets[] = {
${entries}  };
  for (const auto& [n, bytes] : kAssets) {
    if (n == name) return bytes;
  }
  return std::nullopt;
}

}  // namespace quarnel::phone_bridge
")
