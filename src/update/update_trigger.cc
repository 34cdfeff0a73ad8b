/*
 * Provides the trigger base: loading and typed lookups of the configuration, and the pieces of a
 * check cycle. The constructor loads kConfigPath once, and every lookup reads m_config under
 * TriggerJsonMutex through readKey, which passes the key's value to a lambda that accepts or
 * refuses its type. The system check parses the update list, decides, and pushes the checker to
 * the dispatcher. A game-patch check opens the title source, reads the titles, closes it again,
 * and pushes a PatchChecker only when its result kind is nonzero.
 */
#include "update/update_trigger.h"

#include <cstring>
#include <string>
#include <vector>

#include "json/json.h"
#include "update/patch_checker.h"
#include "update/update_checker.h"
#include "update/update_result.h"

namespace quv::Updater::Scheduler {

namespace {

// Both arrays share N, so a field whose size differs between AppInfo and the request fails to
// compile instead of being copied short.
template <size_t N>
void CopyField(char (&to)[N], const char (&from)[N]) {
  std::memcpy(to, from, N);
}

}  // namespace

// m_appDb is owned: setAppDb and the destructor delete it.
UpdateTrigger::UpdateTrigger() : m_appDb(new AppDbJson) {
  // The parser's result is dropped here, so a bad file still yields a trigger.
  loadConfig(kConfigPath);
}

UpdateTrigger::~UpdateTrigger() {
  delete m_appDb;
  mox::thread::ScopedLock<mox::thread::Mutex> lock(TriggerJsonMutex());
  m_config.clear();
}

void UpdateTrigger::setAppDb(AppDb* appDb) {
  // The old source is deleted first; a null source makes the game-patch checks return
  // kUpdErrNoTitleSource.
  delete m_appDb;
  m_appDb = appDb;
}

int UpdateTrigger::Initiliaze(Update::TaskManager* manager) {
  return m_dispatcher.Initialize(manager);
}

int UpdateTrigger::loadConfig(const char* path) {
  std::string text;
  // A missing file, or one over kConfigMaxSize, leaves the configuration null.
  if (ReadTextFile(path, kConfigMaxSize, text) != 0) return 0;
  mox::thread::ScopedLock<mox::thread::Mutex> lock(TriggerJsonMutex());
  // The old configuration is cleared before parsing, so no key from an earlier load survives a
  // reload.
  m_config.clear();
  return quv::Json::Parser::parse(m_config, text.data(), unsigned(text.size()));
}

template <typename Read>
bool UpdateTrigger::readKey(const char* key, Read read) const {
  mox::thread::ScopedLock<mox::thread::Mutex> lock(TriggerJsonMutex());
  return read(m_config[key]);
}

namespace {

bool IsInteger(const quv::Json::Value& v) {
  return v.getType() == quv::Json::kInteger || v.getType() == quv::Json::kUInteger;
}

}  // namespace

template <typename T>
int UpdateTrigger::getInteger(const char* key, T* out) const {
  if (key == nullptr || out == nullptr) return kUpdErrSchedulerArgument;
  // The 64 bits as stored, or their low 32 bits, without sign conversion.
  const bool ok = readKey(key, [out](const quv::Json::Value& v) {
    if (!IsInteger(v)) return false;
    *out = static_cast<T>(v.getUInteger());
    return true;
  });
  return ok ? 0 : kUpdErrSchedulerArgument;
}

int UpdateTrigger::getConfiguration(const char* key, int32_t* out) const {
  return getInteger(key, out);
}
int UpdateTrigger::getConfiguration(const char* key, uint32_t* out) const {
  return getInteger(key, out);
}
int UpdateTrigger::getConfiguration(const char* key, int64_t* out) const {
  return getInteger(key, out);
}
int UpdateTrigger::getConfiguration(const char* key, uint64_t* out) const {
  return getInteger(key, out);
}

int UpdateTrigger::getConfiguration(const char* key, bool* out) const {
  if (key == nullptr || out == nullptr) return kUpdErrSchedulerArgument;
  const bool ok = readKey(key, [out](const quv::Json::Value& v) {
    if (v.getType() != quv::Json::kBoolean) return false;
    *out = v.getBoolean();
    return true;
  });
  return ok ? 0 : kUpdErrSchedulerArgument;
}

int UpdateTrigger::getConfiguration(const char* key, std::string& out) const {
  if (key == nullptr) return kUpdErrSchedulerArgument;
  const bool ok = readKey(key, [&out](const quv::Json::Value& v) {
    if (v.getType() != quv::Json::kString) return false;
    out.assign(v.getString().data(), v.getString().size());
    return true;
  });
  return ok ? 0 : kUpdErrSchedulerArgument;
}

int UpdateTrigger::checkSystemSoftwareUpdate() {
  Checker::UpdateChecker checker;
  int rc = checker.ParseUpdateList(false, nullptr);
  if (rc != 0) return rc;
  bool needed = false;
  // `needed` is not read; the checker is pushed whatever it decided.
  rc = checker.CheckSystemUpdate(&needed);
  if (rc != 0) return rc;
  return m_dispatcher.PushTask(&checker);
}

int UpdateTrigger::checkGamePatchForRecentlyPlayedGame() {
  if (m_appDb == nullptr) return kUpdErrNoTitleSource;
  int rc = m_appDb->Open();
  if (rc != 0) return rc;
  std::vector<std::string> titles;
  rc = m_appDb->GetRecentTitle(titles);
  // rc is overwritten for each title, so a failure on an earlier title does not stop the later
  // ones.
  if (rc == 0) {
    for (const std::string& id : titles) {
      AppInfo info;
      rc = m_appDb->GetAppInfo(id, &info);
      if (rc == 0) rc = checkGamePatch(&info);
    }
  }
  // Called whenever Open succeeded, even when GetRecentTitle failed.
  m_appDb->Close();
  return rc;
}

int UpdateTrigger::checkGamePatch(const AppInfo* info) {
  if (info == nullptr) return kUpdErrSchedulerArgument;
  Checker::PatchChecker checker;
  QuvUpsrvUpdateCheckGameUpdateParam request{};
  // Flag 1: the triggers ask for no game patch (the patch checker sends nothing for it).
  request.requestFlag = 1;
  CopyField(request.titleId, info->titleId);
  CopyField(request.appVersion, info->appVersion);
  CopyField(request.contentId, info->contentId);
  QuvUpsrvUpdateCheckGameUpdateResult result{};
  int rc = checker.Check(&request, &result);
  // A nonzero kind replaces Check's result with PushTask's.
  if (result.kind != 0) rc = m_dispatcher.PushTask(&checker);
  return rc;
}

int UpdateTrigger::checkGamePatch(const char* titleId) {
  if (m_appDb == nullptr) return kUpdErrNoTitleSource;
  if (titleId == nullptr) return kUpdErrSchedulerArgument;
  int rc = m_appDb->Open();
  if (rc != 0) return rc;
  AppInfo info;
  // The length is capped at the field size, so an id without a terminator is cut at sizeof
  // info.titleId.
  rc = m_appDb->GetAppInfo(std::string(titleId, strnlen(titleId, sizeof info.titleId)), &info);
  if (rc == 0) rc = checkGamePatch(&info);
  m_appDb->Close();
  return rc;
}

int UpdateTrigger::checkUpdate() {
  // Both results are dropped; the caller always gets 0.
  checkSystemSoftwareUpdate();
  checkGamePatchForRecentlyPlayedGame();
  return 0;
}

}  // namespace quv::Updater::Scheduler
