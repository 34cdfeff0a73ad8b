// Helpers of the storage layer's tests: a counting allocator, listeners that log what they are
// told, a content double in memory, and a fixture that gives each test a fresh manager over the
// counting allocator on a temporary root.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "storage/abs_alloc.h"
#include "storage/item.h"
#include "storage/storage_listener.h"
#include "storage/storage_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace quvstoragetest {

namespace as = AbstractStorage;

// Counts live blocks and bytes; refuses every request while `fail` is set.
class CountingAllocator : public as::MemAllocator {
 public:
  void* allocate(unsigned size, void* user) override;
  void deallocate(void* p, void* user) override;

  long live = 0;
  long bytes = 0;
  long calls = 0;
  bool fail = false;
  void* lastUser = nullptr;
};

// Appends "<name> <event> <argument>" to one shared log, so that the order across listeners
// shows.
class RecordingListener : public as::StorageEventListener, public as::ItemEventListener {
 public:
  RecordingListener(std::string name, std::vector<std::string>* log)
      : m_name(std::move(name)), m_log(log) {}
  void OnStorageAttached(const as::string& name) override { Add("attached", name); }
  void OnStorageDetached(const as::string& name) override { Add("detached", name); }
  void OnItemCreated(const as::string& path, bool recursive) override {
    Add(recursive ? "created-recursive" : "created", path);
  }
  void OnItemWriteClosed(const as::string& path) override { Add("write-closed", path); }
  void OnItemRemoved(const as::string& path, bool recursive) override {
    Add(recursive ? "removed-recursive" : "removed", path);
  }
  void OnItemMetadataSet(const as::string& path) override { Add("metadata", path); }

 private:
  void Add(const char* event, const as::string& argument) {
    m_log->push_back(m_name + " " + event + " " + std::string(argument.data(), argument.size()));
  }
  std::string m_name;
  std::vector<std::string>* m_log;
};

// A content held in memory: what is written replaces `data` from the open on; reads serve it in
// pieces no larger than `readPiece`. Records the calls; each can be made to fail.
class MemoryContent : public as::Content {
 public:
  explicit MemoryContent(std::string data = "")
      : as::Content(as::string("mem:/record")), data(std::move(data)) {}

  uint64_t GetCapability() const override { return 0; }
  int GetStat(as::Stat*) const override { return 0; }
  as::ServiceType GetService() const override { return as::ServiceType(9); }
  int Open(int flags, unsigned short mode) override;
  int Close() override;
  int Read(void* buffer, int size, int* got) override;
  int Write(const void* buffer, int size, int* written) override;
  int SeekByte(long long, int, long long*) override { return 0; }
  int SeekTime(long long, long long*) override { return 0; }
  int Flush() override { return 0; }
  int Remove() override { return 0; }

  std::string data;
  int readPiece = 1 << 30;
  int writePiece = 1 << 30;  // the most one Write takes
  int openResult = 0;
  int writeResult = 0;
  int closeResult = 0;
  std::vector<std::string> calls;  // "open 0x602 0666", "read 256 -> 44", "write 30", "close"

 private:
  size_t m_offset = 0;
};

// An item of another service, for the checks that refuse one.
class ForeignItem : public as::Content {
 public:
  explicit ForeignItem(as::ServiceType service = as::kServiceFacebook)
      : as::Content(as::string("facebook:/me/55")), m_service(service) {}
  uint64_t GetCapability() const override { return 0; }
  int GetStat(as::Stat*) const override { return 0; }
  as::ServiceType GetService() const override { return m_service; }
  int Open(int, unsigned short) override { return 0; }
  int Close() override { return 0; }
  int Read(void*, int, int*) override { return 0; }
  int Write(const void*, int, int*) override { return 0; }
  int SeekByte(long long, int, long long*) override { return 0; }
  int SeekTime(long long, long long*) override { return 0; }
  int Flush() override { return 0; }
  int Remove() override { return 0; }

 private:
  as::ServiceType m_service;
};

// A fresh manager over a counting allocator, initialised, on a temporary root; at the end every
// block of the allocator must be back.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  as::StorageManager* manager() { return m_manager; }
  // Loads the local service and returns the storage of `root`.
  std::shared_ptr<as::Storage> LocalStorage(const char* root = "/user");

  CountingAllocator alloc_;
  quvtest::TempRoot root_;
  quvtest::LogCapture log_;
  std::vector<std::string> events_;

 private:
  as::StorageManager* m_manager = nullptr;
};

inline as::string S(const std::string& s) {
  return as::string(s.data(), s.size());
}
inline std::string P(const as::string& s) {
  return std::string(s.data(), s.size());
}

}  // namespace quvstoragetest
