// The command-line tool through which a local agent reaches the connectors of the running
// desktop program: one request per run to the loopback agent endpoint that the program
// announces in "~/.quar-nel/agent/endpoint.json", the endpoint's JSON reply copied to
// standard output, and an exit code that sorts the outcome:
//   0 ok; 2 the program is not running or cannot be reached; 3 an access the user must grant;
//   4 a stale or missing context receipt; 5 a usage or request error; 6 anything else.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::cli {

inline constexpr const char* kCLIVersion = "1.8.2";
// The largest request read from standard input and the largest reply read from the endpoint.
inline constexpr size_t kCLIMaxBytes = 2u << 20;
// What the usage line names: the tool is installed on the command path as "quarnel".
inline constexpr const char* kCLIUsage = "usage: quarnel agent status|discover|context|call";

// The announcement of the running program's endpoint.
struct agentEndpoint {
  int protocolVersion = 0;
  int port = 0;
  int pid = 0;
  std::string startId;
  std::string token;
};

// The endpoint file under the home folder, read and checked (protocol 1, a port in 1..65535,
// a pid above 0, a start id and a token that are not blank).
Result<agentEndpoint> readEndpoint(const std::string& home);

// One error line of the tool: {"cliVersion","error":{"code","message"},"ok":false,
// "schemaVersion":1}, compact, "<>&" escaped, ended by a line feed.
std::string cliErrorLine(std::string_view code, std::string_view message);

// The exit code of a reply's error code.
int exitCodeOfErrorCode(std::string_view code);

// Where a run reads and writes.
struct cliIO {
  int stdin_fd = 0;
  std::string out;  // standard output
  std::string err;  // standard error
  std::string home;  // the user's home folder ("" when unknown)
  std::string cwd;   // the working folder ("" when unknown)
};

// Runs one command line (the arguments after the program name); the exit code.
int runAgentCLI(const std::vector<std::string>& args, cliIO& io);

}  // namespace quarnel::cli
