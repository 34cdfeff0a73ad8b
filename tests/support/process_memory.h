// What this process holds in memory: its resident peak, and a search of its whole memory for
// secrets.
//
// The peak is the kernel's count of the most resident memory the process ever held (VmHWM), which
// a test sets back to what it holds now before the work it measures:
//
//   ASSERT_TRUE(quvtest::ResetPeakResident());
//   const uint64_t before = quvtest::ResidentBytes();
//   ... the work ...
//   EXPECT_LT(quvtest::PeakResidentBytes() - before, uint64_t(64) << 20);
//
// The search for secrets is made as someone who reads a core dump or /proc/<pid>/mem would make
// it: every readable mapping is read through /proc/self/mem (the heap's
// free blocks, thread stacks, libraries' buffers, sanitizer quarantines alike), except the
// sanitizers' shadow maps, which hold no data of their own.
//
// The test that looks for a secret must never hold it itself, or it would find its own copy: a
// secret is only ever handled masked (each byte XOR kSecretMask), made masked by MaskedSecret and
// unmasked only where it is handed over (into a record, or by a helper process). A secret counts
// as found where any 23 bytes of it stand in a row, so that a copy cut short or partly overwritten
// since still shows.
//
//   std::string secret = quvtest::MaskedSecret("sso", 48, 1);
//   ... the secret travels, the work ends ...
//   EXPECT_EQ(quvtest::FindInProcessMemory({secret}), std::vector<std::string>{});
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quvtest {

inline constexpr uint8_t kSecretMask = 0x5A;

// A secret of `length` characters (letters and digits after the prefix), masked.
std::string MaskedSecret(std::string_view prefix, size_t length, uint32_t seed);
// The secret's text as hexadecimal digits of its masked bytes (for a helper process's argument).
std::string MaskedHex(const std::string& masked);
// Writes the secret, unmasked, into `out` (which has room for it and its terminator).
void Unmask(const std::string& masked, char* out);
// Leaves the secret, unmasked and never wiped, in a dead frame 8 KiB below the caller's frame
// (deeper than a thread's later waiting reaches), as a function that forgot its wipe would.
void LeaveCopyOnStack(const std::string& masked);

// The process's resident memory now (VmRSS) and at its peak (VmHWM), in bytes; 0 when it cannot
// be read.
uint64_t ResidentBytes();
uint64_t PeakResidentBytes();
// Bytes of the process heap in use: malloc's blocks held, mapped ones included (the sanitizer's
// allocator owns malloc in the sanitized builds).
size_t HeapBytesInUse();
// Sets the peak back to the resident memory of now (/proc/self/clear_refs): false when the kernel
// refuses.
bool ResetPeakResident();

// Where each secret stands in the process's memory: "<secret index> <mapping> +<offset>", once per
// mapping that holds it; empty when it is nowhere.
std::vector<std::string> FindInProcessMemory(const std::vector<std::string>& masked);

}  // namespace quvtest
