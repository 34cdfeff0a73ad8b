// The socket library's internal operations, shared by its parts (event polling, resolver,
// interface lists and configuration build on these).
#pragma once

#include <atomic>
#include <cstdint>

#include "net/libnet/quv_net.h"
#include "platform/bwctl.h"

// --- State, lock and errors --------------------------------------------------------------------

// True once quvNetInit has set up the main pool.
bool libnet_initialized();
// The library lock: nested holds by the owning thread are allowed.
int libnet_enter();
int libnet_leave(int result);
void* libnet_leave_with_ptr(void* result);
// One level of the library lock (released around blocking network waits).
void libnet_lock();
void libnet_unlock();
// The thread holding the library lock (-1 none) and its depth (tests, diagnostics).
int32_t libnet_lock_owner();
int32_t libnet_lock_depth();
// Leaves the errno that a result implies: its low byte for 0x804101xx codes, else 205.
// Non-negative results leave it alone.
int libnet_make_errno(int result);
int* libnet_errno_loc();

// The pattern of every locked public call: init check, lock, work, errno, unlock.
template <class Work>
int libnet_locked_call(Work&& work) {
  if (!libnet_initialized()) return libnet_make_errno(kQuvNetErrorNotInitialized);
  libnet_enter();
  int result = work();
  libnet_make_errno(result);
  return libnet_leave(result);
}

// --- System-call layer -------------------------------------------------------------------------

// Runs one platform call (which returns >= 0 or a negated platform error number) with the
// library's init check, retry on interruption and error mapping.
template <class Call>
int libnet_syscall(Call&& call);

int libnet_syscall_socket(const char* name, int family, int type, int protocol);
int libnet_syscall_close(int s);
int libnet_syscall_abort(int s, int flags);
int libnet_syscall_ioctl(int s, unsigned request, void* argument);
int libnet_syscall_control(int index, int code, void* record, unsigned size);
int libnet_syscall_get_sock_info(int s, void* records, int count, int flags);
int libnet_syscall_setsockopt(int s, int level, int option, const void* value, unsigned length);
int libnet_syscall_getsockopt(int s, int level, int option, void* value, unsigned* length);
int libnet_syscall_sendto(int s, const void* data, unsigned size, int flags,
                          const QuvNetSockaddr* to, unsigned tolength);
int libnet_syscall_recvfrom(int s, void* buffer, unsigned size, int flags, QuvNetSockaddr* from,
                            unsigned* fromlength);

// Maps a platform call's result (>= 0, or a negated error number / complete code) to the library's
// result and errno, without the init check and retry. Exposed for the layers above and tests.
int libnet_map_result(int platform_result);

// --- OS layer ----------------------------------------------------------------------------------

int libnet_sync_create(QuvNetSync* sync, int value, const char* name);
int libnet_sync_destroy(QuvNetSync* sync);
uint32_t libnet_sync_wait(QuvNetSync* sync, int* timeout_us);
int libnet_sync_signal(QuvNetSync* sync, int value);
int libnet_thread_create(unsigned* out, QuvNetThreadParam* param, const char* name);
uint32_t libnet_thread_get_id();
int libnet_thread_join(unsigned id);
[[noreturn]] void libnet_thread_exit();
int libnet_usleep(int microseconds);
uint64_t libnet_get_system_time();
int libnet_random_initialize(uint32_t seed);
uint32_t libnet_get_random();
uint32_t libnet_get_secure_seed();
void libnet_make_unique_name(uint32_t value, char* text, int last);

// --- Memory pools ------------------------------------------------------------------------------

// Block header directly before every payload: offsets from the arena start (kLibnetNoBlock for
// none) so that the header is 16 bytes on every processor.
struct LibnetBlock {
  uint32_t next;
  uint32_t prev;
  uint32_t size;  // payload bytes, a multiple of 8
  uint32_t unused;
};
static_assert(sizeof(LibnetBlock) == 16);
inline constexpr uint32_t kLibnetNoBlock = 0xFFFFFFFFu;

struct LibnetPool {
  uint32_t used_head, used_tail;
  uint32_t free_head, free_tail;
  uint8_t* start;  // first block header
  uint8_t* end;    // one past the last usable byte
  char name[32];
  void* base;  // what was taken from the process heap (or the static arena)
  QuvNetSync lock;
  int32_t free_bytes;
  int32_t min_free_bytes;
  int32_t reserve;
  int32_t alloc_count;
};

int libnet_mem_initialize(LibnetPool* pool, void* memory, int size, int reserve);
void libnet_mem_finalize(LibnetPool* pool);
void* libnet_malloc(LibnetPool* pool, int size, int flags);
void libnet_free(LibnetPool* pool, void* pointer);
int libnet_mem_get_size(const void* pointer);
void* libnet_malloc_main(int size, int flags);
void libnet_free_main(void* pointer);

int libnet_pool_init();
void libnet_pool_finalize();
int libnet_pool_create(const char* name, int size, int flags);
int libnet_pool_destroy(int id);
LibnetPool* libnet_pool_get(int id);
LibnetPool* libnet_pool_get_main();

// --- Definitions of the templates ----------------------------------------------------------------

template <class Call>
int libnet_syscall(Call&& call) {
  if (!libnet_initialized()) return kQuvNetErrorNotInitialized;
  for (;;) {
    int r = call();
    if (r >= 0) return r;
    // Step over interruptions; every other failure is mapped once.
    if (r == -4) continue;
    return libnet_map_result(r);
  }
}

// --- Interfaces and kernel information ---------------------------------------------------------

// The ten 136-byte counter snapshots taken from the main pool at init.
void* libnet_if_snapshots();
int libnet_get_if_list(int number, void* out, int count);
int libnet_get_route_info(int number, int family, void* out, int count, int flags);
int libnet_get_arp_info(void* info, unsigned flags);
// The first "nameserver" of "/etc/resolv.conf" (under the root): 1 with *address set (0.0.0.0
// when its value does not parse), 0 when there is none or the file cannot be read.
int libnet_resolv_conf_nameserver(uint32_t* address);
// The kernel's bandwidth-control process list (136 bytes), for the diagnostics printers.
int libnet_bandwidth_control_get_process_list(QuvNetBandwidthProcessList* list, int flags);
