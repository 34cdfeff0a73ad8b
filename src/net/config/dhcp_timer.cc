// Timer lists of the DHCP client and server: active timers kept in expiry order on the monotonic
// clock, expired and cancelled records kept on a free list for reuse, so that a running client
// allocates nothing for its timers.
#include "net/config/dhcp_common.h"
#include "platform/clock.h"

namespace {

constexpr int64_t kDueWithinUs = 1000;
constexpr int64_t kLongestWaitUs = int64_t(1) << 31;
constexpr int kLongestWaitMs = 2147483;

void PushFree(dhcp_timer_list* list, dhcp_timer* t) {
  dhcp_list_append(&list->free_first, &list->free_last, t);
}

bool IsActive(const dhcp_timer_list* list, const dhcp_timer* handle) {
  for (const dhcp_timer* t = list->first; t; t = t->next)
    if (t == handle) return true;
  return false;
}

void FreeChain(dhcp_timer* t) {
  while (t) {
    dhcp_timer* next = t->next;
    quvNetMemoryFree(t);
    t = next;
  }
}

}  // namespace

dhcp_timer* dhcp_timeout(dhcp_timer_list* list, dhcp_timer_fn function, void* argument,
                         int64_t milliseconds, void (*wake)()) {
  dhcp_timer* t = list->free_first;
  if (t) {
    dhcp_list_unlink(&list->free_first, &list->free_last, t);
  } else {
    t = static_cast<dhcp_timer*>(quvNetMemoryAllocate(sizeof(dhcp_timer), kQuvNetMemZero));
    if (!t) return nullptr;
  }
  t->expiry = platform::clock::MonotonicUs() + milliseconds * 1000;
  t->function = function;
  t->argument = argument;
  // Before the first timer that expires later: after those with the same expiry.
  dhcp_timer* after = list->last;
  while (after && after->expiry > t->expiry) after = after->prev;
  t->prev = after;
  t->next = after ? after->next : list->first;
  if (t->next)
    t->next->prev = t;
  else
    list->last = t;
  if (after)
    after->next = t;
  else
    list->first = t;
  if (list->first == t && wake) wake();
  return t;
}

dhcp_timer* dhcp_timecan(dhcp_timer_list* list, dhcp_timer* handle) {
  if (handle && IsActive(list, handle)) {
    dhcp_list_unlink(&list->first, &list->last, handle);
    PushFree(list, handle);
  }
  return nullptr;
}

int dhcp_timeprocess(dhcp_timer_list* list) {
  for (;;) {
    dhcp_timer* t = list->first;
    if (!t) return -1;
    int64_t left = t->expiry - platform::clock::MonotonicUs();
    if (left > kDueWithinUs) return left >= kLongestWaitUs ? kLongestWaitMs : int(left / 1000);
    // Off the active list first, so that the function may arm timers (and this record is not
    // handed out again while it runs).
    dhcp_list_unlink(&list->first, &list->last, t);
    t->function(t->argument);
    PushFree(list, t);
  }
}

void dhcp_timefree(dhcp_timer_list* list) {
  FreeChain(list->first);
  FreeChain(list->free_first);
  *list = dhcp_timer_list{};
}
