// The online-service runtime against the plain C++ forms of the same things:
// - work queue: items through one queue's worker, each doing the same small piece of work (a hash
//   over 256 bytes), beside a queue of std::mutex and std::condition_variable with a worker of its
//   own that runs, finishes and deletes its items the same way.
//   rate: the queue's own cost, batches of 64 items enqueued while the worker is held and then
//   run through, items per second (enqueueing and running timed);
//   latency: one item at a time, from Enqueue to its Finish, p50 and p99 in microseconds.
// - account heap: the account manager's 176 KiB heap on a trace of sign-in-sized blocks (request
//   and result records, texts and tokens, answer buffers that grow by realloc, all of a sign-in
//   freed at its end, each sign-in overlapping the next on its thread), with 1 and with 5
//   threads at once, beside glibc malloc on the same trace: allocation calls (malloc, realloc,
//   free) per second.
// - the heap's own mutex taken and released with no other thread about, in nanoseconds a pair,
//   beside the time of one call on each side of the one-thread trace: a heap that locks once a
//   call pays at least that pair on every call.
// The two sides of a comparison run back to back in each round; each figure is the median over
// the rounds, each ratio the median of the rounds' ratios.
//
//   qon_runtime [items] [rounds]      (default 200000 items, 9 rounds)
//
// Prints one figure a line: `name value`.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "mox/thread.h"
#include "qon/common/quv_qon_manager_memory.h"
#include "qon/common/work_queue.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// The work of one item.
uint32_t Work(uint32_t seed) {
  uint8_t data[256];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = uint8_t(seed + i * 31);
  uint32_t h = 2166136261u;
  for (uint8_t b : data) h = (h ^ b) * 16777619u;
  return h;
}

// What both queues' items report to. The sink lies beside the queue on the caller's stack: each
// group of fields that one thread writes while another spins on it has a cache line of its own,
// and none shares one with the queue, so that neither queue pays for the benchmark's own flags.
struct alignas(64) Sink {
  alignas(64) std::atomic<uint64_t> finished{0};
  std::atomic<uint32_t> checksum{0};
  std::vector<double>* latencies = nullptr;  // one item at a time only
  // The item with this id holds the worker until opened.
  alignas(64) std::atomic<int64_t> gateId{-1};
  std::atomic<bool> gateEntered{false};
  std::atomic<bool> gateOpen{false};
  alignas(64) char end[1] = {};
};

uint32_t RunItem(Sink* sink, uint32_t id) {
  if (int64_t(id) == sink->gateId.load(std::memory_order_acquire)) {
    sink->gateEntered.store(true, std::memory_order_release);
    while (!sink->gateOpen.load(std::memory_order_acquire)) {
    }
  }
  return Work(id);
}

// ---------------------------------------------------------------------------------------------
// The runtime's queue

void* MallocBlock(uint32_t size, void*) {
  return std::malloc(size);
}
void FreeBlock(void* block, void*) {
  std::free(block);
}
QuvQonAllocator g_malloc = {MallocBlock, nullptr, FreeBlock, nullptr};

class QonItem : public quv::qon::WorkItem {
 public:
  QonItem(Sink* sink, uint32_t seed) : WorkItem("bench"), m_sink(sink), m_seed(seed) {}
  int32_t Run() override { return int32_t(RunItem(m_sink, m_seed)); }
  void Finish(int32_t result) override {
    if (m_sink->latencies) m_sink->latencies->push_back(Seconds(m_enqueued, Clock::now()) * 1e6);
    m_sink->checksum.fetch_xor(uint32_t(result), std::memory_order_relaxed);
    m_sink->finished.fetch_add(1, std::memory_order_release);
  }
  Clock::time_point m_enqueued;

 private:
  Sink* m_sink;
  uint32_t m_seed;
};

struct QonQueue {
  quv::qon::WorkQueue queue;
  QonQueue() {
    if (queue.Init("QonBench", 0, 32 * 1024, 0) != 0 || queue.Start() != 0) std::abort();
  }
  ~QonQueue() { queue.Stop(); }
  void Push(Sink* sink, int32_t id) {
    auto* item = new (g_malloc) QonItem(sink, uint32_t(id));
    if (item == nullptr) std::abort();
    item->m_enqueued = Clock::now();
    if (queue.Enqueue(id, item) != 0) std::abort();
  }
};

// ---------------------------------------------------------------------------------------------
// The plain queue

class PlainQueue {
 public:
  struct Item {
    Item* next = nullptr;
    Sink* sink;
    uint32_t seed;
    int32_t id;
    int32_t result = 0;
    Clock::time_point enqueued;
    void Finish() {
      if (sink->latencies) sink->latencies->push_back(Seconds(enqueued, Clock::now()) * 1e6);
      sink->checksum.fetch_xor(uint32_t(result), std::memory_order_relaxed);
      sink->finished.fetch_add(1, std::memory_order_release);
    }
  };

  PlainQueue() : m_worker([this] { Loop(); }) {}
  ~PlainQueue() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_cond.notify_one();
    m_worker.join();
  }
  void Push(Sink* sink, int32_t id) {
    Item* item = new Item{nullptr, sink, uint32_t(id), id, 0, Clock::now()};
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      (m_last ? m_last->next : m_first) = item;
      m_last = item;
    }
    m_cond.notify_one();
  }

 private:
  void Loop() {
    for (;;) {
      Item* item;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [&] { return m_stop || m_first != nullptr; });
        if (m_stop) return;
        item = m_first;
        m_first = item->next;
        if (m_first == nullptr) m_last = nullptr;
      }
      item->result = int32_t(RunItem(item->sink, item->seed));
      item->Finish();
      delete item;
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_cond;
  Item* m_first = nullptr;
  Item* m_last = nullptr;
  bool m_stop = false;
  std::thread m_worker;
};

// The queue's own cost per item, with no other thread in its way: a batch of kBatch items is
// enqueued while the worker is held by an item before them, then run through. Timed: the
// enqueueing and the run through, until the last Finish. Batches stay small, as in the account
// manager, whose callers wait for their answers (the duplicate-id check walks the lists).
constexpr int kBatch = 64;

template <typename Queue>
double Rate(int items) {
  Sink sink;
  Queue queue;
  double busy = 0;
  int32_t id = 0;
  uint64_t expected = 0;
  int done = 0;
  while (done < items) {
    sink.gateEntered = false;
    sink.gateOpen = false;
    sink.gateId = id;
    queue.Push(&sink, id++);
    ++expected;
    while (!sink.gateEntered.load(std::memory_order_acquire)) std::this_thread::yield();
    auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) queue.Push(&sink, id++);
    sink.gateOpen = true;
    expected += kBatch;
    while (sink.finished.load(std::memory_order_acquire) < expected) {
    }
    busy += Seconds(start, Clock::now());
    done += kBatch;
  }
  return done / busy;
}

template <typename Queue>
std::vector<double> Latencies(int items) {
  std::vector<double> latencies;
  latencies.reserve(size_t(items));
  Sink sink;
  sink.latencies = &latencies;
  Queue queue;
  for (int i = 0; i < items; ++i) {
    queue.Push(&sink, i);
    while (sink.finished.load(std::memory_order_acquire) < uint64_t(i + 1))
      std::this_thread::yield();
  }
  return latencies;
}

// ---------------------------------------------------------------------------------------------
// The account heap

enum class Op : uint8_t { kMalloc, kRealloc, kFree };
struct Step {
  Op op;
  uint16_t slot;
  uint32_t size;
};

// Sign-ins: each allocates its records and texts, grows an answer buffer in 512-byte pieces,
// and frees everything at its end; `inFlight` sign-ins overlap. `peak`: the most bytes asked
// for at once.
std::vector<Step> SignInTrace(uint32_t seed, int signIns, int inFlight, uint16_t* slots,
                              uint32_t* peak) {
  std::mt19937 rng(seed);
  std::vector<Step> trace;
  std::vector<std::vector<uint16_t>> open;
  std::vector<uint16_t> freeSlots;
  uint16_t next = 0;
  auto take = [&]() -> uint16_t {
    if (!freeSlots.empty()) {
      uint16_t s = freeSlots.back();
      freeSlots.pop_back();
      return s;
    }
    return next++;
  };
  auto finish = [&](std::vector<uint16_t>& signIn) {
    std::shuffle(signIn.begin(), signIn.end(), rng);
    for (uint16_t s : signIn) {
      trace.push_back({Op::kFree, s, 0});
      freeSlots.push_back(s);
    }
  };
  for (int n = 0; n < signIns; ++n) {
    std::vector<uint16_t> signIn;
    int blocks = 12 + int(rng() % 12);
    for (int b = 0; b < blocks; ++b) {
      uint32_t r = rng() % 100;
      uint32_t size = r < 40   ? 24 + rng() % 72      // ids, small records
                      : r < 80 ? 96 + rng() % 416     // tokens, texts, result records
                               : 512 + rng() % 1024;  // request records, cookies
      uint16_t s = take();
      trace.push_back({Op::kMalloc, s, size});
      signIn.push_back(s);
    }
    uint16_t answer = take();
    trace.push_back({Op::kMalloc, answer, 512});
    for (uint32_t size = 1024; size <= 512u * (2 + rng() % 6); size += 512)
      trace.push_back({Op::kRealloc, answer, size});
    signIn.push_back(answer);
    open.push_back(std::move(signIn));
    if (int(open.size()) > inFlight) {
      finish(open.front());
      open.erase(open.begin());
    }
  }
  for (auto& signIn : open) finish(signIn);
  *slots = next;
  std::vector<uint32_t> sizes(next, 0);
  uint32_t live = 0;
  *peak = 0;
  for (const Step& step : trace) {
    live = live - sizes[step.slot] + step.size;
    sizes[step.slot] = step.size;
    *peak = std::max(*peak, live);
  }
  return trace;
}

struct QonHeap {
  static void* Malloc(uint32_t n) { return _quvQonManagerDefaultMallocImpl(n); }
  static void* Realloc(void* p, uint32_t n) { return _quvQonManagerDefaultReallocImpl(p, n); }
  static void Free(void* p) { _quvQonManagerDefaultFreeImpl(p); }
};
struct Glibc {
  static void* Malloc(uint32_t n) { return std::malloc(n); }
  static void* Realloc(void* p, uint32_t n) { return std::realloc(p, n); }
  static void Free(void* p) { std::free(p); }
};

template <typename Heap>
void Replay(const std::vector<Step>& trace, uint16_t slots, int repeats) {
  std::vector<void*> live(slots, nullptr);
  for (int r = 0; r < repeats; ++r) {
    for (const Step& s : trace) {
      switch (s.op) {
        case Op::kMalloc:
          live[s.slot] = Heap::Malloc(s.size);
          if (live[s.slot] == nullptr) std::abort();  // the trace fits the heap
          static_cast<char*>(live[s.slot])[0] = 1;
          break;
        case Op::kRealloc:
          live[s.slot] = Heap::Realloc(live[s.slot], s.size);
          if (live[s.slot] == nullptr) std::abort();
          break;
        case Op::kFree:
          Heap::Free(live[s.slot]);
          live[s.slot] = nullptr;
          break;
      }
    }
  }
}

struct Traces {
  std::vector<std::vector<Step>> steps;
  std::vector<uint16_t> slots;
  uint32_t peak = 0;  // the sum of the threads' peaks
};

Traces MakeTraces(int threads) {
  Traces traces;
  for (int t = 0; t < threads; ++t) {
    uint16_t slots = 0;
    uint32_t peak = 0;
    traces.steps.push_back(SignInTrace(uint32_t(7 + t), 400, 1, &slots, &peak));
    traces.slots.push_back(slots);
    traces.peak += peak;
  }
  return traces;
}

template <typename Heap>
double HeapRate(const Traces& traces, int repeats) {
  const int threads = int(traces.steps.size());
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ++ready;
      while (!go) std::this_thread::yield();
      Replay<Heap>(traces.steps[size_t(t)], traces.slots[size_t(t)], repeats);
    });
  }
  while (ready < threads) std::this_thread::yield();
  auto start = Clock::now();
  go = true;
  for (std::thread& w : workers) w.join();
  double seconds = Seconds(start, Clock::now());
  size_t calls = 0;
  for (const auto& trace : traces.steps) calls += trace.size();
  return double(calls) * repeats / seconds;
}

// The heap's mutex (the framework's), uncontended: nanoseconds per lock and unlock.
double MutexPairNs(int pairs) {
  mox::thread::Mutex mutex("QonBenchMutex");
  auto start = Clock::now();
  for (int i = 0; i < pairs; ++i) {
    mutex.Lock();
    mutex.Unlock();
  }
  return Seconds(start, Clock::now()) * 1e9 / pairs;
}

}  // namespace

int main(int argc, char** argv) {
  const int items = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  if (items <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: qon_runtime [items] [rounds]\n");
    return 2;
  }

  // The two sides of each figure run back to back in every round, so that a machine busy with
  // other work weighs on both alike; the ratio is the median of the rounds' ratios.
  std::vector<double> qon_rate, plain_rate, rate_ratio;
  for (int r = 0; r < rounds; ++r) {
    qon_rate.push_back(Rate<QonQueue>(items));
    plain_rate.push_back(Rate<PlainQueue>(items));
    rate_ratio.push_back(qon_rate.back() / plain_rate.back());
  }
  const int pings = std::max(1000, items / 20);
  std::vector<double> qon_latency = Latencies<QonQueue>(pings);
  std::vector<double> plain_latency = Latencies<PlainQueue>(pings);
  std::printf("queue_batch_items %d\n", kBatch);
  std::printf("qon_queue_items_per_s %.0f\n", Median(qon_rate));
  std::printf("plain_queue_items_per_s %.0f\n", Median(plain_rate));
  std::printf("qon_queue_rate_ratio %.2f\n", Median(rate_ratio));
  std::printf("qon_queue_latency_p50_us %.1f\n", Percentile(qon_latency, 0.50));
  std::printf("qon_queue_latency_p99_us %.1f\n", Percentile(qon_latency, 0.99));
  std::printf("plain_queue_latency_p50_us %.1f\n", Percentile(plain_latency, 0.50));
  std::printf("plain_queue_latency_p99_us %.1f\n", Percentile(plain_latency, 0.99));

  if (_quvQonManagerCreateMemoryFromKernel(0, kQuvQonManagerHeapSize, kQuvQonManagerHeapName) != 0)
    return 1;
  const int repeats = std::max(1, items / 4000);
  for (int threads : {1, 5}) {
    Traces traces = MakeTraces(threads);
    std::vector<double> ours, glibc, ratio;
    for (int r = 0; r < rounds; ++r) {
      ours.push_back(HeapRate<QonHeap>(traces, repeats));
      glibc.push_back(HeapRate<Glibc>(traces, repeats));
      ratio.push_back(ours.back() / glibc.back());
    }
    std::printf("heap_%dthread_trace_peak_bytes %u\n", threads, traces.peak);
    std::printf("qon_heap_%dthread_ops_per_s %.0f\n", threads, Median(ours));
    std::printf("malloc_%dthread_ops_per_s %.0f\n", threads, Median(glibc));
    std::printf("qon_heap_%dthread_ratio %.2f\n", threads, Median(ratio));
    if (threads == 1) {
      std::vector<double> pair;
      for (int r = 0; r < rounds; ++r) pair.push_back(MutexPairNs(std::max(100000, items * 10)));
      std::printf("qon_heap_1thread_ns_per_call %.1f\n", 1e9 / Median(ours));
      std::printf("malloc_1thread_ns_per_call %.1f\n", 1e9 / Median(glibc));
      std::printf("heap_mutex_pair_ns %.1f\n", Median(pair));
    }
  }
  _quvQonManagerDestroyMemory(0);
  return 0;
}
