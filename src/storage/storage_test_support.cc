/*
 * Implements the storage tests' helpers: an allocator that counts blocks and bytes, a content
 * double that serves and keeps data in memory while recording its calls, and the fixture's setup
 * and teardown. Each test gets a fresh, initialised manager over alloc_, and teardown terminates
 * and releases it, then checks that no block is left and that no manager was ever made over the
 * built-in allocator.
 */
#include "storage/storage_test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "storage/metadata/metadata_reader_writer.h"
#include "storage/storage_result.h"

namespace quvstoragetest {
namespace {

// Each block is preceded by its size, so that the byte count can be kept.
constexpr size_t kHeader = 16;

// Both values go to snprintf as long, so the format uses the l conversions; longer text is cut at
// 63 characters.
std::string Format(const char* format, long a, long b = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

}  // namespace

// Every request is counted and records its user, even a refused one; live and bytes change only
// when a block is actually handed out.
void* CountingAllocator::allocate(unsigned size, void* user) {
  ++calls;
  lastUser = user;
  if (fail) return nullptr;
  auto* p = static_cast<unsigned char*>(std::malloc(kHeader + size));
  if (p == nullptr) return nullptr;
  // The size goes in the header in front of the block, and deallocate reads it back from there to
  // subtract it from bytes.
  std::memcpy(p, &size, sizeof size);
  ++live;
  bytes += size;
  return p + kHeader;
}

void CountingAllocator::deallocate(void* block, void* user) {
  lastUser = user;
  // A null block counts nothing, but its user is still recorded.
  if (block == nullptr) return;
  auto* p = static_cast<unsigned char*>(block) - kHeader;
  unsigned size;
  std::memcpy(&size, p, sizeof size);
  --live;
  bytes -= size;
  std::free(p);
}

int MemoryContent::Open(int flags, unsigned short mode) {
  // Flags 0x602 and mode 0666 are logged as "open 0x602 0666".
  calls.push_back(Format("open 0x%lx 0%lo", flags, mode));
  if (openResult != 0) return openResult;
  m_offset = 0;
  // Only flags carrying 0x400 empty data; any other open keeps it, and writes then add after what
  // is there.
  if (flags & 0x400) data.clear();
  return 0;
}

int MemoryContent::Close() {
  calls.push_back("close");
  return closeResult;
}

int MemoryContent::Read(void* buffer, int size, int* got) {
  // Serves the smallest of the request, readPiece and what remains: 44 bytes left and a 256-byte
  // request give "read 256 -> 44", and the next read gives 0.
  int n = int(std::min<size_t>({size_t(size), size_t(readPiece), data.size() - m_offset}));
  std::memcpy(buffer, data.data() + m_offset, size_t(n));
  m_offset += size_t(n);
  *got = n;
  calls.push_back(Format("read %ld -> %ld", size, n));
  return 0;
}

int MemoryContent::Write(const void* buffer, int size, int* written) {
  calls.push_back(Format("write %ld", size));
  // A failing write reports -1 bytes written along with its result.
  if (writeResult != 0) {
    *written = -1;
    return writeResult;
  }
  // writePiece caps one call: with a piece of 10, a 30-byte write takes 10.
  int n = std::min(size, writePiece);
  data.append(static_cast<const char*>(buffer), size_t(n));
  *written = n;
  return 0;
}

void StorageTest::SetUp() {
  // Drops whatever manager a previous test left before making the one this test uses.
  as::StorageManager::ReleaseInstance();
  m_manager = as::StorageManager::GetInstance(alloc_, &alloc_);
  ASSERT_NE(m_manager, nullptr);
  ASSERT_EQ(m_manager->Initialize(), 0);
}

void StorageTest::TearDown() {
  // Cleared first so that GetInstance below can make a manager again if the test released its own,
  // and Terminate can allocate.
  alloc_.fail = false;
  as::StorageManager* manager = as::StorageManager::GetInstance(alloc_, &alloc_);
  // GetInstance returns the test's manager if one still exists.
  if (manager != nullptr) manager->Terminate();
  as::StorageManager::ReleaseInstance();
  // A test that released its manager without terminating it leaves the metadata library up.
  quvMetadataReaderWriter::finalize();
  // Every storage-layer block of the test came from its allocator: none made a manager of its own.
  EXPECT_FALSE(log_.Contains("WARNING:Undefined Memory Allocator")) << log_.Text();
  EXPECT_EQ(alloc_.live, 0);
  EXPECT_EQ(alloc_.bytes, 0);
}

std::shared_ptr<as::Storage> StorageTest::LocalStorage(const char* root) {
  // Tests may load the service themselves or ask for a storage twice, so Already is accepted too.
  int loaded = m_manager->Load(as::kServiceLocal);
  EXPECT_TRUE(loaded == 0 || loaded == as::kStorageErrAlready);
  std::shared_ptr<as::Storage> storage;
  EXPECT_EQ(m_manager->GetStorage(S(root), &storage), 0);
  return storage;
}

}  // namespace quvstoragetest
