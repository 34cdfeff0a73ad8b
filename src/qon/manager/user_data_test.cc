/*
 * Tests the per-user cache of sign-in token, account record, access token and ticket, and the two
 * files it keeps them in: an auth file and an account file. A binding to an account is held by the
 * user service alongside them. Each test works in the temporary root supplied by UserFixture and
 * checks results directly on disk, either by reading bytes at fixed offsets or through Mode, where
 * 0 means the path is absent. The tests cover file layout and permissions, symbolic links,
 * conversion of an older auth file, expiry margins and rollback after failed writes. They also
 * check what survives crashes and power cuts, using child processes and recorded disk states.
 */
#include "qon/manager/user_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "core/quv_kernel.h"
#include "platform/durable.h"
#include "platform/path.h"
#include "platform/rtc.h"
#include "qon/manager/qon_manager_test_fixture.h"
#include "tests/support/crash_child.h"
#include "tests/support/power_cut.h"
#include "tests/support/ticket_builder.h"

namespace {

using QuvQonManager::DataState;
using QuvQonManager::UserData;
using namespace quvtest_qon;

// All setup comes from UserFixture, including root_, log_, SignedIn, File, Mode, Bytes, Registry
// and the path constants.
class UserDataTest : public UserFixture {};

TEST_F(UserDataTest, StateNames) {
  EXPECT_STREQ(QuvQonManager::getStateString(QuvQonManager::NO_CACHED), "NO_CACHED");
  EXPECT_STREQ(QuvQonManager::getStateString(QuvQonManager::EXPIRED), "EXPIRED");
  EXPECT_STREQ(QuvQonManager::getStateString(QuvQonManager::VALID), "VALID");
  // A value outside the three known states falls through to the catch-all name.
  EXPECT_STREQ(QuvQonManager::getStateString(DataState(3)), "UNKNOWN_STATE");
}

TEST_F(UserDataTest, FilesHoldTheirFieldsAtTheirOffsetsWithTheReservedBytesKept) {
  // Files left by the main system, with bytes in the reserved areas.
  std::string auth(1176, '\0');
  // The reserved tail 1100..1175 (76 bytes) is filled with i truncated to a byte, so every
  // position has a known value that a rewrite must leave alone.
  for (size_t i = 1100; i < 1176; ++i) auth[i] = char(i);
  root_.WriteFile(kAuthPath, auth, 0600);
  std::string account(200, '\0');
  account[4] = 'r';
  account[7] = 's';
  for (size_t i = 128; i < 200; ++i) account[i] = char(i);
  root_.WriteFile(kAccountPath, account, 0600);

  UserData data;
  SignedIn(data);
  // Compared with the expiry stored at offset 1056, so it must give the same tick that SignedIn
  // stored.
  const QuvRtcTick expiry = NowPlusUs(60 * kMinuteUs);

  auth = File(kAuthPath);
  ASSERT_EQ(auth.size(), 1176u);
  uint32_t version = 0;
  // The version is a native-endian uint32 at offset 0: 2 for the auth file, 1 for the account
  // file.
  memcpy(&version, auth.data(), 4);
  EXPECT_EQ(version, 2u);
  // Three bytes are compared so the environment's terminating zero is checked too.
  EXPECT_EQ(std::string(auth.data() + 4, 3), std::string("np\0", 3));
  EXPECT_EQ(std::string(auth.data() + 24, 12), std::string("sso-token-1\0", 12));
  QuvRtcTick stored = 0;
  memcpy(&stored, auth.data() + 1056, 8);
  EXPECT_EQ(stored, expiry);
  QuvQonId id = Id("alice");
  // The 36-byte id sits at 1064..1099, right before the reserved tail.
  EXPECT_EQ(auth.substr(1064, 36), Bytes(id));
  for (size_t i = 1100; i < 1176; ++i) EXPECT_EQ(uint8_t(auth[i]), uint8_t(i)) << i;

  account = File(kAccountPath);
  ASSERT_EQ(account.size(), 200u);
  memcpy(&version, account.data(), 4);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(account.substr(4, 4), std::string("r\0\0s", 4));
  QuvQonFixedAccountInfo info = Record(kAccount, "alice");
  // The 120-byte record occupies 8..127 of the 200-byte account file.
  EXPECT_EQ(account.substr(8, 120), Bytes(info));
  for (size_t i = 128; i < 200; ++i) EXPECT_EQ(uint8_t(account[i]), uint8_t(i)) << i;

  // The user service holds the binding.
  uint64_t bound = 0;
  // The binding lives in the user service, not only in the files, so it is checked there
  // separately.
  ASSERT_EQ(quvUserServiceGetQonAccountId(kUser, &bound), 0);
  EXPECT_EQ(bound, kAccount);

  // A fresh cache reads it all back.
  UserData again;
  // A second instance has no shared memory with the first, so every VALID state here comes from
  // the files.
  ASSERT_EQ(again.Init(kUser), 0);
  EXPECT_EQ(again.ssoState(), QuvQonManager::VALID);
  EXPECT_EQ(again.accountDataState(), QuvQonManager::VALID);
  QuvQonSsoToken token{};
  EXPECT_EQ(again.GetSsoToken(&token), 0);
  EXPECT_STREQ(token.token, "sso-token-1");
  EXPECT_EQ(again.CheckQonEnv(), 0);
}

TEST_F(UserDataTest, FoldersAre0700AndFiles0600WhateverTheUmask) {
  // Each pass first deletes both homes, so every folder is created afresh under that umask.
  for (mode_t mask : {mode_t(0), mode_t(077)}) {
    quvtest::Run("rm -rf '" + root_.Path("/user/home/10000003") + "' '" +
                 root_.Path("/system_data/priv/home/10000003") + "'");
    mode_t old = umask(mask);
    UserData data;
    SignedIn(data);
    umask(old);
    for (const char* dir :
         {"/system_data/priv/home/10000003", "/system_data/priv/home/10000003/qon",
          "/user/home/10000003", "/user/home/10000003/qon"}) {
      EXPECT_EQ(Mode(dir), unsigned(S_IFDIR | 0700)) << dir << " umask " << mask;
    }
    for (const char* file : {kAuthPath, kAccountPath}) {
      EXPECT_EQ(Mode(file), unsigned(S_IFREG | 0600)) << file << " umask " << mask;
    }
    // No temporary ".new" file is left after a successful write.
    EXPECT_EQ(Mode("/system_data/priv/home/10000003/qon/auth.dat.new"), 0u);
    // Clears the service binding so the next pass signs in from an unbound state.
    ASSERT_EQ(quvUserServiceSetQonAccountId(kUser, 0), 0);
  }
}

TEST_F(UserDataTest, ALinkAtTheFolderOrTheFileIsRemovedAndNothingIsWrittenThroughIt) {
  root_.MakeDir("/outside");
  root_.WriteFile("/outside/victim", "keep", 0644);
  root_.MakeDir("/system_data/priv/home/10000003");
  // The relative target climbs four levels from /system_data/priv/home/10000003 to the root, so
  // the qon folder points at /outside.
  ASSERT_EQ(quvtest::Run("ln -s ../../../../outside '" +
                         root_.Path("/system_data/priv/home/10000003/qon") + "'"),
            0);
  root_.MakeDir("/user/home/10000003/qon");
  // From /user/home/10000003/qon, four levels up also reach the root, so the account file points
  // at /outside/victim.
  ASSERT_EQ(quvtest::Run("ln -s ../../../../outside/victim '" + root_.Path(kAccountPath) + "'"), 0);

  UserData data;
  SignedIn(data);
  EXPECT_EQ(Mode("/system_data/priv/home/10000003/qon"), unsigned(S_IFDIR | 0700));
  EXPECT_EQ(Mode(kAuthPath), unsigned(S_IFREG | 0600));
  EXPECT_EQ(Mode(kAccountPath), unsigned(S_IFREG | 0600));
  // The link was replaced rather than followed: the outside file keeps its contents and no
  // auth.dat appears beside it.
  EXPECT_EQ(File("/outside/victim"), "keep");
  EXPECT_EQ(Mode("/outside/auth.dat"), 0u);

  // A link planted at "auth.dat" is neither read nor written through.
  root_.WriteFile("/outside/fake", std::string(1176, 'x'), 0644);
  // The auth link needs five levels because it sits one folder deeper, inside qon.
  ASSERT_EQ(quvtest::Run("rm '" + root_.Path(kAuthPath) +
                         "' && ln -s ../../../../../outside/fake '" + root_.Path(kAuthPath) + "'"),
            0);
  UserData again;
  ASSERT_EQ(again.Init(kUser), 0);
  EXPECT_EQ(again.ssoState(), QuvQonManager::NO_CACHED);
  // The planted link is treated as no file and removed, while the file it pointed to keeps its
  // 1176 'x' bytes.
  EXPECT_EQ(Mode(kAuthPath), 0u);
  EXPECT_EQ(File("/outside/fake"), std::string(1176, 'x'));
}

TEST_F(UserDataTest, AnOldAuthFileIsConvertedAndRemovedOnlyOnceTheNewOneIsWritten) {
  QuvQonManagerAuthData old{};
  snprintf(old.ssoToken.token, sizeof old.ssoToken.token, "old-token");
  old.ssoToken.expiry = NowPlusUs(60 * kMinuteUs);
  old.qonId = Id("olduser");
  // The secure home is a file: the new file cannot be written, the old one stays.
  root_.WriteFile("/system_data/priv/home/10000003", "not a folder", 0600);
  root_.WriteFile(kOldAuthPath, Bytes(old), 0600);
  {
    UserData data;
    // Init still succeeds; the old data is not used, so the state stays NO_CACHED and the old file
    // is kept for a later try.
    ASSERT_EQ(data.Init(kUser), 0);
    EXPECT_EQ(data.ssoState(), QuvQonManager::NO_CACHED);
    EXPECT_EQ(File(kOldAuthPath), Bytes(old));
  }
  ASSERT_EQ(quvtest::Run("rm '" + root_.Path("/system_data/priv/home/10000003") + "'"), 0);
  // The expected converted image is version 2, an empty environment, the token record (expiry
  // included) copied to 24, and the id at 1064.
  std::string expected(1176, '\0');
  expected[0] = 2;
  memcpy(&expected[24], &old.ssoToken, sizeof old.ssoToken);
  memcpy(&expected[1064], &old.qonId, sizeof old.qonId);
  {
    UserData data;
    ASSERT_EQ(data.Init(kUser), 0);
    EXPECT_EQ(Mode(kOldAuthPath), 0u);
    EXPECT_EQ(File(kAuthPath), expected);
    EXPECT_EQ(data.ssoState(), QuvQonManager::VALID);
    // The converted file carries no environment, so it does not match; signing in stays possible
    // anyway.
    EXPECT_EQ(data.CheckQonEnv(), QUV_QON_MANAGER_ERROR_ENV_MISMATCH);
    EXPECT_EQ(data.CanSignin(), 0);
  }

  // An older file beside an auth file (one whose removal a power cut undid, after a later token
  // was stored): the auth file is the later one and stays as it is; the older file goes.
  std::string later = expected;
  // Twelve bytes include the terminator, so only the token text differs from the converted image.
  memcpy(&later[24], "later-token", 12);
  root_.WriteFile(kAuthPath, later, 0600);
  root_.WriteFile(kOldAuthPath, Bytes(old), 0600);
  Registry(kAccount, kEnv);
  UserData data;
  ASSERT_EQ(data.Init(kUser), 0);
  // The older file is removed without being converted again, since the existing auth file is the
  // later one.
  EXPECT_EQ(Mode(kOldAuthPath), 0u);
  EXPECT_EQ(File(kAuthPath), later);
  QuvQonSsoToken token{};
  EXPECT_EQ(data.GetSsoToken(&token), 0);
  EXPECT_STREQ(token.token, "later-token");
}

// The older file converted at a start (acknowledged once the start returned), then a later token
// stored and acknowledged. Every disk that a power cut during that leaves (each folder's pending
// changes in every order) holds no older file once the conversion was acknowledged, and starts,
// and starts once more, with the later token once its store was acknowledged; the second start
// finds no older file. Before that a strict disk starts with the older token or the later one; the
// other models may also have split the rename of a write over the auth file (the file gone from
// its name, the new one still at "auth.dat.new"), which leaves no token.
TEST_F(UserDataTest, ALaterTokenSurvivesEveryPowerCutAfterTheConversion) {
  Registry(kAccount, kEnv);
  const QuvRtcTick expiry = NowPlusUs(60 * kMinuteUs);
  QuvQonManagerAuthData old{};
  old.ssoToken = Token("old-token", expiry);
  old.qonId = Id("alice");
  root_.WriteFile(kOldAuthPath, Bytes(old), 0600);
  // Maps not-signed-in to "(none)" and any other error code to "(<rc>)", so each start's outcome
  // becomes a comparable string.
  auto token = [](UserData& data) {
    QuvQonSsoToken t{};
    int32_t rc = data.GetSsoToken(&t);
    if (rc == QUV_QON_MANAGER_ERROR_NOT_SIGNED_IN) return std::string("(none)");
    return rc == 0 ? std::string(t.token) : "(" + std::to_string(rc) + ")";
  };

  // Records filesystem changes under the root; each Ack marks a point whose effects must survive a
  // cut taken after it.
  quvtest::PowerCut cut(root_.dir());
  {
    UserData data;
    ASSERT_EQ(data.Init(kUser), 0);
    // First acknowledgement: the conversion done by Init.
    cut.Ack();
    EXPECT_EQ(token(data), "old-token");
    QuvQonSsoToken later = Token("later-token", expiry);
    QuvQonId id = Id("alice");
    ASSERT_EQ(data.StoreSsoToken(&later, &id), 0);
    // Second acknowledgement: the later token's store.
    cut.Ack();
  }
  cut.Stop();

  // One state per cut point and per order of each folder's pending changes; st.acked counts the
  // acknowledgements that came before the cut.
  const std::vector<quvtest::PowerCut::State> states = cut.States(quvtest::PowerCut::kEveryOrder);
  std::vector<std::string> failures;
  int acked = 0;
  for (const quvtest::PowerCut::State& st : states) {
    std::string dir = (std::filesystem::temp_directory_path() / "quvcut.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the buffer of dir is written.
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    std::string why;
    ASSERT_TRUE(st.Build(dir, &why)) << why;
    platform::SetRoot(dir);
    auto olderStands = [&] {
      struct stat info {};
      return ::lstat((dir + kOldAuthPath).c_str(), &info) == 0;
    };
    // The strict model is recognised only by the suffix of st.what.
    const std::string kStrictTail = ", strict";
    const bool strict =
        st.what.size() >= kStrictTail.size() &&
        st.what.compare(st.what.size() - kStrictTail.size(), kStrictTail.size(), kStrictTail) == 0;
    std::string seen;
    if (st.acked >= 1 && olderStands()) {
      failures.push_back(st.what + " (acknowledged " + std::to_string(st.acked) +
                         "): the older file came back");
    }
    // A second start checks that the first one finished the cleanup: no older file may remain.
    for (int start = 1; start <= 2; ++start) {
      UserData data;
      const int32_t rc = data.Init(kUser);
      const std::string got = rc == 0 ? token(data) : "(Init " + std::to_string(rc) + ")";
      seen += " " + got;
      // Example: with acked 1 a non-strict state may give "old-token" or "(none)"; with acked 2
      // only "later-token" passes.
      const bool fine = got == "later-token" ||
                        (st.acked < 2 && (got == "old-token" || (!strict && got == "(none)")));
      if (!fine || (start == 2 && olderStands())) {
        failures.push_back(st.what + " (acknowledged " + std::to_string(st.acked) + "):" + seen +
                           (olderStands() ? ", the older file stands" : ""));
        // One report per state is enough; later starts would repeat the same failure.
        break;
      }
    }
    if (st.acked >= 2) ++acked;
    platform::SetRoot(root_.dir());
    quvtest::Run("rm -rf '" + dir + "'");
  }
  // Guards against a run in which no state fell after the final acknowledgement.
  EXPECT_GT(acked, 0);
  std::string text;
  for (const std::string& f : failures) text += "\n  " + f;
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << states.size()
                                << " states fail:" << text;
}

TEST_F(UserDataTest, AnOldFileOfAnotherLengthAndVersionCountsAsAbsentAndStays) {
  // 500 bytes with version 7 match neither the old layout nor the new one.
  std::string other(500, '\0');
  other[0] = 7;
  root_.WriteFile(kOldAuthPath, other, 0600);
  UserData data;
  ASSERT_EQ(data.Init(kUser), 0);
  EXPECT_EQ(File(kOldAuthPath), other);
  EXPECT_EQ(Mode(kAuthPath), 0u);
  EXPECT_EQ(data.ssoState(), QuvQonManager::NO_CACHED);

  // A missing auth file: nothing cached, no environment.
  QuvQonManagerQonEnv env{};
  // Without an auth file there is no environment to return, and no binding either.
  EXPECT_EQ(data.GetQonEnv(&env), QUV_QON_MANAGER_ERROR_NOT_BOUND);
  EXPECT_EQ(data.CheckQonEnv(), QUV_QON_MANAGER_ERROR_ENV_MISMATCH);
}

TEST_F(UserDataTest, ATokenCountsAsExpiredFromTenMinutesBeforeItsExpiry) {
  // ahead_us is how far past now the expiry lies, get is GetSsoToken's expected result, and after
  // is the state it leaves.
  struct Case {
    int64_t ahead_us;
    int32_t get;
    DataState after;
  } cases[] = {
      {10 * kMinuteUs, 0, QuvQonManager::VALID},
      {10 * kMinuteUs - 1, 1, QuvQonManager::EXPIRED},
      {60 * kMinuteUs, 0, QuvQonManager::VALID},
  };
  for (const Case& c : cases) {
    Registry(0, kEnv);
    UserData data;
    ASSERT_EQ(data.Init(kUser), 0);
    QuvQonFixedAccountInfo info = Record(kAccount, "alice");
    ASSERT_EQ(data.BindAccount(&info), 0);
    QuvQonSsoToken token = Token("t", NowPlusUs(c.ahead_us));
    QuvQonId id = Id("alice");
    ASSERT_EQ(data.StoreSsoToken(&token, &id), 0);
    // Exactly ten minutes ahead is still valid; one microsecond less returns 1 and moves the state
    // to EXPIRED.
    EXPECT_EQ(data.GetSsoToken(&token), c.get) << c.ahead_us;
    EXPECT_EQ(data.ssoState(), c.after) << c.ahead_us;
    EXPECT_EQ(data.checkSsoToken(), c.get == 0 ? 0 : QUV_QON_MANAGER_ERROR_NOT_SIGNED_IN);
    ASSERT_EQ(data.UnbindAccount(), 0);
  }
}

TEST_F(UserDataTest, AnUnreadableClockMakesAValidTokenUnusable) {
  UserData data;
  SignedIn(data);
  platform::hwclock::SetValid(false);
  QuvQonSsoToken token{};
  EXPECT_EQ(data.GetSsoToken(&token), 1);
  EXPECT_EQ(data.checkSsoToken(), QUV_QON_MANAGER_ERROR_NOT_SIGNED_IN);
  EXPECT_EQ(data.ssoState(), QuvQonManager::VALID);
  EXPECT_EQ(data.StoreTicket("t", 1), QUV_QON_MANAGER_ERROR_NOT_SIGNED_IN);
  platform::hwclock::SetValid(true);
  EXPECT_EQ(data.GetSsoToken(&token), 0);
}

TEST_F(UserDataTest, TicketSizesAndBuffers) {
  UserData data;
  SignedIn(data);
  std::string big(1537, 't');
  // 1536 bytes is the largest ticket accepted; 1537 is refused and caches nothing.
  EXPECT_EQ(data.StoreTicket(big.data(), 1537), QUV_QON_MANAGER_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(data.ticketState(), QuvQonManager::NO_CACHED);
  EXPECT_EQ(data.StoreTicket(big.data(), 1536), 0);
  EXPECT_EQ(data.StoreTicket(nullptr, 1), QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);

  // A real ticket that expires in an hour.
  quvtest::TicketFields fields;
  QuvRtcTick now = NowPlusUs(0);
  // The expiry is in milliseconds counted from the 1970 tick, plus 3,600,000 ms, which is one
  // hour.
  fields.expires = (now - QUV_RTC_TICK_1970) / 1000 + 60 * 60 * 1000;
  std::string ticket = quvtest::BuildTicket(quvtest::TicketVersion::k30, fields);
  ASSERT_EQ(data.StoreTicket(ticket.data(), uint32_t(ticket.size())), 0);

  uint32_t size = 0;
  // With a zero length and no buffer, only the needed size is reported.
  EXPECT_EQ(data.GetTicket(0, &size, nullptr), 0);
  EXPECT_EQ(size, ticket.size());
  std::string buf(ticket.size() - 1, '\0');
  size = 0;
  // A buffer one byte short is refused, but the needed size is still written.
  EXPECT_EQ(data.GetTicket(uint32_t(buf.size()), &size, buf.data()),
            QUV_QON_MANAGER_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, ticket.size());
  buf.assign(ticket.size(), '\0');
  EXPECT_EQ(data.GetTicket(uint32_t(buf.size()), &size, buf.data()), 0);
  EXPECT_EQ(buf, ticket);

  // The unparsable 1536 bytes, or a ticket within ten minutes of its end: fetch a new one.
  fields.expires = (now - QUV_RTC_TICK_1970) / 1000 + 10 * 60 * 1000 - 1;
  for (const std::string& t :
       {big.substr(0, 1536), quvtest::BuildTicket(quvtest::TicketVersion::k30, fields)}) {
    ASSERT_EQ(data.StoreTicket(t.data(), uint32_t(t.size())), 0);
    // Both an unparsable ticket and a nearly expired one return 2 and drop the ticket to
    // NO_CACHED.
    EXPECT_EQ(data.GetTicket(uint32_t(buf.size()), &size, buf.data()), 2);
    EXPECT_EQ(data.ticketState(), QuvQonManager::NO_CACHED);
  }
}

TEST_F(UserDataTest, AnEqualAccountRecordWritesNothing) {
  UserData data;
  SignedIn(data);
  QuvQonFixedAccountInfo info = Record(kAccount, "alice");
  // An identical record is not rewritten and does not promote NO_CACHED to VALID.
  for (DataState state : {QuvQonManager::VALID, QuvQonManager::NO_CACHED}) {
    data.changeAccountDataState(state);
    // The durable log captures every durable write, so an empty log proves nothing reached the
    // disk.
    platform::durable::StartLog();
    EXPECT_EQ(data.StoreAccountData(&info), 0);
    EXPECT_TRUE(platform::durable::StopLog().empty());
    EXPECT_EQ(data.accountDataState(), state);
  }
  // A changed one is written and becomes VALID.
  info.birthDay = 9;
  platform::durable::StartLog();
  EXPECT_EQ(data.StoreAccountData(&info), 0);
  EXPECT_FALSE(platform::durable::StopLog().empty());
  EXPECT_EQ(data.accountDataState(), QuvQonManager::VALID);
  EXPECT_EQ(File(kAccountPath).substr(8, 120), Bytes(info));
}

TEST_F(UserDataTest, BindingTwiceIsRefusedAndChangesNothing) {
  UserData data;
  SignedIn(data);
  QuvQonFixedAccountInfo other = Record(0x99, "bob");
  std::string before = File(kAccountPath);
  // Rebinding to another account is refused before anything is written, so the file and the
  // sign-in state stay as they were.
  EXPECT_EQ(data.BindAccount(&other), QUV_QON_MANAGER_ERROR_ALREADY_BOUND);
  EXPECT_EQ(data.BindAccount(nullptr), QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  uint64_t id = 0;
  EXPECT_EQ(data.GetAccountId(&id), 0);
  EXPECT_EQ(id, kAccount);
  EXPECT_EQ(data.CheckAccountId(&id), 0);
  uint64_t wrong = 0x99;
  EXPECT_EQ(data.CheckAccountId(&wrong), QUV_QON_MANAGER_ERROR_ACCOUNT_ID_DIFFERS);
  EXPECT_EQ(File(kAccountPath), before);
  EXPECT_EQ(data.ssoState(), QuvQonManager::VALID);
}

TEST_F(UserDataTest, DestroyingAnExpiredTokenKeepsTheAccessTokenAndTicket) {
  UserData data;
  SignedIn(data);
  QuvQonAccessToken access{};
  snprintf(access.token, sizeof access.token, "access");
  access.expiry = NowPlusUs(60 * kMinuteUs);
  QuvQonFixedAccountInfo info = Record(kAccount, "alice");
  ASSERT_EQ(data.StoreVyrToken(&access, nullptr, &info, nullptr, nullptr), 0);
  ASSERT_EQ(data.StoreTicket("ticket", 6), 0);

  data.changeSsoState(QuvQonManager::EXPIRED);
  EXPECT_EQ(data.DestroySsoToken(), 0);
  EXPECT_EQ(data.ssoState(), QuvQonManager::NO_CACHED);
  EXPECT_EQ(data.accessTokenState(), QuvQonManager::VALID);
  EXPECT_EQ(data.ticketState(), QuvQonManager::VALID);
  // The token is gone from the file; environment and id stay.
  std::string auth = File(kAuthPath);
  EXPECT_EQ(auth.substr(24, 1040), std::string(1040, '\0'));
  EXPECT_EQ(std::string(auth.data() + 4, 2), "np");

  // With a valid token the dependents go with it.
  QuvQonSsoToken token = Token("t2", NowPlusUs(60 * kMinuteUs));
  QuvQonId id = Id("alice");
  ASSERT_EQ(data.StoreSsoToken(&token, &id), 0);
  EXPECT_EQ(data.DestroySsoToken(), 0);
  EXPECT_EQ(data.accessTokenState(), QuvQonManager::NO_CACHED);
  EXPECT_EQ(data.ticketState(), QuvQonManager::NO_CACHED);
}

// A folder planted at "<file>.new" makes every rewrite of that file fail.
TEST_F(UserDataTest, AFailedWriteIsReportedTheOldFileStaysAndTheStoreIsUndone) {
  const int32_t kExists = kQuvKernelErrorBase + 17;  // EEXIST
  UserData data;
  SignedIn(data);
  std::string auth = File(kAuthPath);
  root_.MakeDir(std::string(kAuthPath) + ".new");
  QuvQonSsoToken token = Token("sso-token-2", NowPlusUs(60 * kMinuteUs));
  QuvQonId id = Id("alice");
  // A failed token store reports the write error, drops the in-memory token, and leaves the file
  // as it was.
  EXPECT_EQ(data.StoreSsoToken(&token, &id), kExists);
  EXPECT_EQ(data.ssoState(), QuvQonManager::NO_CACHED);
  EXPECT_EQ(data.GetSsoToken(&token), QUV_QON_MANAGER_ERROR_NOT_SIGNED_IN);
  EXPECT_EQ(File(kAuthPath), auth);

  // The account record: a VALID one is reset to its account id alone.
  root_.MakeDir(std::string(kAccountPath) + ".new");
  std::string account = File(kAccountPath);
  QuvQonFixedAccountInfo info = Record(kAccount, "alice");
  info.birthDay = 3;
  EXPECT_EQ(data.StoreAccountData(&info), kExists);
  EXPECT_EQ(data.accountDataState(), QuvQonManager::NO_CACHED);
  EXPECT_EQ(File(kAccountPath), account);
  QuvQonFixedAccountInfo out{};
  // After the reset only the account id can be read; the other fields come back empty.
  EXPECT_EQ(data.GetFixedAccountInfo(&out, false), 0);
  EXPECT_EQ(out.accountId, kAccount);
  EXPECT_STREQ(out.mAccountId, "");

  // A binding that cannot be written is undone.
  ASSERT_EQ(data.UnbindAccount(), 0);
  // The service binding made before the failed write is cleared again.
  EXPECT_EQ(data.BindAccount(&info), kExists);
  uint64_t bound = 1;
  ASSERT_EQ(quvUserServiceGetQonAccountId(kUser, &bound), 0);
  EXPECT_EQ(bound, 0u);
  EXPECT_EQ(data.GetAccountId(&bound), QUV_QON_MANAGER_ERROR_NOT_BOUND);
  // The rollback is done through UnbindAccount, which logs the sign-in state at that moment.
  EXPECT_TRUE(log_.Contains("[QonMgrUserData\t] UnbindAccount() called(m_ssoState=0)"))
      << log_.Text();
}

TEST_F(UserDataTest, AccountFileRecordsThatDoNotCount) {
  struct Case {
    const char* name;
    // in_file is the account id written into the account file; state is the state that Init is
    // expected to give it.
    uint64_t service;  // the account id the user service reports
    uint64_t in_file;
    DataState state;
  } cases[] = {
      {"account id 0", kAccount, 0, QuvQonManager::NO_CACHED},
      {"another account", kAccount, 0x99, QuvQonManager::NO_CACHED},
      {"the same account", kAccount, kAccount, QuvQonManager::VALID},
  };
  for (const Case& c : cases) {
    Registry(c.service, kEnv);
    QuvQonManagerAccountData image{};
    image.version = 1;
    // An account file only counts if its id is non-zero and equals the id the service reports.
    image.info = Record(c.in_file, "stale");
    root_.WriteFile(kAccountPath, Bytes(image), 0600);
    UserData data;
    ASSERT_EQ(data.Init(kUser), 0);
    EXPECT_EQ(data.accountDataState(), c.state) << c.name;
    QuvQonFixedAccountInfo out{};
    EXPECT_EQ(data.GetFixedAccountInfo(&out, false), 0) << c.name;
    EXPECT_EQ(out.accountId, kAccount) << c.name;
    if (c.state == QuvQonManager::NO_CACHED) {
      EXPECT_STREQ(out.mAccountId, "") << c.name;
      // Asking for a record that must carry its mAccountId fails while only the id is known.
      EXPECT_EQ(data.GetFixedAccountInfo(&out, true), QUV_QON_MANAGER_ERROR_NO_MACCOUNT_ID);
    }
  }
}

// Stops the child after each durable step, so that a crash there can be looked at.
void StepPoint(platform::durable::Step step, const std::string&, bool done, int) {
  // Each completed durable step becomes a named point, so the nth occurrence of "sync", "close",
  // "rename" or "syncdir" can be the kill point.
  if (done) quvtest::CrashChild::Point(platform::durable::StepName(step));
}

// Tokens stored one after another: "tok-<n>".
void StoreTokens(UserData& data, QuvRtcTick expiry) {
  QuvQonId id = Id("alice");
  // Runs until the child is killed; Ack(g) follows each store that returned, so LastAck is the
  // last token known to be written.
  for (uint64_t g = 1;; ++g) {
    std::string text = "tok-" + std::to_string(g);
    QuvQonSsoToken token{};
    snprintf(token.token, sizeof token.token, "%s", text.c_str());
    token.expiry = expiry;
    if (data.StoreSsoToken(&token, &id) != 0) quvtest::CrashChild::Fail("store failed");
    quvtest::CrashChild::Ack(g);
  }
}

TEST_F(UserDataTest, ACrashLeavesTheOldOrTheNewAuthFileWhole) {
  UserData data;
  SignedIn(data);
  const QuvRtcTick expiry = NowPlusUs(60 * kMinuteUs);
  auto token_in_file = [&] {
    std::string auth = File(kAuthPath);
    // A file of any other length counts as torn; the token is read as a C string from offset 24.
    return auth.size() == 1176 ? std::string(auth.data() + 24) : std::string("(torn)");
  };
  std::string before;
  auto check = [&](const quvtest::CrashResult& r, const std::string& what) {
    ASSERT_TRUE(r.Crashed()) << what << " " << r.failure;
    std::string auth = File(kAuthPath);
    ASSERT_EQ(auth.size(), 1176u) << what;
    std::string token(auth.data() + 24);
    uint64_t last = r.LastAck();
    // With no acknowledgement the file must still hold the token from before the run; otherwise it
    // holds the acknowledged token or the one after it.
    std::string acked = last == 0 ? before : "tok-" + std::to_string(last);
    std::string next = "tok-" + std::to_string(last + 1);
    EXPECT_TRUE(token == acked || token == next) << what << ": " << token << " after " << last;
    // A crash must not disturb the environment stored at offset 4.
    EXPECT_EQ(std::string(auth.data() + 4, 2), "np") << what;
  };
  for (const char* step : {"sync", "close", "rename", "syncdir"}) {
    for (int nth = 1; nth <= 4; ++nth) {
      before = token_in_file();
      auto r = quvtest::CrashChild::KillAt(
          [&] {
            platform::durable::SetStepHook(StepPoint);
            StoreTokens(data, expiry);
          },
          step, nth);
      EXPECT_TRUE(r.reached) << step << " " << nth;
      check(r, std::string(step) + " " + std::to_string(nth));
    }
  }
  // A fixed seed makes the 50 delays of 0 to 20000 microseconds the same in every run.
  std::mt19937 random(62);
  std::uniform_int_distribution<int64_t> delay(0, 20000);
  for (int i = 0; i < 50; ++i) {
    int64_t us = delay(random);
    before = token_in_file();
    check(quvtest::CrashChild::KillAfter([&] { StoreTokens(data, expiry); }, us),
          "after " + std::to_string(us) + " us");
  }
}

}  // namespace
