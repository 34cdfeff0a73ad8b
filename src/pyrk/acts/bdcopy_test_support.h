// What the disc-copy tests share: a controller that grants the drive.
#pragma once

#include <string>
#include <vector>

#include "pyrk/acts/obr_bdcopy.h"

namespace tesvintest {

// A controller that grants everything and records what it was asked.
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
    inserted.push_back(c);
    return Call("InsertedDisc");
  }
  int EjectedDisc() override { return Call("EjectedDisc", ejected); }

  int Call(const char* name, int result = 0) {
    calls.push_back(name);
    return result;
  }

  int stop = 0;
  int ejected = 0;
  std::vector<std::string> calls;
  std::vector<obr::ObrBdCopyConfiguration> inserted;
};

}  // namespace tesvintest
