// The cloud API's wire records through the field-table codec, held against the hand-written
// codec they were read and written with before (kept below, frozen, as the reference the
// table codec must match byte for byte and message for message).
#include "cloud/cloud_api_records.h"

#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "testlib/json_variants.h"

namespace quarnel::cloud {
namespace {
namespace reference {



// Writes keys in call order; `omit` leaves an empty, zero or false value out.
class writer {
 public:
  // With omit false an empty text still goes out as "", so the key is always there. With omit true
  // an empty text leaves no key at all. The flag, number and list writers keep the same rule, and
  // each call returns the writer so a whole record reads as one chain. The object keeps insertion
  // order, so the order of the calls is the order of the bytes.
  writer& str(const char* key, const std::string& v, bool omit = false) {
    if (!(omit && v.empty())) o_[key] = v;
    return *this;
  }
  // Smaller integer types widen to int64_t here, so one overload serves ports, counts and sizes.
  // Zero is the value that omit drops; a negative number is still written.
  writer& num(const char* key, int64_t v, bool omit = false) {
    if (!(omit && v == 0)) o_[key] = v;
    return *this;
  }
  writer& flag(const char* key, bool v, bool omit = false) {
    if (!(omit && !v)) o_[key] = v;
    return *this;
  }
  writer& list(const char* key, const std::vector<std::string>& v, bool omit = false) {
    if (!(omit && v.empty())) o_[key] = v;
    return *this;
  }
  // std::map iterates in key order: the map's keys come out sorted.
  writer& headers(const char* key, const HeaderMap& v) {
    // An empty map writes no key, whatever the record, which is why there is no omit argument. A
    // header that has a name but no values is still written, as an empty array.
    if (v.empty()) return *this;
    ordered_json m = ordered_json::object();
    for (const auto& [name, values] : v) m[name] = values;
    o_[key] = std::move(m);
    return *this;
  }
  writer& bytes(const char* key, const std::string& v) {
    // Raw bytes travel as base64 text, since a JSON string cannot hold arbitrary bytes. The
    // nine-byte body of fullRespond() becomes the twelve characters AP97ImEiOjF9, and an empty
    // body leaves the key out.
    if (!v.empty()) o_[key] = Base64Encode(v);
    return *this;
  }
  writer& object(const char* key, ordered_json v) {
    // Written without any emptiness test, so a nested record with nothing in it goes out as {}.
    // The caller decides whether the key should exist.
    o_[key] = std::move(v);
    return *this;
  }
  // Moves the object out, so a writer is finished after this call. It also works at the end of a
  // chain begun on a temporary writer, because the result is returned by value.
  ordered_json done() { return std::move(o_); }

 private:
  // Starts as an object rather than null, so a record whose keys are all omitted comes out as {}
  // and not as null.
  ordered_json o_ = ordered_json::object();
};

// The word used for a value in error texts. Signed, unsigned and floating numbers are distinct
// types in the JSON library but share the word "number" through the default branch.
const char* kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "number";
  }
}

// Reads the fields of one record; the first mismatch is kept and reported by status().
class reader {
 public:
  // A null document is accepted and reads as a record with nothing set. Any other non-object
  // stores the error at once, which turns every later read into a no-op. The reader keeps a
  // reference to data and the bare record pointer, so both must outlive it.
  reader(const json& data, const char* record) : data_(data), record_(record) {
    if (!data.is_null() && !data.is_object()) {
      err_ = Error(fmt::format("json: cannot unmarshal {} into value of type {}", kindOf(data), record));
    }
  }

  reader& str(const char* key, std::string& out) {
    // A null pointer from field() means missing, null or already failed, and in all three cases
    // out keeps the value it had. No key is therefore required by this reader; the same holds for
    // the other typed readers below.
    if (const json* v = field(key); v != nullptr) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        mismatch(key, *v, "string");
      }
    }
    return *this;
  }
  template <class Int>
  reader& num(const char* key, Int& out) {
    if (const json* v = field(key); v != nullptr) {
      // True for signed and unsigned integers but not for floats, so 2.0 is a mismatch even though
      // its value is whole.
      if (v->is_number_integer()) {
        // Values above the signed 64-bit range are held as unsigned, so they must be fetched that
        // way before the cast. The cast does no range check: 18446744073709551615 read into a
        // signed 64-bit field becomes -1, and 4294967297 read into a 32-bit one becomes 1.
        out = v->is_number_unsigned() ? static_cast<Int>(v->get<uint64_t>()) : static_cast<Int>(v->get<int64_t>());
      } else {
        mismatch(key, *v, "int");
      }
    }
    return *this;
  }
  reader& flag(const char* key, bool& out) {
    if (const json* v = field(key); v != nullptr) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        mismatch(key, *v, "bool");
      }
    }
    return *this;
  }
  reader& list(const char* key, std::vector<std::string>& out) {
    if (const json* v = field(key); v != nullptr) {
      if (!v->is_array()) return mismatch(key, *v, "[]string");
      // Items gather in a local list and replace out only after the last one has been read, so a
      // bad item leaves out as it was. A null item counts as an empty text: ["x",null,"y"] gives
      // three entries, the middle one empty.
      std::vector<std::string> items;
      for (const auto& item : *v) {
        if (item.is_null()) {
          items.emplace_back();
        } else if (item.is_string()) {
          items.push_back(item.get<std::string>());
        } else {
          return mismatch(key, item, "string");
        }
      }
      out = std::move(items);
    }
    return *this;
  }
  reader& textMap(const char* key, std::map<std::string, std::string>& out) {
    if (const json* v = field(key); v != nullptr) {
      if (!v->is_object()) return mismatch(key, *v, "map[string]string");
      // Built aside and moved in at the end, as with lists. A null value keeps its key with an
      // empty text, so {"en":"N","zh":null} yields two entries. On a wrong value the error names
      // the outer key, not the entry inside the map.
      std::map<std::string, std::string> m;
      for (const auto& [k, item] : v->items()) {
        if (item.is_null()) {
          m[k] = "";
        } else if (item.is_string()) {
          m[k] = item.get<std::string>();
        } else {
          return mismatch(key, item, "string");
        }
      }
      out = std::move(m);
    }
    return *this;
  }
  reader& headers(const char* key, HeaderMap& out) {
    if (const json* v = field(key); v != nullptr) {
      if (!v->is_object()) return mismatch(key, *v, "map[string][]string");
      // The map is replaced as a whole, so headers already in out do not survive a successful read
      // of this key.
      HeaderMap m;
      for (const auto& [name, values] : v->items()) {
        if (values.is_null()) {
          // Indexing alone creates the entry, so "B":null becomes B with an empty list. An empty
          // array takes the other path, where the loop never runs and nothing is inserted: "C":[]
          // leaves no entry for C.
          m[name];
          continue;
        }
        if (!values.is_array()) return mismatch(key, values, "[]string");
        for (const auto& item : values) {
          // Unlike list(), a null inside a header's values is a mismatch and not an empty text.
          if (!item.is_string()) return mismatch(key, item, "string");
          m[name].push_back(item.get<std::string>());
        }
      }
      out = std::move(m);
    }
    return *this;
  }
  reader& bytes(const char* key, std::string& out) {
    if (const json* v = field(key); v != nullptr) {
      // The type is reported as []byte although the value must be a JSON string, because the text
      // names the field's type and not its encoding.
      if (!v->is_string()) return mismatch(key, *v, "[]byte");
      auto decoded = Base64Decode(v->get<std::string>());
      if (!decoded) {
        // Text that is a string but does not decode has its own message shape, the record and key
        // followed by the decoder's reason, instead of the "cannot unmarshal" wording.
        if (err_.empty()) err_ = Error(fmt::format("{}.{}: {}", record_, key, decoded.error().text()));
        return *this;
      }
      out = std::move(*decoded);
    }
    return *this;
  }
  // The raw value of a key when present and not null.
  const json* field(const char* key) const {
    // The gate that makes the first error final: once err_ is set, each typed read sees null here
    // and does nothing. It also covers a null document, where a key lookup would have no object to
    // search.
    if (!err_.empty() || !data_.is_object()) return nullptr;
    auto it = data_.find(key);
    if (it == data_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  reader& mismatch(const char* key, const json& v, const char* type) {
    // Keeps the earliest error, so the order in which a record's fields are read decides which
    // message comes out. A number under "name" in a ticket gives: json: cannot unmarshal number
    // into field MarketDownloadTicket.name of type string. For a bad list item, v is the item, so
    // its kind is named and not "array".
    if (err_.empty()) {
      err_ = Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", kindOf(v), record_, key, type));
    }
    return *this;
  }
  void fail(Error e) {
    // Takes over an error made by another reader, for nested records. Its text is kept unchanged
    // and so still names the inner record.
    if (err_.empty()) err_ = std::move(e);
  }
  // An empty err_ stands for success, so an error stored here must have text to count as one.
  Status status() const { return err_.empty() ? Ok() : Status(Fail(err_)); }

 private:
  // A reference and not a copy: field() hands out pointers into this document, and they are valid
  // only while it lives.
  const json& data_;
  const char* record_;
  Error err_;
};

// Decodes one record: `fill` reads its fields; out is set only when every field read.
template <class Record, class Fill>
Status decodeRecord(const json& data, const char* type, Record& out, Fill fill) {
  // Filling a fresh record does two things: a failed read leaves out untouched, and after a good
  // one the keys that were missing hold defaults and not whatever out held before. For null data
  // every read is skipped and the default record is a success.
  Record record;
  reader r(data, type);
  fill(r, record);
  if (auto st = r.status(); !st) return st;
  out = std::move(record);
  return Ok();
}

// Shared by the heartbeat and pull requests, whose keys differ in one place. waitSeconds is null
// for a heartbeat. Apart from device_id, every key here is left out when empty, zero or false.
void writeHeartbeatKeys(writer& w, const OfficialMCPHeartbeatRequest& r, const int* waitSeconds) {
  w.str("device_id", r.deviceID)
      .str("client_kind", r.clientKind, true)
      .str("platform", r.platform, true)
      .str("client_version", r.clientVersion, true)
      .num("local_mcp_port", r.localMCPPort, true)
      .str("workspace_id", r.workspaceID, true)
      .str("workspace_type", r.workspaceType, true)
      .str("workspace_name", r.workspaceName, true)
      .str("workspace_scope", r.workspaceScope, true);
  // The chain is split so that wait_seconds lands between workspace_scope and device_name. Writing
  // it after the call would give the same values in another byte order. A pull that waits zero
  // seconds also leaves the key out.
  if (waitSeconds != nullptr) w.num("wait_seconds", *waitSeconds, true);
  w.str("device_name", r.deviceName, true)
      .str("os", r.os, true)
      .str("arch", r.arch, true)
      .flag("official_mcp_enabled", r.officialMCPEnabled, true)
      .flag("local_mcp_running", r.localMCPRunning, true)
      .flag("pull_worker_running", r.pullWorkerRunning, true)
      .flag("current_canvas_available", r.currentCanvasAvailable, true)
      .str("current_canvas_kind", r.currentCanvasKind, true)
      .num("active_request_count", r.activeRequestCount, true)
      .num("pending_approval_count", r.pendingApprovalCount, true)
      .str("last_local_error_code", r.lastLocalErrorCode, true)
      .flag("heartbeat_complete", r.heartbeatComplete, true)
      .str("heartbeat_at", r.heartbeatAt, true);
}


// The view form uses camelCase keys, while decodeClientUpdateData reads the same record from
// snake_case ones, so this output cannot be fed back through that decoder. Platform,
// currentVersion and available are written even when empty or false.
ordered_json ToJSON(const ClientUpdateInfo& i) {
  writer w;
  w.str("platform", i.platform)
      .str("currentVersion", i.currentVersion)
      .flag("available", i.available)
      .str("latestVersion", i.latestVersion, true)
      .str("tagText", i.tagText, true)
      .str("title", i.title, true)
      .str("notes", i.notes, true)
      .flag("forceUpdate", i.forceUpdate, true)
      .str("publishedAt", i.publishedAt, true)
      .str("downloadUrl", i.downloadURL, true)
      .str("artifactKind", i.artifactKind, true)
      .str("filename", i.filename, true)
      .str("sha256", i.sha256, true)
      .num("size", i.size, true)
      .str("minSupportedVersion", i.minSupportedVersion, true)
      .str("downloadBaseURL", i.downloadBaseURL, true);
  return w.done();
}

// Its one key is optional, so an empty version gives the body {}.
ordered_json encodeMarketDownloadTicketRequest(const std::string& clientVersion) {
  return writer().str("client_version", clientVersion, true).done();
}

// workspace_id is written here even when empty, whereas the heartbeat leaves an empty one out. The
// two key lists look alike but are not interchangeable.
ordered_json encodeOfficialMCPEnableRequest(const OfficialMCPEnableRequest& r) {
  return writer()
      .str("device_id", r.deviceID)
      .str("client_kind", r.clientKind, true)
      .str("platform", r.platform, true)
      .str("client_version", r.clientVersion, true)
      .num("local_mcp_port", r.localMCPPort, true)
      .str("workspace_id", r.workspaceID)
      .str("workspace_type", r.workspaceType, true)
      .str("workspace_name", r.workspaceName, true)
      .str("workspace_scope", r.workspaceScope, true)
      .done();
}

ordered_json encodeOfficialMCPDisableRequest(const std::string& deviceID, const std::string& clientKind) {
  return writer().str("device_id", deviceID).str("client_kind", clientKind, true).done();
}

ordered_json encodeOfficialMCPHeartbeatRequest(const OfficialMCPHeartbeatRequest& r) {
  writer w;
  writeHeartbeatKeys(w, r, nullptr);
  return w.done();
}

ordered_json encodeOfficialMCPPullRequest(const OfficialMCPPullRequest& r) {
  writer w;
  // The heartbeat's keys sit flat in the pull request and not under a key of their own.
  // cloud_oauth_capable follows all of them.
  writeHeartbeatKeys(w, r.heartbeat, &r.waitSeconds);
  w.flag("cloud_oauth_capable", r.cloudOAuthCapable, true);
  return w.done();
}

// device_id may be left out here, unlike in the enable, disable and heartbeat requests. request_id
// and status_code are always present, even as an empty text and zero.
ordered_json encodeOfficialMCPRespondRequest(const OfficialMCPRespondRequest& r) {
  writer w;
  w.str("device_id", r.deviceID, true)
      .str("client_kind", r.clientKind, true)
      .str("request_id", r.requestID)
      .num("status_code", r.statusCode)
      .headers("headers", r.headers)
      .bytes("body", r.body)
      .str("error_message", r.errorMessage, true)
      .num("duration_ms", r.durationMs, true)
      .str("error_code", r.errorCode, true)
      .str("canvas_kind", r.canvasKind, true)
      .str("prompt_version", r.promptVersion, true)
      .flag("implicit_canvas_id", r.implicitCanvasID, true)
      .flag("approval_required", r.approvalRequired, true)
      .str("approval_result", r.approvalResult, true);
  // Two empty states stay apart: no trace writes no key, while a trace whose four times are all
  // empty writes "trace":{}. The "respond empty trace" case below holds the second one.
  if (r.trace) {
    w.object("trace", writer()
                          .str("local_started_at", r.trace->localStartedAt, true)
                          .str("approval_started_at", r.trace->approvalStartedAt, true)
                          .str("approval_finished_at", r.trace->approvalFinishedAt, true)
                          .str("local_finished_at", r.trace->localFinishedAt, true)
                          .done());
  }
  return w.done();
}

ordered_json encodeMarketAppCodeResolveRequest(const std::string& code, const std::string& locale,
                                               const std::string& clientVersion, const std::string& machineID) {
  // The code is written even when empty; the install log below drops an empty code and always
  // writes action instead.
  return writer()
      .str("code", code)
      .str("locale", locale, true)
      .str("client_version", clientVersion, true)
      .str("machine_id", machineID, true)
      .done();
}

ordered_json encodeMarketAppCodeInstallLogRequest(const std::string& appCodeID, const std::string& code,
                                                  const std::string& action, const std::string& result,
                                                  const std::string& reason, const std::string& clientVersion,
                                                  const std::string& machineID) {
  return writer()
      .str("app_code_id", appCodeID, true)
      .str("code", code, true)
      .str("action", action)
      .str("result", result, true)
      .str("reason", reason, true)
      .str("client_version", clientVersion, true)
      .str("machine_id", machineID, true)
      .done();
}

ordered_json encodePhoneBridgeCloudDiscoveryRegisterRequest(const phoneBridgeCloudDiscoveryRegisterRequest& r) {
  // The port is written even when zero, but a zero ttl_seconds is left out. An empty host list is
  // also left out and does not become [].
  return writer()
      .str("code", r.code)
      .str("instance_id", r.instanceID)
      .str("device_name", r.deviceName, true)
      .str("device_type", r.deviceType, true)
      .str("host", r.host, true)
      .list("hosts", r.hosts, true)
      .num("port", r.port)
      .str("session_id", r.sessionID)
      .str("token", r.token)
      .str("expires_at", r.expiresAt, true)
      .str("locale", r.locale, true)
      .num("ttl_seconds", r.ttlSeconds, true)
      .str("client_version", r.clientVersion, true)
      .done();
}

ordered_json encodePhoneBridgeCloudDiscoveryResolveRequest(const std::string& code, const std::string& instanceID,
                                                           const std::string& clientVersion) {
  // An empty instance_id is dropped when resolving, while the revoke request below always carries
  // it.
  return writer()
      .str("code", code)
      .str("instance_id", instanceID, true)
      .str("client_version", clientVersion, true)
      .done();
}

ordered_json encodePhoneBridgeCloudDiscoveryRevokeRequest(const std::string& code, const std::string& instanceID) {
  return writer().str("code", code).str("instance_id", instanceID).done();
}

ordered_json encodeRemoteWebLaunchTicketRequest(const std::string& appID, const std::string& entryURL,
                                                const std::string& deviceID) {
  // A map of texts: its keys go out sorted, which is also this order.
  return writer().str("app_id", appID).str("device_fingerprint", deviceID).str("entry_url", entryURL).done();
}

Status decodeMarketDownloadTicket(const json& data, MarketDownloadTicket& out) {
  // The record name passed here appears in every error text of this decoder, so it is part of what
  // the comparison checks. Field order matters too: with two bad keys, the one read first is
  // reported.
  return decodeRecord(data, "MarketDownloadTicket", out, [](reader& r, MarketDownloadTicket& t) {
    r.str("download_url", t.downloadURL)
        .str("filename", t.filename)
        .str("package_sha256", t.packageSHA256)
        .str("skill_id", t.skillID)
        .str("name", t.name)
        .str("version", t.version)
        .str("min_engine_version", t.minEngineVersion)
        .str("expires_at", t.expiresAt);
  });
}

Status decodeMarketAppCodeResolveResponse(const json& data, MarketAppCodeResolveResponse& out) {
  return decodeRecord(data, "MarketAppCodeResolveResponse", out, [](reader& r, MarketAppCodeResolveResponse& m) {
    r.str("app_code_id", m.appCodeID)
        .str("code", m.code)
        .str("name", m.name)
        .textMap("name_i18n", m.nameI18n)
        .str("developer_name", m.developerName)
        .textMap("developer_name_i18n", m.developerNameI18n)
        .str("tagline", m.tagline)
        .textMap("tagline_i18n", m.taglineI18n)
        .str("description", m.description)
        .textMap("description_i18n", m.descriptionI18n)
        .str("icon_url", m.iconURL)
        .str("version", m.version)
        .str("min_engine_version", m.minEngineVersion)
        .str("package_url", m.packageURL)
        .str("package_sha256", m.packageSHA256)
        .num("package_size", m.packageSize)
        .str("signature_label", m.signatureLabel)
        .textMap("signature_label_i18n", m.signatureLabelI18n)
        .str("status", m.status);
  });
}

Status decodeOfficialMCPStatus(const json& data, OfficialMCPStatus& out) {
  // Numbers and flags absent from the answer keep the record's defaults, so a missing "enabled"
  // cannot be told from one that equals the default.
  return decodeRecord(data, "OfficialMCPStatus", out, [](reader& r, OfficialMCPStatus& s) {
    r.flag("enabled", s.enabled)
        .flag("device_online", s.deviceOnline)
        .str("client_kind", s.clientKind)
        .str("server_url", s.serverURL)
        .str("token_expires_at", s.tokenExpiresAt)
        .str("workspace_id", s.workspaceID)
        .str("workspace_type", s.workspaceType)
        .str("workspace_name", s.workspaceName)
        .str("workspace_scope", s.workspaceScope)
        .str("last_call_at", s.lastCallAt)
        .str("last_seen_at", s.lastSeenAt)
        .str("token_status", s.tokenStatus)
        .str("plan_type", s.planType)
        .str("permission_label", s.permissionLabel)
        .str("message", s.message)
        .str("transport_mode", s.transportMode)
        .num("healthy_channels", s.healthyChannels)
        .flag("fallback_active", s.fallbackActive)
        .num("active_requests", s.activeRequests)
        .str("last_reconnect_at", s.lastReconnectAt)
        .num("reconnect_count", s.reconnectCount);
  });
}

Status decodeOfficialMCPPullData(const json& data, OfficialMCPPullData& out) {
  return decodeRecord(data, "OfficialMCPPullData", out, [](reader& r, OfficialMCPPullData& p) {
    // The nested record is fetched raw and decoded with a reader of its own. If request is missing
    // or null, p.request stays as constructed and reading goes on. If it is of another type, the
    // message is the whole-value one naming OfficialMCPBridgeRequest, not one about the field
    // "request".
    if (const json* req = r.field("request"); req != nullptr) {
      OfficialMCPBridgeRequest request;
      auto st = decodeRecord(*req, "OfficialMCPBridgeRequest", request, [](reader& rr, OfficialMCPBridgeRequest& b) {
        rr.str("id", b.id)
            .str("method", b.method)
            .str("path", b.path)
            .str("query", b.query)
            .headers("headers", b.headers)
            .bytes("body", b.body)
            .str("client_ip", b.clientIP)
            .str("received_at", b.receivedAt)
            .num("deadline_unix_ms", b.deadlineUnixMs);
      });
      if (!st) {
        r.fail(st.error());  // the fields after it are then passed over
        return;
      }
      // Assigned only after the inner record was read in full, so no half-read request reaches p.
      p.request = std::move(request);
    }
    r.list("cancel_request_ids", p.cancelRequestIDs);
  });
}

Status decodePhoneBridgeCloudDiscoveryData(const json& data, phoneBridgeCloudDiscoveryData& out) {
  return decodeRecord(data, "phoneBridgeCloudDiscoveryData", out, [](reader& r, phoneBridgeCloudDiscoveryData& d) {
    r.str("protocol", d.protocol)
        .str("kind", d.kind)
        .str("code", d.code)
        .str("instance_id", d.instanceID)
        .str("device_name", d.deviceName)
        .str("device_type", d.deviceType)
        .str("host", d.host)
        .list("hosts", d.hosts)
        .num("port", d.port)
        .str("session_id", d.sessionID)
        .str("token", d.token)
        .str("expires_at", d.expiresAt)
        .str("locale", d.locale);
  });
}

Status decodeClientUpdateData(const json& data, ClientUpdateInfo& out) {
  // Decoded aside and not straight into out, because the texts are still untrimmed when
  // decodeRecord returns.
  ClientUpdateInfo decoded;
  // The name in the error texts is "clientUpdateData", not the name of the C++ type that is
  // filled.
  auto st = decodeRecord(data, "clientUpdateData", decoded, [](reader& r, ClientUpdateInfo& u) {
    r.str("platform", u.platform)
        .str("current_version", u.currentVersion)
        .flag("available", u.available)
        .str("latest_version", u.latestVersion)
        .str("tag_text", u.tagText)
        .str("title", u.title)
        .str("notes", u.notes)
        .flag("force_update", u.forceUpdate)
        .str("published_at", u.publishedAt)
        .str("download_url", u.downloadURL)
        .str("artifact_kind", u.artifactKind)
        .str("filename", u.filename)
        .str("sha256", u.sha256)
        .num("size", u.size)
        .str("min_supported_version", u.minSupportedVersion)
        .str("download_base_url", u.downloadBaseURL);
  });
  if (!st) return st;
  ClientUpdateInfo& u = decoded;
  // Walks pointers so that each text is changed in place; a list of the strings themselves would
  // trim copies. All the text fields of this decoder are covered, notes included, so " linux "
  // becomes "linux" and "n\n" becomes "n".
  for (std::string* text : {&u.platform, &u.currentVersion, &u.latestVersion, &u.tagText, &u.title, &u.notes,
                            &u.publishedAt, &u.downloadURL, &u.artifactKind, &u.filename, &u.sha256,
                            &u.minSupportedVersion, &u.downloadBaseURL}) {
    *text = TrimSpace(*text);
  }
  out = std::move(decoded);
  return Ok();
}

Status decodeRemoteWebLaunchTicket(const json& data, RemoteWebLaunchTicket& out) {
  return decodeRecord(data, "RemoteWebLaunchTicket", out, [](reader& r, RemoteWebLaunchTicket& t) {
    r.str("ticket", t.ticket).str("launch_url", t.launchURL).str("expires_at", t.expiresAt);
  });
}

Status decodeUnusedAnswer(const json& data) {
  // Accepts null or any object without looking at its keys. An object's contents can therefore
  // never cause an error here.
  if (data.is_null() || data.is_object()) return Ok();
  // Doubled braces are the format library's escape for single ones. For [] the text reads: json:
  // cannot unmarshal array into value of type map[string]interface {}.
  return Fail(fmt::format("json: cannot unmarshal {} into value of type map[string]interface {{}}", kindOf(data)));
}

// The status as the interface was shown it (written in the relay's operations before).
ordered_json officialMCPStatusView(const OfficialMCPStatus& s) {
  // Mixes two rules in one ordered object. Texts sent through the lambda vanish when empty, while
  // direct assignments always write their key, including an empty transport_mode or
  // last_reconnect_at. Key order is assignment order.
  ordered_json o = ordered_json::object();
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  o["enabled"] = s.enabled;
  o["device_online"] = s.deviceOnline;
  text("client_kind", s.clientKind);
  text("server_url", s.serverURL);
  text("token_expires_at", s.tokenExpiresAt);
  text("workspace_id", s.workspaceID);
  text("workspace_type", s.workspaceType);
  text("workspace_name", s.workspaceName);
  text("workspace_scope", s.workspaceScope);
  text("last_call_at", s.lastCallAt);
  text("last_seen_at", s.lastSeenAt);
  text("token_status", s.tokenStatus);
  text("plan_type", s.planType);
  text("permission_label", s.permissionLabel);
  text("message", s.message);
  o["transport_mode"] = s.transportMode;
  o["healthy_channels"] = s.healthyChannels;
  o["fallback_active"] = s.fallbackActive;
  o["active_requests"] = s.activeRequests;
  o["last_reconnect_at"] = s.lastReconnectAt;
  o["reconnect_count"] = s.reconnectCount;
  return o;
}

}  // namespace reference

// ---- Writing: every request, with every field set and with every field empty ----

OfficialMCPHeartbeatRequest fullHeartbeat() {
  // Filled by position, so the values follow the declaration order of the struct and a new field
  // in its middle shifts those after it. Every value is non-empty, non-zero or true, so the omit
  // rule drops no key.
  OfficialMCPHeartbeatRequest r{"dev", "desktop", "linux", "1.2.3", 7001, "ws", "team", "Team <A>", "all",
                                "box", "linux", "amd64", true, true, true, true, "chat", 3, 2, "E1", true,
                                "2024-01-01T00:00:00Z"};
  return r;
}

OfficialMCPRespondRequest fullRespond() {
  OfficialMCPRespondRequest r;
  r.deviceID = "dev";
  r.clientKind = "desktop";
  r.requestID = "req-1";
  r.statusCode = 200;
  // Listed with X-B first, but the map sorts by name, so Content-Type is written before it. X-B
  // has two values, which must stay in the order 2, 3.
  r.headers = {{"X-B", {"2", "3"}}, {"Content-Type", {"application/json"}}};
  // The length is given because the first byte is zero: built from the literal alone, the string
  // would end there and be empty. Nine counts the two binary bytes and the seven characters of
  // {"a":1}.
  r.body = std::string("\x00\xff{\"a\":1}", 9);
  r.errorMessage = "bad & worse";
  r.durationMs = 12;
  r.errorCode = "E";
  r.canvasKind = "canvas";
  r.promptVersion = "v2";
  r.implicitCanvasID = true;
  r.approvalRequired = true;
  r.approvalResult = "approved";
  r.trace = OfficialMCPRespondTrace{"t1", "t2", "t3", "t4"};
  return r;
}

// Each case holds a label, the table codec's output and the reference's output for the same input.
// Unqualified calls here find the functions of the cloud namespace, since the nested reference
// namespace is searched only when named. Leaving out the prefix on the third item would compare
// the codec with itself.
std::vector<testing::JSONWriteCase> encodeCases() {
  const OfficialMCPEnableRequest enable{"dev", "desktop", "linux", "1.2.3", 7001, "ws", "team", "T", "all"};
  const OfficialMCPHeartbeatRequest beat = fullHeartbeat();
  const OfficialMCPPullRequest pull{beat, 25, true};
  OfficialMCPRespondRequest respond = fullRespond();
  OfficialMCPRespondRequest emptyTrace;
  // Differs from the plain empty respond case only in having a trace, so the pair separates an
  // absent trace from an empty one.
  emptyTrace.trace = OfficialMCPRespondTrace{};
  phoneBridgeCloudDiscoveryRegisterRequest reg{"c", "i", "n", "phone", "h", {"a", "b"}, 80, "s",
                                               "t", "e", "zh-CN", 60, "1.0"};
  ClientUpdateInfo update{"linux", "1.0", true, "2.0", "tag", "Title", "Notes\n", true, "p", "u", "deb",
                          "f.deb", "abc", 1234, "0.9", "https://b"};
  const OfficialMCPStatus status{true, true, "desktop", "https://s", "t", "ws", "team", "T", "all", "c", "s", "ok",
                                 "pro", "label", "msg", "ws", 2, true, 3, "r", 4};
  // A {} argument is a default request. Its cases show which keys survive without a value, while
  // the full ones show the order and form of all keys.
  std::vector<testing::JSONWriteCase> cases = {
      {"enable", encodeOfficialMCPEnableRequest(enable),
       reference::encodeOfficialMCPEnableRequest(enable)},
      {"enable empty", encodeOfficialMCPEnableRequest({}),
       reference::encodeOfficialMCPEnableRequest({})},
      {"heartbeat", encodeOfficialMCPHeartbeatRequest(beat),
       reference::encodeOfficialMCPHeartbeatRequest(beat)},
      {"heartbeat empty", encodeOfficialMCPHeartbeatRequest({}),
       reference::encodeOfficialMCPHeartbeatRequest({})},
      {"pull", encodeOfficialMCPPullRequest(pull),
       reference::encodeOfficialMCPPullRequest(pull)},
      {"pull empty", encodeOfficialMCPPullRequest({}),
       reference::encodeOfficialMCPPullRequest({})},
      {"respond", encodeOfficialMCPRespondRequest(respond),
       reference::encodeOfficialMCPRespondRequest(respond)},
      {"respond empty", encodeOfficialMCPRespondRequest({}),
       reference::encodeOfficialMCPRespondRequest({})},
      {"respond empty trace", encodeOfficialMCPRespondRequest(emptyTrace),
       reference::encodeOfficialMCPRespondRequest(emptyTrace)},
      {"register", encodePhoneBridgeCloudDiscoveryRegisterRequest(reg),
       reference::encodePhoneBridgeCloudDiscoveryRegisterRequest(reg)},
      {"register empty", encodePhoneBridgeCloudDiscoveryRegisterRequest({}),
       reference::encodePhoneBridgeCloudDiscoveryRegisterRequest({})},
      {"update view", ToJSON(update), reference::ToJSON(update)},
      {"update view empty", ToJSON(ClientUpdateInfo{}),
       reference::ToJSON(ClientUpdateInfo{})},
      {"status view", ToJSON(status), reference::officialMCPStatusView(status)},
      {"status view empty", ToJSON(OfficialMCPStatus{}), reference::officialMCPStatusView(OfficialMCPStatus{})},
  };
  // The requests built from loose values, all set and all empty.
  for (const std::string v : {"x<y>", ""}) {
    // The same text fills every argument of a request. On the second pass it is empty, so only
    // keys written unconditionally remain: the disable request becomes {"device_id":""} and the
    // ticket request {}.
    cases.push_back({"ticket request", encodeMarketDownloadTicketRequest(v),
                     reference::encodeMarketDownloadTicketRequest(v)});
    cases.push_back({"disable", encodeOfficialMCPDisableRequest(v, v),
                     reference::encodeOfficialMCPDisableRequest(v, v)});
    cases.push_back({"resolve request", encodeMarketAppCodeResolveRequest(v, v, v, v),
                     reference::encodeMarketAppCodeResolveRequest(v, v, v, v)});
    cases.push_back({"install log", encodeMarketAppCodeInstallLogRequest(v, v, v, v, v, v, v),
                     reference::encodeMarketAppCodeInstallLogRequest(v, v, v, v, v, v, v)});
    cases.push_back({"discovery resolve", encodePhoneBridgeCloudDiscoveryResolveRequest(v, v, v),
                     reference::encodePhoneBridgeCloudDiscoveryResolveRequest(v, v, v)});
    cases.push_back({"discovery revoke", encodePhoneBridgeCloudDiscoveryRevokeRequest(v, v),
                     reference::encodePhoneBridgeCloudDiscoveryRevokeRequest(v, v)});
    // All three keys of this request are unconditional, so the empty pass still writes each of
    // them with an empty text.
    cases.push_back({"launch request", encodeRemoteWebLaunchTicketRequest(v, v, v),
                     reference::encodeRemoteWebLaunchTicketRequest(v, v, v)});
  }
  return cases;
}

TEST(CloudRecordsCodec, RequestsWriteTheSameBytes) {
  testing::ExpectSameBytes(encodeCases());
}

// ---- Reading: every answer, whole, and with each key missing, null or of another type ----

template <class Record, class Table, class Frozen>
testing::JSONReading decoder(Table table, Frozen frozen) {
  // Wraps a pair of decoders in one callable whose flag picks the codec that answers first. Record
  // appears only inside the body, so callers must name it. The functions are captured by value
  // because the closure outlives this call.
  return [=](const json& in, bool useFrozen) {
    Record a, b;
    a = Record{};
    auto st = useFrozen ? frozen(in, a) : table(in, a);
    // A failure becomes text, so two codecs can be compared by their exact message and not just by
    // the fact that they failed.
    if (!st) return "error: " + st.error().text();
    // Read twice: the record read must be the same whichever codec fills it.
    auto again = useFrozen ? table(in, b) : frozen(in, b);
    EXPECT_TRUE(again.has_value());
    EXPECT_TRUE(a == b);
    return std::string("ok");
  };
}

std::vector<testing::JSONReadCase> decodeCases() {
  // Each case gives a whole answer and its decoder pair. Some values reach particular branches:
  // package_size is 2^64-1 and takes the unsigned path, active_requests is -3 and takes the signed
  // one, and reconnect_count is 2^32+1, wider than 32 bits. The pull answer has a header with two
  // values, one null and one empty array, a null in its id list, and a body, AP8=, that decodes to
  // the bytes 00 and ff.
  return {
      {"ticket",
       R"({"download_url":"u","filename":"f","package_sha256":"s","skill_id":"k","name":"n","version":"1",
           "min_engine_version":"0","expires_at":"e"})",
       decoder<MarketDownloadTicket>(decodeMarketDownloadTicket, reference::decodeMarketDownloadTicket)},
      {"resolve",
       R"({"app_code_id":"a","code":"c","name":"n","name_i18n":{"en":"N","zh":null},"developer_name":"d",
           "developer_name_i18n":{"en":"D"},"tagline":"t","tagline_i18n":{"en":"T"},"description":"x",
           "description_i18n":{"en":"X"},"icon_url":"i","version":"1","min_engine_version":"0",
           "package_url":"p","package_sha256":"s","package_size":18446744073709551615,"signature_label":"l",
           "signature_label_i18n":{"en":"L"},"status":"ok"})",
       decoder<MarketAppCodeResolveResponse>(decodeMarketAppCodeResolveResponse,
                                             reference::decodeMarketAppCodeResolveResponse)},
      {"status",
       R"({"enabled":true,"device_online":true,"client_kind":"k","server_url":"u","token_expires_at":"t",
           "workspace_id":"w","workspace_type":"wt","workspace_name":"wn","workspace_scope":"ws",
           "last_call_at":"a","last_seen_at":"b","token_status":"c","plan_type":"d","permission_label":"e",
           "message":"m","transport_mode":"tm","healthy_channels":2,"fallback_active":true,
           "active_requests":-3,"last_reconnect_at":"r","reconnect_count":4294967297})",
       decoder<OfficialMCPStatus>(decodeOfficialMCPStatus, reference::decodeOfficialMCPStatus)},
      {"pull",
       R"({"request":{"id":"i","method":"POST","path":"/mcp","query":"a=1","headers":{"A":["1","2"],"B":null,
           "C":[]},"body":"AP8=","client_ip":"1.2.3.4","received_at":"r","deadline_unix_ms":17},
           "cancel_request_ids":["x",null,"y"]})",
       decoder<OfficialMCPPullData>(decodeOfficialMCPPullData, reference::decodeOfficialMCPPullData)},
      {"discovery",
       R"({"protocol":"p","kind":"k","code":"c","instance_id":"i","device_name":"d","device_type":"t",
           "host":"h","hosts":["a","b"],"port":8080,"session_id":"s","token":"t","expires_at":"e",
           "locale":"l"})",
       decoder<phoneBridgeCloudDiscoveryData>(decodePhoneBridgeCloudDiscoveryData,
                                              reference::decodePhoneBridgeCloudDiscoveryData)},
      {"update",
       R"({"platform":" linux ","current_version":"1","available":true,"latest_version":"2","tag_text":"t",
           "title":"T","notes":"n\n","force_update":true,"published_at":"p","download_url":"u",
           "artifact_kind":"deb","filename":"f","sha256":"s","size":99,"min_supported_version":"0",
           "download_base_url":"b"})",
       decoder<ClientUpdateInfo>(decodeClientUpdateData, reference::decodeClientUpdateData)},
      {"launch", R"({"ticket":"t","launch_url":"u","expires_at":"e"})",
       decoder<RemoteWebLaunchTicket>(decodeRemoteWebLaunchTicket, reference::decodeRemoteWebLaunchTicket)},
  };
}

TEST(CloudRecordsCodec, AnswersReadTheSame) {
  testing::ExpectSameReadings(decodeCases());
}

TEST(CloudRecordsCodec, UnusedAnswerReadsTheSame) {
  // The first two texts are accepted; the other four are rejected, one each for array, string,
  // number and bool, so each of those words appears in a message.
  for (const char* text : {"null", "{}", "[]", "\"x\"", "1", "true"}) {
    auto in = ParseJSON(text);
    // Stops the test when the text did not parse, since the lines below dereference the result.
    ASSERT_TRUE(in.has_value());
    auto a = decodeUnusedAnswer(*in);
    auto b = reference::decodeUnusedAnswer(*in);
    EXPECT_EQ(a.has_value(), b.has_value()) << text;
    // An error may be read only from a failed result, so the texts are compared when both failed.
    // If just one failed, the check above has already reported it.
    if (!a && !b) {
      EXPECT_EQ(a.error().text(), b.error().text()) << text;
    }
  }
}

}  // namespace
}  // namespace quarnel::cloud
