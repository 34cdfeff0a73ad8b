// Task folder and file names.
#include <gtest/gtest.h>

#include <string>

#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/tasks/obr_task_path_util.h"

namespace {

using obr::obrstring;
using U = obr::ObrTaskPathUtil;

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
  int (*call)(obrstring&);
  int rc;  // 0, kInvalid, or -1 for any negative
  const char* out;
};

TEST_F(PathUtilTest, Examples) {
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
    obrstring out = "untouched";
    int rc = c.call(out);
    if (c.rc == -1) {
      EXPECT_LT(rc, 0) << c.what;
    } else {
      EXPECT_EQ(rc, c.rc) << c.what;
    }
    EXPECT_EQ(out, std::string(c.out) == "=" ? "untouched" : c.out) << c.what;
  }
  EXPECT_EQ(U::GetAppPkgFileName(), "app.pkg");
  EXPECT_EQ(U::GetGameAcPkgFileName(), "ac.pkg");
  EXPECT_EQ(U::GetGamePatchPkgFileName(), "patch.pkg");
  EXPECT_EQ(U::GetTesvinBdCopyBitmapFileName(), "bdcopy.pbm");
}

// A name given to a one-name builder never leaves its folder.
TEST_F(PathUtilTest, NamesStayInTheirFolder) {
  using Builder = int (*)(const obrstring&, obrstring&);
  const Builder builders[] = {
      U::GetAppDirectoryName,
      U::GetPatchDirectoryName,
      U::GetTesvinDirectoryName,
      U::GetAppDirectoryNameOnDisc,
      [](const obrstring& n, obrstring& o) { return U::GetFullPath(7, n, o); },
  };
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

}  // namespace
