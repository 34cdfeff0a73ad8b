/*
 * Forwards each settings read and store to a table of function pointers held in an atomic pointer,
 * which starts at the registry functions and is swapped by Install. Each call loads the pointer
 * once, so a call that races a swap uses one table throughout; string and binary stores fall back
 * to the registry when the table leaves them null.
 */
#include "core/settings_access.h"

#include <atomic>

#include "core/quv_regmgr.h"

namespace quv::settings_access {
namespace {

constexpr Ops kRegistry = {quvRegMgrGetInt, quvRegMgrGetStr, quvRegMgrGetBin, quvRegMgrSetInt,
                           quvRegMgrSetStr, quvRegMgrSetBin};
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
int SetStr(uint32_t key, const char* value, int32_t length) {
  const Ops* ops = g_ops.load();
  return (ops->set_str ? ops->set_str : quvRegMgrSetStr)(key, value, length);
}
int SetBin(uint32_t key, const void* value, int32_t length) {
  const Ops* ops = g_ops.load();
  return (ops->set_bin ? ops->set_bin : quvRegMgrSetBin)(key, value, length);
}

}  // namespace quv::settings_access
