// The TCP addresses that the processes of one process group listen on, read from the
// kernel's socket tables, for tests that check a child program listens on loopback alone.
#pragma once

#include <arpa/inet.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/net/socket_table.h"
#include "testlib/test_support.h"

namespace quarnel::connectors::testing {

// The socket inodes held by the processes whose process group is `pgid`.
inline std::set<uint64_t> groupSocketInodes(pid_t pgid) {
  namespace fs = std::filesystem;
  std::set<uint64_t> inodes;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = quarnel::testing::ReadFileOrEmpty(proc.path().string() + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    // After ") ": state, ppid, pgrp.
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3 || pgrp != pgid) continue;
    std::error_code fdErr;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fdErr)) {
      std::error_code linkErr;
      const std::string target = fs::read_symlink(fd.path(), linkErr).string();
      if (!linkErr && target.starts_with("socket:[")) inodes.insert(std::strtoull(target.c_str() + 8, nullptr, 10));
    }
  }
  return inodes;
}

// "address:port" of every listening TCP socket of the group: dotted IPv4, or the IPv6
// address in brackets.
inline std::vector<std::string> groupListeners(pid_t pgid) {
  const std::set<uint64_t> inodes = groupSocketInodes(pgid);
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    (void)net::ScanSocketTable(table, [&](const net::SocketTableRow& r) {
      if (r.state != 0x0A || !inodes.contains(r.inode)) return false;
      const size_t colon = r.local.find(':');
      const std::string hex = r.local.substr(0, colon);
      const int port = std::stoi(r.local.substr(colon + 1), nullptr, 16);
      char text[INET6_ADDRSTRLEN] = {};
      if (hex.size() == 8) {
        in_addr a{static_cast<in_addr_t>(std::stoul(hex, nullptr, 16))};  // the table prints the word in host order
        ::inet_ntop(AF_INET, &a, text, sizeof text);
        out.push_back(std::string(text) + ":" + std::to_string(port));
      } else {
        in6_addr a{};
        for (int w = 0; w < 4; ++w) {
          const uint32_t word = static_cast<uint32_t>(std::stoul(hex.substr(w * 8, 8), nullptr, 16));
          std::memcpy(reinterpret_cast<char*>(&a) + w * 4, &word, 4);
        }
        ::inet_ntop(AF_INET6, &a, text, sizeof text);
        out.push_back("[" + std::string(text) + "]:" + std::to_string(port));
      }
      return false;
    });
  }
  return out;
}

}  // namespace quarnel::connectors::testing
