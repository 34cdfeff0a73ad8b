/*
 * Checks the service's utility layer: path normalising and splitting, tokenising, number parsing,
 * formatting, settings read from a registry image written into a temporary root, system flags read
 * through the daemon's clock, the launched-application set, the installer hooks and the network
 * waits. Each test starts the service heap; TearDown terminates the application set and the heap
 * and resets the clock, so no state carries over from one test to the next. The network-wait tests
 * script the network-control answers and move a stopped daemon clock from the test thread through
 * Drive, checking that polls fall exactly one second apart.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/quv_regmgr.h"
#include "core/regmgr_format.h"
#include "mox/cancel.h"
#include "platform/clock.h"
#include "pyrk/base/obr_app_ut.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_net_check.h"
#include "pyrk/base/obr_pkg_installer.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"
#include "tests/support/netctl_state.h"
#include "tests/support/temp_root.h"
#include "tools/regwriter.h"

namespace {

using namespace std::chrono_literals;
using obr::obrlist;
using obr::obrstring;
using obr::ObrUT;

// The error position reported when the whole text was consumed; an empty text and "  -7" give it
// too.
constexpr unsigned kWhole = 0xFFFFFFFFu;
// Raw result codes from the registry and network-control layers; they are compared exactly as
// returned.
constexpr int32_t kRegNotSupported = int32_t(0x800D0219u);
constexpr int32_t kRegNoSuchKey = int32_t(0x800D0105u);
constexpr int32_t kNetCtlNotStarted = int32_t(0x80412181u);

class UtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
  }
  // Terminate runs even when a test has already terminated the set, which is harmless because a
  // second Terminate returns 0, as LaunchedApplications shows. Reset undoes any SetScale, Advance
  // or SetRealtimeUs a test made.
  void TearDown() override {
    obr::ObrAppUT::Terminate();
    obr::ObrHeap::term();
    platform::clock::Reset();
  }
};

std::vector<std::string> Tokens(const obrlist<obrstring>& l) {
  std::vector<std::string> out;
  for (const auto& s : l) out.emplace_back(s.c_str());
  return out;
}

// A leading slash is added, repeated slashes collapse, "." is dropped and ".." removes the
// component before it, keeping a trailing slash: "/a/b/.." gives "/a/". Climbing above the root
// returns -1 and empties the path.
TEST_F(UtTest, Normalize) {
  struct Case {
    const char* in;
    const char* out;
    int rc;
  } cases[] = {
      {"a/b", "/a/b", 0}, {"//a//b/", "/a/b/", 0},  {"/a/./b", "/a/b", 0}, {"/a/b/.", "/a/b/", 0},
      {"/a/..", "/", 0},  {"/..", "", -1},          {"/a/../..", "", -1},  {"/", "/", 0},
      {"", "", 0},        {"/a/b/../c", "/a/c", 0}, {"/a/b/..", "/a/", 0},
  };
  for (const Case& c : cases) {
    obrstring path(c.in);
    EXPECT_EQ(ObrUT::normalize(path), c.rc) << c.in;
    EXPECT_EQ(path, c.out) << c.in;
  }
  // A path as long as the file system takes is normalised; a longer one is none (a caller's
  // 64 KiB of "a/" once took the service's whole heap in list nodes and aborted the daemon).
  auto parts = [](size_t length) {
    // "/mnt/usb/" followed by repeated "a/", cut to exactly length characters, so the text is
    // already normal and should come back unchanged when it fits.
    std::string text = "/mnt/usb/";
    while (text.size() < length) text += "a/";
    return text.substr(0, length);
  };
  for (size_t length : {size_t(4095), size_t(4096), size_t(65545), size_t(1) << 20}) {
    const std::string in = parts(length);
    obrstring path(in.c_str());
    // A path at or beyond kMaxPathLength fails like an escape above the root: -1 and an emptied
    // path.
    const bool fits = length < ObrUT::kMaxPathLength;
    EXPECT_EQ(ObrUT::normalize(path), fits ? 0 : -1) << length;
    EXPECT_EQ(std::string(path.c_str()), fits ? in : "") << length;
  }
}

// The output list starts with "kept" to show that tokenize appends without clearing. Empty tokens
// are dropped, tokens start at the start index, a start at or past the end gives none, and an
// empty delimiter set yields the rest of the text as one token.
TEST_F(UtTest, Tokenize) {
  struct Case {
    const char* text;
    unsigned start;
    const char* delimiters;  // one character: the single-delimiter form
    std::vector<std::string> tokens;
  } cases[] = {
      {"a,,b,", 0, ",", {"a", "b"}},
      {"a,,b,", 3, ",", {"b"}},
      {"a,,b,", 5, ",", {}},
      {"a,,b,", 99, ",", {}},
      {",,,", 0, ",", {}},
      {"abc", 1, ",", {"bc"}},
      {"a;b,c;;d", 0, ";,", {"a", "b", "c", "d"}},
      {"a;b,c", 2, "", {"b,c"}},
  };
  for (const Case& c : cases) {
    obrlist<obrstring> out;
    out.push_back("kept");
    std::string delimiters(c.delimiters);
    // A single delimiter selects the char overload; an empty or longer set goes to the obrstring
    // overload.
    if (delimiters.size() == 1) {
      ObrUT::tokenize(out, c.text, c.start, delimiters[0]);
    } else {
      ObrUT::tokenize(out, c.text, c.start, obrstring(c.delimiters));
    }
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), c.tokens.begin(), c.tokens.end());
    EXPECT_EQ(Tokens(out), expected) << c.text << " from " << c.start;
  }
}

// The error position is the index of the first character not consumed: "12x" gives 12 at 2, and
// "+5 " stops at the trailing space (2) while leading spaces are skipped. Out-of-range values
// clamp; the unsigned forms negate a leading minus modulo the width, so "-4294967295" in 32 bits
// gives 1 and "-3" in 64 bits gives 2^64 - 3, which widens back to -3.
TEST_F(UtTest, NumberConversions) {
  struct Case {
    const char* text;
    int64_t value;  // as the conversion under test returns it, widened
    unsigned errPos;
    int kind;  // 0 toInteger, 1 toUInteger, 2 toInteger64, 3 toUInteger64
  } cases[] = {
      {"12x", 12, 2, 1},
      {"12", 12, kWhole, 1},
      {"", 0, kWhole, 0},
      {"  -7", -7, kWhole, 0},
      {"+5 ", 5, 2, 0},
      {"x1", 0, 0, 0},
      {"2147483648", INT32_MAX, kWhole, 0},  // clamped as a 32-bit strtol does
      {"-2147483649", INT32_MIN, kWhole, 0},
      {"4294967296", 0xFFFFFFFF, kWhole, 1},  // clamped as a 32-bit strtoul does
      {"-1", 0xFFFFFFFF, kWhole, 1},
      {"-4294967295", 1, kWhole, 1},
      {"9223372036854775807", INT64_MAX, kWhole, 2},
      {"99999999999999999999", INT64_MAX, kWhole, 2},
      {"-3", -3, kWhole, 3},  // the unsigned conversion negates: all bits of 2^64 - 3
  };
  for (const Case& c : cases) {
    // Seeded with a value no case expects, so a conversion that leaves the position unwritten
    // fails the check.
    unsigned pos = 12345;
    obrstring s(c.text);
    int64_t got = 0;
    switch (c.kind) {
      case 0:
        got = ObrUT::toInteger(s, &pos);
        break;
      case 1:
        got = int64_t(ObrUT::toUInteger(s, &pos));
        break;
      case 2:
        got = ObrUT::toInteger64(s, &pos);
        break;
      case 3:
        got = int64_t(ObrUT::toUInteger64(s, &pos));
        break;
    }
    EXPECT_EQ(got, c.value) << c.text << " kind " << c.kind;
    EXPECT_EQ(pos, c.errPos) << c.text << " kind " << c.kind;
  }
  // The position pointer may be null.
  EXPECT_EQ(ObrUT::toUInteger("8", nullptr), 8u);
}

TEST_F(UtTest, PathParts) {
  struct Case {
    const char* path;
    const char* base;
    const char* suffix;  // null: none
    const char* dir;
  } cases[] = {
      {"C:file", "file", nullptr, "C:file"},
      {"a\\b/c", "c", nullptr, "a\\b"},
      {"/x/archive.tar.gz", "archive.tar.gz", "gz", "/x"},
      {"noext", "noext", nullptr, "noext"},
      {"/a.d/noext", "noext", "d/noext", "/a.d"},
      {"dir\\name.txt", "name.txt", "txt", "dir"},
      {"/a", "a", nullptr, ""},
      {"/a/b/", "", nullptr, "/a/b"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(ObrUT::getFileBaseName(c.path), c.base) << c.path;
    const char* suffix = ObrUT::getFileSuffix(c.path);
    if (c.suffix) {
      EXPECT_STREQ(suffix, c.suffix) << c.path;
    } else {
      EXPECT_EQ(suffix, nullptr) << c.path;
    }
    EXPECT_EQ(ObrUT::getDirName(c.path), c.dir) << c.path;
  }
  EXPECT_EQ(ObrUT::getDirName(nullptr), "");
}

TEST_F(UtTest, FormatString) {
  EXPECT_EQ(ObrUT::formatString("%s", ""), "");
  EXPECT_EQ(ObrUT::formatString("/user/pyrk/task/%08x", 0x2au), "/user/pyrk/task/0000002a");
  // A 1001-character result shows the output grows to the formatted length.
  std::string long_text(1000, 'q');
  EXPECT_EQ(ObrUT::formatString("%s!", long_text.c_str()).c_str(), long_text + "!");
}

TEST_F(UtTest, RegistrySettings) {
  quvtest::TempRoot root;
  quvtools::RegImage image;
  image.entries = {quvtools::IntEntry(0x2F447EA1, 10), quvtools::IntEntry(0x05E1F1A6, 2),
                   quvtools::IntEntry(0xD45D21EA, 3), quvtools::StrEntry(0x3D9D276C, "np")};
  std::string error;
  ASSERT_TRUE(quvtools::WriteRegistry(root.Path(quv::regmgr::kRegistryPath), image, &error))
      << error;
  // The registry manager loads the image when it starts, so each rewrite below is followed by
  // another start before it is read.
  ASSERT_EQ(quvRegMgrModuleStart(), 0);

  obrstring code = "untouched";
  EXPECT_EQ(ObrUT::getProductCode(code), 0);
  // The product code comes back in upper-case hex padded to four digits: 10 gives "000A", and
  // 0x12345 later gives "12345".
  EXPECT_EQ(code, "000A");
  // Fake-finalized only for the value 1; the second image sets it.
  EXPECT_FALSE(ObrUT::isFakeFinalized());  // 2 is not 1
  EXPECT_EQ(ObrUT::getBdCopyMode(), 3);
  EXPECT_EQ(ObrUT::getQonEnv(), "np");
  EXPECT_EQ(ObrUT::getSystemLanguage(), kRegNotSupported);  // missing: a code, not a language
  EXPECT_LT(ObrUT::getSystemLanguage(), 0);
  EXPECT_FALSE(ObrUT::isDevKit() || ObrUT::isTestKit() || ObrUT::isDevelopmentMode());

  image.entries = {quvtools::IntEntry(0x2F447EA1, 0x12345), quvtools::IntEntry(0x05E1F1A6, 1),
                   quvtools::IntEntry(0x256E2DC4, 5),
                   quvtools::StrEntry(0x3D9D276C, "seventeen-chars!!")};
  ASSERT_TRUE(quvtools::WriteRegistry(root.Path(quv::regmgr::kRegistryPath), image, &error));
  ASSERT_EQ(quvRegMgrModuleStart(), 0);
  EXPECT_EQ(ObrUT::getProductCode(code), 0);
  EXPECT_EQ(code, "12345");
  EXPECT_TRUE(ObrUT::isFakeFinalized());
  EXPECT_EQ(ObrUT::getBdCopyMode(), 0);
  // A string value longer than 16 characters is not read at all, giving an empty environment.
  EXPECT_EQ(ObrUT::getQonEnv(), "");  // longer than 16 characters: not read
  EXPECT_EQ(ObrUT::getSystemLanguage(), 5);

  image.entries = {};
  ASSERT_TRUE(quvtools::WriteRegistry(root.Path(quv::regmgr::kRegistryPath), image, &error));
  ASSERT_EQ(quvRegMgrModuleStart(), 0);
  code = "untouched";
  // With no entries the registry's own error is returned and the output keeps its previous text.
  EXPECT_EQ(ObrUT::getProductCode(code), kRegNoSuchKey);
  EXPECT_EQ(code, "untouched");
}

TEST_F(UtTest, SystemFlags) {
  EXPECT_TRUE(ObrUT::isSystemReady());
  ObrUT::setSystemReady();
  EXPECT_TRUE(ObrUT::isSystemReady());
  ObrUT::waitForSystemReady(nullptr);
  ObrUT::requestShutdown();
  EXPECT_TRUE(ObrUT::isShutdownRequested());
  obr::ObrTimeval tv{-1, -1};
  // A near-zero scale keeps the daemon's clock still, so the real time set here is exactly what
  // getTimeofday reads: 1700000000250000 µs splits into 1700000000 s and 250000 µs.
  platform::clock::SetScale(1e-9);
  platform::clock::SetRealtimeUs(1700000000LL * 1000000 + 250000);
  EXPECT_EQ(ObrUT::getTimeofday(tv), 0);
  EXPECT_EQ(tv.sec, 1700000000);
  EXPECT_EQ(tv.usec, 250000);
  // The OR is 0 only if all three readings are 0.
  EXPECT_EQ(ObrUT::readTsc() | ObrUT::getTscFrequency() | ObrUT::getProcessTime(), 0u);
}

TEST_F(UtTest, LaunchedApplications) {
  bool running = true;
  // Before Initialize every call returns kObrErrNotStarted and leaves the output flag as it was.
  EXPECT_EQ(obr::ObrAppUT::AddLaunchedApplication("CUSA00001"), obr::kObrErrNotStarted);
  EXPECT_EQ(obr::ObrAppUT::IsApplicationRunning("CUSA00001", running), obr::kObrErrNotStarted);
  EXPECT_TRUE(running);
  ASSERT_EQ(obr::ObrAppUT::Initialize(), 0);
  EXPECT_EQ(obr::ObrAppUT::AddLaunchedApplication("CUSA00001"), 0);
  // Adding an id twice succeeds, and one removal below is enough to clear it: the ids behave as a
  // set.
  EXPECT_EQ(obr::ObrAppUT::AddLaunchedApplication("CUSA00001"), 0);
  EXPECT_EQ(obr::ObrAppUT::AddLaunchedApplication("CUSA00002"), 0);
  EXPECT_EQ(obr::ObrAppUT::Initialize(), obr::kObrErrAlreadyStarted);  // the set is kept
  EXPECT_EQ(obr::ObrAppUT::IsApplicationRunning("CUSA00001", running), 0);
  EXPECT_TRUE(running);
  EXPECT_EQ(obr::ObrAppUT::RemoveLaunchedApplication("CUSA00001"), 0);
  // Removing an id that was never added still returns 0.
  EXPECT_EQ(obr::ObrAppUT::RemoveLaunchedApplication("CUSA00009"), 0);
  EXPECT_EQ(obr::ObrAppUT::IsApplicationRunning("CUSA00001", running), 0);
  EXPECT_FALSE(running);
  EXPECT_EQ(obr::ObrAppUT::IsApplicationRunning("CUSA00002", running), 0);
  EXPECT_TRUE(running);
  running = false;
  EXPECT_EQ(obr::ObrAppUT::IsApplicationInstalled("CUSA00002", running), obr::kObrErrNotSupported);
  EXPECT_FALSE(running);
  obrstring content = "x";
  EXPECT_EQ(obr::ObrAppUT::GetApplicationLaunchedContentId(content), obr::kObrErrNotSupported);
  EXPECT_EQ(content, "x");
  EXPECT_EQ(obr::ObrAppUT::Terminate(), 0);
  EXPECT_EQ(obr::ObrAppUT::RemoveLaunchedApplication("CUSA00002"), obr::kObrErrNotStarted);
  EXPECT_EQ(obr::ObrAppUT::Terminate(), 0);
}

TEST_F(UtTest, InstallerHooksAreNotAvailable) {
  bool out = true;
  // Each installer hook returns kObrErrNotSupported and leaves its output untouched.
  EXPECT_EQ(obr::ObrPkgInstaller::CanInstallGameAc("/user/a.pkg", out), obr::kObrErrNotSupported);
  EXPECT_TRUE(out);
  for (int rc : {obr::ObrPkgInstaller::Prepromote("/a"), obr::ObrPkgInstaller::Install("/a"),
                 obr::ObrPkgInstaller::ApplyPatch("/a"),
                 obr::ObrPkgInstaller::ProhibitLaunchOfApplication("CUSA00001"),
                 obr::ObrPkgInstaller::AllowLaunchOfApplication("CUSA00001")}) {
    EXPECT_EQ(rc, obr::kObrErrNotSupported);
  }
}

// A cancel object that reports cancelled from its n-th question on.
class CancelAfter : public mox::common::cancel_obj::CancelObj {
 public:
  explicit CancelAfter(int n) : m_left(n) {}
  // fetch_sub returns the count before the decrement, so CancelAfter(1) answers true at the first
  // question and CancelAfter(3) answers false, false, then true. The counter is mutable because
  // IsCanceled is const.
  bool IsCanceled() const override { return m_left.fetch_sub(1) <= 1; }

 private:
  mutable std::atomic<int> m_left;
};

template <class Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit) {
  // Uses the real steady clock, not the daemon's, so the limit still passes while the daemon's
  // clock stands still; the result is false on time-out.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct WaitOutcome {
  int result = 0;
  int queries = 0;
  int64_t elapsed_us = -1;   // daemon time from the call to its return
  bool short_sleep = false;  // returned or queried before a whole second had passed
};

// Runs a network wait on a thread while the daemon's clock stands still. Each time the wait
// sleeps, having read the clock since it last moved, the clock gets 999,999 µs (nothing may
// happen: once the sleeper has read the clock again, it has neither queried nor returned) and
// then 1 µs more.
template <class Call>
WaitOutcome Drive(Call call) {
  // A scale of 1e-9 keeps the daemon's clock nearly still in real time, so only the Advance calls
  // below move it.
  platform::clock::SetScale(1e-9);
  WaitOutcome out;
  std::atomic<bool> done{false};
  int64_t start = platform::clock::MonotonicUs();
  // Timed waiters that already exist are counted first; one more than that means the call's thread
  // is asleep on the daemon's clock.
  const int others = platform::clock::TimedWaiters();
  std::thread thread([&] {
    out.result = call();
    out.elapsed_us = platform::clock::MonotonicUs() - start;
    done = true;
  });
  auto settled = [&] {
    return WaitFor([&] { return done || platform::clock::TimedWaitersCurrent(others + 1); }, 30s);
  };
  for (int step = 0; step < 30; ++step) {
    EXPECT_TRUE(settled()) << "neither asleep nor done";
    if (done) break;
    const int seen = quvtest::NetCtlQueries();
    // A wait that sleeps a whole second must neither query nor return after 999,999 µs; it wakes,
    // reads the clock and sleeps again. Only the following 1 µs lets it go on, and anything
    // earlier sets short_sleep.
    platform::clock::Advance(999999);
    EXPECT_TRUE(settled()) << "neither asleep nor done";
    if (done || quvtest::NetCtlQueries() != seen) out.short_sleep = true;
    platform::clock::Advance(1);
  }
  thread.join();
  out.queries = quvtest::NetCtlQueries();
  return out;
}

TEST_F(UtTest, NetworkWaitsPollOncePerSecond) {
  using obr::util::ObrNetCheck;
  using quvtest::NetCtlAnswer;
  // 2^30 questions are far more than any case asks, so this object never cancels.
  CancelAfter never(1 << 30);
  struct Case {
    const char* name;
    std::vector<NetCtlAnswer> script;
    int (*call)(const mox::common::cancel_obj::CancelObj*);
    int result;
    int queries;
    // sleeps is the number of whole seconds the wait must spend. State 3 is the answer in every
    // obtained case. waitIpObtained with an allowance counts disconnected polls: {0},{1},{0} uses
    // up an allowance of 2 after three queries, 0 fails without querying, and a negative value
    // never runs out. isValid(n) polls up to n + 1 times and sleeps after each poll that is not
    // obtained, including the last. A disconnected answer ends it at once, and r becomes 0 on
    // success.
    int sleeps;
  } cases[] = {
      {"obtained at once", {{3}}, [](auto* c) { return ObrNetCheck::waitIpObtained(c); }, 0, 1, 0},
      {"connecting, then obtained",
       {{1}, {2}, {0}, {3}},
       [](auto* c) { return ObrNetCheck::waitIpObtained(c); },
       0,
       4,
       3},
      {"query fails",
       {{0, kNetCtlNotStarted}},
       [](auto* c) { return ObrNetCheck::waitIpObtained(c); },
       kNetCtlNotStarted,
       1,
       0},
      {"allowance of 2 disconnected polls",
       {{0}, {1}, {0}, {3}},
       [](auto* c) { return ObrNetCheck::waitIpObtained(2, c); },
       obr::kObrErrNoIpAddress,
       3,
       2},
      {"no allowance",
       {{3}},
       [](auto* c) { return ObrNetCheck::waitIpObtained(0, c); },
       obr::kObrErrNoIpAddress,
       0,
       0},
      {"negative allowance never runs out",
       {{0}, {0}, {3}},
       [](auto* c) { return ObrNetCheck::waitIpObtained(-1, c); },
       0,
       3,
       2},
      {"isValid(0) connecting",
       {{1}},
       [](auto*) {
         int r = 0;
         return ObrNetCheck::isValid(0, r) ? 1000 : r;
       },
       obr::kObrErrNoIpAddress,
       1,
       1},
      {"isValid(0) obtained",
       {{3}},
       [](auto*) {
         int r = 7;
         return ObrNetCheck::isValid(0, r) ? 1000 + r : r;
       },
       1000,
       1,
       0},
      {"isValid(5) obtained on the third poll",
       {{1}, {2}, {3}},
       [](auto*) {
         int r = 7;
         return ObrNetCheck::isValid(5, r) ? 1000 + r : r;
       },
       1000,
       3,
       2},
      {"isValid(2) never obtained: sleeps after the last poll too",
       {{2}},
       [](auto*) {
         int r = 0;
         return ObrNetCheck::isValid(2, r) ? 1000 : r;
       },
       obr::kObrErrNoIpAddress,
       3,
       3},
      {"isValid disconnected",
       {{1}, {0}},
       [](auto*) {
         int r = 0;
         return ObrNetCheck::isValid(9, r) ? 1000 : r;
       },
       obr::kObrErrNoIpAddress,
       2,
       1},
      {"isValid query fails",
       {{1}, {0, kNetCtlNotStarted}},
       [](auto*) {
         int r = 0;
         return ObrNetCheck::isValid(9, r) ? 1000 : r;
       },
       kNetCtlNotStarted,
       2,
       1},
      {"isValid(0xFFFFFFFF) polls nothing",
       {{3}},
       [](auto*) {
         int r = 0;
         return ObrNetCheck::isValid(0xFFFFFFFFu, r) ? 1000 : r;
       },
       obr::kObrErrNoIpAddress,
       0,
       0},
  };
  for (const Case& c : cases) {
    quvtest::SetNetCtlAnswers(c.script);
    WaitOutcome out = Drive([&] { return c.call(&never); });
    EXPECT_EQ(out.result, c.result) << c.name;
    EXPECT_EQ(out.queries, c.queries) << c.name;
    // Elapsed daemon time must equal the sleeps exactly, and consecutive queries must be exactly
    // 1,000,000 µs apart.
    EXPECT_EQ(out.elapsed_us, int64_t(c.sleeps) * 1000000) << c.name;
    EXPECT_FALSE(out.short_sleep) << c.name;
    std::vector<int64_t> times = quvtest::NetCtlQueryTimes();
    for (size_t i = 1; i < times.size(); ++i)
      EXPECT_EQ(times[i] - times[i - 1], 1000000) << c.name << " poll " << i;
    platform::clock::Reset();
  }
}

TEST_F(UtTest, NetworkWaitEndsWhenCancelled) {
  using obr::util::ObrNetCheck;
  quvtest::SetNetCtlState(1);
  // The state stays at 1 (connecting), so only the cancel object can end these waits.
  CancelAfter cancelled(1);
  WaitOutcome out = Drive([&] { return ObrNetCheck::waitIpObtained(&cancelled); });
  EXPECT_EQ(out.result, obr::kObrErrCanceled);
  EXPECT_EQ(out.queries, 0);  // before the first query

  CancelAfter third(3);  // asked before each poll: the third question ends it
  quvtest::SetNetCtlState(1);
  out = Drive([&] { return ObrNetCheck::waitIpObtained(5, &third); });
  EXPECT_EQ(out.result, obr::kObrErrCanceled);
  // The two queries before the cancelling third question take two seconds of sleeping between them
  // and after the second, which makes 2,000,000 µs.
  EXPECT_EQ(out.queries, 2);
  EXPECT_EQ(out.elapsed_us, 2000000);
}

}  // namespace
