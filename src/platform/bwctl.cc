/*
 * Keeps the bandwidth-control store behind Control: policies keyed by process and number, one
 * default parameter block, and one parameter block per interface index. Control holds a single
 * mutex for the whole call. It first applies any pending injected failure, then checks the record
 * pointer and size for the code, then hands off to a helper that reads or writes the store. The
 * process list is never stored; each read rebuilds it from the caller and the processes that hold
 * a set policy, and a write is refused when a new set policy would need a list entry that no
 * longer fits.
 */
#include "platform/bwctl.h"

#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/errno.h"
#include "platform/iflist.h"

namespace platform::bwctl {
namespace {

// Taken by Control and InjectFailure; the helpers assume it is already held.
std::mutex g_mutex;
// Cleared policies stay in the map; only kPolicyFlagSet decides whether a process is listed.
std::map<std::pair<uint32_t, int32_t>, QuvNetBandwidthPolicy> g_policies;  // (process, number)
uint8_t g_default_param[iflist::kParamSize];
// An entry is created on first use, whether read or write, and sized to kParamSize then.
std::map<int, std::vector<uint8_t>> g_if_param;

// One pending injection. code is matched against Control's code, skip counts matching calls still
// let through, and error 0 means nothing is pending.
struct Failure {
  int code = 0;
  int skip = 0;
  int error = 0;
};
Failure g_failure;

// The processes of the list: the caller and those holding a set policy, ascending.
std::set<uint32_t> ListedProcesses() {
  // The caller is listed even with no policy, and process 0 is never listed. The set keeps ids
  // ascending and drops duplicates.
  std::set<uint32_t> out{CurrentProcess()};
  for (const auto& [key, policy] : g_policies)
    if (key.first != 0 && (policy.flags & kPolicyFlagSet)) out.insert(key.first);
  return out;
}

int WritePolicy(const QuvNetBandwidthPolicy& policy) {
  if (policy.number < 0 || policy.number >= kPolicyCount) return -kEINVAL;
  const bool set = policy.flags & kPolicyFlagSet;
  // Clearing writes and writes for process 0 never need a list entry, so they are never refused
  // for room.
  if (set && policy.process != 0) {
    std::set<uint32_t> listed = ListedProcesses();
    // The list has room for a fixed number of processes; a policy that would need one more is
    // refused instead of leaving a process out of the list.
    if (!listed.count(policy.process) && listed.size() >= size_t(kQuvNetBandwidthProcessMax))
      return -kENOSPC;
  }
  // A write replaces the whole record, so clearing the flag can shrink the list on its next read.
  g_policies[{policy.process, policy.number}] = policy;
  return 0;
}

int ReadPolicy(QuvNetBandwidthPolicy* policy) {
  if (policy->number < 0 || policy->number >= kPolicyCount) return -kEINVAL;
  auto it = g_policies.find({policy->process, policy->number});
  if (it != g_policies.end()) {
    *policy = it->second;
  } else {
    // A policy never written reads as zeros apart from number and process, so kPolicyFlagSet is
    // clear.
    const int32_t number = policy->number;
    const uint32_t process = policy->process;
    std::memset(policy, 0, sizeof *policy);
    policy->number = number;
    policy->process = process;
  }
  return 0;
}

void ReadProcessList(QuvNetBandwidthProcessList* list) {
  // Unused slots read as 0. For example, caller 500 with set policies held by 7 and 900 gives
  // count 3, process {7, 500, 900}, current 1.
  std::memset(list, 0, sizeof *list);
  list->current = -1;
  const uint32_t self = CurrentProcess();
  for (uint32_t process : ListedProcesses()) {
    // Stops at the record's capacity of kQuvNetBandwidthProcessMax entries.
    if (list->count == kQuvNetBandwidthProcessMax) break;
    if (process == self) list->current = list->count;
    list->process[list->count++] = process;
  }
}

int Copy(void* item, size_t item_size, void* record, bool write) {
  if (write) {
    std::memcpy(item, record, item_size);
  } else {
    std::memcpy(record, item, item_size);
  }
  return 0;
}

}  // namespace

uint32_t CurrentProcess() {
  return uint32_t(getpid());
}

void InjectFailure(int code, int skip, int error) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_failure = {code, skip, error};
}

int Control(int index, int code, void* record, unsigned size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The injection is checked before the arguments. With skip 2, two matching calls pass, the third
  // returns -error and clears the injection, and only calls with this code are counted.
  if (g_failure.code == code && g_failure.error != 0) {
    if (g_failure.skip == 0) {
      const int error = g_failure.error;
      g_failure = {};
      return -error;
    }
    --g_failure.skip;
  }
  // A null record, or a size in bytes below the record's, gives -kEINVAL.
  auto fits = [&](size_t item_size) { return record != nullptr && size >= item_size; };
  switch (code) {
    case iflist::kControlPolicyWrite:
      if (!fits(sizeof(QuvNetBandwidthPolicy))) return -kEINVAL;
      return WritePolicy(*static_cast<const QuvNetBandwidthPolicy*>(record));
    case iflist::kControlPolicyRead:
      if (!fits(sizeof(QuvNetBandwidthPolicy))) return -kEINVAL;
      return ReadPolicy(static_cast<QuvNetBandwidthPolicy*>(record));
    case iflist::kControlProcessListRead:
      if (!fits(sizeof(QuvNetBandwidthProcessList))) return -kEINVAL;
      ReadProcessList(static_cast<QuvNetBandwidthProcessList*>(record));
      return 0;
    case iflist::kControlDefaultParamWrite:
    case iflist::kControlDefaultParamRead:
      if (!fits(iflist::kParamSize)) return -kEINVAL;
      return Copy(g_default_param, iflist::kParamSize, record,
                  code == iflist::kControlDefaultParamWrite);
    case iflist::kControlIfParamWrite:
    case iflist::kControlIfParamRead: {
      // Negative indexes are refused. Any other index gets its own block, which resize fills with
      // zeros, so a read before any write returns zeros.
      if (index < 0 || !fits(iflist::kParamSize)) return -kEINVAL;
      auto& item = g_if_param[index];
      item.resize(iflist::kParamSize);
      return Copy(item.data(), iflist::kParamSize, record, code == iflist::kControlIfParamWrite);
    }
    default:
      return -kEOPNOTSUPP;
  }
}

}  // namespace platform::bwctl
