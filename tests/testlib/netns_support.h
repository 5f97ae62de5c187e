// Network namespaces that a test makes for itself, so that address selection, broadcasts and
// peer links run on real interfaces without a packet reaching the machine's own network.
// Everything is made with iproute2 ("ip") and removed when the object goes.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quarnel::testing {

// Runs the current test again in a child process whose network namespace is its own (with
// only "lo", up), and records the child's result as this test's. Returns true in that child,
// where the test's body goes on, and false in the calling process, which should return:
//
//   TEST_F(Suite, Name) {
//     if (!testing::InOwnNetwork()) return;
//     ...
//   }
//
// A test that adds links or addresses to the namespace it runs in needs this: a browser that
// another test runs beside it sees every such change as the machine's network changing, and
// drops the loads it has in flight.
bool InOwnNetwork();
// Whether this process is such a child.
bool RunsInOwnNetwork();

class NetNamespace {
 public:
  // Makes a namespace with a unique name and brings its "lo" up. ok() is false when this
  // machine does not allow it (no privileges, no iproute2); why() says what failed.
  NetNamespace();
  // Deletes the namespace with every link inside it.
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& name() const { return name_; }

  // A dummy link `link` with the address (CIDR form, "192.168.1.5/24"), up. Where the kernel
  // has no dummy driver, one end of a veth pair stands in (its peer lives in a second
  // namespace that this object owns).
  bool AddDummy(const std::string& link, const std::string& cidr);
  // Moves the link from one address to another (both CIDR).
  bool ReplaceAddress(const std::string& link, const std::string& oldCidr, const std::string& newCidr);
  // A default route over the link (the kernel refuses sends to 255.255.255.255 without one).
  bool AddDefaultRoute(const std::string& link);
  // A veth pair between this namespace and `other`, each end named eth0 in its namespace,
  // with the two addresses (CIDR), both up and carrying packets when this returns.
  bool ConnectVeth(NetNamespace& other, const std::string& cidrHere, const std::string& cidrThere);
  // A veth pair between the machine's own namespace and this one: `hostLink` on the machine's
  // side with hostCidr, eth0 here with cidrHere, both up. The pair goes with the namespace.
  bool ConnectVethToHost(const std::string& hostLink, const std::string& hostCidr, const std::string& cidrHere);
  // Waits until the links here are operationally up, so that they carry packets; false after
  // a generous guard. The calls above that bring links up wait for that themselves.
  bool WaitOperUp(const std::vector<std::string>& links);
  // Runs "ip -n <name> <words>"; true on exit status 0.
  bool Ip(const std::vector<std::string>& words);

  // Runs fn on a thread that entered the namespace (setns(2)): sockets and interface lists
  // made there belong to the namespace. False when entering fails (fn does not run).
  bool RunInside(const std::function<void()>& fn);
  // The words that start a program inside the namespace: {"ip", "netns", "exec", name}.
  std::vector<std::string> ExecPrefix() const;

  // The path of the "ip" program.
  static std::string IpProgram();

 private:
  static bool RunIp(const std::vector<std::string>& words);
  std::string name_;
  std::string sinkName_;  // the namespace that holds stand-in peers, made when first needed
  std::string why_;
  bool ok_ = false;
};

}  // namespace quarnel::testing
