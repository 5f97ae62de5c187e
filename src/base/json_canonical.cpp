#include "base/json_canonical.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/json_string.h"

namespace quarnel {

namespace {

// The parser's events written out as they come (see the header).
class CompactWriter {
 public:
  CompactWriter(std::string& out, const JSONStringRewrite& rewrite) : out_(out), rewrite_(rewrite) {}

  bool null() {
    BeginValue();
    out_ += "null";
    return true;
  }
  bool boolean(bool v) {
    BeginValue();
    out_ += v ? "true" : "false";
    return true;
  }
  bool number_integer(json::number_integer_t v) {
    BeginValue();
    out_ += std::to_string(v);
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    BeginValue();
    out_ += std::to_string(v);
    return true;
  }
  // A decimal, an exponent or an integer beyond 64 bits: its text as read.
  bool number_float(json::number_float_t, const std::string& raw) {
    BeginValue();
    out_ += raw;
    return true;
  }
  bool string(std::string& v) {
    BeginValue();
    if (rewrite_) rewrite_(v);
    AppendJSONString(out_, v);
    return true;
  }
  bool binary(json::binary_t&) {  // JSON text holds none
    BeginValue();
    out_ += "null";
    return true;
  }
  bool start_object(std::size_t) {
    BeginValue();
    out_ += '{';
    open_.push_back(Frame{true, true, out_.size(), {}});
    return true;
  }
  bool key(std::string& k) {
    Frame& f = open_.back();
    if (!f.members.empty()) {
      f.members.back().end = out_.size();
      out_ += ',';
    }
    Member m;
    m.start = out_.size();
    if (rewrite_) {
      std::string written = k;
      rewrite_(written);
      if (written != k) {
        m.original = std::move(k);
        m.renamed = true;
      }
      m.name = std::move(written);
    } else {
      m.name = std::move(k);
    }
    m.arrival = f.members.size();
    AppendJSONString(out_, m.name);
    out_ += ':';
    f.members.push_back(std::move(m));
    f.first = false;
    return true;
  }
  bool end_object() {
    Frame f = std::move(open_.back());
    open_.pop_back();
    if (!f.members.empty()) {
      f.members.back().end = out_.size();
      PutInOrder(f);
    }
    out_ += '}';
    return true;
  }
  bool start_array(std::size_t) {
    BeginValue();
    out_ += '[';
    open_.push_back(Frame{false, true, out_.size(), {}});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    out_ += ']';
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  struct Member {
    std::string name;      // as written
    std::string original;  // the name as read, when the rewrite changed it
    bool renamed = false;
    size_t start = 0;      // the member's bytes in the output: name, colon, value
    size_t end = 0;
    size_t arrival = 0;
    const std::string& readName() const { return renamed ? original : name; }
  };
  struct Frame {
    bool object = false;
    bool first = true;
    size_t body = 0;  // where the members begin in the output
    std::vector<Member> members;
  };

  // A comma before every element of an array but the first (members write theirs with the name).
  void BeginValue() {
    if (open_.empty() || open_.back().object) return;
    Frame& f = open_.back();
    if (!f.first) out_ += ',';
    f.first = false;
  }

  // The members in ascending order of their written names; of equal names the one whose
  // original name is greatest (of equal originals the last read) stays.
  void PutInOrder(Frame& f) {
    auto& m = f.members;
    bool ordered = true;
    for (size_t i = 1; i < m.size() && ordered; ++i) ordered = m[i - 1].name < m[i].name;
    if (ordered) return;
    std::vector<size_t> order(m.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      if (m[a].name != m[b].name) return m[a].name < m[b].name;
      if (m[a].readName() != m[b].readName()) return m[a].readName() < m[b].readName();
      return m[a].arrival < m[b].arrival;
    });
    const std::string members = out_.substr(f.body);
    out_.resize(f.body);
    bool first = true;
    for (size_t i = 0; i < order.size(); ++i) {
      const Member& cur = m[order[i]];
      if (i + 1 < order.size() && m[order[i + 1]].name == cur.name) continue;  // a later one wins
      if (!first) out_ += ',';
      first = false;
      out_.append(members, cur.start - f.body, cur.end - cur.start);
    }
  }

  std::string& out_;
  const JSONStringRewrite& rewrite_;
  std::vector<Frame> open_;
  std::optional<std::string> error_;
};

}  // namespace

Result<std::string> WriteCompactJSONExact(std::string_view text, const JSONStringRewrite& rewrite) {
  std::string out;
  CompactWriter writer(out, rewrite);
  try {
    if (!json::sax_parse(text.begin(), text.end(), &writer)) {
      std::string msg = writer.error().value_or("parse error");
      if (msg.starts_with("[json.exception.")) {
        if (const size_t close = msg.find("] "); close != std::string::npos) msg.erase(0, close + 2);
      }
      return Fail(std::move(msg));
    }
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return out;
}

}  // namespace quarnel
