// Interface event callbacks: registrations per thread and interface, fed by the kernel's
// interface-event descriptors, and run in the thread that waits for them.
#include <cstring>

#include "net/libnet/libnet_internal.h"
#include "net/libnet/quv_net_if.h"
#include "platform/clock.h"
#include "platform/iflist.h"
#include "platform/log.h"
#include "platform/net.h"
#include "platform/net_epoll.h"

namespace {

namespace pi = platform::iflist;
namespace pn = platform::net;

// Create refuses a registration for a number that four other threads already hold, so each number
// has at most four registrations, one per thread.
constexpr int kMaxOtherThreads = 4;
// Marks a record with no kernel registration and no open descriptor.
constexpr int32_t kNotRegistered = -2;
constexpr uint32_t kInsideWait = 0x1;
// Set in g_state.flags when an all-interfaces callback sees an attach or detach event; Wait then
// rechecks the owner's per-interface records.
constexpr uint32_t kTopologyChanged = 0x1;
constexpr uint64_t kTopologyBits = pi::kEventAttached | pi::kEventDetached;
constexpr int kEventProtocol = 241;
// Template for the descriptor name; its trailing characters are made unique per owner before the
// descriptor is created.
constexpr char kDescriptorName[] = "QuvNetEventCallback********";

struct Registration;
using Handler = int (*)(Registration*);

// One registration, from the main pool. On this platform's pointer size the record is larger than
// the original's 96 bytes; its fields and their order are the same.
struct Registration {
  // Always Handle; Wait calls every record through it.
  Handler handler;
  Registration* self;
  int32_t one;
  char name[32];
  // Links of g_state's list, kept in creation order.
  Registration* next;
  Registration* prev;
  uint32_t descriptor;  // with `reused`, the 8-byte record of the kernel calls
  uint32_t reused;
  // Thread id from libnet_thread_get_id. Lookups and both Wait passes touch only the calling
  // thread's records.
  uint32_t owner;
  int32_t index;  // kNotRegistered, -1 all interfaces, or the kernel index
  int32_t number;
  QuvNetEventCallback callback;
  void* argument;
  int32_t zero;
  // Set by Wait before the handler runs and passed to the callback as its last argument.
  void* wait_record;
  // Status from the last event record read, returned by GetError.
  uint32_t status;
  // Holds kInsideWait. Handle reads events only while it is set, and Wait's blocking pass uses it
  // to find the records it added filters for.
  uint32_t flags;
};

// The queue is open exactly while the list is non-empty: Create opens it with the first record and
// Destroy closes it with the last.
struct State {
  Registration* head = nullptr;
  Registration* tail = nullptr;
  int queue = -1;
  uint32_t flags = 0;
};
State g_state;  // guarded by the library lock

int RegisterWithKernel(Registration* r, int index) {
  // A first registration creates and names a new descriptor. A record that already holds one, as
  // when CheckTopology reaches a present interface, passes it again with reused set to 1.
  if (r->index == kNotRegistered) {
    std::memcpy(r->name, kDescriptorName, sizeof kDescriptorName);
    libnet_make_unique_name(r->owner, r->name, int(sizeof kDescriptorName) - 2);
    int fd = libnet_syscall([&] { return pi::EventDescriptorCreate(r->name); });
    if (fd < 0) return fd;
    r->descriptor = uint32_t(fd);
    r->reused = 0;
  } else {
    r->reused = 1;
  }
  // The 8 bytes start at descriptor and cover reused, so the two fields must stay adjacent and in
  // this order.
  int rc = libnet_syscall_control(index, pi::kControlEventRegister, &r->descriptor, 8);
  // On failure the descriptor is closed and the record drops back to unregistered, so a later
  // attempt creates a new descriptor.
  if (rc < 0) {
    libnet_syscall_close(int(r->descriptor));
    r->index = kNotRegistered;
    return rc;
  }
  r->index = index;
  return 0;
}

void UnregisterWithKernel(Registration* r) {
  libnet_syscall_control(r->index, pi::kControlEventUnregister, &r->descriptor, 8);
  // After this close the next RegisterWithKernel starts from kNotRegistered and creates a fresh
  // descriptor.
  libnet_syscall_close(int(r->descriptor));
  r->index = kNotRegistered;
}

int Handle(Registration* r) {
  // Outside a Wait no event is read. A zero value in the record means nothing was pending.
  if (!(r->flags & kInsideWait)) return kQuvNetErrorNoInterface;
  pi::EventRecord rec{};
  rec.descriptor = r->descriptor;
  rec.reused = r->reused;
  int rc = libnet_syscall_control(r->index, pi::kControlEventRead, &rec, sizeof rec);
  if (rc < 0) return rc;
  if (rec.value == 0) return kQuvNetErrorNoInterface;
  if (r->number == kQuvNetIfAll && (rec.value & kTopologyBits)) g_state.flags |= kTopologyChanged;
  r->status = rec.status;
  uint64_t result = r->callback(r->number, rec.value, r->argument, r->wait_record);
  pi::EventRecord ack{};
  ack.descriptor = r->descriptor;
  ack.reused = r->reused;
  ack.value = result;
  ack.status = 0;
  // The callback's return goes back to the kernel as the acknowledgement value, with status 0.
  return libnet_syscall_control(r->index, pi::kControlEventAcknowledge, &ack, sizeof ack);
}

Registration* FindOwn(uint32_t owner, int number) {
  for (Registration* r = g_state.head; r; r = r->next)
    if (r->owner == owner && r->number == number) return r;
  return nullptr;
}

void Unlink(Registration* r) {
  (r->prev ? r->prev->next : g_state.head) = r->next;
  (r->next ? r->next->prev : g_state.tail) = r->prev;
  r->next = r->prev = nullptr;
}

// The kernel index of a library interface, or kQuvNetErrorNoInterface.
int IndexOf(int number) {
  int idx = platform::net::NameToIndex(quvNetGetIfName(number));
  return idx < 0 ? kQuvNetErrorNoInterface : idx;
}

// Each of the owner's per-interface records follows the current interface list: present interfaces
// are registered and vanished ones are unregistered.
void CheckTopology(uint32_t owner) {
  for (Registration* r = g_state.head; r; r = r->next) {
    if (r->owner != owner || r->number == kQuvNetIfAll) continue;
    int idx = IndexOf(r->number);
    if (idx >= 0) RegisterWithKernel(r, idx);
    else if (r->index != kNotRegistered) UnregisterWithKernel(r);
  }
}

int Create(int number, QuvNetEventCallback callback, void* argument, int reserved) {
  // Valid numbers run from kQuvNetIfAll up to kQuvNetIfCount - 1.
  if (reserved != 0 || !callback || number < kQuvNetIfAll || number >= kQuvNetIfCount)
    return kQuvNetErrorInvalid;
  uint32_t me = libnet_thread_get_id();
  int others = 0;
  for (Registration* r = g_state.head; r; r = r->next) {
    if (r->number != number) continue;
    if (r->owner == me) return kQuvNetErrorExists;
    ++others;
  }
  if (others >= kMaxOtherThreads) return kQuvNetErrorExists;
  auto* r = static_cast<Registration*>(libnet_malloc_main(sizeof(Registration), kQuvNetMemZero));
  if (!r) return kQuvNetErrorNoMemory;
  r->handler = Handle;
  r->self = r;
  r->one = 1;
  r->owner = me;
  r->index = kNotRegistered;
  r->number = number;
  r->callback = callback;
  r->argument = argument;
  // A record for an interface that is not present is still linked, but unregistered; CheckTopology
  // registers it later.
  int idx = number == kQuvNetIfAll ? kQuvNetIfAll : IndexOf(number);
  if (idx != kQuvNetErrorNoInterface) {
    int rc = RegisterWithKernel(r, idx);
    if (rc < 0) {
      libnet_free_main(r);
      return rc;
    }
  }
  // The shared queue is created with the first record. If that fails, the kernel registration made
  // above is undone before the record is freed.
  if (!g_state.head) {
    int q = libnet_syscall([] { return pn::QueueCreate("QuvNetEventCallbackQueue"); });
    if (q < 0) {
      platform::Printf("[LIBNET] kqueue -> %x\n", unsigned(q));
      if (r->index != kNotRegistered) UnregisterWithKernel(r);
      libnet_free_main(r);
      return q;
    }
    g_state.queue = q;
  }
  r->prev = g_state.tail;
  (g_state.tail ? g_state.tail->next : g_state.head) = r;
  g_state.tail = r;
  return 0;
}

int Destroy(int number, int reserved) {
  if (reserved != 0) return kQuvNetErrorInvalid;
  Registration* r = FindOwn(libnet_thread_get_id(), number);
  // Only the calling thread's own record for the number can be destroyed.
  if (!r) return kQuvNetErrorInvalid;
  if (r->index != kNotRegistered) UnregisterWithKernel(r);
  Unlink(r);
  if (!g_state.head && g_state.queue >= 0) {
    libnet_syscall_close(g_state.queue);
    g_state.queue = -1;
  }
  libnet_free_main(r);
  return 0;
}

int Wait(int timeout_us, void* wait_record, int reserved) {
  if (reserved != 0) return kQuvNetErrorInvalid;
  if (!g_state.head) return kQuvNetErrorNoRegistration;
  uint32_t me = libnet_thread_get_id();
  int result = kQuvNetErrorNoRegistration;
  bool any = false, delivered = false;
  // The first pass polls each of the caller's registered records without blocking. result keeps
  // only the last handler's return, so delivery is tracked separately.
  for (Registration* r = g_state.head; r; r = r->next) {
    if (r->owner != me || r->index == kNotRegistered) continue;
    any = true;
    r->wait_record = wait_record;
    r->flags |= kInsideWait;
    result = r->handler(r);
    r->flags &= ~kInsideWait;
    if (result >= 0) delivered = true;
  }
  if (!any) return kQuvNetErrorNoRegistration;
  // Wait blocks only when nothing was delivered. Timeout 0 makes it a pure poll, and a negative
  // timeout is refused.
  if (!delivered && timeout_us != 0) {
    if (timeout_us < 0) {
      platform::Printf("[LIBNET] wait cb %d\n", timeout_us);
      result = kQuvNetErrorInvalid;
    } else {
      for (Registration* r = g_state.head; r; r = r->next) {
        if (r->owner != me || r->index == kNotRegistered) continue;
        r->flags |= kInsideWait;
        // The descriptor doubles as udata, which matches the event back to its record after the
        // wait.
        pn::QueueFilter filter{int(r->descriptor), pn::kFilterRead, r->descriptor};
        libnet_syscall([&] { return pn::QueueAdd(g_state.queue, &filter, 1); });
      }
      int queue = g_state.queue;
      int64_t deadline = platform::clock::MonotonicUs() + timeout_us;
      pn::QueueEvent event{};
      // The library lock is released during the blocking wait so other threads can call in. The
      // list can change meanwhile, which is why records are matched again by owner, descriptor and
      // flag on return.
      libnet_unlock();
      int rc = libnet_syscall([&] { return pn::QueueWait(queue, &event, 1, deadline); });
      libnet_lock();
      result = rc;
      // Only one event is taken. Any other rc is returned as it is.
      if (rc == 1) {
        result = 0;
        for (Registration* r = g_state.head; r; r = r->next)
          if (r->owner == me && r->descriptor == event.udata && (r->flags & kInsideWait))
            result = r->handler(r);
      }
      // This clears the flag and removes the filter of every record marked for this wait, whether
      // it fired or not.
      for (Registration* r = g_state.head; r; r = r->next) {
        if (r->owner != me || !(r->flags & kInsideWait)) continue;
        r->flags &= ~kInsideWait;
        libnet_syscall([&] { return pn::QueueRemove(queue, int(r->descriptor), pn::kFilterRead); });
      }
    }
  }
  // Topology changes are applied after the callbacks have run, still under the lock, and only for
  // this thread.
  if (g_state.flags & kTopologyChanged) {
    CheckTopology(me);
    g_state.flags &= ~kTopologyChanged;
  }
  return result;
}

int GetError(int number, unsigned* status, int reserved) {
  if (reserved != 0 || !status) return kQuvNetErrorInvalid;
  Registration* r = FindOwn(libnet_thread_get_id(), number);
  if (!r) return kQuvNetErrorInvalid;
  *status = r->status;
  return 0;
}

}  // namespace

int quvNetEventCallbackCreate(int ifNumber, QuvNetEventCallback callback, void* argument,
                              int reserved) {
  // Each entry point runs its body under the library lock that guards g_state.
  return libnet_locked_call([&] { return Create(ifNumber, callback, argument, reserved); });
}

int quvNetEventCallbackDestroy(int ifNumber, int reserved) {
  return libnet_locked_call([&] { return Destroy(ifNumber, reserved); });
}

int quvNetEventCallbackWaitCB(int timeout_us, void* wait_record, int reserved) {
  return libnet_locked_call([&] { return Wait(timeout_us, wait_record, reserved); });
}

int quvNetEventCallbackGetError(int ifNumber, unsigned* status, int reserved) {
  return libnet_locked_call([&] { return GetError(ifNumber, status, reserved); });
}
