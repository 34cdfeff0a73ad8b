// A double of the game patch version check (quvGameUpdate*Internal) for the tests of the patch
// checker, the triggers and the dispatcher: it records every call and answers what the test set.
#pragma once

#include <cstdint>
#include <vector>

#include "update/quv_game_update.h"

namespace update_test {

struct GameUpdateDouble {
  // What the calls answer.
  int initResult = 0;
  int runResult = 0;
  QuvGameUpdateResultInternal answer{};
  std::vector<QuvGameUpdatePkgInfo> packages;
  // What they were given.
  int inits = 0, runs = 0, pkgInfos = 0, aborts = 0, terms = 0;
  QuvGameUpdateInitParamInternal lastInit{};
  // Handles initialised and not yet ended.
  int liveHandles = 0;
};

// The double's state, reset by ResetGameUpdateDouble.
GameUpdateDouble& GameUpdate();
void ResetGameUpdateDouble();

}  // namespace update_test
