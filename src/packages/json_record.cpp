/*
 * Turns JSON text into a node tree and supplies the non-template helpers of the record decoder.
 * The parser sends events to a builder, which places each value through one slot function and
 * tracks the open containers on a stack. The record templates then walk the finished tree, using
 * the helpers here to match keys, check integer ranges and name the failing path.
 */
#include "packages/json_record.h"

#include <fmt/format.h>

#include <limits>

#include "base/casefold.h"

namespace quarnel::packages {

namespace {

// Nesting beyond this is refused: it keeps the node tree's recursive walks bounded.
constexpr size_t kMaxDepth = 10000;

// Builds a JsonNode tree from the parser's events, keeping members in order and repeats.
class NodeBuilder {
 public:
  using json_t = nlohmann::json;

  // As in the other event methods, returning true lets the parser go on and false stops it.
  bool null() {
    slot()->kind = JsonNode::Kind::kNull;
    return true;
  }
  bool boolean(bool v) {
    JsonNode* n = slot();
    n->kind = JsonNode::Kind::kBool;
    n->boolean = v;
    return true;
  }
  // The parser sends negative integers here and the others to number_unsigned: -5 becomes kInt, 5
  // becomes kUint.
  bool number_integer(json_t::number_integer_t v) {
    JsonNode* n = slot();
    n->kind = JsonNode::Kind::kInt;
    n->integer = v;
    return true;
  }
  bool number_unsigned(json_t::number_unsigned_t v) {
    JsonNode* n = slot();
    n->kind = JsonNode::Kind::kUint;
    n->unsignedInteger = v;
    return true;
  }
  // Keeps the token as written. 1.0 and 1e3 arrive here, as do integers too large for 64 bits, so
  // the integer decoders refuse them by kind.
  bool number_float(json_t::number_float_t, const json_t::string_t& raw) {
    JsonNode* n = slot();
    n->kind = JsonNode::Kind::kFloat;
    n->text = raw;
    return true;
  }
  bool string(json_t::string_t& v) {
    JsonNode* n = slot();
    n->kind = JsonNode::Kind::kString;
    n->text = std::move(v);
    return true;
  }
  bool binary(json_t::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(JsonNode::Kind::kObject); }
  bool key(json_t::string_t& k) {
    // Adds the member with a null value that the next event fills through slot(). Appending
    // without a lookup is what keeps repeated keys.
    stack_.back()->members.emplace_back(std::move(k), JsonNode{});
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(JsonNode::Kind::kArray); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // The parser's message without the library's "[json.exception.…] " tag.
    std::string_view msg = ex.what();
    if (msg.starts_with("[json.exception.")) {
      if (size_t close = msg.find("] "); close != std::string_view::npos) msg.remove_prefix(close + 2);
    }
    error_ = std::string(msg);
    return false;
  }

  JsonNode& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // Where the next value goes: the root, a new array item, or the member its key opened.
  JsonNode* slot() {
    if (stack_.empty()) return &root_;
    JsonNode* top = stack_.back();
    if (top->kind == JsonNode::Kind::kArray) {
      top->items.emplace_back();
      return &top->items.back();
    }
    return &top->members.back().second;
  }
  bool open(JsonNode::Kind kind) {
    // Checked before a slot is taken: with 10000 containers open, the next one is refused. The
    // parser reports no error of its own when a handler stops it, so the message is set here.
    if (stack_.size() >= kMaxDepth) {
      error_ = fmt::format("JSON 嵌套超过 {} 层", kMaxDepth);
      return false;
    }
    JsonNode* n = slot();
    n->kind = kind;
    stack_.push_back(n);
    return true;
  }

  JsonNode root_;
  std::vector<JsonNode*> stack_;  // the open arrays and objects, innermost last
  std::string error_;
};

}  // namespace

Result<JsonNode> ParseJsonNode(std::string_view text) {
  // A byte-order mark is not white space: the text must begin with the value.
  if (text.starts_with("\xEF\xBB\xBF")) return Fail(Error("JSON 文本不能以字节顺序标记开头"));
  NodeBuilder builder;
  bool ok = false;
  try {
    // The last argument makes the parser refuse anything but white space after the value.
    ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  // The general text covers a stop for which no message was recorded.
  if (!ok) return Fail(Error(builder.error().empty() ? std::string("JSON 解析失败") : builder.error()));
  // root() returns a reference, so without the move the whole tree would be copied.
  return std::move(builder.root());
}

namespace record_detail {

// An empty parent means the top level: "" and "runtime" give "runtime", then "runtime" and "web"
// give "runtime.web".
std::string childPath(const std::string& parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return parent + "." + std::string(key);
}

// Item 2 of "permissions" becomes "permissions[2]"; indexes count from 0.
std::string indexPath(const std::string& parent, size_t index) { return fmt::format("{}[{}]", parent, index); }

Error typeError(const std::string& path, const char* want) {
  return Error(fmt::format("{} 的值必须是{}", path.empty() ? "顶层" : path, want));
}

// Exact names are tried across the whole list before any folding. With the names "Name" and
// "name", the key "name" gives 1, while "NAME" gives 0. The result is a position in the order of
// `fields`, which FieldDecoder counts through again.
int matchField(const std::vector<std::string_view>& names, std::string_view key) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  const std::string folded = FoldCaseKey(key);
  for (size_t i = 0; i < names.size(); ++i) {
    if (FoldCaseKey(names[i]) == folded) return static_cast<int>(i);
  }
  return -1;
}

Status decodeInteger(const JsonNode& n, int64_t& out, const std::string& path) {
  switch (n.kind) {
    case JsonNode::Kind::kNull:
      return Ok();
    case JsonNode::Kind::kInt:
      out = n.integer;
      return Ok();
    case JsonNode::Kind::kUint:
      // Only unsigned tokens can exceed the signed range; 9223372036854775807 is the largest
      // accepted.
      if (n.unsignedInteger > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Fail(Error(fmt::format("{} 的值超出 64 位整数范围", path)));
      }
      out = static_cast<int64_t>(n.unsignedInteger);
      return Ok();
    default:
      return Fail(typeError(path, "整数"));
  }
}

// A wrong kind and a value out of range give different messages: with max 255, "7" as text is a
// type error, while 256 and -1 break out to the range error at the end. `out` changes only on
// success with a number.
Status decodeUnsigned(const JsonNode& n, uint64_t& out, uint64_t max, const std::string& path) {
  switch (n.kind) {
    case JsonNode::Kind::kNull:
      return Ok();
    case JsonNode::Kind::kInt:
      // The sign is tested first because the cast would turn -1 into the largest 64-bit value,
      // which passes when max is UINT64_MAX.
      if (n.integer < 0 || static_cast<uint64_t>(n.integer) > max) break;
      out = static_cast<uint64_t>(n.integer);
      return Ok();
    case JsonNode::Kind::kUint:
      if (n.unsignedInteger > max) break;
      out = n.unsignedInteger;
      return Ok();
    default:
      return Fail(typeError(path, "非负整数"));
  }
  return Fail(Error(fmt::format("{} 的值超出范围", path)));
}

}  // namespace record_detail

}  // namespace quarnel::packages
