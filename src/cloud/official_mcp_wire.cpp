/*
 * Turns a header record and a body into the bytes of one relay frame and back again. Encoding
 * checks version, type and sizes, writes the header as JSON and puts its length in front; decoding
 * checks the length before it slices the frame, then parses the header and copies the body. The
 * key names in headerJSON and readHeader must stay in step, because the reader ignores a key it
 * does not know and a mismatch would lose the value silently. No state is kept between calls.
 */
#include "cloud/official_mcp_wire.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_fields.h"

namespace quarnel::cloud {

namespace {

// Keeps the detail in the text while the code and the cause still identify the failure as an
// invalid frame.
Error wrapInvalid(std::string_view detail) {
  return Error(fmt::format("{}: {}", kOfficialMCPWireInvalidText, detail))
      .WithCode(kOfficialMCPWireInvalidCode)
      .WithCause(officialMCPWireInvalid());
}

ordered_json traceJSON(const OfficialMCPRespondTrace& t) {
  ordered_json o = ordered_json::object();
  if (!t.localStartedAt.empty()) o["local_started_at"] = t.localStartedAt;
  if (!t.approvalStartedAt.empty()) o["approval_started_at"] = t.approvalStartedAt;
  if (!t.approvalFinishedAt.empty()) o["approval_finished_at"] = t.approvalFinishedAt;
  if (!t.localFinishedAt.empty()) o["local_finished_at"] = t.localFinishedAt;
  return o;
}

// ordered_json writes keys in insertion order, so the order of these statements is the order on
// the wire.
ordered_json headerJSON(const OfficialMCPWireMetadata& m) {
  ordered_json o = ordered_json::object();
  o["v"] = m.Version;
  o["type"] = m.Type;
  // Leaving out a zero loses nothing, because readHeader leaves the field at its default of 0 when
  // the key is absent.
  auto num = [&o](const char* key, int64_t v) {
    if (v != 0) o[key] = v;
  };
  PutIfSet(o, "sessionId", m.SessionID);
  num("epoch", m.Epoch);
  PutIfSet(o, "channelId", m.ChannelID);
  PutIfSet(o, "requestId", m.RequestID);
  PutIfSet(o, "method", m.Method);
  PutIfSet(o, "path", m.Path);
  PutIfSet(o, "query", m.Query);
  if (!m.Headers.empty()) {
    ordered_json h = ordered_json::object();
    for (const auto& [name, values] : m.Headers) h[name] = values;  // std::map: sorted names
    o["headers"] = std::move(h);
  }
  num("statusCode", m.StatusCode);
  num("deadlineUnixMs", m.DeadlineUnixMS);
  num("sentAtUnixMs", m.SentAtUnixMS);
  num("durationMs", m.DurationMS);
  PutIfSet(o, "errorCode", m.ErrorCode);
  PutIfSet(o, "errorMessage", m.ErrorMessage);
  PutIfSet(o, "canvasKind", m.CanvasKind);
  PutIfSet(o, "promptVersion", m.PromptVersion);
  if (m.ImplicitCanvas) o["implicitCanvasId"] = true;
  if (m.ApprovalNeeded) o["approvalRequired"] = true;
  PutIfSet(o, "approvalResult", m.ApprovalResult);
  o["trace"] = traceJSON(m.Trace);
  return o;
}

// Reads the known keys of a received header; unknown keys are ignored, a known key of the
// wrong JSON type is an error (as a typed decoder refuses it).
Status readHeader(const json& o, OfficialMCPWireMetadata& m) {
  // A header that is valid JSON but not an object, including a bare null, is refused here.
  if (!o.is_object()) return Fail(fmt::format("json: cannot unmarshal {} into the frame header", o.type_name()));
  auto typeError = [](const char* key, const json& v, const char* want) {
    return Fail(fmt::format("json: cannot unmarshal {} into field {} of type {}", v.type_name(), key, want));
  };
  // This reader and the two below treat a missing key and a null alike: the field keeps what it
  // had, which is the default for a fresh record.
  auto str = [&](const char* key, std::string& out) -> Status {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return Ok();
    if (!it->is_string()) return typeError(key, *it, "string");
    out = it->get<std::string>();
    return Ok();
  };
  auto i64 = [&](const char* key, int64_t& out) -> Status {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return Ok();
    if (!it->is_number_integer()) return typeError(key, *it, "int64");
    out = it->get<int64_t>();
    return Ok();
  };
  auto flag = [&](const char* key, bool& out) -> Status {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return Ok();
    if (!it->is_boolean()) return typeError(key, *it, "bool");
    out = it->get<bool>();
    return Ok();
  };
  int64_t version = 0, status = 0;
  // The braced list runs every reader, in the order written, before the loop looks at the first
  // result. The error returned is therefore the first in this order, and fields after the bad one
  // may already be filled.
  for (Status st : {i64("v", version), str("type", m.Type), str("sessionId", m.SessionID), i64("epoch", m.Epoch),
                    str("channelId", m.ChannelID), str("requestId", m.RequestID), str("method", m.Method),
                    str("path", m.Path), str("query", m.Query), i64("statusCode", status),
                    i64("deadlineUnixMs", m.DeadlineUnixMS), i64("sentAtUnixMs", m.SentAtUnixMS),
                    i64("durationMs", m.DurationMS), str("errorCode", m.ErrorCode),
                    str("errorMessage", m.ErrorMessage), str("canvasKind", m.CanvasKind),
                    str("promptVersion", m.PromptVersion), flag("implicitCanvasId", m.ImplicitCanvas),
                    flag("approvalRequired", m.ApprovalNeeded), str("approvalResult", m.ApprovalResult)}) {
    if (!st) return st;
  }
  // Checked before narrowing, since a cast could turn 4294967298 into 2 and let a wrong version
  // pass as the supported one.
  if (version < INT32_MIN || version > INT32_MAX || status < INT32_MIN || status > INT32_MAX) {
    return Fail("json: number out of range in the frame header");
  }
  m.Version = static_cast<int>(version);
  m.StatusCode = static_cast<int>(status);
  if (auto it = o.find("headers"); it != o.end() && !it->is_null()) {
    if (!it->is_object()) return typeError("headers", *it, "map[string][]string");
    for (const auto& [name, values] : it->items()) {
      if (values.is_null()) {
        // The subscript alone creates the entry, so a name with a null value is kept with an empty
        // list instead of vanishing.
        m.Headers[name];
        continue;
      }
      if (!values.is_array()) return typeError("headers", values, "[]string");
      std::vector<std::string>& list = m.Headers[name];
      for (const auto& v : values) {
        if (!v.is_string()) return typeError("headers", v, "string");
        list.push_back(v.get<std::string>());
      }
    }
  }
  if (auto it = o.find("trace"); it != o.end() && !it->is_null()) {
    if (!it->is_object()) return typeError("trace", *it, "OfficialMCPTrace");
    const json& t = *it;
    auto traceStr = [&](const char* key, std::string& out) -> Status {
      auto f = t.find(key);
      if (f == t.end() || f->is_null()) return Ok();
      if (!f->is_string()) return typeError(key, *f, "string");
      out = f->get<std::string>();
      return Ok();
    };
    for (Status st : {traceStr("local_started_at", m.Trace.localStartedAt),
                      traceStr("approval_started_at", m.Trace.approvalStartedAt),
                      traceStr("approval_finished_at", m.Trace.approvalFinishedAt),
                      traceStr("local_finished_at", m.Trace.localFinishedAt)}) {
      if (!st) return st;
    }
  }
  return Ok();
}

}  // namespace

Error officialMCPWireInvalid() { return Error(kOfficialMCPWireInvalidCode, kOfficialMCPWireInvalidText); }

// The header is taken by value so that the default version can be filled in without touching the
// caller's record. A version other than 0 or the supported one is refused, as is an empty type.
Result<std::string> EncodeOfficialMCPWireFrame(OfficialMCPWireMetadata header, std::string_view body) {
  if (header.Version == 0) header.Version = kOfficialMCPWireVersion;
  if (header.Version != kOfficialMCPWireVersion || header.Type.empty()) return Fail(officialMCPWireInvalid());
  if (body.size() > kOfficialMCPWireMaxBody) {
    return Fail(Error(fmt::format("{}: body exceeds {} bytes", kOfficialMCPWireInvalidText, kOfficialMCPWireMaxBody))
                    .WithCode(kOfficialMCPWireInvalidCode)
                    .WithCause(officialMCPWireInvalid()));
  }
  std::string encoded;
  try {
    // Strict handling throws on text that is not valid UTF-8 instead of altering it, and the catch
    // turns that into an error result. The body is appended raw and may hold arbitrary bytes.
    encoded = headerJSON(header).dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Fail(Error(fmt::format("encode frame header: {}", e.what())));
  }
  // The limit applies to the encoded JSON, where escaping can make texts longer, so it can only be
  // checked after the dump. It also guarantees that the length fits the 32-bit prefix.
  if (encoded.empty() || encoded.size() > kOfficialMCPWireMaxHeader) {
    return Fail(Error(fmt::format("{}: metadata exceeds limit", kOfficialMCPWireInvalidText))
                    .WithCode(kOfficialMCPWireInvalidCode)
                    .WithCause(officialMCPWireInvalid()));
  }
  const auto n = static_cast<uint32_t>(encoded.size());
  std::string out;
  out.reserve(4 + encoded.size() + body.size());
  // Highest byte first: a header of 300 bytes gives 00 00 01 2C, which the decoder reads back as 1
  // * 256 + 44.
  out.push_back(static_cast<char>((n >> 24) & 0xFF));
  out.push_back(static_cast<char>((n >> 16) & 0xFF));
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
  out += encoded;
  out.append(body.data(), body.size());
  return out;
}

Result<OfficialMCPWireFrame> DecodeOfficialMCPWireFrame(std::string_view frame) {
  if (frame.size() < 4) return Fail(officialMCPWireInvalid());
  // Read as unsigned bytes, because a plain char of 0x80 or above may be negative and would spoil
  // the combined length.
  const auto* p = reinterpret_cast<const unsigned char*>(frame.data());
  const uint32_t n = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
  // The size check above keeps the subtraction from wrapping. A 10-byte frame that announces a
  // 7-byte header has only 6 bytes left and is refused; with exactly n left, the body is empty.
  if (n == 0 || n > kOfficialMCPWireMaxHeader || frame.size() - 4 < n) return Fail(officialMCPWireInvalid());
  const std::string_view headerBytes = frame.substr(4, n);
  const std::string_view body = frame.substr(4 + n);
  if (body.size() > kOfficialMCPWireMaxBody) {
    return Fail(Error(fmt::format("{}: body exceeds limit", kOfficialMCPWireInvalidText))
                    .WithCode(kOfficialMCPWireInvalidCode)
                    .WithCause(officialMCPWireInvalid()));
  }
  OfficialMCPWireFrame out;
  // With exceptions turned off, a syntax error gives a discarded value, which the next line turns
  // into a failure. Bytes left over after the JSON value count as such an error.
  json parsed = json::parse(headerBytes, nullptr, false);
  Status read = parsed.is_discarded() ? Status(Fail("invalid JSON in the frame header")) : readHeader(parsed, out.header);
  if (!read) return Fail(wrapInvalid(read.error().text()));
  // Stricter than the encoder: a missing "v" leaves the version at 0, which is refused here and
  // not replaced by the default.
  if (out.header.Version != kOfficialMCPWireVersion || out.header.Type.empty()) return Fail(officialMCPWireInvalid());
  // Copied because body is only a view into the caller's buffer, while the returned frame has to
  // own its bytes.
  out.body.assign(body.data(), body.size());
  return out;
}

}  // namespace quarnel::cloud
