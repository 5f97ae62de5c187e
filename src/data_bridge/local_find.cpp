/*
 * Finds one page of the JSON objects kept in a table's data_json column, together with the number
 * of matches. Without filter and sort SQLite does the counting and paging; with a filter alone the
 * page is picked during one scan. A sorted find keeps the best offset + limit rows in a heap and
 * moves them to an external merge sort on disk when the row or byte budget is exceeded. Both
 * sorted routes use the same FindOrder, whose last key is the scan position, so they give the same
 * page. FindFields holds the values of the row last read, so a row must be built from them before
 * the next read.
 */
#include "data_bridge/local_find.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <tuple>

#include "base/casefold.h"
#include "base/paths.h"
#include "base/remove_tree.h"
#include "base/strings.h"
#include "base/time.h"
#include "data_bridge/record_fields.h"
#include "data_bridge/record_helpers.h"

namespace quarnel::data_bridge {

// ---- values ----

namespace {

int orderNumbers(double x, double y) {
  if (x < y) return -1;
  if (x > y) return 1;
  return 0;  // NaN included
}

// Reduces the result of compare to exactly -1, 0 or 1, because string::compare promises only a
// sign while callers such as matchOperator and FindOrder::before test for 1 and -1.
int orderTexts(const std::string& l, const std::string& r) {
  const int c = l.compare(r);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The text a value is ordered by when either side is not a number.
std::string foldedText(const Value& v) { return ToLowerUnicode(defaultText(normalizeComparable(v))); }

}  // namespace

// Brings values of different kinds to a form that can be compared directly. A time becomes its UTC
// text, so one instant written in two zones compares equal; bytes become their plain data; other
// kinds pass through unchanged.
Value normalizeComparable(const Value& v) {
  if (const auto* t = v.get<TimeValue>()) return Value(FormatRFC3339UTC(t->instant));
  if (const auto* b = v.get<Bytes>()) return Value(b->data);
  // A number kept as text is compared by its value, so "1.0" and "1" both become the double 1.
  // Text that does not convert stays as it is, so it can still equal the same text.
  if (const auto* n = v.get<NumberText>()) {
    auto [d, ok] = toFloat64(v);
    if (ok) return Value(d);
    return Value(n->text);
  }
  return v;
}

bool comparableEqual(const Value& a, const Value& b) { return normalizeComparable(a) == normalizeComparable(b); }

// Compares as numbers only when both sides read as numbers, and otherwise as lower-cased text.
// Case is folded here but not in comparableEqual, so "ABC" against "abc" gives 0 and passes gte
// and lte, although eq does no such folding. SortValue repeats this rule with cached parts, and
// the two must stay in step.
int compareComparable(const Value& a, const Value& b) {
  auto [x, xNum] = toFloat64(a);
  auto [y, yNum] = toFloat64(b);
  if (xNum && yNum) return orderNumbers(x, y);
  return orderTexts(foldedText(a), foldedText(b));
}

// An empty list matches nothing, since any_of over no elements is false.
bool anyInSlice(const Value& v, const ValueList& list) {
  return std::any_of(list.begin(), list.end(), [&](const Value& item) { return comparableEqual(v, item); });
}

// Operator names are trimmed and compared without regard to case, so " GTE " works as gte. An
// unknown name makes the condition false instead of being ignored, so a mistyped operator drops
// rows rather than letting them through.
bool matchOperator(const Value& value, std::string_view op, const Value& operand) {
  const std::string name = ToLowerUnicode(TrimSpace(op));
  if (name == "eq") return comparableEqual(value, operand);
  if (name == "ne") return !comparableEqual(value, operand);
  if (name == "gt") return compareComparable(value, operand) == 1;
  if (name == "gte") return compareComparable(value, operand) >= 0;
  if (name == "lt") return compareComparable(value, operand) == -1;
  if (name == "lte") return compareComparable(value, operand) <= 0;
  if (name == "in") {
    // An operand that is not a list never matches; a single value is not treated as a list of one.
    auto [list, isList] = anySlice(operand);
    return isList && anyInSlice(value, list);
  }
  if (name == "like") {
    // Only the outer percent signs are stripped, and the rest is searched for anywhere in the
    // text, ignoring case. For "%ab%" first is 1 and the last other character is at 2, so
    // substr(1, 2) leaves "ab". A percent sign in the middle is an ordinary character. A pattern
    // of nothing but percent signs becomes empty and matches every value.
    std::string pattern = defaultText(operand);
    const size_t first = pattern.find_first_not_of('%');
    pattern = first == std::string::npos ? std::string() : pattern.substr(first, pattern.find_last_not_of('%') - first + 1);
    return ToLowerUnicode(defaultText(value)).find(ToLowerUnicode(pattern)) != std::string::npos;
  }
  if (name == "contains") {
    return ToLowerUnicode(defaultText(value)).find(ToLowerUnicode(defaultText(operand))) != std::string::npos;
  }
  return false;
}

namespace {

// One entry of a filter: an operator object, a list of allowed values, or a value to equal.
bool conditionHolds(const Value& value, const Value& condition) {
  // An object is read as a set of operators that must all hold, so {"gte": 5, "lt": 10} accepts 7
  // and rejects 10. An empty object accepts any value. A plain object therefore cannot be used as
  // a value to equal: its keys would be taken for operator names.
  if (const auto* ops = condition.get<ValueMap>()) {
    for (const auto& [op, operand] : *ops) {
      if (!matchOperator(value, op, operand)) return false;
    }
    return true;
  }
  // The list test has to come before the equality test, or a list of allowed values would be
  // compared as one whole value.
  if (auto [list, isList] = anySlice(condition); isList) return anyInSlice(value, list);
  return comparableEqual(value, condition);
}

}  // namespace

// All entries must hold, so an empty filter accepts every object. A missing field is tested as a
// default Value instead of failing outright, which leaves the decision to the condition.
bool rowMatchesWhere(const ValueMap& object, const ValueMap& where) {
  static const Value kAbsent;
  for (const auto& [field, condition] : where) {
    auto it = object.find(field);
    if (!conditionHolds(it == object.end() ? kAbsent : it->second, condition)) return false;
  }
  return true;
}

// Answers whether a sorts strictly before b. Rows equal on all keys give false both ways round, as
// standard sort algorithms require of a comparison.
bool compareRows(const ValueMap& a, const ValueMap& b, const std::vector<DataBridgeFindSort>& keys) {
  static const Value kAbsent;
  for (const auto& key : keys) {
    const std::string field = TrimSpace(key.Field);
    if (field.empty()) continue;
    auto ia = a.find(field);
    auto ib = b.find(field);
    const int c = compareComparable(ia == a.end() ? kAbsent : ia->second, ib == b.end() ? kAbsent : ib->second);
    if (c == 0) continue;
    // Any direction other than "desc", a blank or misspelt one included, sorts ascending.
    const bool desc = ToLower(TrimSpace(key.Direction)) == "desc";
    return desc ? c == 1 : c == -1;
  }
  return false;
}

namespace {

// One sort value of a row, held ready for compareComparable's order: the number it reads
// as, if any, and its lower-cased text form (made when first needed for a number, at once
// for anything else, so that the row's size is known when it is kept).
class SortValue {
 public:
  // Converts the value once, so the many comparisons of a sort or heap do not parse it again.
  explicit SortValue(Value v) : value_(std::move(v)) {
    std::tie(number_, numeric_) = toFloat64(value_);
    if (!numeric_) text_ = foldedText(value_);
  }

  // Must give the same answer as compareComparable on the original values. A number needs its text
  // form only when it meets something that is not a number.
  friend int compareSortValues(const SortValue& a, const SortValue& b) {
    if (a.numeric_ && b.numeric_) return orderNumbers(a.number_, b.number_);
    return orderTexts(a.text(), b.text());
  }

  // The bytes held beside the object itself, the text form of a number counted before it
  // is made (as long as its text, or 32 bytes for a number that is not text).
  size_t heldBytes() const {
    // For a number the estimate depends on the value alone and not on whether text_ has been built
    // yet. The amount added to the heap's total when a row enters is thus the amount taken off
    // when it leaves, even if comparisons built the text in between.
    const auto* s = value_.get<std::string>();
    const size_t own = s != nullptr ? s->capacity() : 0;
    if (!numeric_) return own + text_.capacity();
    const auto* n = value_.get<NumberText>();
    return own + (s != nullptr ? s->size() : 0) + (n != nullptr ? 2 * n->text.size() : 32);
  }

 private:
  const std::string& text() const {
    if (numeric_ && !haveText_) {
      text_ = foldedText(value_);
      haveText_ = true;
    }
    return text_;
  }

  Value value_;
  double number_ = 0;
  bool numeric_ = false;
  // Changed from const calls as a cache, so one SortValue must not be compared from two threads at
  // once. It is set only for numbers; other values have text_ filled by the constructor.
  mutable bool haveText_ = false;
  mutable std::string text_;
};

// One matching object in flight: the values of its sort keys, its place among the matches
// in scan order, and its JSON text as stored (decoded whole only for the page).
struct FindRow {
  // Holds one value for each FindOrder field, in the same order; before() indexes both lists with
  // the same i.
  std::vector<SortValue> keys;
  int64_t sequence = 0;
  std::string payload;

  int64_t heldBytes() const {
    size_t n = sizeof(FindRow) + payload.capacity();
    for (const auto& k : keys) n += sizeof(SortValue) + k.heldBytes();
    return static_cast<int64_t>(n);
  }
};

// The find's total order: the sort keys (blank fields skipped, "desc" in any case
// descending), then the scan order. The first key on which two rows differ decides, as
// compareRows decides on whole objects.
class FindOrder {
 public:
  explicit FindOrder(const std::vector<DataBridgeFindSort>& keys) {
    for (const auto& key : keys) {
      std::string field = TrimSpace(key.Field);
      if (field.empty()) continue;
      // fields_ and descending_ grow together, so index i means the same key in both. If every key
      // has a blank field both stay empty and rows are ordered by scan position alone.
      fields_.push_back(std::move(field));
      descending_.push_back(ToLower(TrimSpace(key.Direction)) == "desc");
    }
  }
  const std::vector<std::string>& fields() const { return fields_; }
  bool before(const FindRow& x, const FindRow& y) const {
    for (size_t i = 0; i < descending_.size(); ++i) {
      const int c = compareSortValues(x.keys[i], y.keys[i]);
      if (c != 0) return descending_[i] ? c == 1 : c == -1;
    }
    // Sequences are unique within one find, so no two rows tie. Equal keys keep scan order even
    // under a descending key, and the result does not depend on how rows were split into runs.
    return x.sequence < y.sequence;
  }

 private:
  std::vector<std::string> fields_;
  std::vector<bool> descending_;
};

// The fields a find reads from every row: those of the filter, in its order, then the
// sort fields not among them.
class FindFields {
 public:
  // Keeps a reference to the filter, which must outlive this object. The slots are filled as a
  // side effect of names(), while reader_ is being initialised.
  FindFields(const ValueMap& where, const FindOrder& order) : where_(where), reader_(names(where, order, slots_)) {}

  // Reads the fields of one stored text; false for an object the filter drops.
  Result<bool> read(std::string_view text) {
    if (auto st = reader_.read(text, values_); !st) return Fail(st.error());
    // Walks the filter in the same order in which names() listed its fields, so values_[i] belongs
    // to the i-th condition. Changing the order in one place would test conditions against the
    // wrong fields.
    size_t i = 0;
    for (const auto& [field, condition] : where_) {
      if (!conditionHolds(values_[i++], condition)) return false;
    }
    return true;
  }
  // The row of the text last read.
  FindRow row(int64_t sequence, std::string payload) const {
    FindRow r{{}, sequence, std::move(payload)};
    r.keys.reserve(slots_.size());
    for (size_t slot : slots_) r.keys.emplace_back(values_[slot]);
    return r;
  }
  // The row of a stored text read back from a run file.
  Result<FindRow> reread(int64_t sequence, std::string payload) {
    // Run files store only the sequence and the JSON text, so the sort values are read out again
    // here. The filter is not tested a second time, because only matching rows are written to a
    // run.
    if (auto st = reader_.read(payload, values_); !st) return Fail(st.error());
    return row(sequence, std::move(payload));
  }

 private:
  static std::vector<std::string> names(const ValueMap& where, const FindOrder& order, std::vector<size_t>& slots) {
    std::vector<std::string> out;
    for (const auto& entry : where) out.push_back(entry.first);
    for (const auto& field : order.fields()) {
      // A sort field already listed reuses that slot, so no field is read twice. With a filter on
      // a and b and a sort by b, then c, the names are a, b, c and the slots are 1 and 2.
      auto at = std::find(out.begin(), out.end(), field);
      slots.push_back(static_cast<size_t>(at - out.begin()));
      if (at == out.end()) out.push_back(field);
    }
    return out;
  }

  const ValueMap& where_;
  std::vector<size_t> slots_;  // of each sort key, in names; set before reader_
  RecordFieldReader reader_;
  // Scratch space shared by read and reread, overwritten by each of them.
  std::vector<Value> values_;
};

Error shortRead() { return Error("unexpected EOF"); }

// Writes the lowest byte first whatever the machine's byte order; 258 is stored as 2, 1 and six
// zeros.
void putLE64(char* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

uint64_t getLE64(const char* in) {
  uint64_t v = 0;
  // The cast through unsigned char keeps a byte of 0x80 or more from being sign-extended, which
  // would set all the higher bits.
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return v;
}

// A run file being written through one buffer.
class RunWriter {
 public:
  explicit RunWriter(int fd) : fd_(fd) { buffer_.reserve(kLocalSortBufferBytes); }
  ~RunWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  RunWriter(const RunWriter&) = delete;
  RunWriter& operator=(const RunWriter&) = delete;

  // A record is 16 bytes of header, the sequence and then the payload length, followed by the
  // payload itself. A payload of 7 bytes thus takes 23 bytes in the file.
  Status write(int64_t sequence, std::string_view payload) {
    char header[16];
    putLE64(header, static_cast<uint64_t>(sequence));
    putLE64(header + 8, payload.size());
    if (auto st = append(std::string_view(header, sizeof header)); !st) return st;
    return append(payload);
  }
  // Writes out the buffer and closes the file.
  Status finish() {
    if (auto st = drain(); !st) return st;
    const int fd = fd_;
    // Given up before the close, so the destructor does not close the same number again when close
    // reports an error; by then it might belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) return Fail(Error::System("close", "data bridge sort run", errno));
    return Ok();
  }

 private:
  Status append(std::string_view bytes) {
    // The buffer is drained as soon as it is full, so each pass starts with room and makes
    // progress. A payload larger than the buffer goes out in several pieces.
    while (!bytes.empty()) {
      const size_t room = kLocalSortBufferBytes - buffer_.size();
      const size_t n = std::min(room, bytes.size());
      buffer_.append(bytes.data(), n);
      bytes.remove_prefix(n);
      if (buffer_.size() == kLocalSortBufferBytes) {
        if (auto st = drain(); !st) return st;
      }
    }
    return Ok();
  }
  Status drain() {
    size_t done = 0;
    while (done < buffer_.size()) {
      // write may take fewer bytes than offered, so the loop continues from where it stopped, and
      // an interrupted call is repeated.
      const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::System("write", "data bridge sort run", errno));
      }
      done += static_cast<size_t>(n);
    }
    buffer_.clear();
    return Ok();
  }

  int fd_;
  std::string buffer_;
};

// A run file being read through one buffer; knows the bytes left in the file, so that a
// length beyond them is refused before anything is allocated.
class RunReader {
 public:
  RunReader(int fd, uint64_t size) : fd_(fd), left_(size), buffer_(kLocalSortBufferBytes) {}
  ~RunReader() { close(); }
  RunReader(const RunReader&) = delete;
  RunReader& operator=(const RunReader&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The next record's sequence and length; nullopt at the end of the run.
  Result<std::optional<std::pair<int64_t, uint64_t>>> header() {
    // Only a file used up exactly at a record boundary counts as the end; one that breaks off
    // inside a header or payload gives the short-read error.
    if (left_ == 0) return std::optional<std::pair<int64_t, uint64_t>>();
    char h[16];
    if (auto st = readExact(h, sizeof h); !st) return Fail(st.error());
    const uint64_t length = getLE64(h + 8);
    if (length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail("data bridge sort row length overflow");
    }
    // left_ no longer includes the header here, so this compares the payload length with what can
    // really follow. It must come before next() allocates that many bytes.
    if (length > left_) return Fail(shortRead());
    return std::optional(std::pair(static_cast<int64_t>(getLE64(h)), length));
  }
  // The next record's sequence and payload; nullopt at the end of the run.
  Result<std::optional<std::pair<int64_t, std::string>>> next() {
    auto h = header();
    if (!h) return Fail(h.error());
    if (!*h) return std::optional<std::pair<int64_t, std::string>>();
    std::string payload((*h)->second, '\0');
    if (auto st = readExact(payload.data(), payload.size()); !st) return Fail(st.error());
    return std::optional(std::pair((*h)->first, std::move(payload)));
  }
  // Passes over one record; false at the end of the run.
  Result<bool> skip() {
    auto h = header();
    if (!h) return Fail(h.error());
    if (!*h) return false;
    uint64_t n = (*h)->second;
    // Passes the payload through a small fixed buffer, so skipping a large offset allocates
    // nothing per record.
    char sink[4096];
    while (n > 0) {
      const size_t step = static_cast<size_t>(std::min<uint64_t>(n, sizeof sink));
      if (auto st = readExact(sink, step); !st) return Fail(st.error());
      n -= step;
    }
    return true;
  }

 private:
  Status readExact(char* out, size_t n) {
    if (n > left_) return Fail(shortRead());
    while (n > 0) {
      if (pos_ == len_) {
        const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
        if (got < 0) {
          if (errno == EINTR) continue;
          return Fail(Error::System("read", "data bridge sort run", errno));
        }
        // The file ended before the size measured at opening was reached, so it is reported as a
        // short read instead of looping.
        if (got == 0) return Fail(shortRead());
        pos_ = 0;
        len_ = static_cast<size_t>(got);
      }
      const size_t step = std::min(n, len_ - pos_);
      std::memcpy(out, buffer_.data() + pos_, step);
      pos_ += step;
      out += step;
      n -= step;
      left_ -= step;
    }
    return Ok();
  }

  int fd_;
  // Bytes not yet handed out, including those already read into buffer_ but not consumed.
  uint64_t left_;
  std::vector<char> buffer_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

// The external merge sort: sorted chunks written as runs, eight runs of one level merged
// into one run of the next, at most 64 levels.
class ExternalSort {
 public:
  ExternalSort(const FindOrder& order, FindFields& fields, const LocalFindHooks& hooks)
      : order_(order), fields_(fields), hooks_(hooks) {}
  ~ExternalSort() { (void)Close(); }
  ExternalSort(const ExternalSort&) = delete;
  ExternalSort& operator=(const ExternalSort&) = delete;

  Status Add(FindRow row) {
    if (closed_ || finished_) return Fail("data bridge sort is closed");
    const auto length = static_cast<int64_t>(row.payload.size());
    // Flushes first when the new row would push the chunk over its byte limit. A row larger than
    // the limit on its own still enters an empty chunk and is written at once by the check below.
    // Only payload bytes are counted here, not the sort values.
    if (!chunk_.empty() && (chunk_.size() >= kLocalSortChunkRows || chunkBytes_ + length > kLocalSortChunkBytes)) {
      if (auto st = flush(); !st) return st;
    }
    chunk_.push_back(std::move(row));
    chunkBytes_ += length;
    if (chunk_.size() >= kLocalSortChunkRows || chunkBytes_ >= kLocalSortChunkBytes) return flush();
    return Ok();
  }

  // Can be called once: it sets finished_, after which Add and Page fail. An offset beyond the
  // last row gives an empty page, not an error.
  Result<std::vector<ValueMap>> Page(int64_t offset, int64_t limit) {
    if (closed_ || finished_) return Fail("data bridge sort is closed");
    if (auto st = flush(); !st) return Fail(st.error());
    finished_ = true;
    std::optional<std::string> carried;
    // Folds the remaining runs into one, from the lowest level up. addRun leaves fewer than the
    // merge width in each level, so adding the carried run never exceeds it. With a width of 8 and
    // 3, 0 and 7 runs in the levels, the 3 become one, which passes level 1 unmerged and joins the
    // 7 for a merge of 8.
    for (auto& level : levels_) {
      if (carried) level.push_back(std::move(*carried));
      carried.reset();
      if (level.size() == 1) {
        carried = std::move(level.front());
      } else if (level.size() > 1) {
        auto merged = merge(level);
        if (!merged) return Fail(merged.error());
        carried = std::move(*merged);
      }
      level.clear();
    }
    std::vector<ValueMap> page;
    // No run means no row was added, and in that case no temporary directory was made either.
    if (!carried) return page;
    auto reader = openRun(*carried);
    if (!reader) return Fail(reader.error());
    for (int64_t i = 0; i < offset; ++i) {
      auto more = (*reader)->skip();
      if (!more) return Fail(more.error());
      if (!*more) return page;
    }
    while (static_cast<int64_t>(page.size()) < limit) {
      auto record = (*reader)->next();
      if (!record) return Fail(record.error());
      if (!*record) break;
      auto object = decodeJSONMap((*record)->second);
      if (!object) return Fail(object.error());
      page.push_back(std::move(*object));
    }
    return page;
  }

  // Repeated calls do nothing and report success. The destructor calls this too but drops the
  // result, so a caller that wants to know about a failed removal must call it explicitly.
  Status Close() {
    if (closed_) return Ok();
    closed_ = true;
    chunk_.clear();
    for (auto& level : levels_) level.clear();
    Status result = Ok();
    if (dirFd_ >= 0) {
      ::close(dirFd_);
      dirFd_ = -1;
      UnlimitedRemovalBudget budget;
      // The directory is addressed by its parent's descriptor and its name, so the entry is looked
      // up in the same parent in which it was opened.
      TreeRemoval removed = EmptyEntryAt(parentFd_, dirName_, directory_, budget);
      if (!removed.status) result = removed.status;
    }
    if (parentFd_ >= 0) ::close(parentFd_);
    parentFd_ = -1;
    return result;
  }

 private:
  Status flush() {
    if (chunk_.empty()) return Ok();
    std::stable_sort(chunk_.begin(), chunk_.end(),
                     [this](const FindRow& a, const FindRow& b) { return order_.before(a, b); });
    auto created = createRun();
    if (!created) return Fail(created.error());
    {
      // The writer lives in its own block, so it is gone before addRun, which may start a merge
      // that opens this run for reading.
      RunWriter writer(created->second);
      for (const auto& row : chunk_) {
        if (auto st = writer.write(row.sequence, row.payload); !st) return st;
      }
      if (auto st = writer.finish(); !st) return st;
    }
    // Releases the payloads before a possible merge, which brings rows of its own into memory.
    chunk_.clear();
    chunkBytes_ = 0;
    return addRun(0, std::move(created->first));
  }

  Status makeDirectory() {
    const char* env = std::getenv("TMPDIR");
    std::string parent = env != nullptr && *env != '\0' ? env : "/tmp";
    parentFd_ = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd_ < 0) return Fail(Error::System("open", parent, errno));
    std::string pattern = path::Join({parent, "quarnel-data-find-XXXXXX"});
    // mkdtemp replaces the X characters in place, so pattern holds the real directory name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) return Fail(Error::System("mkdtemp", pattern, errno));
    directory_ = pattern;
    dirName_ = path::Base(pattern);
    dirFd_ = ::openat(parentFd_, dirName_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd_ < 0) {
      // Saved first because the unlinkat call may overwrite errno.
      const int err = errno;
      ::unlinkat(parentFd_, dirName_.c_str(), AT_REMOVEDIR);
      return Fail(Error::System("open", directory_, err));
    }
    return Ok();
  }

  // A new run file: its name and a write-only descriptor.
  Result<std::pair<std::string, int>> createRun() {
    // The directory is made with the first run, so a find that needs no run leaves the disk
    // untouched.
    if (dirFd_ < 0) {
      if (auto st = makeDirectory(); !st) return Fail(st.error());
    }
    std::string name = std::to_string(nextFile_++) + ".run";
    // O_EXCL refuses a name that already exists. nextFile_ only counts up, so the name of a
    // removed run is not used again.
    const int fd = ::openat(dirFd_, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Fail(Error::System("open", path::Join({directory_, name}), errno));
    if (hooks_.beforeRunWrite) {
      if (auto st = hooks_.beforeRunWrite(); !st) {
        ::close(fd);
        return Fail(st.error());
      }
    }
    return std::pair(std::move(name), fd);
  }

  Result<std::unique_ptr<RunReader>> openRun(const std::string& name) {
    const int fd = ::openat(dirFd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(Error::System("open", path::Join({directory_, name}), errno));
    // The size measured here is the limit against which RunReader checks record lengths. The run
    // must already be fully written, as it is once finish() has returned.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return Fail(Error::System("stat", path::Join({directory_, name}), err));
    }
    return std::make_unique<RunReader>(fd, static_cast<uint64_t>(st.st_size));
  }

  Status addRun(int level, std::string name) {
    if (level >= kLocalSortLevels) return Fail("data bridge sort run count overflow");
    auto& list = levels_[static_cast<size_t>(level)];
    list.push_back(std::move(name));
    // With a width of 8, the eighth run of level 0 triggers a merge into one run of level 1, and
    // 64 flushed chunks end as one run of level 2. Rows are thus rewritten once per level and not
    // once per chunk.
    if (list.size() < kLocalSortMergeWays) return Ok();
    auto merged = merge(list);
    if (!merged) return Fail(merged.error());
    // The merge has deleted these files, so their names must go before anything reads the level
    // again.
    list.clear();
    return addRun(level + 1, std::move(*merged));
  }

  // The next record of a run with its sort values; nullopt at the end of the run.
  Result<std::optional<FindRow>> nextRow(RunReader& reader) {
    auto record = reader.next();
    if (!record) return Fail(record.error());
    if (!*record) return std::optional<FindRow>();
    auto row = fields_.reread((*record)->first, std::move((*record)->second));
    if (!row) return Fail(row.error());
    return std::optional(std::move(*row));
  }

  struct MergeItem {
    FindRow entry;
    size_t run = 0;
  };

  // Holds only the current row of each input in memory, and removes the inputs once the output is
  // complete.
  Result<std::string> merge(const std::vector<std::string>& names) {
    if (names.size() > kLocalSortMergeWays) {
      return Fail("data bridge sort merge exceeds reader budget: " + std::to_string(names.size()));
    }
    std::vector<std::unique_ptr<RunReader>> inputs;
    std::vector<MergeItem> heap;
    // The heap's top is the record that sorts first.
    auto less = [this](const MergeItem& a, const MergeItem& b) { return order_.before(b.entry, a.entry); };
    for (size_t i = 0; i < names.size(); ++i) {
      auto reader = openRun(names[i]);
      if (!reader) return Fail(reader.error());
      inputs.push_back(std::move(*reader));
      auto first = nextRow(*inputs.back());
      if (!first) return Fail(first.error());
      // An empty run contributes no item; its reader stays in inputs so that run numbers keep
      // matching positions.
      if (*first) {
        heap.push_back({std::move(**first), i});
        std::push_heap(heap.begin(), heap.end(), less);
      }
    }
    auto created = createRun();
    if (!created) return Fail(created.error());
    RunWriter writer(created->second);
    while (!heap.empty()) {
      if (auto st = writer.write(heap.front().entry.sequence, heap.front().entry.payload); !st) return Fail(st.error());
      // The successor is read before pop_heap moves the top item, while front() still names the
      // run just written from.
      auto more = nextRow(*inputs[heap.front().run]);
      if (!more) return Fail(more.error());
      std::pop_heap(heap.begin(), heap.end(), less);
      if (!*more) {
        heap.pop_back();
      } else {
        // Only the row is replaced. The item keeps its run number, so the next refill comes from
        // the same file.
        heap.back().entry = std::move(**more);
        std::push_heap(heap.begin(), heap.end(), less);
      }
    }
    if (auto st = writer.finish(); !st) return Fail(st.error());
    // Inputs are deleted only after finish() has succeeded, so their rows are on file in the
    // output before the old copies go.
    for (size_t i = 0; i < names.size(); ++i) {
      inputs[i]->close();
      if (::unlinkat(dirFd_, names[i].c_str(), 0) != 0) {
        return Fail(Error::System("remove", path::Join({directory_, names[i]}), errno));
      }
    }
    return std::move(created->first);
  }

  // These three are references to objects of the caller, which must outlive the sort.
  const FindOrder& order_;
  FindFields& fields_;
  const LocalFindHooks& hooks_;
  int parentFd_ = -1;
  int dirFd_ = -1;
  std::string directory_;
  std::string dirName_;
  uint64_t nextFile_ = 0;
  std::vector<FindRow> chunk_;
  int64_t chunkBytes_ = 0;
  // Names of the runs waiting in each level. Between calls of Add each level holds fewer than the
  // merge width.
  std::array<std::vector<std::string>, kLocalSortLevels> levels_;
  bool finished_ = false;
  bool closed_ = false;
};

// Reads every row's data_json in scan order, calling `onText` with each text; the first
// failure is returned.
Status scanTexts(sqlite::Database& db, const std::string& quotedTable,
                 const std::function<Status(std::string&&)>& onText) {
  // Without ORDER BY the rows come in whatever order SQLite scans them; callers number the matches
  // as they arrive, and that number settles ties.
  auto stmt = db.Prepare("SELECT data_json FROM " + quotedTable);
  if (!stmt) return Fail(stmt.error());
  while (true) {
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Ok();
    if (auto st = onText(stmt->ColumnText(0)); !st) return st;
  }
}

// The path without filter and sort: the database's own count and page, in one read
// transaction.
Result<DataBridgeFindResult> plainPage(sqlite::Database& db, const std::string& quotedTable, int64_t limit,
                                       int64_t offset) {
  // The transaction makes the count and the page describe the same state of the table, even if
  // another connection writes between the two statements.
  auto tx = sqlite::Transaction::Begin(db);
  if (!tx) return Fail(tx.error());
  DataBridgeFindResult result;
  {
    // Each statement has a block of its own, so it is gone before the commit below.
    auto count = db.Prepare("SELECT COUNT(*) FROM " + quotedTable);
    if (!count) return Fail(count.error());
    auto row = count->Step();
    if (!row) return Fail(row.error());
    if (*row) result.Count = count->ColumnInt64(0);
  }
  {
    auto page = db.Prepare("SELECT data_json FROM " + quotedTable + " LIMIT ? OFFSET ?");
    if (!page) return Fail(page.error());
    if (auto st = page->Bind(1, limit); !st) return Fail(st.error());
    if (auto st = page->Bind(2, offset); !st) return Fail(st.error());
    while (true) {
      auto row = page->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      auto object = decodeJSONMap(page->ColumnText(0));
      if (!object) return Fail(object.error());
      result.Rows.push_back(std::move(*object));
    }
  }
  if (auto st = tx->Commit(); !st) return Fail(st.error());
  result.OK = true;
  return result;
}

}  // namespace

Result<DataBridgeFindResult> findLocalDataRows(sqlite::Database& db, std::string_view table, const ValueMap& where,
                                               int64_t limit, int64_t offset,
                                               const std::vector<DataBridgeFindSort>& sort,
                                               const LocalFindHooks& hooks, const LocalFindBudget& budget) {
  if (offset < 0) offset = 0;
  // A limit outside the allowed range falls back to the default, not to the nearest bound, so a
  // request above the maximum gets the default page size.
  if (limit < 1 || limit > kLocalFindMaxLimit) limit = kLocalFindDefaultLimit;
  const std::string quoted = quoteIdentifier(table);
  // A sort list with only blank fields is not empty, so it takes the sorted path and ends up in
  // scan order.
  if (where.empty() && sort.empty()) return plainPage(db, quoted, limit, offset);

  DataBridgeFindResult result;
  int64_t count = 0;
  const FindOrder order(sort);
  FindFields fields(where, order);

  if (sort.empty()) {
    auto st = scanTexts(db, quoted, [&](std::string&& text) -> Status {
      auto matches = fields.read(text);
      if (!matches) return Fail(matches.error());
      if (!*matches) return Ok();
      // Numbers the matches from 0, so offset 20 and limit 10 keep sequences 20 to 29. The scan
      // goes on after the page is full because Count covers all matches, but only rows of the page
      // are decoded whole.
      const int64_t sequence = count++;
      if (sequence >= offset && static_cast<int64_t>(result.Rows.size()) < limit) {
        auto object = decodeJSONMap(text);
        if (!object) return Fail(object.error());
        result.Rows.push_back(std::move(*object));
      }
      return Ok();
    });
    if (!st) return Fail(st.error());
    result.OK = true;
    result.Count = count;
    return result;
  }

  // Rows further down the order cannot reach the page, so the heap never needs more than this.
  // Offset 40 and limit 20 need the first 60 rows. The sum is unsigned because two large signed
  // values could overflow.
  const uint64_t keep = static_cast<uint64_t>(offset) + static_cast<uint64_t>(limit);  // both below 2^63
  std::optional<ExternalSort> sorter;
  // A page too deep for the row budget goes to disk from the first row instead of filling the heap
  // first.
  if (keep > budget.heapRows) sorter.emplace(order, fields, hooks);
  std::vector<FindRow> heap;
  int64_t heapBytes = 0;
  // The heap's top is the held row that sorts last.
  auto less = [&order](const FindRow& a, const FindRow& b) { return order.before(a, b); };

  // Wrapped in a lambda so that each failure inside still reaches the Close call below, where a
  // cleanup error can be joined to it.
  auto body = [&]() -> Result<std::vector<ValueMap>> {
    auto st = scanTexts(db, quoted, [&](std::string&& text) -> Status {
      auto matches = fields.read(text);
      if (!matches) return Fail(matches.error());
      if (!*matches) return Ok();
      // The row copies its sort values before Add is called. Add may flush and merge, which reads
      // other rows through the same fields object and overwrites its values.
      FindRow row = fields.row(count++, std::move(text));
      if (sorter) return sorter->Add(std::move(row));
      const int64_t length = row.heldBytes();
      // Switches to disk for the rest of the scan. Rows already dropped from the heap need not be
      // recovered: one is dropped only when keep better rows are held, and all held rows move to
      // the sorter, so the page stays the same. The order of moving does not matter, as each row
      // carries its sequence.
      if (heapBytes + length > budget.heapBytes) {
        sorter.emplace(order, fields, hooks);
        for (auto& held : heap) {
          if (auto added = sorter->Add(std::move(held)); !added) return added;
        }
        heap.clear();
        heapBytes = 0;
        return sorter->Add(std::move(row));
      }
      if (heap.size() < keep) {
        heap.push_back(std::move(row));
        std::push_heap(heap.begin(), heap.end(), less);
        heapBytes += length;
      } else if (order.before(row, heap.front())) {
        // The new row replaces the one that sorts last. With keep 3 and keys 1, 4, 7 held, a 5
        // pushes out the 7. A later row with equal keys has a higher sequence and does not get in.
        std::pop_heap(heap.begin(), heap.end(), less);
        // pop_heap has moved the leaving row to the back, so its size is taken off here, before
        // the assignment overwrites it.
        heapBytes += length - heap.back().heldBytes();
        heap.back() = std::move(row);
        std::push_heap(heap.begin(), heap.end(), less);
      }
      return Ok();
    });
    if (!st) return Fail(st.error());
    if (sorter) return sorter->Page(offset, limit);
    std::sort(heap.begin(), heap.end(), less);
    std::vector<ValueMap> page;
    // The heap may hold fewer rows than the offset, in which case the loop does not run and the
    // page is empty.
    for (size_t i = static_cast<size_t>(offset); i < heap.size() && static_cast<int64_t>(page.size()) < limit; ++i) {
      auto object = decodeJSONMap(heap[i].payload);
      if (!object) return Fail(object.error());
      page.push_back(std::move(*object));
    }
    return page;
  };

  auto page = body();
  if (sorter) {
    // Closed explicitly so that a failed cleanup is reported. It turns even a good page into a
    // failure, and if the find failed as well both errors are returned together.
    if (auto closed = sorter->Close(); !closed) {
      if (page) return Fail(closed.error());
      return Fail(Error::Join({page.error(), closed.error()}));
    }
  }
  if (!page) return Fail(page.error());
  result.OK = true;
  result.Rows = std::move(*page);
  // The number of all matches, not of the rows on the page, so a caller can work out how many
  // pages there are.
  result.Count = count;
  return result;
}

}  // namespace quarnel::data_bridge
