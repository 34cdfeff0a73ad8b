// A package installer that records what it is asked and answers as the test sets: while it lives,
// the installer's hook table (obr::ObrPkgInstaller::setHookTable) answers every entry through it,
// the application checks of obr::ObrAppUT and the file sizing of obr::ObrFileEx included. The
// defaults grant everything but pre-promotion (0x80990006, as this processor answers): an install
// or a patch succeeds, the title is installed, a file is sized with ftruncate.
//
// Header only. Calls may come from several threads; read what was recorded once they are over.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pyrk/base/obr_pkg_installer.h"

namespace quvtest {

class InstallerDouble {
 public:
  InstallerDouble() {
    Instance() = this;
    obr::ObrPkgInstaller::setHookTable(&kTable);
  }
  ~InstallerDouble() {
    obr::ObrPkgInstaller::setHookTable(nullptr);
    Instance() = nullptr;
  }
  InstallerDouble(const InstallerDouble&) = delete;
  InstallerDouble& operator=(const InstallerDouble&) = delete;

  // The answers (0 grants).
  std::atomic<int32_t> prepromote{int32_t(0x80990006u)};
  std::atomic<int32_t> canInstallGameAc{0};
  std::atomic<bool> canInstallGameAcAnswer{true};
  std::atomic<int32_t> install{0};
  std::atomic<int32_t> applyPatch{0};
  std::atomic<int32_t> prohibitLaunch{0};
  std::atomic<int32_t> isInstalled{0};
  std::atomic<bool> installed{true};
  std::atomic<int32_t> truncate{0};
  // Called while a file is being sized, before the answer (set it before the sizing can run).
  std::function<void()> atTruncate;

  // "<operation> <argument>" in order, e.g. "install /user/pyrk/task/00000003/app.pkg".
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  int Count(const std::string& operation) const {
    int n = 0;
    for (const std::string& c : Calls()) n += c.compare(0, operation.size() + 1, operation + " ") == 0;
    return n;
  }

 private:
  static InstallerDouble*& Instance() {
    static InstallerDouble* instance = nullptr;
    return instance;
  }
  static int Record(const char* operation, const obr::obrstring& argument, int32_t answer) {
    InstallerDouble* self = Instance();
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->calls_.push_back(std::string(operation) + " " + argument.c_str());
    return answer;
  }
  static int Prohibit(const obr::obrstring& title) {
    return Record("prohibit", title, Instance()->prohibitLaunch.load());
  }
  static int Allow(const obr::obrstring& title) { return Record("allow", title, 0); }
  static int Prepromote(const obr::obrstring& path) {
    return Record("prepromote", path, Instance()->prepromote.load());
  }
  static int CanInstallGameAc(const obr::obrstring& contentId, bool& out) {
    out = Instance()->canInstallGameAcAnswer.load();
    return Record("canInstallGameAc", contentId, Instance()->canInstallGameAc.load());
  }
  static int Install(const obr::obrstring& path) {
    return Record("install", path, Instance()->install.load());
  }
  static int ApplyPatch(const obr::obrstring& title) {
    return Record("applyPatch", title, Instance()->applyPatch.load());
  }
  static int IsInstalled(const obr::obrstring& title, bool& out) {
    out = Instance()->installed.load();
    return Record("isInstalled", title, Instance()->isInstalled.load());
  }
  static int LaunchedContentId(obr::obrstring&) { return int32_t(0x80990006u); }
  static int Truncate(int fd, unsigned long long size) {
    int32_t answer = Record("truncate", std::to_string(size).c_str(), Instance()->truncate.load());
    if (Instance()->atTruncate) Instance()->atTruncate();
    if (answer != 0) return answer;
    return ::ftruncate(fd, off_t(size)) == 0 ? 0 : int32_t(0x80020000u) + errno;
  }

  static constexpr obr::ObrPkgInstaller::HookTable kTable{
      &Prohibit,  &Allow,       &Prepromote, &CanInstallGameAc, &Install,
      &ApplyPatch, &IsInstalled, &LaunchedContentId, &Truncate};

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace quvtest
