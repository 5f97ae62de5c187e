// A running web app's requests to its declared shared service, signed in with a launch
// ticket that the maker's cloud issues for this account and installation.
#include "app/app.h"
#include "app/operations/remote_web_ticket.h"
#include "app/operations/web.h"
#include "engine/engine.h"
#include "webapps/web/service_manager.h"

namespace quarnel::app {

Result<json> App::AppsWebSharedRequest(std::string_view instanceID, std::string_view action,
                                       std::string_view payload) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  auto launch = liveLaunch(instanceID);
  if (!launch || !launch->WebContext || launch->WebContext->done() || !(*eng)->WebServices) {
    return Fail(kWebInstanceClosed);
  }
  std::shared_ptr<cloud::CloudAPIClient> client = (*eng)->Cloud;
  webapps::web::SharedTicketFunc ticket;
  if (client) {
    // The same cloud request as a protected website's sign-in, for the service URL.
    ticket = [client, appID = launch->AppID](const CancelToken& ctx, const std::string& serviceURL) {
      return requestRemoteWebLaunchTicket(*client, ctx, appID, serviceURL);
    };
  }
  return (*eng)->WebServices->SharedRequest(std::string(instanceID), std::string(action), std::string(payload),
                                            ticket);
}

}  // namespace quarnel::app
