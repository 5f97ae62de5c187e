/*
 * Turns the text of a kernel TCP table into SocketTableRow values for a callback that can stop the
 * scan; ScanSocketTable reads the file whole, then hands it to ForEachSocketRow.
 */
#include "base/net/socket_table.h"

#include <cstdio>

#include "base/json.h"

namespace quarnel::net {

bool ForEachSocketRow(std::string_view table, const std::function<bool(const SocketTableRow&)>& fn) {
  const size_t heading = table.find('\n');
  if (heading == std::string_view::npos) return false;
  size_t pos = heading + 1;
  while (pos < table.size()) {
    size_t end = table.find('\n', pos);
    // The last row may lack its line feed.
    if (end == std::string_view::npos) end = table.size();
    // Copied because sscanf needs a terminated string.
    const std::string line(table.substr(pos, end - pos));
    pos = end + 1;
    // An IPv6 end takes 32 + 1 + 4 = 37 characters, within the 63 that sscanf may store.
    char local[64], remote[64];
    unsigned st = 0, uid = 0;
    unsigned long long inode = 0;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(line.c_str(), " %*d: %63s %63s %x %*s %*s %*s %u %*d %llu", local, remote, &st, &uid, &inode) !=
        5) {
      continue;
    }
    if (fn(SocketTableRow{local, remote, static_cast<int>(st), static_cast<uid_t>(uid), inode})) return true;
  }
  return false;
}

Result<bool> ScanSocketTable(const std::string& path, const std::function<bool(const SocketTableRow&)>& fn) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  return ForEachSocketRow(*text, fn);
}

}  // namespace quarnel::net
