// The reference order of a local find for tests: a plain Python sort of the table's rows.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "testlib/test_support.h"

namespace quarnel::data_bridge::testing {

// The rows are numbered as the SELECT returns them, and that number settles ties after the sign
// flip, so "desc" keeps equal keys in scan order. "10" against 9 compares as 10 > 9, but 10
// against "apple" compares as UTF-8 bytes of text. Rows must be JSON objects, because order()
// calls .get on them, and a row on the page needs an "id".
inline const char* kLocalFindReferenceSort = R"py(# The reference order of a local find, written out plainly: numbers by value when both
# sides read as numbers, else the lower-cased text forms (a missing value is "<nil>"); the
# scan order breaks ties, also for descending keys.
# Usage: local_find_test.py DB TABLE FIELD DIRECTION OFFSET LIMIT -> JSON list of ids
import functools, json, sqlite3, sys

db, table, field, direction, offset, limit = sys.argv[1:7]
conn = sqlite3.connect(db)
rows = [json.loads(r[0]) for r in conn.execute('SELECT data_json FROM "%s"' % table.replace('"', '""'))]

def number(v):
    if isinstance(v, bool):
        return None
    if isinstance(v, (int, float)):
        return float(v)
    if isinstance(v, str):
        try:
            return float(v.strip())
        except ValueError:
            return None
    return None

def text(v):
    if v is None:
        return "<nil>"
    if isinstance(v, bool):
        return "true" if v else "false"
    return str(v)

def compare(a, b):
    x, y = number(a), number(b)
    if x is not None and y is not None:
        return (x > y) - (x < y)
    l, r = text(a).lower().encode(), text(b).lower().encode()
    return (l > r) - (l < r)

def order(p, q):
    c = compare(p[1].get(field), q[1].get(field))
    if direction.lower() == "desc":
        c = -c
    return c if c != 0 else p[0] - q[0]

ranked = sorted(enumerate(rows), key=functools.cmp_to_key(order))
page = ranked[int(offset):int(offset) + int(limit)]
print(json.dumps([r["id"] for _, r in page]))
)py";

// An empty result means python3 was found; otherwise the text is the reason handed to
// REQUIRE_COMPONENT.
inline std::string missingPython() {
  return quarnel::testing::RunShell("command -v python3 >/dev/null").ok() ? "" : "python3 is not installed";
}

inline std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  // A quote inside closes the string, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The ids of the reference page for one sort key; the script is written into `scratch`.
inline std::vector<std::string> referenceSortIds(const std::string& scratch, const std::string& db,
                                                 const std::string& table, const std::string& field,
                                                 const std::string& direction, int64_t offset, int64_t limit) {
  const std::string script = scratch + "/reference_sort.py";
  // Written once per scratch folder, then reused by later calls, such as one for each direction.
  if (!std::filesystem::exists(script)) quarnel::testing::WriteFileOrDie(script, kLocalFindReferenceSort);
  // The script slices with these numbers as given: 412 and 100 take ranked[412:512]. A negative
  // offset would count from the end in Python, whereas the find treats it as 0.
  auto r = quarnel::testing::RunShell("python3 " + shellQuoted(script) + " " + shellQuoted(db) + " " +
                                      shellQuoted(table) + " " + shellQuoted(field) + " " + shellQuoted(direction) +
                                      " " + std::to_string(offset) + " " + std::to_string(limit));
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(r.ok()) << r.output;
  std::vector<std::string> out;
  auto parsed = ParseJSON(r.output);
  if (!parsed) return out;
  // Numeric ids become their digits, so 7 gives "7", while text ids stay without JSON quotes.
  for (const auto& id : *parsed) out.push_back(id.is_string() ? id.get<std::string>() : id.dump());
  return out;
}

}  // namespace quarnel::data_bridge::testing
