// The phone-side file routes of the LAN server: the multipart upload, texts and links
// stored as small files, and the status of a send task.
#pragma once

#include "base/net/http.h"
#include "base/net/http_server.h"
#include "phone_bridge/lan_server.h"

namespace quarnel::phone_bridge {

class PhoneBridgeService;

class PhoneBridgeFileRoutes {
 public:
  // The request has passed its access check (auth).
  static void handleUpload(PhoneBridgeService& s, const net::HttpRequest& req, const SessionAuthorization& auth,
                           net::ResponseWriter& w);
  // A text (link false) or a link stored as an Internet shortcut.
  static void handleText(PhoneBridgeService& s, const net::HttpRequest& req, const SessionAuthorization& auth,
                         net::ResponseWriter& w, bool link);
  // The preview of an image the session may download or uploaded.
  static void handleMobileFilePreview(PhoneBridgeService& s, const net::HttpRequest& req,
                                      const SessionAuthorization& auth, net::ResponseWriter& w);
  // A file offered to the session or uploaded by it, with ranges and conditions, checked
  // against its record while it is served; the session's downloads of it record progress.
  static void handleDownload(PhoneBridgeService& s, const net::HttpRequest& req, const SessionAuthorization& auth,
                             net::ResponseWriter& w);
  static void handleTask(PhoneBridgeService& s, const net::HttpRequest& req, const SessionAuthorization& auth,
                         net::ResponseWriter& w);
};

// Whether a link may be stored: an absolute URI with a scheme, or an absolute path; no
// control characters (they would add lines to the shortcut file).
bool phoneBridgeLinkAcceptable(std::string_view link);

// The receive folder's staging folder, made 0700 when missing; an existing one must be a
// real folder (not a link).
Result<std::string> ensurePhoneBridgeStagingDir(const std::string& receiveDir);

}  // namespace quarnel::phone_bridge
