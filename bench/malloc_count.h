// Counts every process-heap allocation of a benchmark program (not under the sanitizers, which
// own malloc there). Linking bench/malloc_count.cc replaces malloc with a counting one.
#pragma once

namespace quvbench {

// True when allocations are counted in this build.
bool CountsMallocs();
// Allocations so far.
long Mallocs();

}  // namespace quvbench
