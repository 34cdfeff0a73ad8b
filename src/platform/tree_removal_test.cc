// Folders made and trees removed while someone else works beside them: a folder refilled as its
// entries go ends its removal with an error after a bounded number of passes; a folder made is
// the one made, not another renamed in at its name; and a tree that must be one folder is judged
// by its identity, so another folder renamed in at its name (before the removal or while it runs)
// or a link there is left as it stands. The interference comes at chosen unlinkat and mkdirat
// calls (tests/support/fs_hooks.h), so nothing here depends on timing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "platform/beneath.h"
#include "platform/errno.h"
#include "tests/support/fs_hooks.h"
#include "tests/support/temp_root.h"

namespace {

namespace beneath = platform::beneath;
namespace fs = std::filesystem;

// A host folder of the test's own.
class HostDir {
 public:
  HostDir() {
    const fs::path base = fs::temp_directory_path();
    std::string tmpl = (base / "quvtree.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~HostDir() {
    quvtest::SetUnlinkHook({});
    ::close(fd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  int fd() const { return fd_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& bytes) const {
    fs::create_directories(fs::path(Path(name)).parent_path());
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  // Every entry under `name` with a file's bytes ("/" for a folder), by relative path.
  std::map<std::string, std::string> Listing(const std::string& name) const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(Path(name), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string rel = fs::relative(it->path(), Path(name)).string();
      out[rel] = it->is_directory() ? "/" : quvtest::ReadHostFile(it->path().string());
    }
    return out;
  }
  beneath::Identity IdentityOf(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::lstat(Path(name).c_str(), &st), 0) << name;
    return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
  }

 private:
  std::string dir_;
  int fd_ = -1;
};

// The identity behind a descriptor, to know which folder an unlinkat works in.
beneath::Identity IdentityOfFd(int fd) {
  beneath::Identity identity;
  EXPECT_EQ(beneath::IdentityOf(fd, &identity), 0);
  return identity;
}

// Each entry removed from the folder brings two new ones, as fast as the removal goes: the
// removal ends with kENOTEMPTY after its three passes, each of which took at most what the folder
// held when it began (2,000, 4,000, 8,000 entries), rather than chasing the refill. The folder is
// large enough for the disk's file system to list it in hash order, where a listing also returns
// many of the entries made after its position.
TEST(TreeRemovalTest, RefilledFolderEndsAfterItsPasses) {
  constexpr int kOld = 2000;
  // The guard of a removal that would never end: the refill stops here.
  constexpr int kRefillLimit = 100000;
  HostDir dir;
  for (int i = 0; i < kOld; ++i) dir.Write("tree/old" + std::to_string(i), "x");
  const beneath::Identity tree = dir.IdentityOf("tree");
  int removed = 0, made = 0;
  quvtest::SetUnlinkHook([&](int folder, const char*, int flags) {
    if (flags != 0 || !(IdentityOfFd(folder) == tree)) return;
    ++removed;
    for (int i = 0; i < 2 && made < kRefillLimit; ++i) {
      const std::string name = "new" + std::to_string(made++);
      ::close(::openat(folder, name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    }
  });
  beneath::TreeStep step = beneath::TreeStep::kNone;
  const int rc = beneath::RemoveTreeAt(dir.fd(), "tree", &step);
  const int error = errno;
  quvtest::SetUnlinkHook({});
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(error, platform::kENOTEMPTY);
  EXPECT_EQ(step, beneath::TreeStep::kRmdir);
  EXPECT_LE(removed, kOld + 2 * kOld + 4 * kOld);
  EXPECT_LT(made, kRefillLimit);
  // Left alone, what is there goes.
  EXPECT_EQ(beneath::RemoveTreeAt(dir.fd(), "tree"), 0);
  EXPECT_FALSE(fs::exists(dir.Path("tree")));
}

// A removal of one folder, noted by its identity, against what can stand at its name instead:
// another folder renamed in before the removal or during it, a link. The other folder keeps every
// entry and byte; the noted folder goes only while it is at its name.
TEST(TreeRemovalTest, OwnTreeIsJudgedByItsIdentity) {
  struct Case {
    const char* name;
    // Puts something else at "mine" (the noted folder was moved to "moved"); false: nothing.
    std::function<void(HostDir&)> before;
    bool during;  // the other folder is renamed in at the removal's first unlinkat
    bool removed;
  };
  const auto swapIn = [](HostDir& d) {
    fs::rename(d.Path("mine"), d.Path("moved"));
    fs::rename(d.Path("other"), d.Path("mine"));
  };
  const Case cases[] = {
      {"nothing in the way", {}, false, true},
      {"another folder renamed in before", swapIn, false, false},
      {"another folder renamed in during the removal", {}, true, false},
      {"a link at the name",
       [](HostDir& d) {
         fs::rename(d.Path("mine"), d.Path("moved"));
         fs::create_directory_symlink(d.Path("moved"), d.Path("mine"));
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostDir dir;
    dir.Write("mine/a", "mine a");
    dir.Write("mine/sub/b", "mine b");
    dir.Write("other/app.pkg", "the other title's package");
    dir.Write("other/sub/app.pbm", "the other title's bitmap");
    const beneath::Identity mine = dir.IdentityOf("mine");
    const std::map<std::string, std::string> other = dir.Listing("other");
    if (c.before) c.before(dir);
    bool swapped = false;
    if (c.during) {
      quvtest::SetUnlinkHook([&](int, const char*, int) {
        if (!swapped) swapIn(dir);
        swapped = true;
      });
    }
    beneath::TreeStep step = beneath::TreeStep::kNone;
    const int rc = beneath::RemoveOwnTreeAt(dir.fd(), "mine", mine, &step);
    const int error = errno;
    quvtest::SetUnlinkHook({});
    if (c.removed) {
      EXPECT_EQ(rc, 0);
      EXPECT_FALSE(fs::exists(dir.Path("mine")));
      EXPECT_EQ(dir.Listing("other"), other);
      continue;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, platform::kESTALE);
    EXPECT_EQ(step, beneath::TreeStep::kReplaced);
    if (fs::is_symlink(dir.Path("mine"))) {
      EXPECT_EQ(dir.Listing("moved").size(), 3u);  // a, sub, sub/b: not entered through the link
    } else {
      EXPECT_EQ(dir.Listing("mine"), other);
      // Renamed away while it was emptied, it stays where it went.
      EXPECT_EQ(dir.Listing("moved").size(), c.during ? 0u : 3u);
    }
  }
}

// A folder made and opened at once: anything at the name already is kEEXIST; another folder
// renamed in over the one just made (between the mkdir and the open) is not taken for it, and
// keeps every entry.
TEST(TreeRemovalTest, AFolderMadeIsTheOneMade) {
  HostDir dir;
  dir.Write("other/app.pkg", "the other title's package");
  fs::create_directory(dir.Path("there"));
  EXPECT_EQ(beneath::MakeAndOpenFolderAt(dir.fd(), "there", 0700), -1);
  EXPECT_EQ(errno, platform::kEEXIST);
  const std::map<std::string, std::string> other = dir.Listing("other");
  quvtest::SetMkdirHook([&](int, const char* name) {
    if (std::string(name) == "made") fs::rename(dir.Path("other"), dir.Path("made"));
  });
  EXPECT_EQ(beneath::MakeAndOpenFolderAt(dir.fd(), "made", 0700), -1);
  EXPECT_EQ(errno, platform::kESTALE);
  quvtest::SetMkdirHook({});
  EXPECT_EQ(dir.Listing("made"), other);
  beneath::Folder fresh(beneath::MakeAndOpenFolderAt(dir.fd(), "fresh", 0700));
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(IdentityOfFd(fresh.fd()), dir.IdentityOf("fresh"));
}

// The undo of a folder made right before a crash took its identity away: only an empty folder
// goes; a folder with entries, a link and a file stay.
TEST(TreeRemovalTest, EmptyFolderOnly) {
  HostDir dir;
  dir.Write("full/a", "a");
  dir.Write("file", "f");
  fs::create_directory(dir.Path("empty"));
  fs::create_directory_symlink(dir.Path("empty"), dir.Path("link"));
  EXPECT_EQ(beneath::RemoveEmptyFolderAt(dir.fd(), "full"), -1);
  EXPECT_EQ(errno, platform::kENOTEMPTY);
  for (const char* name : {"link", "file"}) {
    EXPECT_EQ(beneath::RemoveEmptyFolderAt(dir.fd(), name), -1) << name;
    EXPECT_EQ(errno, platform::kENOTDIR) << name;
  }
  EXPECT_EQ(beneath::RemoveEmptyFolderAt(dir.fd(), "empty"), 0);
  for (const char* name : {"full/a", "file", "link"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir.Path(name)))) << name;
  }
  EXPECT_FALSE(fs::exists(dir.Path("empty")));
}

}  // namespace
