// The original platform's named kernel event queue (the socket library's polling stands on it),
// implemented over epoll.
//
// The queue keeps the original's model: one filter per descriptor and direction (read, write),
// level-triggered, each carrying 4 bytes of user data. Linux has one epoll registration per
// descriptor, so the queue keeps the directions and user data of each descriptor beside it and
// asks the kernel whether a registration is still alive (a closed descriptor drops out of epoll).
//
// A queue is adopted into the socket table (type kSockEpoll), so `netabort` with kAbortEpoll wakes
// its wait through the table's abort eventfd and the platform's close ends it. The abort ends one
// wait: the one in progress, or else the next one; later waits wait again.
//
// Hang-up and error: a descriptor whose socket hung up (EPOLLHUP, EPOLLRDHUP) or carries a pending
// error (EPOLLERR, e.g. a refused connect or a reset by the peer) is reported as ready in every
// direction it is registered for - readable for a read filter, writable for a write filter - as the
// original kernel reports end-of-file. The cause is read from the socket itself: the pending-error
// option, or the error or the 0 bytes of the next receive or send. kEventError is never used for a
// socket's own condition; it carries the platform's codes (kEResolverStep, kEResolverTimeout,
// kEAborted) in fflags.
//
// Abort of a registered socket: the queue watches, beside the socket, its abort eventfd of every
// direction it is registered for (net.h AbortEventFd). After `netabort` of that direction the
// wait reports the direction's filter with kEventError and kEAborted, after the socket's own
// events of the same look, and again at every wait (the abort stays) until the socket is closed
// or that direction is removed. Queues and resolver descriptors report no abort of their own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::net {

// Filters and flags of a queue event (the original kernel's numbers).
enum : int16_t {
  kFilterRead = -1,
  kFilterWrite = -2,
};
enum : uint16_t {
  kEventError = 0x4000,  // fflags holds a platform error number
};

// One kernel event as the original kernel fills it: 20 bytes.
struct QueueEvent {
  uint32_t ident;   // the descriptor
  int16_t filter;   // kFilterRead or kFilterWrite
  uint16_t flags;   // kEventError or 0
  uint32_t fflags;  // with kEventError: the platform error number
  int32_t data;
  uint32_t udata;   // the registration's 4 bytes of user data
};
static_assert(sizeof(QueueEvent) == 20);
static_assert(offsetof(QueueEvent, fflags) == 8);
static_assert(offsetof(QueueEvent, udata) == 16);

// One filter to add.
struct QueueFilter {
  int fd;
  int16_t filter;
  uint32_t udata;
};

// The platform's named event-queue call. Returns the queue descriptor or a negated error number.
int QueueCreate(const char* name);
// Adds the filters in order; all of them or none (the first failure undoes the ones added).
// A filter that exists already has its user data replaced. 0 or a negated error number (kEBADF for
// a descriptor that is not open).
int QueueAdd(int queue, const QueueFilter* filters, int count);
// Whether a filter exists (1, with its user data in *udata when not null) or not (0); -kEBADF for
// a bad queue.
int QueueLookup(int queue, int fd, int16_t filter, uint32_t* udata);
// Removes one filter. 0 when it existed, -kENOENT when it did not, -kEBADF for a bad queue.
int QueueRemove(int queue, int fd, int16_t filter);
// Waits until at least one event is ready or the monotonic deadline (-1: none) passes, and fills
// at most `max` events (a descriptor ready in both directions gives two). Returns the count, 0 at
// the deadline, -kEAborted after `netabort`, -kEINTR when a signal cut the wait.
int QueueWait(int queue, QueueEvent* events, int max, int64_t deadline_mono_us);

}  // namespace platform::net
