#include "platform/net_epoll.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <vector>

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
  // The socket's abort eventfds watched for each registered direction (-1: none). Kept here so
  // that they can be taken out of the queue after the socket itself was closed.
  int abort_fd[2] = {-1, -1};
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

// An epoll key: the descriptor in the low 32 bits; above it 0 for the descriptor itself, or the
// direction (kDirRead, kDirWrite) whose abort eventfd the entry watches.
uint64_t Key(int fd, int dir) { return uint64_t(uint32_t(fd)) | (uint64_t(dir) << 32); }

int DirIndex(int dir) { return dir == kDirRead ? 0 : 1; }

// Takes the abort eventfds of reg out of the queue (they may have left it already).
void UnwatchAborts(int q, Registration* reg) {
  for (int& a : reg->abort_fd) {
    if (a >= 0) epoll_ctl(q, EPOLL_CTL_DEL, a, nullptr);
    a = -1;
  }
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
  ev.data.u64 = Key(fd, 0);
  if (epoll_ctl(q, EPOLL_CTL_MOD, fd, &ev) != 0) {
    UnwatchAborts(q, &it->second);
    st->regs.erase(it);
    return nullptr;
  }
  return &it->second;
}

// Watches the socket's abort eventfd of every direction it gains and stops watching the ones of
// the directions it loses. An abort thus wakes the queue and stays reported (the eventfd stays
// readable) while the direction is registered; descriptors without aborts cost nothing per event.
int WatchAborts(int q, Registration* reg, int fd, uint8_t old_dirs, uint8_t new_dirs) {
  int added[2];
  int n_added = 0;
  for (int dir : {int(kDirRead), int(kDirWrite)}) {
    int& a = reg->abort_fd[DirIndex(dir)];
    bool had = old_dirs & dir, wants = new_dirs & dir;
    if (had && !wants && a >= 0) {
      epoll_ctl(q, EPOLL_CTL_DEL, a, nullptr);
      a = -1;
    }
    if (!wants || had) continue;
    a = AbortEventFd(fd, dir == kDirRead ? kAbortRead : kAbortWrite);
    if (a < 0) continue;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = Key(fd, dir);
    if (epoll_ctl(q, EPOLL_CTL_ADD, a, &ev) == 0 ||
        (errno == EEXIST && epoll_ctl(q, EPOLL_CTL_MOD, a, &ev) == 0)) {
      added[n_added++] = dir;
      continue;
    }
    int e = -FromLinuxErrno(errno);
    a = -1;
    for (int i = 0; i < n_added; ++i) {
      int& b = reg->abort_fd[DirIndex(added[i])];
      epoll_ctl(q, EPOLL_CTL_DEL, b, nullptr);
      b = -1;
    }
    return e;
  }
  return 0;
}

int Apply(int q, QueueState* st, int fd, uint8_t old_dirs, uint8_t new_dirs) {
  epoll_event ev{};
  ev.events = EpollEvents(new_dirs);
  ev.data.u64 = Key(fd, 0);
  int op = new_dirs == 0 ? EPOLL_CTL_DEL : old_dirs == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (epoll_ctl(q, op, fd, &ev) != 0) return -FromLinuxErrno(errno);
  Registration& reg = st->regs[fd];
  int rc = WatchAborts(q, &reg, fd, old_dirs, new_dirs);
  if (rc < 0) {
    // All or nothing: the descriptor goes back to its old directions.
    epoll_event back{};
    back.events = EpollEvents(old_dirs);
    back.data.u64 = Key(fd, 0);
    int undo = old_dirs == 0 ? EPOLL_CTL_DEL : new_dirs == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    epoll_ctl(q, undo, fd, &back);
    if (old_dirs == 0) st->regs.erase(fd);
    return rc;
  }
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
  // What each filter replaced, so that a failure puts back the filters that existed before.
  struct Prior {
    bool existed;
    uint32_t udata;
  };
  std::vector<Prior> prior(size_t(count), Prior{false, 0});
  std::lock_guard<std::mutex> lock(st->mutex);
  for (int i = 0; i < count; ++i) {
    const QueueFilter& f = filters[i];
    int dir = DirOf(f.filter);
    int rc = dir ? 0 : -kEINVAL;
    if (rc == 0) {
      Registration* reg = Live(queue, st, f.fd);
      uint8_t old_dirs = reg ? reg->dirs : 0;
      if (reg && (old_dirs & dir)) prior[size_t(i)] = {true, reg->udata[DirIndex(dir)]};
      rc = Apply(queue, st, f.fd, old_dirs, uint8_t(old_dirs | dir));
      if (rc == 0) {
        Registration& r = st->regs[f.fd];
        r.dirs = uint8_t(old_dirs | dir);
        r.udata[DirIndex(dir)] = f.udata;
      }
    }
    if (rc < 0) {
      // All or nothing: undo this call's filters, the last first, so that a filter given twice
      // ends as it was before the call.
      for (int j = i - 1; j >= 0; --j) {
        int jdir = DirOf(filters[j].filter);
        Registration* reg = Live(queue, st, filters[j].fd);
        if (!reg || !(reg->dirs & jdir)) continue;
        if (prior[size_t(j)].existed) {
          reg->udata[DirIndex(jdir)] = prior[size_t(j)].udata;
          continue;
        }
        uint8_t old_dirs = reg->dirs;
        uint8_t left = uint8_t(old_dirs & ~jdir);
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
    // The queue's own abort wakes the one wait it finds (a pending one the next), so that an
    // owner can wake its waiter to look at new work and wait again.
    if (w == -kEAborted) TakeAbort(queue, kAbortRead);
    if (w <= 0) return w;
    epoll_event ready[kBatch];
    // Every descriptor may give two events; the ones not taken stay first in the kernel's list.
    int want = max / 2 > 0 ? max / 2 : 1;
    if (want > kBatch) want = kBatch;
    int n = epoll_wait(queue, ready, want, 0);
    if (n < 0) return errno == EINTR ? -kEINTR : -FromLinuxErrno(errno);
    int count = 0;
    int aborts[kBatch];  // entries of abort eventfds
    int n_aborts = 0;
    for (int i = 0; i < n && count < max; ++i) {
      uint64_t key = ready[i].data.u64;
      if (key >> 32) {
        aborts[n_aborts++] = i;
        continue;
      }
      int fd = int(uint32_t(key));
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
    // Aborted directions come after the descriptor's own events, so that the record merged from
    // them reads "aborted" alone.
    for (int i = 0; i < n_aborts && count < max; ++i) {
      uint64_t key = ready[aborts[i]].data.u64;
      int fd = int(uint32_t(key));
      int dir = int(key >> 32);
      uint32_t udata;
      {
        std::lock_guard<std::mutex> lock(st->mutex);
        // A socket closed since has left the queue: its abort watches go with it here.
        Registration* reg = Live(queue, st, fd);
        if (!reg || !(reg->dirs & dir)) continue;
        udata = reg->udata[DirIndex(dir)];
      }
      QueueEvent& out = events[count++];
      out.ident = uint32_t(fd);
      out.filter = dir == kDirRead ? kFilterRead : kFilterWrite;
      out.flags = kEventError;
      out.fflags = uint32_t(kEAborted);
      out.data = 0;
      out.udata = udata;
    }
    if (count > 0) return count;
    if (deadline_mono_us >= 0 && clock::MonotonicUs() >= deadline_mono_us) return 0;
  }
}

}  // namespace platform::net
