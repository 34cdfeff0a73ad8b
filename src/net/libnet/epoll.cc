// Event polling over the platform's named event queues, and the resolver steps that run inside a
// wait.
#include <climits>
#include <cstring>

#include "net/libnet/libnet_internal.h"
#include "net/libnet/resolver.h"
#include "platform/clock.h"
#include "platform/errno.h"
#include "platform/net_epoll.h"

namespace pn = platform::net;

namespace {

// The library's operation codes are used as they are; Control switches on these names.
constexpr int kOperationAdd = kQuvNetEpollAdd;
constexpr int kOperationModify = kQuvNetEpollModify;
constexpr int kOperationDelete = kQuvNetEpollDelete;
// Resolver steps and aborts arrive as kernel error events whose fflags carry one of these codes,
// and Merge turns each code into record bits.
constexpr uint32_t kResolverCodeStep = platform::kEResolverStep;
constexpr uint32_t kResolverCodeTimeout = platform::kEResolverTimeout;
constexpr uint32_t kCodeAborted = platform::kEAborted;

// Adds the filters that the events ask for (the read filter first) with the record's user data.
int AddFilters(int epoll, int fd, const QuvNetEpollEvent* event) {
  // There are at most two filters, one per direction. With neither kQuvNetEpollIn nor
  // kQuvNetEpollOut set nothing is registered and 0 is returned, so such an Add succeeds but
  // leaves nothing for Delete to find.
  pn::QueueFilter filters[2];
  int n = 0;
  uint32_t udata;
  // Only the first sizeof udata bytes of the record's data travel with the filter; Merge zeroes
  // the rest on the way back.
  std::memcpy(&udata, &event->data, sizeof udata);
  if (event->events & kQuvNetEpollIn) filters[n++] = {fd, pn::kFilterRead, udata};
  if (event->events & kQuvNetEpollOut) filters[n++] = {fd, pn::kFilterWrite, udata};
  if (n == 0) return 0;
  return libnet_syscall([&] { return pn::QueueAdd(epoll, filters, n); });
}

// Removes both directions' filters; the number that existed, or an error.
int RemoveFilters(int epoll, int fd) {
  int existed = 0;
  for (int16_t filter : {pn::kFilterRead, pn::kFilterWrite}) {
    int rc = libnet_syscall([&] {
      int r = pn::QueueRemove(epoll, fd, filter);
      // A missing filter counts 0 and a removed one counts 1, so the sum is 0 to 2. Any other
      // failure stops the loop, possibly after the read filter is already gone.
      return r == -platform::kENOENT ? 0 : r < 0 ? r : 1;
    });
    if (rc < 0) return rc;
    existed += rc;
  }
  return existed;
}

int Control(int epoll, int operation, int fd, QuvNetEpollEvent* event) {
  switch (operation) {
    case kOperationAdd: {
      if (!event || !event->events) return kQuvNetErrorInvalid;
      // Add refuses a descriptor that already has either filter, so a second Add never changes its
      // directions or user data.
      for (int16_t filter : {pn::kFilterRead, pn::kFilterWrite}) {
        int rc = libnet_syscall([&] { return pn::QueueLookup(epoll, fd, filter, nullptr); });
        if (rc < 0) return rc;
        if (rc == 1) return kQuvNetErrorExists;
      }
      return AddFilters(epoll, fd, event);
    }
    case kOperationModify: {
      if (!event || !event->events) return kQuvNetErrorInvalid;
      // Nothing to remove is no error here, so Modify also registers a descriptor that was never
      // added, and it replaces both directions and user data.
      int rc = RemoveFilters(epoll, fd);
      if (rc < 0) return rc;
      return AddFilters(epoll, fd, event);
    }
    case kOperationDelete: {
      // Delete takes no event. It fails with a bad descriptor when neither filter existed, as for
      // a second Delete or for one after a directionless Add.
      if (event) return kQuvNetErrorInvalid;
      int rc = RemoveFilters(epoll, fd);
      if (rc < 0) return rc;
      return rc > 0 ? 0 : kQuvNetErrorBadDescriptor;
    }
    default: return kQuvNetErrorInvalid;
  }
}

// Folds the kernel's events into one record per descriptor, in order of first appearance.
int Merge(const pn::QueueEvent* kernel, int n, QuvNetEpollEvent* records, int max) {
  int filled = 0;
  for (int i = 0; i < n; ++i) {
    const pn::QueueEvent& k = kernel[i];
    QuvNetEpollEvent* rec = nullptr;
    // A linear search over the records filled so far, so a descriptor with both filters ready
    // yields one record with both bits.
    for (int j = 0; j < filled; ++j) {
      if (records[j].descriptor == uint64_t(k.ident)) rec = &records[j];
    }
    if (!rec) {
      // Further descriptors are dropped: their level-triggered filters report them again.
      if (filled == max) continue;
      rec = &records[filled++];
      rec->descriptor = uint64_t(k.ident);
    }
    if (k.filter == pn::kFilterRead) rec->events |= kQuvNetEpollIn;
    if (k.filter == pn::kFilterWrite) rec->events |= kQuvNetEpollOut;
    // Aborted and other errors replace the bits gathered so far instead of adding to them.
    if (k.flags & pn::kEventError) {
      if (k.fflags == kResolverCodeStep) {
        rec->events |= kQuvNetEpollResolverStep;
      } else if (k.fflags == kResolverCodeTimeout) {
        rec->events |= kQuvNetEpollResolverStep | kQuvNetEpollResolverTimeout;
      } else if (k.fflags == kCodeAborted) {
        rec->events = kQuvNetEpollAborted;
      } else {
        rec->events = kQuvNetEpollError;
      }
    }
    // Each event of the descriptor rewrites the data; both of its filters carry the same udata
    // from AddFilters.
    std::memset(&rec->data, 0, sizeof rec->data);
    std::memcpy(&rec->data, &k.udata, sizeof k.udata);
  }
  return filled;
}

// One kernel wait; *remaining (microseconds, negative: none) becomes what is left of it.
int WaitInternal(int epoll, QuvNetEpollEvent* events, int max, int64_t* remaining) {
  if (!events || max < 1) return kQuvNetErrorInvalid;
  std::memset(events, 0, sizeof(QuvNetEpollEvent) * size_t(max));
  // The buffer holds twice max kernel events because each descriptor can report a read and a write
  // event. For example, max 4 takes up to 8 events, folded back into at most 4 records.
  int64_t bytes = int64_t(max) * 2 * int64_t(sizeof(pn::QueueEvent));
  if (bytes > INT_MAX) return kQuvNetErrorNoMemory;
  auto* kernel = static_cast<pn::QueueEvent*>(libnet_malloc_main(int(bytes), 0));
  if (!kernel) return kQuvNetErrorNoMemory;
  int64_t deadline = *remaining >= 0 ? platform::clock::MonotonicUs() + *remaining : -1;
  int rc;
  // A signal repeats the wait with the time that is left (the deadline stays).
  do {
    rc = pn::QueueWait(epoll, kernel, 2 * max, deadline);
  } while (rc == -platform::kEINTR);
  if (*remaining >= 0) {
    // For example, remaining 1500000 and a wake-up 400000 us later leave 1100000. An overrun
    // clamps to 0, which ends the retry loop in quvNetEpollWait.
    int64_t left = deadline - platform::clock::MonotonicUs();
    *remaining = left > 0 ? left : 0;
  }
  // The kernel buffer is freed on both the error path and the success path.
  int result = rc < 0 ? libnet_map_result(rc) : Merge(kernel, rc, events, max);
  libnet_free_main(kernel);
  return result;
}

}  // namespace

int quvNetEpollCreate(const char* name, int flags) {
  if (!libnet_initialized()) return libnet_make_errno(kQuvNetErrorNotInitialized);
  if (!name || flags != 0) return libnet_make_errno(kQuvNetErrorInvalid);
  return libnet_make_errno(libnet_syscall([&] { return pn::QueueCreate(name); }));
}

int quvNetEpollControl(int epoll, int operation, int descriptor, QuvNetEpollEvent* event) {
  if (!libnet_initialized()) return libnet_make_errno(kQuvNetErrorNotInitialized);
  return libnet_make_errno(Control(epoll, operation, descriptor, event));
}

int quvNetEpollWait(int epoll, QuvNetEpollEvent* events, int max, int timeout) {
  if (!libnet_initialized()) return libnet_make_errno(kQuvNetErrorNotInitialized);
  // remaining carries the timeout across retries, so resolver wake-ups do not lengthen the total
  // wait. A negative timeout stays negative, because WaitInternal only updates non-negative
  // values.
  int64_t remaining = timeout;
  for (;;) {
    int n = WaitInternal(epoll, events, max, &remaining);
    if (n < 0) return libnet_make_errno(n);
    int handled = 0;
    // A record whose resolver step the callback reports as handled (return 1) loses that bit; the
    // other records pass unchanged.
    for (int i = 0; i < n; ++i) {
      if (!(events[i].events & kQuvNetEpollResolverStep)) continue;
      if (libnet_resolver_descriptor_cb(&events[i]) == 1) {
        events[i].events &= ~kQuvNetEpollResolverStep;
        ++handled;
      }
    }
    // Only resolver steps that go on: keep waiting for what the caller is waiting for.
    if (n > 0 && handled == n && remaining != 0) continue;
    // When time has run out, a record whose only bit was a handled resolver step is returned with
    // events 0.
    return n;
  }
}

int quvNetEpollDestroy(int epoll) {
  if (!libnet_initialized()) return libnet_make_errno(kQuvNetErrorNotInitialized);
  return libnet_make_errno(libnet_syscall([&] { return pn::Close(epoll); }));
}

int quvNetEpollAbort(int epoll, int flags) {
  if (!libnet_initialized()) return libnet_make_errno(kQuvNetErrorNotInitialized);
  return libnet_make_errno(
      libnet_syscall([&] { return pn::NetAbort(epoll, flags | pn::kAbortEpoll); }));
}
