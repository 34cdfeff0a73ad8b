// quvyolcore with a table of test rows, for whole-process tests of what the real table cannot
// show while its rows are empty: timing lines, a failing init, terms in reverse order and a term
// that never returns; and the real "RTC" row between two rows that count the process's threads,
// so that the clock updater is seen to start and to stop. The rows print what they do.
//
//   quvyolcore_rows [hang | rtc]
#include <dirent.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "core/quv_rtc_util.h"
#include "daemon/module_table.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace {

// Threads not on their way out. A joined thread can stay listed for a moment after its join
// returned (the kernel wakes the joiner while the thread is still exiting, and a loaded machine
// can stretch that moment); its kernel flags say so from the start of its exit (PF_EXITING).
int Threads() {
  constexpr unsigned long kExiting = 0x4;
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream stat(std::string("/proc/self/task/") + e->d_name + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      size_t end = text.rfind(')');
      if (end == std::string::npos) continue;  // gone already
      // After the name: state, ppid, pgrp, session, tty, tpgid, flags.
      std::istringstream fields(text.substr(end + 1));
      std::string skip;
      unsigned long flags = 0;
      for (int i = 0; i < 6; ++i) fields >> skip;
      if (fields >> flags && (flags & kExiting) == 0) ++n;
    }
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
