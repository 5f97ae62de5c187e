// Any bytes as what another desktop's bridge answers this desktop while it is that bridge's
// terminal: the answer to its bind and a page of the message log it copies. The first line is
// the linked session's id, the rest the answer's body, read both ways. Whatever the bytes:
// each read fails with a message or succeeds; an accepted bind has an access token that is not
// blank; an accepted page holds only the linked session's messages, each of which encodes and
// decodes to itself.
#include "base/strings.h"
#include "fuzz_input.h"
#include "phone_bridge/messages.h"
#include "phone_bridge/peer_state.h"

QUARNEL_FUZZ_TARGET(peer_sync) {
  using quarnel::fuzz::Broken;
  using namespace quarnel::phone_bridge;
  const size_t nl = input.find('\n');
  const std::string session = input.substr(0, std::min(nl, size_t{64}));
  const std::string body = nl == std::string::npos ? "" : input.substr(nl + 1);

  auto bound = parsePhoneBridgePeerBindAnswer(body);
  if (bound) {
    if (quarnel::TrimSpace(bound->accessToken).empty()) Broken("bind accepted without an access token");
  } else if (bound.error().text().empty()) {
    Broken("bind failure without a message");
  }

  auto page = parsePhoneBridgePeerMessagePage(body, session);
  if (!page) {
    if (page.error().text().empty()) Broken("page failure without a message");
    return;
  }
  if (page->reset && !page->messages.empty()) Broken("reset page with messages");
  for (const auto& m : page->messages) {
    if (m.sessionId != session) Broken("message of another session accepted");
    auto again = PhoneBridgeMessage::fromJSON(quarnel::json::parse(m.toJSON().dump()));
    if (!again || again->id != m.id || again->text != m.text || again->sequence != m.sequence ||
        again->sessionId != m.sessionId) {
      Broken("message changes when encoded and decoded");
    }
  }
}
