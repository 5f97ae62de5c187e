// The tool and canvas an MCP request body names, and the request id of its headers.
#include "canvas/mcp/activity_hint.h"

#include <gtest/gtest.h>

namespace quarnel::mcp {
namespace {

// The hint comes from the body text alone, so the table pairs a raw body with the tool and canvas
// expected from it. Padding is trimmed, as " read " gives "read" and " c1 " gives "c1". A body
// that can't be read, or that names nothing, gives empty strings rather than an error.
TEST(CanvasMCPActivityHint, FromBodies) {
  struct Case {
    std::string name;
    std::string body;
    std::string tool;
    std::string canvas;
  };
  // In the two batch cases an entry naming a canvas wins over an earlier one that names just a
  // tool, so "second" beats "first". With no canvas anywhere, the first tool name found is the
  // answer.
  std::vector<Case> cases = {
      {"tools/call with canvasId", R"({"method":"tools/call","params":{"name":" read ","arguments":{"canvasId":" c1 "}}})",
       "read", "c1"},
      {"arguments as a JSON string", R"({"params":{"name":"read","arguments":"{\"canvasId\":\"c2\"}"}})", "read", "c2"},
      {"target when canvasId blank",
       R"({"params":{"name":"write","arguments":{"canvasId":"  ","targetCanvasId":"t1"}}})", "write", "t1"},
      {"canvasId beats target", R"({"params":{"name":"write","arguments":{"canvasId":"c","targetCanvasId":"t"}}})",
       "write", "c"},
      {"canvasId not a string", R"({"params":{"name":"read","arguments":{"canvasId":7}}})", "read", ""},
      {"any method with a name counts", R"({"method":"other","params":{"name":"x"}})", "x", ""},
      {"initialize names no tool",
       R"({"method":"initialize","params":{"protocolVersion":"2025-11-25","clientInfo":{"name":"c"}}})", "", ""},
      {"notification without name", R"({"method":"notifications/initialized"})", "", ""},
      {"params not an object", R"({"params":"x"})", "", ""},
      {"arguments string that is no object", R"({"params":{"name":"a","arguments":"[1]"}})", "a", ""},
      {"batch: second names a canvas",
       R"([{"params":{"name":"first"}},{"params":{"name":"second","arguments":{"canvasId":"c9"}}}])", "second",
       "c9"},
      {"batch: no canvas", R"([{"method":"ping"},{"params":{"name":"first"}},{"params":{"name":"second"}}])",
       "first", ""},
      {"blank", "  \n", "", ""},
      {"not JSON", "{nope", "", ""},
      {"scalar", "42", "", ""},
  };
  // A large call: its long text read in one pass gives the same hint; a faulty long text
  // leaves the body unreadable as before (no hint), a long text after the fault too.
  const std::string big(200 * 1024, 'x');
  // The canvasId follows about 200 KiB of text and two multi-byte characters, so the reader must
  // get past both to find "c5".
  cases.push_back({"large content", R"({"params":{"name":"write","arguments":{"content":")" + big +
                                        R"(é中","canvasId":"c5"}}})",
                   "write", "c5"});
  // Here the long text sits inside JSON that is itself encoded as a string, so both the outer body
  // and the inner arguments carry it.
  cases.push_back({"large arguments string",
                   R"({"params":{"name":"w","arguments":"{\"canvasId\":\"c6\",\"t\":\")" + big + R"(\"}"}})",
                   "w", "c6"});
  // A raw control character is illegal inside a JSON string. The tool name before it is dropped as
  // well, since a faulty body yields no partial hint.
  cases.push_back({"faulty large content",
                   R"({"params":{"name":"write","arguments":{"content":")" + big + "\x01" + R"(","canvasId":"c7"}}})",
                   "", ""});
  // The trailing comma after "c8" makes the body invalid although name and canvasId were both
  // readable by then.
  cases.push_back({"syntax fault after large content",
                   R"({"params":{"name":"write","arguments":{"content":")" + big + R"(","canvasId":"c8",}}})", "",
                   ""});
  for (const auto& c : cases) {
    auto hint = canvasMCPActivityHintFromBody(c.body);
    EXPECT_EQ(hint.toolName, c.tool) << c.name;
    EXPECT_EQ(hint.canvasID, c.canvas) << c.name;
  }
}

TEST(CanvasMCPActivityHint, OnlyRequestsWithABodyThatMayCarryACall) {
  const std::string call = R"({"params":{"name":"read","arguments":{"canvasId":"c1"}}})";
  for (const std::string method : {"POST", "PUT", "GET", "DELETE"}) {
    net::HttpRequest req;
    req.method = method;
    req.body = call;
    // The body is the same valid call for all four methods, so an empty tool name for GET and
    // DELETE comes from the method alone.
    const bool counts = method == "POST" || method == "PUT";
    EXPECT_EQ(canvasMCPActivityHintFromRequest(req).toolName, counts ? "read" : "") << method;
    EXPECT_EQ(req.body, call) << "the body stays as it came";
  }
}

TEST(CanvasMCPActivityHint, RequestIDHeaders) {
  net::Headers both;
  both.Set("X-Request-ID", "plain");
  both.Set("X-Quarnel-Request-ID", " quarnel ");
  EXPECT_EQ(canvasMCPRequestIDFromHeaders(both), "quarnel");
  net::Headers blank;
  blank.Set("X-Quarnel-Request-ID", "  ");
  // The blank preferred header falls through to the general one, which is set in lower case here
  // because header names match without regard to case.
  blank.Set("x-request-id", " plain ");
  EXPECT_EQ(canvasMCPRequestIDFromHeaders(blank), "plain");
  EXPECT_EQ(canvasMCPRequestIDFromHeaders(net::Headers{}), "");
}

}  // namespace
}  // namespace quarnel::mcp
