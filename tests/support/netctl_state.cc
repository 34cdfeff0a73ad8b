/*
 * Serves scripted answers to the connection-state query under one mutex. SetNetCtlAnswers replaces
 * the script and resets the cursor and the recorded times, and each query records a monotonic
 * timestamp and takes the next answer.
 */
#include "tests/support/netctl_state.h"

#include <mutex>

#include "net/ctl/quv_netctl.h"
#include "platform/clock.h"

namespace quvtest {
namespace {

constexpr int32_t kNullPointer = int32_t(0x80412184u);

struct Script {
  std::mutex mutex;
  std::vector<NetCtlAnswer> answers;
  size_t next = 0;
  std::vector<int64_t> times;
};

Script& S() {
  // This is allocated once and never freed, so the script and its mutex outlive static
  // destruction.
  static Script* s = new Script();
  return *s;
}

}  // namespace

void SetNetCtlAnswers(std::vector<NetCtlAnswer> answers) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().answers = std::move(answers);
  S().next = 0;
  S().times.clear();
}

void SetNetCtlState(int state) {
  SetNetCtlAnswers({{state, 0}});
}

int NetCtlQueries() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return int(S().times.size());
}

std::vector<int64_t> NetCtlQueryTimes() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().times;
}

// The C name is what the services call; defined inside the namespace for the helpers above.
extern "C" int32_t quvNetCtlGetStateHul(int* state) {
  // A null pointer is rejected before the lock and is not counted as a query.
  if (!state) return kNullPointer;
  std::lock_guard<std::mutex> lock(S().mutex);
  S().times.push_back(platform::clock::MonotonicUs());
  if (S().answers.empty()) {
    *state = 0;
    return 0;
  }
  const quvtest::NetCtlAnswer& a = S().answers[S().next];
  // The cursor stops at the last answer, so the script {A, B} answers A, B, B, B.
  if (S().next + 1 < S().answers.size()) ++S().next;
  if (a.result == 0) *state = a.state;
  return a.result;
}

}  // namespace quvtest
