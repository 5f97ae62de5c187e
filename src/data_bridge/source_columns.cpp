/*
 * Types the columns of text sources and converts their cells, and does the same for declared SQL
 * type names. In a first pass one dataBridgeStringType per column watches the texts and drops each
 * candidate type that a non-blank value contradicts; columnType then picks the first that is left.
 * In a second pass the chosen name, turned into a ColumnKind, steers convertTrimmedCell. Both
 * passes use the same tests (isIntegerText, the boolean words, parseFlexibleTime), and they must
 * stay in step, or a column would get a type its own cells do not convert to.
 */
#include "data_bridge/source_columns.h"

#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>

#include <fmt/core.h>

#include "base/strings.h"
#include "base/strings_view.h"
#include "data_bridge/record_helpers.h"

namespace quarnel::data_bridge {

namespace {

// Reads exactly n decimal digits without sign or blanks; the bounds test comes first, so callers
// may pass positions past the end. On failure out is left alone. "07" gives 0, then 0 * 10 + 7 =
// 7.
bool digitsAt(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// "2006-01-02" at the start of s.
bool parseDate(std::string_view s, std::chrono::year_month_day* out) {
  int y, m, d;
  if (s.size() < 10 || !digitsAt(s, 0, 4, &y) || s[4] != '-' || !digitsAt(s, 5, 2, &m) || s[7] != '-' ||
      !digitsAt(s, 8, 2, &d)) {
    return false;
  }
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  // Refuses days the calendar lacks: 2023-02-29 has the right form but fails here, 2024-02-29
  // passes.
  if (!ymd.ok()) return false;
  *out = ymd;
  return true;
}

// "15:04:05" with an optional fraction at s[pos]; the position after it.
bool parseClock(std::string_view s, size_t pos, std::chrono::nanoseconds* out, size_t* end) {
  int h, mi, se;
  if (!digitsAt(s, pos, 2, &h) || pos + 2 >= s.size() || s[pos + 2] != ':' || !digitsAt(s, pos + 3, 2, &mi) ||
      pos + 5 >= s.size() || s[pos + 5] != ':' || !digitsAt(s, pos + 6, 2, &se)) {
    return false;
  }
  // A second of 60 is refused, so a leap second does not count as a time.
  if (h > 23 || mi > 59 || se > 59) return false;
  size_t p = pos + 8;
  int64_t nanos = 0;
  if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
    ++p;
    const size_t start = p;
    // The first fraction digit is worth 100,000,000 ns and each further one a tenth of that: ".25"
    // gives 200,000,000 + 50,000,000 = 250,000,000 ns. From the tenth digit on the scale is 0, and
    // the length test after the loop refuses such a text, as it does a separator without digits.
    int64_t scale = 100'000'000;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      nanos += (s[p] - '0') * scale;
      scale /= 10;
      ++p;
    }
    if (p == start || p - start > 9) return false;
  }
  *out = std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(se) +
         std::chrono::nanoseconds(nanos);
  *end = p;
  return true;
}

// The clock is local to the offset, so the offset is subtracted to reach UTC: 12:00 with 7200
// seconds is the instant 10:00 UTC. The offset is kept beside the instant so the text can be
// written in its zone again.
TimeValue makeTime(std::chrono::year_month_day ymd, std::chrono::nanoseconds clock, int offsetSeconds) {
  const auto since = std::chrono::sys_days{ymd}.time_since_epoch() + clock - std::chrono::seconds(offsetSeconds);
  return TimeValue{SystemTime{std::chrono::duration_cast<SystemTime::duration>(since)}, offsetSeconds};
}

}  // namespace

// The returned function may be copied freely: the copies share one State, so the release runs once
// across them, and a caller arriving meanwhile waits in call_once for the result. An empty release
// counts as success.
std::function<Status()> dataBridgeOnceClose(std::function<Status()> release) {
  struct State {
    std::once_flag once;
    Status result;
    std::function<Status()> release;
  };
  auto state = std::make_shared<State>();
  state->release = std::move(release);
  return [state]() -> Status {
    std::call_once(state->once, [&] {
      state->result = state->release ? state->release() : Ok();
      // Drops what the release captured, such as a shared file or workbook, even while copies of
      // the closing function live on.
      state->release = nullptr;
    });
    return state->result;
  };
}

// Accepts an optional sign and digits within the range of int64_t. 9223372036854775807 passes,
// 9223372036854775808 overflows and is refused, so one such value ends the BIGINT candidacy of its
// column. Leading zeros are accepted.
bool isIntegerText(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
  int64_t v = 0;
  // from_chars takes a minus but no plus, so the plus is stepped over; front() is valid because at
  // least one digit was found above.
  const char* begin = s.front() == '+' ? s.data() + 1 : s.data();
  auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), v, 10);
  return ec == std::errc() && ptr == s.data() + s.size();
}

bool isNumberText(std::string_view s) {
  if (s.empty()) return false;
  double d = 0;
  return parseFloatText(TrimSpaceView(s), &d);
}

bool isBooleanWord(std::string_view s) {
  return s == "1" || s == "t" || s == "true" || s == "0" || s == "f" || s == "false";
}

namespace {

// The boolean word of a value in any letter case, lower-cased into `lower`; false when it
// is none (no word is longer than five letters).
bool booleanWordFolded(std::string_view v, char (&lower)[6], std::string_view* out) {
  // Besides the quick way out, this keeps the writes inside the six-character buffer. The
  // resulting view points into that buffer, so it is valid only as long as the caller's array.
  if (v.size() > 5) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  *out = std::string_view(lower, v.size());
  return isBooleanWord(*out);
}

}  // namespace

// Flags go from true to false and not back, and a type already ruled out is not tested again. A
// blank value raises rows but leaves the flags, since it converts to null under any type.
void dataBridgeStringType::observe(std::string_view value) {
  ++rows;
  const std::string_view v = TrimSpaceView(value);
  if (v.empty()) return;
  bool wasInteger = false;
  if (integer) {
    wasInteger = isIntegerText(v);
    integer = wasInteger;
  }
  // The float parse is skipped for a value just found to be an integer, as an integer text is a
  // number text too.
  if (number && !wasInteger) number = isNumberText(v);
  if (boolean) {
    char lower[6];
    std::string_view word;
    boolean = booleanWordFolded(v, lower, &word);
  }
  if (timestamp) timestamp = parseFlexibleTime(v).has_value();
}

// Joining the flags with "and" makes a fresh observer neutral: merging one changes nothing.
void dataBridgeStringType::merge(const dataBridgeStringType& other) {
  rows += other.rows;
  integer = integer && other.integer;
  number = number && other.number;
  boolean = boolean && other.boolean;
  timestamp = timestamp && other.timestamp;
}

// The order settles overlaps. A column of "1" and "0" satisfies integer and boolean and becomes
// BIGINT; with "true" added, integer and number fall and it becomes BOOLEAN. A column with rows
// but only blank values keeps its flags and is BIGINT too, filled with nulls.
std::string dataBridgeStringType::columnType() const {
  if (rows == 0) return std::string(kColumnVarchar);
  if (integer) return std::string(kColumnBigint);
  if (number) return std::string(kColumnDouble);
  if (boolean) return std::string(kColumnBoolean);
  if (timestamp) return std::string(kColumnTimestamp);
  return std::string(kColumnVarchar);
}

void dataBridgeObserveStrings(std::vector<dataBridgeStringType>& observers, const std::vector<std::string>& record) {
  for (size_t i = 0; i < observers.size(); ++i) observers[i].observe(i < record.size() ? record[i] : std::string());
}

ValueList dataBridgeConvertStrings(const std::vector<DataBridgeColumn>& columns,
                                   const std::vector<std::string>& record) {
  ValueList out;
  out.reserve(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    out.push_back(convertStringByType(i < record.size() ? std::string_view(record[i]) : std::string_view(),
                                      columns[i].type));
  }
  return out;
}

ColumnKind columnKindOf(std::string_view typeName) {
  const std::string type = ToUpper(TrimSpace(typeName));
  if (type == kColumnBigint) return ColumnKind::kBigint;
  if (type == kColumnDouble) return ColumnKind::kDouble;
  if (type == kColumnBoolean) return ColumnKind::kBoolean;
  if (type == kColumnTimestamp) return ColumnKind::kTimestamp;
  return ColumnKind::kText;
}

// A value its kind cannot convert leaves the switch and is returned as text, so no cell is lost or
// turned into null by a failed conversion. The value must be trimmed already, because a cell of
// blanks would otherwise not count as empty.
Value convertTrimmedCell(std::string_view value, ColumnKind kind, bool timeAsValue) {
  if (value.empty()) return Value();
  switch (kind) {
    case ColumnKind::kBigint:
      if (isIntegerText(value)) {
        int64_t v = 0;
        const char* begin = value.front() == '+' ? value.data() + 1 : value.data();
        // The result needs no check: isIntegerText has just parsed the same characters within
        // range.
        std::from_chars(begin, value.data() + value.size(), v, 10);
        return Value(v);
      }
      break;
    case ColumnKind::kDouble: {
      double d = 0;
      if (parseFloatText(value, &d)) return Value(d);
      break;
    }
    case ColumnKind::kBoolean: {
      char lower[6];
      std::string_view word;
      if (booleanWordFolded(value, lower, &word)) return Value(word == "1" || word == "t" || word == "true");
      break;
    }
    case ColumnKind::kTimestamp:
      if (auto t = parseFlexibleTime(value)) {
        TimeValue whole = *t;
        // floor goes to the earlier second also before 1970, where a plain cast would round
        // towards zero: 1969-12-31T23:59:59.5 becomes 23:59:59 and not midnight of the next day.
        whole.instant = std::chrono::floor<std::chrono::seconds>(whole.instant);
        if (timeAsValue) return Value(whole);
        return Value(formatTimeValue(whole));
      }
      break;
    case ColumnKind::kText:
      break;
  }
  return Value(value);
}

Value convertStringByType(std::string_view raw, std::string_view typeName) {
  return convertTrimmedCell(TrimSpaceView(raw), columnKindOf(typeName), /*timeAsValue=*/false);
}

// The tenth character decides the form: nothing after the date, a 'T' with a mandatory zone, or a
// space with no zone. Each branch demands that the text ends where its form ends, so trailing
// characters make it invalid.
Result<TimeValue> parseFlexibleTime(std::string_view s) {
  std::chrono::year_month_day ymd{};
  if (!parseDate(s, &ymd)) return Fail("invalid time");
  if (s.size() == 10) return makeTime(ymd, std::chrono::nanoseconds(0), 0);
  if (s.size() < 11) return Fail("invalid time");
  std::chrono::nanoseconds clock{};
  size_t end = 0;
  if (s[10] == 'T') {
    if (!parseClock(s, 11, &clock, &end)) return Fail("invalid time");
    if (end < s.size() && s[end] == 'Z' && end + 1 == s.size()) return makeTime(ymd, clock, 0);
    int oh, om;
    if (end + 6 == s.size() && (s[end] == '+' || s[end] == '-') && digitsAt(s, end + 1, 2, &oh) &&
        s[end + 3] == ':' && digitsAt(s, end + 4, 2, &om) && oh <= 23 && om <= 59) {
      // "+05:30" gives 5 * 3600 + 30 * 60 = 19800 seconds, "-05:30" the same negated. The sign
      // applies to hours and minutes together.
      const int offset = (oh * 3600 + om * 60) * (s[end] == '-' ? -1 : 1);
      return makeTime(ymd, clock, offset);
    }
    return Fail("invalid time");
  }
  if (s[10] == ' ' && parseClock(s, 11, &clock, &end) && end == s.size()) return makeTime(ymd, clock, 0);
  return Fail("invalid time");
}

std::string normalizeHeaderName(std::string_view name, size_t index) {
  std::string n = TrimSpace(name);
  if (n.empty()) return fmt::format("column_{}", index + 1);
  return n;
}

std::vector<std::string> normalizeHeaders(const std::vector<std::string>& header) {
  std::vector<std::string> out;
  out.reserve(header.size());
  for (size_t i = 0; i < header.size(); ++i) out.push_back(normalizeHeaderName(header[i], i));
  return out;
}

// Matching on contained text covers lengths and modifiers: "DECIMAL(10,2)" is DOUBLE, "BIGINT
// UNSIGNED" is BIGINT. INT is tried first, so "TINYINT(1)" becomes BIGINT and not BOOLEAN.
std::string mapDatabaseType(std::string_view declared) {
  const std::string t = ToUpper(TrimSpace(declared));
  auto has = [&](std::string_view part) { return t.find(part) != std::string::npos; };
  if (has("INT")) return std::string(kColumnBigint);
  if (has("DECIMAL") || has("NUMERIC") || has("DOUBLE") || has("FLOAT") || has("REAL")) {
    return std::string(kColumnDouble);
  }
  if (has("BOOL")) return std::string(kColumnBoolean);
  if (has("DATE") || has("TIME")) return std::string(kColumnTimestamp);
  return std::string(kColumnVarchar);
}

}  // namespace quarnel::data_bridge
