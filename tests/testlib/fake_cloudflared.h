// A stand-in for the cloudflared tunnel client: a bash script that answers "--version" like
// the real client and, for "tunnel ... run", behaves as the environment variable
// FAKE_CLOUDFLARED_MODE says:
//   sleep     runs until it is signalled (the default);
//   fail      prints two lines, the last one an error, and exits with status 1;
//   exit0     prints a line and exits with status 0;
//   trapterm  starts a group member that ignores the terminate signal and waits;
//   escape    starts a process in a session of its own that keeps the output open.
// With FAKE_CLOUDFLARED_RECORD set it first writes its arguments, "--", TUNNEL_TOKEN,
// NO_COLOR and its pid to that file; FAKE_CLOUDFLARED_CHILD_PID names the file that receives
// the pid of the extra process of "trapterm" and "escape". FAKE_CLOUDFLARED_VERSION_SLEEP
// makes "--version" sleep that many seconds first. The programs it needs are written into it
// as absolute paths, so it also works with a PATH that holds nothing.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/net/http_server.h"
#include "base/process.h"
#include "testlib/test_support.h"

namespace quarnel::testing {

// The absolute path of a program the fake needs (from PATH, or the system's folders when a
// test has replaced PATH); a failed test when it is missing.
inline std::string RequiredProgram(const std::string& name) {
  auto found = LookPath(name);
  if (!found) found = LookPath(name, std::string_view("/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"));
  EXPECT_TRUE(found.has_value()) << name << " is needed by the fake tunnel client";
  return found ? *found : "/nonexistent/" + name;
}

// The script text; `versionLine` is what "--version" prints.
inline std::string FakeCloudflaredScript(const std::string& versionLine = "cloudflared version 2025.1.0 (built 2025-01-06-1200 UTC)") {
  const std::string bash = RequiredProgram("bash");
  const std::string sleep = RequiredProgram("sleep");
  const std::string setsid = RequiredProgram("setsid");
  const std::string mv = RequiredProgram("mv");
  return fmt::format(R"SH(#!{bash}
if [ "$1" = "--version" ]; then
  if [ -n "$FAKE_CLOUDFLARED_VERSION_SLEEP" ]; then {sleep} "$FAKE_CLOUDFLARED_VERSION_SLEEP"; fi
  echo "{version}"
  exit 0
fi
if [ -n "$FAKE_CLOUDFLARED_RECORD" ]; then
  {{ printf '%s\n' "$@"; echo "--"; echo "TUNNEL_TOKEN=$TUNNEL_TOKEN"; echo "NO_COLOR=$NO_COLOR"; echo "PID=$$"; }} > "$FAKE_CLOUDFLARED_RECORD.tmp"
  {mv} "$FAKE_CLOUDFLARED_RECORD.tmp" "$FAKE_CLOUDFLARED_RECORD"
fi
case "${{FAKE_CLOUDFLARED_MODE:-sleep}}" in
  fail)
    echo "INF Starting tunnel"
    echo "ERR Unauthorized: Invalid tunnel secret" >&2
    exit 1 ;;
  exit0)
    echo "INF Tunnel server stopped"
    exit 0 ;;
  trapterm)
    {bash} -c 'trap "" TERM; echo $$ > "$FAKE_CLOUDFLARED_CHILD_PID"; while :; do {sleep} 0.1; done' &
    wait ;;
  escape)
    {setsid} {bash} -c 'echo $$ > "$FAKE_CLOUDFLARED_CHILD_PID"; exec {sleep} 30' &
    wait ;;
  *)
    exec {sleep} 300 ;;
esac
)SH",
                     fmt::arg("bash", bash), fmt::arg("sleep", sleep), fmt::arg("setsid", setsid),
                     fmt::arg("mv", mv), fmt::arg("version", versionLine));
}

// Writes the fake to `path` with mode 0755.
inline void WriteFakeCloudflared(const std::string& path, const std::string& script = FakeCloudflaredScript()) {
  WriteFileOrDie(path, script);
  ::chmod(path.c_str(), 0755);
}

// A gzip-compressed tar made by the system's tar from a folder that holds "pkg/",
// "pkg/bin/" and the executable "pkg/bin/<name>", in that order: directory entries first.
inline std::string MakeReleaseTgz(const std::string& workDir, const std::string& executableContent,
                                  const std::string& name = "cloudflared-release") {
  const std::string tree = workDir + "/tree";
  WriteFileOrDie(tree + "/pkg/bin/" + name, executableContent);
  ::chmod((tree + "/pkg/bin/" + name).c_str(), 0755);
  const std::string archive = workDir + "/release.tgz";
  ProcessOptions opts;
  opts.program = RequiredProgram("tar");
  opts.args = {"czf", archive, "-C", tree, "pkg"};
  auto outcome = RunProcessOutput(opts);
  EXPECT_TRUE(outcome.status.has_value()) << outcome.output;
  return ReadFileOrEmpty(archive);
}

// A loopback HTTP server that serves fixed bodies by path ("/redirect/<p>" answers 302 to
// "/<p>"); any other path is 404. It counts requests and the most that ran at once, and can
// hold each answer for a while.
class FakeReleaseServer {
 public:
  FakeReleaseServer() {
    auto server = net::HttpServer::Listen({}, [this](const net::HttpRequest& req, net::ResponseWriter& w) {
      const int now = ++active_;
      int seen = maxActive_.load();
      while (now > seen && !maxActive_.compare_exchange_weak(seen, now)) {
      }
      ++requests_;
      if (delayMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_.load()));
      std::string body;
      bool found = false;
      {
        std::lock_guard lock(mu_);
        if (auto it = files_.find(req.path); it != files_.end()) {
          body = it->second;
          found = true;
        }
      }
      // A request counts as running until its answer is ready to go: a client that has read
      // the answer may send its next request before this thread returns from the send.
      --active_;
      if (req.path.rfind("/redirect/", 0) == 0) {
        net::HttpResponse r = net::HttpResponse::Text(302, "");
        r.headers.Set("Location", req.path.substr(9));
        (void)w.Send(r);
      } else if (found) {
        (void)w.Send(net::HttpResponse::Text(200, body, "application/octet-stream"));
      } else {
        (void)w.Send(net::HttpResponse::Text(404, "not found"));
      }
    });
    EXPECT_TRUE(server.has_value()) << (server ? "" : server.error().text());
    if (server) {
      server_ = std::move(*server);
      server_->Start();
    }
  }

  void Serve(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(body);
  }
  std::string URL(const std::string& path) const { return server_ ? server_->BaseURL() + path : ""; }
  int requests() const { return requests_.load(); }
  int maxActive() const { return maxActive_.load(); }
  void setDelay(std::chrono::milliseconds d) { delayMs_ = d.count(); }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::atomic<int> requests_{0};
  std::atomic<int> active_{0};
  std::atomic<int> maxActive_{0};
  std::atomic<long long> delayMs_{0};
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace quarnel::testing
