// The JSON-RPC envelope of every MCP transport over any bytes: the decode fails with a
// standard error code or gives messages of a known kind, each of which encodes again and
// decodes to the same kind, method and id.
#include "base/json.h"
#include "fuzz_input.h"
#include "mcp/jsonrpc.h"

QUARNEL_FUZZ_TARGET(jsonrpc_decode) {
  using quarnel::fuzz::Broken;
  namespace rpc = quarnel::mcp::jsonrpc;
  auto decoded = rpc::Decode(input);
  if (!decoded) {
    if (decoded.error().code != rpc::kParseError && decoded.error().code != rpc::kInvalidRequest) {
      Broken("decode failed with code " + std::to_string(decoded.error().code));
    }
    return;
  }
  if (decoded->items.empty()) Broken("no message decoded");
  if (!decoded->batch && decoded->items.size() != 1) Broken("several messages without a batch");
  for (const auto& item : decoded->items) {
    if (!item) {
      if (item.error().error.code != rpc::kInvalidRequest) Broken("rejected with another code");
      (void)rpc::ErrorResponse(item.error().id, item.error().error).dump();
      continue;
    }
    const auto& m = *item;
    if ((m.IsRequest() || m.IsNotification()) && m.method.empty()) Broken("request without a method");
    auto again = rpc::Decode(m.ToJson().dump());
    if (!again || again->items.size() != 1 || !again->items[0]) Broken("message does not decode again: " + m.ToJson().dump());
    const auto& m2 = *again->items[0];
    if (m2.kind != m.kind || m2.method != m.method || rpc::IdKey(m2.id) != rpc::IdKey(m.id)) {
      Broken("message changed when decoded again: " + m.ToJson().dump());
    }
  }
}
