/*
 * Loads a title list from a JSON file into fixed-width records and answers lookups from them.
 * OpenPath clears the records, reads the whole file into memory with ReadTextFile, parses it under
 * TriggerJsonMutex, and copies four string members of each element into an AppInfo. GetRecentTitle
 * and GetAppInfo only walk m_apps, so they find nothing before a successful Open, after a failed
 * one, or after Close.
 */
#include "update/app_db.h"

#include <cstring>

#include "core/quv_kernel.h"
#include "json/json.h"
#include "update/update_result.h"

namespace quv::Updater::Scheduler {

namespace {

// Copies `text` into a field of width N: at most N bytes, the rest zero bytes.
template <size_t N>
void CopyField(char (&field)[N], const quv::Json::String& text) {
  // Copies the smaller of the two sizes: a 15-byte id into the 13-byte titleId copies 13 bytes and
  // leaves no terminator.
  const size_t n = text.size() < N ? text.size() : N;
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), n);
}

// A title id field as text: up to the first zero byte, or all 13 bytes.
std::string TitleIdText(const AppInfo& info) {
  // strnlen stops at the field's width, so a full field without a terminator is never read past.
  return std::string(info.titleId, strnlen(info.titleId, sizeof info.titleId));
}

}  // namespace

int ReadTextFile(const char* path, size_t limit, std::string& text) {
  constexpr int kPiece = 512;
  text.clear();
  const int fd = quvKernelOpen(path, 0, 0777);
  if (fd < 0) return kReadFileMissing;
  char piece[kPiece];
  int rc = 0;
  for (;;) {
    const int n = quvKernelRead(fd, piece, sizeof piece);
    if (n < 0) break;
    text.append(piece, size_t(n));
    // The size is checked after every piece. With a limit of 1000, the second 512-byte piece makes
    // 1024 bytes, so the text is dropped and the result is kReadFileTooLarge.
    if (text.size() > limit) {
      text.clear();
      rc = kReadFileTooLarge;
      break;
    }
    // A short read counts as the end of the file. A file of exactly 1024 bytes therefore takes a
    // third read, which returns 0 bytes.
    if (n != kPiece) break;
  }
  quvKernelClose(fd);
  return rc;
}

mox::thread::Mutex& TriggerJsonMutex() {
  static mox::thread::Mutex mutex("Quv::Update::Json");
  return mutex;
}

void AppDb::Dump() {
  std::vector<std::string> ids;
  if (GetRecentTitle(ids) != 0) return;
  AppInfo info;
  for (const std::string& id : ids) GetAppInfo(id, &info);
}

int AppDbJson::Open() {
  return OpenPath(kPath);
}

int AppDbJson::OpenPath(const char* path) {
  m_apps.clear();
  std::string text;
  const int read = ReadTextFile(path, kMaxSize, text);
  // The read results are turned into the JSON library's codes, so callers see one set of codes.
  if (read == kReadFileMissing) return quv::Json::kResultFileOpen;
  if (read == kReadFileTooLarge) return quv::Json::kResultSyntaxError;
  // The lock covers only the parse and the copy, not the file read.
  mox::thread::ScopedLock<mox::thread::Mutex> lock(TriggerJsonMutex());
  quv::Json::Value list;
  const int rc = quv::Json::Parser::parse(list, text.data(), unsigned(text.size()));
  if (rc != 0) return rc;
  const unsigned count = list.count();
  m_apps.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    const quv::Json::Value& entry = list[i];
    AppInfo info;
    CopyField(info.titleId, entry["TITLE_ID"].getString());
    CopyField(info.contentId, entry["CONTENT_ID"].getString());
    CopyField(info.title, entry["TITLE"].getString());
    CopyField(info.appVersion, entry["APP_VER"].getString());
    m_apps.push_back(info);
  }
  return 0;
}

int AppDbJson::GetRecentTitle(std::vector<std::string>& titleIds) {
  titleIds.clear();
  for (const AppInfo& info : m_apps) titleIds.push_back(TitleIdText(info));
  return 0;
}

int AppDbJson::GetAppInfo(const std::string& titleId, AppInfo* info) {
  if (info == nullptr) return kUpdErrSchedulerArgument;
  // The first match wins, so of two records with the same id the earlier one is returned.
  for (const AppInfo& app : m_apps) {
    // Text comparison of the first 13 bytes: a title id given longer than the field matches a
    // field that holds its first 13 bytes.
    if (std::strncmp(app.titleId, titleId.c_str(), sizeof app.titleId) == 0) {
      *info = app;
      return 0;
    }
  }
  return kUpdErrSchedulerArgument;
}

}  // namespace quv::Updater::Scheduler
