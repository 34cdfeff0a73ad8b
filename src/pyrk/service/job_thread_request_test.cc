// What the job manager asks of the platform for its thread, seen by wrapping the framework
// thread's constructor at link time: priority 700, 16,384 bytes of stack, "QuvPyrkJobThread".
#include <gtest/gtest.h>

#include <string>

#include "mox/thread.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/service/obr_job_manager.h"

namespace {

struct Request {
  int priority = -1;
  unsigned stackSize = 0;
  std::string name;
  int count = 0;
};
Request g_request;

}  // namespace

extern "C" void __real__ZN3mox6thread6ThreadC2EijPKcPKNS1_6OptionE(
    mox::thread::Thread* self, int priority, unsigned stackSize, const char* name,
    const mox::thread::Thread::Option* option);

extern "C" void __wrap__ZN3mox6thread6ThreadC2EijPKcPKNS1_6OptionE(
    mox::thread::Thread* self, int priority, unsigned stackSize, const char* name,
    const mox::thread::Thread::Option* option) {
  g_request.priority = priority;
  g_request.stackSize = stackSize;
  g_request.name = name ? name : "";
  ++g_request.count;
  __real__ZN3mox6thread6ThreadC2EijPKcPKNS1_6OptionE(self, priority, stackSize, name, option);
}

TEST(JobThreadRequest, PriorityStackAndName) {
  ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
  ASSERT_EQ(obr::ObrJobManager::init(), 0);
  EXPECT_EQ(g_request.count, 1);
  EXPECT_EQ(g_request.priority, 700);
  EXPECT_EQ(g_request.stackSize, 16384u);
  EXPECT_EQ(g_request.name, "QuvPyrkJobThread");
  EXPECT_EQ(obr::ObrJobManager::term(), 0);
  obr::ObrHeap::term();
}
