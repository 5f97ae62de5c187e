// A test host outside this machine's loopback: a network namespace of the test's own,
// joined to the test's namespace by a veth pair with private addresses used only between the two, with
// a TCP server and a UDP receiver of its own.
#pragma once

#include <net/if.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/spawn.h"
#include "testlib/netns_support.h"

namespace quarnel::testing {

// Reads one line (without its line feed) from a descriptor, byte by byte.
std::string readLineFrom(int fd);

class OutsideHost {
 public:
  // Only inside InOwnNetwork(): the pair's end on "this machine" then lives in the test's own
  // namespace, where no other test's browser sees it come and go.
  OutsideHost() {
    if (!RunsInOwnNetwork()) {
      ADD_FAILURE() << "an OutsideHost is made only in a test that runs InOwnNetwork() first";
      return;
    }
    const int tag = static_cast<int>(::getpid() % 250);
    hostIf_ = "qsh" + std::to_string(::getpid());
    hostAddr_ = "10.254." + std::to_string(tag) + ".1";
    addr_ = "10.254." + std::to_string(tag) + ".2";
    ok_ = ns_.ok() && ns_.ConnectVethToHost(hostIf_, hostAddr_ + "/30", addr_ + "/30");
  }
  ~OutsideHost() {
    if (server_.pid() > 0) {
      (void)proc::SignalGroup(server_.pid(), SIGKILL);
      (void)server_.Wait();
    }
  }
  bool ok() const { return ok_; }
  // Empty when the host is ready, else why it could not be made (for REQUIRE_COMPONENT).
  std::string why() const {
    return ok_ ? std::string() : "cannot create a network namespace for the outside test host";
  }
  const std::string& addr() const { return addr_; }

  // This machine's end of the veth pair (the interface through which the test host is
  // reached).
  unsigned hostIfIndex() const { return ::if_nametoindex(hostIf_.c_str()); }

  // Starts a TCP server (sends "outside" to each client) and a UDP receiver (prints each
  // datagram as a line "udp:TEXT") on `port` in the namespace; returns once both listen and
  // the TCP server answers this machine. A veth pair drops what is sent before the kernel
  // has activated both ends, which under load can outlast a connect's ARP retries.
  bool serve(int port) {
    auto child = spawnInside({"/usr/bin/python3", "-c",
                              "import socket,sys,threading\n"
                              "p=int(sys.argv[1])\n"
                              "t=socket.socket(); t.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                              "t.bind(('0.0.0.0',p)); t.listen(8)\n"
                              "u=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); u.bind(('0.0.0.0',p))\n"
                              "def udp():\n"
                              "  while True:\n"
                              "    d,_=u.recvfrom(100); print('udp:'+d.decode(),flush=True)\n"
                              "threading.Thread(target=udp,daemon=True).start()\n"
                              "print('ready',flush=True)\n"
                              "while True:\n"
                              "  c,_=t.accept(); c.sendall(b'outside'); c.close()\n",
                              std::to_string(port)});
    if (!child) return false;
    server_ = std::move(*child);
    return readLine() == "ready" && awaitReachable(port);
  }
  std::string readLine() { return readLineFrom(server_.stdout_fd()); }

  // Starts a program inside the namespace (in a process group of its own) with its standard
  // output on a pipe; the caller ends it.
  Result<proc::Child> spawnInside(const std::vector<std::string>& words) {
    proc::SpawnOptions o;
    o.argv = ns_.ExecPrefix();
    o.argv.insert(o.argv.end(), words.begin(), words.end());
    o.path = o.argv.front();
    o.stdout_mode = proc::Stdio::kPipe;
    o.stderr_mode = proc::Stdio::kNull;
    return proc::Spawn(o);
  }

  // From inside the namespace: connects to this machine's address on the veth pair and
  // reads what the server sends ("refused" when the connect fails).
  std::string probeHost(int port) {
    auto child = spawnInside({"/usr/bin/python3", "-c",
                              "import socket,sys\n"
                              "s=socket.socket(); s.settimeout(5)\n"
                              "try:\n"
                              "  s.connect((sys.argv[1],int(sys.argv[2]))); print(s.recv(100).decode())\n"
                              "except OSError: print('refused')\n",
                              hostAddr_, std::to_string(port)});
    if (!child) return "<spawn failed>";
    std::string line = readLineFrom(child->stdout_fd());
    (void)child->Wait();
    return line;
  }

 private:
  // Connects to the TCP server until it answers "outside" (20 s at most).
  bool awaitReachable(int port) const;

  testing::NetNamespace ns_;
  std::string hostIf_, hostAddr_, addr_;
  bool ok_ = false;
  proc::Child server_;
};

}  // namespace quarnel::testing
