// Which cloudflared the managed tunnel runs (the managed copy under the Canvas root, else
// the one on the command search path), its version, whether any cloudflared process runs on
// the machine, and a cached snapshot of these for the live MCP status. The probes start
// child processes with short time-outs, so they run outside the Canvas lock; the status
// reads only the cached snapshot.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel::mcp {

// Time allowed to "cloudflared --version" and to the process search.
inline constexpr std::chrono::milliseconds kCanvasCloudflareVersionTimeout{2000};
inline constexpr std::chrono::milliseconds kCanvasCloudflareProcessProbeTimeout{1500};
// Bytes of the executable searched for its version text when it cannot be run.
inline constexpr size_t kCanvasCloudflareVersionScanBytes = 65536;

// The version the executable prints for "--version" (first line, trimmed, taken whole), run
// in its own process group for at most 2 s; when that fails, times out or prints nothing,
// the version text found inside the file. Empty when neither gives one.
std::string canvasCloudflareVersion(const std::string& executable);

// The first "cloudflared version <letters, digits, . _ + ->" (any case) within the file's
// first 65,536 bytes, trimmed; empty when there is none or the file cannot be read.
std::string canvasCloudflareVersionFromFile(const std::string& executable);

struct CanvasCloudflareBinary {
  std::string path;
  std::string version;  // may be empty; the executable stays usable
};

// The managed executable when it exists and is not a directory, else the first
// "cloudflared" on the command search path (the search's error when there is none), with its
// probed version.
Result<CanvasCloudflareBinary> canvasCloudflareBinaryStatus(std::string_view root);

// True when "pgrep -fl cloudflared" (1.5 s at most) succeeds and prints anything but white
// space: a tunnel client runs somewhere on the machine.
bool canvasCloudflareProcessDetected();

// What the live status shows of the tunnel client, as last probed.
struct CanvasCloudflareProbeSnapshot {
  bool probed = false;           // false until the first refresh
  bool installed = false;        // an executable was found
  std::string binaryPath;
  std::string version;
  bool processDetected = false;  // "pgrep" saw a cloudflared process
  std::chrono::system_clock::time_point probedAt{};
};

// Holds the last probe of the executable and of running processes. Refresh runs the probes
// (child processes, up to about 3.5 s) without any lock of the caller's; Snapshot only copies
// under a lock of its own, so it may be read under the Canvas lock.
class canvasCloudflareProbeCache {
 public:
  // Probes now and stores the result; returns it.
  CanvasCloudflareProbeSnapshot Refresh(std::string_view root);
  CanvasCloudflareProbeSnapshot Snapshot() const;
  // Stores a result made elsewhere (the install knows the executable it just placed).
  void Store(CanvasCloudflareProbeSnapshot snapshot);

 private:
  mutable std::mutex mu_;
  CanvasCloudflareProbeSnapshot snapshot_;  // guarded by mu_
};

}  // namespace quarnel::mcp
