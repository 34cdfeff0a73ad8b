// What the factory tests share: a factory on a temporary root with a fixed wall clock, system
// language and product code, one registered user with an online account (for the content-server
// queries), registration records to vary, and a reader of the stored database of the tests' own
// (the file format read straight from disk, not through the service's accessors) with golden
// tables of key, width and value.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/quv_regmgr.h"
#include "core/quv_rtc.h"
#include "core/quv_user_service.h"
#include "core/regmgr_format.h"
#include "platform/clock.h"
#include "platform/durable.h"
#include "pyrk/tasks/obr_task_factory.h"
#include "pyrk/tasks/task_test_support.h"
#include "tools/regwriter.h"

namespace factorytest {

// One stored value: a 4-byte word (W), an 8-byte number (D) or bytes (T), all little-endian.
struct Golden {
  uint32_t key = 0;
  unsigned width = 0;  // 4, 8, or 0 for bytes
  uint64_t number = 0;
  std::string text;

  static Golden W(uint32_t k, int64_t v) { return {k, 4, uint64_t(v), {}}; }
  static Golden D(uint32_t k, uint64_t v) { return {k, 8, v, {}}; }
  static Golden T(uint32_t k, std::string v) { return {k, 0, 0, std::move(v)}; }

  std::string Bytes() const {
    if (width == 0) return text;
    std::string out;
    for (unsigned i = 0; i < width; ++i) out += char((number >> (8 * i)) & 0xFF);
    return out;
  }
  bool operator==(const Golden& other) const {
    return key == other.key && Bytes() == other.Bytes();
  }
};

inline void PrintTo(const Golden& g, std::ostream* os) {
  *os << g.key << " = [";
  for (unsigned char c : g.Bytes()) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", c);
    *os << hex;
  }
  *os << "]";
}

using Goldens = std::map<uint32_t, Golden>;

// A system-image record with two network items, 1,000 and 2,000 bytes, into "/update/".
struct DakRecord {
  QuvPyrkDownloadItemParam items[2] = {
      {"http://update.example/a.img", "/update/a.img", 1000, 11, 12},
      {"https://update.example/b.img", "/update/b.img", 2000, 21, 22}};
  QuvPyrkDownloadDakParam record{QUV_PYRK_TASK_SUB_TYPE_DAK,
                                 QUV_PYRK_DOWNLOAD_SOURCE_NETWORK,
                                 3000,
                                 nullptr,
                                 nullptr,
                                 items,
                                 2,
                                 0};
  DakRecord() = default;
  DakRecord(const DakRecord& other) { *this = other; }
  DakRecord& operator=(const DakRecord& other) {
    std::memcpy(items, other.items, sizeof items);
    record = other.record;
    if (other.record.items == other.items) record.items = items;
    return *this;
  }
};

// An upload of a photo (sub type 1, Facebook) with its metadata beside it, size 0 (measured).
struct UploadRecord {
  QuvPyrkUploadItemParam item{"/av_contents/photo/a.jpg", 0, 0};
  QuvPyrkUploadParam record{QUV_PYRK_TASK_SUB_TYPE_UPLOAD_1,
                            1,
                            0,
                            "/av_contents/photo/icon.png",
                            "Holiday",
                            &item,
                            1,
                            4,
                            "/av_contents/photo/a.json",
                            "image/jpeg",
                            int32_t(QUV_PYRK_OPTION_UPLOAD_FLAG | QUV_PYRK_OPTION_HIDDEN)};
  UploadRecord() = default;
  UploadRecord(const UploadRecord& other) { *this = other; }
  UploadRecord& operator=(const UploadRecord& other) {
    item = other.item;
    record = other.record;
    record.items = &item;
    return *this;
  }
};

// The wall clock the fixture holds still, and the system language (5) it sets.
inline constexpr int64_t kWallUs = 1700000000LL * 1000000 + 123456;
inline constexpr uint64_t kLanguage5 = 1ULL << 58;
// The registered user, whose online account id is 1, and the package query that a registration
// stores for that user: the account id's SHA-256 (8 big-endian bytes), by python3's hashlib.
inline constexpr int kUser = 0x10000003;
inline constexpr char kUserQuery[] =
    "country=&downloadType=ob&q=cd2662154e6d76b2b2b92e70c0cac3ccf534f9b74eb5b89819ec509083d00a50";
// The product code (registry 0x2F447EA1) and the patch query that a registration stores.
inline constexpr int kProductCode = 0x12AB;
inline constexpr char kPatchQuery[] = "downloadType=ob&product=12AB";

// Removes every database of unmarked task folders right after a commit makes a new folder
// durable, so that the restore that follows a registration fails.
inline std::string& LostRoot() {
  static std::string root;
  return root;
}
inline void LoseDatabases(platform::durable::Step step, const std::string& path, bool done, int) {
  if (!done || step != platform::durable::Step::kSyncDir || path != "/user/pyrk/task") return;
  namespace fs = std::filesystem;
  for (const auto& entry : fs::directory_iterator(LostRoot() + "/user/pyrk/task")) {
    if (fs::exists(entry.path() / "delete")) continue;
    for (const char* name : {"d0.pdb", "d1.pdb", "f0.pdb"}) fs::remove(entry.path() / name);
  }
}
inline void LoseDatabaseAfterCommit(const quvtest::TempRoot& root) {
  LostRoot() = root.dir();
  platform::durable::SetStepHook(&LoseDatabases);
}
inline void KeepDatabaseAfterCommit() {
  platform::durable::SetStepHook(nullptr);
}

class FactoryFixture : public tasktest::TaskFixtureBase {
 protected:
  void SetUp() override {
    TaskFixtureBase::SetUp();
    quvtools::RegImage image;
    uint64_t account = 1;
    image.entries = {
        quvtools::IntEntry(0x256E2DC4, 5), quvtools::IntEntry(0x2F447EA1, kProductCode),
        quvtools::IntEntry(0x2A447CA1, kUser), quvtools::StrEntry(0x239D256C, "Alice"),
        quvtools::BinEntry(0x1AA7692D,
                           std::string(reinterpret_cast<char*>(&account), sizeof account))};
    std::string error;
    ASSERT_TRUE(quvtools::WriteRegistry(root_.Path(quv::regmgr::kRegistryPath), image, &error))
        << error;
    ASSERT_EQ(quvRegMgrModuleStart(), 0);
    ASSERT_EQ(quvUserServiceInitialize(nullptr), 0);
    platform::clock::SetScale(1e-9);
    platform::clock::SetRealtimeUs(kWallUs);
    factory_ = std::make_unique<obr::ObrTaskFactory>(*broadcaster_);
  }
  void TearDown() override {
    KeepDatabaseAfterCommit();
    owned_.clear();
    factory_.reset();
    quvUserServiceTerminate();
    TaskFixtureBase::TearDown();
  }

  static uint64_t Now() { return uint64_t(kWallUs) + QUV_RTC_TICK_1970; }

  // Keeps a task the test got until the test ends.
  void Own(obr::ObrTask* task) { owned_.emplace_back(task); }

  // A system-image registration: its id (0 on failure, reported).
  int RegisterDak(const DakRecord& d) {
    obr::ObrTask* task = nullptr;
    int rc = factory_->CreateNewTaskDownloadDak(d.record, task);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return 0;
    int id = task->getTaskId();
    task->Release();
    return id;
  }
  int Register() { return RegisterDak(dak_); }
  int RegisterPkg(const obr::ObrTaskContextPkg& c) {
    obr::ObrTask* task = nullptr;
    int rc = factory_->CreateNewTaskDownloadPkg(c, task);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return 0;
    int id = task->getTaskId();
    task->Release();
    return id;
  }
  // The restored task's id (0 on failure, reported).
  int RestoreOk(int id, bool raise) {
    obr::ObrTask* task = nullptr;
    int rc = factory_->RestoreTask(id, task, raise);
    EXPECT_EQ(rc, 0) << "restore of " << id;
    if (rc != 0) return 0;
    int got = task->getTaskId();
    task->Release();
    return got;
  }

  static obr::ObrTaskContextPkg PackageContext() {
    obr::ObrTaskContextPkg c;
    c.m_contentId.Assign(tasktest::kContentId);
    c.m_userId = 7;
    c.m_contentUrl = "http://cdn.example/app.pkg";
    c.m_contentName = "A game";
    c.m_iconPath = "/user/icon0.png";
    c.m_contextTick = 1234;
    c.m_hasScenarioId = true;
    c.m_packageFlag = true;
    c.m_subType = QUV_PYRK_TASK_SUB_TYPE_AUTO;
    return c;
  }

  // A package download with two items, as its act leaves it for a Tesvin registration.
  static tasktest::Keys DownloadForTesvin() {
    using tasktest::Key;
    tasktest::Keys keys = tasktest::Package();
    for (const Key& k : std::vector<Key>{
             Key::I32(112, 0), Key::I32(117, 9), Key::Text(402, "scenario"), Key::U64(403, 0x30),
             Key::Text(405, "\x01\x02"), Key::Text(133, "q=1"), Key::I32(500, 2),
             Key::Text(5000, "http://c/a.pkg"), Key::Text(5001, "/user/pyrk/task/00000014/a.pkg"),
             Key::Text(5008, "{\"m\":0}"), Key::Text(5032, "http://c/b.pkg"),
             Key::Text(5033, "/user/pyrk/task/00000014/b.pkg"), Key::Text(5040, "{\"m\":1}")})
      keys.push_back(k);
    return keys;
  }

  // The keys of the task's current database copy, read from the file.
  Goldens Stored(int id) const {
    std::string copy = File(id, Exists(id, "f0.pdb") ? "d1.pdb" : "d0.pdb");
    Goldens out;
    auto word = [&](size_t at) {
      uint32_t v = 0;
      std::memcpy(&v, copy.data() + at, 4);
      return v;
    };
    size_t at = 4;
    while (at + 12 <= copy.size()) {
      uint32_t key = word(at), capacity = word(at + 4), length = word(at + 8);
      EXPECT_LE(length, capacity);
      EXPECT_LE(at + 12 + capacity, copy.size()) << "chunk of key " << key << " cut";
      if (key != 0 && !out.count(key))
        out[key] = Golden::T(key, copy.substr(at + 12, std::min(length, capacity)));
      at += 12 + capacity;
    }
    EXPECT_EQ(at, copy.size());
    return out;
  }

  // Exactly these keys, no others.
  void ExpectKeys(int id, const std::vector<Golden>& expected) const {
    Goldens want;
    for (const Golden& g : expected) EXPECT_TRUE(want.emplace(g.key, g).second) << g.key;
    Goldens got = Stored(id);
    for (const auto& [key, g] : want) {
      auto it = got.find(key);
      if (it == got.end()) {
        ADD_FAILURE() << "key " << key << " missing";
        continue;
      }
      EXPECT_EQ(it->second, g);
    }
    for (const auto& [key, g] : got) EXPECT_TRUE(want.count(key)) << "key " << key << " extra";
  }

  std::unique_ptr<obr::ObrTaskFactory> factory_;
  DakRecord dak_;
  std::vector<tasktest::TaskPtr<obr::ObrTask>> owned_;
};

}  // namespace factorytest
