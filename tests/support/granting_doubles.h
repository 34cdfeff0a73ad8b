// Doubles that grant what this processor refuses, for tests that need the other answer:
// - LaunchHookDouble: while it lives, the package installer's launch hook
//   (obr::ObrPkgInstaller::ProhibitLaunchOfApplication, AllowLaunchOfApplication) answers through
//   it instead of with 0x80990006: 0 by default, or the answer set. It records the calls.
// - GrantingController: a disc-copy controller that grants every operation and records what it
//   was asked; set it with obr::ObrBdScheduler::SetController.
// Header only: each test binary links the pieces it includes. Both are safe to call from several
// threads; read what they recorded once the calls are over.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "pyrk/acts/obr_bdcopy.h"
#include "pyrk/base/obr_pkg_installer.h"

namespace quvtest {

class LaunchHookDouble {
 public:
  LaunchHookDouble() {
    Instance() = this;
    obr::ObrPkgInstaller::setHookTable(&kTable);
  }
  ~LaunchHookDouble() {
    obr::ObrPkgInstaller::setHookTable(nullptr);
    Instance() = nullptr;
  }
  LaunchHookDouble(const LaunchHookDouble&) = delete;
  LaunchHookDouble& operator=(const LaunchHookDouble&) = delete;

  // What the prohibition answers from now on (0 grants it); the allowance always answers 0.
  void SetProhibitAnswer(int32_t answer) { prohibitAnswer_ = answer; }
  // "prohibit <title>" and "allow <title>", in order.
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Titles prohibited and not allowed again since.
  int Prohibited() const { return prohibited_.load(); }

 private:
  static LaunchHookDouble*& Instance() {
    static LaunchHookDouble* instance = nullptr;
    return instance;
  }
  static int Prohibit(const obr::obrstring& titleId) {
    LaunchHookDouble* self = Instance();
    self->Record("prohibit ", titleId);
    const int32_t answer = self->prohibitAnswer_.load();
    if (answer == 0) self->prohibited_.fetch_add(1);
    return answer;
  }
  static int Allow(const obr::obrstring& titleId) {
    LaunchHookDouble* self = Instance();
    self->Record("allow ", titleId);
    self->prohibited_.fetch_sub(1);
    return 0;
  }
  void Record(const char* what, const obr::obrstring& titleId) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(what + std::string(titleId.c_str()));
  }

  static constexpr obr::ObrPkgInstaller::HookTable kTable{&Prohibit, &Allow};

  std::atomic<int32_t> prohibitAnswer_{0};
  std::atomic<int> prohibited_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class GrantingController : public obr::ObrBdScheduler::IBdCopyController {
 public:
  int StartRipping() override { return Call("StartRipping"); }
  int StartGameCopy() override { return Call("StartGameCopy"); }
  int Stop() override { return Call("Stop", stop); }
  int Request(const obr::obrvector<obr::ObrBdCopyIoRequest>&) override { return Call("Request"); }
  int GetRequestLeft(uint8_t, int& left) override {
    left = 3;
    return Call("GetRequestLeft");
  }
  int CancelRequest() override { return Call("CancelRequest"); }
  int PrioritizedRequest(const obr::obrvector<obr::ObrBdCopyIoRequest>&) override {
    return Call("PrioritizedRequest");
  }
  int GetPrioritizedRequestLeft(int& left) override {
    left = 4;
    return Call("GetPrioritizedRequestLeft");
  }
  int CancelPrioritizedRequest() override { return Call("CancelPrioritizedRequest"); }
  int GetState(uint32_t& state) const override {
    state = 5;
    return 0;
  }
  int InsertedDisc(const obr::ObrBdCopyConfiguration& c) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      inserted.push_back(c);
    }
    return Call("InsertedDisc");
  }
  int EjectedDisc() override { return Call("EjectedDisc", ejected); }

  int Call(const char* name, int result = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls.push_back(name);
    return result;
  }

  // What Stop and EjectedDisc answer.
  int stop = 0;
  int ejected = 0;
  std::vector<std::string> calls;
  std::vector<obr::ObrBdCopyConfiguration> inserted;

 private:
  std::mutex mutex_;
};

}  // namespace quvtest
