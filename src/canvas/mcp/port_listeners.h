// The fixed loopback port of the Canvas MCP server and the processes listening on it: who
// listens on a port, whether such a process is a stale copy of this program, ending those
// copies, binding the fixed port (releasing stale copies once), and binding the first free
// port of a small range for preview servers.
//
// None of this takes a service lock, so a caller may bind, end and wait outside its own lock
// and decide under it afterwards.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net/http_server.h"

namespace quarnel::mcp {

inline constexpr std::string_view kCanvasPortInUseCode = "MCP_PORT_IN_USE";

// The fixed port stays taken: the port and the listener process ids in listing order.
struct canvasPortInUseError {
  int Port = 0;
  std::vector<int> PIDs;

  // "Canvas 本地 MCP 固定端口 <port> 已被其他程序占用", or "Canvas 本地 MCP 固定端口已被占用"
  // without a positive port.
  std::string text() const;
  // The record as a failure (code MCP_PORT_IN_USE), from which asCanvasPortInUseError finds
  // it again, also when it is wrapped or joined.
  Error toError() const;
};
std::optional<canvasPortInUseError> asCanvasPortInUseError(const Error& err);

// The ids of the processes listening on the TCP port, in the order "lsof" prints them
// ("lsof -nP -iTCP:<port> -sTCP:LISTEN -t"). lsof ending with a failure status and no error
// output means nobody listens: an empty list. Other failures are returned.
Result<std::vector<int>> canvasListenerPIDs(int port);

// True only for a process of the same user running the same executable as this program
// (its /proc/<pid>/exe names this program's path, also when the file was replaced since,
// or the same file). Never by name alone.
bool canvasProcessLooksLikeQuarnel(int pid);

// True only for a copy of this program (canvasProcessLooksLikeQuarnel) that uses the same
// profile: the HOME of its environment (/proc/<pid>/environ), from which its base folder and
// Canvas folder follow, names the same folder as this process's. A copy of another profile
// (another HOME, whose own single-instance lock is alive), or one whose environment cannot be
// read, is not: it is never ended, and its port counts as taken.
bool canvasProcessIsStaleCopy(int pid);

// Ends one process: SIGTERM, then up to 2 s of checks every 50 ms, then SIGKILL. A process
// that is already gone counts as ended.
Status killCanvasPID(int pid);

// Ends the stale copies of this program listening on the port (canvasProcessIsStaleCopy;
// never this process, never another program or another profile's copy) and returns their ids sorted; waits 220 ms after ending any, so that the
// port is free again. A listing failure ends nothing.
std::vector<int> canvasKillPortListeners(int port);

// Ends the stale copies of this program on a set of ports: the preferred port (20777 for 0
// or below) and every positive further port, each checked once in no defined order. Returns
// the ended ids, positive, without duplicates, ascending. `killPort` ends the copies on one
// port (canvasKillPortListeners unless a caller stands in its own).
std::vector<int> releaseStaleCanvasPorts(int preferredPort, const std::vector<int>& furtherPorts,
                                         const std::function<std::vector<int>(int)>& killPort = canvasKillPortListeners);

// "released stale canvas listeners: 7,41" with the ids in the given order, or "" for none.
std::string formatCanvasKilledPIDs(const std::vector<int>& pids);

// Binds 127.0.0.1:<port> (20777 for a port of 0 or below). When the port is in use, ends the
// stale copies of this program on it and, when any was ended, binds once more. A port that
// stays taken fails with canvasPortInUseError {port, the listeners found}; every other
// failure is returned unchanged.
Result<net::TcpListener> listenCanvasMCPFixedLocal(int port);

// Binds the first free port of 127.0.0.1:<base> .. <base>+19 (20777 for a base of 0 or
// below), never above 65535; "Canvas 本地 MCP 没有可用端口" when none binds.
Result<net::TcpListener> listenCanvasLocal(int basePort);

}  // namespace quarnel::mcp
