// Test doubles of metadata parsers: each ParserDouble hands out a ParserInterface whose functions
// reach it, count their calls, answer the codes a test sets, fill or record fields, and can be
// held inside a call until the test lets them go. Up to kSlots doubles live at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "storage/metadata/metadata.h"
#include "storage/metadata/parser_info.h"

namespace quvMetadataReaderWriter {
// The record a thumbnail request fills; its layout is the parser's, here the double's.
struct Thumbnail {
  int filledBy = -1;  // the slot of the double that filled it
};
}  // namespace quvMetadataReaderWriter

namespace quvmetadatatest {

class ParserDouble {
 public:
  static constexpr int kSlots = 4;

  ParserDouble();
  ~ParserDouble();
  ParserDouble(const ParserDouble&) = delete;
  ParserDouble& operator=(const ParserDouble&) = delete;

  const quvMetadataReaderWriter::ParserInterface& Interface() const { return m_interface; }
  int slot() const { return m_slot; }

  std::atomic<int> initializeCalls{0};
  std::atomic<int> finalizeCalls{0};
  std::atomic<int> readCalls{0};
  std::atomic<int> writeCalls{0};
  std::atomic<int> thumbnailCalls{0};
  std::atomic<int32_t> initializeResult{0};
  std::atomic<int32_t> finalizeResult{0};
  std::atomic<int32_t> readResult{0};
  std::atomic<int32_t> writeResult{0};
  std::atomic<int32_t> thumbnailResult{0};
  // Callers inside read, write or thumbnail now, and the most there ever were at once.
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  // Calls that found the double not loaded (not initialised, or finalised), and initialisations
  // of a double that was loaded already: a sound manager makes neither.
  std::atomic<int> callsWhileUnloaded{0};
  std::atomic<int> initializedTwice{0};

  // What a read gives: string fields and the output's mime type (set before any call).
  std::vector<std::pair<std::string, std::string>> readFields;
  int32_t readMimeType = -1;

  // The keys of the last write, in order.
  std::vector<std::string> WrittenKeys();
  // While held, read, write and thumbnail calls wait inside the parser until let go: Let lets
  // all go (and ends the hold), LetOne one caller more.
  void Hold();
  void Let();
  void LetOne();
  // The same for initialize.
  void HoldInitialize();
  void LetInitialize();
  // Wait until `n` callers are inside read, write or thumbnail, or inside initialize; false
  // after a generous bound (a hang, not a timing).
  bool WaitInside(int n);
  bool WaitInitializing(int n);

  int32_t OnInitialize();
  int32_t OnFinalize();
  int32_t OnRead(const std::string& path, const quvMetadataReaderWriter::Metadata& requested,
                 quvMetadataReaderWriter::Metadata& output);
  int32_t OnWrite(const std::string& path, const quvMetadataReaderWriter::Metadata& metadata);
  int32_t OnThumbnail(const std::string& path, quvMetadataReaderWriter::Thumbnail& thumbnail);

 private:
  // Callers wait here while the gate is held and has no permit left.
  struct Gate {
    bool held = false;
    int permits = 0;
  };
  int Pass(Gate& gate, std::atomic<int>& count);
  void Enter();
  void Leave();

  int m_slot;
  quvMetadataReaderWriter::ParserInterface m_interface;
  std::atomic<int> m_loaded{0};
  std::atomic<int> m_initializing{0};
  std::mutex m_mutex;
  std::condition_variable m_changed;
  Gate m_calls;
  Gate m_initialize;
  std::vector<std::string> m_written;
};

// Waits (bounded, to catch a hang) until the condition holds.
template <class F>
bool Eventually(F condition) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The keys of a Metadata's fields, in order.
std::vector<std::string> Keys(const quvMetadataReaderWriter::Metadata& metadata);

// A registration record.
quvMetadataReaderWriter::ParserInfo MakeParserInfo(
    uint32_t parserId, std::vector<quvMetadataReaderWriter::SupportedExtension> extensions,
    std::vector<uint32_t> mimeTypes = {}, std::vector<uint32_t> storageIds = {1, 2},
    uint32_t attributes = 0);

}  // namespace quvmetadatatest
