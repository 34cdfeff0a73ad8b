// Stores an item's progress off the writer's thread. The writer publishes a position that only
// grows and that stands for writes all of which have returned: for a file written in order, the
// offset below which every write returned; for a writer that puts blocks anywhere in its file,
// the count of bytes whose writes returned (its store then knows which writes that count covers).
// A helper thread of the item, once a second by the daemon's clock (sooner once 64 MiB more were
// published), reads that position, syncs the file and only then commits the position. So a
// stored position never claims a byte that is not on the disk, and the writer never waits for
// the disk while it transfers.
//
// The writer calls Finish at the item's end and on every way out that the daemon survives
// (cancel, read error, stop): it ends the helper, then syncs and commits once more when the
// published position passed the stored one. StoreNow does the same while the helper goes on, for
// a writer that must see its writes stored before it goes on. Commits happen one at a time, in
// order, and never lower the stored position. A wake-up by the 64 MiB mark is served even when
// Finish comes before the helper's thread ran.
//
// A failed sync or commit ends the helper and fails the item: Publish, StoreNow and Finish answer
// the error from then on, and nothing is synced or stored again (a later sync of the same file
// may answer 0 for pages that never reached the disk).
//
// Threads: Publish, StoreNow and Finish on the writer's thread; Sync and Commit on the helper's
// thread, or on the writer's within StoreNow and Finish, never two at once. The helper thread
// lives from Start to Finish (or the destructor).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace obr {

class ObrStoreHelper {
 public:
  // At most one store a second (unless the 64 MiB below come sooner)...
  static constexpr int64_t kIntervalUs = 1000000;
  // ...and one at least every 64 MiB published.
  static constexpr uint64_t kMaxBytes = 64ULL << 20;

  // What a store does, in this order.
  class Store {
   public:
    // Puts every byte written so far on the disk (fdatasync): 0 or a negative error.
    virtual int Sync() = 0;
    // Commits the position (and what stands for the writes it covers); called only after a
    // Sync that began once every write the position covers had returned. 0 or a negative error.
    virtual int Commit(uint64_t position) = 0;

   protected:
    ~Store() = default;
  };

  // stored: the position on the disk already (where the item resumed).
  ObrStoreHelper(Store& store, uint64_t stored);
  // Finish without its last store, when the writer did not call it.
  ~ObrStoreHelper();
  ObrStoreHelper(const ObrStoreHelper&) = delete;
  ObrStoreHelper& operator=(const ObrStoreHelper&) = delete;

  // Starts the helper thread: 0, or kObrErrNoMemory when no thread could be made.
  int Start();
  // Every write the position covers has returned (positions only grow). 0, or the helper's
  // failure.
  int Publish(uint64_t position);
  // Syncs and commits the published position now, when it is above the stored one, on the
  // writer's thread (after a store of the helper in progress); the helper goes on, its next
  // second counted from its own last store. 0, the helper's failure, or this store's.
  int StoreNow();
  // Ends the helper, then syncs and commits the published position when it is above the stored
  // one: 0, the helper's failure, or this sync's or commit's failure. Later calls answer the
  // same and do nothing.
  int Finish();

  // The position committed last.
  uint64_t stored() const;
  // The failure that ended the helper; 0 while none.
  int failure() const { return m_error.load(std::memory_order_acquire); }

  // Helper threads in the process that still serve (started, and not ended by their stop or a
  // failure): a test that moves the daemon's clock counts them among the timed waiters it waits
  // for.
  static int Threads();

 private:
  static void* Entry(void* self);
  static bool Woken(void* self);
  void Run();
  // Stops the thread and joins it.
  void Stop();
  // Sync, then Commit(position): 0 or the failure (kept as the helper's). Waits for a store in
  // progress on the other thread first; the mutex is let go during the store.
  int StoreLocked(uint64_t position);

  Store& m_store;
  mutable pthread_mutex_t m_mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t m_cond;
  pthread_cond_t m_storeDone;  // a store ended (m_storing fell)
  pthread_t m_thread{};
  bool m_running = false;
  bool m_stop = false;      // under the mutex
  bool m_kick = false;      // under the mutex: 64 MiB more were published
  bool m_storing = false;   // under the mutex: a Sync and Commit are under way
  bool m_finished = false;  // writer's thread only
  uint64_t m_stored;        // under the mutex
  std::atomic<uint64_t> m_published;
  std::atomic<uint64_t> m_kickAt;  // the published position that wakes the helper
  std::atomic<int> m_error{0};
};

}  // namespace obr
