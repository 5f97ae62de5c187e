/*
 * Runs pb_node as a child process and talks to it over pipes, one JSON value a line. A reader
 * thread splits the child's output and appends answers and events alike to lines_ under mu_, then
 * wakes the waiters. Call and WaitEvent search that list; entries are never removed, so an index
 * once returned stays valid. The constructor returns after the ready line, the end of output or 60
 * seconds, so ok() must be checked before the first Call. The child's end shows as end of output,
 * which releases the waiters.
 */
#include "pb_node_driver.h"

#include "bridge_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace quarnel::phone_bridge::testing {

PbNode::PbNode(Options options) {
  proc::SpawnOptions o;
  o.argv = options.execPrefix;
  o.argv.push_back(QUARNEL_PB_NODE);
  for (const auto& extra : std::vector<std::string>{"--base", options.base, "--listen", options.listen}) o.argv.push_back(extra);
  // In the host's namespace the responder takes a loopback port of its own.
  if (options.discoveryPort > 0 || options.execPrefix.empty()) {
    o.argv.push_back("--discovery-port");
    o.argv.push_back(std::to_string(options.discoveryPort > 0 ? options.discoveryPort : FreeUdpPort()));
  }
  if (options.scanRequestMs > 0) {
    o.argv.push_back("--scan-request-ms");
    o.argv.push_back(std::to_string(options.scanRequestMs));
  }
  if (!options.interfacesFile.empty()) {
    o.argv.push_back("--interfaces");
    o.argv.push_back(options.interfacesFile);
  }
  // With a prefix, the program started is the prefix's first entry, and pb_node is an argument to
  // it.
  o.path = o.argv.front();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The inherited HOME is left out so that the one added below is the only one.
    if (std::string_view(*e).starts_with("HOME=")) continue;
    env.emplace_back(*e);
  }
  env.push_back("HOME=" + options.home);
  for (const auto& e : options.env) env.push_back(e);
  o.env = env;
  o.stdin_mode = proc::Stdio::kPipe;
  o.stdout_mode = proc::Stdio::kPipe;
  o.stderr_mode = proc::Stdio::kInherit;
  auto child = proc::Spawn(o);
  if (!child) return;
  child_ = std::move(*child);
  reader_ = std::thread([this] { readLoop(); });
  // Events of the start (an enabled bridge starts its server) may come before the ready line.
  auto sawReady = [&] {
    for (const auto& l : lines_) {
      // Lines that were not valid JSON are in the list too, and value() would throw on them, hence
      // the is_object test.
      if (l.is_object() && l.value("ready", false)) return true;
    }
    return false;
  };
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(60), [&] { return eof_ || sawReady(); });
  ready_ = sawReady();
}

PbNode::~PbNode() {
  if (child_.pid() > 0 && !killed_) {
    // Call would wait up to 120 seconds on a process that never became ready, so that one is ended
    // by closing its input.
    if (ready_) (void)Call("close");
    ::close(child_.stdin_fd());
    auto ended = child_.WaitFor(std::chrono::seconds(60));
    if (!ended || !*ended) {
      (void)proc::SignalGroup(child_.pid(), SIGKILL);
      (void)child_.Wait();
    }
  }
  if (reader_.joinable()) reader_.join();
}

void PbNode::Kill() {
  if (child_.pid() <= 0) return;
  (void)proc::SignalGroup(child_.pid(), SIGKILL);
  (void)child_.Wait();
  ready_ = false;
  // Keeps the destructor from closing and waiting for a process that was already reaped. The
  // reader thread is still joined there.
  killed_ = true;
}

void PbNode::readLoop() {
  std::string buf;
  char chunk[4096];
  while (true) {
    const ssize_t n = ::read(child_.stdout_fd(), chunk, sizeof(chunk));
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    // One read can bring half a line or several. Whole lines are taken off the front, and the rest
    // stays in buf for the next read.
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      json line = json::parse(buf.substr(0, nl), nullptr, false);
      buf.erase(0, nl + 1);
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

// Each call gets a new id, so a late answer to an earlier call is not taken for this one. A null
// value comes back when the write falls short, the output ends or 120 seconds pass.
json PbNode::Call(const std::string& op, json fields) {
  const int id = nextID_++;
  fields["id"] = id;
  fields["op"] = op;
  std::string line = fields.dump() + "\n";
  if (::write(child_.stdin_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return json();
  std::unique_lock lock(mu_);
  json answer;
  cv_.wait_for(lock, std::chrono::seconds(120), [&] {
    for (const auto& l : lines_) {
      if (l.is_object() && l.value("id", json()) == json(id)) {
        answer = l;
        return true;
      }
    }
    return eof_;
  });
  return answer;
}

std::optional<std::pair<size_t, json>> PbNode::WaitEvent(const std::string& name, size_t after,
                                                         std::chrono::seconds wait) {
  std::unique_lock lock(mu_);
  std::optional<std::pair<size_t, json>> found;
  cv_.wait_for(lock, wait, [&] {
    // The search includes index after itself. To find a later event, pass the returned index plus
    // one.
    for (size_t i = after; i < lines_.size(); ++i) {
      if (lines_[i].is_object() && lines_[i].value("event", "") == name) {
        found = std::make_pair(i, lines_[i]["payload"]);
        return true;
      }
    }
    return eof_;
  });
  return found;
}

std::vector<json> PbNode::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

}  // namespace quarnel::phone_bridge::testing
