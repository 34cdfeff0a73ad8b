// quvyolcore with a table of test rows, for whole-process tests of what the real table cannot
// show while its rows are empty: timing lines, a failing init, terms in reverse order and a term
// that never returns. The rows print what they do.
//
//   quvyolcore_rows [hang]
#include <cstring>

#include "daemon/module_table.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace {

// Takes two seconds of the daemon's time, so that its timing line has something to show.
int32_t InitA() {
  platform::Printf("[rows] init A\n");
  platform::clock::SleepUs(2'000'000);
  return 0;
}
int32_t TermA() {
  platform::Printf("[rows] term A\n");
  return 0;
}
int32_t InitB() {
  platform::Printf("[rows] init B\n");
  return static_cast<int32_t>(0x80020005);
}
int32_t TermB() {
  platform::Printf("[rows] term B\n");
  return 0;
}
int32_t TermHang() {
  platform::Printf("[rows] term Hang\n");
  for (;;) platform::clock::SleepUs(3'600'000'000LL);
}

}  // namespace

int main(int argc, char** argv) {
  static const quv::daemon::ModuleEntry kRows[] = {
      {"A", InitA, TermA}, {"B", InitB, TermB}, {"Hang", nullptr, TermHang}};
  bool hang = argc > 1 && std::strcmp(argv[1], "hang") == 0;
  return quv::daemon::DaemonMain(std::span(kRows, hang ? 3 : 2));
}
