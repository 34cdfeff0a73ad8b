// A private network for one test: the test's own network namespace (entered by the calling
// thread only, so other tests of the same process keep the host's), a peer namespace joined to it
// by veth pairs, "lo" renamed to "lo0", interfaces under the daemon's fixed names ("eth0",
// "wlan0", ...), and peer programs from Debian run in the foreground inside the peer namespace
// with their own config files and ended by pid. Everything is removed when the fixture ends.
// No packet leaves loopback or these namespaces.
//
// Threads that the test starts after Start() inherit the test namespace.
//
//   quvtest::NetNs ns;
//   QUV_NETNS_START_OR_SKIP(ns);
//   ns.AddLink("eth0", "10.77.0.1/24", "10.77.0.2/24");
//   pid_t web = ns.StartPeer({"busybox", "httpd", "-f", ...});
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quvtest {

class NetNs {
 public:
  NetNs() = default;
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  // Creates both namespaces and moves the calling thread into the test namespace. False when the
  // process is not root (the caller skips) or, as root, when the set-up failed: then the current
  // test has already failed. *why says which.
  bool Start(std::string* why);
  // Stops the peers, returns the thread to the namespace it came from and deletes everything.
  // Safe to call twice.
  void Stop();

  // A veth pair: `name` in the test namespace with local_cidr, "p-<name>" in the peer namespace
  // with peer_cidr (either may be empty for no address). Both ends up.
  bool AddLink(const std::string& name, const std::string& local_cidr,
               const std::string& peer_cidr);
  // Runs a shell command with the namespace's name in $NS (the test's) and $PEER (the peer's),
  // e.g. "ip -n $PEER addr". Returns the exit status.
  int Shell(const std::string& command) const;

  // Writes a file into the fixture's private directory and returns its path.
  std::string WriteFile(const std::string& name, const std::string& content) const;
  // Starts argv[0] (searched in PATH) inside the peer namespace, in the foreground, with its
  // output in <dir>/<argv[0]>.<pid>.log. Returns its pid, or -1.
  pid_t StartPeer(const std::vector<std::string>& argv);
  // Ends one peer by its pid (TERM, then KILL) and reaps it.
  void StopPeer(pid_t pid);
  // Waits (up to about five seconds) until a peer's TCP port accepts connections from the test
  // namespace.
  bool WaitPeerPort(const std::string& address, int port) const;

  const std::string& name() const { return name_; }
  const std::string& peer_name() const { return peer_; }
  const std::string& dir() const { return dir_; }

 private:
  bool CreateNamespaces(std::string* why);

  std::string name_, peer_, dir_;
  int home_fd_ = -1;  // the calling thread's namespace before Start
  bool entered_ = false;
  std::vector<pid_t> peers_;
};

}  // namespace quvtest

// Skips the test when not root; as root a failed set-up has failed the test already.
#define QUV_NETNS_START_OR_SKIP(ns)                                  \
  do {                                                               \
    std::string quv_netns_why;                                       \
    if (!(ns).Start(&quv_netns_why)) GTEST_SKIP() << quv_netns_why; \
  } while (0)
