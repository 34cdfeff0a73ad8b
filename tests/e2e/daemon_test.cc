// The daemon as a process: the built binary on a temporary root with a scaled clock, asked to
// shut down with its signal, as scripts/daemon runs it.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/regmgr_format.h"
#include "tests/support/temp_root.h"
#include "tools/regwriter.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The daemon's time runs this many times faster than real time: a one-second wait takes 10 ms,
// the 10-second shutdown timer 100 ms.
constexpr char kClockScale[] = "100";

constexpr char kBootLine[] = "[yol boot] request=1 cause=0 flags=0x08004000";

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t i = text.find(needle); i != std::string::npos; i = text.find(needle, i + 1)) ++n;
  return n;
}

class DaemonProcess {
 public:
  // Starts `binary` on `root`. With `shutdown_pending` the process starts with the shut-down
  // signal blocked and already pending.
  DaemonProcess(const std::string& binary, const std::vector<std::string>& args,
                const std::string& root, bool shutdown_pending = false,
                const char* clock_scale = kClockScale)
      : binary_(binary) {
    std::vector<std::string> env_text = {"QUV_ROOT=" + root,
                                         std::string("QUV_CLOCK_SCALE=") + clock_scale};
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "QUV_ROOT=", 9) != 0 && std::strncmp(*e, "QUV_CLOCK_SCALE=", 16) != 0)
        env_text.push_back(*e);
    std::vector<std::string> argv_text = {binary};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> env, argv;
    for (auto& s : env_text) env.push_back(s.data());
    for (auto& s : argv_text) argv.push_back(s.data());
    env.push_back(nullptr);
    argv.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The daemon listens and configures in the namespace it runs in: never the host's. Without
      // root the namespace cannot be made and its network modules simply find nothing to do.
      if (geteuid() == 0) unshare(CLONE_NEWNET);
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      if (shutdown_pending) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR2);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        kill(getpid(), SIGUSR2);  // stays pending across exec
      }
      execve(argv[0], argv.data(), env.data());
      _exit(127);
    }
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        output_.append(buf, static_cast<size_t>(n));
        cond_.notify_all();
      }
      close(fd);
    });
  }

  ~DaemonProcess() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    // What the daemon printed (a sanitizer's report included) goes with a failed test.
    if (::testing::Test::HasFailure())
      std::printf("---- output of %s ----\n%s---- end of output ----\n", binary_.c_str(),
                  output_.c_str());
  }

  bool started() const { return pid_ > 0; }

  // Waits until the output holds `needle` `times` times; the limit is far above what any load
  // needs.
  bool WaitForOutput(const std::string& needle, std::chrono::seconds limit = 60s,
                     size_t times = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, limit, [&] { return Count(output_, needle) >= times; });
  }

  void RequestShutdown() const { kill(pid_, SIGUSR2); }

  // The exit status; -1 when the process did not end in time (it is then killed).
  int Wait(std::chrono::seconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(5ms);
    }
    ended_ = true;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string Output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }

  // The lines that begin with one of the prefixes, in order.
  std::vector<std::string> Lines(const std::vector<std::string>& prefixes) {
    std::vector<std::string> out;
    std::istringstream text(Output());
    for (std::string line; std::getline(text, line);)
      for (const auto& p : prefixes)
        if (line.rfind(p, 0) == 0) {
          out.push_back(line);
          break;
        }
    return out;
  }

 private:
  std::string binary_;
  pid_t pid_ = -1;
  bool ended_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::string output_;
};

class DaemonProcessTest : public ::testing::Test {
 protected:
  void WriteRegistry(const quvtools::RegImage& image) const {
    std::string error;
    ASSERT_TRUE(quvtools::WriteRegistry(root_.Path(quv::regmgr::kRegistryPath), image, &error))
        << error;
  }
  quvtest::TempRoot root_;
};

TEST_F(DaemonProcessTest, SeededRootStartsAndShutsDownOnItsSignal) {
  ASSERT_EQ(quvtest::Run(std::string(QUV_SOURCE_ROOT) + "/tools/seed-root " + QUV_BINARY_ROOT +
                         " " + root_.dir()),
            0);
  struct stat st;
  ASSERT_EQ(stat(root_.Path("/etc/yolcore.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(stat(root_.Path("/yol_hul/common/cert/CA_LIST.tbl").c_str(), &st), 0);

  // At a fifth of the usual speed, as the terms must fit in the shutdown timer (see below).
  DaemonProcess daemon(QUV_DAEMON_BINARY, {}, root_.dir(), false, "5");
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(daemon.WaitForOutput("[QuvYolCore] Completed initialization\n"));
  daemon.RequestShutdown();
  EXPECT_EQ(daemon.Wait(), 0);
  std::string out = daemon.Output();
  EXPECT_TRUE(out.find("**(133): YOL database Not Scramble\n") != std::string::npos) << out;
  EXPECT_EQ(out.find("error..."), std::string::npos) << out;
  EXPECT_EQ(daemon.Lines({"[QuvYolCore] Completed", "[QuvYolCore] Start shutdown sequence",
                          "[yol shutdown]", "[yol boot]"}),
            (std::vector<std::string>{
                "[QuvYolCore] Completed initialization", "[QuvYolCore] Start shutdown sequence",
                "[yol shutdown] boot MainSoC. (request by none)", kBootLine}));
}

TEST_F(DaemonProcessTest, ModulesStartMainLoopReportsPowerStatusAndTermsRunInReverse) {
  ASSERT_EQ(quvtest::Run(std::string(QUV_SOURCE_ROOT) + "/tools/seed-root " + QUV_BINARY_ROOT +
                         " " + root_.dir() + " >/dev/null"),
            0);
  // At a fifth of the usual speed: the terms of every module must fit in the shutdown timer's
  // 10 s of the daemon's clock, 2 s of real time, also on a loaded machine.
  DaemonProcess daemon(QUV_DAEMON_BINARY, {}, root_.dir(), false, "5");
  ASSERT_TRUE(daemon.started());
  // The second report comes 60 waits after the first; the unmount request after the 11th.
  std::string second_report = "[QuvPowerControl] Periodic Status Report";
  ASSERT_TRUE(daemon.WaitForOutput("[QuvYolCore] Completed initialization\n"));
  EXPECT_TRUE(daemon.WaitForOutput(second_report, 60s, 2));
  daemon.RequestShutdown();
  EXPECT_EQ(daemon.Wait(), 0);
  std::string out = daemon.Output();
  EXPECT_GE(Count(out, second_report), 2u) << out;
  // Each line reduced to the prefix it matched; repeats of one prefix count once.
  const std::vector<std::string> prefixes = {"[QuvYolCore] PowerControl ",
                                             "[QuvYolCore] RTC ",
                                             "[QuvYolCore] UserService ",
                                             "[QuvYolCore] Net ",
                                             "[QuvYolCore] VyrCore ",
                                             "[QuvYolCore] JSON ",
                                             "[QuvYolCore] AbstractStorage ",
                                             "[QuvYolCore] *",
                                             "[QuvYolCore] Completed initialization",
                                             "[QuvPowerControl] Periodic Status Report",
                                             "[QuvPowerControl] quvKernelUmount(\"/user\"",
                                             "[QuvPowerControl] quvKernelUmount(\"/yol_user\"",
                                             "[QuvYolCore] Finalize",
                                             "[QuvYolCore] Failed",
                                             kBootLine};
  std::vector<std::string> kinds;
  for (const std::string& line : daemon.Lines(prefixes)) {
    std::string kind = line.rfind("[QuvYolCore] Finalize", 0) == 0 ? line : "";
    for (const auto& p : prefixes)
      if (kind.empty() && line.rfind(p, 0) == 0) kind = p;
    if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "[QuvYolCore] PowerControl ",
                       "[QuvYolCore] RTC ",
                       "[QuvYolCore] UserService ",
                       "[QuvYolCore] Net ",
                       "[QuvYolCore] VyrCore ",
                       "[QuvYolCore] JSON ",
                       "[QuvYolCore] AbstractStorage ",
                       "[QuvYolCore] Completed initialization",
                       "[QuvPowerControl] Periodic Status Report",
                       "[QuvPowerControl] quvKernelUmount(\"/user\"",
                       "[QuvPowerControl] quvKernelUmount(\"/yol_user\"",
                       "[QuvPowerControl] Periodic Status Report",
                       "[QuvYolCore] Finalize DeviceDiscovery",
                       "[QuvYolCore] Finalize AbstractStorage",
                       "[QuvYolCore] AbstractStorage ",
                       "[QuvYolCore] Finalize Updater",
                       "[QuvYolCore] Finalize VyrCore",
                       "[QuvYolCore] Finalize Net",
                       "[QuvYolCore] Finalize UserService",
                       "[QuvYolCore] Finalize RTC",
                       "[QuvYolCore] Finalize PowerControl",
                       kBootLine,
                   }))
      << out;
  // UTC from the seeded registry's zone index; every term returned 0 (that the clock updater
  // really stops is shown by UpdaterStartsWithItsRowAndStopsWithItsTerm).
  EXPECT_NE(out.find(" +0000\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Failed to finalize"), std::string::npos) << out;
  // The storage layer starts over its own heap and stops cleanly, each said once.
  EXPECT_EQ(Count(out, "[QuvYolCore] AbstractStorage Initialize: 0x0\n"), 1u) << out;
  EXPECT_EQ(Count(out, "[QuvYolCore] AbstractStorage Terminate: 0x0\n"), 1u) << out;
  EXPECT_EQ(out.find("WARNING:Undefined Memory Allocator"), std::string::npos) << out;
}

TEST_F(DaemonProcessTest, TransferServiceStartsOnlyWithItsSwitchAtOne) {
  // The switch's value 2 is written scrambled by the registry writer program, with made-up
  // constants in the deployment settings.
  const quv::regmgr::Constants constants = {{0x5e, 0x11, 0xa0, 0x7c, 0x93, 0x2d, 0xe4, 0x08},
                                            0x0f1e2d3c4b5a6978ULL,
                                            {0xc1, 0x02, 0x73, 0x44, 0xb5, 0x96, 0x27, 0xf8},
                                            0x94d049bb133111ebULL};
  struct Case {
    const char* name;
    const char* registry_text;
    bool scrambled;
    bool starts;
  } cases[] = {
      {"absent", "0x2F427CA1 int 1\n", false, false},
      {"zero", "0x2FC37DA1 int 0\n", false, false},
      {"two", "0x2FC37DA1 int 2\n0x51E6241D str sandbox\n", true, false},
      {"one", "0x2FC37DA1 int 1\n", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_.Path("/user/pyrk"));
    root_.WriteFile("/etc/yolcore.conf", quv::regmgr::SettingLines(constants), 0600);
    root_.WriteFile("/tmp/registry.txt", c.registry_text);
    std::string command = "QUV_ROOT=" + root_.dir() + " " + QUV_REGWRITE_BINARY +
                          (c.scrambled ? " --scrambled " : " ") +
                          root_.Path(quv::regmgr::kRegistryPath) + " " +
                          root_.Path("/tmp/registry.txt");
    ASSERT_EQ(quvtest::Run(command), 0) << command;

    DaemonProcess daemon(QUV_DAEMON_BINARY, {}, root_.dir());
    ASSERT_TRUE(daemon.WaitForOutput("[QuvYolCore] Completed initialization\n"));
    daemon.RequestShutdown();
    EXPECT_EQ(daemon.Wait(), 0);
    std::string out = daemon.Output();
    EXPECT_EQ(out.find("error..."), std::string::npos) << out;
    EXPECT_EQ(out.find("Not Scramble") == std::string::npos, c.scrambled) << out;
    EXPECT_EQ(Count(out, kBootLine), 1u) << out;
    // The row is timed whether or not the switch starts the service; a started service made its
    // folders (restoring what they held) and was never stopped: the daemon still ended cleanly.
    EXPECT_EQ(Count(out, "[QuvYolCore] PYRK "), 1u) << out;
    EXPECT_EQ(out.find("Failed to initialize PYRK"), std::string::npos) << out;
    EXPECT_EQ(std::filesystem::is_directory(root_.Path("/user/pyrk/task")), c.starts);
    EXPECT_EQ(std::filesystem::is_directory(root_.Path("/user/pyrk/trash")), c.starts);
  }
}

TEST_F(DaemonProcessTest, ShutdownSignalPendingAtStart) {
  quvtools::RegImage image;
  WriteRegistry(image);
  DaemonProcess daemon(QUV_DAEMON_BINARY, {}, root_.dir(), /*shutdown_pending=*/true);
  // Nobody sends the signal: the one that was pending ends the first wait.
  EXPECT_EQ(daemon.Wait(), 0);
  EXPECT_EQ(daemon.Lines(
                {"[QuvYolCore] Completed", "[QuvYolCore] Start shutdown sequence", "[yol boot]"}),
            (std::vector<std::string>{"[QuvYolCore] Completed initialization",
                                      "[QuvYolCore] Start shutdown sequence", kBootLine}));
}

TEST_F(DaemonProcessTest, MissingRegistryStillRuns) {
  DaemonProcess daemon(QUV_DAEMON_BINARY, {}, root_.dir());
  ASSERT_TRUE(daemon.WaitForOutput("[QuvYolCore] Completed initialization\n"));
  daemon.RequestShutdown();
  EXPECT_EQ(daemon.Wait(), 0);
  std::string out = daemon.Output();
  EXPECT_NE(out.find("**(97): /user/settings/system.yol open error... (00000002)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(Count(out, kBootLine), 1u) << out;
}

TEST_F(DaemonProcessTest, RowsAreTimedFailuresLoggedAndTermsRunInReverse) {
  quvtools::RegImage image;
  WriteRegistry(image);
  DaemonProcess daemon(QUV_ROWS_BINARY, {}, root_.dir());
  ASSERT_TRUE(daemon.WaitForOutput("[QuvYolCore] Completed initialization\n"));
  daemon.RequestShutdown();
  EXPECT_EQ(daemon.Wait(), 0);
  std::vector<std::string> lines =
      daemon.Lines({"[rows]", "[QuvYolCore] A", "[QuvYolCore] B", "[QuvYolCore] *",
                    "[QuvYolCore] Completed", "[QuvYolCore] Start shutdown sequence",
                    "[QuvYolCore] Finalize", "[QuvYolCore] Failed", "[yol boot]"});
  // The timing lines carry real elapsed time: A's init takes two seconds of the daemon's time.
  std::map<std::string, unsigned long> msec;
  for (std::string& line : lines) {
    char name[8];
    unsigned long ms;
    if (std::sscanf(line.c_str(), "[QuvYolCore] %7s %lu msec", name, &ms) == 2 &&
        line.ends_with(" msec")) {
      msec[name] = ms;
      line = std::string("[QuvYolCore] ") + name + " <n> msec";
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[rows] init A",
                       "[QuvYolCore] A <n> msec",
                       "[rows] init B",
                       "[QuvYolCore] B <n> msec",
                       "[QuvYolCore] *CRITICAL ERROR* Failed to initialize B (0x80020005)",
                       "[QuvYolCore] Completed initialization",
                       "[QuvYolCore] Start shutdown sequence",
                       "[QuvYolCore] Finalize B",
                       "[rows] term B",
                       "[QuvYolCore] Finalize A",
                       "[rows] term A",
                       kBootLine,
                   }));
  // Only a lower bound: at a scaled clock, any pause of a loaded machine lengthens the line.
  EXPECT_GE(msec["A"], 2000u);
}

TEST_F(DaemonProcessTest, UpdaterStartsWithItsRowAndStopsWithItsTerm) {
  quvtools::RegImage image;
  WriteRegistry(image);
  // At the real pace the shutdown timer (10 s) is surely still asleep when the last row counts.
  DaemonProcess daemon(QUV_ROWS_BINARY, {"rtc"}, root_.dir(), false, "1");
  ASSERT_TRUE(daemon.WaitForOutput("[QuvYolCore] Completed initialization\n"));
  daemon.RequestShutdown();
  EXPECT_EQ(daemon.Wait(), 0);
  std::vector<int> threads;
  for (const std::string& line : daemon.Lines({"[rows] threads "}))
    threads.push_back(std::atoi(line.c_str() + std::strlen("[rows] threads ")));
  ASSERT_EQ(threads.size(), 3u) << daemon.Output();
  EXPECT_GT(threads[1], threads[0]) << "the updater runs after the RTC row's init";
  // After the RTC row's term the shutdown timer has come and the updater has gone. (A sanitizer
  // may start a thread of its own with the first thread, so only differences are compared.)
  EXPECT_EQ(threads[2], threads[1]) << "the updater ended with the RTC row's term";
  EXPECT_EQ(
      daemon.Lines({"[QuvYolCore] Finalize", "[QuvYolCore] Failed"}),
      (std::vector<std::string>{"[QuvYolCore] Finalize RTC", "[QuvYolCore] Finalize Before"}));
}

TEST_F(DaemonProcessTest, HangingTermIsEndedByTheShutdownTimer) {
  quvtools::RegImage image;
  WriteRegistry(image);
  DaemonProcess daemon(QUV_ROWS_BINARY, {"hang"}, root_.dir());
  ASSERT_TRUE(daemon.WaitForOutput("[QuvYolCore] Completed initialization\n"));
  daemon.RequestShutdown();
  EXPECT_EQ(daemon.Wait(), 0);
  std::string out = daemon.Output();
  EXPECT_EQ(daemon
                .Lines({"[rows] term", "[QuvYolCore] Finalize", "[QuvYolCore] Start shutdown",
                        "[QuvYolCore] Shutdown timer", "[yol boot]"})
                .back(),
            kBootLine);
  EXPECT_NE(out.find("[QuvYolCore] Start shutdown timer (10 sec)\n"), std::string::npos) << out;
  size_t hang = out.find("[rows] term Hang\n");
  size_t expired = out.find("[QuvYolCore] Shutdown timer has expired\n");
  ASSERT_NE(hang, std::string::npos) << out;
  ASSERT_NE(expired, std::string::npos) << out;
  EXPECT_LT(hang, expired);
  EXPECT_LT(expired, out.find(kBootLine));
  // The process ended while the term hung: the rows after it were never finalised.
  EXPECT_EQ(out.find("[QuvYolCore] Finalize B"), std::string::npos) << out;
  EXPECT_EQ(Count(out, kBootLine), 1u) << out;
}

}  // namespace
