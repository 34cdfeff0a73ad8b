// The daemon as a process in the test's network namespace (tests that start it there).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e {

// The daemon binary started from the calling thread, so in its network namespace, with its output
// in a file of the root and its clock scaled.
class Daemon {
 public:
  explicit Daemon(const std::string& root, const std::string& clock_scale = "10")
      : log_(root + "/daemon.log") {
    std::vector<std::string> env_text = {"QUV_ROOT=" + root, "QUV_CLOCK_SCALE=" + clock_scale};
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "QUV_ROOT=", 9) != 0 && std::strncmp(*e, "QUV_CLOCK_SCALE=", 16) != 0)
        env_text.push_back(*e);
    std::vector<char*> env;
    for (auto& s : env_text) env.push_back(s.data());
    env.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (!freopen(log_.c_str(), "w", stdout) || dup2(fileno(stdout), 2) < 0) _exit(126);
      char* argv[] = {const_cast<char*>(QUV_DAEMON_BINARY), nullptr};
      execve(argv[0], argv, env.data());
      _exit(127);
    }
  }
  ~Daemon() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string Output() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool WaitForOutput(const std::string& needle, int seconds = 30) const {
    for (int i = 0; i < seconds * 100; ++i) {
      if (Output().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The exit status, or -1 when the process has not ended within `seconds`.
  int WaitExit(int seconds) {
    for (int i = 0; i < seconds * 100; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  bool started() const { return pid_ > 0; }
  // The shut-down signal (31 on the device).
  void RequestShutdown() const { kill(pid_, SIGUSR2); }

 private:
  std::string log_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace e2e
