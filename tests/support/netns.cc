/*
 * Builds a test's private network from two namespaces named with the process id and a sequence
 * number. It drives the ip tool through Shell, which prefixes each command with the NS and PEER
 * variables. Start checks for root and calls CreateNamespaces, which clears stale namespaces,
 * makes a temporary folder and configures both namespaces. It then moves only the calling thread
 * into the test namespace and keeps a handle to the old one. StartPeer forks programs that enter
 * the peer namespace before exec and records their pids, and Stop ends them, returns the thread
 * home and deletes the namespaces and the folder.
 */
#include "tests/support/netns.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_root.h"

namespace quvtest {
namespace {

// Numbers each fixture, so several fixtures in one process get distinct names.
std::atomic<int> g_sequence{0};

std::string NsPath(const std::string& name) { return "/run/netns/" + name; }

// Removes namespaces (and the peers still running in them) that an earlier test process left
// when it died before its fixture ended. Names carry the creating process's pid.
void RemoveStale() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    std::string name = entry.path().filename().string();
    // Only names of at least six characters that start with quvt or quvp count. The pid follows
    // the four-letter prefix: "quvt1234x0" gives 1234, because atoi stops at 'x'.
    if (name.size() < 6 || (name.rfind("quvt", 0) != 0 && name.rfind("quvp", 0) != 0)) continue;
    pid_t owner = pid_t(std::atoi(name.c_str() + 4));
    // Skips a name whose pid did not parse, whose process still exists, or whose probe failed for
    // any reason other than no such process (EPERM means the process is alive).
    if (owner <= 0 || kill(owner, 0) == 0 || errno != ESRCH) continue;
    // Kills every process still inside the namespace first, then deletes the namespace. The name
    // is single-quoted in the shell command.
    Run("ip netns pids '" + name + "' | xargs -r kill -9; ip netns del '" + name +
        "' 2>/dev/null");
  }
}

}  // namespace

NetNs::~NetNs() { Stop(); }

bool NetNs::Start(std::string* why) {
  if (geteuid() != 0) {
    *why = "network namespaces need root";
    return false;
  }
  // As root the namespaces must work: a set-up that fails is the test's failure, whatever the
  // caller does next (a skip after a failure still reports the failure).
  if (!CreateNamespaces(why)) {
    ADD_FAILURE() << "network namespace set-up failed: " << *why;
    return false;
  }
  return true;
}

bool NetNs::CreateNamespaces(std::string* why) {
  RemoveStale();
  // Both names share the tag: pid 1234 with sequence 0 gives quvt1234x0 and quvp1234x0.
  std::string tag = std::to_string(getpid()) + "x" + std::to_string(g_sequence.fetch_add(1));
  name_ = "quvt" + tag;
  peer_ = "quvp" + tag;
  std::string tmpl = (std::filesystem::temp_directory_path() / "quvnetns.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    *why = "no temporary directory";
    return false;
  }
  dir_ = tmpl;
  if (Shell("ip netns add $NS && ip netns add $PEER") != 0) {
    *why = "cannot create network namespaces (ip netns add)";
    // Stop undoes what was already made: it deletes both namespaces, ignoring errors, and removes
    // the folder.
    Stop();
    return false;
  }
  // The daemon names its loopback "lo0".
  if (Shell("ip -n $NS link set lo name lo0 && ip -n $NS link set lo0 up && "
            "ip -n $PEER link set lo up") != 0) {
    *why = "cannot set up loopback in the namespaces";
    Stop();
    return false;
  }
  // The handle is opened through /proc/thread-self because setns acts on one thread. Stop uses it
  // to return that thread.
  home_fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = open(NsPath(name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (home_fd_ < 0 || fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
    if (fd >= 0) close(fd);
    *why = "cannot enter the network namespace";
    Stop();
    return false;
  }
  close(fd);
  entered_ = true;
  return true;
}

void NetNs::Stop() {
  while (!peers_.empty()) StopPeer(peers_.back());
  if (entered_) {
    // This moves only the thread that calls Stop, so Stop must run on the thread that called
    // Start.
    setns(home_fd_, CLONE_NEWNET);
    entered_ = false;
  }
  if (home_fd_ >= 0) {
    close(home_fd_);
    home_fd_ = -1;
  }
  if (!name_.empty()) {
    // Deleting a namespace removes its interfaces, and with them the veth ends in the other one.
    Shell("ip netns del $NS 2>/dev/null; ip netns del $PEER 2>/dev/null; true");
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
  name_.clear();
  peer_.clear();
}

int NetNs::Shell(const std::string& command) const {
  return Run("NS='" + name_ + "' PEER='" + peer_ + "'; " + command);
}

bool NetNs::AddLink(const std::string& name, const std::string& local_cidr,
                    const std::string& peer_cidr) {
  // The peer end gets a "p-" prefix, so eth0 pairs with p-eth0. The steps are joined with &&, so
  // the first failure skips the rest and makes the result false.
  std::string peer_if = "p-" + name;
  std::string cmd = "ip -n $NS link add " + name + " type veth peer name " + peer_if +
                    " netns $PEER";
  if (!local_cidr.empty()) cmd += " && ip -n $NS addr add " + local_cidr + " dev " + name;
  if (!peer_cidr.empty()) cmd += " && ip -n $PEER addr add " + peer_cidr + " dev " + peer_if;
  cmd += " && ip -n $NS link set " + name + " up && ip -n $PEER link set " + peer_if + " up";
  return Shell(cmd) == 0;
}

std::string NetNs::WriteFile(const std::string& name, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(dir_) / name;
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream is flushed and closed at the end of this statement. A write failure is
  // not reported.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  return p.string();
}

pid_t NetNs::StartPeer(const std::vector<std::string>& argv) {
  if (argv.empty() || peer_.empty()) return -1;
  int ns_fd = open(NsPath(peer_).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns_fd < 0) return -1;
  // One log per program name, opened for appending, so two peers of the same program write to the
  // same file.
  std::string log = dir_ + "/" + std::filesystem::path(argv[0]).filename().string() + ".log";
  int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::vector<char*> args;
  // The pointers stay valid in the child because argv is alive until exec replaces the process
  // image.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (setns(ns_fd, CLONE_NEWNET) != 0) _exit(126);
    if (log_fd >= 0) {
      dup2(log_fd, 1);
      dup2(log_fd, 2);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent closes its copies whether or not fork succeeded. A failed fork returns -1 and
  // records no pid.
  close(ns_fd);
  if (log_fd >= 0) close(log_fd);
  if (pid > 0) peers_.push_back(pid);
  return pid;
}

void NetNs::StopPeer(pid_t pid) {
  for (auto it = peers_.begin(); it != peers_.end(); ++it) {
    if (*it == pid) {
      peers_.erase(it);
      break;
    }
  }
  // Non-positive pids return here, so kill never addresses a process group.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // Polls up to 200 times, 10 ms apart (about two seconds), then sends SIGKILL and waits without
  // WNOHANG.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

bool NetNs::WaitPeerPort(const std::string& address, int port) const {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(uint16_t(port));
  if (inet_pton(AF_INET, address.c_str(), &sin.sin_addr) != 1) return false;
  // Each try uses a fresh socket, with up to 500 tries 10 ms apart. A refused connect returns at
  // once, so the total is roughly five seconds.
  for (int i = 0; i < 500; ++i) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    close(s);
    if (rc == 0) return true;
    usleep(10000);
  }
  return false;
}

}  // namespace quvtest
