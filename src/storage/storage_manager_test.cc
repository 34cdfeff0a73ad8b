/*
 * Exercises AbstractStorage::StorageManager as a process-wide instance. It covers how the manager
 * is made over the built-in or a given allocator and what Initialize, Terminate, Load, Unload and
 * Update answer. It also checks the order in which registered storage and item listeners hear
 * events, and that load rounds give back their blocks. Most tests run in the StorageTest fixture,
 * which hands each one a fresh, initialised manager over a CountingAllocator and checks at the end
 * that every block came back. The two instance tests release the manager themselves, and the last
 * tests drive LocalService directly and the fatal path of a refusing allocator.
 */
#include "storage/storage_manager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"
#include "storage/local_storage.h"
#include "storage/service.h"
#include "storage/storage_result.h"
#include "storage/storage_test_support.h"
#include "tests/support/process_memory.h"

namespace {

using namespace quvstoragetest;
namespace as = AbstractStorage;

// The line logged when the manager is made over the built-in allocator; the tests count or look
// for it in the captured log.
constexpr char kWarning[] = "[GetInstance]WARNING:Undefined Memory Allocator\n";

// Counts matches of needle, overlapping ones included, because each search restarts one past the
// last match: "aaa" holds "aa" twice.
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t i = text.find(needle); i != std::string::npos; i = text.find(needle, i + 1)) ++n;
  return n;
}

// No fixture here: the test makes and releases the instance itself.
TEST(StorageManagerInstance, DefaultAllocatorWarnsOnceAndALaterAllocatorIsIgnored) {
  // Drops any manager an earlier test left, so that the AbsMalloc below is what creates one.
  as::StorageManager::ReleaseInstance();
  quvtest::LogCapture log;
  CountingAllocator alloc;
  // The first storage-layer block creates the manager over the built-in allocator.
  void* block = as::AbsMalloc(32);
  ASSERT_NE(block, nullptr);
  as::StorageManager* manager = as::StorageManager::GetInstance();
  // Once a manager exists, a later allocator is ignored: the same instance comes back and alloc is
  // never called.
  EXPECT_EQ(as::StorageManager::GetInstance(alloc, &alloc), manager);
  {
    // A 200-character as::string needs a block of its own, which goes to the built-in allocator,
    // not to alloc.
    as::string text(200, 'x');
    EXPECT_EQ(text.size(), 200u);
  }
  as::AbsFree(block);
  EXPECT_EQ(alloc.calls, 0);
  // Exactly one warning, although AbsMalloc, GetInstance, the string and AbsFree all reached the
  // manager.
  EXPECT_EQ(Count(log.Text(), kWarning), 1u) << log.Text();
  as::StorageManager::ReleaseInstance();
}

TEST(StorageManagerInstance, AnAllocatorWithoutMemoryGetsNoManagerAndKeepsNothing) {
  as::StorageManager::ReleaseInstance();
  quvtest::LogCapture log;
  CountingAllocator alloc;
  // With every request refused, no manager can be made, and GetInstance answers null without
  // keeping any block.
  alloc.fail = true;
  EXPECT_EQ(as::StorageManager::GetInstance(alloc, &alloc), nullptr);
  EXPECT_EQ(alloc.live, 0);
  alloc.fail = false;
  as::StorageManager* manager = as::StorageManager::GetInstance(alloc, &alloc);
  ASSERT_NE(manager, nullptr);
  // The one live block is the manager itself.
  EXPECT_EQ(alloc.live, 1);  // the manager itself
  // The user pointer passed to GetInstance is handed back to the allocator on each call.
  EXPECT_EQ(alloc.lastUser, &alloc);
  EXPECT_EQ(as::StorageManager::GetInstance(), manager);
  // The manager was always given an allocator, so the built-in one was never used and no warning
  // was logged.
  EXPECT_FALSE(log.Contains(kWarning));
  as::StorageManager::ReleaseInstance();
  // Releasing the instance returns the manager's own block.
  EXPECT_EQ(alloc.live, 0);
}

using StorageManagerTest = StorageTest;

// Every item, name and storage object is counted in the fixture's allocator, and unloading returns
// all of them.
TEST_F(StorageManagerTest, ItemsAndStringsLiveInTheAllocator) {
  long baseline = alloc_.live;
  std::shared_ptr<as::Storage> storage = LocalStorage();
  ASSERT_TRUE(storage);
  long loaded = alloc_.live;
  EXPECT_GT(loaded, baseline);  // the storage names and the storage object
  {
    std::shared_ptr<as::Folder> folder;
    ASSERT_EQ(storage->GetRootFolder(&folder), 0);
    std::shared_ptr<as::Content> content;
    // The name is long enough that the path string cannot stay inline and needs a block of its
    // own.
    ASSERT_EQ(folder->NewContent(S("a-name-longer-than-any-short-string.jpg"), &content), 0);
    EXPECT_GE(alloc_.live, loaded + 3);  // two items and the long path
    EXPECT_EQ(alloc_.lastUser, &alloc_);
  }
  storage.reset();
  EXPECT_LT(alloc_.live, loaded);
  // Once the storage is gone, unloading the service frees what loading took, bringing the count
  // back to the baseline.
  ASSERT_EQ(manager()->Unload(as::kServiceLocal), 0);
  EXPECT_EQ(alloc_.live, baseline);
}

// SetUp already initialised the manager, so the first Initialize answers Already.
TEST_F(StorageManagerTest, LifecycleAndLoadResults) {
  EXPECT_EQ(manager()->Initialize(), as::kStorageErrAlready);
  EXPECT_EQ(manager()->Terminate(), 0);
  EXPECT_EQ(manager()->Terminate(), as::kStorageErrAlready);
  EXPECT_EQ(manager()->Initialize(), 0);

  EXPECT_EQ(manager()->Load(as::kServiceLocal), 0);
  EXPECT_EQ(manager()->Load(as::kServiceLocal), as::kStorageErrAlready);
  // Seven is no service type.
  EXPECT_EQ(manager()->Load(as::ServiceType(7)), as::kStorageErrInvalid);
  // Unload and Update find only loaded services; Youtube was never loaded.
  EXPECT_EQ(manager()->Unload(as::kServiceYoutube), as::kStorageErrNotFound);
  EXPECT_EQ(manager()->Update(as::kServiceYoutube), as::kStorageErrNotFound);
  std::shared_ptr<as::Storage> storage = LocalStorage();
  ASSERT_TRUE(storage);
  // A failed lookup clears the out argument: the storage loaded just above is gone afterwards.
  EXPECT_EQ(manager()->GetStorage(S("facebook:"), &storage), as::kStorageErrNotFound);
  EXPECT_FALSE(storage);
  EXPECT_NE(manager()->get_service_instance(as::kServiceLocal), nullptr);
  EXPECT_EQ(manager()->get_service_instance(as::kServiceFacebook), nullptr);
  EXPECT_EQ(manager()->Unload(as::kServiceLocal), 0);
  EXPECT_EQ(manager()->Unload(as::kServiceLocal), as::kStorageErrNotFound);
  // With the local service unloaded, its storage names no longer resolve.
  EXPECT_EQ(manager()->GetStorage(S("/user"), &storage), as::kStorageErrNotFound);
}

// Storage events go storage by storage: every listener hears about one storage, in registration
// order, before the next storage is announced.
TEST_F(StorageManagerTest, StorageListenersInOrder) {
  RecordingListener a("A", &events_), b("B", &events_);
  ASSERT_EQ(manager()->RegisterListener(static_cast<as::StorageEventListener*>(&a)), 0);
  ASSERT_EQ(manager()->RegisterListener(static_cast<as::StorageEventListener*>(&b)), 0);
  EXPECT_EQ(manager()->RegisterListener(static_cast<as::StorageEventListener*>(&a)),
            as::kStorageErrAlready);
  ASSERT_EQ(manager()->Load(as::kServiceLocal), 0);
  EXPECT_EQ(events_, (std::vector<std::string>{"A attached /user", "B attached /user",
                                               "A attached /hostfs", "B attached /hostfs"}));
  std::vector<as::string> names;
  EXPECT_EQ(manager()->GetStorageNameList(&names), 0);
  EXPECT_EQ(names, (std::vector<as::string>{S("/user"), S("/hostfs")}));

  events_.clear();
  manager()->NotifyStorageDetached(S("/nope"));
  // Matching is by whole name: "/host" is only a prefix of "/hostfs" and detaches nothing.
  manager()->NotifyStorageDetached(S("/host"));  // a part of a name is not the name
  // An attach for a service that is not loaded reaches no listener.
  manager()->NotifyStorageAttached(S("facebook:"), as::kServiceFacebook);  // not loaded
  EXPECT_TRUE(events_.empty());
  manager()->NotifyStorageDetached(S("/hostfs"));
  manager()->NotifyStorageAttached(S("/extra"), as::kServiceLocal);
  EXPECT_EQ(events_, (std::vector<std::string>{"A detached /hostfs", "B detached /hostfs",
                                               "A attached /extra", "B attached /extra"}));
  manager()->GetStorageNameList(&names);
  // A detached name leaves the list, and an attached one is added at its end.
  EXPECT_EQ(names, (std::vector<as::string>{S("/user"), S("/extra")}));

  events_.clear();
  ASSERT_EQ(manager()->UnregisterListener(static_cast<as::StorageEventListener*>(&b)), 0);
  EXPECT_EQ(manager()->UnregisterListener(static_cast<as::StorageEventListener*>(&b)),
            as::kStorageErrNotFound);
  // Update detaches every current storage in list order, then attaches the roots the service finds
  // again; "/extra" was not one of them and does not return.
  ASSERT_EQ(manager()->Update(as::kServiceLocal), 0);
  EXPECT_EQ(events_, (std::vector<std::string>{"A detached /user", "A detached /extra",
                                               "A attached /user", "A attached /hostfs"}));
  events_.clear();
  ASSERT_EQ(manager()->Terminate(), 0);
  // Terminate detaches the storages that are left and empties the name list.
  EXPECT_EQ(events_, (std::vector<std::string>{"A detached /user", "A detached /hostfs"}));
  manager()->GetStorageNameList(&names);
  EXPECT_TRUE(names.empty());
}

// Item events follow the same registration order; after A is unregistered, only B hears the rest.
TEST_F(StorageManagerTest, ItemListenersInOrder) {
  RecordingListener a("A", &events_), b("B", &events_);
  ASSERT_EQ(manager()->RegisterListener(static_cast<as::ItemEventListener*>(&a)), 0);
  ASSERT_EQ(manager()->RegisterListener(static_cast<as::ItemEventListener*>(&b)), 0);
  EXPECT_EQ(manager()->RegisterListener(static_cast<as::ItemEventListener*>(&b)),
            as::kStorageErrAlready);
  manager()->NotifyCreate(S("/user/a"), true);
  manager()->NotifyWriteClose(S("/user/b"));
  ASSERT_EQ(manager()->UnregisterListener(static_cast<as::ItemEventListener*>(&a)), 0);
  manager()->NotifyRemove(S("/user/c"), false);
  manager()->NotifySetMetadata(S("/user/d"));
  EXPECT_EQ(events_,
            (std::vector<std::string>{"A created-recursive /user/a", "B created-recursive /user/a",
                                      "A write-closed /user/b", "B write-closed /user/b",
                                      "B removed /user/c", "B metadata /user/d"}));
}

// Listeners registered while the manager is terminated are dropped by the next Initialize.
TEST_F(StorageManagerTest, InitializeDropsListenersRegisteredBeforeIt) {
  RecordingListener a("A", &events_);
  ASSERT_EQ(manager()->Terminate(), 0);
  ASSERT_EQ(manager()->RegisterListener(static_cast<as::StorageEventListener*>(&a)), 0);
  ASSERT_EQ(manager()->RegisterListener(static_cast<as::ItemEventListener*>(&a)), 0);
  ASSERT_EQ(manager()->Initialize(), 0);
  ASSERT_EQ(manager()->Load(as::kServiceLocal), 0);
  manager()->NotifyCreate(S("/user/a"), false);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(manager()->UnregisterListener(static_cast<as::StorageEventListener*>(&a)),
            as::kStorageErrNotFound);
}

TEST_F(StorageManagerTest, LoadAndUnloadLeakNothing) {
  // One round first, so that the lists have their room.
  ASSERT_EQ(manager()->Load(as::kServiceLocal), 0);
  ASSERT_EQ(manager()->Unload(as::kServiceLocal), 0);
  // Counts are taken after the warm-up round, so that only growth per round would show.
  long blocks = alloc_.live;
  size_t heap = quvtest::HeapBytesInUse();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(manager()->Load(as::kServiceLocal), 0);
    ASSERT_EQ(manager()->Unload(as::kServiceLocal), 0);
  }
  EXPECT_EQ(alloc_.live, blocks);
  // A service left behind per round would be some hundred kilobytes by now.
  EXPECT_LT(quvtest::HeapBytesInUse(), heap + 4096);
}

TEST_F(StorageManagerTest, ServiceNamesCursorAndStates) {
  as::LocalService service;
  as::string name = S("unchanged");
  // Before Start, the cursor refuses, and the name passed in stays as it was.
  EXPECT_EQ(service.NextStorage(name), as::kStorageErrInvalid);
  EXPECT_EQ(P(name), "unchanged");
  EXPECT_EQ(service.Stop(), as::kStorageErrInvalid);
  ASSERT_EQ(service.Start(), 0);
  // Start and Stop each refuse to repeat the state the service is already in.
  EXPECT_EQ(service.Start(), as::kStorageErrInvalid);
  EXPECT_EQ(P(service.GetSandBoxRandomWord()), "yol");
  ASSERT_EQ(service.SearchStorage(), 0);
  // A second search does not list the roots twice: the loop below sees each one once.
  ASSERT_EQ(service.SearchStorage(), 0);  // searching again lists the roots once
  std::vector<std::string> listed;
  while (service.NextStorage(name) == 0) listed.push_back(P(name));
  EXPECT_EQ(listed, (std::vector<std::string>{"/user", "/hostfs"}));
  // When the cursor runs out, the name keeps the last root it gave.
  EXPECT_EQ(P(name), "/hostfs");
  EXPECT_FALSE(service.isSandBoxRandomWord(S("/user/a")));

  // The first listed name that occurs anywhere in the request wins; the storage is named by it.
  std::shared_ptr<as::Storage> storage;
  // "/user" is listed before "/hostfs" and occurs in the middle of this path, so it wins over the
  // root the path begins with.
  ASSERT_EQ(service.CreateStorage(S("/hostfs/x/user/y"), &storage), 0);
  EXPECT_EQ(P(storage->GetPathName()), "/user");
  ASSERT_EQ(service.CreateStorage(S("/hostfs/a"), &storage), 0);
  EXPECT_EQ(P(storage->GetPathName()), "/hostfs");
  // No listed root occurs in the request, and the out argument is cleared.
  EXPECT_EQ(service.CreateStorage(S("facebook:/me/"), &storage), as::kStorageErrNotFound);
  EXPECT_FALSE(storage);
  EXPECT_EQ(service.Stop(), 0);
  EXPECT_EQ(service.Stop(), as::kStorageErrInvalid);
  EXPECT_EQ(service.NextStorage(name), as::kStorageErrInvalid);

  // -1 and 4 lie on either side of the four known types.
  for (int type : {-1, 4}) {
    EXPECT_EQ(as::Service::Load(as::ServiceType(type)), nullptr) << type;
  }
  // Each of the four service types loads a service that reports that same type.
  for (as::ServiceType type :
       {as::kServiceLocal, as::kServiceFacebook, as::kServiceYoutube, as::kServiceTwitter}) {
    as::Service* service = as::Service::Load(type);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->GetServiceType(), type);
    as::Service::UnLoad(service);
  }
}

// Any storage-layer allocation the allocator refuses ends the process with a fatal log line.
TEST_F(StorageManagerTest, AFullAllocatorEndsTheProcessWithItsLine) {
  // The threadsafe style re-runs the test binary for each death statement, so the sink and the
  // fail flag are set inside the statement, in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto to_stderr = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); };
  EXPECT_DEATH(
      {
        platform::SetLogSink(to_stderr);
        alloc_.fail = true;
        as::string text(64, 'x');
      },
      "FATAL:NOMEM AbstractStorage Allocator");
  // Constructing a LocalFolder is expected to take storage-layer memory too, and so to die the
  // same way.
  EXPECT_DEATH(
      {
        platform::SetLogSink(to_stderr);
        alloc_.fail = true;
        as::LocalFolder* folder = new as::LocalFolder(as::string());
        delete folder;
      },
      "FATAL:NOMEM AbstractStorage Allocator");
}

}  // namespace
