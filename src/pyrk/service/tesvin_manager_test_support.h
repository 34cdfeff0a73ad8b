// What the tests of the task manager's Tesvin operations share: the manager fixture with the
// launched-application set, the disc-copy facade and a system language (5, bit 58) in the
// registry; a small progressively installable package written from the formats' field tables;
// a Tesvin task over it; and a recorder of the task's Tesvin events.
//
// The package (12 blocks of 64 KiB: header, chunk table, chunk data) has six chunks; the
// micro-chunks lie on the block grid:
//   chunk  locus  languages     blocks
//   0      3      all           2-3
//   1      2      all           4
//   2      3      bit 58 only   5, 7 (two micro-chunks)
//   3      3      bit 62 only   8
//   4      3      all           9-10
//   5      2      all           11
// Scenarios: 0 (type 0, the default) lists 0 1 2 3 4 5 with 2 initial chunks; 1 (type 1, "sp")
// lists 4 2 0 with 1; 2 (type 2, "mp") lists 5 3 1 with 3.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/quv_regmgr.h"
#include "core/regmgr_format.h"
#include "pyrk/acts/obr_bdcopy.h"
#include "pyrk/base/obr_app_ut.h"
#include "pyrk/base/obr_xml.h"
#include "pyrk/service/manager_test_support.h"
#include "pyrk/tasks/obr_task_listener.h"
#include "tests/support/pkg_header.h"
#include "tests/support/qesk_table.h"
#include "tools/regwriter.h"

namespace tesvinmanagertest {

using tasktest::Key;
using tasktest::Keys;

inline constexpr char kPackagePath[] = "/user/tesvin/app.pkg";
inline constexpr char kBitmapPath[] = "/user/tesvin/app.pbm";
inline constexpr uint64_t kBlock = 65536;
inline constexpr uint64_t kPackageBlocks = 12;
inline constexpr uint64_t kAllLanguages = ~uint64_t(0);
inline constexpr uint64_t kSystemLanguage = uint64_t(1) << 58;
inline constexpr uint64_t kOtherLanguage = uint64_t(1) << 62;
inline constexpr uint32_t kRegKeySystemLanguage = 0x256E2DC4;

// Chunk c's blocks, as the table above gives them.
inline const std::vector<std::vector<uint64_t>> kChunkBlocks = {{2, 3}, {4},     {5, 7},
                                                                {8},    {9, 10}, {11}};

// The package's bytes: the header names the chunk table at block 1 (none when withTable is
// false); the data blocks hold a pattern.
inline std::string PackageBytes(bool withTable = true) {
  quvtest::QeskTable t;
  auto chunk = [&](int8_t locus, uint64_t language,
                   std::vector<std::pair<uint64_t, uint64_t>> runs) {
    quvtest::QeskChunk c(true, 0, 1, locus, language, {});
    for (auto [first, count] : runs) {
      c.mchunks.push_back(uint16_t(t.mchunks.size()));
      t.mchunks.push_back({1, first * kBlock, count * kBlock});
    }
    t.chunks.push_back(c);
  };
  chunk(3, kAllLanguages, {{2, 2}});
  chunk(2, kAllLanguages, {{4, 1}});
  chunk(3, kSystemLanguage, {{5, 1}, {7, 1}});
  chunk(3, kOtherLanguage, {{8, 1}});
  chunk(3, kAllLanguages, {{9, 2}});
  chunk(2, kAllLanguages, {{11, 1}});
  t.scenarios = {quvtest::QeskScenario(0, {0, 1, 2, 3, 4, 5}, 2),
                 quvtest::QeskScenario(1, {4, 2, 0}, 1), quvtest::QeskScenario(2, {5, 3, 1}, 3)};
  t.defaultScenario = 0;
  const std::vector<uint8_t> table = t.Build();

  quvtest::PkgHeader h;
  h.contentType = 26;  // a game
  h.packageSize = kPackageBlocks * kBlock;
  for (int i = 0; i < 32; ++i) h.digest[i] = uint8_t(0xA0 + i);
  // Without the table's entry the header names another entry only.
  h.entries = {{withTable ? 0x1001u : 0x1002u, 0, 0, uint32_t(kBlock), uint32_t(table.size())}};
  const std::vector<uint8_t> header = h.Build();

  std::string bytes(kPackageBlocks * kBlock, '\0');
  std::memcpy(bytes.data(), header.data(), header.size());
  std::memcpy(bytes.data() + kBlock, table.data(), table.size());
  for (uint64_t at = 2 * kBlock; at < bytes.size(); ++at) bytes[at] = char(at * 7 / 3);
  return bytes;
}

// Records the Tesvin events of one task, in order: "suspended", "resumed", "reset".
class TesvinEvents : public obr::IObrTaskTesvinListener {
 public:
  void TaskTesvinSuspended() override { Record("suspended"); }
  void TaskTesvinResumed() override { Record("resumed"); }
  void TaskTesvinReset() override { Record("reset"); }
  std::vector<std::string> Names() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.clear();
  }

 private:
  void Record(const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.push_back(name);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

class TesvinManagerFixture : public managertest::ManagerFixture {
 protected:
  void SetUp() override {
    quvtools::RegImage image;
    image.entries = {quvtools::IntEntry(kRegKeySystemLanguage, 5)};
    std::string error;
    ASSERT_TRUE(quvtools::WriteRegistry(root_.Path(quv::regmgr::kRegistryPath), image, &error))
        << error;
    ASSERT_EQ(quvRegMgrModuleStart(), 0);
    ManagerFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(obr::ObrAppUT::Initialize(), 0);
    ASSERT_EQ(obr::ObrBdCopy::Initialize(), 0);
    obr::ObrXml::init();
  }
  void TearDown() override {
    // A manager dropped by the test took its tasks along.
    if (manager_) {
      for (auto& [task, events] : listened_) task->RemoveTaskTesvinListener(*events);
    }
    listened_.clear();
    // The service's order: the manager, then what it stands on, all before the service heap.
    DropManager();
    obr::ObrBdCopy::Terminate();
    obr::ObrBdScheduler::SetController(nullptr);
    obr::ObrAppUT::Terminate();
    obr::ObrXml::term();
    ManagerFixture::TearDown();
  }

  // Writes the package file under the root.
  void WritePackage(bool withTable = true) {
    const std::string path = root_.Path(kPackagePath);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string bytes = PackageBytes(withTable);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }
  // The keys of a Tesvin task of the test title over the package: scenario "0", every language,
  // no to-do list and no loci yet.
  static Keys TaskKeys(int state = tasktest::kWaiting) {
    return tasktest::With(tasktest::Tesvin(2, state),
                          {Key::U64(403, kAllLanguages), Key::Text(402, "0"), Key::I32(500, 1),
                           Key::Text(5001, kPackagePath)});
  }
  // A queued Tesvin task whose Tesvin events are recorded in `events`.
  obr::ObrTaskTesvin* AddTesvin(int id, TesvinEvents& events, const Keys& keys = TaskKeys()) {
    obr::ObrTaskTesvin* task = Add<obr::ObrTaskTesvin>(id, keys);
    if (task) {
      task->AddTaskTesvinListener(events);
      listened_.push_back({task, &events});
    }
    return task;
  }
  // The blocks set in the package's bitmap, or empty when it does not open.
  std::vector<uint64_t> BitmapBlocks() {
    std::ifstream in(root_.Path(kBitmapPath), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint64_t> blocks;
    if (bytes.size() < 0x100 + 2) return blocks;
    for (uint64_t b = 0; b < kPackageBlocks; ++b) {
      if (uint8_t(bytes[0x100 + b / 8]) & (0x80 >> (b % 8))) blocks.push_back(b);
    }
    return blocks;
  }
  // A stored byte list (keys 404, 405) or to-do list (401) as the database holds it.
  std::string Stored(int id, obr::ObrParamKey key) {
    obr::ObrBuffer buffer;
    if (obr::ObrParamExtraction::get(id, key, buffer) != 0) return "absent";
    return std::string(reinterpret_cast<const char*>(buffer.begin()), buffer.size());
  }
  static std::string Loci(std::vector<int8_t> loci) {
    return std::string(reinterpret_cast<const char*>(loci.data()), loci.size());
  }
  static std::string ToDo(const std::vector<std::pair<uint16_t, int8_t>>& entries) {
    std::string out;
    for (auto [id, locus] : entries) {
      QuvTesvinToDo e{id, locus, 0};
      out.append(reinterpret_cast<const char*>(&e), sizeof e);
    }
    return out;
  }

 private:
  std::vector<std::pair<obr::ObrTaskTesvin*, TesvinEvents*>> listened_;
};

}  // namespace tesvinmanagertest
