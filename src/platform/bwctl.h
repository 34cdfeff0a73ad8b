// The kernel's bandwidth control, simulated in process: the 160-byte policy record and the
// 136-byte process list that the socket library passes through unchanged, and the store that
// answers the bandwidth-control codes of `netcontrol`.
//
// The original kernel fixes these records but no document of ours places their fields, so the
// layouts below are this platform's own: every field that the library and its diagnostics read,
// in a fixed place, the rest of each record reserved.
//
// Policies are kept per process and policy number (0..19). Process 0 stands for the whole system;
// its policies 16..19 are the system-wide ones that the diagnostics print last. A read fills the
// record whose number and process the caller set; a policy never written reads as unset (flags
// bit 0 clear). The process list names the calling process and every process that holds at least
// one set policy, in ascending order, and marks the calling process as the current one.
//
// Conventions as in net.h: results >= 0 on success, the negated platform error number on
// failure.
#pragma once

#include <cstddef>
#include <cstdint>

// Emulated network conditions for one direction of a policy: percentages, milliseconds, bits
// per second and bytes. An upper bound of 0 means none.
struct QuvNetEmulationData {
  int32_t drop_rate;     // percent of packets dropped
  int32_t drop_time[2];  // milliseconds
  int32_t delay;         // milliseconds
  int32_t jitter;        // milliseconds
  int32_t order_rate;    // percent of packets reordered
  int32_t order_time;    // milliseconds
  int32_t dup_rate;      // percent of packets duplicated
  int32_t bps_low, bps_high;
  int32_t percent_low, percent_high;
  int32_t size_low, size_high;
};
static_assert(sizeof(QuvNetEmulationData) == 56);
static_assert(offsetof(QuvNetEmulationData, delay) == 12);
static_assert(offsetof(QuvNetEmulationData, order_rate) == 20);
static_assert(offsetof(QuvNetEmulationData, dup_rate) == 28);
static_assert(offsetof(QuvNetEmulationData, bps_low) == 32);
static_assert(offsetof(QuvNetEmulationData, percent_low) == 40);
static_assert(offsetof(QuvNetEmulationData, size_low) == 48);

// One bandwidth-control policy (160 bytes). number and process select it on reads and writes.
struct QuvNetBandwidthPolicy {
  int32_t number;    // 0..19
  uint32_t process;  // 0: the whole system
  uint32_t flags;    // kPolicyFlag*
  int32_t option_number;
  QuvNetEmulationData send;
  QuvNetEmulationData recv;
  uint8_t reserved[32];
};
static_assert(sizeof(QuvNetBandwidthPolicy) == 160);
static_assert(offsetof(QuvNetBandwidthPolicy, process) == 4);
static_assert(offsetof(QuvNetBandwidthPolicy, flags) == 8);
static_assert(offsetof(QuvNetBandwidthPolicy, option_number) == 12);
static_assert(offsetof(QuvNetBandwidthPolicy, send) == 16);
static_assert(offsetof(QuvNetBandwidthPolicy, recv) == 72);
static_assert(offsetof(QuvNetBandwidthPolicy, reserved) == 128);

// The processes known to the bandwidth control (136 bytes).
inline constexpr int kQuvNetBandwidthProcessMax = 32;
struct QuvNetBandwidthProcessList {
  int32_t count;    // entries used in process[]
  int32_t current;  // the calling process's entry
  uint32_t process[kQuvNetBandwidthProcessMax];
};
static_assert(sizeof(QuvNetBandwidthProcessList) == 136);
static_assert(offsetof(QuvNetBandwidthProcessList, current) == 4);
static_assert(offsetof(QuvNetBandwidthProcessList, process) == 8);

namespace platform::bwctl {

inline constexpr uint32_t kPolicyFlagSet = 0x1;
inline constexpr uint32_t kPolicyFlagShare = 0x100;
inline constexpr int kPolicyCount = 20;

// The bandwidth-control codes of `netcontrol` (policy, default and per-interface parameters,
// process list); -kEOPNOTSUPP for any other code.
int Control(int index, int code, void* record, unsigned size);

// The identifier under which the calling process appears in the process list.
uint32_t CurrentProcess();

// Test hook: the call with `code` that follows `skip` others with that code fails once with
// -error.
void InjectFailure(int code, int skip, int error);

}  // namespace platform::bwctl
