// The game patch version check's own blocks and steps, shared by its files and its tests. A
// handle holds three blocks taken from the caller's allocation function: the context (state,
// answer and package list), the HTTP block (ids, status, read buffer, proxy credentials) and the
// parse block (the tokenizer's context, the handle's element table and the reading state).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "qon/common/quv_qon_xml_parse.h"
#include "update/quv_game_update.h"

namespace quv::Updater::GameUpdate {

// Handle states.
enum State : int32_t {
  kStateNone = 0,
  kStateReady = 1,
  kStateRunning = 2,
  kStateAborting = 3,
  kStateDone = 4,
};

// One package of the list, as the version file offered it.
struct GameUpdatePackage {
  GameUpdatePackage* next;
  uint16_t major;
  uint16_t minor;
  uint64_t size;
  uint8_t sha1[kQuvGameUpdateSha1Size];
  char manifestUrl[kQuvGameUpdateUrlSize];
  char changeInfoUrl[kQuvGameUpdateUrlSize];
  char contentId[kQuvGameUpdateContentIdSize];
  uint32_t packageType;
  char title[kQuvGameUpdateTitleSize];
  uint32_t requiredSystemVersion;
};

struct GameUpdateContext {
  pthread_mutex_t lock;  // recursive
  QuvGameUpdateAllocFunc allocate;
  QuvGameUpdateFreeFunc release;
  int32_t state;
  uint32_t zero;
  char requestTitleId[kQuvGameUpdateTitleIdSize];
  uint16_t appMajor;
  uint16_t appMinor;
  uint32_t systemVersion;
  char contentId[kQuvGameUpdateContentIdSize];
  char tagName[kQuvGameUpdateTagNameSize];
  uint32_t flags;
  uint16_t latestMajor;
  uint16_t latestMinor;
  uint32_t requiredSystemVersion;
  int32_t packageCount;  // every package of the file, listed or not
  GameUpdatePackage* packages;
};

inline constexpr size_t kReadBufferSize = 2048;
inline constexpr size_t kProxyCredentialSize = 65;
inline constexpr size_t kEnvNameSize = 17;

struct GameUpdateHttp {
  int32_t netPoolId;
  int32_t sslCtxId;
  int32_t httpCtxId;
  int32_t templateId;
  int32_t connectionId;
  int32_t requestId;
  int32_t statusCode;
  uint64_t contentLength;
  uint8_t readBuffer[kReadBufferSize];
  char proxyUser[kProxyCredentialSize];
  char proxyPassword[kProxyCredentialSize];
  char env[kEnvNameSize];
};

// Bits of what a package, a hybrid package or the document has shown so far.
inline constexpr uint32_t kSeenVersion = 0x001;
inline constexpr uint32_t kSeenSize = 0x002;
inline constexpr uint32_t kSeenSha1 = 0x004;
inline constexpr uint32_t kSeenManifestUrl = 0x008;
inline constexpr uint32_t kSeenContentId = 0x010;
inline constexpr uint32_t kSeenType = 0x020;
inline constexpr uint32_t kSeenLocalizedTitle = 0x040;
inline constexpr uint32_t kSeenLocalizedUrl = 0x080;
inline constexpr uint32_t kSeenPackageRequired =
    kSeenVersion | kSeenSize | kSeenSha1 | kSeenManifestUrl | kSeenContentId | kSeenType;
inline constexpr uint32_t kSeenHybridRequired =
    kSeenSize | kSeenSha1 | kSeenManifestUrl | kSeenContentId;

// The hybrid package of the newest package read so far.
struct GameUpdateHybrid {
  uint16_t major;
  uint16_t minor;
  uint64_t size;
  uint8_t sha1[kQuvGameUpdateSha1Size];
  char manifestUrl[kQuvGameUpdateUrlSize];
  char contentId[kQuvGameUpdateContentIdSize];
  uint32_t taken;
};

// The element table of one handle: the levels of the version file, with the two localized names
// ("title_NN", "change_info_NN") of the handle's system language.
inline constexpr uint32_t kVersionFileLevels = 5;
struct GameUpdateXmlTable {
  char localizedTitle[sizeof "title_00"];
  char localizedChangeInfo[sizeof "change_info_00"];
  XmlDefElm level3[5];
  XmlDefElm level4[3];
  const XmlDefElm* levels[kVersionFileLevels];
  XmlDef def;
};

struct GameUpdateParse {
  XmlParseInfo tokenizer;
  GameUpdateXmlTable table;
  int32_t state;              // 0 to 9, see game_update_version_file.cc
  uint32_t seenDocument;      // 1 once "titleid" was read
  uint32_t seenTag;           // 1 once the tag's "name" was read
  uint32_t seenPackage;       // kSeen* of the package being read
  uint32_t seenHybrid;        // kSeen* of the hybrid package being read
  uint32_t storeHybrid;       // 1: the hybrid package being read is stored
  GameUpdatePackage package;  // the package being read
  GameUpdateHybrid hybrid;
};

inline GameUpdateContext* ContextOf(const QuvGameUpdateHandleInternal* h) {
  return static_cast<GameUpdateContext*>(h->context);
}
inline GameUpdateHttp* HttpOf(const QuvGameUpdateHandleInternal* h) {
  return static_cast<GameUpdateHttp*>(h->http);
}
inline GameUpdateParse* ParseOf(const QuvGameUpdateHandleInternal* h) {
  return static_cast<GameUpdateParse*>(h->parse);
}

// The value of a hexadecimal digit (either case), or -1.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The version file's element table with the default language's names.
extern const XmlDef _versionFileXmlDef;

// Forms of GameUpdateParseVersionStr.
inline constexpr uint32_t kVersionFormTwoDigits = 0x1;   // "01.05": 1, 5
inline constexpr uint32_t kVersionFormFourDigits = 0x4;  // "01.0507": 1, 507; "01.05": 1, 500
inline constexpr uint32_t kVersionFormOneDigit = 0x8;    // "1.05": 1, 5

int32_t GameUpdateParseVersionStr(const char* text, uint16_t* major, uint16_t* minor,
                                  uint32_t forms);

// The version file.
int32_t GameUpdateVersionFileParseInit(QuvGameUpdateHandleInternal* handle);
int32_t GameUpdateVersionFileParse(QuvGameUpdateHandleInternal* handle, const void* data,
                                   uint32_t length);
int32_t GameUpdateVersionFileParseTerm(QuvGameUpdateHandleInternal* handle);
int32_t QuvGameUpdateVersionFileCallback(XmlParseInfo* info, int32_t event, uint32_t level,
                                         int32_t index, const char* text, const char* value,
                                         void* user);
// Gives every package of the list back.
void GameUpdateFreePackages(GameUpdateContext* context);

// The HTTPS exchange.
void GameUpdateHttpInit(GameUpdateHttp* http);
int32_t GameUpdateHttpCreateTemplate(GameUpdateHttp* http);
void GameUpdateHttpDeleteTemplate(GameUpdateHttp* http);
int32_t GameUpdateHttpPrepareTransaction(GameUpdateContext* context, GameUpdateHttp* http);
int32_t GameUpdateHttpRunTransaction(QuvGameUpdateHandleInternal* handle);
void GameUpdateHttpTerminateTransaction(GameUpdateHttp* http);
int32_t GameUpdateHttpAbortTransaction(GameUpdateHttp* http);
// The HMAC-SHA256 of first "_" second under the key of the setting "game_patch_hmac_key", as 64
// lower-case hexadecimal digits (no terminator; outSize must leave room for them).
int32_t GameUpdateGetHmacSha256Str(const char* first, const char* second, char* out,
                                   size_t outSize);

// The settings.
inline constexpr const char* kHmacKeySetting = "game_patch_hmac_key";
inline constexpr const char* kHostPatternSetting = "game_patch_host_pattern";
inline constexpr size_t kHmacKeySize = 32;
inline constexpr size_t kHmacHexSize = 2 * kHmacKeySize;

}  // namespace quv::Updater::GameUpdate
