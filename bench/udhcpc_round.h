// What the DHCP and connect benchmarks share: one lease taken by busybox udhcpc, and the line
// that reports a series of rounds.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

// One lease by udhcpc, which ends once bound (releasing the lease when `release`); milliseconds,
// or -1. The child inherits the calling thread's network namespace.
inline double UdhcpcRound(const std::string& script, bool arp_check, bool release) {
  std::vector<std::string> args = {"busybox", "udhcpc", "-f", "-q", "-n"};
  if (release) args.push_back("-R");
  for (const char* a : {"-i", "eth0", "-s"}) args.push_back(a);
  args.push_back(script);
  for (const char* a : {"-t", "5", "-T", "1"}) args.push_back(a);
  if (arp_check) args.push_back("-a500");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

// "<prefix><name> <median> min <min> max <max>", or "<prefix><name> failed" without rounds.
inline void ReportRounds(const char* prefix, const char* name, std::vector<double> v) {
  if (v.empty()) {
    std::printf("%s%s failed\n", prefix, name);
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("%s%s %.1f min %.1f max %.1f\n", prefix, name, v[v.size() / 2], v.front(),
              v.back());
}

}  // namespace bench
