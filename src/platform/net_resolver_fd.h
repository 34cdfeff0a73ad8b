// The resolver descriptor: the original kernel raises events on it for a resolver's DNS socket
// (control code 0x20000024). Here it is an inner epoll holding the DNS socket and a timerfd; an
// event queue (net_epoll.h) that sees it ready reports it as "resolver step pending"
// (kEResolverStep, the DNS socket has data or an error, or a connect watched by ResolverFdWatch
// finished) or "resolver time-out" (kEResolverTimeout, once per armed time-out).
//
// The time-out runs on the daemon's clock: the timerfd is only a wake-up (capped to short slices
// while tests drive the clock) and the deadline is checked against platform::clock, so a test can
// scale or advance time. A zero time-out fires at once.
#pragma once

#include <cstdint>

namespace platform::net {

// Opens a resolver descriptor named `name`. Returns it or a negated error number.
int ResolverFdCreate(const char* name);
// Closes it with its timer (the platform's close of a resolver descriptor).
int ResolverFdClose(int fd);
// The kernel link: watch `dns_socket` for readability (it replaces the socket watched before;
// -1 watches none) and arm the time-out: < 0 none, 0 at once, otherwise microseconds.
int ResolverFdSetTimeout(int fd, int dns_socket, int64_t timeout_us);
// Also reports the DNS socket's writability (a non-blocking connect that finished) as a step
// pending, until the next ResolverFdSetTimeout.
int ResolverFdWatchConnect(int fd);
// True for an open resolver descriptor.
bool IsResolverFd(int fd);
// For the event queue: what a ready resolver descriptor means. kEResolverStep, kEResolverTimeout,
// or 0 when nothing is due yet (the wake-up was early; the timer is re-armed).
int ResolverFdCheck(int fd);

}  // namespace platform::net
