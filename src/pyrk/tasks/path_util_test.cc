// Task folder and file names, and the names an image's move into place holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/tasks/obr_task_path_util.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_root.h"

namespace {

using obr::obrstring;
using U = obr::ObrTaskPathUtil;

// Each test runs between heap init and term; a failed init stops the test before its body runs.
class PathUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
  }
  void TearDown() override { obr::ObrHeap::term(); }
};

constexpr int kInvalid = obr::kObrErrInvalidArgument;

// One call's result and output; "=" stands for an output left as it was ("untouched").
struct Case {
  const char* what;
  // Each lambda wraps one builder, so every case shares this signature.
  int (*call)(obrstring&);
  int rc;  // 0, kInvalid, or -1 for any negative
  const char* out;
};

// Pins exact outputs: task folders use eight lower-case hex digits, so 10 gives 0000000a and -1,
// taken as 32 bits, gives ffffffff.
TEST_F(PathUtilTest, Examples) {
  // CombinePath cases: a missing leading slash is added, a final one is kept, and '.' and '..' are
  // resolved. Climbing above the root fails and empties the output, while an empty first part or a
  // second part of slashes only is refused with the output untouched. GetExtension takes from the
  // last dot of the whole path, so '/d.x/file' gives '.x/file'.
  const Case cases[] = {
      {"work 10", [](obrstring& o) { return U::GetTaskWorkDirectoryName(10, o); }, 0,
       "/user/pyrk/task/0000000a"},
      {"work -1", [](obrstring& o) { return U::GetTaskWorkDirectoryName(-1, o); }, 0,
       "/user/pyrk/task/ffffffff"},
      {"trash", [](obrstring& o) { return U::GetTaskTrashDirectoryName(0x1234abcd, o); }, 0,
       "/user/pyrk/trash/1234abcd"},
      {"delete flag",
       [](obrstring& o) { return obr::ObrTaskWorkDirectory::getDeleteFlagFilePath(10, o); }, 0,
       "/user/pyrk/task/0000000a/delete"},
      {"full", [](obrstring& o) { return U::GetFullPath(10, "app.pkg", o); }, 0,
       "/user/pyrk/task/0000000a/app.pkg"},
      {"app", [](obrstring& o) { return U::GetAppDirectoryName("ABCD12345", o); }, 0,
       "/user/app/ABCD12345"},
      {"patch", [](obrstring& o) { return U::GetPatchDirectoryName("ABCD12345", o); }, 0,
       "/user/patch/ABCD12345"},
      {"tesvin", [](obrstring& o) { return U::GetTesvinDirectoryName("ABCD12345", o); }, 0,
       "/system_data/tesvin/ABCD12345"},
      {"disc", [](obrstring& o) { return U::GetAppDirectoryNameOnDisc("ABCD12345", o); }, 0,
       "/mnt/disc/app/ABCD12345"},
      {"combine /user/app/ /ABCD12345",
       [](obrstring& o) { return U::CombinePath("/user/app/", "/ABCD12345", o); }, 0,
       "/user/app/ABCD12345"},
      {"combine a b", [](obrstring& o) { return U::CombinePath("a", "b", o); }, 0, "/a/b"},
      {"combine keeps a final /", [](obrstring& o) { return U::CombinePath("/a", "b/", o); }, 0,
       "/a/b/"},
      {"combine .", [](obrstring& o) { return U::CombinePath("/a/./b", "c/../d", o); }, 0,
       "/a/b/d"},
      {"combine climbs out", [](obrstring& o) { return U::CombinePath("/a", "../../x", o); }, -1,
       ""},
      {"combine empty", [](obrstring& o) { return U::CombinePath("", "b", o); }, kInvalid, "="},
      {"combine slashes", [](obrstring& o) { return U::CombinePath("/a", "//", o); }, kInvalid,
       "="},
      {"extension across folders", [](obrstring& o) { return U::GetExtension("/d.x/file", o); }, 0,
       ".x/file"},
      {"no extension", [](obrstring& o) { return U::GetExtension("/d/file", o); }, 0, ""},
      {"extension", [](obrstring& o) { return U::GetExtension("/d/a.b.pkg", o); }, 0, ".pkg"},
      {"name of a folder", [](obrstring& o) { return U::GetFileName("/a/b/", o); }, 0, ""},
      {"name alone", [](obrstring& o) { return U::GetFileName("file.pkg", o); }, 0, "file.pkg"},
      {"name", [](obrstring& o) { return U::GetFileName("/a/b.c", o); }, 0, "b.c"},
      {"name without extension",
       [](obrstring& o) { return U::GetFileNameWithoutExtension("/d.x/a.b.pkg", o); }, 0, "a.b"},
      {"name without extension, none in the name",
       [](obrstring& o) { return U::GetFileNameWithoutExtension("/d.x/file", o); }, 0, "file"},
      {"bitmap",
       [](obrstring& o) {
         // The extension '.pkg' is replaced by '.pbm'; a path with no extension is refused and the
         // output left untouched.
         return U::ChangeExtensionForTesvinBitmap("/user/app/ABCD12345/app.pkg", o);
       },
       0, "/user/app/ABCD12345/app.pbm"},
      {"bitmap without extension",
       [](obrstring& o) { return U::ChangeExtensionForTesvinBitmap("/a/b", o); }, kInvalid, "="},
      {"extension of nothing", [](obrstring& o) { return U::ChangeExtension("", ".x", o); },
       kInvalid, "="},
      {"backup", [](obrstring& o) { return U::GetBackupPath("/x/app.pbm", o); }, 0,
       "/x/app.pbm.backup"},
      {"move",
       [](obrstring& o) {
         // The file name moves to the new folder; a source ending in '/' has no file name and is
         // refused.
         return U::ChangeDirectoryName("/user/pyrk/task/0000000a/app.pbm", "/user/app/ABCD12345",
                                       o);
       },
       0, "/user/app/ABCD12345/app.pbm"},
      {"move a folder",
       [](obrstring& o) { return U::ChangeDirectoryName("/a/b/", "/user/app", o); }, kInvalid, "="},
      {"vux 0", [](obrstring& o) { return U::GetVuxBitmapFileName(0, o); }, kInvalid, "="},
      {"vux 1", [](obrstring& o) { return U::GetVuxBitmapFileName(1, o); }, 0, "vux.pbm"},
      {"vux 3", [](obrstring& o) { return U::GetVuxBitmapFileName(3, o); }, 0, "vux3.pbm"},
  };
  for (const Case& c : cases) {
    // Preset so that a call writing nothing can be told apart from one writing an empty string, as
    // in the climbing-out case.
    obrstring out = "untouched";
    int rc = c.call(out);
    if (c.rc == -1) {
      EXPECT_LT(rc, 0) << c.what;
    } else {
      EXPECT_EQ(rc, c.rc) << c.what;
    }
    // '=' maps to the preset value, so an expected 'untouched' means the builder wrote nothing.
    EXPECT_EQ(out, std::string(c.out) == "=" ? "untouched" : c.out) << c.what;
  }
  // The fixed file names take no input.
  EXPECT_EQ(U::GetAppPkgFileName(), "app.pkg");
  EXPECT_EQ(U::GetGameAcPkgFileName(), "ac.pkg");
  EXPECT_EQ(U::GetGamePatchPkgFileName(), "patch.pkg");
  EXPECT_EQ(U::GetTesvinBdCopyBitmapFileName(), "bdcopy.pbm");
}

// A name given to a one-name builder never leaves its folder.
TEST_F(PathUtilTest, NamesStayInTheirFolder) {
  using Builder = int (*)(const obrstring&, obrstring&);
  // GetFullPath is wrapped with task 7 to fit the one-name signature.
  const Builder builders[] = {
      U::GetAppDirectoryName,
      U::GetPatchDirectoryName,
      U::GetTesvinDirectoryName,
      U::GetAppDirectoryNameOnDisc,
      [](const obrstring& n, obrstring& o) { return U::GetFullPath(7, n, o); },
  };
  // Dot names, the empty name, and any name holding a slash (leading, inner or trailing) are
  // refused.
  const char* refused[] = {"..", ".", "", "/", "a/b", "../ABCD12345", "/ABCD12345", "x/"};
  for (Builder build : builders) {
    for (const char* name : refused) {
      obrstring out = "untouched";
      EXPECT_EQ(build(name, out), kInvalid) << name;
      EXPECT_EQ(out, "untouched") << name;
    }
    obrstring out;
    EXPECT_EQ(build("..x", out), 0);  // a name that only begins with dots is a name
  }
}

// A destination's name is held only where others may make entries (a sticky folder), by an empty
// file of the daemon's own without permission bits made where nothing stands; something there
// already is 0x80020011 and stays. Only such a file is ever released: an empty file of the
// daemon's with permission bits, one without them that is not empty, another user's, a second
// name of a held file, a link to one, a folder and a FIFO stay.
TEST_F(PathUtilTest, AHeldNameIsAnEmptyFileOfTheDaemonsWithoutPermissionBits) {
  // Handing a file to another user with chown needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  using W = obr::ObrTaskWorkDirectory;
  namespace fs = std::filesystem;
  quvtest::TempRoot root;
  root.MakeDir("/update");
  root.MakeDir("/private");
  // Sticky and writable by all. /private is not made sticky here, so no hold is made there, though
  // the call still answers 0.
  ASSERT_EQ(::chmod(root.Path("/update").c_str(), 01777), 0);
  const auto mode = [&](const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a symlink case reports the link itself. 07777 keeps the
    // permission, setuid, setgid and sticky bits, and -1 means nothing is there.
    return ::lstat(root.Path(path).c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
  };

  EXPECT_EQ(W::holdDestination("/update/free.img"), 0);
  // A held name is an empty file with all mode bits clear.
  EXPECT_EQ(mode("/update/free.img"), 0);
  EXPECT_TRUE(W::isHeldDestination("/update/free.img"));
  EXPECT_EQ(W::holdDestination("/private/free.img"), 0);
  EXPECT_FALSE(fs::exists(root.Path("/private/free.img"))) << "nobody else makes entries there";
  root.WriteFile("/update/taken.img", "bytes", 0644);
  // An existing entry is reported and left as it was, content included.
  EXPECT_EQ(W::holdDestination("/update/taken.img"), int(0x80020011u));
  EXPECT_EQ(root.ReadFile("/update/taken.img"), "bytes");

  struct Case {
    const char* what;
    // Alters the freshly held file through its path on the host.
    std::function<void(const std::string& host)> make;
    bool held;
  };
  const Case cases[] = {
      {"held", [](const std::string&) {}, true},
      {"with permission bits", [](const std::string& h) { ::chmod(h.c_str(), 0770); }, false},
      {"not empty", [](const std::string& h) { ::truncate(h.c_str(), 1); }, false},
      {"another user's",
       [](const std::string& h) { ::chown(h.c_str(), quvtest::kOtherUser, quvtest::kOtherUser); },
       false},
      {"with a second name", [](const std::string& h) { ::link(h.c_str(), (h + ".2").c_str()); },
       false},
      {"a link to a held file",
       [](const std::string& h) {
         ::rename(h.c_str(), (h + ".held").c_str());
         ::symlink((h + ".held").c_str(), h.c_str());
       },
       false},
      {"a folder",
       [](const std::string& h) {
         ::unlink(h.c_str());
         ::mkdir(h.c_str(), 0);
       },
       false},
      {"a FIFO",
       [](const std::string& h) {
         ::unlink(h.c_str());
         ::mkfifo(h.c_str(), 0);
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh name for each case (case1.img, case2.img and so on), so one case's leftovers cannot
    // affect the next.
    const std::string name = "/update/case" + std::to_string(++n) + ".img";
    // ASSERT stops the whole test if a hold fails, since the later checks would mean nothing.
    ASSERT_EQ(W::holdDestination(name.c_str()), 0);
    c.make(root.Path(name));
    EXPECT_EQ(W::isHeldDestination(name.c_str()), c.held);
    // Release reports true only for an entry that is really held, and removes only that one.
    EXPECT_EQ(W::releaseDestination(name.c_str()), c.held);
    // symlink_status counts a link left in place as existing, whatever it points to; after release
    // the name is gone only where it was held.
    EXPECT_EQ(fs::exists(fs::symlink_status(root.Path(name))), !c.held);
  }
}

}  // namespace
