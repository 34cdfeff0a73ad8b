// Our heap over a block against glibc malloc, on two allocation traces:
//   json:  small JSON-like blocks (16 to 256 bytes, strings and arrays growing by realloc),
//          documents built and dropped, in a 1 MiB heap;
//   mixed: blocks from 16 bytes to 256 KiB with random lifetimes and a few aligned ones, in a
//          4 MiB heap.
// For each: operations per second on a trace that stays within the heap, the peak address span
// of the live blocks on it (how much of a heap it needed), and, on a trace whose live set keeps
// growing, the request at which each first fails. glibc has no limit of its own, so it "fails"
// at the first request that makes the span of its blocks exceed the bytes our heap offers.
// `ours` is the named heap as the daemon uses it (its mutex and counting around every call);
// `ours_unlocked` the allocator under it alone.
//
// Prints one line per figure: `name value`.
#include <malloc.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <queue>
#include <random>
#include <vector>

#include "mox/block_heap.h"
#include "mox/heap_allocator.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace {

enum class Kind : uint8_t { kMalloc, kFree, kRealloc, kMemalign };

struct Op {
  Kind kind;
  uint32_t slot;
  uint32_t size;
  uint32_t alignment;
};

struct Trace {
  std::vector<Op> ops;
  uint32_t slots = 0;
};

// Builds traces while keeping count of the requested live bytes.
class Builder {
 public:
  explicit Builder(Trace* trace) : m_trace(trace) {}
  uint32_t Malloc(uint32_t size) {
    uint32_t slot = NewSlot(size);
    m_trace->ops.push_back({Kind::kMalloc, slot, size, 0});
    return slot;
  }
  uint32_t Memalign(uint32_t alignment, uint32_t size) {
    uint32_t slot = NewSlot(size);
    m_trace->ops.push_back({Kind::kMemalign, slot, size, alignment});
    return slot;
  }
  void Realloc(uint32_t slot, uint32_t size) {
    m_live += int64_t(size) - m_sizes[slot];
    m_sizes[slot] = size;
    m_trace->ops.push_back({Kind::kRealloc, slot, size, 0});
  }
  void Free(uint32_t slot) {
    m_live -= m_sizes[slot];
    m_sizes[slot] = 0;
    m_trace->ops.push_back({Kind::kFree, slot, 0, 0});
  }
  int64_t Live() const { return m_live; }
  size_t Ops() const { return m_trace->ops.size(); }

 private:
  uint32_t NewSlot(uint32_t size) {
    m_sizes.push_back(size);
    m_live += size;
    return m_trace->slots++;
  }
  Trace* m_trace;
  std::vector<uint32_t> m_sizes;
  int64_t m_live = 0;
};

uint32_t JsonSize(std::mt19937& rng) {
  unsigned r = rng() % 100;
  if (r < 55) return 16 + rng() % 33;  // numbers, short keys, small objects
  if (r < 85) return 48 + rng() % 81;  // strings, member lists
  return 128 + rng() % 129;            // longer strings and arrays
}

// Documents of JSON values: built node by node (a fifth of them grow by realloc as strings and
// arrays do), kept in a window and dropped oldest first once the live bytes pass `target`. With
// `retain` > 0, that share of every dropped document's nodes stays live for good, so the live
// set grows until the heap is full.
Trace JsonTrace(uint32_t seed, size_t ops, int64_t target, double retain) {
  Trace trace;
  Builder b(&trace);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::deque<std::vector<uint32_t>> docs;
  while (b.Ops() < ops) {
    std::vector<uint32_t> doc;
    int nodes = 100 + int(rng() % 900);
    for (int i = 0; i < nodes; ++i) {
      uint32_t size = JsonSize(rng);
      uint32_t slot = b.Malloc(size);
      if (rng() % 5 == 0) {
        for (int grow = 1 + int(rng() % 3); grow > 0 && size < 256; --grow) {
          size = std::min<uint32_t>(256, size + size / 2 + 8);
          b.Realloc(slot, size);
        }
      }
      doc.push_back(slot);
      // Values of an earlier document dropped while this one is parsed.
      if (!docs.empty() && rng() % 8 == 0 && !docs.front().empty()) {
        b.Free(docs.front().back());
        docs.front().pop_back();
      }
    }
    docs.push_back(std::move(doc));
    while (b.Live() > target && !docs.empty()) {
      std::vector<uint32_t>& old = docs.front();
      std::shuffle(old.begin(), old.end(), rng);
      for (uint32_t slot : old) {
        if (unit(rng) >= retain) b.Free(slot);
      }
      docs.pop_front();
    }
  }
  return trace;
}

uint32_t MixedSize(std::mt19937& rng) {
  unsigned r = rng() % 100;
  if (r < 55) return 16 + rng() % 241;
  if (r < 85) return 256 + rng() % 3841;
  if (r < 97) return 4096 + rng() % 28673;
  return 32768 + rng() % 229377;
}

// Blocks with random lifetimes (a tenth of them aligned to 64 to 4096 bytes, a tenth resized
// once), freed when their time comes. `immortal` of them live for good.
Trace MixedTrace(uint32_t seed, size_t ops, int64_t target, double immortal) {
  Trace trace;
  Builder b(&trace);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  using Death = std::pair<uint64_t, uint32_t>;
  std::priority_queue<Death, std::vector<Death>, std::greater<Death>> deaths;
  uint64_t now = 0;
  while (b.Ops() < ops) {
    ++now;
    while (!deaths.empty() && (deaths.top().first <= now || b.Live() > target)) {
      b.Free(deaths.top().second);
      deaths.pop();
    }
    uint32_t size = MixedSize(rng);
    uint32_t slot = rng() % 10 == 0 ? b.Memalign(64u << (rng() % 7), size) : b.Malloc(size);
    if (rng() % 10 == 0) b.Realloc(slot, MixedSize(rng));
    if (unit(rng) < immortal) continue;
    std::exponential_distribution<double> life(1.0 / 300);
    deaths.push({now + 1 + uint64_t(life(rng)), slot});
  }
  return trace;
}

// The two allocators behind one face.
struct OurHeap {
  mox::memory::HeapAllocator* heap;
  void* Malloc(uint32_t n) { return heap->quv_mox_malloc(n); }
  void* Memalign(uint32_t a, uint32_t n) { return heap->quv_mox_memalign(a, n); }
  void* Realloc(void* p, uint32_t n) { return heap->quv_mox_realloc(p, n); }
  void Free(void* p) { heap->quv_mox_free(p); }
};

// The allocator under the heap alone: no mutex, no counting.
struct Unlocked {
  mox::memory::BlockHeap* heap;
  void* Malloc(uint32_t n) { return heap->Allocate(n); }
  void* Memalign(uint32_t a, uint32_t n) { return heap->AllocateAligned(a, n); }
  void* Realloc(void* p, uint32_t n) { return heap->Reallocate(p, n); }
  void Free(void* p) { heap->Free(p); }
};
struct Glibc {
  void* Malloc(uint32_t n) { return std::malloc(n); }
  void* Memalign(uint32_t a, uint32_t n) {
    void* p = nullptr;
    return posix_memalign(&p, a, n) == 0 ? p : nullptr;
  }
  void* Realloc(void* p, uint32_t n) { return std::realloc(p, n); }
  void Free(void* p) { std::free(p); }
};

struct Result {
  double seconds = 0;
  uint64_t requests = 0;   // allocation requests made (malloc, memalign, realloc)
  uint64_t failed_at = 0;  // 1-based request number of the first failure, 0 for none
  int64_t live_at_fail = 0;
  uint64_t failures = 0;
  uint64_t peak_span = 0;
};

// Runs a trace. With `stop` it stops at the first request that fails (or whose block would
// push the span of live blocks beyond `span_limit`, when that is not 0); without, it counts the
// failures and goes on. Frees what is left at the end.
template <typename A>
Result Run(A& a, const Trace& trace, std::vector<void*>& slots, std::vector<uint32_t>& sizes,
           bool stop, uint64_t span_limit) {
  std::fill(slots.begin(), slots.end(), nullptr);
  Result r;
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  int64_t live = 0;
  int64_t t0 = platform::clock::MonotonicUs();
  for (const Op& op : trace.ops) {
    void*& p = slots[op.slot];
    void* q = nullptr;
    switch (op.kind) {
      case Kind::kFree:
        a.Free(p);
        live -= p ? sizes[op.slot] : 0;
        p = nullptr;
        continue;
      case Kind::kMalloc:
        q = a.Malloc(op.size);
        break;
      case Kind::kMemalign:
        q = a.Memalign(op.alignment, op.size);
        break;
      case Kind::kRealloc:
        q = a.Realloc(p, op.size);
        break;
    }
    ++r.requests;
    bool fail = q == nullptr;
    if (!fail && span_limit) {
      auto s = reinterpret_cast<uintptr_t>(q);
      uintptr_t nlo = std::min(lo, s), nhi = std::max(hi, s + op.size);
      fail = nhi - nlo > span_limit;
      lo = nlo;
      hi = nhi;
    } else if (!fail) {
      auto s = reinterpret_cast<uintptr_t>(q);
      lo = std::min(lo, s);
      hi = std::max(hi, s + op.size);
    }
    if (q) {
      if (op.kind == Kind::kRealloc && p) live -= sizes[op.slot];
      p = q;
      sizes[op.slot] = op.size;
      live += op.size;
    }
    if (fail) {
      ++r.failures;
      if (!r.failed_at) {
        r.failed_at = r.requests;
        r.live_at_fail = live;
      }
      if (stop) break;
    }
  }
  r.seconds = double(platform::clock::MonotonicUs() - t0) / 1e6;
  r.peak_span = hi > lo ? hi - lo : 0;
  for (void*& p : slots) {
    a.Free(p);
    p = nullptr;
  }
  return r;
}

void Figure(const char* trace, const char* who, const char* what, double value) {
  platform::Printf("%s_%s_%s %.0f\n", trace, who, what, value);
}

constexpr int kSeeds = 8;   // growing traces per kind: their failure points are averaged
constexpr int kRounds = 9;  // speed rounds: the best counts

// glibc's side of one growing trace, on a thread of its own so that its arena is fresh: the
// span of its blocks is then its footprint, apart from the traces' own storage.
struct GlibcGrowth {
  const Trace* trace;
  uint64_t capacity;
  std::vector<void*>* slots;
  std::vector<uint32_t>* sizes;
  Result result;
};

void* GlibcGrowthThread(void* p) {
  auto* job = static_cast<GlibcGrowth*>(p);
  // Blocks of other threads that this one freed (its own start record) sit in its cache for
  // small sizes: take them out and keep them aside while the trace runs.
  std::vector<void*> drained;
  drained.reserve(1024);
  for (size_t size = 8; size <= 1032; size += 16) {
    for (int i = 0; i < 8; ++i) drained.push_back(std::malloc(size));
  }
  malloc_trim(0);
  Glibc glibc;
  job->result = Run(glibc, *job->trace, *job->slots, *job->sizes, true, job->capacity);
  for (void* b : drained) std::free(b);
  return nullptr;
}

struct Job {
  const char* name;
  unsigned heap_size;
  const Trace* steady;
  const std::vector<Trace>* growing;
  std::vector<void*>* slots;
  std::vector<uint32_t>* sizes;
  char* block;  // the heaps' block, from the main thread so that glibc's arena holds no heap
};

void Compare(const Job& job) {
  const char* name = job.name;
  const Trace& steady = *job.steady;
  std::vector<void*>& slots = *job.slots;
  std::vector<uint32_t>& sizes = *job.sizes;
  mox::memory::HeapAllocator::Option quiet;
  quiet.m_quiet = true;

  // Fragmentation: each growing trace on a fresh heap, and for glibc on a fresh arena.
  double ours_fail = 0, ours_live = 0, glibc_fail = 0, glibc_live = 0;
  int ours_later = 0;
  uint64_t capacity = 0;
  for (const Trace& growing : *job.growing) {
    mox::memory::HeapAllocator heap(job.block, job.heap_size, name, &quiet);
    capacity = heap.GetFreeSize();
    OurHeap ours{&heap};
    GlibcGrowth g{&growing, capacity, &slots, &sizes, {}};
    pthread_t t;
    if (platform::thread::Create(&t, nullptr, &GlibcGrowthThread, &g) != 0) return;
    pthread_join(t, nullptr);
    Result o = Run(ours, growing, slots, sizes, true, 0);
    ours_fail += double(o.failed_at);
    ours_live += double(o.live_at_fail);
    glibc_fail += double(g.result.failed_at);
    glibc_live += double(g.result.live_at_fail);
    ours_later += o.failed_at >= g.result.failed_at;
  }
  double seeds = double(job.growing->size());

  // Speed: the best of a few rounds each, alternating.
  mox::memory::HeapAllocator heap(job.block, job.heap_size, name, &quiet);
  OurHeap ours{&heap};
  Glibc glibc;
  double best_ours = 1e30, best_glibc = 1e30, best_unlocked = 1e30;
  Result os, gs;
  // The machine is shared: the ratio is the median of the rounds' own ratios, each round
  // running both allocators back to back.
  std::vector<double> ratios;
  for (int i = 0; i < kRounds; ++i) {
    os = Run(ours, steady, slots, sizes, false, 0);
    gs = Run(glibc, steady, slots, sizes, false, 0);
    best_ours = std::min(best_ours, os.seconds);
    best_glibc = std::min(best_glibc, gs.seconds);
    ratios.push_back(os.seconds / gs.seconds);
  }
  std::sort(ratios.begin(), ratios.end());
  std::vector<char> block(job.heap_size);
  for (int i = 0; i < kRounds; ++i) {
    Unlocked unlocked{mox::memory::BlockHeap::Create(block.data(), block.size())};
    best_unlocked = std::min(best_unlocked, Run(unlocked, steady, slots, sizes, false, 0).seconds);
  }

  double n = double(steady.ops.size());
  Figure(name, "ours", "ops_per_s", n / best_ours);
  Figure(name, "glibc", "ops_per_s", n / best_glibc);
  Figure(name, "ours_unlocked", "ops_per_s", n / best_unlocked);
  platform::Printf("%s_time_ratio_ours_over_glibc_median %.2f\n", name, ratios[ratios.size() / 2]);
  Figure(name, "ours", "steady_failures", double(os.failures));
  Figure(name, "ours", "peak_in_use_bytes", heap.GetPeakSize());
  Figure(name, "ours", "peak_span_bytes", double(os.peak_span));
  Figure(name, "glibc", "peak_span_bytes", double(gs.peak_span));
  Figure(name, "heap", "capacity_bytes", double(capacity));
  Figure(name, "ours", "first_fail_request_mean", ours_fail / seeds);
  Figure(name, "glibc", "first_fail_request_mean", glibc_fail / seeds);
  Figure(name, "ours", "live_at_fail_bytes_mean", ours_live / seeds);
  Figure(name, "glibc", "live_at_fail_bytes_mean", glibc_live / seeds);
  platform::Printf("%s_ours_fails_no_earlier_than_glibc %d/%d\n", name, ours_later,
                   int(job.growing->size()));
}

void* CompareThread(void* p) {
  Compare(*static_cast<Job*>(p));
  return nullptr;
}

}  // namespace

int main() {
  // Keep every glibc block in its arena, where its span is its footprint.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);

  const unsigned kMiB = 1024 * 1024;
  Trace json_steady = JsonTrace(1, 4'000'000, 600 * 1024, 0.0);
  Trace mixed_steady = MixedTrace(2, 2'000'000, 3 * kMiB / 2, 0.0);
  std::vector<Trace> json_growing, mixed_growing;
  for (uint32_t seed = 100; seed < 100 + kSeeds; ++seed) {
    json_growing.push_back(JsonTrace(seed, 300'000, 400 * 1024, 0.3));
    mixed_growing.push_back(MixedTrace(seed, 100'000, INT64_MAX, 0.02));
  }
  platform::Printf("heap_bench_ops json %zu mixed %zu\n", json_steady.ops.size(),
                   mixed_steady.ops.size());
  size_t slot_count = std::max(json_steady.slots, mixed_steady.slots);
  for (const auto* traces : {&json_growing, &mixed_growing}) {
    for (const Trace& t : *traces) slot_count = std::max<size_t>(slot_count, t.slots);
  }
  // The traces' storage comes from the main thread's arena or mmap, never from the arenas
  // whose span is measured.
  std::vector<void*> slots(slot_count);
  std::vector<uint32_t> sizes(slot_count);
  std::vector<char> heap_block(4 * kMiB);
  Job jobs[] = {
      {"json", kMiB, &json_steady, &json_growing, &slots, &sizes, heap_block.data()},
      {"mixed", 4 * kMiB, &mixed_steady, &mixed_growing, &slots, &sizes, heap_block.data()}};
  for (Job& job : jobs) {
    pthread_t t;
    if (platform::thread::Create(&t, nullptr, &CompareThread, &job) != 0) return 1;
    pthread_join(t, nullptr);
  }
  return 0;
}
