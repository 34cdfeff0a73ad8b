// The main of every test binary: GoogleTest's, plus a device root of its own for each test, so
// that no test reads the host's files ("/etc/resolv.conf", "/etc/yolcore.conf", ...) and no test
// sees what another left behind. A test that makes its own TempRoot nests inside this one.
#include <gtest/gtest.h>

#include <memory>

#include "tests/support/temp_root.h"

namespace {

class RootPerTest : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    root_ = std::make_unique<quvtest::TempRoot>();
  }
  void OnTestEnd(const ::testing::TestInfo&) override { root_.reset(); }

 private:
  std::unique_ptr<quvtest::TempRoot> root_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new RootPerTest);
  return RUN_ALL_TESTS();
}
