// Public records of the update service that its callers share.
#pragma once

#include <cstdint>

// Which force-update level a check asks about.
enum QuvUpsrvUpdateCheckForceLevel : int32_t {
  QUV_UPSRV_UPDATE_CHECK_FORCE_LEVEL_NONE = 0,
  QUV_UPSRV_UPDATE_CHECK_FORCE_LEVEL_SYSTEM_0 = 1,
  QUV_UPSRV_UPDATE_CHECK_FORCE_LEVEL_SYSTEM_1 = 2,
  QUV_UPSRV_UPDATE_CHECK_FORCE_LEVEL_PRODUCT_REQUIREMENT_1 = 3,
  QUV_UPSRV_UPDATE_CHECK_FORCE_LEVEL_PRODUCT_REQUIREMENT_2 = 4,
  QUV_UPSRV_UPDATE_CHECK_FORCE_LEVEL_ANY = 5,
};

// The answer of a force-update check.
enum QuvUpsrvUpdateCheckResult : int32_t {
  QUV_UPSRV_UPDATE_CHECK_RESULT_NOT_FORCED = 0,
  QUV_UPSRV_UPDATE_CHECK_RESULT_FORCED = 1,
};

// Progress of one phase of an update task.
struct QuvUpsrvUpdateProgressParams {
  float ratio;           // 0.0 to 1.0
  int32_t remainingSec;  // -1 without an estimate
  uint64_t transferred;  // bytes
  uint64_t total;        // bytes
};
static_assert(sizeof(QuvUpsrvUpdateProgressParams) == 24);
