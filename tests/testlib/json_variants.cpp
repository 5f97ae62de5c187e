/*
 * Derives many damaged variants from one complete JSON record and checks that two readers give the
 * same text for each, errors included; a second check compares the encoded bytes of two writers.
 * The variants come from a function that calls itself for nested objects, so its recursion ends
 * with the record's own depth.
 */
#include "testlib/json_variants.h"

#include <gtest/gtest.h>

namespace quarnel::testing {

std::vector<json> JSONRecordVariants(const json& full) {
  // 18446744073709551615 is the largest unsigned 64-bit number, which no signed 64-bit field can
  // hold.
  static const json kOthers =
      json::array({true, 1, -1, 18446744073709551615ull, 1.5, "s", "!!", json::array(), json::array({1}),
                   json::array({nullptr}), json::array({"a", 2}), json::array({json::array({1})}), json::object(),
                   json::object({{"k", 1}}), json::object({{"k", json::array({nullptr})}})});
  std::vector<json> out = {full, json(nullptr), json::object(), json("x"), json(3), json::array()};
  for (const auto& [key, value] : full.items()) {
    json drop = full;
    drop.erase(key);
    out.push_back(drop);
    for (const auto& other : kOthers) {
      json v = full;
      v[key] = other;
      out.push_back(v);
    }
    json v = full;
    v[key] = nullptr;
    out.push_back(v);
    // Keys a and b give the pairs (a,a), (a,b), (b,a) and (b,b); a pair of equal keys leaves just
    // one field wrong.
    for (const auto& [second, unused] : full.items()) {
      json both = full;
      both[key] = 1.5;  // of the wrong type for every field
      both[second] = 1.5;
      out.push_back(both);
    }
    if (value.is_object()) {
      for (const auto& inner : JSONRecordVariants(value)) {
        json nested = full;
        nested[key] = inner;
        out.push_back(nested);
      }
    }
    // Only the first element is varied; the rest of the list stays as it was.
    if (value.is_array() && !value.empty() && value[0].is_object()) {
      for (const auto& inner : JSONRecordVariants(value[0])) {
        json nested = full;
        nested[key][0] = inner;
        out.push_back(nested);
      }
    }
  }
  return out;
}

void ExpectSameReadings(const std::vector<JSONReadCase>& cases) {
  for (const auto& c : cases) {
    auto parsed = ParseJSON(c.full);
    ASSERT_TRUE(parsed.has_value()) << c.name;
    // Without this check, two readers that refuse every input would agree on all variants and
    // pass.
    EXPECT_EQ(c.read(*parsed, false).rfind("error", 0), std::string::npos) << c.name;
    for (const auto& in : JSONRecordVariants(*parsed)) {
      EXPECT_EQ(c.read(in, false), c.read(in, true)) << c.name << " " << in.dump();
    }
  }
}

void ExpectSameBytes(const std::vector<JSONWriteCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeJSON(c.table), EncodeJSON(c.frozen)) << c.name;
    EXPECT_EQ(EncodeJSON(c.table, -1), EncodeJSON(c.frozen, -1)) << c.name;
  }
}

}  // namespace quarnel::testing
