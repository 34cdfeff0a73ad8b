// The transfer history store: the files of each commit, the record layout against bytes written
// by hand, reads of damaged copies, the order of the durable steps, and processes killed in the
// middle of appends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "platform/durable.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_history.h"
#include "pyrk/base/obr_pdb_store.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/param_test_support.h"
#include "tests/support/crash_child.h"
#include "tests/support/temp_root.h"

namespace {

using obr::ObrHistory;
using History = obr::ObrHistory::History;
using quvtest::CrashChild;

constexpr const char* kDir = "/user/pyrk/history/download";

History Record(int i) {
  History h{};
  h.taskId = 0x100 + i;
  h.userId = 0x10000000 + i;
  h.eventType = 3 + i % 12;
  h.tick = 63800000000000000ull + uint64_t(i);
  h.flags = i % 3 == 0 ? 3 : 1;
  return h;
}

bool Same(const History& a, const History& b) {
  return a.taskId == b.taskId && a.userId == b.userId && a.eventType == b.eventType &&
         a.tick == b.tick && a.flags == b.flags;
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = umask(0);
    ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
  }
  void TearDown() override {
    obr::ObrHeap::term();
    umask(old_umask_);
  }
  bool Exists(const char* name) const {
    return std::filesystem::exists(root_.Path(std::string(kDir) + "/" + name));
  }
  std::string File(const char* name) const {
    return root_.ReadFile(std::string(kDir) + "/" + name);
  }
  void Write(const char* name, const std::string& bytes) const {
    root_.WriteFile(std::string(kDir) + "/" + name, bytes);
  }
  // The records of the store, checked to be 0 .. n-1 of Record; n.
  size_t Stored(ObrHistory& store) {
    obr::obrvector<History> got;
    EXPECT_EQ(store.get(got), 0);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(Same(got[i], Record(int(i)))) << "record " << i;
    }
    return got.size();
  }

  quvtest::TempRoot root_;
  mode_t old_umask_ = 0;
};

TEST_F(HistoryTest, AppendsAlternateTheCopies) {
  ObrHistory store(kDir);
  obr::obrvector<History> got;
  EXPECT_EQ(store.get(got), int32_t(0x80020002u)) << "no copy yet: the open's error";
  EXPECT_TRUE(got.empty());

  ASSERT_EQ(store.add(Record(0)), 0);
  EXPECT_TRUE(Exists("d1.pdb"));
  EXPECT_TRUE(Exists("f0.pdb"));
  EXPECT_FALSE(Exists("d0.pdb"));
  EXPECT_EQ(File("f0.pdb"), "");
  struct stat st;
  ASSERT_EQ(stat(root_.Path(kDir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0770u);
  ASSERT_EQ(stat(root_.Path("/user/pyrk/history/download/d1.pdb").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0770u);

  ASSERT_EQ(store.add(Record(1)), 0);  // d0: a copy of d1 and the record; the flag goes
  EXPECT_FALSE(Exists("f0.pdb"));
  EXPECT_EQ(File("d0.pdb").size(), 8u + 64);
  EXPECT_EQ(File("d0.pdb").substr(0, 40), File("d1.pdb"));
  ASSERT_EQ(store.add(Record(2)), 0);  // d1 again, the flag again
  EXPECT_TRUE(Exists("f0.pdb"));
  for (int i = 3; i < 40; ++i) ASSERT_EQ(store.add(Record(i)), 0);  // copies over 1 KiB pieces
  EXPECT_EQ(File(Exists("f0.pdb") ? "d1.pdb" : "d0.pdb").size(), 8u + 32 * 40);
  EXPECT_EQ(Stored(store), 40u);

  // get appends to what the list holds.
  got.assign(2, Record(99));
  ASSERT_EQ(store.get(got), 0);
  ASSERT_EQ(got.size(), 42u);
  EXPECT_TRUE(Same(got[0], Record(99)));
  EXPECT_TRUE(Same(got[2], Record(0)));

  // remove changes nothing; reset leaves the header and flips the flag.
  bool flag = Exists("f0.pdb");
  EXPECT_EQ(store.remove(), 0);
  EXPECT_EQ(Stored(store), 40u);
  ASSERT_EQ(store.reset(), 0);
  EXPECT_NE(Exists("f0.pdb"), flag);
  EXPECT_EQ(File(flag ? "d0.pdb" : "d1.pdb"), paramtest::Hex("4B525950 01000000"));
  EXPECT_EQ(Stored(store), 0u);
  ASSERT_EQ(store.add(Record(0)), 0);
  EXPECT_EQ(Stored(store), 1u);
}

TEST_F(HistoryTest, RecordLayoutIsFixed) {
  ObrHistory store(kDir);
  History h{};
  h.taskId = 0x01020304;
  h.userId = -2;
  h.eventType = 11;
  h.reserved0 = 0;
  h.tick = 0x1122334455667788ull;
  h.flags = 3;
  ASSERT_EQ(store.add(h), 0);
  EXPECT_EQ(File("d1.pdb"), paramtest::Hex("4B525950 01000000"
                                           "04030201 FEFFFFFF 0B000000 00000000"
                                           "88776655 44332211 03000000 00000000"));
  // The reserved words are ignored when read; the magic and version are not examined.
  Write("d1.pdb", paramtest::Hex("00000000 09000000"
                                 "07000000 08000000 04000000 FFFFFFFF"
                                 "01000000 00000000 01000000 EEEEEEEE"));
  obr::obrvector<History> got;
  ASSERT_EQ(store.get(got), 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].taskId, 7);
  EXPECT_EQ(got[0].userId, 8);
  EXPECT_EQ(got[0].eventType, 4);
  EXPECT_EQ(got[0].tick, 1u);
  EXPECT_EQ(got[0].flags, 1u);
}

TEST_F(HistoryTest, DamagedCopies) {
  ObrHistory store(kDir);
  ASSERT_EQ(store.add(Record(0)), 0);  // d1 current
  std::string two = File("d1.pdb") + File("d1.pdb").substr(8);
  struct Case {
    const char* name;
    std::string bytes;
    int32_t result;
    size_t records;
  } cases[] = {
      {"5 bytes", std::string(5, 'K'), obr::kObrErrKeyAbsent, 0},
      {"empty", "", obr::kObrErrKeyAbsent, 0},
      {"header only", two.substr(0, 8), 0, 0},
      {"cut last record", two.substr(0, 8 + 32 + 31), obr::kObrErrShortIo, 1},
      {"one byte of a record", two.substr(0, 8 + 32 + 1), obr::kObrErrShortIo, 1},
      {"whole", two, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("d1.pdb", c.bytes);
    obr::obrvector<History> got;
    EXPECT_EQ(store.get(got), c.result);
    EXPECT_EQ(got.size(), c.records);
  }

  // The flag without "d1.pdb": get fails, and the next add starts a new file in "d0.pdb".
  std::filesystem::remove(root_.Path(std::string(kDir) + "/d1.pdb"));
  obr::obrvector<History> got;
  EXPECT_EQ(store.get(got), int32_t(0x80020002u));
  ASSERT_EQ(store.add(Record(0)), 0);
  EXPECT_FALSE(Exists("f0.pdb"));
  EXPECT_EQ(File("d0.pdb").size(), 40u);
  EXPECT_EQ(Stored(store), 1u);
}

TEST_F(HistoryTest, AnAddAfterADamagedCopyKeepsEveryWholeRecord) {
  // A cut last record or a cut header is left behind, never copied: the records after it would
  // all be read out of step.
  struct Case {
    const char* name;
    size_t length;
    size_t whole;  // the records that stay readable
  } cases[] = {
      {"cut last record", 8 + 32 + 31, 1},
      {"one byte of a record", 8 + 32 + 1, 1},
      {"header only", 8, 0},
      {"cut header", 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObrHistory store(kDir);
    ASSERT_EQ(store.reset(), 0);
    ASSERT_EQ(store.add(Record(0)), 0);
    obr::ObrPdbStore files(kDir);
    ASSERT_EQ(files.probe(), 0);
    const std::string current = std::filesystem::path(files.currentPath()).filename();
    const std::string whole = File(current.c_str());
    ASSERT_EQ(whole.size(), 40u);
    Write(current.c_str(), (whole + std::string(32, 'x')).substr(0, c.length));
    ASSERT_EQ(store.add(Record(int(c.whole))), 0);
    EXPECT_EQ(Stored(store), c.whole + 1);
  }
}

TEST_F(HistoryTest, UncommittedAndRefusedChangesLeaveTheStore) {
  ObrHistory store(kDir);
  ASSERT_EQ(store.add(Record(0)), 0);
  {
    obr::ObrHistoryParamTransaction t(kDir);
    ASSERT_EQ(t.open(), 0);
    ASSERT_EQ(t.set(Record(1)), 0);
  }
  EXPECT_TRUE(Exists("f0.pdb"));
  EXPECT_EQ(Stored(store), 1u);
  {
    obr::ObrHistoryParamTransaction t(kDir);
    EXPECT_EQ(t.commit(), obr::kObrErrStoreNotOpen);
    EXPECT_EQ(t.set(Record(1)), obr::kObrErrStoreNotOpen);
    EXPECT_EQ(t.close(), obr::kObrErrStoreNotOpen);
  }
  // A scratch copy that cannot be made (a folder in its place) fails the add.
  std::filesystem::remove(root_.Path(std::string(kDir) + "/d0.pdb"));
  root_.MakeDir(std::string(kDir) + "/d0.pdb");
  EXPECT_EQ(store.add(Record(1)), int32_t(0x80020015u));
  EXPECT_TRUE(Exists("f0.pdb"));
  EXPECT_EQ(Stored(store), 1u);

  // Folders the 64-byte path buffer cannot hold, and no folder.
  std::string longest = "/user/pyrk/history/" + std::string(56 - 19, 'x');
  ASSERT_EQ(longest.size(), 56u);
  EXPECT_EQ(ObrHistory(longest.c_str()).add(Record(0)), 0);
  std::string over = longest + "y";
  EXPECT_EQ(ObrHistory(over.c_str()).add(Record(0)), obr::kObrErrInvalidArgument);
  obr::obrvector<History> got;
  EXPECT_EQ(ObrHistory(over.c_str()).get(got), obr::kObrErrInvalidArgument);
  EXPECT_EQ(ObrHistory("").add(Record(0)), obr::kObrErrInvalidArgument);
  EXPECT_FALSE(std::filesystem::exists(root_.Path(over)));
}

TEST_F(HistoryTest, CommitStepsInOrder) {
  using platform::durable::Call;
  using platform::durable::Step;
  ObrHistory store(kDir);
  const std::string d = kDir;
  platform::durable::StartLog();
  ASSERT_EQ(store.add(Record(0)), 0);
  EXPECT_EQ(platform::durable::StopLog(),
            (std::vector<Call>{{Step::kSyncFile, d + "/d1.pdb", 0},
                               {Step::kClose, d + "/d1.pdb", 0},
                               {Step::kSyncDir, d, 0},
                               {Step::kCreate, d + "/f0.pdb", 0},
                               {Step::kSyncDir, d, 0},
                               {Step::kSyncDir, "/user/pyrk/history", 0},
                               {Step::kSyncDir, "/user/pyrk", 0},
                               {Step::kSyncDir, "/user", 0},
                               {Step::kSyncDir, "/", 0}}));
  ASSERT_EQ(store.add(Record(1)), 0);
  platform::durable::StartLog();
  ASSERT_EQ(store.add(Record(2)), 0);  // both copies exist: no folder sync before the flag
  EXPECT_EQ(platform::durable::StopLog(), (std::vector<Call>{{Step::kSyncFile, d + "/d1.pdb", 0},
                                                             {Step::kClose, d + "/d1.pdb", 0},
                                                             {Step::kCreate, d + "/f0.pdb", 0},
                                                             {Step::kSyncDir, d, 0}}));

  // A reset of a store that has no scratch copy yet: the copy that the transaction's open made is
  // as new as one made by the reset itself, so its entry is synced before the flag may name it.
  const std::string u = "/user/pyrk/history/upload";
  ObrHistory uploads(u.c_str());
  ASSERT_EQ(uploads.add(Record(0)), 0);  // "d1.pdb" current, no "d0.pdb"
  platform::durable::StartLog();
  ASSERT_EQ(uploads.reset(), 0);
  EXPECT_EQ(platform::durable::StopLog(), (std::vector<Call>{{Step::kSyncFile, u + "/d0.pdb", 0},
                                                             {Step::kClose, u + "/d0.pdb", 0},
                                                             {Step::kSyncDir, u, 0},
                                                             {Step::kUnlink, u + "/f0.pdb", 0},
                                                             {Step::kSyncDir, u, 0}}));
}

TEST_F(HistoryTest, KilledDuringAppendsKeepsWholeRecords) {
  const unsigned seed = CrashChild::Seed();
  SCOPED_TRACE("QUV_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int64_t> delay_us(0, 40000);
  for (int round = 0; round < 20; ++round) {
    std::string dir = "/user/pyrk/history/r" + std::to_string(round);
    auto r = CrashChild::KillAfter(
        [&dir] {
          ObrHistory store(dir.c_str());
          for (int i = 0;; ++i) {
            int rc = store.add(Record(i));
            if (rc != 0)
              CrashChild::Fail("append " + std::to_string(i) + ": " + std::to_string(rc));
            CrashChild::Ack(uint64_t(i) + 1);
          }
        },
        delay_us(random));
    ASSERT_TRUE(r.Crashed()) << r.failure;
    uint64_t acked = r.LastAck(0);
    ObrHistory store(dir.c_str());
    obr::obrvector<History> got;
    int rc = store.get(got);
    if (acked == 0 && rc == int32_t(0x80020002u)) continue;  // killed before the first commit
    ASSERT_EQ(rc, 0) << "round " << round;
    EXPECT_TRUE(got.size() == acked || got.size() == acked + 1)
        << "round " << round << ": acknowledged " << acked << ", stored " << got.size();
    for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(Same(got[i], Record(int(i))));
    // And the store takes the next append.
    ASSERT_EQ(store.add(Record(int(got.size()))), 0);
  }
}

}  // namespace
