// What a user's credential cache makes of what someone else planted where it keeps its files: a
// FIFO, a folder or a link at a file, a link at the home, a "qon" folder open to all or of another
// user, and records whose texts have no end. Nothing planted is followed, waited on, written
// through or handed out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "qon/manager/qon_manager_test_fixture.h"
#include "qon/manager/user_data.h"

namespace {

using QuvQonManager::UserData;
using namespace quvtest_qon;

constexpr const char kSecureHome[] = "/system_data/priv/home/10000003";
constexpr const char kHome[] = "/user/home/10000003";
constexpr const char kSecureQon[] = "/system_data/priv/home/10000003/qon";

class UserDataPlantedTest : public UserFixture {
 protected:
  // An "auth.dat" image: the environment, a token for an hour, the id.
  static QuvQonManagerAuthDataV2 AuthImage(const char* token, const char* handle) {
    QuvQonManagerAuthDataV2 image{};
    image.version = 2;
    std::memcpy(image.env.name, kEnv, sizeof kEnv);
    snprintf(image.ssoToken.token, sizeof image.ssoToken.token, "%s", token);
    image.ssoToken.expiry = NowPlusUs(60 * kMinuteUs);
    image.qonId = Id(handle);
    return image;
  }
  // Init on a thread of its own: true when it returned while nobody opened the FIFOs for writing
  // (a bound only as a guard against a hang; then the FIFOs are opened so that it ends).
  bool InitWithoutWaiting(UserData& data, const std::vector<std::string>& fifos) {
    std::packaged_task<int32_t()> init([&] { return data.Init(kUser); });
    std::future<int32_t> done = init.get_future();
    std::thread runner(std::move(init));
    bool returned = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!returned) {
      for (const std::string& fifo : fifos) {
        int fd = open(root_.Path(fifo).c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
      }
    }
    runner.join();
    EXPECT_EQ(done.get(), 0);
    return returned;
  }
  void Plant(const std::string& command) { ASSERT_EQ(quvtest::Run(command), 0) << command; }
  std::string Host(const char* device_path) { return "'" + root_.Path(device_path) + "'"; }
  unsigned Owner(const char* device_path) {
    struct stat st {};
    return lstat(root_.Path(device_path).c_str(), &st) == 0 ? unsigned(st.st_uid) : ~0u;
  }
};

// A FIFO or a folder where a file is read: the cache starts at once without it, as with a missing
// file, and what is there stays as it was.
TEST_F(UserDataPlantedTest, WhatIsNotARegularFileReadsAsMissingAndIsNeverWaitedOn) {
  {
    UserData data;
    SignedIn(data);
  }
  struct Case {
    const char* name;
    const char* path;
    const char* plant;  // "fifo" or "folder"
    bool tokenCached, recordCached;
  } cases[] = {
      {"a FIFO at auth.dat", kAuthPath, "fifo", false, true},
      {"a FIFO at account.dat", kAccountPath, "fifo", true, false},
      {"a folder at auth.dat", kAuthPath, "folder", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string keep = File(c.path);
    Plant("mv " + Host(c.path) + " " + Host(c.path) + ".keep");
    Plant(std::string(c.plant) == "fifo" ? "mkfifo " + Host(c.path) : "mkdir " + Host(c.path));
    UserData data;
    EXPECT_TRUE(InitWithoutWaiting(data, {c.path})) << "the start waited on the FIFO";
    EXPECT_EQ(data.ssoState() == QuvQonManager::VALID, c.tokenCached);
    EXPECT_EQ(data.accountDataState() == QuvQonManager::VALID, c.recordCached);
    EXPECT_EQ(Mode(c.path) & S_IFMT, std::string(c.plant) == "fifo" ? S_IFIFO : S_IFDIR);
    Plant("rm -r " + Host(c.path) + " && mv " + Host(c.path) + ".keep " + Host(c.path));
    EXPECT_EQ(File(c.path), keep);
  }
}

// A FIFO that someone keeps open and has filled with a token of their own: nothing is read from
// it.
TEST_F(UserDataPlantedTest, AFedFifoIsNotRead) {
  {
    UserData data;
    SignedIn(data);
  }
  QuvQonManagerAuthDataV2 planted = AuthImage("planted-token", "alice");
  Plant("rm " + Host(kAuthPath) + " && mkfifo " + Host(kAuthPath));
  int feeder = open(root_.Path(kAuthPath).c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(feeder, 0);
  ASSERT_EQ(write(feeder, &planted, sizeof planted), ssize_t(sizeof planted));
  UserData data;
  EXPECT_TRUE(InitWithoutWaiting(data, {}));
  EXPECT_EQ(data.ssoState(), QuvQonManager::NO_CACHED) << "the FIFO's token was taken";
  close(feeder);
}

// A link planted at a home: neither read nor written through; the home becomes a folder of its
// own.
TEST_F(UserDataPlantedTest, ALinkAtAHomeIsNeverFollowed) {
  root_.MakeDir("/outside");
  // What the link would lead to: a token and a record the user never had.
  QuvQonManagerAuthDataV2 planted = AuthImage("planted-token", "mallory");
  root_.WriteFile("/outside/qon/auth.dat", Bytes(planted), 0600);
  QuvQonManagerAccountData plantedRecord{};
  plantedRecord.version = 1;
  plantedRecord.info = Record(kAccount, "mallory");
  root_.WriteFile("/outside/qon/account.dat", Bytes(plantedRecord), 0600);
  const std::string before = quvtest::Capture("cd " + Host("/outside") + " && ls -lR --full-time");
  Registry(kAccount, kEnv);
  for (const char* home : {kSecureHome, kHome}) {
    Plant("rm -rf " + Host(home) + " && ln -s " + Host("/outside") + " " + Host(home));
  }
  UserData data;
  ASSERT_EQ(data.Init(kUser), 0);
  EXPECT_EQ(data.ssoState(), QuvQonManager::NO_CACHED) << "the planted token was read";
  EXPECT_EQ(data.accountDataState(), QuvQonManager::NO_CACHED) << "the planted record was read";
  QuvQonSsoToken token = Token("sso-token-1", NowPlusUs(60 * kMinuteUs));
  QuvQonId id = Id("alice");
  ASSERT_EQ(data.StoreSsoToken(&token, &id), 0);
  QuvQonFixedAccountInfo info = Record(kAccount, "alice");
  info.birthDay = 7;
  ASSERT_EQ(data.StoreAccountData(&info), 0);

  EXPECT_EQ(quvtest::Capture("cd " + Host("/outside") + " && ls -lR --full-time"), before)
      << "written through the link";
  EXPECT_EQ(File("/outside/qon/auth.dat"), Bytes(planted));
  for (const char* home : {kSecureHome, kHome}) {
    EXPECT_EQ(Mode(home), unsigned(S_IFDIR | 0700)) << home;
  }
  EXPECT_EQ(std::string(File(kAuthPath).data() + 24), "sso-token-1");
  EXPECT_EQ(File(kAccountPath).substr(8, 120), Bytes(info));
}

// A "qon" folder open to all is this process's own: it is kept, with its files, and closed to
// others. One of another user is planted: nothing in it is read, it goes with everything in it,
// and the folder made anew is this process's.
TEST_F(UserDataPlantedTest, AQonFolderIsOnlyEverThisProcesssOwnAndClosed) {
  {
    UserData data;
    SignedIn(data);
  }
  Plant("chmod 0777 " + Host(kSecureQon));
  {
    UserData data;
    ASSERT_EQ(data.Init(kUser), 0);
    EXPECT_EQ(Mode(kSecureQon), unsigned(S_IFDIR | 0700));
    EXPECT_EQ(data.ssoState(), QuvQonManager::VALID) << "the own folder's token is kept";
  }

  Plant("mkdir " + Host(kSecureQon) + "/sub && ln -s " + Host("/outside") + " " + Host(kSecureQon) +
        "/sub/link && chown -R 4242:4242 " + Host(kSecureQon));
  root_.MakeDir("/outside");
  root_.WriteFile("/outside/victim", "keep", 0644);
  ASSERT_EQ(Owner(kSecureQon), 4242u);
  UserData data;
  ASSERT_EQ(data.Init(kUser), 0);
  EXPECT_EQ(data.ssoState(), QuvQonManager::NO_CACHED) << "a token read from a planted folder";
  EXPECT_EQ(Mode(kSecureQon), 0u) << "the planted folder stays";
  EXPECT_EQ(File("/outside/victim"), "keep");
  QuvQonSsoToken token = Token("sso-token-2", NowPlusUs(60 * kMinuteUs));
  QuvQonId id = Id("alice");
  ASSERT_EQ(data.StoreSsoToken(&token, &id), 0);
  EXPECT_EQ(Mode(kSecureQon), unsigned(S_IFDIR | 0700));
  EXPECT_EQ(Owner(kSecureQon), unsigned(geteuid()));
  EXPECT_EQ(Owner(kAuthPath), unsigned(geteuid()));
}

// Records whose texts run to the end of their fields are corrupt: refused, as a missing file, so
// that no text goes out without its end. An older auth file is still converted.
TEST_F(UserDataPlantedTest, RecordsWhoseTextsHaveNoEndAreRefused) {
  Registry(kAccount, kEnv);
  QuvQonFixedAccountInfo good = Record(kAccount, "alice");
  struct Case {
    const char* name;
    void (*spoil)(QuvQonFixedAccountInfo&);
  } accountCases[] = {
      {"the master account id",
       [](QuvQonFixedAccountInfo& r) { std::memset(r.mAccountId, 'M', sizeof r.mAccountId); }},
      {"the online id",
       [](QuvQonFixedAccountInfo& r) {
         std::memset(r.id.handle.data, 'O', sizeof r.id.handle.data);
         r.id.handle.term = 'T';
       }},
  };
  for (const Case& c : accountCases) {
    SCOPED_TRACE(c.name);
    QuvQonManagerAccountData image{};
    image.version = 1;
    image.info = good;
    c.spoil(image.info);
    root_.WriteFile(kAccountPath, Bytes(image), 0600);
    UserData data;
    ASSERT_EQ(data.Init(kUser), 0);
    EXPECT_EQ(data.accountDataState(), QuvQonManager::NO_CACHED);
    QuvQonFixedAccountInfo out{};
    EXPECT_EQ(data.GetFixedAccountInfo(&out, false), 0);
    EXPECT_EQ(out.id.handle.term, '\0');
    EXPECT_NE(std::memchr(out.mAccountId, '\0', sizeof out.mAccountId), nullptr);
    EXPECT_EQ(out.accountId, kAccount);
  }
  // A sound record of the same shape is taken.
  QuvQonManagerAccountData image{};
  image.version = 1;
  image.info = good;
  std::memset(image.info.mAccountId, 'M', sizeof image.info.mAccountId - 1);
  std::memset(image.info.id.handle.data, 'O', sizeof image.info.id.handle.data);
  root_.WriteFile(kAccountPath, Bytes(image), 0600);
  {
    UserData data;
    ASSERT_EQ(data.Init(kUser), 0);
    EXPECT_EQ(data.accountDataState(), QuvQonManager::VALID);
  }

  // The auth file's id: the token that came with it is not taken either.
  QuvQonManagerAuthDataV2 auth = AuthImage("sso-token-3", "alice");
  for (char term : {'T', '\0'}) {
    auth.qonId.handle.term = term;
    root_.WriteFile(kAuthPath, Bytes(auth), 0600);
    UserData data;
    ASSERT_EQ(data.Init(kUser), 0);
    EXPECT_EQ(data.ssoState() == QuvQonManager::VALID, term == '\0') << int(term);
  }
  // An older file is converted as it is, and what it gives is refused the same way.
  QuvQonManagerAuthData old{};
  old.ssoToken = auth.ssoToken;
  old.qonId = auth.qonId;
  old.qonId.handle.term = 'T';
  Plant("rm " + Host(kAuthPath));
  root_.WriteFile(kOldAuthPath, Bytes(old), 0600);
  UserData data;
  ASSERT_EQ(data.Init(kUser), 0);
  EXPECT_EQ(Mode(kOldAuthPath), 0u) << "converted";
  EXPECT_EQ(File(kAuthPath).substr(1064, 36), Bytes(old.qonId));
  EXPECT_EQ(data.ssoState(), QuvQonManager::NO_CACHED);
}

}  // namespace
