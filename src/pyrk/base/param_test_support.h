// What the parameter-database tests share: a temporary root with the service heap, the lock
// registry and "/user/pyrk/task", and byte helpers for reading the copies on disk.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_param.h"
#include "tests/support/temp_root.h"

namespace paramtest {

class ParamFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = umask(0);
    ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
    ASSERT_EQ(obr::ObrParamBase::init(false), 0);
    root_.MakeDir("/user/pyrk/task");
  }
  void TearDown() override {
    EXPECT_EQ(obr::ObrParamBase::getRWLockCount(), 0u);
    obr::ObrParamBase::term();
    obr::ObrHeap::term();
    umask(old_umask_);
  }

  static std::string Folder(int task) {
    char text[32];
    std::snprintf(text, sizeof text, "/user/pyrk/task/%08x", unsigned(task));
    return text;
  }
  std::string File(int task, const char* name) const {
    return root_.ReadFile(Folder(task) + "/" + name);
  }
  bool Exists(int task, const char* name) const {
    return std::filesystem::exists(root_.Path(Folder(task) + "/" + name));
  }
  void Remove(int task, const char* name) const {
    std::filesystem::remove(root_.Path(Folder(task) + "/" + name));
  }
  void Write(int task, const char* name, const std::string& bytes) const {
    root_.WriteFile(Folder(task) + "/" + name, bytes);
  }

  quvtest::TempRoot root_;
  mode_t old_umask_ = 0;
};

// Bytes from a text of hexadecimal pairs; spaces are ignored.
inline std::string Hex(const std::string& text) {
  std::string out;
  std::string digits;
  for (char c : text) {
    if (c == ' ') continue;
    digits += c;
    if (digits.size() == 2) {
      out += char(std::stoi(digits, nullptr, 16));
      digits.clear();
    }
  }
  return out;
}

}  // namespace paramtest
