// The titles played recently on the console, for the game-patch checks of the update triggers.
// `AppDb` is the title source's interface; `AppDbJson` reads the main system's title list
// "/hostapp/appdb.json" (an array with one object per title) on every Open and forgets it on
// Close. The daemon sets the JSON library up without a file buffer, with which its file parse
// reads nothing, so the list is read here and parsed from memory.
//
// Threads: a title source belongs to one trigger and is used on that trigger's thread only. The
// JSON library takes no locks, so Open parses under the triggers' JSON mutex (TriggerJsonMutex).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mox/thread.h"

namespace quv::Updater::Scheduler {

// One title; each field holds its text cut to the width and padded with zero bytes, so a text
// that fills the field has no terminator.
struct AppInfo {
  char titleId[13];
  char contentId[48];
  char title[128];
  char appVersion[6];
};
static_assert(sizeof(AppInfo) == 13 + 48 + 128 + 6, "packed text fields");

// Reads the whole file at a device path into `text` in 512-byte pieces: 0; kReadFileMissing when
// it cannot be opened; kReadFileTooLarge when it holds more than `limit` bytes (text then empty).
// A read error ends the reading and keeps what came before.
inline constexpr int kReadFileMissing = -1;
inline constexpr int kReadFileTooLarge = -2;
int ReadTextFile(const char* path, size_t limit, std::string& text);

// The one mutex of the update triggers' JSON work (configuration, title list): the triggers run
// on threads of their own and the JSON library serialises nothing.
mox::thread::Mutex& TriggerJsonMutex();

class AppDb {
 public:
  virtual ~AppDb() = default;
  virtual int Open() = 0;
  virtual void Close() = 0;
  // Replaces `titleIds` with the listed title ids, in list order.
  virtual int GetRecentTitle(std::vector<std::string>& titleIds) = 0;
  // Copies the first record whose title id matches; kUpdErrSchedulerArgument when none does or
  // `info` is null.
  virtual int GetAppInfo(const std::string& titleId, AppInfo* info) = 0;
  // Reads every title once; nothing else.
  virtual void Dump();
};

class AppDbJson : public AppDb {
 public:
  static constexpr const char* kPath = "/hostapp/appdb.json";
  // A larger list could not be held by the JSON library's heap: it reads as a syntax error.
  static constexpr size_t kMaxSize = 16u << 20;

  AppDbJson() = default;
  ~AppDbJson() override = default;
  AppDbJson(const AppDbJson&) = delete;
  AppDbJson& operator=(const AppDbJson&) = delete;

  // 0, or the JSON parser's code (the file cannot be opened, is not JSON, the library is not
  // set up); the list is then empty.
  int Open() override;
  void Close() override { m_apps.clear(); }
  int GetRecentTitle(std::vector<std::string>& titleIds) override;
  int GetAppInfo(const std::string& titleId, AppInfo* info) override;

  // Reads the file at `path` (a device path); Open reads kPath.
  int OpenPath(const char* path);

 private:
  std::vector<AppInfo> m_apps;
};

}  // namespace quv::Updater::Scheduler
