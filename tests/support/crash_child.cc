#include "tests/support/crash_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace quvtest {
namespace {

// Record types on the pipe: a 1-byte type, a 4-byte length, the payload.
constexpr char kAck = 'A';
constexpr char kPoint = 'P';
constexpr char kFailure = 'F';
constexpr size_t kMaxRecord = 4000;  // whole records stay below PIPE_BUF, so writes never mix

// The child's side; set right after the fork.
struct ChildState {
  int fd = -1;
  std::string point;
  int nth = 0;
  int seen = 0;
};
ChildState g_child;

void SendRecord(char type, std::string_view payload) {
  if (g_child.fd < 0) return;
  if (payload.size() > kMaxRecord) payload = payload.substr(0, kMaxRecord);
  char record[5 + kMaxRecord];
  uint32_t n = uint32_t(payload.size());
  record[0] = type;
  std::memcpy(record + 1, &n, 4);
  std::memcpy(record + 5, payload.data(), n);
  size_t total = 5 + n;
  for (size_t done = 0; done < total;) {
    ssize_t w = ::write(g_child.fd, record + done, total - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) _exit(3);  // the parent is gone
    done += size_t(w);
  }
}

int64_t NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The parent's reading of the pipe.
class Reader {
 public:
  explicit Reader(CrashResult& result) : m_result(result) {}
  // Reads what is there; false at the end of the pipe. Sets *point_seen for a point record.
  bool Pump(int fd, bool* point_seen) {
    char chunk[8192];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    m_pending.append(chunk, size_t(n));
    for (;;) {
      if (m_pending.size() < 5) break;
      uint32_t len;
      std::memcpy(&len, m_pending.data() + 1, 4);
      if (m_pending.size() < 5 + size_t(len)) break;
      std::string payload = m_pending.substr(5, len);
      char type = m_pending[0];
      m_pending.erase(0, 5 + size_t(len));
      if (type == kAck) m_result.acks.push_back(payload);
      if (type == kFailure) m_result.failure = payload;
      if (type == kPoint && point_seen) *point_seen = true;
    }
    return true;
  }

 private:
  CrashResult& m_result;
  std::string m_pending;
};

// Forks the body; the parent reads the pipe until the child reaches the point, the deadline
// passes (both: kill) or the child ends on its own.
CrashResult Run(const CrashChild::Body& body, const std::string& point, int nth,
                int64_t kill_after_us) {
  CrashResult result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(fds[0]);
    g_child.fd = fds[1];
    g_child.point = point;
    g_child.nth = nth;
    g_child.seen = 0;
    body();
    _exit(0);
  }
  ::close(fds[1]);
  Reader reader(result);
  int64_t deadline = NowUs() + kill_after_us;
  bool open = true;
  bool point_seen = false;
  while (open && !point_seen) {
    int64_t left = deadline - NowUs();
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, int((left + 999) / 1000));
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) open = reader.Pump(fds[0], &point_seen);
  }
  if (open) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Whatever the child wrote before it died.
  while (open) open = reader.Pump(fds[0], nullptr);
  ::close(fds[0]);
  result.status = status;
  result.reached = point_seen;
  result.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  result.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

}  // namespace

uint64_t CrashResult::LastAck(uint64_t none) const {
  if (acks.empty()) return none;
  return std::strtoull(acks.back().c_str(), nullptr, 10);
}

CrashResult CrashChild::KillAfter(const Body& body, int64_t delay_us) {
  return Run(body, std::string(), 0, delay_us);
}

CrashResult CrashChild::KillAt(const Body& body, const std::string& point, int nth,
                               int64_t timeout_us) {
  return Run(body, point, nth, timeout_us);
}

void CrashChild::Ack(std::string_view record) {
  SendRecord(kAck, record);
}

void CrashChild::Ack(uint64_t value) {
  Ack(std::to_string(value));
}

void CrashChild::Point(std::string_view name) {
  if (g_child.fd < 0 || g_child.point.empty() || name != g_child.point) return;
  if (++g_child.seen != g_child.nth) return;
  SendRecord(kPoint, name);
  // Stopped here until the parent's SIGKILL arrives.
  for (;;) pause();
}

void CrashChild::Fail(const std::string& why) {
  if (g_child.fd < 0) std::abort();
  SendRecord(kFailure, why);
  _exit(1);
}

unsigned CrashChild::Seed() {
  const char* s = std::getenv("QUV_CRASH_SEED");
  return s ? unsigned(std::strtoul(s, nullptr, 10)) : std::random_device{}();
}

bool CrashChild::InChild() {
  return g_child.fd >= 0;
}

}  // namespace quvtest
