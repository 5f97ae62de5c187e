// Request jobs of cloud model services: an agent's request becomes one idempotent job on the
// service's queue that sends exactly one HTTP request with the token put in at sending time,
// keeps the whole answer in a private file and attaches a redacted preview to the job.
#include <fmt/format.h>

#include <optional>
#include <set>

#include "base/encoding.h"
#include "base/json_canonical.h"
#include "base/json_exact.h"
#include "base/net/url.h"
#include "base/paths.h"
#include "base/sha256_hasher.h"
#include "base/strings.h"
#include "connectors/cloud/cloud_http.h"
#include "connectors/cloud/cloud_service.h"
#include "connectors/connector_manager.h"
#include "connectors/connector_results.h"

namespace quarnel::connectors {

namespace {

constexpr std::string_view kNoWorkspace = "云端请求需要当前 Canvas 工作区";
constexpr std::string_view kBadKey = "请提供不超过 200 字符的 idempotencyKey";
constexpr size_t kMaxKeyBytes = 200;
constexpr std::string_view kNoExample = "请求示例不存在，请重新读取 service_describe";
constexpr std::string_view kKeyConflict = "idempotencyKey 已用于不同请求，请为新请求使用新键";
constexpr std::string_view kExamplesChanged = "服务示例已变更，此请求未提交";
constexpr std::string_view kTokenUnreadable = "无法读取服务 Token，此请求未提交";
constexpr std::string_view kBadRequest = "HTTP 请求格式无效";
constexpr std::string_view kTooLarge = "HTTP 响应超过 96 MB；请求可能已提交，未自动重试";
// Must stay equal to kCloudOutputsResponsesDir in cloud_outputs.cpp, which reads the files that
// persistCloudResponse writes here.
constexpr const char* kResponsesDir = "cloud-responses";

bool holdsToken(std::string_view s) { return s.find(kCloudTokenPlaceholder) != std::string_view::npos; }

// Escapes one object key as a JSON Pointer step: "a/b~c" becomes "a~1b~0c". Going character by
// character keeps the "~" of a fresh "~1" from being escaped a second time.
std::string pointerToken(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// JSON Pointers of the strings that are exactly "{{token}}".
void tokenPointers(const json& value, const std::string& at, std::set<std::string>& out) {
  // Walks the value depth first, extending the pointer at each level:
  // {"auth":[{"key":"{{token}}"}]} yields "/auth/0/key". cloudCheckTokenPositions runs this over
  // the example's body to learn where the agent's body may hold the placeholder.
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) tokenPointers(it.value(), at + "/" + pointerToken(it.key()), out);
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) tokenPointers(value[i], at + "/" + std::to_string(i), out);
  } else if (value.is_string() && value.get_ref<const std::string&>() == kCloudTokenPlaceholder) {
    out.insert(at);
  }
}

// False when a key or string holds the placeholder other than as a whole string at an
// allowed pointer.
bool tokenOnlyAt(const json& value, const std::string& at, const std::set<std::string>& allowed) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Keys are refused wherever they stand, because cloudInjectToken works on the text of the
      // body and would replace a quoted key just like a value.
      if (holdsToken(it.key())) return false;
      if (!tokenOnlyAt(it.value(), at + "/" + pointerToken(it.key()), allowed)) return false;
    }
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      if (!tokenOnlyAt(value[i], at + "/" + std::to_string(i), allowed)) return false;
    }
  } else if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (holdsToken(s)) return s == kCloudTokenPlaceholder && allowed.contains(at);
  }
  return true;
}

// The name=value pairs of a form-encoded body, as written.
std::vector<std::pair<std::string, std::string>> formPairs(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& part : Split(body, "&")) {
    // Splits at the first "=" only, so "a=b=c" gives the name "a" and the value "b=c". Nothing is
    // percent-decoded, so names are compared in their written form.
    const size_t eq = part.find('=');
    if (eq == std::string::npos) {
      out.emplace_back(part, "");
    } else {
      out.emplace_back(part.substr(0, eq), part.substr(eq + 1));
    }
  }
  return out;
}

// Gives cloudRequestHash a stable form of the agent's input: members go in a fixed order, and an
// absent form becomes null while an empty one becomes an empty object, so the two hash
// differently.
ordered_json inputToJSON(const cloudRequestInput& input) {
  ordered_json j = ordered_json::object();
  j["serviceId"] = input.ServiceID;
  j["exampleId"] = input.ExampleID;
  j["body"] = nullptr;
  if (!input.Body.empty()) {
    if (auto body = ParseJSONExact(input.Body)) {
      j["body"] = ordered_json::parse(EncodeJSON(*body, -1), nullptr, false);
      // Numbers beyond 64 bits stay as the text they were sent with.
      if (j["body"].is_discarded()) j["body"] = input.Body;
    } else {
      // A body that does not parse as JSON goes in as a plain string, so it still counts towards
      // the hash.
      j["body"] = input.Body;
    }
  }
  if (input.Form) {
    j["form"] = *input.Form;
  } else {
    j["form"] = nullptr;
  }
  j["urlParameters"] = input.URLParameters;
  ordered_json files = ordered_json::array();
  for (const auto& f : input.Files) files.push_back({{"field", f.Field}, {"path", f.Path}, {"encoding", f.Encoding}});
  j["files"] = std::move(files);
  j["idempotencyKey"] = input.IdempotencyKey;
  return j;
}

}  // namespace

// ---- Pure steps ----

Status cloudCheckIdempotencyKey(std::string_view key) {
  // The length is that of the key as passed, spaces included, and counts bytes: 67 characters of
  // three bytes each make 201 and are refused.
  if (TrimSpace(key).empty() || key.size() > kMaxKeyBytes) return Fail(std::string(kBadKey));
  return Ok();
}

namespace {

// The events of a text/event-stream, NDJSON or JSON Lines answer as {"events":[...]}, each
// event in the compact form of base/json_canonical.h; nullopt when the body stays as it is.
std::optional<std::string> normalizedEvents(std::string_view contentType, std::string_view body) {
  const bool sse = contentType.find("text/event-stream") != std::string_view::npos;
  if (!sse && contentType.find("ndjson") == std::string_view::npos && contentType.find("jsonl") == std::string_view::npos) {
    return std::nullopt;
  }
  // A body that is already one JSON document is left alone whatever its content type says, for
  // instance an error object sent in place of a stream.
  if (!ValidUTF8(body) || json::accept(body)) return std::nullopt;
  // Written as they come: {"events":[e1,e2,...]} is what the encoder makes of the whole list.
  std::string out = "{\"events\":[";
  bool any = false;
  // Adds one event, or returns false and leaves the output untouched when the text cannot be
  // written as JSON. The comma goes in only after that check, so a dropped event leaves no gap in
  // the list.
  auto append = [&](std::string_view text) {
    auto v = WriteCompactJSONExact(text);
    if (!v) return false;
    if (any) out += ',';
    out += *v;
    any = true;
    return true;
  };
  std::vector<std::string> pending;
  auto joined = [&] {
    std::string out;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (i > 0) out += '\n';
      out += pending[i];
    }
    return out;
  };
  size_t pos = 0;
  // The bound is inclusive so that a body ending in a newline yields one last empty line, which
  // closes a pending event. For "x\n" the passes start at 0 and 2, and the second sees an empty
  // line.
  while (pos <= body.size()) {
    size_t end = body.find('\n', pos);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = body.substr(pos, end - pos);
    pos = end + 1;
    if (!sse) {
      if (!TrimSpace(line).empty()) (void)append(line);
      continue;
    }
    // A blank line ends an event. Trimming makes the lone "\r" of a CRLF stream count as blank.
    // Pending text that is not JSON, such as "[DONE]", is dropped here.
    if (TrimSpace(line).empty()) {
      if (!pending.empty()) (void)append(joined());
      pending.clear();
    } else if (line.starts_with("data:")) {
      pending.push_back(TrimSpace(line.substr(5)));
      const std::string text = joined();
      // An event is written as soon as its data lines parse together, without waiting for a blank
      // line. "data: [1," stays pending, and "data: 2]" completes it as [1,2]; "data: 1" followed
      // by "data: 2" gives two events. Lines with other field names are passed over.
      if (json::accept(text) && append(text)) pending.clear();
    }
  }
  // A stream may end without a closing blank line; what is still pending gets its last chance
  // here.
  if (sse && !pending.empty()) (void)append(joined());
  if (!any) return std::nullopt;
  out += "]}";
  return out;
}

}  // namespace

std::string cloudNormalizeEventResponse(std::string_view contentType, std::string_view body) {
  auto events = normalizedEvents(contentType, body);
  return events ? std::move(*events) : std::string(body);
}

// For a caller that gives up its body: an answer that stays as it is gets moved out instead of
// copied, which counts when it is many megabytes long. The view given to normalizedEvents is no
// longer in use by then.
std::string cloudNormalizeEventResponse(std::string_view contentType, std::string&& body) {
  auto events = normalizedEvents(contentType, body);
  return events ? std::move(*events) : std::move(body);
}

// Identifies a request for the idempotent start: the same key with another hash is a conflict. The
// token plays no part, since the placeholder is replaced only later in runCloudRequest, so a new
// token does not turn a repeated request into a different one.
std::string cloudRequestHash(const cloudRequestRecord& record, const cloudRequestInput& input,
                             const std::vector<std::string>& boundFiles) {
  SHA256Hasher hasher;
  const CanvasCloudRequestExample& example = *record.example;
  // Form examples are hashed from the example, the agent's input and the contents of the bound
  // files, not from the payload built out of them. A file edited under the same path therefore
  // makes a different request.
  if (!example.Form.empty()) {
    ordered_json o = ordered_json::object();
    o["Example"] = canvasCloudRequestExampleToJSON(example);
    o["Input"] = inputToJSON(input);
    hasher.Update(EncodeJSON(o, -1));
    for (const auto& data : boundFiles) hasher.Update(data);
    return hasher.FinishHex();
  }
  ordered_json r = ordered_json::object();
  r["Service"] = record.service;
  r["Method"] = example.Method;
  r["URL"] = record.url;
  r["ContentType"] = record.payload.contentType;
  r["RedirectMethod"] = example.RedirectMethod;
  r["Headers"] = example.Headers;
  // The body may hold arbitrary bytes, which a JSON string cannot carry; Base64 keeps each of them
  // in the hash.
  r["Body"] = Base64Encode(record.payload.body);
  r["FollowRedirects"] = example.FollowRedirects;
  hasher.Update(EncodeJSON(r, -1));
  return hasher.FinishHex();
}

// Lets the agent's input carry the placeholder only where the example itself has it, so the token
// goes nowhere the example did not put it. The rule depends on the kind of body: form fields, JSON
// pointers, form-encoded names, and no placeholder at all for other types. It must run before the
// job starts, as runCloudRequest replaces placeholders without asking where they came from.
Status cloudCheckTokenPositions(const CanvasCloudRequestExample& example, const cloudRequestInput& input,
                                const CloudRequestPayload& payload, const std::vector<std::string>& boundFiles) {
  auto refused = [] { return Fail(std::string(kCloudTokenPositionRefused)); };
  for (const auto& [name, value] : input.URLParameters) {
    if (holdsToken(value)) return refused();
  }
  for (const auto& file : input.Files) {
    if (holdsToken(file.Path) || holdsToken(file.Field)) return refused();
  }
  // File contents become part of the body, where cloudInjectToken would replace a placeholder
  // found in them like any other.
  for (const auto& data : boundFiles) {
    if (holdsToken(data)) return refused();
  }
  if (!example.Form.empty()) {
    if (!input.Form) return Ok();
    for (const auto& [name, value] : *input.Form) {
      if (holdsToken(name)) return refused();
      if (!holdsToken(value)) continue;
      auto ex = example.Form.find(name);
      // The field must exist in the example with the placeholder as its whole value, and the
      // agent's value must be exactly that too; "Bearer {{token}}" is refused even in an allowed
      // field.
      if (value != kCloudTokenPlaceholder || ex == example.Form.end() || ex->second != kCloudTokenPlaceholder) {
        return refused();
      }
    }
    return Ok();
  }
  // Without a body of the agent's the example's own body is sent (file bindings add Base64
  // text only, which never holds braces).
  if (input.Body.empty()) return Ok();
  const std::string type = ToLower(payload.contentType);
  if (type.find("json") != std::string::npos) {
    std::set<std::string> allowed;
    // An example body that does not parse leaves the allowed set empty, so the agent's body may
    // then hold no placeholder at all.
    if (auto doc = ParseJSONExact(example.Body)) tokenPointers(*doc, "", allowed);
    auto doc = ParseJSONExact(payload.body);
    // Without a parsed document there are no pointers to compare, so a placeholder anywhere in the
    // text is enough to refuse.
    if (!doc) return holdsToken(payload.body) ? refused() : Ok();
    return tokenOnlyAt(*doc, "", allowed) ? Ok() : refused();
  }
  if (type.find("application/x-www-form-urlencoded") != std::string::npos) {
    std::set<std::string> allowed;
    for (const auto& [name, value] : formPairs(example.Body)) {
      if (value == kCloudTokenPlaceholder) allowed.insert(name);
    }
    for (const auto& [name, value] : formPairs(payload.body)) {
      if (holdsToken(name)) return refused();
      if (holdsToken(value) && (value != kCloudTokenPlaceholder || !allowed.contains(name))) return refused();
    }
    return Ok();
  }
  return holdsToken(payload.body) ? refused() : Ok();
}

// Collects the answer's headers for the preview, leaving out cookies and names that
// cloudCredentialKey reports. Names are brought to one form first, so repeated headers meet under
// one entry: values "a" and "b" become "a, b". The token is masked last, in the joined values.
std::map<std::string, std::string> cloudResponseHeaders(const net::Headers& headers, std::string_view token) {
  std::map<std::string, std::string> joined;
  for (const auto& [rawName, value] : headers.fields()) {
    const std::string name = canonicalHeaderName(TrimSpace(rawName));
    if (name.empty() || name == "Set-Cookie" || cloudCredentialKey(name)) continue;
    auto [it, fresh] = joined.try_emplace(name, value);
    if (!fresh) it->second += ", " + value;
  }
  for (auto& [name, value] : joined) value = cloudRedact(value, {std::string(token)});
  return joined;
}

// Puts the token in with the escaping its surroundings need. In JSON a token a"b becomes "a\"b"
// with its quotes, so the body stays valid; in a form-encoded body it is query-escaped, so "&"
// cannot start a new field; elsewhere it goes in as it is.
std::string cloudInjectToken(std::string_view contentType, std::string_view body, std::string_view token) {
  const std::string type = ToLower(contentType);
  if (type.find("json") != std::string::npos) {
    // The placeholder with its quotes becomes the token as a JSON string.
    return cloudReplaceAll(body, "\"{{token}}\"", EncodeJSON(json(std::string(token)), -1));
  }
  if (type.find("application/x-www-form-urlencoded") != std::string::npos) {
    return cloudReplaceToken(body, net::QueryEscape(token));
  }
  return cloudReplaceToken(body, token);
}

// ---- Manager ----

Status canvasConnectorManager::persistCloudResponse(std::string_view jobID, std::string_view bytes) {
  const std::string dir = path::Join({jobs_->dir(), kResponsesDir});
  if (auto st = MkdirAll(dir, 0700); !st) return st;
  // The atomic write keeps a save job from reading half an answer, and the modes leave folder and
  // file to the owner alone. The name is the job's id, by which extractProduct finds the file.
  return WriteFileAtomic(path::Join({dir, std::string(jobID) + ".bin"}), bytes, 0600);
}

// Does all checks and builds the payload before anything is queued, so a bad request fails at once
// and leaves no job. The token is not read here: payload, URL and hash still hold the placeholder.
Result<CanvasConnectorJob> canvasConnectorManager::startCloudRequest(std::string_view canvasID,
                                                                     std::string_view projectID,
                                                                     std::string_view projectName,
                                                                     std::string_view projectRoot,
                                                                     const cloudRequestInput& input) {
  if (TrimSpace(canvasID).empty() || TrimSpace(projectRoot).empty()) return Fail(std::string(kNoWorkspace));
  if (auto st = cloudCheckIdempotencyKey(input.IdempotencyKey); !st) return Fail(st.error());
  auto service = cloudService(input.ServiceID);
  if (!service) return Fail(service.error());
  auto config = canvasCloudConfigFromJSON(service->CloudConfig);
  if (!config || !*config) return Fail(std::string(kNoExample));
  // Points into config, so it is valid only while this function runs; the job body below takes a
  // copy.
  const CanvasCloudRequestExample* example = nullptr;
  for (const auto& e : (*config)->Examples) {
    if (e.ID == input.ExampleID) {
      example = &e;
      break;
    }
  }
  if (example == nullptr) return Fail(std::string(kNoExample));
  auto url = cloudResolvedExampleURL(input.URLParameters, *example);
  if (!url) return Fail(url.error());
  CanvasConnectorToolCallContext project{std::string(canvasID), std::string(projectID), std::string(projectName),
                                         std::string(projectRoot)};
  auto payload = cloudRequestPayload(project, *example, input);
  if (!payload) return Fail(payload.error());
  // Only form examples read the bound files here, for the token check and the hash.
  std::vector<std::string> boundFiles;
  if (!example->Form.empty()) {
    for (const auto& file : input.Files) {
      auto data = cloudReadCanvasFile(project, file.Path);
      if (!data) return Fail(data.error());
      boundFiles.push_back(std::move(*data));
    }
  }
  if (auto st = cloudCheckTokenPositions(*example, input, *payload, boundFiles); !st) return Fail(st.error());
  // Has to come before the job body is built, which moves the payload away.
  const std::string hash = cloudRequestHash({service->InstanceID, example, *url, *payload}, input, boundFiles);
  boundFiles.clear();

  canvasConnectorJobMetadata metadata;
  metadata.CapabilityMode = "cloud.http";
  metadata.ProviderInstanceID = service->InstanceID;
  metadata.IdempotencyKey = input.IdempotencyKey;
  metadata.RequestHash = hash;
  metadata.CanvasID = std::string(canvasID);
  metadata.ProjectRoot = std::string(projectRoot);
  metadata.CloudRequestURL = *url;

  // Runs after this function has returned, hence the copies of service, example and URL. Only the
  // manager is held by pointer, so it must outlive its jobs.
  auto body = [this, service = *service, example = *example, url = *url, payload = std::move(*payload)](
                  const CancelToken& cancel, const canvasConnectorJobHandle& handle) {
    return runCloudRequest(cancel, handle, service, example, url, payload);
  };
  auto start = jobs_->StartWithQueueMetadataIdempotent(kCloudConnectorID, service->InstanceID, "http-request",
                                                       std::move(body), project, metadata);
  if (start.conflict) return Fail(std::string(kKeyConflict));
  return start.job;
}

canvasConnectorJobResult canvasConnectorManager::runCloudRequest(const CancelToken& cancel,
                                                                 const canvasConnectorJobHandle& handle,
                                                                 const canvasConnectorPersistedInstance& service,
                                                                 const CanvasCloudRequestExample& example,
                                                                 const std::string& url,
                                                                 const CloudRequestPayload& payload) {
  auto failed = [](std::string message) { return canvasConnectorJobResult{{}, Fail(std::move(message))}; };
  // The job may have waited in the queue, so the service is read again: if it is gone or its
  // instructions differ from those at the start, nothing is sent.
  auto current = cloudService(service.InstanceID);
  if (!current) return {{}, Fail(current.error())};
  auto started = canvasCloudConfigFromJSON(service.CloudConfig);
  auto now = canvasCloudConfigFromJSON(current->CloudConfig);
  if (!started || !*started || !now || !*now || (*started)->Instructions != (*now)->Instructions) {
    return failed(std::string(kExamplesChanged));
  }
  std::string token;
  // A missing token stops the job only if the config as it was at the start needs one.
  if (auto t = secureCredentials_->GetToken(service.InstanceID)) {
    token = *t;
  } else if (cloudConfigNeedsToken(**started)) {
    return failed(std::string(kTokenUnreadable));
  }

  net::ClientRequest request;
  request.method = example.Method;
  request.url = cloudReplaceToken(url, net::QueryEscape(token));
  request.body = cloudInjectToken(payload.contentType, payload.body, token);
  // Checked once the token is in place, so the URL that is judged is the one that would be sent.
  if (request.method.empty() || !net::ParseURL(request.url)) return failed(std::string(kBadRequest));
  for (const auto& [name, value] : example.Headers) {
    request.headers.Set(canonicalHeaderName(name), cloudReplaceToken(value, token));
  }
  // Set after the example's headers so that the payload's own type wins over a Content-Type among
  // them.
  if (!payload.contentType.empty()) request.headers.Set("Content-Type", payload.contentType);

  CloudHTTPClient client = cloudExampleHTTPClient(cloudLimits_.requestTimeout, example);
  client.caFile = httpCAFile_;
  const size_t limit = static_cast<size_t>(cloudLimits_.maxResponseBytes);
  std::string body;
  bool headSeen = false;
  bool overflow = false;
  auto resp = client.Do(
      cancel, std::move(request),
      [&](const net::ClientResponse&) {
        headSeen = true;
        return true;
      },
      [&](std::string_view chunk) {
        // Keeps at most one byte beyond the limit, enough to tell a full answer from one that is
        // too long. With a limit of 100 and 90 bytes held, a chunk of 30 adds 11, and 101 marks
        // the overflow; exactly 100 passes.
        const size_t room = limit + 1 - body.size();
        body.append(chunk.substr(0, std::min(room, chunk.size())));
        if (body.size() > limit) {
          overflow = true;
          return false;
        }
        return true;
      });
  if (!resp) {
    const std::string detail = cloudHTTPErrorDetail(resp.error(), token);
    // Tested before the cancellation: once a head has arrived the service has seen the request, so
    // even a cancelled job must report that it may have taken effect.
    if (headSeen) return failed("响应读取中断；请求可能已提交，未自动重试；原因：" + detail);
    if (cancel.Done()) return {{}, Fail(cancel.Err())};
    return failed("云端请求中断，提交结果不明确；未自动重试，请先通过查询示例确认远端状态；原因：" + detail);
  }
  if (overflow) return failed(std::string(kTooLarge));

  const std::string contentType = resp->headers.Get("Content-Type");
  std::string stored = cloudNormalizeEventResponse(contentType, std::move(body));
  bool compactJSON = false;
  // Redaction applies to text only; other answers are stored byte for byte, so that a "binary"
  // save gets the product unchanged. It runs after the events were gathered, so the stored file
  // and the preview come from the same text.
  if (cloudResponseIsText(contentType, stored)) {
    CloudRedactedAnswer redacted = cloudRedactAnswer(stored, {token});
    stored = std::move(redacted.text);
    compactJSON = redacted.json;
  }
  // The file is written before the job shows a response, because startCloudSaveOutput takes a
  // response on the job as the sign that there is an answer to read.
  if (auto st = persistCloudResponse(handle.id, stored); !st) return {{}, st};

  // A JSON answer is already compact with its members in order: its preview reads only as far
  // as the budget reaches.
  CanvasCloudHTTPResponse preview = compactJSON ? cloudCompactJSONPreview(resp->status, contentType, stored)
                                                : cloudResponsePreview(resp->status, contentType, stored);
  preview.Headers = cloudResponseHeaders(resp->headers, token);
  jobs_->update(handle.id, [&preview](CanvasConnectorJob& job) { job.Response = std::move(preview); });
  // Comes last so that a refused request, say a 404, still keeps its stored answer and preview.
  // The failed state then bars it from being a source for startCloudSaveOutput.
  if (resp->status < 200 || resp->status > 299) {
    return failed(fmt::format("云端 API HTTP {}；详见 response，未自动重试", resp->status));
  }
  return {};
}

}  // namespace quarnel::connectors
