// The interface table, the kernel's interface list, counter increments and the hardware address.
#include <cstring>

#include "net/libnet/libnet_internal.h"
#include "net/libnet/quv_net_if.h"
#include "platform/errno.h"
#include "platform/iflist.h"

namespace {

// A library interface number is the position of its name in this table; quvNetGetIfName returns
// these strings, and the list functions match kernel names against them.
constexpr const char* kIfNames[kQuvNetIfCount] = {"lo0",   "eth0", "eth1", "dbg0",   "wlan0",
                                                  "wlan1", "gbe0", "bt0",  "phone0", "pppoe0"};
// Single-interface lookups and number lists ask the kernel for at most this many records.
constexpr int kListMax = 10;
// Kernel names are compared with table names over at most this many bytes.
constexpr int kNameBytes = 16;

// One snapshot slot: the sixteen 64-bit counters and the 32-bit one as last read.
struct Snapshot {
  uint64_t counters[16];
  uint32_t counter32;
  uint32_t pad;
};
// Sixteen 8-byte counters plus two 4-byte words: 128 + 4 + 4 = 136.
static_assert(sizeof(Snapshot) == 136);

int ListKernel(QuvNetIfRecord* out, int count) {
  return libnet_syscall([&] { return platform::iflist::NetGetIfList(out, count); });
}

// The library number of a kernel interface name; -1 when it has none.
int NumberOf(const char* name) {
  for (int i = 0; i < kQuvNetIfCount; ++i)
    if (std::strncmp(name, kIfNames[i], kNameBytes) == 0) return i;
  return -1;
}

}  // namespace

// An out-of-range number stores kEINVAL in the library errno location and returns an empty string,
// so a caller cannot tell failure from the return value alone.
const char* quvNetGetIfName(int ifNumber) {
  if (ifNumber < 0 || ifNumber >= kQuvNetIfCount) {
    *libnet_errno_loc() = platform::kEINVAL;
    return "";
  }
  return kIfNames[ifNumber];
}

// With kQuvNetIfAll, up to count kernel records go straight to out, and the kernel's result is
// returned. Otherwise number picks one table name, and the result is 1 when found, 0 when absent,
// or the kernel's negative error. A null out with count 0 is an existence test; a non-null out
// with count 1 also receives the record.
int libnet_get_if_list(int number, void* out, int count) {
  auto* records = static_cast<QuvNetIfRecord*>(out);
  if (number == kQuvNetIfAll) {
    if (!records || count < 0) return kQuvNetErrorInvalid;
    return ListKernel(records, count);
  }
  if (number < 0 || number >= kQuvNetIfCount) return kQuvNetErrorInvalid;
  // Refuses every other pairing, such as a null out with count 1 or a record with count 2.
  if (!((!records && count == 0) || (records && count == 1))) return kQuvNetErrorInvalid;
  auto* buffer = static_cast<QuvNetIfRecord*>(
      libnet_malloc_main(int(sizeof(QuvNetIfRecord)) * kListMax, 0));
  if (!buffer) return kQuvNetErrorNoMemory;
  int n = ListKernel(buffer, kListMax);
  // When the kernel read fails, n is negative, so the loop does not run and the error is returned
  // as it is.
  int result = n < 0 ? n : 0;
  for (int i = 0; i < n; ++i) {
    if (std::strncmp(buffer[i].name, kIfNames[number], kNameBytes) != 0) continue;
    if (records) std::memcpy(records, &buffer[i], sizeof *records);
    result = 1;
    break;
  }
  libnet_free_main(buffer);
  return result;
}

int quvNetGetIfList(int ifNumber, QuvNetIfRecord* out, int count) {
  if (!libnet_initialized()) return libnet_make_errno(kQuvNetErrorNotInitialized);
  return libnet_make_errno(libnet_get_if_list(ifNumber, out, count));
}

// For each counter, reports the rise since the previous call for the same number, then stores the
// new readings in that number's slot of the snapshot table, which is kept across calls. The first
// call for a number is measured against whatever the slot holds at that point.
int quvNetGetIfListOnce(int ifNumber, QuvNetIfCounters* out, int count) {
  if (!libnet_initialized()) return libnet_make_errno(kQuvNetErrorNotInitialized);
  if (count != 1 || !out || ifNumber < 0 || ifNumber >= kQuvNetIfCount)
    return libnet_make_errno(kQuvNetErrorInvalid);
  QuvNetIfRecord record{};
  int found = libnet_get_if_list(ifNumber, &record, 1);
  if (found < 0) return libnet_make_errno(found);
  if (found == 0) std::memset(&record, 0, sizeof record);  // an absent interface reads as zeros
  auto* slot = static_cast<Snapshot*>(libnet_if_snapshots()) + ifNumber;
  // After a restart flagged by the kernel, the slot is cleared, so the increments are the new
  // absolute readings instead of a wrapped difference.
  if (record.flag_byte & platform::iflist::kIfRecordCountersRestarted)
    std::memset(slot, 0, sizeof *slot);
  QuvNetIfCounters increments;
  // Example: stored 100, read 150, reported 50.
  for (int i = 0; i < 16; ++i) increments.counters[i] = record.counters[i] - slot->counters[i];
  increments.counter32 = record.counter32 - slot->counter32;
  std::memcpy(out, &increments, sizeof increments);
  std::memcpy(slot->counters, record.counters, sizeof slot->counters);
  slot->counter32 = record.counter32;
  return 0;
}

int quvNetGetIfnameNumList(int* out, int count, unsigned which) {
  if (!libnet_initialized()) return libnet_make_errno(kQuvNetErrorNotInitialized);
  if (!out || count < 1) return libnet_make_errno(kQuvNetErrorInvalid);
  QuvNetIfRecord* buffer = static_cast<QuvNetIfRecord*>(
      libnet_malloc_main(int(sizeof(QuvNetIfRecord)) * kListMax, 0));
  if (!buffer) return libnet_make_errno(kQuvNetErrorNoMemory);
  int n = ListKernel(buffer, kListMax);
  int written = 0;
  for (int i = 0; i < n && written < count; ++i) {
    int number = NumberOf(buffer[i].name);
    // A which of 1 keeps every table number; any other value keeps only numbers from kQuvNetIfEth0
    // to kQuvNetIfPhone0.
    bool wanted = which == 1 ? number >= 0
                             : number >= kQuvNetIfEth0 && number <= kQuvNetIfPhone0;
    if (wanted) out[written++] = number;
  }
  libnet_free_main(buffer);
  // A kernel failure is reported only after the buffer has been freed.
  return n < 0 ? libnet_make_errno(n) : written;
}

int quvNetGetMacAddress(uint8_t* hwaddr, int flags) {
  return libnet_locked_call([&] {
    if (!hwaddr || flags != 0) return kQuvNetErrorInvalid;
    QuvNetIfRecord record;
    int found = libnet_get_if_list(kQuvNetIfEth0, &record, 1);
    if (found < 0) return found;
    if (found == 0) return kQuvNetErrorNoInterface;
    std::memcpy(hwaddr, record.hwaddr, sizeof record.hwaddr);
    return 0;
  });
}
