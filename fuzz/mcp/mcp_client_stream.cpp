// Any bytes as what an MCP server sends its client, through both readers the client has: the
// event stream of the HTTP transport (server-sent events) and the line stream of a child's
// standard output; every event's data and every line then goes through the JSON-RPC decode
// the client applies. The first byte sets how the bytes are cut into the chunks that arrive
// (1 to 256 bytes each) and the reader's size limit (small or the real one). Whatever the
// bytes: a reader fails only with the size error, an event or line it gives is within the
// limit, no line is empty or ends in white space, and the chunking never changes what is
// read.
#include <functional>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "mcp/client.h"
#include "mcp/command_transport.h"
#include "mcp/http_client_transport.h"
#include "mcp/jsonrpc.h"

namespace {

using quarnel::fuzz::Broken;
namespace mcp = quarnel::mcp;

struct Read {
  std::vector<std::string> items;
  bool failed = false;
};

template <class Feed>
Read readInChunks(std::string_view bytes, size_t step, Feed feed) {
  Read out;
  for (size_t at = 0; at < bytes.size(); at += step) {
    if (auto st = feed(bytes.substr(at, step), out.items); !st) {
      if (st.error().text() != mcp::kMessageTooLarge) Broken("reader failed with " + st.error().text());
      out.failed = true;
      break;
    }
  }
  return out;
}

void decode(const std::vector<std::string>& messages) {
  for (const auto& m : messages) (void)mcp::jsonrpc::Decode(m);
}

}  // namespace

QUARNEL_FUZZ_TARGET(mcp_client_stream) {
  if (input.empty()) return;
  const unsigned char mode = static_cast<unsigned char>(input[0]);
  const std::string_view bytes = std::string_view(input).substr(1);
  const size_t step = 1 + (mode & 0x7f) * 2;
  const size_t limit = (mode & 0x80) ? 64 : mcp::kMaxClientMessageBytes;

  auto sse = [&](size_t chunk) {
    mcp::SseParser parser(limit);
    return readInChunks(bytes, chunk, [&](std::string_view c, std::vector<std::string>& items) {
      return parser.Feed(c, [&](mcp::SseEvent& e) {
        if (e.data.size() > limit) Broken("event data past the limit");
        items.push_back(e.event + "\n" + e.id + "\n" + e.data);
      });
    });
  };
  auto stdio = [&](size_t chunk) {
    mcp::StdioLineSplitter lines(limit);
    return readInChunks(bytes, chunk, [&](std::string_view c, std::vector<std::string>& items) {
      return lines.Feed(c, [&](std::string_view line) {
        if (line.empty()) Broken("empty line handed on");
        if (line.size() > limit) Broken("line past the limit");
        const char last = line.back();
        if (last == '\r' || last == ' ' || last == '\t') Broken("line handed on with trailing white space");
        items.emplace_back(line);
      });
    });
  };

  const Read events = sse(step);
  const Read lines = stdio(step);
  // Cut differently, the same bytes read the same (up to the point a size failure stops them).
  const Read eventsWhole = sse(bytes.size() + 1);
  const Read linesWhole = stdio(bytes.size() + 1);
  if (!events.failed && !eventsWhole.failed && events.items != eventsWhole.items) Broken("events depend on chunking");
  if (!lines.failed && !linesWhole.failed && lines.items != linesWhole.items) Broken("lines depend on chunking");
  for (const auto& e : events.items) (void)mcp::jsonrpc::Decode(e.substr(e.find('\n', e.find('\n') + 1) + 1));
  decode(lines.items);
}
