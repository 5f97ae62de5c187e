// The Studio preview of a Canvas: Remotion's own Studio on a loopback port nobody is given,
// and in front of it a loopback reverse proxy that accepts only its own Host and Origin (so
// a web page reached through DNS rebinding cannot drive the Studio), whose address is the
// preview URL.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/net/backend_transport.h"
#include "base/net/reverse_proxy.h"
#include "base/net/stream_server.h"
#include "base/paths.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "base/time.h"
#include "commands/sandbox.h"
#include "connectors/connector_manager.h"
#include "connectors/media_runtime.h"
#include "connectors/remotion/remotion_project.h"
#include "connectors/remotion/remotion_provider.h"

namespace quarnel::connectors {

namespace {

// One connection attempt to 127.0.0.1:port within the time-out.
bool loopbackAnswers(int port, std::chrono::milliseconds timeout) {
  UniqueFD fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// Reads a stream it owns to its end, throwing the bytes away, then closes it.
void discard(int fd) {
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(fd);
}

// A path as one word of NODE_OPTIONS: in double quotes, with quotes and backslashes escaped.
std::string nodeOptionsQuoted(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

ordered_json previewAnswer(const canvasRemotionPreview& preview, bool withRunning) {
  ordered_json answer{{"ok", true}};
  if (withRunning) answer["running"] = true;
  answer["url"] = preview.URL;
  answer["port"] = preview.Port;
  answer["startedAt"] = preview.StartedAt;
  answer["projectDirectory"] = preview.ProjectDirectory;
  return answer;
}

// What the Studio sees of a request the proxy admitted: its own Host and Origin (its write
// calls refuse another origin), and a Referer of its own or none.
void presentStudioOrigin(net::OutRequest& out, std::string_view proxyOrigin, std::string_view studioOrigin) {
  out.host = std::string(studioOrigin.substr(std::string_view("http://").size()));
  if (out.headers.Has("Origin")) out.headers.Set("Origin", std::string(studioOrigin));
  const std::string referer = out.headers.Get("Referer");
  if (referer.empty()) return;
  const bool ours = referer == proxyOrigin ||
                    (HasPrefix(referer, proxyOrigin) && (referer[proxyOrigin.size()] == '/' ||
                                                         referer[proxyOrigin.size()] == '?' ||
                                                         referer[proxyOrigin.size()] == '#'));
  if (ours) {
    out.headers.Set("Referer", std::string(studioOrigin) + referer.substr(proxyOrigin.size()));
  } else {
    out.headers.Del("Referer");
  }
}

// The proxy in front of a Studio: only requests for its own loopback address pass, and those
// reach the Studio as if its own page had made them.
Result<std::shared_ptr<net::StreamServer>> startStudioProxy(int studioPort, int& proxyPort) {
  auto listener = net::ListenTCP("127.0.0.1", 0);
  if (!listener) return Fail(listener.error());
  proxyPort = net::BoundPort(listener->get());
  const std::string self = "127.0.0.1:" + std::to_string(proxyPort);
  auto transport = std::make_shared<net::BackendTransport>();
  auto options = std::make_shared<net::ReverseProxyOptions>();
  options->transport = transport.get();
  options->address = "127.0.0.1:" + std::to_string(studioPort);
  options->rewrite = [proxyOrigin = "http://" + self, studioOrigin = "http://" + options->address](
                         net::OutRequest& out, const net::ProxyRequest&) {
    presentStudioOrigin(out, proxyOrigin, studioOrigin);
  };
  auto handler = [self, transport, options](const net::ProxyRequest& r, net::ProxyResponseWriter& w) {
    const std::string origin = r.headers.Get("Origin");
    if (r.host != self || (!origin.empty() && origin != "http://" + self)) {
      net::WriteTextError(w, 403, "Forbidden Remotion Studio origin");
      return;
    }
    net::ServeReverseProxy(*options, r, w);
  };
  std::vector<UniqueFD> listeners;
  listeners.push_back(std::move(*listener));
  auto server = net::StreamServer::Serve(std::move(listeners), {}, handler);
  if (!server) return Fail(server.error());
  return std::shared_ptr<net::StreamServer>(std::move(*server));
}

}  // namespace

// A running Studio: its process, drained and waited for by tasks of its own, and its proxy.
struct canvasRemotionStudio {
  proc::Child child;
  std::shared_ptr<net::StreamServer> proxy;
};

Result<ordered_json> canvasRemotionProvider::previewStart(const CancelToken& cancel,
                                                          const CanvasConnectorToolCallContext& project,
                                                          std::string_view projectDirectory,
                                                          std::string_view entryPoint) {
  std::shared_lock deps(depsMu_);
  auto ws = remotionWorkspace(project, projectDirectory);
  if (!ws) return Fail(ws.error());
  auto entry = remotionEntry(ws->absolutePath, entryPoint);
  if (!entry) return Fail(entry.error());

  std::lock_guard lock(previewMu_);
  if (closed_) return Fail("Remotion Connector 已关闭");
  if (auto it = previews_.find(project.CanvasID); it != previews_.end() && commands::ProcessTreeAlive(it->second.pid)) {
    return previewAnswer(it->second, false);
  }

  auto pickedPort = net::PickChildPort();
  if (!pickedPort) return Fail(pickedPort.error());
  const int studioPort = *pickedPort;
  const std::string root = manager_.rootDir();
  const std::string cli = path::Join({remotionNodeModulesDir(root), "@remotion", "cli", "remotion-cli.js"});
  if (!canvasConnectorRegularFile(cli)) return Fail("Remotion 运行时缺少 @remotion/cli");
  auto browser = ensureBrowser(cancel);
  if (!browser) return Fail(browser.error());

  proc::SpawnOptions spawn;
  spawn.path = remotionNodePath(root);
  spawn.argv = {spawn.path,  "--require", remotionStudioPreloadPath(root),
                cli,         "studio",    *entry,
                "--port",    std::to_string(studioPort),
                "--no-open", "--ipv4",    "--force-new",
                "--bundle-cache=false",   "--browser-executable", *browser};
  // Node programs the Studio starts load the preload too (a worker thread of the Studio does
  // by itself), so none of them listens beyond the loopback address either.
  std::vector<std::string> env = remotionEnvironment(ws->absolutePath);
  std::erase_if(env, [](const std::string& kv) { return kv.starts_with("NODE_OPTIONS="); });
  env.push_back("NODE_OPTIONS=--require " + nodeOptionsQuoted(remotionStudioPreloadPath(root)));
  spawn.env = std::move(env);
  spawn.cwd = ws->absolutePath;
  spawn.new_session = true;
  spawn.stdin_mode = proc::Stdio::kNull;
  spawn.stdout_mode = proc::Stdio::kPipe;
  spawn.stderr_mode = proc::Stdio::kPipe;
  auto started = proc::Spawn(spawn);
  if (!started) return Fail(started.error());
  auto studio = std::make_shared<canvasRemotionStudio>();
  studio->child = std::move(*started);
  const int pid = studio->child.pid();
  std::thread(discard, studio->child.ReleaseStdout()).detach();
  std::thread(discard, studio->child.ReleaseStderr()).detach();
  // Ends a Studio that is not kept: its group killed and the process reaped.
  auto abandon = [&] {
    (void)commands::TerminateProcessTree(pid, true);
    (void)studio->child.Wait();
  };

  const auto deadline = std::chrono::steady_clock::now() + options_.studioReadyTimeout;
  for (;;) {
    if (loopbackAnswers(studioPort, options_.studioConnectTimeout)) break;
    // The Studio is reaped here first, so that a zombie does not keep its group alive.
    auto ended = studio->child.WaitFor(std::chrono::milliseconds(0));
    if (ended && ended->has_value() && !commands::ProcessTreeAlive(pid)) {
      abandon();
      return Fail("Remotion Studio 启动失败");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      abandon();
      return Fail("Remotion Studio 启动超时");
    }
    std::this_thread::sleep_for(options_.studioPollInterval);
  }

  int proxyPort = 0;
  auto proxy = startStudioProxy(studioPort, proxyPort);
  if (!proxy) {
    abandon();
    return Fail(proxy.error());
  }
  studio->proxy = *proxy;
  canvasRemotionPreview preview;
  preview.CanvasID = project.CanvasID;
  preview.ProjectDirectory = ws->relativePath;
  preview.URL = "http://127.0.0.1:" + std::to_string(proxyPort);
  preview.Port = proxyPort;
  preview.StudioPort = studioPort;
  preview.StartedAt = FormatRFC3339Nano(std::chrono::system_clock::now());
  preview.pid = pid;
  previews_[project.CanvasID] = preview;

  // The waiter forgets the preview when its Studio exits, unless another took its place.
  std::shared_ptr<lifetime> life = lifetime_;
  std::thread([life, studio, canvasID = project.CanvasID, pid] {
    (void)studio->child.Wait();
    studio->proxy->Close();
    std::shared_lock alive(life->mu);
    if (life->provider == nullptr) return;
    std::lock_guard l(life->provider->previewMu_);
    auto& previews = life->provider->previews_;
    if (auto it = previews.find(canvasID); it != previews.end() && it->second.pid == pid) previews.erase(it);
  }).detach();
  return previewAnswer(preview, false);
}

ordered_json canvasRemotionProvider::previewStatus(std::string_view canvasID) {
  std::lock_guard lock(previewMu_);
  auto it = previews_.find(canvasID);
  if (it == previews_.end() || !commands::ProcessTreeAlive(it->second.pid)) {
    if (it != previews_.end()) previews_.erase(it);
    return ordered_json{{"ok", true}, {"running", false}};
  }
  return previewAnswer(it->second, true);
}

}  // namespace quarnel::connectors
