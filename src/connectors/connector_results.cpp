/*
 * Shapes connector results for the caller: wraps them as tool results, masks credentials in text,
 * and cuts cloud answers down to a bounded preview. Masking works string by string when the text
 * is JSON and on the whole text otherwise. A preview is likewise tried as JSON first, then as
 * plain text, then replaced by a marker. The JSON preview exists twice, as a recursion over a
 * parsed value and as a builder fed by parser events; both spend one budget in document order, so
 * a change to the costs or limits of one belongs in the other too.
 */
#include "connectors/connector_results.h"

#include <re2/re2.h>

#include "base/encoding.h"
#include "base/json_canonical.h"
#include "base/json_exact.h"
#include "base/mime.h"
#include "base/net/http.h"
#include "base/strings.h"

namespace quarnel::connectors {

namespace {

// Secret API keys of the common "sk-" form, as whole words. Compiled once, read-only after.
const RE2& secretKeyPattern() {
  // Needs a word boundary and at least 12 characters after the dash: "sk-abc" stays, and so does
  // "task-abcdefghijkl", where the s follows a letter.
  static const RE2 re(R"(\bsk-[A-Za-z0-9_\-]{12,}\b)");
  return re;
}

// Replaces every occurrence of `needle` (not empty) in `text`, in one pass.
void resultsReplaceAll(std::string& text, std::string_view needle, std::string_view with) {
  size_t pos = text.find(needle);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  while (pos != std::string::npos) {
    out.append(text, from, pos - from);
    out.append(with);
    // The search goes on behind the match in the old text, so a replacement that contains the
    // needle is not replaced again.
    from = pos + needle.size();
    pos = text.find(needle, from);
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

// The forms of one credential to mask, in order.
std::vector<std::string> credentialForms(const std::string& credential) {
  // A credential can turn up in three shapes: as it is, escaped for a query ("a/b" as "a%2Fb"),
  // and decoded when it is Base64 of a pair ("dTpw" as "u:p").
  std::vector<std::string> forms{credential};
  std::string query = net::QueryEscape(credential);
  if (query != credential) forms.push_back(std::move(query));
  // The colon marks a decoded pair; without this test, any token that happens to be valid Base64
  // would add its decoded bytes as a form.
  if (auto decoded = Base64Decode(credential); decoded && decoded->find(':') != std::string::npos) {
    forms.push_back(std::move(*decoded));
  }
  return forms;
}

// The masking with the credential forms worked out once for a whole document.
class Redactor {
 public:
  explicit Redactor(const std::vector<std::string>& credentials) {
    for (const auto& c : credentials) {
      if (c.empty()) continue;
      for (auto& f : credentialForms(c)) {
        // An empty form must not get in: resultsReplaceAll would find it at the same position
        // without end.
        if (!f.empty()) forms_.push_back(std::move(f));
      }
    }
  }

  std::string Apply(std::string_view text) const {
    std::string out(text);
    for (const auto& f : forms_) resultsReplaceAll(out, f, kCloudTokenPlaceholder);
    // The known credentials are masked first; the pattern then catches keys that are not in the
    // list. The plain search spares the regular expression for texts without the prefix.
    if (out.find("sk-") != std::string::npos) {
      RE2::GlobalReplace(&out, secretKeyPattern(), std::string(kCloudTokenPlaceholder));
    }
    return out;
  }

  // A quick test that spares the copy for the usual text holding nothing to mask.
  bool NeedsWork(std::string_view s) const {
    // A yes means only that something may need masking: a short "sk-abc" also gets here, and Apply
    // then returns it unchanged.
    if (s.find("sk-") != std::string_view::npos) return true;
    for (const auto& f : forms_) {
      if (s.find(f) != std::string_view::npos) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> forms_;
};

}  // namespace

// Gives the same result twice, as indented text and as structured content; if the text can't be
// encoded, no tool result is made.
Result<mcp::ToolResult> canvasSSHResult(const json& result) {
  auto text = TryEncodeJSON(result, 2);
  if (!text) return Fail(text.error());
  mcp::ToolResult out;
  out.content.push_back(mcp::TextContent(std::move(*text)));
  out.structured_content = result;
  return out;
}

Result<json> canvasSSHResultJSON(const json& result) {
  auto tool = canvasSSHResult(result);
  if (!tool) return Fail(tool.error());
  return tool->ToJson();
}

// Goes through text so that the value has the form ParseJSONExact produces; a failed parse gives
// an empty object.
json canvasConnectorJobExactJSON(const CanvasConnectorJob& job) {
  return ParseJSONExact(EncodeJSON(canvasConnectorJobToJSON(job), -1)).value_or(json::object());
}

std::string cloudRedact(std::string_view text, const std::vector<std::string>& credentials) {
  return Redactor(credentials).Apply(text);
}

std::string cloudRedactJSONOrText(std::string_view bytes, const std::vector<std::string>& credentials) {
  return cloudRedactAnswer(bytes, credentials).text;
}

// Text that can't be read as JSON is masked as one piece, and the flag in the answer tells the
// caller which of the two it got.
CloudRedactedAnswer cloudRedactAnswer(std::string_view bytes, const std::vector<std::string>& credentials) {
  Redactor redactor(credentials);
  auto compact = WriteCompactJSONExact(bytes, [&redactor](std::string& s) {
    if (redactor.NeedsWork(s)) s = redactor.Apply(s);
  });
  if (!compact) return {redactor.Apply(bytes), false};
  return {std::move(*compact), true};
}

// The budget is passed by reference, so each value leaves less for those after it. It is tested
// before a value and charged afterwards, so it can fall below zero: a number met at budget 1 is
// kept whole and leaves -15.
json cloudPreviewValue(const json& value, int64_t& budget, bool& truncated, int depth) {
  if (budget < 1 || depth > kCloudPreviewMaxDepth) {
    truncated = true;
    return std::string(kCloudPreviewOmitted);
  }
  if (value.is_object()) {
    json out = json::object();
    // The members come in ascending byte order of their names.
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (budget < 1) {
        truncated = true;
        break;
      }
      // The name is paid for before its value: with 3 left, the name "name" leaves -1 and its
      // value becomes the omitted marker.
      budget -= static_cast<int64_t>(it.key().size());
      out[it.key()] = cloudPreviewValue(it.value(), budget, truncated, depth + 1);
    }
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& item : value) {
      if (budget < 1) {
        truncated = true;
        break;
      }
      out.push_back(cloudPreviewValue(item, budget, truncated, depth + 1));
    }
    return out;
  }
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.size() <= kCloudPreviewLongString) {
      budget -= static_cast<int64_t>(s.size());
      return value;
    }
    // A long string costs a flat 320 whatever its length, as only its head is kept.
    budget -= 320;
    truncated = true;
    return s.substr(0, kCloudPreviewStringHead) + std::string(kCloudPreviewStringOmitted);
  }
  budget -= 16;
  return value;
}

bool cloudResponseIsText(std::string_view contentType, std::string_view body) {
  // Comes before the content type: a zero byte or invalid UTF-8 makes the body binary even when it
  // is declared as text.
  if (body.find('\0') != std::string_view::npos || !ValidUTF8(body)) return false;
  // The content type first: it spares a parse of a large JSON answer.
  if (HasPrefix(contentType, "text/") || contentType.find("json") != std::string_view::npos) return true;
  if (json::accept(body)) return true;
  // A declared type that is neither text nor JSON is believed; the content is examined only when
  // no type was given.
  if (!contentType.empty()) return false;
  return HasPrefix(DetectContentType(body), "text/");
}

CanvasCloudHTTPResponse cloudResponsePreview(int64_t statusCode, std::string_view contentType,
                                             std::string_view body) {
  if (auto compact = WriteCompactJSONExact(body)) {
    CanvasCloudHTTPResponse r = cloudCompactJSONPreview(statusCode, contentType, *compact);
    // The size reported is that of the body as received, not of the compact form the preview was
    // built from.
    r.Bytes = static_cast<int64_t>(body.size());
    return r;
  }
  CanvasCloudHTTPResponse r;
  r.StatusCode = statusCode;
  r.ContentType = std::string(contentType);
  r.Bytes = static_cast<int64_t>(body.size());
  if (cloudResponseIsText(contentType, body)) {
    if (body.size() > static_cast<size_t>(kCloudPreviewBudget)) {
      r.Body = std::string(body.substr(0, static_cast<size_t>(kCloudPreviewBudget)));
      r.Truncated = true;
    } else {
      r.Body = std::string(body);
    }
  } else {
    r.Body = std::string(kCloudPreviewBinary);
  }
  return r;
}

namespace {

// cloudPreviewValue over the parser's events of a compact document (members already in key
// order, so document order is the order the budget is spent in). Once the budget is spent and
// something was left out, nothing further can change the preview and the read stops.
class PreviewBuilder {
 public:
  // A handler that returns false stops the parser, so the results of Scalar, Open and Close decide
  // whether reading goes on.
  bool null() { return Scalar(json(nullptr)); }
  bool boolean(bool v) { return Scalar(json(v)); }
  bool number_integer(json::number_integer_t v) { return Scalar(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return Scalar(json(v)); }
  // Built from the digits as written, since a double could lose some of them.
  bool number_float(json::number_float_t, const std::string& raw) { return Scalar(MakeExactJSONNumber(raw)); }
  // JSON text has no binary values; the parser's interface requires the handler.
  bool binary(json::binary_t&) { return Scalar(json(nullptr)); }
  bool string(std::string& v) {
    if (skip_ > 0) return true;
    json* slot = Enter();
    if (slot == nullptr) return Going();
    if (v.size() <= kCloudPreviewLongString) {
      budget_ -= static_cast<int64_t>(v.size());
      *slot = std::move(v);
    } else {
      budget_ -= 320;
      truncated_ = true;
      *slot = v.substr(0, kCloudPreviewStringHead) + std::string(kCloudPreviewStringOmitted);
    }
    return Going();
  }
  bool start_object(std::size_t) { return Open(json::object()); }
  bool start_array(std::size_t) { return Open(json::array()); }
  bool key(std::string& k) {
    if (skip_ > 0) return true;
    Frame& f = open_.back();
    if (f.stopped) return true;
    if (budget_ < 1) {
      truncated_ = true;
      // The same point at which cloudPreviewValue leaves its member loop; the rest of this object
      // is passed over.
      f.stopped = true;
      return Going();
    }
    budget_ -= static_cast<int64_t>(k.size());
    f.key = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed_ = true;
    return false;
  }

  bool failed() const { return failed_; }
  bool truncated() const { return truncated_; }
  json take() { return std::move(root_); }

 private:
  struct Frame {
    // Points into the tree under root_. It stays valid because a parent gains no element while a
    // child is open, so its storage can't move under the child.
    json* node = nullptr;
    int depth = 0;
    bool stopped = false;  // the loop over its members ended
    std::string key;       // the member whose value comes next
  };

  // Both parts are needed. A spent budget with nothing left out may still be a complete preview if
  // the document ends here, and a value cut for its depth or length leaves budget for those that
  // follow.
  bool Going() const { return !(truncated_ && budget_ < 1); }

  // Where the value that begins now goes, or null when it is left out (then skip_ is set for
  // a container by the caller through Open).
  json* Enter() {
    int depth = 0;
    json* slot = nullptr;
    if (open_.empty()) {
      slot = &root_;
    } else {
      Frame& f = open_.back();
      if (f.stopped) return nullptr;
      depth = f.depth + 1;
      if (f.node->is_array()) {
        // Tested before the element is added, so an array just ends where the budget does. For an
        // object, key() has made this test already, and a value whose name used up the budget gets
        // the marker below.
        if (budget_ < 1) {
          truncated_ = true;
          f.stopped = true;
          return nullptr;
        }
        f.node->push_back(nullptr);
        slot = &f.node->back();
      } else {
        slot = &(*f.node)[f.key];
      }
    }
    if (budget_ < 1 || depth > kCloudPreviewMaxDepth) {
      truncated_ = true;
      *slot = std::string(kCloudPreviewOmitted);
      return nullptr;
    }
    return slot;
  }

  bool Scalar(json v) {
    if (skip_ > 0) return true;
    json* slot = Enter();
    if (slot == nullptr) return Going();
    budget_ -= 16;
    *slot = std::move(v);
    return Going();
  }

  bool Open(json empty) {
    // Counts containers inside one left out, so that their end events pair up: for a skipped
    // "[[1]]" skip_ goes 1, 2, 1, 0, and open_ isn't touched.
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    const int depth = open_.empty() ? 0 : open_.back().depth + 1;
    json* slot = Enter();
    if (slot == nullptr) {
      skip_ = 1;
      return Going();
    }
    *slot = std::move(empty);
    open_.push_back(Frame{slot, depth, false, {}});
    return true;
  }

  bool Close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    open_.pop_back();
    return Going();
  }

  json root_;
  std::vector<Frame> open_;
  int skip_ = 0;  // depth within a container left out
  int64_t budget_ = kCloudPreviewBudget;
  bool truncated_ = false;
  bool failed_ = false;
};

}  // namespace

// Expects a compact document with its members in key order, as the builder spends the budget in
// the order it reads. Bytes is the compact size here; cloudResponsePreview replaces it.
CanvasCloudHTTPResponse cloudCompactJSONPreview(int64_t statusCode, std::string_view contentType,
                                                std::string_view compact) {
  CanvasCloudHTTPResponse r;
  r.StatusCode = statusCode;
  r.ContentType = std::string(contentType);
  r.Bytes = static_cast<int64_t>(compact.size());
  PreviewBuilder builder;
  // The parser's result is ignored because the builder stops it on purpose once the budget is
  // spent; after an error the part built so far is still used.
  try {
    (void)json::sax_parse(compact.begin(), compact.end(), &builder);
  } catch (const std::exception&) {
  }
  r.Body = builder.take();
  r.Truncated = builder.truncated();
  return r;
}

}  // namespace quarnel::connectors
