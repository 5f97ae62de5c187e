// Which addresses count as private, and which as not public at all.
#include "base/net/ip_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnel::net {
namespace {

// Each address goes through all three predicates. Both range checks answer false for text that is
// no IP literal, such as "example.com", so a false there says nothing about where a host name
// leads.
TEST(IPAddress, Classes) {
  struct Row {
    std::string ip;
    bool literal;
    bool isPrivate;    // loopback, private or link-local
    bool nonPublic;    // also unspecified, shared or multicast
  };
  const std::vector<Row> rows = {
      {"127.0.0.1", true, true, true},       {"127.255.1.2", true, true, true},
      {"10.0.0.1", true, true, true},        {"172.16.0.1", true, true, true},
      {"172.31.255.255", true, true, true},  {"172.32.0.1", true, false, false},
      {"192.168.3.4", true, true, true},     {"169.254.169.254", true, true, true},
      {"0.0.0.0", true, false, true},        {"0.1.2.3", true, false, true},
      {"100.64.0.1", true, false, true},     {"100.127.255.255", true, false, true},
      {"100.128.0.1", true, false, false},   {"100.63.255.255", true, false, false},
      {"224.0.0.251", true, false, true},    {"239.255.255.250", true, false, true},
      {"240.0.0.1", true, false, false},     {"8.8.8.8", true, false, false},
      {"::1", true, true, true},             {"::", true, false, true},
      {"fc00::1", true, true, true},         {"fdff::1", true, true, true},
      {"fe80::1%eth0", true, true, true},    {"febf::1", true, true, true},
      {"fec0::1", true, false, false},       {"ff02::1", true, false, true},
      {"::ffff:10.1.1.1", true, true, true}, {"::ffff:100.64.0.1", true, false, true},
      {"::ffff:8.8.8.8", true, false, false}, {"2001:db8::1", true, false, false},
      {"example.com", false, false, false},  {"[::1]", false, false, false},
      {"", false, false, false},             {"1.2.3", false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ip);
    EXPECT_EQ(IsIPLiteral(row.ip), row.literal);
    EXPECT_EQ(IsPrivateIP(row.ip), row.isPrivate);
    EXPECT_EQ(IsNonPublicIP(row.ip), row.nonPublic);
  }
}

}  // namespace
}  // namespace quarnel::net
