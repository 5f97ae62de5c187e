// Holding two readers of the same JSON records against each other (a record codec and the
// frozen copy of the one it replaced): the inputs to read, and the comparisons.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::testing {

// A record's JSON whole; not an object; with each key missing, null, or replaced by a value of
// every JSON type; with every pair of keys of the wrong type (so that the first failure must
// be the same); and the same for each nested object and the first object of each list.
std::vector<json> JSONRecordVariants(const json& full);

// One reading of an input: the error text, or a text of the record read that the two readers
// must agree on. `frozen` picks the reader.
using JSONReading = std::function<std::string(const json& input, bool frozen)>;

// The reading of a pair of readers that answer Result<Record>: the error, or `text` of the
// record read.
template <class Record, class Text>
JSONReading ReadingOf(std::expected<Record, Error> (*table)(const json&),
                      std::expected<Record, Error> (*frozen)(const json&), Text text) {
  return [=](const json& in, bool useFrozen) -> std::string {
    auto r = useFrozen ? frozen(in) : table(in);
    if (!r) return "error: " + r.error().text();
    return text(*r);
  };
}

// A record's JSON with every key set, and how the readers read it.
struct JSONReadCase {
  const char* name;
  std::string full;
  JSONReading read;
};
// Expects each `full` to read without error, and every variant of it to read the same through
// both readers.
void ExpectSameReadings(const std::vector<JSONReadCase>& cases);

// What the two writers wrote of one record.
struct JSONWriteCase {
  const char* name;
  ordered_json table, frozen;
};
// Expects the two writers' values to encode to the same bytes, indented and compact.
void ExpectSameBytes(const std::vector<JSONWriteCase>& cases);

}  // namespace quarnel::testing
