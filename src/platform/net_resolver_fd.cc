#include "platform/net_resolver_fd.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/clock.h"
#include "platform/errno.h"
#include "platform/net.h"

namespace platform::net {
namespace {

constexpr int kMaxDescriptors = 65536;

// One per descriptor number, kept for the life of the process like the socket table's records.
struct ResolverState {
  std::mutex mutex;
  std::atomic<bool> live{false};
  int timer = -1;
  int dns = -1;
  bool watch_connect = false;
  int64_t deadline = -1;  // daemon monotonic microseconds; -1 none
};

std::atomic<ResolverState*> g_states[kMaxDescriptors];
std::mutex g_create_mutex;

ResolverState* Find(int fd) {
  if (fd < 0 || fd >= kMaxDescriptors) return nullptr;
  ResolverState* st = g_states[fd].load(std::memory_order_acquire);
  return st && st->live.load(std::memory_order_acquire) ? st : nullptr;
}

// Wakes the inner epoll when the deadline may have come: after the real time that the daemon's
// remaining time takes (short slices while tests drive the clock), or at once.
void ArmTimer(ResolverState* st) {
  itimerspec its{};
  if (st->deadline >= 0) {
    int64_t remaining = st->deadline - clock::MonotonicUs();
    int ms = clock::RealTimeoutMs(remaining);
    if (ms <= 0) {
      its.it_value.tv_nsec = 1;
    } else {
      its.it_value.tv_sec = ms / 1000;
      its.it_value.tv_nsec = long(ms % 1000) * 1000000L;
    }
  }
  timerfd_settime(st->timer, 0, &its, nullptr);
}

int WatchDns(int fd, ResolverState* st, uint32_t events) {
  if (st->dns < 0) return 0;
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = st->dns;
  if (epoll_ctl(fd, EPOLL_CTL_MOD, st->dns, &ev) == 0) return 0;
  if (epoll_ctl(fd, EPOLL_CTL_ADD, st->dns, &ev) == 0) return 0;
  return -FromLinuxErrno(errno);
}

}  // namespace

int ResolverFdCreate(const char* name) {
  int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return -FromLinuxErrno(errno);
  if (fd >= kMaxDescriptors) {
    close(fd);
    return -kEMFILE;
  }
  int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = timer;
  if (timer < 0 || epoll_ctl(fd, EPOLL_CTL_ADD, timer, &ev) != 0) {
    int e = -FromLinuxErrno(errno);
    if (timer >= 0) close(timer);
    close(fd);
    return e;
  }
  ResolverState* st;
  {
    std::lock_guard<std::mutex> lock(g_create_mutex);
    st = g_states[fd].load(std::memory_order_acquire);
    if (!st) {
      st = new ResolverState;
      g_states[fd].store(st, std::memory_order_release);
    }
  }
  {
    std::lock_guard<std::mutex> lock(st->mutex);
    st->timer = timer;
    st->dns = -1;
    st->watch_connect = false;
    st->deadline = -1;
  }
  int rc = Adopt(fd, kSockResolver, name);
  if (rc < 0) {
    close(timer);
    close(fd);
    return rc;
  }
  st->live.store(true, std::memory_order_release);
  return fd;
}

int ResolverFdClose(int fd) {
  ResolverState* st = Find(fd);
  if (!st) return Close(fd);
  {
    std::lock_guard<std::mutex> lock(st->mutex);
    st->live.store(false, std::memory_order_release);
    close(st->timer);
    st->timer = -1;
    st->dns = -1;
  }
  return Close(fd);
}

bool IsResolverFd(int fd) { return Find(fd) != nullptr; }

int ResolverFdSetTimeout(int fd, int dns_socket, int64_t timeout_us) {
  ResolverState* st = Find(fd);
  if (!st) return -kEBADF;
  std::lock_guard<std::mutex> lock(st->mutex);
  // The resolver tells us (with -1) before it closes its socket, so a socket number seen again
  // here is still the one registered: the common case costs no system call.
  if (dns_socket != st->dns || st->watch_connect) {
    if (st->dns >= 0) epoll_ctl(fd, EPOLL_CTL_DEL, st->dns, nullptr);
    st->dns = -1;
    st->watch_connect = false;
    if (dns_socket >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = dns_socket;
      if (epoll_ctl(fd, EPOLL_CTL_ADD, dns_socket, &ev) != 0) return -FromLinuxErrno(errno);
      st->dns = dns_socket;
    }
  }
  bool was_armed = st->deadline >= 0;
  st->deadline = timeout_us < 0 ? -1 : clock::MonotonicUs() + timeout_us;
  if (was_armed || st->deadline >= 0) ArmTimer(st);
  return 0;
}

int ResolverFdWatchConnect(int fd) {
  ResolverState* st = Find(fd);
  if (!st) return -kEBADF;
  std::lock_guard<std::mutex> lock(st->mutex);
  st->watch_connect = true;
  return WatchDns(fd, st, EPOLLIN | EPOLLOUT);
}

int ResolverFdCheck(int fd) {
  ResolverState* st = Find(fd);
  if (!st) return 0;
  std::lock_guard<std::mutex> lock(st->mutex);
  if (st->dns >= 0) {
    pollfd p{st->dns, short(POLLIN | (st->watch_connect ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLERR | POLLHUP | POLLOUT)))
      return kEResolverStep;
  }
  uint64_t expirations;
  while (read(st->timer, &expirations, sizeof expirations) > 0) {
  }
  if (st->deadline < 0) return 0;
  if (clock::MonotonicUs() >= st->deadline) {
    // Reported once; the resolver arms a new time-out for its next attempt.
    st->deadline = -1;
    ArmTimer(st);
    return kEResolverTimeout;
  }
  ArmTimer(st);
  return 0;
}

}  // namespace platform::net
