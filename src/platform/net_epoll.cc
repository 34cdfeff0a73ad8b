#include "platform/net_epoll.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/errno.h"
#include "platform/net.h"
#include "platform/net_resolver_fd.h"

namespace platform::net {
namespace {

constexpr int kMaxQueues = 65536;
constexpr int kBatch = 64;  // descriptors taken from the kernel per look

enum : uint8_t { kDirRead = 1, kDirWrite = 2 };

struct Registration {
  uint8_t dirs = 0;
  uint32_t udata[2] = {0, 0};  // [0] read filter, [1] write filter
};

// One per queue descriptor number, made on first use and kept for the life of the process (a wait
// on a queue that another thread closes never reads freed memory).
struct QueueState {
  std::mutex mutex;
  std::unordered_map<int, Registration> regs;
};

std::atomic<QueueState*> g_queues[kMaxQueues];
std::mutex g_create_mutex;

QueueState* Find(int q) {
  if (q < 0 || q >= kMaxQueues) return nullptr;
  return g_queues[q].load(std::memory_order_acquire);
}

uint32_t EpollEvents(uint8_t dirs) {
  uint32_t e = 0;
  if (dirs & kDirRead) e |= EPOLLIN | EPOLLRDHUP;
  if (dirs & kDirWrite) e |= EPOLLOUT;
  return e;
}

int DirOf(int16_t filter) {
  if (filter == kFilterRead) return kDirRead;
  if (filter == kFilterWrite) return kDirWrite;
  return 0;
}

// The registration of fd as the kernel still holds it: a descriptor that was closed has left the
// epoll set, so its remembered directions are dropped. Called with the queue's mutex held.
Registration* Live(int q, QueueState* st, int fd) {
  auto it = st->regs.find(fd);
  if (it == st->regs.end()) return nullptr;
  epoll_event ev{};
  ev.events = EpollEvents(it->second.dirs);
  ev.data.fd = fd;
  if (epoll_ctl(q, EPOLL_CTL_MOD, fd, &ev) != 0) {
    st->regs.erase(it);
    return nullptr;
  }
  return &it->second;
}

int Apply(int q, QueueState* st, int fd, uint8_t old_dirs, uint8_t new_dirs) {
  epoll_event ev{};
  ev.events = EpollEvents(new_dirs);
  ev.data.fd = fd;
  int op = new_dirs == 0 ? EPOLL_CTL_DEL : old_dirs == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (epoll_ctl(q, op, fd, &ev) != 0) return -FromLinuxErrno(errno);
  if (new_dirs == 0) st->regs.erase(fd);
  return 0;
}

}  // namespace

int QueueCreate(const char* name) {
  int q = epoll_create1(EPOLL_CLOEXEC);
  if (q < 0) return -FromLinuxErrno(errno);
  if (q >= kMaxQueues) {
    close(q);
    return -kEMFILE;
  }
  {
    std::lock_guard<std::mutex> lock(g_create_mutex);
    QueueState* st = g_queues[q].load(std::memory_order_acquire);
    if (!st) {
      st = new QueueState;
      g_queues[q].store(st, std::memory_order_release);
    }
    std::lock_guard<std::mutex> qlock(st->mutex);
    st->regs.clear();
  }
  int rc = Adopt(q, kSockEpoll, name);
  if (rc < 0) {
    close(q);
    return rc;
  }
  return q;
}

int QueueAdd(int queue, const QueueFilter* filters, int count) {
  QueueState* st = Find(queue);
  if (!st) return -kEBADF;
  if (count < 0 || (count > 0 && !filters)) return -kEINVAL;
  std::lock_guard<std::mutex> lock(st->mutex);
  for (int i = 0; i < count; ++i) {
    const QueueFilter& f = filters[i];
    int dir = DirOf(f.filter);
    int rc = dir ? 0 : -kEINVAL;
    if (rc == 0) {
      Registration* reg = Live(queue, st, f.fd);
      uint8_t old_dirs = reg ? reg->dirs : 0;
      rc = Apply(queue, st, f.fd, old_dirs, uint8_t(old_dirs | dir));
      if (rc == 0) {
        Registration& r = st->regs[f.fd];
        r.dirs = uint8_t(old_dirs | dir);
        r.udata[dir == kDirRead ? 0 : 1] = f.udata;
      }
    }
    if (rc < 0) {
      // All or nothing: take back what this call added.
      for (int j = 0; j < i; ++j) {
        Registration* reg = Live(queue, st, filters[j].fd);
        if (!reg) continue;
        uint8_t old_dirs = reg->dirs;
        uint8_t left = uint8_t(old_dirs & ~DirOf(filters[j].filter));
        if (Apply(queue, st, filters[j].fd, old_dirs, left) == 0 && left) reg->dirs = left;
      }
      return rc;
    }
  }
  return 0;
}

namespace {

// Runs fn(state, registration or null, direction) under the queue's mutex for one filter.
template <class Fn>
int OnFilter(int queue, int fd, int16_t filter, Fn&& fn) {
  QueueState* st = Find(queue);
  if (!st) return -kEBADF;
  int dir = DirOf(filter);
  if (!dir) return -kEINVAL;
  std::lock_guard<std::mutex> lock(st->mutex);
  return fn(st, Live(queue, st, fd), dir);
}

}  // namespace

int QueueLookup(int queue, int fd, int16_t filter, uint32_t* udata) {
  return OnFilter(queue, fd, filter, [&](QueueState*, Registration* reg, int dir) {
    if (!reg || !(reg->dirs & dir)) return 0;
    if (udata) *udata = reg->udata[dir == kDirRead ? 0 : 1];
    return 1;
  });
}

int QueueRemove(int queue, int fd, int16_t filter) {
  return OnFilter(queue, fd, filter, [&](QueueState* st, Registration* reg, int dir) {
    if (!reg || !(reg->dirs & dir)) return -kENOENT;
    uint8_t old_dirs = reg->dirs;
    uint8_t left = uint8_t(old_dirs & ~dir);
    int rc = Apply(queue, st, fd, old_dirs, left);
    if (rc == 0 && left) reg->dirs = left;
    return rc;
  });
}

int QueueWait(int queue, QueueEvent* events, int max, int64_t deadline_mono_us) {
  QueueState* st = Find(queue);
  if (!st) return -kEBADF;
  if (!events || max < 1) return -kEINVAL;
  for (;;) {
    int w = WaitReady(queue, POLLIN, deadline_mono_us, kAbortRead);
    if (w <= 0) return w;
    epoll_event ready[kBatch];
    // Every descriptor may give two events; the ones not taken stay first in the kernel's list.
    int want = max / 2 > 0 ? max / 2 : 1;
    if (want > kBatch) want = kBatch;
    int n = epoll_wait(queue, ready, want, 0);
    if (n < 0) return errno == EINTR ? -kEINTR : -FromLinuxErrno(errno);
    int count = 0;
    for (int i = 0; i < n && count < max; ++i) {
      int fd = ready[i].data.fd;
      Registration reg;
      {
        std::lock_guard<std::mutex> lock(st->mutex);
        auto it = st->regs.find(fd);
        if (it == st->regs.end()) continue;
        reg = it->second;
      }
      uint32_t code = 0;
      if (IsResolverFd(fd)) {
        code = uint32_t(ResolverFdCheck(fd));
        if (code == 0) continue;  // an early wake-up of its timer
      }
      uint32_t ev = ready[i].events;
      bool failed = ev & (EPOLLERR | EPOLLHUP);
      bool readable = (reg.dirs & kDirRead) && (code || failed || (ev & (EPOLLIN | EPOLLRDHUP)));
      bool writable = (reg.dirs & kDirWrite) && (code || failed || (ev & EPOLLOUT));
      for (int dir : {int(kDirRead), int(kDirWrite)}) {
        if (!(dir == kDirRead ? readable : writable) || count >= max) continue;
        QueueEvent& out = events[count++];
        out.ident = uint32_t(fd);
        out.filter = dir == kDirRead ? kFilterRead : kFilterWrite;
        out.flags = code ? kEventError : 0;
        out.fflags = code;
        out.data = 0;
        out.udata = reg.udata[dir == kDirRead ? 0 : 1];
      }
    }
    if (count > 0) return count;
    if (deadline_mono_us >= 0 && clock::MonotonicUs() >= deadline_mono_us) return 0;
  }
}

}  // namespace platform::net
