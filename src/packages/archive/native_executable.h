// Whether a built file is a native executable of a given platform, from its first bytes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel::packages {

// "darwin": a 64-bit Mach-O for x86-64 ("amd64") or ARM64 (any other arch); "windows": an
// MZ file whose PE header (offset at most 1 MiB) names x86-64; "linux": a 64-bit
// little-endian ELF for x86-64 ("amd64"). An open failure comes back unchanged; a file under
// 64 bytes gives "编译产物不是有效的原生可执行文件: …"; anything else "编译产物与目标平台
// <os>/<arch> 不匹配".
Status verifyQNAppNativeExecutable(const std::string& path, std::string_view os, std::string_view arch);

}  // namespace quarnel::packages
