/*
 * Supplies the update timer's random values, either from an installed source or from an SFMT-19937
 * generator that is seeded on its first use. Both paths run under one mutex, which also guards the
 * default generator's static state. The default result is shifted right by 2 to fit 30 bits, while
 * an installed source's result is reduced modulo kRandomRange.
 */
#include "update/update_random.h"

#include <ctime>
#include <mutex>

#include "core/hash/quv_sfmt.h"
#include "platform/random.h"

namespace quv::Updater::Scheduler {

namespace {

struct Installed {
  RandomSource source;
  void* user;
};

std::mutex g_mutex;
Installed g_installed{nullptr, nullptr};

uint32_t DefaultRandom() {
  static QuvSfmt19937Context context;
  static bool seeded = false;
  if (!seeded) {
    uint32_t seed = 0;
    // Without the kernel's source the spread only needs to differ between consoles a little.
    if (!platform::random::Fill(&seed, sizeof seed)) seed = uint32_t(std::time(nullptr));
    quvSfmt19937InitGenRand(&context, seed);
    seeded = true;
  }
  return quvSfmt19937GenRand32(&context) >> 2;
}

}  // namespace

void SetRandomSource(RandomSource source, void* user) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_installed = {source, user};
}

uint32_t NextRandom30() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_installed.source == nullptr) return DefaultRandom();
  return g_installed.source(g_installed.user) % kRandomRange;
}

}  // namespace quv::Updater::Scheduler
