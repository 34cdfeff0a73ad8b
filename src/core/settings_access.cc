#include "core/settings_access.h"

#include <atomic>

#include "core/quv_regmgr.h"

namespace quv::settings_access {
namespace {

constexpr Ops kRegistry = {quvRegMgrGetInt, quvRegMgrGetStr, quvRegMgrGetBin, quvRegMgrSetInt};
std::atomic<const Ops*> g_ops{&kRegistry};

}  // namespace

void Install(const Ops* ops) {
  g_ops.store(ops != nullptr ? ops : &kRegistry);
}

int GetInt(uint32_t key, int32_t* value) {
  return g_ops.load()->get_int(key, value);
}
int GetStr(uint32_t key, char* buffer, int32_t length) {
  return g_ops.load()->get_str(key, buffer, length);
}
int GetBin(uint32_t key, void* buffer, int32_t length) {
  return g_ops.load()->get_bin(key, buffer, length);
}
int SetInt(uint32_t key, int32_t value) {
  return g_ops.load()->set_int(key, value);
}

}  // namespace quv::settings_access
