// The manager's shared state under several threads at once: the instance is made once, and the
// lists are only read and changed under the manager's lock. Built a second time for a
// ThreadSanitizer build (storage_tsan_test).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "storage/item.h"
#include "storage/metadata/metadata_reader_writer.h"
#include "storage/storage_manager.h"
#include "storage/storage_result.h"
#include "tests/support/log_capture.h"

namespace {

namespace as = AbstractStorage;

// Counts live blocks atomically, so threads that allocate at once leave an exact count; freeing
// null leaves the count unchanged.
class AtomicAllocator : public as::MemAllocator {
 public:
  void* allocate(unsigned size, void*) override {
    ++live;
    return std::malloc(size);
  }
  void deallocate(void* p, void*) override {
    if (p != nullptr) --live;
    std::free(p);
  }
  std::atomic<long> live{0};
};

// Counts both listener kinds, and the counters are read on the main thread after the joins.
class CountingListener : public as::StorageEventListener, public as::ItemEventListener {
 public:
  void OnStorageAttached(const as::string&) override { ++attached; }
  void OnStorageDetached(const as::string&) override { ++detached; }
  void OnItemCreated(const as::string&, bool) override { ++items; }
  void OnItemWriteClosed(const as::string&) override { ++items; }
  void OnItemRemoved(const as::string&, bool) override { ++items; }
  void OnItemMetadataSet(const as::string&) override { ++items; }
  std::atomic<int> attached{0}, detached{0}, items{0};
};

// Runs every body on a thread of its own, all released at once.
void RunTogether(const std::vector<std::function<void()>>& bodies) {
  // Each thread spins on this flag until every thread exists, so the bodies start close together.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (const auto& body : bodies) {
    // `body` refers into `bodies`, which outlives the joins below.
    threads.emplace_back([&go, &body] {
      while (!go.load()) std::this_thread::yield();
      body();
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
}

TEST(StorageManagerThreads, TheInstanceIsMadeOnce) {
  // With no instance at the start, the racing calls below are the ones that create it.
  as::StorageManager::ReleaseInstance();
  quvtest::LogCapture log;
  AtomicAllocator alloc;
  std::atomic<as::StorageManager*> seen[8] = {};
  std::vector<std::function<void()>> bodies;
  for (int i = 0; i < 8; ++i) {
    bodies.push_back([&, i] { seen[i] = as::StorageManager::GetInstance(alloc, &alloc); });
  }
  RunTogether(bodies);
  for (auto& s : seen) EXPECT_EQ(s.load(), seen[0].load());
  EXPECT_NE(seen[0].load(), nullptr);
  // One block means that only one thread created the manager and the others saw the published
  // pointer.
  EXPECT_EQ(alloc.live, 1);
  // The allocator overload never prints the warning that the overload without an allocator prints.
  EXPECT_FALSE(log.Contains("WARNING"));
  as::StorageManager::ReleaseInstance();
  EXPECT_EQ(alloc.live, 0);
}

TEST(StorageManagerThreads, ListsChangeOnlyUnderTheLock) {
  as::StorageManager::ReleaseInstance();
  AtomicAllocator alloc;
  as::StorageManager* manager = as::StorageManager::GetInstance(alloc, &alloc);
  ASSERT_EQ(manager->Initialize(), 0);
  CountingListener listener, other;
  ASSERT_EQ(manager->RegisterListener(static_cast<as::StorageEventListener*>(&listener)), 0);
  ASSERT_EQ(manager->RegisterListener(static_cast<as::ItemEventListener*>(&listener)), 0);
  constexpr int kRounds = 200;
  RunTogether({
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          int loaded = manager->Load(as::kServiceLocal);
          EXPECT_TRUE(loaded == 0 || loaded == as::kStorageErrAlready);
          manager->Unload(as::kServiceLocal);
        }
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          std::shared_ptr<as::Storage> storage;
          int result = manager->GetStorage(as::string("/user/x"), &storage);
          // A result of 0 must always come with a storage, and a failure with an empty pointer,
          // whether or not the local service is loaded at that moment.
          EXPECT_EQ(result == 0, bool(storage));
          as::string name = manager->get_storage_name(as::string("/hostfs/a"));
          EXPECT_TRUE(name.empty() || name == "/hostfs");
          std::vector<as::string> names;
          manager->GetStorageNameList(&names);
          EXPECT_LE(names.size(), 3u);
          manager->NotifyRemove(as::string("/user/a"), true);
        }
      },
      // Notifications only: this thread takes no other lock that could order it after the
      // threads that change the lists.
      [&] {
        for (int i = 0; i < kRounds; ++i) manager->NotifyCreate(as::string("/user/a"), false);
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          // `other` goes in and out of the item list while notices run, so the list changes under
          // the same lock the notices take.
          manager->RegisterListener(static_cast<as::ItemEventListener*>(&other));
          manager->UnregisterListener(static_cast<as::ItemEventListener*>(&other));
          // The attach is dropped when the local service is unloaded at that instant, and the
          // detach then finds nothing to remove.
          manager->NotifyStorageAttached(as::string("/extra"), as::kServiceLocal);
          manager->NotifyStorageDetached(as::string("/extra"));
        }
      },
  });
  // Only `listener` counts for the whole run: 200 removes plus 200 creates give 400.
  EXPECT_EQ(listener.items, 2 * kRounds);
  ASSERT_EQ(manager->Terminate(), 0);
  // Terminate unloads every type, which detaches whatever is left, so the attach and detach counts
  // balance only after it.
  EXPECT_EQ(listener.attached, listener.detached);
  as::StorageManager::ReleaseInstance();
  // Every block taken from `alloc`, the manager's included, has gone back to it.
  EXPECT_EQ(alloc.live, 0);
}

}  // namespace
