/*
 * Tests a process-wide named heap, ObrHeap, along with the obr containers, ObrBuffer and
 * ObrHeapObj types that draw their memory from it. Each test calls Init with a size, and TearDown
 * calls term, so every test starts without a heap. Most tests read getFreeSize before and after
 * their work to check that every allocation is given back. The 64 KiB heap forces failures:
 * ObrBuffer answers kObrErrNoMemory and keeps its content, while containers and heap objects abort
 * the process with a logged report.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/log.h"
#include "pyrk/base/obr_allocator.h"
#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_result.h"
#include "tests/support/log_capture.h"

namespace {

using obr::ObrBuffer;
using obr::ObrHeap;

// 64 KiB is 65536 bytes, so a 40 KiB buffer and a 30 KiB request cannot both fit, nor can two
// 40000-byte reserves.
constexpr unsigned kSmallHeap = 64 * 1024;

// The length comes from size(), so embedded zero bytes such as format's terminator take part in
// comparisons.
std::string Bytes(const ObrBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.begin()), b.size());
}

// A heap of the given size for one test.
class HeapTest : public ::testing::Test {
 protected:
  // An ASSERT failing inside this helper only returns from Init, but gtest still marks the test as
  // failed.
  void Init(unsigned size) { ASSERT_EQ(ObrHeap::init(size, "QuvPyrkTestHeap"), 0); }
  // Runs even after a failed init, which is harmless because term with no heap returns 0.
  void TearDown() override { ObrHeap::term(); }
};

TEST_F(HeapTest, ServiceHeapBoundsContainersByItsWholeSize) {
  Init(ObrHeap::kServiceHeapSize);
  EXPECT_EQ(ObrHeap::getSize(), 4194304u);
  EXPECT_STREQ(ObrHeap::kServiceHeapName, "QuvPyrkHeap");
  unsigned free_before = ObrHeap::getFreeSize();
  EXPECT_GT(free_before, 4000000u);
  EXPECT_LE(free_before, 4194304u);

  obr::obrstring s;
  // Both requests throw before anything is allocated, as the free-size check below confirms.
  EXPECT_THROW(s.reserve(4194304), std::length_error);
  EXPECT_THROW(s.assign(4194304, 'x'), std::length_error);
  obr::obrvector<unsigned short> v;
  // The limit is the heap size in elements: 4194304 bytes / 2 bytes per unsigned short = 2097152,
  // so 2097153 is one past it.
  EXPECT_EQ(v.max_size(), 2097152u);
  EXPECT_THROW(v.reserve(2097153), std::length_error);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(ObrHeap::getFreeSize(), free_before) << "the refused requests allocated nothing";

  // Ordinary use takes from the heap and gives back.
  {
    obr::obrmap<obr::obrstring, obr::obrstring> m;
    m["/user/pyrk/task/00000001"] = "http://example.invalid/a.pkg";
    obr::obrlist<obr::obrvector<char>> l(3, obr::obrvector<char>(1000));
    // The three 1000-char vectors alone hold 3000 bytes, so free space must drop by more than that
    // while the map and list live.
    EXPECT_LT(ObrHeap::getFreeSize(), free_before - 3000);
  }
  // Leaving the scope runs the destructors, which must return every block.
  EXPECT_EQ(ObrHeap::getFreeSize(), free_before);
}

TEST_F(HeapTest, NoHeapBeforeInitOrWithoutAUsableBlock) {
  EXPECT_EQ(ObrHeap::term(), 0);  // nothing to destroy
  EXPECT_FALSE(ObrHeap::exists());
  EXPECT_EQ(ObrHeap::malloc(16), nullptr);
  EXPECT_EQ(ObrHeap::getSize(), 0u);
  // Freeing a null pointer with no heap must simply return.
  ObrHeap::free(nullptr);

  quvtest::LogCapture log;
  // Too small for any heap to be laid over it.
  EXPECT_EQ(ObrHeap::init(16, "QuvPyrkTiny"), obr::kObrErrNoHeap);
  // A failed init leaves no heap behind, so term again has nothing to destroy.
  EXPECT_FALSE(ObrHeap::exists());
  EXPECT_EQ(ObrHeap::term(), 0);
}

TEST_F(HeapTest, AllocationOperationsForwardToTheHeap) {
  Init(kSmallHeap);
  EXPECT_EQ(ObrHeap::getSize(), kSmallHeap);
  unsigned free_before = ObrHeap::getFreeSize();
  auto* z = static_cast<unsigned char*>(ObrHeap::calloc(10, 10));
  ASSERT_NE(z, nullptr);
  // calloc(10, 10) gives 10 * 10 = 100 bytes, all zero.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(z[i], 0);
  void* a = ObrHeap::memalign(256, 100);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 256, 0u);
  std::memcpy(z, "keep", 4);
  // Growing from 100 to 1000 bytes must carry over the first bytes.
  auto* r = static_cast<unsigned char*>(ObrHeap::realloc(z, 1000));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::memcmp(r, "keep", 4), 0);
  quvtest::LogCapture log;
  // The whole heap size can never be free at once, because other blocks are still held.
  EXPECT_EQ(ObrHeap::realloc(r, kSmallHeap), nullptr);  // fails, r stays valid
  EXPECT_EQ(std::memcmp(r, "keep", 4), 0);
  EXPECT_TRUE(log.Contains("couldn't allocate memory"));
  ObrHeap::free(r);
  ObrHeap::free(a);
  // Free space is back to the start only if the realloc'd and aligned blocks were both returned.
  EXPECT_EQ(ObrHeap::getFreeSize(), free_before);
}

// A failed assign, append or resize answers kObrErrNoMemory and leaves size and bytes as they
// were; the copy constructor gives an empty buffer and operator= keeps the old content.
TEST_F(HeapTest, BufferKeepsItsContentWhenTheHeapIsExhausted) {
  Init(kSmallHeap);
  quvtest::LogCapture log;
  const std::string content(40 * 1024, 'c');
  const std::string big(30 * 1024, 'b');
  ObrBuffer buffer;
  // 40 KiB of the 64 KiB heap is now taken, leaving less than the 30 KiB each case below needs
  // beside it.
  ASSERT_EQ(buffer.assign(content.data(), unsigned(content.size())), 0);

  // Each case needs more than the heap can give while the 40 KiB block is held. For example,
  // resize asks for 70 KiB, more than the whole heap.
  struct Case {
    const char* name;
    int (*op)(ObrBuffer&, const std::string&);
  } cases[] = {
      {"assign",
       [](ObrBuffer& b, const std::string& s) { return b.assign(s.data(), unsigned(s.size())); }},
      {"assign range",
       [](ObrBuffer& b, const std::string& s) { return b.assign(s.data(), s.data() + s.size()); }},
      {"append",
       [](ObrBuffer& b, const std::string& s) { return b.append(s.data(), unsigned(s.size())); }},
      {"append range",
       [](ObrBuffer& b, const std::string& s) { return b.append(s.data(), s.data() + s.size()); }},
      {"resize", [](ObrBuffer& b, const std::string&) { return b.resize(70 * 1024); }},
      {"format", [](ObrBuffer& b, const std::string& s) { return b.format("%s", s.c_str()); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.op(buffer, big), obr::kObrErrNoMemory) << c.name;
    EXPECT_EQ(buffer.size(), content.size()) << c.name;
    EXPECT_EQ(Bytes(buffer), content) << c.name;
  }
  // The failure report names the heap it came from.
  EXPECT_TRUE(log.Contains("(name = QuvPyrkTestHeap)"));

  ObrBuffer copy(buffer);  // 40 KiB more cannot be had
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy.begin(), nullptr);
  ObrBuffer small;
  ASSERT_EQ(small.assign("xyz", 3u), 0);
  small = buffer;
  EXPECT_EQ(Bytes(small), "xyz");
}

TEST_F(HeapTest, BufferOperations) {
  Init(kSmallHeap);
  unsigned free_before = ObrHeap::getFreeSize();
  ObrBuffer b;
  EXPECT_EQ(b.begin(), nullptr);
  // A zero-length append allocates nothing, so the buffer stays without a block.
  EXPECT_EQ(b.append("", 0u), 0);  // nothing appended to an empty buffer
  EXPECT_EQ(b.begin(), nullptr);

  ASSERT_EQ(b.assign("abc", 3u), 0);
  // The source range lies inside the block that must grow, yet the result has to be the doubled
  // text.
  ASSERT_EQ(b.append(b.begin(), b.end()), 0);  // its own bytes
  EXPECT_EQ(Bytes(b), "abcabc");
  ASSERT_EQ(b.assign(b.begin() + 1, 4u), 0);  // from inside itself
  EXPECT_EQ(Bytes(b), "bcab");
  ASSERT_EQ(b.resize(2), 0);
  EXPECT_EQ(Bytes(b), "bc");
  ASSERT_EQ(b.resize(5), 0);
  EXPECT_EQ(b.size(), 5u);
  EXPECT_EQ(std::memcmp(b.begin(), "bc", 2), 0);

  EXPECT_EQ(b.assign("x", 0u), 0);  // size 0 frees the block
  EXPECT_EQ(b.begin(), nullptr);
  EXPECT_EQ(b.end(), nullptr);
  ASSERT_EQ(b.assign("abc", 3u), 0);
  EXPECT_EQ(b.resize(0), 0);
  EXPECT_EQ(b.begin(), nullptr);
  // Assigning size 0 and resizing to 0 both return their blocks.
  EXPECT_EQ(ObrHeap::getFreeSize(), free_before);

  const char text[] = "ab";
  EXPECT_EQ(b.assign(text + 1, text), obr::kObrErrInvalidArgument);  // a reversed range
  EXPECT_EQ(b.append(text + 1, text), obr::kObrErrInvalidArgument);
  EXPECT_EQ(b.begin(), nullptr);

  // format counts the terminating zero in the size: "" gives size 1, and "42" gives 3 bytes.
  ASSERT_EQ(b.format("%s", ""), 0);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b.begin()[0], 0);
  ASSERT_EQ(b.format("%d", 42), 0);
  EXPECT_EQ(Bytes(b), std::string("42\0", 3));
  // The %s argument is read from the buffer's own block while format rewrites it.
  ASSERT_EQ(b.format("%s/%s", reinterpret_cast<char*>(b.begin()), "x"), 0);  // its own text
  EXPECT_EQ(Bytes(b), std::string("42/x\0", 5));

  ObrBuffer other;
  ASSERT_EQ(other.assign("zz", 2u), 0);
  b.swap(other);
  EXPECT_EQ(Bytes(b), "zz");
  EXPECT_EQ(Bytes(other), std::string("42/x\0", 5));
  ObrBuffer copy(other);
  EXPECT_EQ(Bytes(copy), Bytes(other));
  // A copy gets its own block rather than sharing the source's.
  EXPECT_NE(copy.begin(), other.begin());
  copy = b;
  EXPECT_EQ(Bytes(copy), "zz");

  // After detach the buffer is empty and its destruction leaves the block to its new owner.
  unsigned char* block = nullptr;
  {
    ObrBuffer d;
    ASSERT_EQ(d.assign("owned", 5u), 0);
    block = d.begin();
    // detach hands the block to the caller, who must free it on the heap, as done below.
    d.detach();
    EXPECT_EQ(d.begin(), nullptr);
    EXPECT_EQ(d.size(), 0u);
  }
  EXPECT_EQ(std::memcmp(block, "owned", 5), 0);
  ObrHeap::free(block);
}

// At 2048 bytes, its allocation shows up as a drop of more than 2000 in free size.
struct Large : obr::ObrHeapObj {
  char bytes[2048];
};

TEST_F(HeapTest, HeapObjectsLiveOnTheServiceHeap) {
  Init(kSmallHeap);
  unsigned free_before = ObrHeap::getFreeSize();
  Large* object = new Large();
  EXPECT_LT(ObrHeap::getFreeSize(), free_before - 2000);
  delete object;
  EXPECT_EQ(ObrHeap::getFreeSize(), free_before);
}

// The report of an exhausted heap goes to standard error too, where the death test reads it.
void ReportToStderr() {
  // Each log line is written unchanged to stderr, which EXPECT_EXIT matches against its regex.
  platform::SetLogSink([](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); });
}

TEST_F(HeapTest, ExhaustedContainersAndHeapObjectsEndTheProcess) {
  // The threadsafe style re-runs the test binary for each death test, so the child repeats Init
  // before running the block.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Init(kSmallHeap);
  // The first reserve takes 40000 of the 65536 bytes, so the second cannot fit and the process
  // aborts instead of throwing.
  EXPECT_EXIT(
      {
        ReportToStderr();
        obr::obrvector<char> a;
        a.reserve(40000);
        obr::obrvector<char> b;
        b.reserve(40000);
      },
      testing::KilledBySignal(SIGABRT), "service heap exhausted: 40000 bytes requested");
  EXPECT_EXIT(
      {
        ReportToStderr();
        struct Huge : obr::ObrHeapObj {
          // 70000 bytes is more than the whole 65536-byte heap, so this object can never be
          // placed.
          char bytes[70000];
        };
        new Huge();
      },
      testing::KilledBySignal(SIGABRT), "service heap exhausted: 70000 bytes requested");
}

}  // namespace
