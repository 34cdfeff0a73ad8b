// A store's folders of secrets (a home, and its "qon") where others may have been first: another
// user's entry at the name (a link, a folder with files and links in it, a file) stays as it
// stands and the open is refused; so is a home that others may make entries in, sticky or not.
// What only the daemon's own user can have put there (a link, a stray file in "qon") goes, and a
// folder made in a shared parent is made as the daemon's own whatever the parent hands over.
#include "platform/private_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "platform/errno.h"
#include "tests/support/fs_hooks.h"
#include "tests/support/other_user.h"
#include "tests/support/planted.h"
#include "tests/support/temp_root.h"

namespace {

namespace private_folder = platform::private_folder;
using quvtest::kOtherUser;
using quvtest::MakeFolder;
using quvtest::MakeLink;
using quvtest::WriteNewFile;

class PrivateFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(::chmod(root_.dir().c_str(), 0755), 0);
    root_.MakeDir("/outside");
    root_.WriteFile("/outside/victim", "keep", 0644);
  }
  std::string Host(const char* device_path) const { return root_.Path(device_path); }
  // The folder at the device path, made with `mode` (exactly) and given to `owner`.
  void Folder(const char* device_path, unsigned mode, uid_t owner = 0) const {
    root_.MakeDir(device_path);
    ASSERT_EQ(::chmod(Host(device_path).c_str(), mode), 0);
    ASSERT_EQ(::chown(Host(device_path).c_str(), owner, owner), 0);
  }
  // A step taken as the other user, which must succeed.
  void AsOther(const std::function<int()>& step) const {
    ASSERT_EQ(quvtest::RunAs(kOtherUser, step), 0) << "the other user's step failed";
  }
  quvtest::TempRoot root_;
};

// Each case: the parent, what stands at "h" in it, and what the open makes of it. Another user's
// entries keep place, owner, mode and bytes, and so does a refused folder of root's.
TEST_F(PrivateFolderTest, AnotherUsersEntryStaysAndIsRefused) {
  struct Case {
    const char* what;
    bool own;             // OpenOwnChild (a "qon"), else OpenChild (a home)
    unsigned parentMode;  // of "/p", root's
    std::function<void()> plant;
    int error;  // 0: opened, the folder at "h" the daemon's own afterwards
  } cases[] = {
      {"another user's link at a home in a shared parent", false, 01777,
       [&] { AsOther([&] { return MakeLink(Host("/outside"), Host("/p/h")); }); },
       platform::kEPERM},
      {"another user's folder at a home, with a file and links in it", false, 01777,
       [&] {
         AsOther([&] {
           return MakeFolder(Host("/p/h")) || MakeFolder(Host("/p/h/qon")) ||
                  WriteNewFile(Host("/p/h/qon/letters.txt"), "B's letters") ||
                  MakeLink(Host("/outside/victim"), Host("/p/h/qon/file.link")) ||
                  MakeLink(Host("/outside"), Host("/p/h/folder.link"));
         });
       },
       platform::kEPERM},
      {"another user's file at a home", false, 01777,
       [&] { AsOther([&] { return WriteNewFile(Host("/p/h"), "B's file"); }); }, platform::kEPERM},
      {"another user's folder at a home in a parent of the daemon's own", false, 0755,
       [&] {
         Folder("/p/h", 0700, kOtherUser);
         AsOther([&] { return WriteNewFile(Host("/p/h/letters.txt"), "B's letters"); });
       },
       platform::kEPERM},
      {"a home of root's that others may make entries in", false, 0755,
       [&] {
         Folder("/p/h", 0777);
         AsOther([&] { return WriteNewFile(Host("/p/h/letters.txt"), "B's letters"); });
       },
       platform::kEPERM},
      {"a home of root's shared for its sticky bit", false, 0755, [&] { Folder("/p/h", 01777); },
       platform::kEPERM},
      {"another user's folder at \"qon\" in a folder of the daemon's own", true, 0755,
       [&] {
         Folder("/p/h", 0755, kOtherUser);
         AsOther([&] {
           return WriteNewFile(Host("/p/h/letters.txt"), "B's letters") ||
                  MakeLink(Host("/outside"), Host("/p/h/folder.link"));
         });
       },
       platform::kEPERM},
      {"another user's link at \"qon\"", true, 0700,
       [&] {
         ASSERT_EQ(::symlink(Host("/outside").c_str(), Host("/p/h").c_str()), 0);
         ASSERT_EQ(::lchown(Host("/p/h").c_str(), kOtherUser, kOtherUser), 0);
       },
       platform::kEPERM},
      {"another user's file at \"qon\"", true, 0700,
       [&] {
         root_.WriteFile("/p/h", "B's file", 0644);
         ASSERT_EQ(::chown(Host("/p/h").c_str(), kOtherUser, kOtherUser), 0);
       },
       platform::kEPERM},
      {"a file of root's at a home", false, 0755, [&] { root_.WriteFile("/p/h", "root's"); },
       platform::kENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folder("/p", c.parentMode);
    c.plant();
    const std::string before = quvtest::TreeListing(Host("/p/h"));
    const std::string outside = quvtest::TreeListing(Host("/outside"));
    const int parent = ::open(Host("/p").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent, 0);
    for (bool make : {false, true}) {
      const int fd = c.own ? private_folder::OpenOwnChild(parent, "h", 0700, make)
                           : private_folder::OpenChild(parent, "h", 0700, make);
      EXPECT_EQ(fd, -1) << "make " << make;
      EXPECT_EQ(errno, c.error) << "make " << make;
      if (fd >= 0) ::close(fd);
    }
    ::close(parent);
    EXPECT_EQ(quvtest::TreeListing(Host("/p/h")), before);
    EXPECT_EQ(quvtest::TreeListing(Host("/outside")), outside);
    ASSERT_EQ(quvtest::Run("rm -rf '" + Host("/p") + "'"), 0);
  }
}

// What only the daemon's own user (root) can have put at the name goes, and the folder made
// there, or found there as the daemon's own, is opened as its own: 0700 when made, whatever the
// parent hands over.
TEST_F(PrivateFolderTest, TheDaemonsOwnEntriesGoAndItsFolderIsItsOwn) {
  struct Case {
    const char* what;
    bool own;
    unsigned parentMode;
    std::function<void()> plant;
    unsigned mode;  // of the folder opened at "h"
  } cases[] = {
      {"nothing at a home in a shared parent", false, 01777, [] {}, 0700},
      {"root's link at a home in a shared parent", false, 01777,
       [&] { ASSERT_EQ(::symlink(Host("/outside").c_str(), Host("/p/h").c_str()), 0); }, 0700},
      {"another user's link at a home in a parent of the daemon's own (only root could have put "
       "it there)",
       false, 0755,
       [&] {
         ASSERT_EQ(::symlink(Host("/outside").c_str(), Host("/p/h").c_str()), 0);
         ASSERT_EQ(::lchown(Host("/p/h").c_str(), kOtherUser, kOtherUser), 0);
       },
       0700},
      {"a home of root's that nobody else may write keeps its mode", false, 01777,
       [&] { Folder("/p/h", 0755); }, 0755},
      {"root's link at \"qon\"", true, 0700,
       [&] { ASSERT_EQ(::symlink(Host("/outside").c_str(), Host("/p/h").c_str()), 0); }, 0700},
      {"root's file at \"qon\"", true, 0700, [&] { root_.WriteFile("/p/h", "stray", 0600); }, 0700},
      {"a \"qon\" of root's open to all is closed", true, 0700, [&] { Folder("/p/h", 0777); },
       0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folder("/p", c.parentMode);
    c.plant();
    const std::string outside = quvtest::TreeListing(Host("/outside"));
    const int parent = ::open(Host("/p").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent, 0);
    const int fd = c.own ? private_folder::OpenOwnChild(parent, "h", 0700, true)
                         : private_folder::OpenChild(parent, "h", 0700, true);
    ::close(parent);
    ASSERT_GE(fd, 0) << errno;
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    struct stat at {};
    ASSERT_EQ(::lstat(Host("/p/h").c_str(), &at), 0);
    EXPECT_EQ(at.st_ino, st.st_ino) << "not the folder at the name";
    EXPECT_EQ(quvtest::TreeListing(Host("/outside")), outside);
    ASSERT_EQ(quvtest::Run("rm -rf '" + Host("/p") + "'"), 0);
  }
}

// A home made in a shared parent that hands its group (set-group-id) and a default access list
// to what is made in it is the daemon's own all the same: its group, no access list, 0700.
// Whoever makes an entry at the name first keeps it: a folder of another user's put there
// between the daemon's mkdir and its open is refused and left as it is.
TEST_F(PrivateFolderTest, AHomeMadeInASharedParentIsTheDaemonsOwnOrRefused) {
  Folder("/p", 03777, 0);
  ASSERT_EQ(::chown(Host("/p").c_str(), 0, kOtherUser), 0);
  ASSERT_EQ(::chmod(Host("/p").c_str(), 03777), 0);
  ASSERT_EQ(quvtest::SetRawAcl(Host("/p"), quvtest::kDefaultAcl, quvtest::AclGranting(kOtherUser)),
            0);
  const int parent = ::open(Host("/p").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(parent, 0);
  const int fd = private_folder::OpenChild(parent, "h", 0700, true);
  ASSERT_GE(fd, 0) << errno;
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  ::close(fd);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, ::getegid());
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(quvtest::HasXattr(Host("/p/h"), quvtest::kAccessAcl));
  EXPECT_FALSE(quvtest::HasXattr(Host("/p/h"), quvtest::kDefaultAcl));
  EXPECT_EQ(
      quvtest::RunAs(
          kOtherUser,
          [&] { return ::open(Host("/p/h").c_str(), O_RDONLY | O_DIRECTORY) < 0 ? errno : 0; }),
      EACCES);

  // Another user's folder swapped in at the name just after the daemon's mkdir.
  ASSERT_EQ(::chmod(Host("/p").c_str(), 02777), 0);  // not sticky: a made folder can be swapped
  std::string taken;
  quvtest::SetMkdirHook([&](int, const char* name) {
    if (std::string(name) != "g") return;
    AsOther([&] { return ::rmdir(Host("/p/g").c_str()) == 0 ? MakeFolder(Host("/p/g")) : errno; });
    taken = quvtest::TreeListing(Host("/p/g"));
  });
  const int swapped = private_folder::OpenChild(parent, "g", 0700, true);
  quvtest::SetMkdirHook({});
  EXPECT_EQ(swapped, -1);
  EXPECT_EQ(errno, platform::kEPERM);
  ASSERT_FALSE(taken.empty()) << "the mkdir was not seen";
  EXPECT_EQ(quvtest::TreeListing(Host("/p/g")), taken) << "another user's folder was changed";
  ::close(parent);
}

}  // namespace
