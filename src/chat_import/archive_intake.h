// Taking in a chat ZIP archive: the byte copy with its SHA-256 in one pass, the
// free-space check made from the central directory alone before a byte is
// copied, and the extraction that writes only beneath its destination, bounded
// by what is actually written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "chat_import/export_errors.h"

namespace quarnel::chat_import {

// The intake's limits (bytes unless named otherwise). Tests lower them.
struct WeChatIntakeLimits {
  uint64_t maxArchiveBytes = 5502926848ULL;  // 5.125 GiB
  uint64_t maxEntries = 100004;
  uint64_t maxEntryBytes = 5368709120ULL;  // 5 GiB, one entry
  uint64_t maxTotalBytes = 5368709120ULL;  // 5 GiB, all entries
  uint64_t spaceReserve = 67108864ULL;     // 64 MiB kept free beyond the import
};

// What the intake needs from its surroundings; the defaults are the real ones.
struct WeChatIntakeOptions {
  WeChatIntakeLimits limits;
  // Bytes available to the user on the file system of a folder; empty: statvfs
  // (f_bavail × f_frsize).
  std::function<Result<uint64_t>(const std::string& dir)> availableBytes;
  // The platform word of "请选择 ZIP 格式的%s聊天记录包" ("微信" or
  // "WhatsApp").
  std::string platformWord = "微信";
};

// One entry of the central directory: the name as stored and the declared
// uncompressed size.
struct WeChatZipEntryInfo {
  std::string name;
  uint64_t size = 0;
};

struct WeChatArchiveContent {
  uint64_t content = 0;  // declared uncompressed bytes of all entries
  uint64_t text = 0;     // the part of it in ".txt" entries (any case) and "chat.json"
};

// Counts the declared sizes: no entries or more than the limit, one entry above
// the entry limit, or a running total above the total limit:
// "EXPORT_LIMIT_EXCEEDED". Every entry counts, folders and entries that
// extraction skips included.
Result<WeChatArchiveContent> weChatArchiveContentBytes(const std::vector<WeChatZipEntryInfo>& entries,
                                                       const WeChatIntakeLimits& limits = {});

// Refuses ("EXPORT_DISK_FULL") when the folder's file system has less than
// content + archive
// + 2 × text + 64 MiB available; "这不是有效的 ZIP 文件" when the archive does
// not open as a ZIP; "EXPORT_LIMIT_EXCEEDED" for an archive above the size
// limit. Reads the central directory only.
Status checkWeChatArchiveSpace(const std::string& archivePath, const std::string& targetDir,
                               const WeChatIntakeOptions& options = {});

// Copies the archive to `destPath` (created or truncated, 0600) while hashing
// it, after the space check. Returns the SHA-256 in lower-case hexadecimal. The
// source must be a regular file (opened without blocking, so a FIFO is refused
// at once). A partly written destination is left for the caller, which writes
// into a folder it removes on failure.
Result<std::string> copyWeChatArchiveContext(const CancelToken& ctx, const std::string& sourcePath,
                                             const std::string& destPath, const WeChatIntakeOptions& options = {});

// Extracts every entry beneath `destDir` (folders 0755, files 0644, no archive
// mode applied), never following a link, refusing link entries, unsafe names
// and entries that yield more than they declare. Files already written stay
// when a later entry fails.
Status extractWeChatArchiveContext(const CancelToken& ctx, const std::string& archivePath, const std::string& destDir,
                                   const WeChatIntakeOptions& options = {});

// The relative slash path an entry extracts to, "" for an entry to skip, or the
// refusal
// ("ZIP 包含不安全路径", "ZIP 包含越界路径").
Result<std::string> normalizeWeChatArchiveEntry(std::string_view storedName);

}  // namespace quarnel::chat_import
