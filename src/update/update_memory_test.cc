// The update checker's memory does not grow with the list: a list of 4 MB, near the bound a list
// may inflate to, costs the checker the
// same peak of XML-core blocks and of process-heap objects (operator new, replaced in this test
// program to count them) as a list of a few hundred bytes. The HTTP client works in a fixed
// memory pool of its own, so these two are all a check can grow.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/netctl_info.h"
#include "tests/support/peers.h"
#include "tests/support/temp_root.h"
#include "update/update_checker.h"
#include "update/update_test_support.h"
#include "xml/core/zqle_mem.h"

namespace {

// Live bytes and their peak while counting is on.
struct Count {
  std::atomic<bool> on{false};
  std::atomic<size_t> live{0};
  std::atomic<size_t> peak{0};

  void Add(size_t n) {
    const size_t now = live += n;
    for (size_t seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
  }
  void Start() {
    live = 0;
    peak = 0;
    on = true;
  }
};

Count g_new;  // operator new
Count g_xml;  // the XML core's allocator

// Each block remembers its size and whether it was counted, so that a block made before counting
// began is not taken off the count when it is freed.
struct alignas(std::max_align_t) Header {
  size_t size;
  bool counted;
};

void* Take(Count& count, size_t n) {
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + n));
  if (h == nullptr) return nullptr;
  h->size = n;
  h->counted = count.on.load();
  if (h->counted) count.Add(n);
  return h + 1;
}

void Give(Count& count, void* p) {
  if (p == nullptr) return;
  Header* h = static_cast<Header*>(p) - 1;
  if (h->counted) count.live -= h->size;
  std::free(h);
}

class CountingXmlAllocator : public quv::zQle::MemAllocator {
 public:
  void* Malloc(unsigned int size, void*) override { return Take(g_xml, size); }
  void Free(void* block, void*) override { Give(g_xml, block); }
};

}  // namespace

void* operator new(size_t n) {
  if (void* p = Take(g_new, n)) return p;
  std::abort();
}
void* operator new[](size_t n) {
  return operator new(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return Take(g_new, n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return Take(g_new, n);
}
void operator delete(void* p) noexcept {
  Give(g_new, p);
}
void operator delete[](void* p) noexcept {
  Give(g_new, p);
}
void operator delete(void* p, size_t) noexcept {
  Give(g_new, p);
}
void operator delete[](void* p, size_t) noexcept {
  Give(g_new, p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  Give(g_new, p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Give(g_new, p);
}

namespace {

using quv::Updater::Checker::UpdateChecker;
using update_test::SystemDakOf;

TEST(UpdateMemory, MemoryStaysFlatForALargeList) {
  quvtest::LogCapture log;
  quvtest::TempRoot root;
  quvtest::SetNetCtlProxy({});
  root.MakeDir("/fixtures");
  std::ofstream(root.Path("/routes.json")) << "{\"/list.xml\": {\"fixture\": \"list.xml\"}}";
  quvtest::Peer server;
  ASSERT_TRUE(server.StartPython("update_server.py", {"--fixtures", root.Path("/fixtures"),
                                                      "--routes", root.Path("/routes.json")}))
      << server.why();
  std::string error;
  ASSERT_TRUE(update_test::LoadUnit(
      root.Path(quv::regmgr::kRegistryPath), 388,
      {update_test::ListUrl("http://127.0.0.1:" + std::to_string(server.port()) + "/list.xml")},
      &error))
      << error;

  // The console's region after 3.5 MB of other regions, with a long text of its own: 4 MB in
  // all, just under the bound of a list.
  const std::string image = SystemDakOf("<image size=\"1\">http://u/us</image>");
  std::string big = "<update_data_list>";
  const std::string other = "<region id=\"jp\">" + image + "</region>\n";
  while (big.size() < 3'500'000) big += other;
  big += "<region id=\"us\"><note>" + std::string(500'000, 't') + "</note>" + image +
         "</region></update_data_list>";
  const std::string small = update_test::InRegion(image);

  CountingXmlAllocator xml;
  size_t peaks[2][2] = {};
  int i = 0;
  for (const std::string* list : {&small, static_cast<const std::string*>(&big)}) {
    std::ofstream(root.Path("/fixtures/list.xml"), std::ios::binary) << *list;
    quv::zQle::SetAllocator(&xml, nullptr);
    g_xml.Start();
    g_new.Start();
    int rc = 0;
    size_t entries = 0;
    {
      UpdateChecker checker;
      rc = checker.ParseUpdateList(false, nullptr);
      entries = checker.systemDak().updateData().size();
    }
    g_new.on = false;
    g_xml.on = false;
    quv::zQle::SetAllocator(nullptr, nullptr);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(g_xml.live.load(), 0u);
    peaks[i][0] = g_xml.peak.load();
    peaks[i][1] = g_new.peak.load();
    ++i;
  }
  EXPECT_GT(peaks[0][0], 0u);
  EXPECT_GT(peaks[0][1], 0u) << "a check's objects are counted";
  EXPECT_EQ(peaks[1][0], peaks[0][0]) << "XML core: the list is never held";
  EXPECT_LT(peaks[1][0], 64u * 1024);
  EXPECT_LT(peaks[1][1], peaks[0][1] + 4096) << "process heap: the list is never held";
}

}  // namespace
