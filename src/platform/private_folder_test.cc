// A store's folder of secrets that another user planted in its place: it goes with everything in
// it, links in it removed and never followed, and the folder made anew is this process's own. Its
// removal keeps nothing of what was planted: the process heap in use at each removal
// (tests/support/fs_hooks.h) stays within a bound however many entries the planted folder holds.
#include "platform/private_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>

#include "tests/support/fs_hooks.h"
#include "tests/support/other_user.h"
#include "tests/support/process_memory.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
namespace private_folder = platform::private_folder;

void Plant(const std::string& host_path, int files, size_t nameLength) {
  for (int i = 0; i < files; ++i) {
    std::string name = std::to_string(i);
    name += std::string(nameLength - name.size(), 'n');
    ::close(::open((host_path + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  }
}

TEST(PrivateFolderTest, AnotherUsersFolderGoesAndNothingOfItIsKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  quvtest::TempRoot root;
  root.WriteFile("/outside/victim", "keep");
  const struct {
    const char* what;
    int files;  // at every level, with names of 200 bytes
    int depth;  // folders below "qon", each with a link to a file and one to a folder outside
    // The most the removal may add to the heap in use; 0: not measured (the walk holds each
    // level's listing open: what a depth costs is the tree walk's own matter, beneath.h).
    size_t heapBound;
  } cases[] = {
      {"4,000 entries in one folder", 4000, 0, 64 * 1024},
      {"16 levels of folders", 2, 16, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string level = root.Path("/home/qon");
    fs::create_directories(level);
    for (int d = 0;; ++d) {
      Plant(level, c.files, 200);
      fs::create_symlink(root.Path("/outside/victim"), level + "/file.link");
      fs::create_directory_symlink(root.Path("/outside"), level + "/folder.link");
      if (d == c.depth) break;
      level += "/d";
      fs::create_directory(level);
    }
    ASSERT_EQ(quvtest::Run("chown -R " + std::to_string(quvtest::kOtherUser) + " '" +
                           root.Path("/home/qon") + "'"),
              0);
    const int home = ::open(root.Path("/home").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(home, 0);

    size_t peak = 0;
    int removals = 0;
    quvtest::SetUnlinkHook([&](int, const char*, int) {
      ++removals;
      peak = std::max(peak, quvtest::HeapBytesInUse());
    });
    const size_t before = quvtest::HeapBytesInUse();
    const int qon = private_folder::OpenOwnChild(home, "qon", 0700, true);
    quvtest::SetUnlinkHook({});
    ASSERT_GE(qon, 0) << errno;
    EXPECT_GE(removals, c.files);
    if (c.heapBound) EXPECT_LT(peak - std::min(peak, before), c.heapBound) << "held in memory";

    struct stat st {};
    ASSERT_EQ(::fstat(qon, &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_empty(root.Path("/home/qon")));
    EXPECT_EQ(root.ReadFile("/outside/victim"), "keep");
    ::close(qon);
    ::close(home);
  }
}

}  // namespace
