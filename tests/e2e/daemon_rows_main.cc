// quvyolcore with a table of test rows, for whole-process tests of what the real table cannot
// show while its rows are empty: timing lines, a failing init, terms in reverse order and a term
// that never returns; and the real "RTC" row between two rows that count the process's threads,
// so that the clock updater is seen to start and to stop. The rows print what they do.
//
//   quvyolcore_rows [hang | rtc]
#include <dirent.h>

#include <cstring>

#include "core/quv_rtc_util.h"
#include "daemon/module_table.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace {

int Threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}
int32_t PrintThreads() {
  platform::Printf("[rows] threads %d\n", Threads());
  return 0;
}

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
  // Threads before the updater starts, with it, and after its term (the shutdown timer's
  // thread has come by then).
  static const quv::daemon::ModuleEntry kRtcRows[] = {
      {"Before", PrintThreads, PrintThreads},
      {"RTC", quvRtcUtilInitialize, quvRtcUtilTerminate},
      {"After", PrintThreads, nullptr}};
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "rtc") == 0) return quv::daemon::DaemonMain(kRtcRows);
  return quv::daemon::DaemonMain(std::span(kRows, std::strcmp(mode, "hang") == 0 ? 3 : 2));
}
