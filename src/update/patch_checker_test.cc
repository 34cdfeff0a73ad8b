// The patch checker against a double of the game patch version check: what it asks the library,
// what it copies back, when it asks nothing, and how it ends the library's handles.
#include "update/patch_checker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "update/game_update_double.h"
#include "update/update_result.h"
#include "update/update_unit_fixture.h"

namespace {

using namespace quv::Updater;
using quv::Updater::Checker::PatchChecker;
using update_test::GameUpdate;

// A nothrow new of this size fails (0: none), so that a checker cannot make its records.
size_t g_failNothrowSize = 0;

}  // namespace

// The checker deletes its records with the plain delete, so the blocks come from the plain new.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (g_failNothrowSize != 0 && size == g_failNothrowSize) return nullptr;
  return ::operator new(size);
}

namespace {

// SetText zero-fills the whole field and then copies at most N bytes, so a shorter text stays
// terminated: "01.05" into a six-byte field copies five bytes and leaves the sixth zero.
template <size_t N>
void SetText(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  std::memcpy(field, text, std::min(N, std::strlen(text)));
}

// requestTitleId is left zero by the value-initialisation, and reserved carries 0x5A5A so the
// first test can find it again in the init record's reserved2; each test sets requestFlag itself.
QuvUpsrvUpdateCheckGameUpdateParam Request() {
  QuvUpsrvUpdateCheckGameUpdateParam r{};
  SetText(r.titleId, "CUSA01234_000");  // fills the field: no terminator
  SetText(r.appVersion, "01.02");
  SetText(r.contentId, "UP0001-CUSA01234_00-GAME000000000000");
  r.reserved = 0x5A5A;
  return r;
}

// The digest bytes run 1 to 20, so sha1[19] is 20. Reserved is filled with 0xEE so a test can see
// that the trigger's package record comes back with zeros instead of these bytes.
QuvGameUpdatePkgInfo Package(uint64_t size, const char* url, uint32_t type) {
  QuvGameUpdatePkgInfo p{};
  p.size = size;
  for (size_t i = 0; i < sizeof p.sha1; ++i) p.sha1[i] = uint8_t(i + 1);
  SetText(p.manifestUrl, url);
  std::memset(p.reserved, 0xEE, sizeof p.reserved);
  p.packageType = type;
  return p;
}

class PatchCheckerTest : public update_test::UnitTest {
 protected:
  // Each test starts from a reset double and an empty registry, so the patch-check-mode key is
  // absent unless a test loads it.
  void SetUp() override {
    update_test::ResetGameUpdateDouble();
    Registry({});
  }
  // Clears the failing size even when an assertion ended the test while it was set, so later tests
  // allocate normally.
  void TearDown() override { g_failNothrowSize = 0; }
  void Registry(std::vector<quvtools::RegEntry> entries) {
    std::string error;
    // An ASSERT inside this void helper returns from the helper only; the calling test goes on.
    ASSERT_TRUE(update_test::LoadRegistry(root_.Path(quv::regmgr::kRegistryPath),
                                          std::move(entries), &error))
        << error;
  }
  // An answer of kind 1 with two packages.
  void OfferPatch() {
    // The answer the double hands back from its run: packageCount 2 matches the two packages, and
    // requiredSystemVersion has no field in the trigger's answer, so it is read back only through
    // GetResult.
    QuvGameUpdateResultInternal& a = GameUpdate().answer;
    a.kind = kQuvGameUpdateKindPatch;
    SetText(a.version, "01.05");
    a.requiredSystemVersion = 0x02000000;
    SetText(a.tagName, "tag-0105");
    SetText(a.title, "A Game");
    SetText(a.changeInfoUrl, "http://patch.example/changes.html");
    a.packageCount = 2;
    a.flags = kQuvGameUpdateFlagMandatory;
    GameUpdate().packages = {Package(1000, "http://patch.example/a.json", 0),
                             Package(2000, "http://patch.example/b.json", 1)};
  }
};

TEST_F(PatchCheckerTest, ARequestIsAskedAndItsAnswerCopied) {
  OfferPatch();
  PatchChecker checker;
  ASSERT_TRUE(checker.isInitialized());
  QuvUpsrvUpdateCheckGameUpdateParam request = Request();
  request.requestFlag = 0;
  QuvUpsrvUpdateCheckGameUpdateResult answer;
  // Filling with 0xAB shows which bytes Check writes: the reserved bytes must come back zero.
  std::memset(&answer, 0xAB, sizeof answer);
  ASSERT_EQ(checker.Check(&request, &answer), 0);

  const QuvGameUpdateInitParamInternal& init = GameUpdate().lastInit;
  // The thirteen-character title id fills its field with no terminator, so it is compared as
  // exactly 13 bytes instead of with EXPECT_STREQ.
  EXPECT_EQ(std::string(init.titleId, 13), "CUSA01234_000");
  EXPECT_STREQ(init.appVersion, "01.02");
  EXPECT_STREQ(init.contentId, "UP0001-CUSA01234_00-GAME000000000000");
  EXPECT_STREQ(init.requestTitleId, "");  // empty: the library asks for the title id
  // The same value that getSdkVersion reports in the last test.
  EXPECT_EQ(init.systemVersion, 0x01000000u);
  EXPECT_EQ(init.reserved, 0u);
  // The request's reserved word lands in reserved2, while the init record's own reserved stays 0.
  EXPECT_EQ(init.reserved2, 0x5A5Au);
  ASSERT_NE(init.allocate, nullptr);
  ASSERT_NE(init.release, nullptr);
  // The allocate and release callbacks handed to the library must work as a pair: a 16-byte block
  // is taken and given back.
  void* block = init.allocate(16);
  EXPECT_NE(block, nullptr);
  init.release(block);

  EXPECT_EQ(answer.kind, 1);
  EXPECT_STREQ(answer.version, "01.05");
  EXPECT_STREQ(answer.tagName, "tag-0105");
  EXPECT_STREQ(answer.title, "A Game");
  EXPECT_STREQ(answer.changeInfoUrl, "http://patch.example/changes.html");
  EXPECT_EQ(answer.packageCount, 2);
  EXPECT_EQ(answer.flags, kQuvGameUpdateFlagMandatory);
  for (uint8_t b : answer.reserved) EXPECT_EQ(b, 0);

  QuvGameUpdateResultInternal raw{};
  ASSERT_EQ(checker.GetResult(&raw), 0);
  EXPECT_EQ(raw.requiredSystemVersion, 0x02000000u);
  QuvGameUpdateInitParamInternal sent{};
  ASSERT_EQ(checker.GetInitParam(&sent), 0);
  // GetInitParam returns exactly the record the double received, byte for byte, padding included.
  EXPECT_EQ(std::memcmp(&sent, &init, sizeof sent), 0);

  // The packages, raw and as the trigger's record (reserved bytes zero).
  QuvUpsrvUpdateCheckGameUpdatePackageInfo package;
  std::memset(&package, 0xCD, sizeof package);
  // Index 1 is the second package offered: size 2000, type 1, manifest b.json.
  ASSERT_EQ(checker.GetPackageInfo(1, &package), 0);
  EXPECT_EQ(package.size, 2000u);
  EXPECT_EQ(package.sha1[19], 20);
  EXPECT_STREQ(package.manifestUrl, "http://patch.example/b.json");
  EXPECT_EQ(package.packageType, 1u);
  for (uint8_t b : package.reserved) EXPECT_EQ(b, 0);
  // With packageCount 2, index 2 is past the list.
  EXPECT_EQ(checker.GetPackageInfo(2, &package), kQuvGameUpdateErrNoPackage);
  QuvGameUpdatePkgInfo rawPackage{};
  // The overload with the raw record type gives the library's package record unchanged.
  ASSERT_EQ(checker.GetPackageInfo(0, &rawPackage), 0);
  EXPECT_EQ(rawPackage.size, 1000u);

  EXPECT_EQ(checker.Cancel(), 0);
  // Cancel reaches the library's abort exactly once.
  EXPECT_EQ(GameUpdate().aborts, 1);
}

TEST_F(PatchCheckerTest, RequestsThatAreNotSent) {
  struct Case {
    const char* name;
    int32_t mode;  // registry 0x642EF0A5; -1: absent
    uint8_t flag;
    int expected;
  };
  // With mode 1, nothing is sent whatever the flag. With the key absent or 0, a flag of 1 is
  // refused with kUpdErrPatchRequestFlag. In every case the answer is zeroed, the library is never
  // started and no result is kept.
  const Case cases[] = {
      {"mode 1", 1, 0, 0},
      {"mode 1, flag 1", 1, 1, 0},
      {"flag 1", -1, 1, kUpdErrPatchRequestFlag},
      {"mode 0, flag 1", 0, 1, kUpdErrPatchRequestFlag},
  };
  OfferPatch();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting per case makes the inits count below belong to this case's checker only.
    update_test::ResetGameUpdateDouble();
    OfferPatch();
    std::vector<quvtools::RegEntry> entries;
    // A mode of -1 leaves the key out of the registry altogether.
    if (c.mode >= 0) entries.push_back(quvtools::IntEntry(Checker::kRegKeyPatchCheckMode, c.mode));
    Registry(entries);
    PatchChecker checker;
    QuvUpsrvUpdateCheckGameUpdateParam request = Request();
    request.requestFlag = c.flag;
    QuvUpsrvUpdateCheckGameUpdateResult answer;
    std::memset(&answer, 0xAB, sizeof answer);
    EXPECT_EQ(checker.Check(&request, &answer), c.expected);
    const QuvUpsrvUpdateCheckGameUpdateResult zero{};
    // The answer was filled with 0xAB, so an all-zero result shows Check clears it even when it
    // sends nothing.
    EXPECT_EQ(std::memcmp(&answer, &zero, sizeof answer), 0);
    EXPECT_EQ(GameUpdate().inits, 0);
    QuvGameUpdateResultInternal raw;
    EXPECT_EQ(checker.GetResult(&raw), kUpdErrNoPatchResult);
  }
}

TEST_F(PatchCheckerTest, FailuresLeaveNoResult) {
  PatchChecker checker;
  QuvUpsrvUpdateCheckGameUpdateParam request = Request();
  request.requestFlag = 0;
  QuvUpsrvUpdateCheckGameUpdateResult answer{};
  EXPECT_EQ(checker.Check(nullptr, &answer), kUpdErrInvalidArgument);
  EXPECT_EQ(checker.Check(&request, nullptr), kUpdErrInvalidArgument);
  QuvGameUpdateResultInternal raw;
  QuvGameUpdateInitParamInternal sent;
  EXPECT_EQ(checker.GetResult(&raw), kUpdErrNoPatchResult);
  // With no result kept, a null pointer still answers kUpdErrInvalidArgument: the argument check
  // comes before the result check.
  EXPECT_EQ(checker.GetResult(nullptr), kUpdErrInvalidArgument);
  EXPECT_EQ(checker.GetInitParam(&sent), kUpdErrNoPatchResult);

  OfferPatch();
  GameUpdate().runResult = kQuvGameUpdateErrBadAnswer;
  std::memset(&answer, 0xAB, sizeof answer);
  // The library's run failure comes back unchanged, and the answer is left with kind 0 and no
  // packages.
  EXPECT_EQ(checker.Check(&request, &answer), kQuvGameUpdateErrBadAnswer);
  EXPECT_EQ(answer.kind, 0);
  EXPECT_EQ(answer.packageCount, 0);
  EXPECT_EQ(checker.GetResult(&raw), kUpdErrNoPatchResult);

  // A success, then a failure: the earlier answer is not served as the later one's.
  GameUpdate().runResult = 0;
  ASSERT_EQ(checker.Check(&request, &answer), 0);
  EXPECT_EQ(checker.GetResult(&raw), 0);
  GameUpdate().initResult = kQuvGameUpdateErrNoMemory;
  // An init failure after a success drops the earlier result, so GetResult cannot serve the stale
  // answer.
  EXPECT_EQ(checker.Check(&request, &answer), kQuvGameUpdateErrNoMemory);
  EXPECT_EQ(checker.GetResult(&raw), kUpdErrNoPatchResult);
}

TEST_F(PatchCheckerTest, EveryHandleIsEnded) {
  OfferPatch();
  QuvUpsrvUpdateCheckGameUpdateParam request = Request();
  request.requestFlag = 0;
  QuvUpsrvUpdateCheckGameUpdateResult answer{};
  {
    PatchChecker checker;
    ASSERT_EQ(checker.Check(&request, &answer), 0);
    // After a successful Check the library handle stays live, so packages can still be read from
    // it.
    EXPECT_EQ(GameUpdate().liveHandles, 1);
    // A second Check ends the first handle before it starts the library again.
    ASSERT_EQ(checker.Check(&request, &answer), 0);
    EXPECT_EQ(GameUpdate().inits, 2);
    EXPECT_EQ(GameUpdate().terms, 1);
    EXPECT_EQ(GameUpdate().liveHandles, 1);
  }
  // Leaving the scope ends the second handle in the destructor: two inits, two terms, none live.
  EXPECT_EQ(GameUpdate().terms, 2);
  EXPECT_EQ(GameUpdate().liveHandles, 0);
  // A checker that never asked ends nothing.
  { PatchChecker idle; }
  EXPECT_EQ(GameUpdate().terms, 2);
}

TEST_F(PatchCheckerTest, ACheckerWithoutItsRecordsAnswersNotInitialised) {
  // Each pass fails the nothrow allocation of exactly one of the checker's three records.
  for (size_t size : {sizeof(QuvGameUpdateHandleInternal), sizeof(QuvGameUpdateInitParamInternal),
                      sizeof(QuvGameUpdateResultInternal)}) {
    SCOPED_TRACE(size);
    g_failNothrowSize = size;
    PatchChecker checker;
    // Reset right after construction so the test's own allocations below succeed.
    g_failNothrowSize = 0;
    EXPECT_FALSE(checker.isInitialized());
    QuvUpsrvUpdateCheckGameUpdateParam request = Request();
    request.requestFlag = 0;
    QuvUpsrvUpdateCheckGameUpdateResult answer{};
    EXPECT_EQ(checker.Check(&request, &answer), kUpdErrPatchNotInitialized);
    QuvGameUpdateResultInternal raw;
    QuvGameUpdatePkgInfo package;
    EXPECT_EQ(checker.GetResult(&raw), kUpdErrPatchNotInitialized);
    EXPECT_EQ(checker.GetPackageInfo(0, &package), kUpdErrPatchNotInitialized);
    EXPECT_EQ(checker.Cancel(), kUpdErrPatchNotInitialized);
    // The static queries work without any records: no signed-up user, and the SDK version
    // 0x01000000.
    EXPECT_FALSE(PatchChecker::hasSignupUser());
    uint32_t version = 0;
    EXPECT_EQ(PatchChecker::getSdkVersion(&version), 0);
    EXPECT_EQ(version, 0x01000000u);
  }
  // No checker without its records ever started the library.
  EXPECT_EQ(GameUpdate().inits, 0);
}

}  // namespace
