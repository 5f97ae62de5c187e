/*
 * Builds the launch request for one sign-in hand-off: it gets the device identifier, asks the
 * cloud client for a ticket, and copies the ticket's URL, code and expiry into the answer.
 */
#include "app/operations/remote_web_ticket.h"

#include "base/device_id.h"
#include "cloud/account_token.h"
#include "cloud/cloud_api.h"

namespace quarnel::app {

Result<webapps::remote::remoteweb::LaunchRequest> requestRemoteWebLaunchTicket(const cloud::CloudAPIClient& client,
                                                                               const CancelToken& ctx,
                                                                               std::string_view appID,
                                                                               std::string_view entryURL) {
  const std::string device = installationDeviceID();
  if (device.empty()) return Fail(kNoDeviceID);
  // The token is asked for on each call, not kept between hand-offs, and ctx goes along for
  // cancellation.
  auto ticket = client.CreateRemoteWebLaunchTicket(&ctx, cloud::cloudAccountToken(), appID, entryURL, device);
  if (!ticket) return Fail(ticket.error());
  return webapps::remote::remoteweb::LaunchRequest{ticket->launchURL, ticket->ticket, ticket->expiresAt};
}

}  // namespace quarnel::app
