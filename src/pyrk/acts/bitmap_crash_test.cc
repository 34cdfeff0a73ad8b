// A process killed while it commits or creates an installed-block bitmap leaves a bitmap that
// opens with the bits it had acknowledged or with the next ones, never worse. Children are
// SIGKILLed at random times and at each durable step. (What open makes of a file cut short
// inside a write, bitmap_test shows on damaged files.) A power cut, which may also lose what the
// file system had not put on the disk yet, in any order, leaves the same.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "platform/durable.h"
#include "pyrk/acts/obr_tesvin_bitmap.h"
#include "pyrk/base/obr_heap.h"
#include "tests/support/crash_child.h"
#include "tests/support/power_cut.h"
#include "tests/support/temp_root.h"

namespace {

// A memory file system keeps the syncs from dominating, so that random kills land in writes
// more often.
const bool kMemoryRoot = [] {
  if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  return true;
}();

using obr::ObrTesvinBitmap;
using quvtest::CrashChild;
using quvtest::PowerCut;

constexpr uint64_t kBlock = 65536;
constexpr uint64_t kPackage = 16ULL << 30;  // 32 KiB of bits
constexpr const char* kPath = "/user/app/ABCD12345/app.pbm";

// Creation number g: its identity bytes carry g, its package size changes with g (so does the
// file's length).
ObrTesvinBitmap::CreateParam Param(uint64_t g) {
  ObrTesvinBitmap::CreateParam p;
  p.path = kPath;
  std::memcpy(p.title_id, "ABCD12345", 10);
  for (int i = 0; i < 6; ++i) p.identity[i] = uint8_t(g >> (8 * i));
  p.block_size = kBlock;
  p.package_size = kPackage - (g % 7) * 8 * kBlock;
  return p;
}

// The child: commits generation after generation from `from` on; generation g has exactly the
// first g blocks set.
[[noreturn]] void CommitFrom(uint64_t from) {
  ObrTesvinBitmap b;
  if (int rc = b.open(kPath); rc != 0) CrashChild::Fail("open " + std::to_string(rc));
  for (uint64_t g = from + 1;; ++g) {
    int rc = b.enableBlock((g - 1) * kBlock, kBlock);
    if (rc == 0) rc = b.commit();
    if (rc != 0) CrashChild::Fail("generation " + std::to_string(g) + ": " + std::to_string(rc));
    CrashChild::Ack(g);
  }
}

// The child: creates the bitmap again and again, numbering each creation from `from` on.
[[noreturn]] void CreateFrom(uint64_t from) {
  for (uint64_t g = from + 1;; ++g) {
    if (int rc = ObrTesvinBitmap::Create(Param(g)); rc != 0) {
      CrashChild::Fail("creation " + std::to_string(g) + ": " + std::to_string(rc));
    }
    CrashChild::Ack(g);
  }
}

// The durable steps of a write as named points.
bool EndsWith(const std::string& s, const char* tail) {
  size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}
// The folder is synced twice: once the backup is synced (its entry), and at the end.
bool g_backup_last = false;
void NameSteps(platform::durable::Step step, const std::string& path, bool done, int) {
  using platform::durable::Step;
  if (step == Step::kSyncDir) {
    const char* what = g_backup_last ? "backup entry" : "folder";
    CrashChild::Point(std::string(what) + (done ? " synced" : " sync"));
  } else if (step == Step::kSyncFile) {
    g_backup_last = EndsWith(path, ".pbm.backup");
    const char* what = g_backup_last ? "backup" : "bitmap";
    CrashChild::Point(std::string(what) + (done ? " synced" : " written"));
  }
}

class BitmapCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
    root_.MakeDir("/user/app/ABCD12345");
  }
  void TearDown() override { obr::ObrHeap::term(); }

  // The generation of committed bits that the bitmap opens with, after checking that they are
  // exactly the leading blocks.
  static uint64_t Committed() {
    ObrTesvinBitmap b;
    EXPECT_EQ(b.open(kPath), 0);
    uint64_t count = 0;
    EXPECT_EQ(b.GetBits(count), 0);
    EXPECT_TRUE(b.isBlockInstalled(0, count * kBlock, nullptr)) << count;
    return count;
  }
  // The creation that the bitmap opens as, after checking its size and that no bit is set.
  uint64_t Created() const {
    ObrTesvinBitmap b;
    if (b.open(kPath) != 0) return 0;
    std::string file = root_.ReadFile(kPath);
    uint64_t g = 0;
    for (int i = 5; i >= 0; --i) g = g << 8 | uint8_t(file[0x0E + size_t(i)]);
    uint64_t size = 0, count = 1;
    EXPECT_EQ(b.GetPackageSize(size), 0);
    EXPECT_EQ(size, Param(g).package_size);
    EXPECT_EQ(b.GetBits(count), 0);
    EXPECT_EQ(count, 0u);
    return g;
  }

  quvtest::TempRoot root_;
};

TEST_F(BitmapCrashTest, KilledAtRandomTimes) {
  const unsigned seed = CrashChild::Seed();
  SCOPED_TRACE("QUV_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int64_t> delay_us(0, 80000);

  ASSERT_EQ(ObrTesvinBitmap::Create(Param(0)), 0);
  uint64_t stored = 0;
  for (int round = 0; round < 30; ++round) {
    auto r = CrashChild::KillAfter([stored] { CommitFrom(stored); }, delay_us(random));
    ASSERT_TRUE(r.Crashed()) << r.failure;
    uint64_t acked = r.LastAck(stored);
    uint64_t now = Committed();
    EXPECT_TRUE(now == acked || now == acked + 1)
        << "round " << round << ": acknowledged " << acked << ", stored " << now;
    stored = now;
  }

  ASSERT_EQ(ObrTesvinBitmap::Create(Param(0)), 0);
  uint64_t created = 0;
  for (int round = 0; round < 30; ++round) {
    auto r = CrashChild::KillAfter([created] { CreateFrom(created); }, delay_us(random));
    ASSERT_TRUE(r.Crashed()) << r.failure;
    uint64_t acked = r.LastAck(created);
    uint64_t now = Created();
    EXPECT_TRUE(now == acked || now == acked + 1)
        << "round " << round << ": acknowledged " << acked << ", created " << now;
    created = now;
  }
}

TEST_F(BitmapCrashTest, KilledAtEachDurableStep) {
  // At the backup's steps the bitmap still holds the old bits; from the bitmap's own on, the
  // new ones.
  struct Point {
    const char* name;
    bool fresh;
  } points[] = {{"backup written", false},    {"backup synced", false},
                {"backup entry sync", false}, {"backup entry synced", false},
                {"bitmap written", true},     {"bitmap synced", true},
                {"folder sync", true},        {"folder synced", true}};
  for (const Point& p : points) {
    for (int nth : {1, 3}) {
      SCOPED_TRACE(std::string(p.name) + " " + std::to_string(nth));
      ASSERT_EQ(ObrTesvinBitmap::Create(Param(0)), 0);
      auto r = CrashChild::KillAt(
          [] {
            platform::durable::SetStepHook(NameSteps);
            CommitFrom(0);
          },
          p.name, nth);
      ASSERT_TRUE(r.reached) << r.failure;
      ASSERT_TRUE(r.Crashed());
      EXPECT_EQ(r.LastAck(0), uint64_t(nth - 1));
      EXPECT_EQ(Committed(), uint64_t(nth - (p.fresh ? 0 : 1)));

      // Creations over an existing bitmap; the very first one has no old file to open, so its
      // backup is what opens.
      std::filesystem::remove(root_.Path(kPath));
      std::filesystem::remove(root_.Path(std::string(kPath) + ".backup"));
      r = CrashChild::KillAt(
          [] {
            platform::durable::SetStepHook(NameSteps);
            CreateFrom(0);
          },
          p.name, nth);
      ASSERT_TRUE(r.reached) << r.failure;
      ASSERT_TRUE(r.Crashed());
      EXPECT_EQ(r.LastAck(0), uint64_t(nth - 1));
      EXPECT_EQ(Created(), uint64_t(nth - (p.fresh || nth == 1 ? 0 : 1)));
    }
  }
}

// A power cut at any step of the bitmap's creation and of its commits, on a file system that puts
// the folder's unsynced changes on the disk in any order: the bitmap opens, from the file or from
// its backup, with the bits acknowledged at the cut or the next ones. Generation 1 is the
// creation (no bit set), generation g the first g - 1 blocks set.
TEST_F(BitmapCrashTest, PowerCutAtAnyStepLeavesAWholeCopy) {
  const std::string folder = "/user/app/ABCD12345";
  const std::string check = "/user/app/CHECK";
  PowerCut cut(root_.Path(folder));
  ASSERT_EQ(ObrTesvinBitmap::Create(Param(0)), 0);
  cut.Ack();
  {
    ObrTesvinBitmap b;
    ASSERT_EQ(b.open(kPath), 0);
    for (uint64_t g = 2; g <= 5; ++g) {
      ASSERT_EQ(b.enableBlock((g - 2) * kBlock, kBlock), 0);
      ASSERT_EQ(b.commit(), 0);
      cut.Ack();
    }
  }
  cut.Stop();
  const std::vector<PowerCut::State> states = cut.States(PowerCut::kEveryOrder);
  ASSERT_GT(states.size(), 10u);
  for (const PowerCut::State& state : states) {
    SCOPED_TRACE(state.what);
    std::filesystem::remove_all(root_.Path(check));
    std::string why;
    ASSERT_TRUE(state.Build(root_.Path(check), &why)) << why;
    ObrTesvinBitmap b;
    const int rc = b.open((check + "/app.pbm").c_str());
    if (state.acked == 0 && rc != 0) continue;  // not created yet
    ASSERT_EQ(rc, 0);
    uint64_t count = 0;
    ASSERT_EQ(b.GetBits(count), 0);
    EXPECT_TRUE(b.isBlockInstalled(0, count * kBlock, nullptr)) << count;
    const uint64_t generation = count + 1;
    EXPECT_TRUE(generation >= state.acked && generation <= state.firstAcked + 1)
        << "acknowledged " << state.firstAcked << " to " << state.acked << ", bits " << count;
  }
}

}  // namespace
