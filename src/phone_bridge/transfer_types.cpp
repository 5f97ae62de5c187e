/*
 * Converts transfer records, batches and requests to and from JSON, and holds the small rules that
 * transfer code shares. Parsers go through one field reader that checks types only; what a value
 * may be is left to the code that uses it. Writers leave out most optional keys when they are
 * empty or zero, and the parsers read a missing key as the default, so stored records survive a
 * round trip. The stored and the shown form of a transfer share one writer, so their common keys
 * cannot drift apart. Errors carry a code and a status, which the response writer recovers, with a
 * generic I/O code for the rest.
 */
#include "phone_bridge/transfer_types.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/strings.h"
#include "phone_bridge/lan_http.h"

namespace quarnel::phone_bridge {

namespace {

// Readers of a stored or received object: a missing or null key leaves the value; a key of
// another type fails naming it.
class Fields {
 public:
  // Only a reference is kept, so the JSON value must outlive the reader. The methods return bool
  // so that calls can be chained with &&: the chain stops at the first bad key, and error() names
  // it. Fields read before that point keep their new values, so callers drop the half-filled
  // object.
  explicit Fields(const json& j) : j_(j) {}
  bool text(const char* key, std::string& out) {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return true;
    if (!it->is_string()) return bad(key);
    out = it->get<std::string>();
    return true;
  }
  // Accepts the whole int64_t range, negative values included; limits such as a size of at least 0
  // are not checked here.
  bool integer(const char* key, int64_t& out) {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return true;
    if (it->is_number_integer()) {
      // The library holds large positive numbers as unsigned. Without this check
      // 9223372036854775808 would turn into a negative number in the conversion below.
      if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return bad(key);
      out = it->get<int64_t>();
      return true;
    }
    if (it->is_number_float()) {
      // A whole number written with a fraction or exponent ("8.0", "1e3") is that integer.
      const double d = it->get<double>();
      if (d != static_cast<double>(static_cast<int64_t>(d)) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return bad(key);
      out = static_cast<int64_t>(d);
      return true;
    }
    return bad(key);
  }
  bool boolean(const char* key, bool& out) {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return true;
    if (!it->is_boolean()) return bad(key);
    out = it->get<bool>();
    return true;
  }
  bool texts(const char* key, std::vector<std::string>& out) {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return true;
    if (!it->is_array()) return bad(key);
    // Collected in a list of its own, so that a bad element, as in ["a", 1], leaves the caller's
    // vector as it was.
    std::vector<std::string> list;
    list.reserve(it->size());
    for (const auto& e : *it) {
      if (!e.is_string()) return bad(key);
      list.push_back(e.get<std::string>());
    }
    out = std::move(list);
    return true;
  }
  // Gives nested values whose shape the caller checks itself. The pointer leads into the parsed
  // object and is valid only as long as that object; null stands for both a missing key and a JSON
  // null.
  const json* raw(const char* key) {
    auto it = j_.find(key);
    return it == j_.end() || it->is_null() ? nullptr : &*it;
  }
  // Keeps the first key reported and returns false, so a reader can report and fail in one
  // statement.
  bool bad(const char* key) {
    if (badKey_.empty()) badKey_ = key;
    return false;
  }
  Error error() const { return Error("json: cannot read key \"" + badKey_ + "\""); }

 private:
  const json& j_;
  std::string badKey_;
};

// Writes the keys common to the shown and the stored form. A new field that must survive storage
// has to be added both here and in phoneTransferDisk::fromJSON, or it is lost on reading back.
// Identity, progress, state and times are written even when empty or zero; the other keys appear
// only when set.
void putTransfer(ordered_json& j, const PhoneBridgeTransfer& t) {
  j["id"] = t.id;
  j["batchId"] = t.batchId;
  j["direction"] = t.direction;
  j["name"] = t.name;
  j["mimeType"] = t.mimeType;
  j["size"] = t.size;
  j["committedBytes"] = t.committedBytes;
  j["state"] = t.state;
  if (!t.fileId.empty()) j["fileId"] = t.fileId;
  if (t.lastModified != 0) j["lastModified"] = t.lastModified;
  if (!t.fingerprint.empty()) j["fingerprint"] = t.fingerprint;
  if (!t.sha256.empty()) j["sha256"] = t.sha256;
  if (!t.errorCode.empty()) j["errorCode"] = t.errorCode;
  if (!t.errorMessage.empty()) j["errorMessage"] = t.errorMessage;
  j["createdAt"] = t.createdAt;
  j["updatedAt"] = t.updatedAt;
  if (!t.downloadUrl.empty()) j["downloadUrl"] = t.downloadUrl;
  if (t.historyCleared) j["historyCleared"] = true;
}

}  // namespace

ordered_json PhoneBridgeTransfer::toJSON() const {
  ordered_json j = ordered_json::object();
  putTransfer(j, *this);
  return j;
}

// The link is cleared on a copy, because this method is const and the record in memory must keep
// its value. The storage keys then join the public ones at the same level, so their names must
// stay distinct from those in putTransfer.
ordered_json phoneTransferDisk::toJSON() const {
  ordered_json j = ordered_json::object();
  PhoneBridgeTransfer stored = t;
  stored.downloadUrl.clear();
  putTransfer(j, stored);
  if (!partPath.empty()) j["partPath"] = partPath;
  if (!finalPath.empty()) j["finalPath"] = finalPath;
  if (file) j["file"] = file->toJSON();
  if (!ranges.empty()) {
    ordered_json list = ordered_json::array();
    // Each pair becomes a two-element array: (0, 8388608) is written as [0,8388608]. With no pairs
    // the key is left out, which reads back as an empty list.
    for (const auto& [a, b] : ranges) list.push_back(ordered_json::array({a, b}));
    j["ranges"] = std::move(list);
  }
  return j;
}

// Checks structure and types, not meaning: an unknown state or a negative size is read as it
// stands. A downloadUrl in the input is ignored, in line with its never being stored.
Result<phoneTransferDisk> phoneTransferDisk::fromJSON(const json& j) {
  if (!j.is_object()) return Fail("json: a transfer record must be an object");
  phoneTransferDisk d;
  Fields f(j);
  PhoneBridgeTransfer& t = d.t;
  // The && chain stops at the first key of the wrong type, which is the one f.error() names below.
  const bool ok = f.text("id", t.id) && f.text("batchId", t.batchId) && f.text("direction", t.direction) &&
                  f.text("name", t.name) && f.text("mimeType", t.mimeType) && f.integer("size", t.size) &&
                  f.integer("committedBytes", t.committedBytes) && f.text("state", t.state) &&
                  f.text("fileId", t.fileId) && f.integer("lastModified", t.lastModified) &&
                  f.text("fingerprint", t.fingerprint) && f.text("sha256", t.sha256) &&
                  f.text("errorCode", t.errorCode) && f.text("errorMessage", t.errorMessage) &&
                  f.text("createdAt", t.createdAt) && f.text("updatedAt", t.updatedAt) &&
                  f.boolean("historyCleared", t.historyCleared) && f.text("partPath", d.partPath) &&
                  f.text("finalPath", d.finalPath);
  if (!ok) return Fail(f.error());
  if (const json* file = f.raw("file")) {
    if (!file->is_object()) return Fail(Fields(j).error());
    d.file = PhoneBridgeFile::fromJSON(*file);
  }
  if (const json* ranges = f.raw("ranges")) {
    if (!ranges->is_array()) return Fail("json: cannot read key \"ranges\"");
    for (const auto& r : *ranges) {
      // Stricter than Fields::integer: a whole number written as 8.0 is refused here. One bad
      // pair, such as [0] or [0, 1.5], fails the whole record and is not skipped. Whether pairs
      // are ordered or overlap is not checked.
      if (!r.is_array() || r.size() != 2 || !r[0].is_number_integer() || !r[1].is_number_integer()) {
        return Fail("json: cannot read key \"ranges\"");
      }
      d.ranges.emplace_back(r[0].get<int64_t>(), r[1].get<int64_t>());
    }
  }
  return d;
}

// Only the target and sender keys are optional; the others are written even when empty. The record
// has a field for the hash of the resume token but none for the token itself.
ordered_json phoneTransferBatchDisk::toJSON() const {
  ordered_json j = ordered_json::object();
  j["id"] = id;
  j["direction"] = direction;
  j["sessionId"] = sessionId;
  if (!targetAppId.empty()) j["targetAppId"] = targetAppId;
  if (!senderName.empty()) j["senderName"] = senderName;
  if (!senderType.empty()) j["senderType"] = senderType;
  j["requestId"] = requestId;
  j["tokenHash"] = tokenHash;
  j["manifestHash"] = manifestHash;
  j["createdAt"] = createdAt;
  j["taskIds"] = taskIds;
  return j;
}

// Missing keys are accepted, so a record without "taskIds" reads as a batch with no tasks, and one
// without "id" has an empty id. Callers that need these values must check them.
Result<phoneTransferBatchDisk> phoneTransferBatchDisk::fromJSON(const json& j) {
  if (!j.is_object()) return Fail("json: a batch record must be an object");
  phoneTransferBatchDisk b;
  Fields f(j);
  const bool ok = f.text("id", b.id) && f.text("direction", b.direction) && f.text("sessionId", b.sessionId) &&
                  f.text("targetAppId", b.targetAppId) && f.text("senderName", b.senderName) &&
                  f.text("senderType", b.senderType) && f.text("requestId", b.requestId) &&
                  f.text("tokenHash", b.tokenHash) && f.text("manifestHash", b.manifestHash) &&
                  f.text("createdAt", b.createdAt) && f.texts("taskIds", b.taskIds);
  if (!ok) return Fail(f.error());
  return b;
}

ordered_json PhoneBridgeTransferBatch::toJSON() const {
  ordered_json j = ordered_json::object();
  j["id"] = id;
  j["direction"] = direction;
  j["createdAt"] = createdAt;
  j["updatedAt"] = updatedAt;
  j["fileCount"] = fileCount;
  j["size"] = size;
  j["committedBytes"] = committedBytes;
  j["completedFiles"] = completedFiles;
  // Left out when empty, so only a batch whose token was filled in shows it.
  if (!resumeToken.empty()) j["resumeToken"] = resumeToken;
  j["currentSession"] = currentSession;
  return j;
}

ordered_json PhoneBridgeTransferBatchResult::toJSON() const {
  ordered_json j = ordered_json::object();
  j["batch"] = batch.toJSON();
  ordered_json list = ordered_json::array();
  for (const auto& t : transfers) list.push_back(t.toJSON());
  j["transfers"] = std::move(list);
  return j;
}

// The action is not compared with the known words here. A null body gives an empty action, which
// the code that carries out the action has to deal with.
Result<PhoneBridgeTransferControlRequest> PhoneBridgeTransferControlRequest::fromJSON(const json& j) {
  PhoneBridgeTransferControlRequest r;
  if (j.is_null()) return r;
  if (!j.is_object()) return Fail("json: the request must be an object");
  Fields f(j);
  if (!(f.text("transferId", r.transferId) && f.text("batchId", r.batchId) && f.text("action", r.action) &&
        f.text("resumeToken", r.resumeToken))) {
    return Fail(f.error());
  }
  return r;
}

// Offset and limit are taken as sent, negative or huge values included; both are 0 when missing.
Result<PhoneBridgeGetTransfersRequest> PhoneBridgeGetTransfersRequest::fromJSON(const json& j) {
  PhoneBridgeGetTransfersRequest r;
  if (j.is_null()) return r;
  if (!j.is_object()) return Fail("json: the request must be an object");
  Fields f(j);
  if (!(f.text("batchId", r.batchId) && f.texts("transferIds", r.transferIds) && f.integer("offset", r.offset) &&
        f.integer("limit", r.limit) && f.boolean("activeFirst", r.activeFirst))) {
    return Fail(f.error());
  }
  return r;
}

// The total is written from its own field and not from the length of the list, since the list
// holds one page only.
ordered_json PhoneBridgeTransferPage::toJSON() const {
  ordered_json j = ordered_json::object();
  ordered_json bs = ordered_json::array();
  for (const auto& b : batches) bs.push_back(b.toJSON());
  ordered_json ts = ordered_json::array();
  for (const auto& t : transfers) ts.push_back(t.toJSON());
  j["batches"] = std::move(bs);
  j["transfers"] = std::move(ts);
  j["total"] = total;
  j["hasMore"] = hasMore;
  j["completedCount"] = completedCount;
  return j;
}

ordered_json PhoneBridgeClearCompletedResult::toJSON() const {
  ordered_json j = ordered_json::object();
  j["clearedIds"] = clearedIds;
  j["clearedCount"] = clearedCount;
  return j;
}

// Name and size are written even when empty or zero; the other keys only when set, matching the
// defaults that the batch request parser gives to missing keys.
ordered_json PhoneBridgeTransferFileInput::toJSON() const {
  ordered_json j = ordered_json::object();
  j["name"] = name;
  j["size"] = size;
  if (!mimeType.empty()) j["mimeType"] = mimeType;
  if (lastModified != 0) j["lastModified"] = lastModified;
  if (!fingerprint.empty()) j["fingerprint"] = fingerprint;
  return j;
}

// Neither the direction nor the number of files is checked here; kTransferMaxBatchFiles plays no
// part in parsing.
Result<PhoneBridgeCreateTransferBatchRequest> PhoneBridgeCreateTransferBatchRequest::fromJSON(const json& j) {
  PhoneBridgeCreateTransferBatchRequest r;
  if (j.is_null()) return r;
  if (!j.is_object()) return Fail("json: the request must be an object");
  Fields f(j);
  const bool ok = f.text("sessionId", r.sessionId) && f.text("requestId", r.requestId) &&
                  f.text("direction", r.direction) && f.texts("fileIds", r.fileIds) &&
                  f.texts("sourcePaths", r.sourcePaths);
  if (!ok) return Fail(f.error());
  if (const json* files = f.raw("files")) {
    if (!files->is_array()) return Fail("json: cannot read key \"files\"");
    r.files.reserve(files->size());
    for (const auto& e : *files) {
      PhoneBridgeTransferFileInput in;
      // A null entry counts as a file with default values and is not dropped, so the list keeps
      // its length and order: [null, {"name": "a"}] gives two files, the first with an empty name
      // and size 0.
      if (e.is_null()) {
        r.files.push_back(in);
        continue;
      }
      if (!e.is_object()) return Fail("json: cannot read key \"files\"");
      // Each entry has a reader of its own, so a failure names the key inside the entry, such as
      // "size", but not which entry it was.
      Fields ff(e);
      if (!(ff.text("name", in.name) && ff.integer("size", in.size) && ff.text("mimeType", in.mimeType) &&
            ff.integer("lastModified", in.lastModified) && ff.text("fingerprint", in.fingerprint))) {
        return Fail(ff.error());
      }
      r.files.push_back(std::move(in));
    }
  }
  return r;
}

// Wraps the code, message and status in a general Error, from which asPhoneTransferError can take
// them out again. That lets coded failures travel through the ordinary Result types.
Error transferError(std::string code, int status, std::string message) {
  return phoneTransferError{std::move(code), std::move(message), status}.toError();
}

// An error without a code goes out as 500 with its own text. The plain errors of the fromJSON
// parsers would end that way, which is why the routes replace them with a coded 400 before calling
// this.
void writeTransferError(net::ResponseWriter& w, const Error& err) {
  ordered_json body = ordered_json::object();
  if (auto coded = asPhoneTransferError(err)) {
    body["code"] = coded->code;
    body["error"] = coded->message;
    writePhoneBridgeJSON(w, coded->status, body);
    return;
  }
  body["code"] = "TRANSFER_IO_ERROR";
  body["error"] = err.text();
  writePhoneBridgeJSON(w, 500, body);
}

// The fallback must stay the same word as in writeTransferError and in retryableDownloadFailure,
// which recognises broken downloads by it.
std::string transferErrorCode(const Error& err) {
  if (auto coded = asPhoneTransferError(err)) return coded->code;
  return "TRANSFER_IO_ERROR";
}

// Ids become part of file names such as "<id>.transfer.json". With ".", "/" and "\" excluded, an
// id like "../x" cannot point to another directory. The ranges are spelled out because
// std::isalnum depends on the locale.
bool validTransferID(std::string_view id) {
  if (id.empty() || id.size() > 100) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string transferTokenHash(std::string_view text) { return SHA256Hex(text); }

std::string transferNow(Clock& clock) { return phoneBridgeRecordTime(clock.Now()); }

// The comparison is strict, so equal texts come before each other in neither direction, as sorting
// requires.
bool transferTimeLess(std::string_view a, std::string_view b) { return rfc3339OrderKey(a) < rfc3339OrderKey(b); }

// Exact and case-sensitive comparison; an empty list matches nothing.
bool oneOf(std::string_view s, std::initializer_list<std::string_view> list) {
  for (auto v : list) {
    if (s == v) return true;
  }
  return false;
}

// Upper-case digits pass, whereas transferTokenHash gives lower case, so a text accepted here can
// still differ from an equal hash when the two are compared as strings.
bool isSHA256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The cause survives only as text in the record, so it is recognised by its wording. All three
// conditions on direction, state and code must hold before the message is looked at.
bool retryableDownloadFailure(const PhoneBridgeTransfer& t) {
  if (t.direction != "download" || t.state != "failed" || t.errorCode != "TRANSFER_IO_ERROR") return false;
  // Lowered because the words below are in lower case: "write: Broken pipe" matches, while "no
  // space left on device" does not and stays a plain failure.
  const std::string text = ToLower(t.errorMessage);
  for (const char* word : {"broken pipe", "connection reset", "connection aborted", "closed network connection",
                           "i/o timeout", "wsasend", "forcibly closed"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace quarnel::phone_bridge
