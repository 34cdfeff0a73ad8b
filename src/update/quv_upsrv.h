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

// A game-patch request of the update triggers (PatchChecker::Check). Text fields are cut to
// their width and padded with zero bytes; a text that fills its field has no terminator.
struct QuvUpsrvUpdateCheckGameUpdateParam {
  uint8_t requestFlag;      // must be 0 for a request to be sent
  char titleId[13];         // the game's title id
  char appVersion[6];       // installed version "NN.NN", empty when there is none
  char contentId[48];       // the game's content id
  char requestTitleId[13];  // title id to ask the server for; empty: titleId
  uint32_t reserved;        // handed to the library's init record
};
static_assert(sizeof(QuvUpsrvUpdateCheckGameUpdateParam) == 88);

// Kinds of a game-patch answer.
inline constexpr int32_t kQuvUpsrvGameUpdateNone = 0;
inline constexpr int32_t kQuvUpsrvGameUpdatePatch = 1;
inline constexpr int32_t kQuvUpsrvGameUpdateNeedSystem = 2;

// A game-patch answer. Unwritten bytes are zero.
struct QuvUpsrvUpdateCheckGameUpdateResult {
  int32_t kind;             // kQuvUpsrvGameUpdate*
  char version[6];          // newest patch version "NN.NN"
  char tagName[17];         // the version file's tag name
  char title[128];          // of the newest package
  char changeInfoUrl[256];  // of the newest package
  int32_t packageCount;
  uint32_t flags;
  uint8_t reserved[4];
};
static_assert(sizeof(QuvUpsrvUpdateCheckGameUpdateResult) == 424);

// One package of a game-patch answer.
struct QuvUpsrvUpdateCheckGameUpdatePackageInfo {
  uint64_t size;
  uint8_t sha1[20];
  char manifestUrl[256];
  uint8_t reserved[12];  // zero
  uint32_t packageType;  // 0 cumulative, 1 incremental
};
