// Search answers of the daemon: the daemon binary runs in a private network namespace (as root)
// and a second socket on the peer side of a veth pair sends a bounded burst of search datagrams,
// keeping a fixed number in flight. No outside peer: the figures are a baseline.
//
// Prints "discovery-answers-per-second <n>", "discovery-answers <answered>/<sent>" and
// "discovery-daemon-peak-rss-kib <n>" (the daemon's VmHWM after the burst).
//
//   discovery_bench [datagrams (default 20000)] [in flight (default 32)]
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/regmgr_format.h"
#include "tests/support/netns.h"
#include "tests/support/peer_socket.h"
#include "tests/support/temp_root.h"
#include "tools/regwriter.h"

extern char** environ;

namespace {

constexpr int kMaxSeconds = 20;  // the burst stops after this long whatever it reached

long PeakRssKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const long total = argc > 1 ? std::atol(argv[1]) : 20000;
  const long window = argc > 2 ? std::atol(argv[2]) : 32;

  quvtest::NetNs ns;
  std::string why;
  if (!ns.Start(&why)) {
    std::fprintf(stderr, "discovery_bench: %s\n", why.c_str());
    return 1;
  }
  if (!ns.AddLink("eth0", "10.77.0.1/24", "10.77.0.2/24")) return 1;

  quvtest::TempRoot root;
  quvtools::RegImage image;
  image.entries = {quvtools::StrEntry(0x51E6241D, "bench")};
  std::string error;
  if (!quvtools::WriteRegistry(root.Path(quv::regmgr::kRegistryPath), image, &error)) {
    std::fprintf(stderr, "discovery_bench: %s\n", error.c_str());
    return 1;
  }

  std::string root_env = "QUV_ROOT=" + root.dir();
  pid_t daemon = fork();
  if (daemon == 0) {
    if (!freopen((root.dir() + "/daemon.log").c_str(), "w", stdout)) _exit(126);
    dup2(fileno(stdout), 2);
    std::vector<char*> env = {root_env.data(), nullptr};
    char* args[] = {const_cast<char*>(QUV_DAEMON_BINARY), nullptr};
    execve(args[0], args, env.data());
    _exit(127);
  }

  quvtest::PeerUdp client(ns, "10.77.0.2");
  const std::string search = "SRCH * HTTP/1.1\ndevice-discovery-protocol-version:00010010\n";
  std::string answer;
  for (int i = 0; i < 500 && answer.empty(); ++i) {
    client.SendTo("10.77.0.1", 987, search);
    client.Receive(&answer, 20);
  }
  while (client.Receive(&answer, 50)) {
  }  // drain late answers of the warm-up
  if (answer.empty()) {
    std::fprintf(stderr, "discovery_bench: the daemon never answered\n");
    kill(daemon, SIGKILL);
    waitpid(daemon, nullptr, 0);
    return 1;
  }

  long sent = 0, answered = 0;
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::seconds(kMaxSeconds);
  while (answered < total && std::chrono::steady_clock::now() < deadline) {
    while (sent < total && sent - answered < window) {
      if (!client.SendTo("10.77.0.1", 987, search)) break;
      ++sent;
    }
    // A lost datagram would stall the window: after 200 ms of silence count it as lost.
    if (client.Receive(&answer, 200)) {
      ++answered;
    } else if (sent - answered >= window || sent == total) {
      break;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  long rss = PeakRssKib(daemon);
  kill(daemon, SIGKILL);
  waitpid(daemon, nullptr, 0);
  std::printf("discovery-answers-per-second %.0f\n", double(answered) / seconds);
  std::printf("discovery-answers %ld/%ld\n", answered, sent);
  std::printf("discovery-daemon-peak-rss-kib %ld\n", rss);
  return 0;
}
