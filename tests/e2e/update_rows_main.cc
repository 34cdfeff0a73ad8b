// quvyolcore with the rows of the update road: the real "PowerControl", "RTC", "UserService",
// "Net", "JSON", "PYRK" and "Updater" rows, and between "PYRK" and "Updater" the row "Clock",
// which waits (bounded) until the test has its servers up, marked by the file "peers-ready" at
// the top of the root, and then sets the wall clock to QUV_TEST_TARGET_IN seconds before 02:00
// UTC of 2026-03-05. The update timer's random source answers QUV_TEST_RANDOM (default: the
// middle, no offset), so its first nightly cycle comes that many seconds after the row.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/module_table.h"
#include "daemon/modules.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "update/update_random.h"

namespace {

constexpr int64_t kSecond = 1'000'000;
// 2026-03-05 02:00:00 UTC in Unix microseconds.
constexpr int64_t kTargetUnixUs = 1772676000LL * kSecond;

uint32_t g_random = quv::Updater::Scheduler::kRandomRange / 2;

uint32_t FixedRandom(void*) {
  return g_random;
}

int32_t ClockInit() {
  const char* root = std::getenv("QUV_ROOT");
  const std::string ready = std::string(root ? root : "") + "/peers-ready";
  for (int i = 0; i < 1200 && access(ready.c_str(), F_OK) != 0; ++i) usleep(100'000);
  const char* in = std::getenv("QUV_TEST_TARGET_IN");
  const int64_t seconds = in ? std::strtoll(in, nullptr, 10) : 2;
  platform::clock::SetRealtimeUs(kTargetUnixUs - seconds * kSecond);
  platform::Printf("[rows] clock set %lld s before the target\n", static_cast<long long>(seconds));
  return 0;
}

}  // namespace

int main() {
  if (const char* r = std::getenv("QUV_TEST_RANDOM"))
    g_random = uint32_t(std::strtoul(r, nullptr, 10));
  quv::Updater::Scheduler::SetRandomSource(FixedRandom, nullptr);
  std::vector<quv::daemon::ModuleEntry> rows;
  for (const quv::daemon::ModuleEntry& row : quv::daemon::kModuleTable) {
    const std::string name = row.name;
    if (name == "Updater") rows.push_back({"Clock", ClockInit, nullptr});
    if (name == "PowerControl" || name == "RTC" || name == "UserService" || name == "Net" ||
        name == "JSON" || name == "PYRK" || name == "Updater") {
      rows.push_back(row);
    }
  }
  return quv::daemon::DaemonMain(rows);
}
