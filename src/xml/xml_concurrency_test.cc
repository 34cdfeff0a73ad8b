// Two threads each run low-level parsers while a third holds the high-level Initializer and runs
// a high-level parser. Built a second time with ThreadSanitizer when QUV_TSAN is on.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <string>

#include "platform/thread.h"
#include "xml/core/zqle_mem.h"
#include "xml/core/zqle_sax.h"
#include "xml/xml_sax.h"
#include "xml/xml_test_support.h"

namespace {

// A root <list> with 40 <e> children of two attributes each, so a full parse reports 41 start tags
// and 80 attributes; the references give entity resolution work to do.
const std::string kDoc = [] {
  std::string d = "<list>";
  for (int i = 0; i < 40; ++i)
    d += "<e id='" + std::to_string(i) + "' v=\"a&amp;b\">t&lt;" + std::to_string(i) + "</e>";
  return d + "</list>";
}();

// Tallies core-level events; fatalError only counts, so a failed parse shows both here and in the
// result code.
class LowCounter : public quv::zQle::SAX::DocumentHandler {
 public:
  int startElement(void*, const char*, int, quv::zQle::AttributeList& attrs) override {
    ++elements;
    attributes += attrs.GetLength();
    return 0;
  }
  int characters(void*, const char*, int length) override {
    text += length;
    return 0;
  }
  int endElement(void*, const char*, int) override { return 0; }
  void fatalError(void*, int) override { ++errors; }
  int elements = 0, attributes = 0, text = 0, errors = 0;
};

// The same tallies through the high-level handler; fatalError keeps the base default, so this
// thread judges a parse by its result code and counts.
class HighCounter : public quv::Xml::Sax::DocumentHandler {
 public:
  int startElement(void*, const quv::Xml::String*, const quv::Xml::AttributeList* attrs) override {
    ++elements;
    attributes += static_cast<int>(attrs->getLength());
    return 0;
  }
  int characters(void*, const quv::Xml::String* t) override {
    text += static_cast<int>(t->length);
    return 0;
  }
  int endElement(void*, const quv::Xml::String*) override { return 0; }
  int endDocument(void*) override { return 0; }
  int elements = 0, attributes = 0, text = 0;
};

// Shared by all three threads: the atomics carry signals between them, while waitForInitializer
// and rounds are set before any thread starts and only read afterwards.
struct Shared {
  std::atomic<bool> initializerReady{false};
  std::atomic<int> lowDone{0};
  std::atomic<int> failures{0};
  bool waitForInitializer = true;
  int rounds = 30;
  xml_test::CountingXmlAllocator heap;
};

// One document per round, each with a parser of its own (so core instances come and go).
void* LowLevel(void* arg) {
  auto* s = static_cast<Shared*>(arg);
  while (s->waitForInitializer && !s->initializerReady.load()) sched_yield();
  for (int round = 0; round < s->rounds; ++round) {
    quv::zQle::SAX::Parser p;
    if (p.Initialize(nullptr) != quv::zQle::kResultOk) {
      ++s->failures;
      continue;
    }
    p.SetResolveEntity(true);
    LowCounter h;
    p.SetHandler(&h);
    // Starting at kResultNeedMoreData lets the first chunk run; any other result ends the feed
    // early and is judged below.
    int r = quv::zQle::kResultNeedMoreData;
    for (size_t at = 0; at < kDoc.size() && r == quv::zQle::kResultNeedMoreData; at += 512) {
      // For a 1100-byte document the chunks start at 0, 512 and 1024; the third carries 76 bytes
      // and the last flag, because 1024 + 512 >= 1100.
      const bool last = at + 512 >= kDoc.size();
      r = p.Parse(reinterpret_cast<const unsigned char*>(kDoc.data()) + at,
                  static_cast<unsigned int>(last ? kDoc.size() - at : 512), last);
    }
    if (r != quv::zQle::kResultOk || h.elements != 41 || h.attributes != 80 || h.errors != 0) {
      ++s->failures;
    }
    // Terminating every round makes core instances appear and vanish while other threads work.
    p.Terminate();
  }
  // Counted once per thread; HighLevel keeps parsing until this reaches 2, the number of LowLevel
  // threads RunThreads starts.
  ++s->lowDone;
  return nullptr;
}

void* HighLevel(void* arg) {
  auto* s = static_cast<Shared*>(arg);
  quv::Xml::InitParameter param{};
  param.allocator = &s->heap;
  quv::Xml::Initializer init;
  if (init.initialize(&param) != quv::Xml::kOk) {
    ++s->failures;
    s->initializerReady = true;
    return nullptr;
  }
  s->initializerReady = true;
  // Parse until both low-level threads are through, and at least a few times.
  for (int round = 0; round < 5 || s->lowDone.load() < 2; ++round) {
    quv::Xml::Sax::Parser p;
    HighCounter h;
    if (p.initialize(&init) != quv::Xml::kOk) {
      ++s->failures;
      break;
    }
    p.setDocumentHandler(&h);
    const quv::Xml::String whole(kDoc.data(), static_cast<unsigned int>(kDoc.size()));
    if (p.parse(&whole, true) != quv::Xml::kOk || h.elements != 41 || h.attributes != 80)
      ++s->failures;
    p.terminate();
    sched_yield();
  }
  init.terminate();
  return nullptr;
}

void RunThreads(Shared& s, bool withInitializer) {
  // HighLevel first when asked for, then two LowLevel threads; started counts what was created, so
  // only those are joined.
  pthread_t threads[3];
  int started = 0;
  if (withInitializer) {
    ASSERT_EQ(platform::thread::Create(&threads[started++], nullptr, HighLevel, &s), 0);
  }
  ASSERT_EQ(platform::thread::Create(&threads[started++], nullptr, LowLevel, &s), 0);
  ASSERT_EQ(platform::thread::Create(&threads[started++], nullptr, LowLevel, &s), 0);
  for (int i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
}

TEST(XmlConcurrency, LowLevelParsersBesideAHeldInitializer) {
  ASSERT_EQ(quv::zQle::GetInstanceCount(), 0);
  Shared s;
  RunThreads(s, true);
  EXPECT_EQ(s.failures.load(), 0);
  // After the joins, no core instance may remain and every block taken from heap must be back.
  EXPECT_EQ(quv::zQle::GetInstanceCount(), 0);
  EXPECT_EQ(s.heap.live(), 0u);
  quv::zQle::SetAllocator(nullptr, nullptr);
}

TEST(XmlConcurrency, LowLevelParsersSettingUpAndTearingDownTheCore) {
  ASSERT_EQ(quv::zQle::GetInstanceCount(), 0);
  Shared s;
  s.waitForInitializer = false;
  // No Initializer: both low-level threads start at once and run 60 rounds each, so core setup and
  // teardown race between them.
  s.rounds = 60;
  RunThreads(s, false);
  EXPECT_EQ(s.failures.load(), 0);
  EXPECT_EQ(quv::zQle::GetInstanceCount(), 0);
}

}  // namespace
