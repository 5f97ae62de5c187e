// The find over one collection of an app's local database: the objects of `data_json` are
// filtered, ordered and paged in the program. Memory stays bounded: a page within the
// find's budget is picked with a bounded heap, anything further goes through an external
// merge sort over run files in a private temporary folder that is removed on every way out.
//
// Run file: records with no header or trailer, each 8 bytes of sequence and 8 bytes of
// payload length (both little-endian, unsigned 64-bit, the length at most 2^63 - 1), then
// the payload, the row's JSON text as stored.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"
#include "data_bridge/bridge_value.h"
#include "data_bridge/dataset_find.h"

namespace quarnel::data_bridge {

inline constexpr int64_t kLocalFindDefaultLimit = 100;
inline constexpr int64_t kLocalFindMaxLimit = 500;
inline constexpr uint64_t kLocalFindHeapMaxRows = 512;
inline constexpr int64_t kLocalFindHeapMaxBytes = 262144;
inline constexpr size_t kLocalSortChunkRows = 256;
inline constexpr int64_t kLocalSortChunkBytes = 262144;
inline constexpr size_t kLocalSortMergeWays = 8;
inline constexpr int kLocalSortLevels = 64;
inline constexpr size_t kLocalSortBufferBytes = 32768;

// ---- values ----

// The value in comparable form: a time as RFC 3339 UTC text, bytes as text, a number kept as
// text as the double it spells (text when it does not parse); everything else unchanged.
Value normalizeComparable(const Value& v);
// Deep equality of the normalised values (numbers by value, text byte for byte).
bool comparableEqual(const Value& a, const Value& b);
// Numbers (toFloat64, numeric text included) by value, NaN equal to anything; otherwise the
// default text forms (null "<nil>") lower-cased by Unicode and compared bytewise. -1, 0, 1.
int compareComparable(const Value& a, const Value& b);
bool anyInSlice(const Value& v, const ValueList& list);
// One operator (trimmed, lower-cased): eq ne gt gte lt lte in like contains; any other never
// holds.
bool matchOperator(const Value& value, std::string_view op, const Value& operand);
// Every entry of `where` holds for the object (an empty `where` passes everything).
bool rowMatchesWhere(const ValueMap& object, const ValueMap& where);
// Whether a sorts before b by the keys (blank fields skipped; "desc" in any case descends).
bool compareRows(const ValueMap& a, const ValueMap& b, const std::vector<DataBridgeFindSort>& keys);

// ---- the find ----

// Tests only: called before each run file is written; a failure fails that write.
struct LocalFindHooks {
  std::function<Status()> beforeRunWrite;
};

// How much a sorted find keeps in memory before it goes through run files: at most
// `heapRows` rows (a larger offset plus limit uses run files from the first match) and at
// most `heapBytes` of them, counting each row's JSON text and its sort values. The default
// is the strict bound of a heap of 512 rows and 256 KiB.
struct LocalFindBudget {
  uint64_t heapRows = kLocalFindHeapMaxRows;
  int64_t heapBytes = kLocalFindHeapMaxBytes;
};

// The budget of an app's finds: any offset plus limit in a heap of 64 MiB, so that a deep
// page of a collection of a few tens of thousands of records never touches the disk.
inline constexpr LocalFindBudget kLocalFindAppBudget{std::numeric_limits<uint64_t>::max(), int64_t{64} << 20};

// A page of the table's objects and the count of all matches. limit 1..500 else 100; a
// negative offset is 0. The table name is quoted here. Only the fields the filter and the
// order name are decoded for every row; whole objects only for the page.
Result<DataBridgeFindResult> findLocalDataRows(sqlite::Database& db, std::string_view table, const ValueMap& where,
                                               int64_t limit, int64_t offset,
                                               const std::vector<DataBridgeFindSort>& sort,
                                               const LocalFindHooks& hooks = {}, const LocalFindBudget& budget = {});

}  // namespace quarnel::data_bridge
