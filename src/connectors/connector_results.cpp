#include "connectors/connector_results.h"

#include <re2/re2.h>

#include "base/encoding.h"
#include "base/json_exact.h"
#include "base/mime.h"
#include "base/net/http.h"
#include "base/strings.h"

namespace quarnel::connectors {

namespace {

// Secret API keys of the common "sk-" form, as whole words. Compiled once, read-only after.
const RE2& secretKeyPattern() {
  static const RE2 re(R"(\bsk-[A-Za-z0-9_\-]{12,}\b)");
  return re;
}

// Replaces every occurrence of `needle` (not empty) in `text`, in one pass.
void replaceAll(std::string& text, std::string_view needle, std::string_view with) {
  size_t pos = text.find(needle);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  while (pos != std::string::npos) {
    out.append(text, from, pos - from);
    out.append(with);
    from = pos + needle.size();
    pos = text.find(needle, from);
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

// The forms of one credential to mask, in order.
std::vector<std::string> credentialForms(const std::string& credential) {
  std::vector<std::string> forms{credential};
  std::string query = net::QueryEscape(credential);
  if (query != credential) forms.push_back(std::move(query));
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
        if (!f.empty()) forms_.push_back(std::move(f));
      }
    }
  }

  std::string Apply(std::string_view text) const {
    std::string out(text);
    for (const auto& f : forms_) replaceAll(out, f, kCloudTokenPlaceholder);
    if (out.find("sk-") != std::string::npos) {
      RE2::GlobalReplace(&out, secretKeyPattern(), std::string(kCloudTokenPlaceholder));
    }
    return out;
  }

  // Masks a decoded document in place.
  void Walk(json& v) const {
    if (v.is_string()) {
      auto& s = v.get_ref<std::string&>();
      if (NeedsWork(s)) s = Apply(s);
      return;
    }
    if (v.is_array()) {
      for (auto& item : v) Walk(item);
      return;
    }
    if (!v.is_object()) return;
    bool keysChange = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
      Walk(it.value());
      if (!keysChange && NeedsWork(it.key()) && Apply(it.key()) != it.key()) keysChange = true;
    }
    if (!keysChange) return;
    // Masked names may coincide; the member that comes later in key order wins.
    json rebuilt = json::object();
    for (auto it = v.begin(); it != v.end(); ++it) rebuilt[Apply(it.key())] = std::move(it.value());
    v = std::move(rebuilt);
  }

 private:
  // A quick test that spares the copy for the usual text holding nothing to mask.
  bool NeedsWork(std::string_view s) const {
    if (s.find("sk-") != std::string_view::npos) return true;
    for (const auto& f : forms_) {
      if (s.find(f) != std::string_view::npos) return true;
    }
    return false;
  }

  std::vector<std::string> forms_;
};

}  // namespace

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

json canvasConnectorJobExactJSON(const CanvasConnectorJob& job) {
  return ParseJSONExact(EncodeJSON(canvasConnectorJobToJSON(job), -1)).value_or(json::object());
}

std::string cloudRedact(std::string_view text, const std::vector<std::string>& credentials) {
  return Redactor(credentials).Apply(text);
}

std::string cloudRedactJSONOrText(std::string_view bytes, const std::vector<std::string>& credentials) {
  Redactor redactor(credentials);
  auto doc = ParseJSONExact(bytes);
  if (!doc) return redactor.Apply(bytes);
  redactor.Walk(*doc);
  auto out = TryEncodeJSON(*doc, -1);
  if (!out) return "{}";
  return std::move(*out);
}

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
    budget -= 320;
    truncated = true;
    return s.substr(0, kCloudPreviewStringHead) + std::string(kCloudPreviewStringOmitted);
  }
  budget -= 16;
  return value;
}

bool cloudResponseIsText(std::string_view contentType, std::string_view body) {
  if (body.find('\0') != std::string_view::npos || !ValidUTF8(body)) return false;
  if (json::accept(body)) return true;
  if (HasPrefix(contentType, "text/") || contentType.find("json") != std::string_view::npos) return true;
  if (!contentType.empty()) return false;
  return HasPrefix(DetectContentType(body), "text/");
}

CanvasCloudHTTPResponse cloudResponsePreview(int64_t statusCode, std::string_view contentType,
                                             std::string_view body) {
  CanvasCloudHTTPResponse r;
  r.StatusCode = statusCode;
  r.ContentType = std::string(contentType);
  r.Bytes = static_cast<int64_t>(body.size());
  auto doc = ParseJSONExact(body);
  if (!doc) {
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
  int64_t budget = kCloudPreviewBudget;
  bool truncated = false;
  r.Body = cloudPreviewValue(*doc, budget, truncated, 0);
  r.Truncated = truncated;
  return r;
}

}  // namespace quarnel::connectors
