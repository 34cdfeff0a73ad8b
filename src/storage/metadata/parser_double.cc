/*
 * Parser test doubles that take the place of real parsers through plain function pointers. A
 * ParserInterface carries no context pointer, so each double claims one of four global slots, and
 * the Thunks<N> functions for that slot forward every call to the double stored there. Calls count
 * themselves, return the codes the test has set, and pass through a mutex-and-condition-variable
 * gate. Tests can hold callers at that gate and observe how many are inside at once. Keys and
 * MakeParserInfo are helpers that the tests use alongside the doubles.
 */
#include "storage/metadata/parser_double.h"

#include <chrono>
#include <cstdlib>

namespace quvmetadatatest {
namespace {

using quvMetadataReaderWriter::Metadata;
using quvMetadataReaderWriter::Thumbnail;

// A null entry marks a free slot. A double stores itself here on construction and clears its entry
// on destruction.
std::atomic<ParserDouble*> g_slots[ParserDouble::kSlots];

template <int N>
struct Thunks {
  static int32_t Initialize() { return g_slots[N].load()->OnInitialize(); }
  static int32_t Finalize() { return g_slots[N].load()->OnFinalize(); }
  static int32_t Read(const std::string& path, const Metadata& requested, Metadata& output) {
    return g_slots[N].load()->OnRead(path, requested, output);
  }
  static int32_t Write(const std::string& path, const Metadata& metadata) {
    return g_slots[N].load()->OnWrite(path, metadata);
  }
  static int32_t Thumb(const std::string& path, Thumbnail& thumbnail) {
    return g_slots[N].load()->OnThumbnail(path, thumbnail);
  }
  // The order of these function pointers matches ParserInterface: initialize, finalize, read,
  // write, thumbnail.
  static constexpr quvMetadataReaderWriter::ParserInterface kInterface = {&Initialize, &Finalize,
                                                                          &Read, &Write, &Thumb};
};

constexpr quvMetadataReaderWriter::ParserInterface kInterfaces[ParserDouble::kSlots] = {
    Thunks<0>::kInterface, Thunks<1>::kInterface, Thunks<2>::kInterface, Thunks<3>::kInterface};

}  // namespace

// compare_exchange_strong claims the first free slot atomically, so doubles built on different
// threads never share one. When all four slots are taken, construction aborts.
ParserDouble::ParserDouble() : m_slot(-1), m_interface{} {
  for (int i = 0; i < kSlots; ++i) {
    ParserDouble* expected = nullptr;
    if (g_slots[i].compare_exchange_strong(expected, this)) {
      m_slot = i;
      m_interface = kInterfaces[i];
      return;
    }
  }
  std::abort();  // a test holds more doubles than there are slots
}

ParserDouble::~ParserDouble() {
  g_slots[m_slot].store(nullptr);
}

// Raises the count under the mutex and notifies, so that WaitInside and WaitInitializing see the
// new caller. It then blocks while the gate is held with no permits, uses up one permit if the
// gate is held, and returns the count including this caller.
int ParserDouble::Pass(Gate& gate, std::atomic<int>& count) {
  std::unique_lock<std::mutex> lock(m_mutex);
  int now = ++count;
  m_changed.notify_all();
  m_changed.wait(lock, [&] { return !gate.held || gate.permits > 0; });
  if (gate.held) --gate.permits;
  return now;
}

int32_t ParserDouble::OnInitialize() {
  ++initializeCalls;
  Pass(m_initialize, m_initializing);
  --m_initializing;
  int32_t rc = initializeResult.load();
  // exchange marks the double loaded, and a previous value of 1 means it was initialised while
  // already loaded. A failed initialisation changes nothing.
  if (rc == 0 && m_loaded.exchange(1) != 0) ++initializedTwice;
  return rc;
}

int32_t ParserDouble::OnFinalize() {
  ++finalizeCalls;
  int32_t rc = finalizeResult.load();
  // Only a successful finalize marks the double unloaded.
  if (rc == 0) m_loaded.store(0);
  return rc;
}

void ParserDouble::Enter() {
  if (m_loaded.load() == 0) ++callsWhileUnloaded;
  // Counted from the entry on: a caller held at the gate is using the parser as well.
  int now = Pass(m_calls, inside);
  int most = maxInside.load();
  // On failure compare_exchange_weak reloads `most`, so the loop ends once maxInside is at least
  // `now`.
  while (now > most && !maxInside.compare_exchange_weak(most, now)) {
  }
}

void ParserDouble::Leave() {
  // The decrement happens under the mutex so that a waiter cannot check its predicate between the
  // change and the notify.
  std::lock_guard<std::mutex> lock(m_mutex);
  --inside;
  m_changed.notify_all();
}

int32_t ParserDouble::OnRead(const std::string&, const Metadata&, Metadata& output) {
  ++readCalls;
  Enter();
  for (const auto& [key, text] : readFields) {
    output.setField(key, quvMetadataReaderWriter::Value::String(
                             text.c_str(), static_cast<uint32_t>(text.size())));
  }
  output.mimeType = readMimeType;
  Leave();
  return readResult.load();
}

int32_t ParserDouble::OnWrite(const std::string&, const Metadata& metadata) {
  ++writeCalls;
  Enter();
  std::vector<std::string> keys = Keys(metadata);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The copy is made under the mutex because WrittenKeys reads m_written from the test's thread.
    m_written = keys;
  }
  Leave();
  return writeResult.load();
}

int32_t ParserDouble::OnThumbnail(const std::string&, Thumbnail& thumbnail) {
  ++thumbnailCalls;
  Enter();
  thumbnail.filledBy = m_slot;
  Leave();
  return thumbnailResult.load();
}

std::vector<std::string> ParserDouble::WrittenKeys() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_written;
}

void ParserDouble::Hold() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A fresh hold starts with no permits, dropping any permits left over from before.
  m_calls = Gate{true, 0};
}

void ParserDouble::Let() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_calls = Gate{};
  m_changed.notify_all();
}

void ParserDouble::LetOne() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Each permit lets exactly one held caller through Pass.
  ++m_calls.permits;
  m_changed.notify_all();
}

void ParserDouble::HoldInitialize() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_initialize = Gate{true, 0};
}

void ParserDouble::LetInitialize() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_initialize = Gate{};
  m_changed.notify_all();
}

bool ParserDouble::WaitInside(int n) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // wait_for with a predicate returns the predicate's value, so false means the 30 seconds ran
  // out.
  return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return inside.load() >= n; });
}

bool ParserDouble::WaitInitializing(int n) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, std::chrono::seconds(30),
                            [&] { return m_initializing.load() >= n; });
}

std::vector<std::string> Keys(const Metadata& metadata) {
  std::vector<std::string> keys;
  std::string key;
  quvMetadataReaderWriter::Value value;
  bool last = false;
  // Stops after the field getField marks as last, or at the first failing index, such as a null
  // gap.
  for (int32_t i = 0; metadata.keyValueArray != nullptr && !last; ++i) {
    if (metadata.getField(i, key, value, last) != 0) break;
    keys.push_back(key);
  }
  return keys;
}

quvMetadataReaderWriter::ParserInfo MakeParserInfo(
    uint32_t parserId, std::vector<quvMetadataReaderWriter::SupportedExtension> extensions,
    std::vector<uint32_t> mimeTypes, std::vector<uint32_t> storageIds, uint32_t attributes) {
  quvMetadataReaderWriter::ParserInfo info;
  info.parserId = parserId;
  info.name = "double" + std::to_string(parserId);
  info.supportedExtensions = std::move(extensions);
  info.mimeTypes = std::move(mimeTypes);
  info.storageIds = std::move(storageIds);
  info.attributes = attributes;
  return info;
}

}  // namespace quvmetadatatest
