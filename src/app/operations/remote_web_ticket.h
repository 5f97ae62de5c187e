// The sign-in ticket of the maker's cloud for a website that trusts the program's account:
// one request per hand-off, with the signed-in account's token and this installation's
// device identifier. The token and the ticket never reach a log or an error text.
#pragma once

#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "webapps/remote/remote_web_records.h"

namespace quarnel::cloud {
class CloudAPIClient;
}

namespace quarnel::app {

inline constexpr const char* kNoDeviceID = "无法获取本机设备标识";

// A launch request for the app's entry URL (as its manifest writes it). Without an account
// token the request goes without one and the cloud's refusal is passed on; without a device
// identifier nothing is sent.
Result<webapps::remote::remoteweb::LaunchRequest> requestRemoteWebLaunchTicket(const cloud::CloudAPIClient& client,
                                                                               const CancelToken& ctx,
                                                                               std::string_view appID,
                                                                               std::string_view entryURL);

}  // namespace quarnel::app
