// The kernel's TCP socket tables (/proc/net/tcp and /proc/net/tcp6) read row by row: the
// one reader behind the socket-owner checks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel::net {

// One row as the kernel prints it: the ends as "<address words in hex>:<port in hex>"
// ("0100007F:1F90" for 127.0.0.1:8080; 32 hex digits of address for IPv6).
struct SocketTableRow {
  std::string local, remote;
  int state = 0;  // 0x0A: listening, 0x01: established
  uid_t uid = 0;
  uint64_t inode = 0;
};

// Calls `fn` for each well-formed row of a table's text (the heading skipped); stops when
// it returns true. True when it did.
bool ForEachSocketRow(std::string_view table, const std::function<bool(const SocketTableRow&)>& fn);

// The same over the table file at `path`.
Result<bool> ScanSocketTable(const std::string& path, const std::function<bool(const SocketTableRow&)>& fn);

}  // namespace quarnel::net
