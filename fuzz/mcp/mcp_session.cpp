// An MCP session fed raw request bodies through the streamable HTTP handler, as an AI client
// reaches the Canvas server: a fixed initialize opens the session, then the input is posted
// as one body on it (single messages, batches (the session takes them), tool calls whose arguments meet or break the
// tools' schemas, notifications, responses, cancellations), and once more without a session
// (where an initialize of any shape opens one). Every answer is a well-formed HTTP answer
// with a JSON body that is a JSON-RPC response or a batch of them.
#include <condition_variable>
#include <mutex>

#include "base/json.h"
#include "base/net/http_server.h"
#include "fuzz_input.h"
#include "mcp/server.h"
#include "mcp/streamable_http.h"

namespace {

using quarnel::fuzz::Broken;
using quarnel::json;
using namespace quarnel::mcp;
namespace net = quarnel::net;

class RecordingWriter : public net::ResponseWriter {
 public:
  quarnel::Status Send(const net::HttpResponse& response) override {
    if (started_) Broken("answered twice");
    started_ = true;
    response_ = response;
    return quarnel::Ok();
  }
  quarnel::Status StartStream(int, const net::Headers&) override { return quarnel::Fail("no streams here"); }
  quarnel::Status Write(std::string_view) override { return quarnel::Fail("no streams here"); }
  bool Closed() const override { return false; }
  bool WaitClosed(std::chrono::milliseconds) override { return false; }
  bool Started() const override { return started_; }

  const net::HttpResponse& response() const { return response_; }

 private:
  bool started_ = false;
  net::HttpResponse response_;
};

std::shared_ptr<Server> makeServer() {
  ServerOptions options;
  options.info = {"fuzz", "", "1.0.0"};
  auto server = std::make_shared<Server>(std::move(options));
  Tool echo;
  echo.name = "echo";
  echo.description = "echoes its text";
  echo.input_schema = json::parse(R"({"type":"object","properties":{
      "text":{"type":"string","maxLength":64},
      "count":{"type":"integer","minimum":0,"maximum":5},
      "tags":{"type":"array","items":{"type":"string","enum":["a","b"]},"maxItems":3},
      "mode":{"oneOf":[{"const":"fast"},{"type":"object","required":["level"],
              "properties":{"level":{"type":"number"}}}]}},
      "required":["text"],"additionalProperties":false})");
  echo.output_schema = json::parse(R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"]})");
  echo.handler = [](ToolCallContext&, const json& args) -> quarnel::Result<ToolResult> {
    return ToolResult::Structured(json{{"text", args.value("text", "")}});
  };
  Tool fail;
  fail.name = "fail";
  fail.description = "fails as asked";
  fail.handler = [](ToolCallContext&, const json& args) -> quarnel::Result<ToolResult> {
    if (args.contains("protocol")) return quarnel::Fail(ProtocolError(-32602, "bad arguments"));
    return quarnel::Fail("tool failed");
  };
  if (auto st = server->AddTools({echo, fail}); !st) Broken("tools refused: " + st.error().text());
  return server;
}

net::HttpRequest post(std::string body, const std::string& session) {
  net::HttpRequest req;
  req.method = "POST";
  req.target = req.path = req.raw_path = "/mcp";
  req.headers.Set("Accept", "application/json, text/event-stream");
  req.headers.Set("Content-Type", "application/json");
  if (!session.empty()) req.headers.Set("Mcp-Session-Id", session);
  req.body = std::move(body);
  return req;
}

void checkAnswer(const RecordingWriter& w) {
  if (!w.Started()) Broken("no answer");
  const auto& resp = w.response();
  if (resp.status < 200 || resp.status > 599) Broken("status " + std::to_string(resp.status));
  if (resp.status == 202) {
    if (!resp.body.empty()) Broken("202 with a body");
    return;
  }
  if (resp.body.empty()) return;
  json body;
  try {
    body = json::parse(resp.body);
  } catch (const std::exception& e) {
    Broken(std::string("answer is not JSON: ") + e.what());
  }
  auto checkOne = [](const json& r) {
    if (!r.is_object() || r.value("jsonrpc", "") != "2.0") Broken("answer is not a JSON-RPC response: " + r.dump());
    if (r.contains("result") == r.contains("error")) Broken("answer with both or neither of result and error");
  };
  if (body.is_array()) {
    if (body.empty()) Broken("empty batch answer");
    for (const auto& r : body) checkOne(r);
  } else {
    checkOne(body);
  }
}

// One server and handler for the whole run (a server starts a notifier thread and compiles
// its tools' schemas, which would cost more than the input itself). What an input leaves is
// its sessions: each one an input opened is ended with DELETE before the next input.
struct Fixture {
  std::shared_ptr<Server> server = makeServer();
  StreamableHttpHandler handler{server};
};

Fixture& fixture() {
  static Fixture* f = new Fixture();  // kept until the process ends
  return *f;
}

void endSession(StreamableHttpHandler& handler, const std::string& session) {
  if (session.empty()) return;
  RecordingWriter w;
  net::HttpRequest req;
  req.method = "DELETE";
  req.target = req.path = req.raw_path = "/mcp";
  req.headers.Set("Mcp-Session-Id", session);
  handler.Serve(req, w);
  if (fixture().server->FindSession(session)) Broken("DELETE left its session open");
}

}  // namespace

QUARNEL_FUZZ_TARGET(mcp_session) {
  StreamableHttpHandler& handler = fixture().handler;
  std::string session;
  {
    RecordingWriter w;
    auto req = post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
                    R"("capabilities":{},"clientInfo":{"name":"fuzz","version":"1"}}})",
                    "");
    handler.Serve(req, w);
    session = w.response().headers.Get("Mcp-Session-Id");
    if (session.empty()) Broken("initialize opened no session");
  }
  {
    RecordingWriter w;
    auto req = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session);
    handler.Serve(req, w);
  }
  {
    RecordingWriter w;
    auto req = post(input, session);
    handler.Serve(req, w);
    checkAnswer(w);
  }
  std::string opened;
  {
    RecordingWriter w;
    auto req = post(input, "");
    handler.Serve(req, w);
    checkAnswer(w);
    opened = w.response().headers.Get("Mcp-Session-Id");
  }
  endSession(handler, session);
  endSession(handler, opened);
}
