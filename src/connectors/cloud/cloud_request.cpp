/*
 * Turns a saved request example and a caller's input into what goes on the wire: a resolved URL
 * and a body with its content type. An example with form fields yields a multipart body whose
 * files become parts; otherwise the body is text, and files are encoded and set into its JSON by
 * pointer. Both paths read files through the same bounded reader and check the size again once the
 * body is assembled. The URL is built separately from placeholder values and must keep the
 * example's scheme and host. Failures come back as a Result with a message, and the first one ends
 * the work.
 */
#include "connectors/cloud/cloud_request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <set>

#include "base/encoding.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/json_exact.h"
#include "base/mime.h"
#include "base/net/http.h"
#include "base/paths.h"
#include "base/strings.h"
#include "connectors/connector_context.h"
#include "connectors/connector_results.h"

namespace quarnel::connectors {

namespace {

constexpr std::string_view kPointerShape = "字段必须使用 JSON Pointer，例如 /data/0/url";
constexpr std::string_view kSetFailed = "文件字段不存在或无法赋值";

// Decodes one pointer token in two full passes. A "~" followed by neither digit stays as it is.
std::string unescapeToken(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  // "~1" first, then "~0", as the pointer syntax orders them.
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && token[i + 1] == '1') {
      out += '/';
      ++i;
    } else {
      out += token[i];
    }
  }
  // The second pass must run on the finished first one: "~01" passes the first unchanged and
  // becomes "~1" here. In the reverse order it would wrongly end as "/".
  std::string result;
  result.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '~' && i + 1 < out.size() && out[i + 1] == '0') {
      result += '~';
      ++i;
    } else {
      result += out[i];
    }
  }
  return result;
}

// A decimal index with an optional sign and leading zeros; nullopt when it is none or does
// not fit.
std::optional<int64_t> parseIndex(std::string_view token) {
  std::string_view digits = token;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // An empty token or a lone sign is no index, so the "-" that JSON Pointer uses for the position
  // after the last element is refused too.
  if (digits.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Both tests matter: ec catches text without digits and overflow, while the end test catches
  // trailing characters, as in "1x".
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return negative ? -value : value;
}

// The node the pointer names, for reading and for writing.
Result<json*> pointerNode(json& document, std::string_view pointer) {
  // The empty pointer names the whole document; cloudSetJSONPointer relies on this for members at
  // the top level.
  if (pointer.empty()) return &document;
  if (!pointer.starts_with("/")) return Fail(std::string(kPointerShape));
  json* node = &document;
  for (const std::string& raw : Split(pointer.substr(1), "/")) {
    // Unescaping comes after the split, so a "/" written as "~1" stays inside its key instead of
    // starting a new step.
    const std::string token = unescapeToken(raw);
    if (node->is_object()) {
      // find() rather than operator[], which would add a missing key. The const_cast in
      // cloudJSONPointer depends on this walk leaving the document unchanged.
      auto it = node->find(token);
      if (it == node->end()) return Fail("响应中不存在指定字段");
      node = &*it;
    } else if (node->is_array()) {
      auto index = parseIndex(token);
      if (!index || *index < 0 || *index >= static_cast<int64_t>(node->size())) {
        return Fail("JSON Pointer 数组索引无效");
      }
      node = &(*node)[static_cast<size_t>(*index)];
    } else {
      return Fail("JSON Pointer 无法继续访问此字段");
    }
  }
  // Points into the caller's document, so it holds only while that document lives and this node
  // stays in place.
  return node;
}

// Escapes a name for a part's Content-Disposition.
std::string escapePartName(std::string_view s) {
  // Keeps a name inside its quoted string and on its header line: a quote would end the value
  // early and a line break would start another header. For example, a"b is written as a\"b.
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c; break;
    }
  }
  return out;
}

}  // namespace

// --- JSON Pointer ----------------------------------------------------------------------

Result<json> cloudJSONPointer(const json& document, std::string_view pointer) {
  // pointerNode only walks; nothing is changed through the pointer it gives.
  auto node = pointerNode(const_cast<json&>(document), pointer);
  if (!node) return Fail(node.error());
  // Returns a copy, so the result doesn't depend on the document's lifetime.
  return **node;
}

// Sets the value at a pointer whose parent must already exist. In an object the last key is added
// or overwritten; in an array only an existing element can be replaced, so nothing is appended.
Status cloudSetJSONPointer(json& document, std::string_view pointer, json value) {
  if (pointer.empty() || !pointer.starts_with("/")) return Fail("文件字段必须是 JSON Pointer，例如 /images/0");
  // Splits at the last slash: "/images/0" gives parent "/images" and token "0", while "/image"
  // gives the empty parent, the document itself. An escaped slash can't be hit because it is still
  // written "~1".
  const size_t slash = pointer.rfind('/');
  auto parent = pointerNode(document, pointer.substr(0, slash));
  if (!parent) return Fail(parent.error());
  const std::string token = unescapeToken(pointer.substr(slash + 1));
  json& p = **parent;
  if (p.is_object()) {
    p[token] = std::move(value);
    return Ok();
  }
  if (p.is_array()) {
    auto index = parseIndex(token);
    if (!index || *index < 0 || *index >= static_cast<int64_t>(p.size())) return Fail(std::string(kSetFailed));
    p[static_cast<size_t>(*index)] = std::move(value);
    return Ok();
  }
  return Fail(std::string(kSetFailed));
}

// --- Canvas files ----------------------------------------------------------------------

Result<std::string> cloudReadCanvasFile(const CanvasConnectorToolCallContext& project, std::string_view relativePath) {
  auto file = canvasConnectorProjectPath(project, false, relativePath);
  if (!file) return Fail(file.error());
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the type check below refuses it.
  UniqueFD fd(::open(file->absolutePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return Fail("无法读取当前 Canvas 的输入文件");
  struct stat st {};
  // Checks the open descriptor, not the path, so the type and size belong to the very file that is
  // read below.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kCloudMaxFileBytes) {
    return Fail("输入须为当前 Canvas 内不超过 32 MB 的普通文件");
  }
  std::string data;
  // The spare byte lets the end of the file be seen without growing the buffer: a 10-byte file
  // gets 11 bytes, the first read can fill 10 and the next returns 0.
  data.resize(static_cast<size_t>(st.st_size) + 1);
  size_t used = 0;
  // One byte above the bound, enough to tell a file that is too large from one of exactly the
  // permitted size.
  const size_t cap = static_cast<size_t>(kCloudMaxFileBytes) + 1;
  for (;;) {
    // Reached only when the file has grown since fstat. A full 11-byte buffer grows to 11 * 2 +
    // 4096 = 4118 bytes; at the cap the loop stops and the size test after it fails.
    if (used == data.size()) {
      if (data.size() >= cap) break;
      data.resize(std::min(cap, data.size() * 2 + 4096));
    }
    const ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("输入文件读取失败或过大");
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > static_cast<size_t>(kCloudMaxFileBytes)) return Fail("输入文件读取失败或过大");
  data.resize(used);
  return data;
}

// --- URL -------------------------------------------------------------------------------

Result<std::string> cloudResolvedExampleURL(const std::map<std::string, std::string>& parameters,
                                            const CanvasCloudRequestExample& example) {
  // Parsed with the placeholders still in it, as the reference for the scheme and host comparison
  // at the end.
  auto base = cloudRequestURL(example.URL);
  if (!base) return Fail("已保存的请求示例地址无效，请重新保存服务示例");
  std::string url = example.URL;
  // std::map iterates its names in ascending byte order.
  for (const auto& [name, value] : parameters) {
    const bool placeholder = name.starts_with("YOUR_") || (name.starts_with("{") && name.ends_with("}"));
    // Every key must look like a placeholder and occur in the URL as replaced so far, so an unused
    // or misspelled parameter is an error rather than ignored.
    if (!placeholder || url.find(name) == std::string::npos || value.empty()) {
      return Fail("URL 参数键必须是示例中的 YOUR_TASK_ID 或 {task_id} 等占位符");
    }
    const std::string escaped = net::QueryEscape(value);
    std::string next;
    size_t pos = 0;
    // Searches the old text and builds a new one, so an inserted value is not searched again for
    // the same name and the loop ends even if the value contains it.
    for (size_t hit; (hit = url.find(name, pos)) != std::string::npos; pos = hit + name.size()) {
      next.append(url, pos, hit - pos);
      next += escaped;
    }
    next.append(url, pos);
    url = std::move(next);
  }
  // A copy of the URL without the token placeholder, used only for the check below. That
  // placeholder may stay in the returned URL; other unfilled ones may not.
  std::string rest;
  {
    size_t pos = 0;
    for (size_t hit; (hit = url.find(kCloudTokenPlaceholder, pos)) != std::string::npos;
         pos = hit + kCloudTokenPlaceholder.size()) {
      rest.append(url, pos, hit - pos);
    }
    rest.append(url, pos);
  }
  if (rest.find("YOUR_") != std::string::npos || rest.find('{') != std::string::npos) {
    return Fail("请提供查询 URL 所需的任务 ID 占位符参数");
  }
  auto resolved = cloudRequestURL(url);
  if (!resolved) return Fail(resolved.error());
  // A value put into the host part could send the request elsewhere, so the finished URL is
  // compared with the example's.
  if (resolved->scheme != base->scheme || resolved->host != base->host) {
    return Fail("请求 URL 不得改变已配置服务的主机");
  }
  return url;
}

// --- Multipart -------------------------------------------------------------------------

Result<CloudMultipartWriter> CloudMultipartWriter::New() {
  // A random boundary makes a clash with part contents very unlikely; the contents themselves are
  // not searched for it.
  auto random = RandomHexToken(16);
  if (!random) return Fail(random.error());
  CloudMultipartWriter w;
  w.boundary_ = "quarnel-" + *random;
  return w;
}

void CloudMultipartWriter::begin() {
  body_ += "--";
  body_ += boundary_;
  body_ += "\r\n";
}

// The value is written as raw bytes; only the name is escaped. The closing line break belongs to
// the delimiter that follows, not to the value.
void CloudMultipartWriter::AddField(std::string_view name, std::string_view value) {
  begin();
  body_ += "Content-Disposition: form-data; name=\"" + escapePartName(name) + "\"\r\n\r\n";
  body_ += value;
  body_ += "\r\n";
}

void CloudMultipartWriter::AddFile(std::string_view name, std::string_view fileName, std::string_view data) {
  begin();
  body_ += "Content-Disposition: form-data; name=\"" + escapePartName(name) + "\"; filename=\"" +
           escapePartName(fileName) + "\"\r\n";
  body_ += "Content-Type: application/octet-stream\r\n\r\n";
  body_ += data;
  body_ += "\r\n";
}

// Call once, after the last part: it adds the closing delimiter and moves the body out of the
// writer.
std::string CloudMultipartWriter::Finish() {
  body_ += "--" + boundary_ + "--\r\n";
  return std::move(body_);
}

// --- Payload ---------------------------------------------------------------------------

Result<CloudRequestPayload> cloudRequestPayload(const CanvasConnectorToolCallContext& project,
                                                const CanvasCloudRequestExample& example,
                                                const cloudRequestInput& input) {
  // A form from the caller replaces the example's as a whole; fields it leaves out are not filled
  // in from the example.
  const std::map<std::string, std::string> form = input.Form ? *input.Form : example.Form;
  auto contentTypeIt = example.Headers.find("Content-Type");
  const std::string templateType = contentTypeIt == example.Headers.end() ? "" : contentTypeIt->second;
  const bool jsonTemplate = ToLower(templateType).find("json") != std::string::npos;

  std::string body;
  if (!input.Body.empty()) {
    body = input.Body;
    // For a template that isn't JSON, a body given as a JSON string is unwrapped: "hello" in
    // quotes is sent as hello. Any other text goes out as passed.
    if (!jsonTemplate) {
      if (auto decoded = ParseJSON(input.Body); decoded && decoded->is_string()) body = decoded->get<std::string>();
    }
  } else {
    body = example.Body;
  }
  if (static_cast<int64_t>(body.size()) > kCloudMaxBodyBytes) return Fail("请求正文超过 32 MB");

  if (!example.Form.empty()) {
    if (!input.Body.empty()) return Fail("multipart 请求请通过 form 和 files 传参");
    auto writer = CloudMultipartWriter::New();
    if (!writer) return Fail(writer.error());
    constexpr std::string_view kTooLarge = "上传文件与表单总大小超过 32 MB";
    // Names already taken by files. A second file for the same field is refused, and a form value
    // of that name is skipped later, so the file takes the place of the example's placeholder.
    std::set<std::string, std::less<>> bound;
    for (const cloudFileBinding& file : input.Files) {
      if (file.Encoding != "multipart" || file.Field.empty() || bound.contains(file.Field)) {
        return Fail("multipart 文件必须指定唯一表单字段和 multipart 编码");
      }
      bound.insert(file.Field);
      auto data = cloudReadCanvasFile(project, file.Path);
      if (!data) return Fail(data.error());
      writer->AddFile(file.Field, path::Base(TrimSpace(file.Path)), *data);
      // Stops before holding more than the bound allows; the result is the same.
      if (static_cast<int64_t>(writer->Size()) > kCloudMaxBodyBytes) return Fail(std::string(kTooLarge));
    }
    for (const auto& [name, value] : form) {
      if (bound.contains(name)) continue;
      // As in curl's form option, a leading "@" or "<" marks a local file. Sending it as text
      // would pass a path instead of the content, so it is refused unless the example lists the
      // field as literal.
      if (!example.FormLiteral.contains(name) && (value.starts_with("@") || value.starts_with("<"))) {
        return Fail("示例中的本地文件占位符须使用 files 绑定到当前 Canvas 文件");
      }
      writer->AddField(name, value);
    }
    const std::string contentType = writer->ContentType();
    std::string out = writer->Finish();
    // Checked again because the form fields and the closing delimiter came after the last check in
    // the file loop.
    if (static_cast<int64_t>(out.size()) > kCloudMaxBodyBytes) return Fail(std::string(kTooLarge));
    return CloudRequestPayload{std::move(out), contentType};
  }
  if (input.Form) return Fail("此示例没有 multipart 表单");

  if (!input.Files.empty()) {
    auto document = ParseJSONExact(body);
    if (!document) return Fail("JSON 文件绑定要求请求正文为有效 JSON");
    for (const cloudFileBinding& file : input.Files) {
      auto data = cloudReadCanvasFile(project, file.Path);
      if (!data) return Fail(data.error());
      std::string encoded;
      if (file.Encoding == "base64") {
        // Base64 turns every 3 bytes into 4, so a 30 MB file takes about 40 MB here; the assembled
        // body therefore has its own bound below.
        encoded = Base64Encode(*data);
      } else if (file.Encoding == "data_url") {
        std::string media = DetectContentType(*data);
        encoded = "data:" + media + ";base64," + Base64Encode(*data);
      } else {
        return Fail("JSON 文件仅支持 data_url 或 base64 编码");
      }
      // Bindings apply in order to one document, so a later file with the same pointer overwrites
      // the earlier one.
      if (auto st = cloudSetJSONPointer(*document, file.Field, std::move(encoded)); !st) return Fail(st.error());
    }
    body = EncodeJSON(*document, -1);
  }
  if (static_cast<int64_t>(body.size()) > kCloudMaxJSONBodyBytes) return Fail("编码后的请求正文过大");
  // An empty body passes even for a JSON template, which lets requests without a body through.
  if (jsonTemplate && !body.empty() && !ParseJSONExact(body)) return Fail("请求 JSON 正文无效");
  return CloudRequestPayload{std::move(body), templateType};
}

}  // namespace quarnel::connectors
