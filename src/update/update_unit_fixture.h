// The fixture of the update-list tests that run without a network: a root of their own with a
// registry that names the unit's region code, and the log captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"
#include "update/update_test_support.h"

namespace update_test {

class UnitTest : public ::testing::Test {
 protected:
  // The registry of a unit of the region code given.
  void Unit(int32_t region) {
    std::string error;
    ASSERT_TRUE(LoadUnit(root_.Path(quv::regmgr::kRegistryPath), region, {}, &error)) << error;
  }
  quvtest::LogCapture log_;
  quvtest::TempRoot root_;
};

}  // namespace update_test
