// What a user's credential cache makes of what someone else planted where it keeps its files: a
// FIFO, a folder or a link at a file, a link at the home, a "qon" folder open to all, other users'
// entries at a home or its "qon", and records whose texts have no end. Nothing planted is
// followed, waited on, written through or handed out, and nothing of another user's is removed
// or adopted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "qon/manager/qon_manager_test_fixture.h"
#include "qon/manager/user_data.h"
#include "tests/support/other_user.h"
#include "tests/support/planted.h"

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

// A "qon" folder of the daemon's own that is open to all is closed: it is kept, with its files.
TEST_F(UserDataPlantedTest, AQonFolderOfTheDaemonsOwnOpenToAllIsClosed) {
  {
    UserData data;
    SignedIn(data);
  }
  Plant("chmod 0777 " + Host(kSecureQon));
  UserData data;
  ASSERT_EQ(data.Init(kUser), 0);
  EXPECT_EQ(Mode(kSecureQon), unsigned(S_IFDIR | 0700));
  EXPECT_EQ(data.ssoState(), QuvQonManager::VALID) << "the own folder's token is kept";
}

// Another user's entry where the cache keeps its files, with "/user/home" shared (root's 01777,
// as on a console where users make their own folders there): B's link, folder or file at the
// home's name (B came first), B's "qon" in a home, a home that others may write, a "qon" that A
// renamed in from B's folder in a home of A's, B's "qon" in the secure home. Each is refused with
// a log line naming it and stays as it stands, whatever B keeps there (letters, a record of an
// account the user never had, links): nothing is read, written, removed or adopted. The cache
// starts all the same (a missing file, as the cache's failures go) and keeps what its other home
// holds; the store that needs the refused folder fails with its kernel code.
TEST_F(UserDataPlantedTest, AnotherUsersEntriesWhereTheCacheKeepsItsFilesStayAndAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  using quvtest::MakeFolder;
  using quvtest::MakeLink;
  using quvtest::WriteNewFile;
  constexpr uid_t kB = quvtest::kOtherUser;
  constexpr uid_t kA = quvtest::kOtherUser + 1;
  ASSERT_EQ(chmod(root_.dir().c_str(), 0755), 0);
  root_.MakeDir("/outside");
  root_.WriteFile("/outside/victim", "keep", 0644);
  Registry(kAccount, kEnv);
  QuvQonManagerAccountData record{};
  record.version = 1;
  record.info = Record(kAccount, "mallory");
  const std::string recordBytes = Bytes(record);
  const std::string tokenBytes = Bytes(AuthImage("planted-token", "mallory"));
  const auto as = [](uid_t user, const std::function<int()>& step) {
    ASSERT_EQ(quvtest::RunAs(user, step), 0) << "a step of user " << user << " failed";
  };
  const auto host = [&](const std::string& device_path) { return root_.Path(device_path); };
  const auto give = [&](const char* device_path, uid_t user) {
    Plant("chown -hR " + std::to_string(user) + ":" + std::to_string(user) + " " +
          Host(device_path));
  };
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string refused;  // the folder named in the log line
  } cases[] = {
      {"B's link at the home",
       [&] {
         as(kB, [&] {
           return MakeFolder(host("/user/bdata/qon")) ||
                  WriteNewFile(host("/user/bdata/qon/account.dat"), recordBytes) ||
                  MakeLink(host("/user/bdata"), host(kHome));
         });
       },
       kHome},
      {"B's empty folder at the home", [&] { as(kB, [&] { return MakeFolder(host(kHome)); }); },
       kHome},
      {"B's folder at the home, with \"qon/letters.txt\" and a record",
       [&] {
         as(kB, [&] {
           return MakeFolder(host(kHome)) || MakeFolder(host(kHome) + "/qon") ||
                  WriteNewFile(host(kHome) + "/qon/letters.txt", "B's letters") ||
                  WriteNewFile(host(kHome) + "/qon/account.dat", recordBytes);
         });
       },
       kHome},
      {"B's file at the home", [&] { as(kB, [&] { return WriteNewFile(host(kHome), "B's"); }); },
       kHome},
      {"B's \"qon\" in a home of root's",
       [&] {
         root_.MakeDir(kHome);
         root_.WriteFile(std::string(kHome) + "/qon/letters.txt", "B's letters", 0600);
         root_.WriteFile(kAccountPath, recordBytes, 0600);
         Plant("ln -s " + Host("/outside") + " " + Host(kHome) + "/qon/folder.link");
         give("/user/home/10000003/qon", kB);
       },
       std::string(kHome) + "/qon"},
      {"a home of root's shared for its sticky bit, with B's letters",
       [&] {
         root_.MakeDir(kHome);
         Plant("chmod 01777 " + Host(kHome));
         as(kB, [&] { return WriteNewFile(host(kHome) + "/letters.txt", "B's letters"); });
       },
       kHome},
      {"a \"qon\" that A renamed in from B's folder, in a home of A's",
       [&] {
         as(kA, [&] { return MakeFolder(host(kHome), 0777) || chmod(host(kHome).c_str(), 0777); });
         as(kB, [&] {
           return MakeFolder(host(kHome) + "/bsub") ||
                  WriteNewFile(host(kHome) + "/bsub/letters.txt", "B's letters", 0600) ||
                  WriteNewFile(host(kHome) + "/bsub/account.dat", recordBytes, 0600);
         });
         as(kA, [&] {
           return rename((host(kHome) + "/bsub").c_str(), (host(kHome) + "/qon").c_str());
         });
       },
       kHome},
      {"B's \"qon\" in the secure home, with a token and a link",
       [&] {
         root_.WriteFile(kAuthPath, tokenBytes, 0600);
         Plant("ln -s " + Host("/outside") + " " + Host(kSecureQon) + "/folder.link");
         give(kSecureQon, kB);
       },
       kSecureQon},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Plant("rm -rf " + Host("/user/home") + " " + Host("/user/bdata") + " " + Host(kSecureHome));
    root_.MakeDir("/user/home");
    Plant("chmod 01777 " + Host("/user/home"));
    root_.MakeDir("/user/bdata");
    give("/user/bdata", kB);
    c.plant();
    const bool secure = c.refused == kSecureQon;
    // Where the refused folder is, and where the cache keeps its other file.
    const std::string refusedArea = host(secure ? "/system_data" : "/user");
    const std::string before = quvtest::TreeListing(refusedArea);
    const std::string outside = quvtest::TreeListing(host("/outside"));
    const std::string otherArea = quvtest::TreeListing(host(secure ? "/user" : "/system_data"));
    log_.Clear();

    UserData data;
    ASSERT_EQ(data.Init(kUser), 0);
    EXPECT_EQ(data.ssoState(), QuvQonManager::NO_CACHED) << "a token read";
    EXPECT_EQ(data.accountDataState(), QuvQonManager::NO_CACHED) << "a record read";
    QuvQonFixedAccountInfo out{};
    EXPECT_EQ(data.GetFixedAccountInfo(&out, false), 0);
    EXPECT_STRNE(out.id.handle.data, "mallory");
    EXPECT_TRUE(log_.Contains("folder " + c.refused +
                              " refused: another user owns it or others can write it"))
        << log_.Text();
    EXPECT_EQ(quvtest::TreeListing(host(secure ? "/user" : "/system_data")), otherArea)
        << "the start changed the other home";

    // The store that needs the refused folder fails; the other keeps its file, read back.
    QuvQonSsoToken token = Token("sso-token-1", NowPlusUs(60 * kMinuteUs));
    QuvQonId id = Id("alice");
    QuvQonFixedAccountInfo info = Record(kAccount, "alice");
    EXPECT_EQ(data.StoreSsoToken(&token, &id), secure ? kQuvKernelErrorPerm : 0);
    EXPECT_EQ(data.StoreAccountData(&info), secure ? 0 : kQuvKernelErrorPerm);
    UserData again;
    ASSERT_EQ(again.Init(kUser), 0);
    EXPECT_EQ(again.ssoState(), secure ? QuvQonManager::NO_CACHED : QuvQonManager::VALID);
    EXPECT_EQ(again.accountDataState(), secure ? QuvQonManager::VALID : QuvQonManager::NO_CACHED);

    // Every entry of the other users keeps its place, owner, mode and bytes.
    EXPECT_EQ(quvtest::TreeListing(refusedArea), before);
    EXPECT_EQ(quvtest::TreeListing(host("/outside")), outside);
  }
}

// A home in a shared "/user/home" that the daemon made itself is its own: root's, 0700, closed to
// others; the cache keeps and reads its files there as in a home of the default root.
TEST_F(UserDataPlantedTest, AHomeMadeInASharedParentKeepsTheCache) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(chmod(root_.dir().c_str(), 0755), 0);
  Plant("chmod 01777 " + Host("/user/home"));
  {
    UserData data;
    SignedIn(data);
    QuvQonFixedAccountInfo info = Record(kAccount, "alice");
    info.birthDay = 7;
    ASSERT_EQ(data.StoreAccountData(&info), 0);
  }
  for (const char* folder : {kHome, "/user/home/10000003/qon"}) {
    EXPECT_EQ(Mode(folder), unsigned(S_IFDIR | 0700)) << folder;
    EXPECT_EQ(Owner(folder), unsigned(geteuid())) << folder;
  }
  EXPECT_EQ(quvtest::RunAs(
                quvtest::kOtherUser,
                [&] { return open(root_.Path(kAccountPath).c_str(), O_RDONLY) < 0 ? errno : 0; }),
            EACCES);
  UserData data;
  ASSERT_EQ(data.Init(kUser), 0);
  EXPECT_EQ(data.ssoState(), QuvQonManager::VALID);
  EXPECT_EQ(data.accountDataState(), QuvQonManager::VALID);
  QuvQonFixedAccountInfo out{};
  EXPECT_EQ(data.GetFixedAccountInfo(&out, true), 0);
  EXPECT_EQ(out.birthDay, 7);
  EXPECT_FALSE(log_.Contains("refused")) << log_.Text();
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
