/*
 * Turns one command line into one HTTP exchange on the loopback interface and an exit code.
 * runAgentCLI first checks the arguments and settles method, route and body, so a usage error ends
 * the run before the endpoint file is read or a connection is opened. readEndpoint then supplies
 * the port and token, and requestAndPrint sends the request and sorts the reply. Helpers that can
 * reject input fill a shared cliFailure and return an empty Result error, so the caller has to
 * report the cliFailure. Output gathers in the out and err strings of cliIO; nothing here writes
 * to the standard streams.
 */
#include "cli/agent_cli.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/net/http_client.h"
#include "base/net/loopback_owner.h"
#include "base/paths.h"
#include "base/strings.h"
#include "cli/raw_json.h"

namespace quarnel::cli {

namespace {

constexpr const char* kInvalidRequest = "CONNECTOR_AGENT_INVALID_REQUEST";
constexpr const char* kInvalidJSON = "CONNECTOR_AGENT_INVALID_JSON";
constexpr const char* kNotRunning = "QUARNEL_NOT_RUNNING";
constexpr const char* kInvalidResponse = "CONNECTOR_AGENT_INVALID_RESPONSE";
// Exits with 6 when requestAndPrint finds the wrong version itself, while the same code inside a
// reply's error object maps to 5 through exitCodeOfErrorCode.
constexpr const char* kBadVersion = "CONNECTOR_AGENT_BAD_VERSION";

// One exchange may take this long in all: a connector call can run for minutes.
constexpr std::chrono::seconds kExchangeTimeout{360};

// A failure the tool found itself: its error line and exit code.
struct cliFailure {
  std::string code;
  std::string message;
  int exit = 5;
};

// Puts the error line on standard output, not standard error, so whoever reads the output gets
// JSON on failure too. Returning the exit code lets callers end with a single return statement.
int fail(cliIO& io, const cliFailure& f) {
  io.out += cliErrorLine(f.code, f.message);
  return f.exit;
}

cliFailure usage(std::string message) { return {kInvalidRequest, std::move(message), 5}; }

// Reads standard input to its end, at most limit bytes; nullopt on a read error or more.
std::optional<std::string> readAllLimited(int fd, size_t limit) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before any data arrives; that is no failure, so the read
      // is tried again.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    // Checked after the append, so data may pass the limit by up to one buffer before it is
    // refused. Input of exactly limit bytes is accepted.
    if (data.size() > limit) return std::nullopt;
  }
}

// The `call` request from standard input: the agent's object with workspaceRoot filled in.
Result<std::string> readCallRequest(cliIO& io, cliFailure& failure) {
  auto text = readAllLimited(io.stdin_fd, kCLIMaxBytes);
  if (!text) {
    failure = {kInvalidJSON, "无法读取请求 JSON", 5};
    return Fail("");
  }
  // The scan keeps each member's value as JSON text, so the members the tool does not care about
  // can be written back without being interpreted here.
  rawJSONObject request = scanRawJSONObject(*text);
  switch (request.kind) {
    case rawJSONKind::kInvalid:
    case rawJSONKind::kNotObject:
      failure = {kInvalidJSON, "请求 JSON 无效", 5};
      return Fail("");
    case rawJSONKind::kNull:
      failure = usage("请求必须是 JSON 对象");
      return Fail("");
    case rawJSONKind::kObject:
      break;
  }
  // Stays true when the member is absent. A blank string such as "  " also counts as unset, while
  // a root with any other text is left as the agent gave it.
  bool fill = true;
  if (auto it = request.members.find("workspaceRoot"); it != request.members.end()) {
    auto root = decodeJSONStringLiteral(it->second);
    if (!root) {
      failure = usage("workspaceRoot 必须是字符串");
      return Fail("");
    }
    fill = TrimSpace(*root).empty();
  }
  // Members hold JSON text, so the folder must be encoded first: /home/a is stored with its
  // quotes. When the working folder is unknown the request goes out unfilled.
  if (fill && !io.cwd.empty()) request.members["workspaceRoot"] = EncodeJSON(json(io.cwd), -1);
  return encodeRawJSONObject(request.members);
}

// The reply's fields the tool reads; nullopt when the body is not such a record.
struct agentReply {
  int64_t schemaVersion = 0;
  bool ok = false;
  // An error object without a code gives an empty string here, not nullopt, which still marks the
  // reply as carrying an error.
  std::optional<std::string> errorCode;  // set when there is an error object
};

// Absent and null fields keep their defaults, while a field of the wrong kind rejects the whole
// body. A body of null therefore passes here with schemaVersion 0 and is then turned away by the
// version check in requestAndPrint.
std::optional<agentReply> parseReply(std::string_view body) {
  auto parsed = ParseJSON(body);
  if (!parsed) return std::nullopt;
  agentReply r;
  if (parsed->is_null()) return r;
  if (!parsed->is_object()) return std::nullopt;
  if (auto it = parsed->find("schemaVersion"); it != parsed->end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    // An unsigned value above INT64_MAX would change its value in the signed conversion below, so
    // it is refused first.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
    r.schemaVersion = it->get<int64_t>();
  }
  if (auto it = parsed->find("ok"); it != parsed->end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    r.ok = it->get<bool>();
  }
  if (auto it = parsed->find("error"); it != parsed->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    std::string code;
    if (auto c = it->find("code"); c != it->end() && !c->is_null()) {
      if (!c->is_string()) return std::nullopt;
      code = c->get<std::string>();
    }
    r.errorCode = std::move(code);
  }
  return r;
}

// Judges the exchange by the reply's body alone: the HTTP status is not consulted, and a reply
// that passes the checks is printed whether it reports success or an error.
int requestAndPrint(const agentEndpoint& endpoint, const std::string& method, const std::string& route,
                    const std::optional<std::string>& body, cliIO& io) {
  net::ClientRequest req;
  req.method = method;
  req.url = fmt::format("http://127.0.0.1:{}{}", endpoint.port, route);
  req.headers.Set("Host", fmt::format("127.0.0.1:{}", endpoint.port));
  req.headers.Set("Authorization", "Bearer " + endpoint.token);
  req.headers.Set("Content-Type", "application/json");
  if (body) req.body = *body;
  req.timeout = kExchangeTimeout;
  req.connect_timeout = kExchangeTimeout;
  // Loopback only: a proxy named in the environment would be handed the token.
  req.no_proxy = true;
  // The port may be stale and taken by another user's program: nothing goes to it.
  const int port = endpoint.port;
  // Takes the port by value, so the callback does not depend on the endpoint object. The
  // connection's local port goes along with it to identify this particular connection to the owner
  // check.
  req.before_send = [port](const net::ConnectionEnds& ends) {
    return net::checkLoopbackServerOwner(port, ends.local_port);
  };

  std::string reply;
  bool oversized = false;
  auto res = net::DoStreamingRequest(req, std::function<bool(std::string_view)>([&](std::string_view chunk) {
                                       // Tested before appending, so reply never grows past
                                       // kCLIMaxBytes. The flag records why the transfer was
                                       // stopped.
                                       if (reply.size() + chunk.size() > kCLIMaxBytes) {
                                         oversized = true;
                                         return false;
                                       }
                                       reply.append(chunk);
                                       return true;
                                     }));
  if (!res) return fail(io, {kNotRunning, "Quarnel 未运行或内部服务不可用", 2});
  if (oversized) return fail(io, {kInvalidResponse, "Quarnel 返回了无效响应", 6});
  const std::string trimmed = TrimSpace(reply);
  if (trimmed.empty()) return fail(io, {kInvalidResponse, "Quarnel 返回了空响应", 6});
  auto parsed = parseReply(trimmed);
  if (!parsed) {
    io.err += std::string(kInvalidResponse) + "\n";
    return fail(io, {kInvalidResponse, "Quarnel 返回了无效响应", 6});
  }
  // Checked before anything is printed, so a reply of another version never reaches standard
  // output; only the error line does.
  if (parsed->schemaVersion != 1) {
    io.err += std::string(kBadVersion) + "\n";
    return fail(io, {kBadVersion, "Quarnel 返回了不受支持的协议版本", 6});
  }
  io.out += trimmed + "\n";
  // A true ok decides the outcome even if an error object is present. With ok false, the error
  // code picks the exit code, and a reply with no error object ends in 6.
  if (parsed->ok) return 0;
  if (parsed->errorCode) {
    io.err += *parsed->errorCode + "\n";
    return exitCodeOfErrorCode(*parsed->errorCode);
  }
  return 6;
}

// The options of discover and context from the third argument on: --json is skipped, each
// named option takes the next argument (not one beginning with "--"), a later one replacing
// an earlier one.
Result<std::map<std::string, std::string>> readOptions(const std::vector<std::string>& args,
                                                       const std::vector<std::string>& names,
                                                       const std::string& command, cliFailure& failure) {
  std::map<std::string, std::string> values;
  // Starts at 2 because the first two arguments are "agent" and the command itself.
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") continue;
    if (std::find(names.begin(), names.end(), a) != names.end()) {
      // Refusing a value that begins with "--" keeps a forgotten value from swallowing the next
      // option: "--instance --json" fails instead of naming an instance "--json". An empty
      // argument is accepted as a value.
      if (i + 1 >= args.size() || HasPrefix(args[i + 1], "--")) {
        failure = usage(a + " 缺少值");
        return Fail("");
      }
      values[a] = args[++i];
      continue;
    }
    failure = usage(command + " 参数无效");
    return Fail("");
  }
  return values;
}

// Looks at every argument after the command, so --json may stand before or after the other
// options.
bool hasJSONFlag(const std::vector<std::string>& args) {
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--json") return true;
  }
  return false;
}

}  // namespace

// Fields that are missing or null keep the defaults of agentEndpoint, 0 or empty, and each of
// those defaults fails the range check at the end. A missing field thus needs no check of its own.
Result<agentEndpoint> readEndpoint(const std::string& home) {
  if (home.empty()) return Fail("no home folder");
  auto text = ReadFile(path::Join({home, ".quar-nel", "agent", "endpoint.json"}));
  if (!text) return Fail(text.error());
  auto parsed = ParseJSON(*text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail("the endpoint file is not an object");
  agentEndpoint e;
  try {
    auto intField = [&](const char* key, int& out) {
      if (auto it = parsed->find(key); it != parsed->end() && !it->is_null()) {
        // The exception carries the field's name, which the handler below puts into the error
        // text; it does not leave this function.
        if (!it->is_number_integer()) throw std::invalid_argument(key);
        out = it->get<int>();
      }
    };
    auto textField = [&](const char* key, std::string& out) {
      if (auto it = parsed->find(key); it != parsed->end() && !it->is_null()) {
        if (!it->is_string()) throw std::invalid_argument(key);
        out = it->get<std::string>();
      }
    };
    intField("protocolVersion", e.protocolVersion);
    intField("port", e.port);
    intField("pid", e.pid);
    textField("startId", e.startId);
    textField("token", e.token);
  } catch (const std::exception& ex) {
    return Fail(fmt::format("the endpoint file's {} is of the wrong kind", ex.what()));
  }
  if (e.protocolVersion != 1 || e.port < 1 || e.port > 65535 || e.pid <= 0 || TrimSpace(e.startId).empty() ||
      TrimSpace(e.token).empty()) {
    return Fail("the endpoint file is not valid");
  }
  return e;
}

// Shares ok, error.code and schemaVersion with the endpoint's replies as parseReply reads them, so
// a consumer can treat both alike.
std::string cliErrorLine(std::string_view code, std::string_view message) {
  json line = {{"cliVersion", kCLIVersion},
               {"error", {{"code", std::string(code)}, {"message", std::string(message)}}},
               {"ok", false},
               {"schemaVersion", 1}};
  return EncodeJSON(line, -1) + "\n";
}

// Matches whole codes exactly. A code in none of the tables, the empty one included, gives 6, so a
// new code that needs another exit code must be added to a table.
int exitCodeOfErrorCode(std::string_view code) {
  static constexpr std::string_view kAccess[] = {"FULL_ACCESS_REQUIRED",       "SSH_HOST_KEY_MISMATCH",
                                                 "SSH_HOST_TRUST_REQUIRED",    "CONNECTOR_APPROVAL_REQUIRED",
                                                 "CONNECTOR_AGENT_UNAUTHORIZED", "CONNECTOR_ACCESS_LEVEL_INSUFFICIENT"};
  static constexpr std::string_view kContext[] = {"CONNECTOR_CONTEXT_STALE", "CONNECTOR_CONTEXT_REQUIRED"};
  static constexpr std::string_view kRequest[] = {"CONNECTOR_NOT_FOUND", "CONNECTOR_AGENT_BAD_VERSION",
                                                  "CONNECTOR_AGENT_INVALID_JSON", "CONNECTOR_AGENT_INVALID_REQUEST",
                                                  "CONNECTOR_AGENT_INVALID_WORKSPACE"};
  for (auto c : kAccess) {
    if (code == c) return 3;
  }
  for (auto c : kContext) {
    if (code == c) return 4;
  }
  for (auto c : kRequest) {
    if (code == c) return 5;
  }
  return 6;
}

int runAgentCLI(const std::vector<std::string>& args, cliIO& io) {
  // The size test comes first because both args[0] and args[1] are read right after it.
  if (args.size() < 2 || args[0] != "agent") return fail(io, usage(kCLIUsage));
  const std::string& command = args[1];
  cliFailure failure;
  std::string method = "POST";
  std::string route;
  std::optional<std::string> body;
  if (command == "status") {
    // The exact count refuses extra arguments, since this command does not go through readOptions.
    if (args.size() != 3 || args[2] != "--json") return fail(io, usage("status 需要 --json"));
    method = "GET";
    route = "/v1/status";
  } else if (command == "call") {
    if (args.size() != 3 || args[2] != "--request-stdin") return fail(io, usage("call 需要 --request-stdin"));
    auto request = readCallRequest(io, failure);
    if (!request) return fail(io, failure);
    route = "/v1/call";
    body = std::move(*request);
  } else if (command == "context") {
    if (!hasJSONFlag(args)) return fail(io, usage("context 需要 --json"));
    auto options = readOptions(args, {"--instance"}, "context", failure);
    if (!options) return fail(io, failure);
    // Indexing yields an empty string when the option was not given, so the next check covers both
    // a missing and a blank instance.
    const std::string instance = (*options)["--instance"];
    if (TrimSpace(instance).empty()) return fail(io, usage("context 需要 --instance <id>"));
    route = "/v1/context";
    body = EncodeJSON(json{{"instanceId", instance}, {"schemaVersion", 1}}, -1);
  } else if (command == "discover") {
    if (!hasJSONFlag(args)) return fail(io, usage("discover 需要 --json"));
    auto options = readOptions(args, {"--instance", "--connector"}, "discover", failure);
    if (!options) return fail(io, failure);
    json request = {{"schemaVersion", 1}};
    // Options not given are left out of the request altogether instead of being sent empty.
    if (auto it = options->find("--instance"); it != options->end()) request["instance"] = it->second;
    if (auto it = options->find("--connector"); it != options->end()) request["connector"] = it->second;
    route = "/v1/discover";
    body = EncodeJSON(request, -1);
  } else {
    return fail(io, usage("未知 agent 子命令"));
  }
  auto endpoint = readEndpoint(io.home);
  // A missing, unreadable or invalid endpoint file is reported alike as the program not running;
  // the detail in the Result is not shown.
  if (!endpoint) return fail(io, {kNotRunning, "Quarnel 未运行，请先打开应用", 2});
  return requestAndPrint(*endpoint, method, route, body, io);
}

}  // namespace quarnel::cli
