// bench/pyrk_download as a user runs it against nginx with a rate limit: killed with SIGKILL at
// random moments and run again, on disk and on a tmpfs of its own, then run to the end. Every
// run that exits 0 has delivered the served bytes whole (SHA-256 by OpenSSL), and left no root
// behind; a run killed leaves its task, and every request of the next run asks for the offset
// that task had stored (read from its parameter database between the runs), or for OUT's length
// when the run was killed while removing its root after delivering OUT. The first kills
// come within milliseconds, so that some land inside the registration. A full tmpfs stops the
// download with a message naming the system's error; once room is made, the next run resumes
// from the stored offset.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/path.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_http_reader.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_param_key.h"
#include "tests/e2e/file_sha256.h"
#include "tests/support/peers.h"
#include "tests/support/temp_root.h"

namespace {

using e2e::Sha256;

namespace fs = std::filesystem;

constexpr size_t kSize = 64 * 1024 * 1024;  // about 2.7 s at nginx's 24 MiB/s
constexpr const char* kRate = "limit_rate 24m;";

// A tmpfs of the given size that only this test sees: mounted in a mount namespace of its own,
// held by a process that dies with the test. Its files are reached at host() from here, and a
// program run with Enter() in front of its arguments sees them at dir().
class PrivateTmpfs {
 public:
  PrivateTmpfs(const std::string& dir, const std::string& size) : dir_(dir) {
    fs::create_directories(dir_);
    std::string script = "mount -t tmpfs -o size=" + size + " tmpfs '" + dir_ + "' && touch '" +
                         dir_ + "/.ready' && exec sleep 100000";
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execlp("unshare", "unshare", "--mount", "--propagation", "private", "sh", "-c",
             script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 1000 && pid_ > 0; ++i) {
      if (fs::exists(host() + "/.ready")) {
        ready_ = true;
        break;
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~PrivateTmpfs() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  const std::string& dir() const { return dir_; }
  std::string host() const { return "/proc/" + std::to_string(pid_) + "/root" + dir_; }
  std::vector<std::string> Enter() const {
    return {"nsenter", "-t", std::to_string(pid_), "-m", "--"};
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Where a run's files lie: as the program sees them, and as this test reaches them.
struct Medium {
  std::string dir;                  // the folder of OUT, as the program sees it
  std::string host;                 // the same folder from here
  std::vector<std::string> prefix;  // in front of the program's arguments
  std::string Out() const { return dir + "/image.bin"; }
  std::string HostOut() const { return host + "/image.bin"; }
  std::string HostRoot() const { return host + "/.image.bin.pyrk_download"; }
};

struct RunResult {
  bool killed = false;
  int exit = -1;  // when not killed
  std::string err;
};

class PyrkDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, obr::ObrHeap::kServiceHeapName),
              0);
    ASSERT_EQ(obr::ObrParamBase::init(false), 0);
    ASSERT_TRUE(
        web_.StartNginx(std::string(kRate) + " access_log ranges.log ranges;\n"
                                             "location /fast/ { limit_rate 0; }",
                        "log_format ranges '$connection $request_method $uri $http_range';"))
        << web_.why();
    // Every 8 bytes from their own offset, so that bytes delivered at the wrong place change
    // the digest.
    std::string data(kSize, '\0');
    std::mt19937_64 words(42);
    for (size_t at = 0; at < kSize; at += 8) {
      uint64_t w = words() ^ at;
      std::memcpy(data.data() + at, &w, 8);
    }
    want_ = Sha256(web_.WriteFile("www/image.bin", data));
    quarter_ = web_.WriteFile("www/fast/image.bin", data.substr(0, kSize / 4));
    wantQuarter_ = Sha256(quarter_);
    seed_ = std::getenv("QUV_CRASH_SEED")
                ? unsigned(std::strtoul(std::getenv("QUV_CRASH_SEED"), nullptr, 10))
                : std::random_device{}();
    // Big files on the disk: in the build tree, not in a temporary folder that may be a tmpfs.
    std::string tmpl = std::string(QUV_BINARY_ROOT) + "/pyrk_download_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    disk_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(disk_, ec);
    obr::ObrParamBase::term();
    obr::ObrHeap::term();
  }

  std::string Url(const std::string& path = "/image.bin") const {
    return "http://127.0.0.1:" + std::to_string(web_.port()) + path;
  }

  // Runs the program; kills it after `kill_ms` of real time unless it ended before.
  RunResult Run(const Medium& m, int64_t kill_ms, const std::string& url) {
    std::vector<std::string> args = m.prefix;
    args.push_back(QUV_PYRK_DOWNLOAD_BINARY);
    args.push_back(url);
    args.push_back(m.Out());
    std::string err = disk_ + "/stderr";
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int out = open("/dev/null", O_WRONLY);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(e, 2);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    RunResult r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kill_ms);
    int status = 0;
    for (;;) {
      if (waitpid(pid, &status, WNOHANG) == pid) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    r.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = quvtest::ReadHostFile(err);
    return r;
  }

  // What the next run must ask for: the item's transferred count of the one task stored in the
  // medium's root; with no task there, a new task's, from 0 (a root left without one) or from
  // OUT's length (no root left: a run killed while it removed its root, after delivering OUT,
  // whose next run takes OUT as a prefix, as it would any).
  struct Next {
    uint64_t offset = 0;
    bool registers = true;  // the run registers a new task (and asks for its length first)
    // Bytes with no strong validator stored for them (OUT's own, or a task registered from them
    // and killed before its first answer): the run reads the last 64 KiB below the offset again
    // and compares.
    bool unvalidated = false;
    uint64_t First() const {
      return unvalidated ? offset - std::min<uint64_t>(offset, 65536) : offset;
    }
  };
  Next NextRun(const Medium& m) {
    Next next;
    std::error_code ec;
    if (!fs::exists(m.HostRoot(), ec)) {
      if (fs::exists(m.HostOut(), ec)) next.offset = fs::file_size(m.HostOut(), ec);
      next.unvalidated = true;
      return next;
    }
    bool found = false;
    obr::obrstring validator;
    next.offset = StoredOffset(m, &found, &validator);
    next.registers = !found;
    next.unvalidated = !obr::ObrHttpReader::isStrongValidator(validator.c_str());
    return next;
  }

  // The item's transferred count of the one task stored in the medium's root, or 0 when there is
  // none, and the validator stored beside it. A task counts when its database reads (a folder
  // whose registration never committed holds none, and the next run registers anew).
  uint64_t StoredOffset(const Medium& m, bool* found_one = nullptr,
                        obr::obrstring* validator = nullptr) {
    if (found_one) *found_one = false;
    std::string tasks = m.HostRoot() + "/user/pyrk/task";
    std::error_code ec;
    if (!fs::exists(tasks, ec)) return 0;
    std::string previous = platform::Root();
    platform::SetRoot(m.HostRoot());
    uint64_t offset = 0;
    int found = 0;
    for (const auto& e : fs::directory_iterator(tasks, ec)) {
      std::string name = e.path().filename().string();
      if (name.size() != 8 || fs::exists(e.path() / "delete")) continue;
      int id = int(std::strtoul(name.c_str(), nullptr, 16));
      unsigned long long stored = 0;
      if (obr::ObrParamExtraction::get(id, obr::ObrParamItemTransferred(0).key, stored) == 0) {
        offset = stored;
        ++found;
        if (validator)
          obr::ObrParamExtraction::get(id, obr::ObrParamItemValidator(0).key, *validator);
      }
    }
    platform::SetRoot(previous);
    EXPECT_LE(found, 1) << "tasks in " << m.HostRoot();
    if (found_one) *found_one = found > 0;
    return offset;
  }

  // A request of the test's own, so that nginx's connection numbers tell the runs apart: every
  // connection of a run that ended before it has a lower number.
  void Mark() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(web_.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const char request[] = "GET /mark HTTP/1.0\r\n\r\n";
    ASSERT_EQ(send(s, request, sizeof request - 1, 0), ssize_t(sizeof request - 1));
    char buf[512];
    while (recv(s, buf, sizeof buf, 0) > 0) {
    }
    close(s);
  }

  // nginx's requests after every request has ended (a killed client's when nginx noticed), in
  // connection order, split at the marks: one list of "METHOD RANGE" a run.
  std::vector<std::vector<std::string>> RequestsByRun() {
    // A graceful stop lets nginx end (and log) the requests of the killed clients first; the
    // peer reaps it.
    kill(web_.pid(), SIGQUIT);
    for (int i = 0; i < 3000; ++i) {
      siginfo_t info{};
      if (waitid(P_PID, id_t(web_.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == web_.pid())
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::map<unsigned long, std::string> lines;
    std::istringstream in(quvtest::ReadHostFile(web_.dir() + "/ranges.log"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      unsigned long connection;
      std::string method, uri, range;
      fields >> connection >> method >> uri >> range;
      lines[connection] +=
          (lines[connection].empty() ? "" : "|") + method + " " + uri + " " + range;
    }
    std::vector<std::vector<std::string>> runs(1);
    for (auto& [connection, requests] : lines) {
      std::istringstream each(requests);
      for (std::string r; std::getline(each, r, '|');) {
        if (r.find(" /mark ") != std::string::npos) {
          runs.emplace_back();
        } else {
          runs.back().push_back(r);
        }
      }
    }
    return runs;
  }

  // Kills in a row at random moments (milliseconds from lo to hi), each run followed by a mark,
  // then one run to the end; a run that completes before its kill starts the download over.
  // Checks each run as it ends and returns what the next run had to ask for, a list a run.
  std::vector<Next> KillLoop(const Medium& m, int kills, int lo_ms, int hi_ms) {
    std::mt19937 random(seed_);
    std::uniform_int_distribution<int> delay(lo_ms, hi_ms);
    std::vector<Next> expected;
    Next next;
    int completed = 0;
    for (int k = 0; k <= kills; ++k) {
      bool last = k == kills;
      int ms = last ? 300000 : delay(random);
      expected.push_back(next);
      RunResult r = Run(m, ms, Url());
      Mark();
      if (r.killed && !last) {
        next = NextRun(m);
        EXPECT_LE(next.offset, kSize);
        continue;
      }
      // Ended by itself: only with the whole file, and nothing left beside it.
      EXPECT_EQ(r.exit, 0) << "run " << k << " after " << ms << " ms: " << r.err;
      EXPECT_EQ(Sha256(m.HostOut()), want_) << "run " << k << " after " << ms << " ms";
      EXPECT_FALSE(fs::exists(m.HostRoot())) << "run " << k;
      EXPECT_FALSE(fs::exists(m.HostRoot() + ".removed")) << "run " << k;
      ++completed;
      std::error_code ec;
      fs::remove(m.HostOut(), ec);
      next = Next();
    }
    EXPECT_GE(completed, 1);
    return expected;
  }

  // Every request of run k asked for expected[k] (a GET with "bytes=N-", or none for 0); a HEAD
  // comes only from a run that registered a task (it had no task stored to go on from).
  void CheckRequests(const std::vector<Next>& expected) {
    std::vector<std::vector<std::string>> runs = RequestsByRun();
    ASSERT_GE(runs.size(), expected.size());
    int resumes = 0;
    for (size_t k = 0; k < expected.size(); ++k) {
      uint64_t offset = expected[k].First();
      std::string range = offset ? "bytes=" + std::to_string(offset) + "-" : "-";
      for (const std::string& r : runs[k]) {
        if (r.rfind("HEAD ", 0) == 0) {
          EXPECT_TRUE(expected[k].registers) << "run " << k << ": " << r;
          continue;
        }
        EXPECT_EQ(r, "GET /image.bin " + range) << "run " << k;
        if (offset != 0) ++resumes;
      }
    }
    RecordProperty("resumes", resumes);
  }

  // The kills of 1 to 50 ms (some inside the registration), then those of 50 ms to 3 s, each
  // loop ended by a run to the end.
  void KillLoops(const Medium& m) {
    SCOPED_TRACE("QUV_CRASH_SEED=" + std::to_string(seed_));
    fs::create_directories(m.host);
    std::vector<Next> expected = KillLoop(m, 25, 1, 50);
    std::vector<Next> late = KillLoop(m, 25, 50, 3000);
    expected.insert(expected.end(), late.begin(), late.end());
    CheckRequests(expected);
  }

  Medium Disk() const { return {disk_ + "/out", disk_ + "/out", {}}; }

  quvtest::TempRoot root_;
  quvtest::Peer web_;
  std::string want_, quarter_, wantQuarter_, disk_;
  unsigned seed_ = 0;
};

TEST_F(PyrkDownloadTest, KilledAgainAndAgainOnDisk) {
  KillLoops(Disk());
}

TEST_F(PyrkDownloadTest, KilledAgainAndAgainOnTmpfs) {
  if (geteuid() != 0) GTEST_SKIP() << "a tmpfs of its own needs root";
  PrivateTmpfs tmpfs(disk_ + "/tmpfs", "160m");
  ASSERT_TRUE(tmpfs.ready());
  KillLoops({tmpfs.dir() + "/out", tmpfs.host() + "/out", tmpfs.Enter()});
}

TEST_F(PyrkDownloadTest, AFullTmpfsNamesItsErrorAndTheNextRunResumes) {
  if (geteuid() != 0) GTEST_SKIP() << "a tmpfs of its own needs root";
  // 24 MiB of room, 12 of them taken: the 16 MiB download stops part of the way.
  PrivateTmpfs tmpfs(disk_ + "/tmpfs", "24m");
  ASSERT_TRUE(tmpfs.ready());
  Medium m{tmpfs.dir() + "/out", tmpfs.host() + "/out", tmpfs.Enter()};
  fs::create_directories(m.host);
  std::string filler = tmpfs.host() + "/filler";
  std::ofstream(filler, std::ios::binary) << std::string(12 * 1024 * 1024, 'f');
  RunResult full = Run(m, 300000, Url("/fast/image.bin"));
  EXPECT_EQ(full.exit, 1) << full.err;
  EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
  EXPECT_FALSE(fs::exists(m.HostOut()));
  // What the download had written when it stopped, stored as it stopped.
  uint64_t stored = StoredOffset(m);
  EXPECT_GT(stored, 0u);
  EXPECT_LT(stored, kSize / 4);

  fs::remove(filler);
  RunResult again = Run(m, 300000, Url("/fast/image.bin"));
  EXPECT_EQ(again.exit, 0) << again.err;
  EXPECT_FALSE(fs::exists(m.HostRoot()));
  EXPECT_EQ(Sha256(m.HostOut()), wantQuarter_);

  std::vector<std::vector<std::string>> runs = RequestsByRun();
  ASSERT_GE(runs.size(), 1u);
  std::vector<std::string> requests = runs[0];
  std::string range = stored ? "bytes=" + std::to_string(stored) + "-" : "-";
  EXPECT_EQ(requests, (std::vector<std::string>{"HEAD /fast/image.bin -", "GET /fast/image.bin -",
                                                "GET /fast/image.bin " + range}));
}

TEST_F(PyrkDownloadTest, APrefixInOutIsTheFirstRunsOffset) {
  // As with curl -C -: without a root, OUT's bytes are the start of the item. Nothing stored
  // validates them, so the resume reads the last 64 KiB below them again and compares.
  Medium m = Disk();
  fs::create_directories(m.host);
  const size_t prefix = 1024 * 1024 + 7;
  {
    std::ifstream in(quarter_, std::ios::binary);
    std::string head(prefix, '\0');
    in.read(head.data(), std::streamsize(prefix));
    std::ofstream(m.HostOut(), std::ios::binary) << head;
  }
  // Whatever the umask: a file that others may write is never continued, only replaced.
  fs::permissions(m.HostOut(), fs::perms(0644));
  RunResult r = Run(m, 300000, Url("/fast/image.bin"));
  EXPECT_EQ(r.exit, 0) << r.err;
  std::vector<std::vector<std::string>> runs = RequestsByRun();
  ASSERT_GE(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"HEAD /fast/image.bin -",
                                               "GET /fast/image.bin bytes=983047-"}));
  EXPECT_FALSE(fs::exists(m.HostRoot()));
  EXPECT_EQ(Sha256(m.HostOut()), wantQuarter_);
}

TEST_F(PyrkDownloadTest, ARefusedConnectionIsToldInWords) {
  // A port nobody listens on: a peer started and stopped leaves its port free.
  quvtest::Peer gone;
  ASSERT_TRUE(gone.StartNginx()) << gone.why();
  std::string url = "http://127.0.0.1:" + std::to_string(gone.port()) + "/image.bin";
  gone.Stop();
  Medium m = Disk();
  fs::create_directories(m.host);
  RunResult r = Run(m, 300000, url);
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("0x8041013d (Connection refused)"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(m.HostOut()));
  EXPECT_FALSE(fs::exists(m.HostRoot())) << "a new root with nothing in it stays behind";
}

}  // namespace
