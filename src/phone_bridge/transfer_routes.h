// The LAN routes of resumable transfers below "/api/phone-bridge/transfers": the listing,
// clearing the finished ones from the history, batch creation, one transfer's view, its
// chunks and its completion, control and rebind, and the bundles of download batches.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "base/net/http.h"
#include "base/net/http_server.h"
#include "phone_bridge/lan_server.h"

namespace quarnel::phone_bridge {

class PhoneBridgeService;

class PhoneBridgeTransferRoutes {
 public:
  // The request has passed its access check (auth) and names a row of the route table.
  static void handleTransfers(PhoneBridgeService& s, const net::HttpRequest& req, const SessionAuthorization& auth,
                              net::ResponseWriter& w);
  // The ZIP file of a ready bundle of the session (GET or HEAD), with ranges and conditions.
  static void handleBundleDownload(PhoneBridgeService& s, const net::HttpRequest& req, const std::string& transferID,
                                   const std::string& sessionID, net::ResponseWriter& w);
};

// Exactly one JSON value of at most 8 MiB from the body: "INVALID_REQUEST" (400) with
// "传输请求格式或大小无效" for an empty, malformed or oversized body, and with
// "请求必须只包含一个JSON对象" when anything but white space follows the value.
Result<json> readTransferJSON(const net::HttpRequest& req);

// The Upload-Offset header: a decimal signed 64-bit number with an optional sign.
std::optional<int64_t> parseUploadOffset(std::string_view text);

}  // namespace quarnel::phone_bridge
