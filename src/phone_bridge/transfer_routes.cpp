/*
 * Turns LAN requests for resumable transfers into calls on the service's transfer manager and
 * writes the results back as JSON. The handler strips the route prefix, splits the rest of the
 * path into segments and picks a branch by segment count, action word and method; a branch answers
 * once and returns. JSON bodies pass through one strict reader and then the request type's own
 * parser, and failures go out as coded errors. The session comes from the authorization, not from
 * the body. Chunk bodies are handed on as a read function instead, so the manager pulls the bytes
 * itself.
 */
#include "phone_bridge/transfer_routes.h"

#include <charconv>
#include <cstring>
#include <sstream>

#include "base/strings.h"
#include "phone_bridge/lan_http.h"
#include "phone_bridge/phone_bridge_service.h"
#include "phone_bridge/transfer_manager.h"

namespace quarnel::phone_bridge {

namespace {

constexpr std::string_view kTransfersPrefix = "/api/phone-bridge/transfers";

Error invalidRequest() { return transferError("INVALID_REQUEST", 400, "传输请求格式或大小无效"); }

void transferRoutesNotFound(net::ResponseWriter& w) { writePlainText(w, 404, "404 page not found"); }

}  // namespace

// std::from_chars takes a minus but no plus, so one leading plus is removed first: "+5" gives 5,
// "-5" gives -5, while "", "+" and "5 " give nothing. Negative values pass, so the range check is
// left to the user of the offset.
std::optional<int64_t> parseUploadOffset(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  // The end check refuses trailing characters, as in "12x"; ec reports overflow, as for
  // 9223372036854775808.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

Result<json> readTransferJSON(const net::HttpRequest& req) {
  auto body = req.ReadBodyUpTo(kTransferJSONBodyLimit);
  // The size is compared again after the read, so an oversized body is refused whatever the read
  // returned for it.
  if (!body || body->size() > kTransferJSONBodyLimit) return Fail(invalidRequest());
  // Reading from a stream takes one value and leaves the rest for the loop below. In "{} {}" the
  // loop meets the second brace and can answer with its own message, which a whole-text parse
  // could not tell apart from malformed JSON.
  std::istringstream in(*body);
  json value;
  try {
    in >> value;
  } catch (const std::exception&) {
    return Fail(invalidRequest());
  }
  // What follows the value may only be white space.
  for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return Fail(transferError("INVALID_REQUEST", 400, "请求必须只包含一个JSON对象"));
    }
  }
  return value;
}

// The first matching branch wins. auth.session must point to a session, as it is dereferenced
// unchecked.
void PhoneBridgeTransferRoutes::handleTransfers(PhoneBridgeService& s, const net::HttpRequest& req,
                                                const SessionAuthorization& auth, net::ResponseWriter& w) {
  phoneBridgeTransferManager* m = s.transfers_.get();
  // Without a transfer manager every route here answers 404.
  if (m == nullptr) {
    transferRoutesNotFound(w);
    return;
  }
  const phoneBridgeSessionState& session = *auth.session;
  std::string_view rest = req.path;
  if (HasPrefix(rest, kTransfersPrefix)) rest.remove_prefix(kTransfersPrefix.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // An empty rest becomes an empty list here, so the list and create branches can rely on
  // parts.empty() whatever Split does with empty text. A path ending in "/transfers/abc/chunk/"
  // gives "abc" and "chunk".
  const std::vector<std::string> parts = rest.empty() ? std::vector<std::string>{} : Split(rest, "/");
  TransferRequestContext ctx{&w};

  if (parts.empty() && req.method == "GET") {
    // Lenient, unlike parseUploadOffset: a missing, malformed or overflowing parameter reads as 0
    // and does not fail the listing. "12x" and "+5" both give 0.
    auto number = [&req](std::string_view key) -> int64_t {
      const std::string text = req.Query(key);
      int64_t v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
      return ec == std::errc() && end == text.data() + text.size() ? v : 0;
    };
    auto page = m->list(req.Query("batchId"), {}, number("offset"), number("limit"), req.Query("activeFirst") == "true",
                        session.SessionID, false);
    writePhoneBridgeJSON(w, 200, page.toJSON());
    return;
  }
  if (parts.size() == 1 && parts[0] == "clear-completed" && req.method == "POST") {
    auto ids = m->clearCompletedBefore(session.SessionID, false, std::nullopt);
    if (!ids) return writeTransferError(w, ids.error());
    PhoneBridgeClearCompletedResult out;
    // The count is taken before the ids are moved out of the vector.
    out.clearedCount = static_cast<int64_t>(ids->size());
    out.clearedIds = std::move(*ids);
    writePhoneBridgeJSON(w, 200, out.toJSON());
    return;
  }
  if (parts.empty() && req.method == "POST") {
    auto body = readTransferJSON(req);
    if (!body) return writeTransferError(w, body.error());
    auto create = PhoneBridgeCreateTransferBatchRequest::fromJSON(*body);
    if (!create) return writeTransferError(w, invalidRequest());
    // The file lists of a desktop download are refused, not ignored. A body of null parses to an
    // empty direction and so ends here too.
    if (create->direction != "upload" || !create->fileIds.empty() || !create->sourcePaths.empty()) {
      return writeTransferError(w, transferError("INVALID_DIRECTION", 400, "手机端只能创建上传批次"));
    }
    auto made = m->createUploadBatch(session, *create);
    if (!made) return writeTransferError(w, made.error());
    writePhoneBridgeJSON(w, 201, made->toJSON());
    return;
  }
  // "clear-completed" is excluded so that a GET on it is not looked up as a transfer id; it falls
  // through to the 404.
  if (parts.size() == 1 && parts[0] != "clear-completed" && req.method == "GET") {
    auto found = m->lookup(parts[0], session.SessionID, false);
    if (!found) return writeTransferError(w, found.error());
    PhoneBridgeTransfer t = m->view(*found->first);
    // The link appears only once the bundle can be fetched, and leads to the "download" branch
    // below. It is set on a local copy, so the manager's record does not carry it.
    if (t.direction == "bundle" && (t.state == "ready" || t.state == "sent")) {
      t.downloadUrl = std::string(kTransfersPrefix) + "/" + t.id + "/download";
    }
    writePhoneBridgeJSON(w, 200, t.toJSON());
    return;
  }
  if (parts.size() == 2 && parts[1] == "chunk" && req.method == "PUT") {
    std::shared_ptr<net::BodyReader> reader = req.body_reader;
    // One absolute deadline covers the whole chunk; it does not start again with each read.
    if (reader) reader->SetDeadline(std::chrono::steady_clock::now() + s.transferChunkReadTimeout_);
    // Clears the deadline on every return path, so that it cannot cut off later reads on the same
    // reader.
    struct ClearDeadline {
      std::shared_ptr<net::BodyReader> r;
      ~ClearDeadline() {
        if (r) r->SetDeadline(std::nullopt);
      }
    } clearDeadline{reader};
    if (!req.headers.Has("Upload-Offset")) {
      return writeTransferError(w, transferError("INVALID_OFFSET", 400, "缺少有效上传偏移"));
    }
    auto offset = parseUploadOffset(req.headers.Get("Upload-Offset"));
    if (!offset) return writeTransferError(w, transferError("INVALID_OFFSET", 400, "缺少有效上传偏移"));
    PhoneBridgeReadFn body;
    std::function<void()> interrupt;
    // The in-memory function captures this position and the request by reference, so it may be
    // called only while this branch runs. The reader's functions hold a shared pointer instead.
    size_t inMemoryAt = 0;
    if (reader) {
      reader->SetLimit(static_cast<uint64_t>(kTransferChunkBytes));
      body = [reader](char* buf, size_t n) { return reader->Read(buf, n); };
      interrupt = [reader] { reader->Interrupt(); };
    } else {
      // A server that read the body whole: the same cap, from memory.
      body = [&req, &inMemoryAt](char* buf, size_t n) -> Result<size_t> {
        if (req.body.size() > static_cast<size_t>(kTransferChunkBytes)) return Fail("http: request body too large");
        // A 10-byte body read with n = 4 gives 4, 4 and 2 bytes, then 0.
        const size_t k = std::min(n, req.body.size() - inMemoryAt);
        std::memcpy(buf, req.body.data() + inMemoryAt, k);
        inMemoryAt += k;
        return k;
      };
      // A callable that does nothing, since calling an empty std::function would throw.
      interrupt = [] {};
    }
    auto t = m->uploadChunk(ctx, parts[0], session.SessionID, *offset, req.headers.Get("X-Chunk-SHA256"), body,
                            std::move(interrupt));
    if (!t) return writeTransferError(w, t.error());
    writePhoneBridgeJSON(w, 200, t->toJSON());
    return;
  }
  if (parts.size() == 2 && parts[1] == "complete" && req.method == "POST") {
    auto body = readTransferJSON(req);
    if (!body) return writeTransferError(w, body.error());
    std::string sha256;
    // The hash is optional: null, {} and {"sha256": null} all leave it empty. An empty body has
    // already failed in the reader.
    if (!body->is_null()) {
      if (!body->is_object()) return writeTransferError(w, invalidRequest());
      if (auto it = body->find("sha256"); it != body->end() && !it->is_null()) {
        if (!it->is_string()) return writeTransferError(w, invalidRequest());
        sha256 = it->get<std::string>();
      }
    }
    auto t = m->completeUpload(ctx, parts[0], session.SessionID, sha256);
    if (!t) return writeTransferError(w, t.error());
    writePhoneBridgeJSON(w, 200, t->toJSON());
    return;
  }
  if (parts.size() == 2 && oneOf(parts[1], {"control", "control-batch", "rebind"}) && req.method == "POST") {
    auto body = readTransferJSON(req);
    if (!body) return writeTransferError(w, body.error());
    auto control = PhoneBridgeTransferControlRequest::fromJSON(*body);
    if (!control) return writeTransferError(w, invalidRequest());
    // The path segment decides here; the action in the body is not looked at.
    if (parts[1] == "rebind") {
      auto moved = m->rebind(parts[0], session.SessionID, control->resumeToken, false);
      if (!moved) return writeTransferError(w, moved.error());
      writePhoneBridgeJSON(w, 200, moved->toJSON());
      return;
    }
    if (parts[1] == "control-batch") {
      // A batch changes session only through "/rebind", which proves the resume token.
      if (control->action == "rebind") {
        return writeTransferError(w, transferError("INVALID_ACTION", 400, "请使用恢复凭据重新绑定批次"));
      }
      // The id goes in the second argument for a batch and in the first for a single transfer,
      // with the other left empty.
      if (auto st = m->control("", parts[0], control->action, control->resumeToken, session.SessionID, false); !st) {
        return writeTransferError(w, st.error());
      }
      writePhoneBridgeJSON(w, 200, ordered_json{{"ok", true}});
      return;
    }
    if (auto st = m->control(parts[0], "", control->action, control->resumeToken, session.SessionID, false); !st) {
      return writeTransferError(w, st.error());
    }
    // Looked up again after the action, so the answer shows the transfer as it stands now.
    auto found = m->lookup(parts[0], session.SessionID, false);
    if (!found) return writeTransferError(w, found.error());
    writePhoneBridgeJSON(w, 200, m->view(*found->first).toJSON());
    return;
  }
  if (parts.size() == 2 && parts[1] == "bundle" && req.method == "POST") {
    auto bundle = m->prepareBundle(parts[0], session.SessionID, false);
    if (!bundle) return writeTransferError(w, bundle.error());
    // The download link is not added here; a later GET of the bundle gives it once the state is
    // "ready" or "sent".
    writePhoneBridgeJSON(w, 202, bundle->toJSON());
    return;
  }
  if (parts.size() == 2 && parts[1] == "download" && (req.method == "GET" || req.method == "HEAD")) {
    handleBundleDownload(s, req, parts[0], session.SessionID, w);
    return;
  }
  // A known path with an unsupported method also ends here, as 404 and not 405.
  transferRoutesNotFound(w);
}

}  // namespace quarnel::phone_bridge
