// The update timer's random source: uniform integers in [0, 2^30) that spread the nightly checks
// of many consoles over two hours. By default an SFMT-19937 generator seeded from the kernel's
// random source on first use; tests and the end-to-end daemon put a fixed source of their own in
// its place.
//
// Threads: any; the default generator is guarded by a mutex of its own.
#pragma once

#include <cstdint>

namespace quv::Updater::Scheduler {

inline constexpr uint32_t kRandomRange = uint32_t(1) << 30;

// Returns a value below kRandomRange (larger values are reduced modulo the range).
using RandomSource = uint32_t (*)(void* user);

// Installs `source` (called with `user`) for the whole process; null restores the default.
void SetRandomSource(RandomSource source, void* user);
// The next value of the installed source, in [0, 2^30).
uint32_t NextRandom30();

}  // namespace quv::Updater::Scheduler
