/*
 * Checks that the storage manager and what it opens live on the module's heap, and that results
 * are logged. Init adds the manager to the heap, and opening a storage adds more. A repeated init
 * or term returns 0x809E0003. Releasing the instance returns the heap to its starting size.
 */
#include "daemon/abstract_storage_module.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "storage/item.h"
#include "storage/storage_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace {

namespace as = AbstractStorage;

TEST(AbstractStorageModule, TheLayerLivesOnTheModuleHeapAndResultsAreLogged) {
  quvtest::TempRoot root;
  quvtest::LogCapture log;
  // Any instance left from earlier is released first, so that the init below creates the manager
  // and the baseline leaves it out.
  as::StorageManager::ReleaseInstance();
  mox::memory::HeapAllocator& heap = quv::daemon::AbsStorageAllocator().m_heap;
  EXPECT_STREQ(heap.GetName(), "QuvYolCoreAbsStorage");
  void* base = nullptr;
  unsigned size = 0;
  heap.GetRange(&base, &size);
  EXPECT_EQ(size, 1048576u);
  unsigned before = heap.GetInUseSize();

  ASSERT_EQ(quv::daemon::abstractStorageInit(), 0);
  as::StorageManager* manager = as::StorageManager::GetInstance();
  unsigned with_manager = heap.GetInUseSize();
  EXPECT_GT(with_manager, before);
  ASSERT_EQ(manager->Load(as::kServiceLocal), 0);
  {
    std::shared_ptr<as::Storage> storage;
    ASSERT_EQ(manager->GetStorage(as::string("/hostfs"), &storage), 0);
    EXPECT_GT(heap.GetInUseSize(), with_manager);
  }
  // A second init on the live manager fails; the log shows the code in lower-case hex, printed
  // twice.
  EXPECT_EQ(quv::daemon::abstractStorageInit(), int32_t(0x809E0003));
  ASSERT_EQ(quv::daemon::abstractStorageTerm(), 0);
  // After term the heap holds exactly what it held with only the manager, so the storage and
  // whatever the load added are gone.
  EXPECT_EQ(heap.GetInUseSize(), with_manager);
  EXPECT_EQ(quv::daemon::abstractStorageTerm(), int32_t(0x809E0003));
  EXPECT_FALSE(log.Contains("WARNING:Undefined Memory Allocator"));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "[QuvYolCore] AbstractStorage Initialize: 0x0",
                             "[QuvYolCore] AbstractStorage Initialize: 0x809e0003",
                             "[QuvYolCore] AbstractStorage Initialize: 0x809e0003",
                             "[QuvYolCore] AbstractStorage Terminate: 0x0",
                             "[QuvYolCore] AbstractStorage Terminate: 0x809e0003",
                             "[QuvYolCore] AbstractStorage Terminate: 0x809e0003",
                         }));
  // Only releasing the instance frees the manager itself, which brings the in-use size back to the
  // baseline.
  as::StorageManager::ReleaseInstance();
  EXPECT_EQ(heap.GetInUseSize(), before);
}

}  // namespace
