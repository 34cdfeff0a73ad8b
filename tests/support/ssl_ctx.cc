/*
 * Keeps one process-wide table of 128 context slots behind a mutex: quvSslInit hands out ids
 * 1..128 and quvSslTerm frees them, and each counts its calls. FailSslInit arms a number of
 * following inits to return a given code instead of an id. The query functions let tests check the
 * slots in use and the call counts.
 */
#include "tests/support/ssl_ctx.h"

#include <mutex>

namespace quvtest {
namespace {

constexpr int kContexts = 128;
constexpr int32_t kNoFreeContext = int32_t(0x8095F008u);
constexpr int32_t kBadId = int32_t(0x8095F006u);
constexpr int32_t kNotInUse = int32_t(0x8095F001u);

struct Table {
  std::mutex mutex;
  bool used[kContexts] = {};
  int last = 0;  // ids are handed out in ring order after the last one
  int failures = 0;
  int32_t failure = 0;
  int inits = 0;
  int terms = 0;
};

Table& T() {
  // Allocated once and never deleted, so the table is still there for calls made while the process
  // exits.
  static Table* t = new Table();
  return *t;
}

}  // namespace

void FailSslInit(int32_t result, int count) {
  std::lock_guard<std::mutex> lock(T().mutex);
  T().failure = result;
  T().failures = count;
}

int SslContextsInUse() {
  std::lock_guard<std::mutex> lock(T().mutex);
  int n = 0;
  for (bool u : T().used) n += u ? 1 : 0;
  return n;
}

int SslInitCalls() {
  std::lock_guard<std::mutex> lock(T().mutex);
  return T().inits;
}

int SslTermCalls() {
  std::lock_guard<std::mutex> lock(T().mutex);
  return T().terms;
}

extern "C" int32_t quvSslInit(unsigned) {
  Table& t = T();
  std::lock_guard<std::mutex> lock(t.mutex);
  ++t.inits;
  // An armed failure takes no slot, but it is still counted in inits.
  if (t.failures > 0) {
    --t.failures;
    return t.failure;
  }
  for (int i = 1; i <= kContexts; ++i) {
    // The search is a ring that starts after last: with last = 127 the ids tried are 128, 1, 2, …;
    // with last = 128, i = 1 gives id 1. A freed id is reused only once the ring comes round to
    // it.
    int id = (t.last + i - 1) % kContexts + 1;
    if (!t.used[id - 1]) {
      t.used[id - 1] = true;
      t.last = id;
      return id;
    }
  }
  return kNoFreeContext;
}

extern "C" int32_t quvSslTerm(int id) {
  Table& t = T();
  std::lock_guard<std::mutex> lock(t.mutex);
  ++t.terms;
  if (id < 1 || id > kContexts) return kBadId;
  if (!t.used[id - 1]) return kNotInUse;
  t.used[id - 1] = false;
  return 0;
}

}  // namespace quvtest
