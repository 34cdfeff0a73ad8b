// The power-cut replayer on scripted file steps: what each model keeps of data written before
// and after a sync, of names made, replaced and renamed before and after a folder sync, that a
// file made afresh is new even at an old number, and that the disks it gives are distinct, know
// their cut points and acknowledgements, and are rebuilt as they were.
#include "tests/support/power_cut.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/durable.h"
#include "platform/path.h"
#include "tests/support/temp_root.h"

namespace {

using quvtest::PowerCut;
namespace durable = platform::durable;

// A state as text: its folders ("/d/") and files ("/d/f=bytes") in order.
std::string Tree(const PowerCut::State& s) {
  std::string text;
  for (const PowerCut::Node& n : s.nodes) {
    text += text.empty() ? "" : " ";
    text += n.folder ? n.path + "/" : n.path + "=" + (n.bytes ? *n.bytes : "");
  }
  return text;
}

std::set<std::string> Trees(const std::vector<PowerCut::State>& states) {
  std::set<std::string> trees;
  for (const PowerCut::State& s : states) trees.insert(Tree(s));
  return trees;
}

// The recorded folder is "/t" of the test's root; the states name it "/". T gives a path of it
// as a device path, Host as a host path.
std::string T(const std::string& path) {
  return "/t" + path;
}
std::string Host(const std::string& path) {
  return platform::ResolvePath(T(path));
}

void Write(int fd, const std::string& bytes) {
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
}
// Opens (creating and truncating) a file of the recorded folder and writes the bytes.
int Create(const std::string& path, const std::string& bytes) {
  int fd = ::open(Host(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
  EXPECT_GE(fd, 0) << path;
  Write(fd, bytes);
  return fd;
}
void MakeDir(const std::string& path) {
  ASSERT_EQ(::mkdir(Host(path).c_str(), 0750), 0) << path;
}

// The tree of "/d" holding empty files of the one-letter names, beside an empty "/e".
std::string Made(const std::string& names) {
  std::string tree = "/d/";
  for (char n : names) tree += std::string(" /d/") + n + "=";
  return tree + " /e/";
}

// Each script runs with the recorder on; then the distinct disks of every cut point, strict,
// reordered and in every order, are as listed.
TEST(PowerCutTest, EachModelKeepsWhatItShould) {
  struct Case {
    const char* what;
    std::function<void()> before;  // what is there when recording starts
    std::function<void()> script;
    std::set<std::string> strict;
    std::set<std::string> reordered;
    std::set<std::string> everyOrderAlso = {};  // in every order, besides the reordered ones
  } cases[] = {
      {"a file synced, its name synced, then renamed without a folder sync: strictly back under "
       "its old name; reordered, under either, never both",
       nullptr,
       [] {
         int fd = Create("/d/f.tmp", "v1");
         EXPECT_EQ(durable::SyncFile(fd), 0);
         EXPECT_EQ(durable::Close(fd), 0);
         EXPECT_EQ(durable::SyncDir(T("/d").c_str()), 0);
         EXPECT_EQ(durable::Rename(T("/d/f.tmp").c_str(), T("/d/f").c_str()), 0);
       },
       {"/d/", "/d/ /d/f.tmp=v1"},
       {"/d/", "/d/ /d/f.tmp=", "/d/ /d/f.tmp=v1", "/d/ /d/f=v1"}},
      {"two names made without a folder sync: strictly neither; reordered, each alone too "
       "(a later one kept, an earlier one lost)",
       nullptr,
       [] {
         int a = Create("/d/a", "A");
         EXPECT_EQ(durable::SyncFile(a), 0);
         int b = Create("/d/b", "B");
         EXPECT_EQ(durable::SyncFile(b), 0);
         ::close(a);
         ::close(b);
       },
       {"/d/"},
       {"/d/", "/d/ /d/a=", "/d/ /d/a=A", "/d/ /d/a=A /d/b=", "/d/ /d/b=", "/d/ /d/a=A /d/b=B",
        "/d/ /d/b=B"}},
      {"data: what stood before the run is durable; a file holds what it held at its last data "
       "sync; a file never synced is empty",
       [] { ::close(Create("/d/c", "old")); },
       [] {
         int fd = Create("/d/c", "new-1");
         EXPECT_EQ(durable::DataSync(fd), 0);
         Write(fd, "+new-2");
         ::close(fd);
         ::close(Create("/d/e", "never synced"));
         EXPECT_EQ(durable::SyncDir(T("/d").c_str()), 0);
       },
       {"/d/ /d/c=old", "/d/ /d/c=new-1", "/d/ /d/c=new-1 /d/e="},
       {"/d/ /d/c=old", "/d/ /d/c=new-1", "/d/ /d/c=new-1 /d/e="}},
      {"a folder synced whose own name never was: strictly gone with what it holds",
       nullptr,
       [] {
         MakeDir("/d/sub");
         int fd = Create("/d/sub/f", "F");
         EXPECT_EQ(durable::SyncFile(fd), 0);
         ::close(fd);
         EXPECT_EQ(durable::SyncDir(T("/d/sub").c_str()), 0);
       },
       {"/d/"},
       {"/d/", "/d/ /d/sub/", "/d/ /d/sub/ /d/sub/f=", "/d/ /d/sub/ /d/sub/f=F"}},
      {"a rename over a durable name: the old file or the new one at the name, never both "
       "names nor neither",
       [] { ::close(Create("/d/x", "X0")); },
       [] {
         int fd = Create("/d/x.new", "X1");
         EXPECT_EQ(durable::SyncFile(fd), 0);
         ::close(fd);
         EXPECT_EQ(durable::SyncDir(T("/d").c_str()), 0);
         EXPECT_EQ(durable::Rename(T("/d/x.new").c_str(), T("/d/x").c_str()), 0);
       },
       {"/d/ /d/x=X0", "/d/ /d/x=X0 /d/x.new=X1"},
       {"/d/ /d/x=X0", "/d/ /d/x=X0 /d/x.new=", "/d/ /d/x=X0 /d/x.new=X1", "/d/ /d/x=X1"}},
      {"a rename across folders, neither synced: strictly at the old place; reordered, at one "
       "of the two",
       [] {
         MakeDir("/e");
         ::close(Create("/d/m", "M"));
       },
       [] { EXPECT_EQ(durable::Rename(T("/d/m").c_str(), T("/e/m").c_str()), 0); },
       {"/d/ /d/m=M /e/"},
       {"/d/ /d/m=M /e/", "/d/ /e/ /e/m=M"}},
      {"a file made afresh over a durable name (removed, then created) and a flag removed, no "
       "folder sync: reordered, the name may also be found empty, and both names at once",
       [] {
         ::close(Create("/d/x", "X0"));
         ::close(Create("/d/f", ""));
       },
       [] {
         ASSERT_EQ(::unlink(Host("/d/x").c_str()), 0);
         int fd = Create("/d/x", "X1");
         EXPECT_EQ(durable::SyncFile(fd), 0);
         ::close(fd);
         EXPECT_EQ(durable::Unlink(T("/d/f").c_str()), 0);
       },
       {"/d/ /d/f= /d/x=X0"},
       {"/d/ /d/f= /d/x=X0", "/d/ /d/f= /d/x=", "/d/ /d/f=", "/d/ /d/f= /d/x=X1", "/d/ /d/x=X1",
        "/d/ /d/x=X0", "/d/"}},
      {"sync(2): every file's data and every folder's names",
       nullptr,
       [] {
         ::close(Create("/d/s", "S"));
         MakeDir("/d/n");
         durable::SyncAll();
       },
       {"/d/", "/d/ /d/n/ /d/s=S"},
       {"/d/", "/d/ /d/n/", "/d/ /d/s=", "/d/ /d/n/ /d/s=", "/d/ /d/n/ /d/s=S"}},
      {"four names made while another folder is synced: reordered, none, all, each alone kept "
       "or lost; in every order, any two too",
       [] { MakeDir("/e"); },
       [] {
         for (const char* name : {"/d/w", "/d/x", "/d/y", "/d/z"}) ::close(Create(name, "W"));
         EXPECT_EQ(durable::SyncDir(T("/e").c_str()), 0);
       },
       {Made("")},
       {Made(""), Made("wxyz"), Made("w"), Made("x"), Made("y"), Made("z"), Made("xyz"),
        Made("wyz"), Made("wxz"), Made("wxy")},
       {Made("wx"), Made("wy"), Made("wz"), Made("xy"), Made("xz"), Made("yz")}},
      {"a name made afresh beside two names made: in every order, also found empty beside "
       "either one alone",
       [] {
         MakeDir("/e");
         ::close(Create("/d/x", "X0"));
       },
       [] {
         ASSERT_EQ(::unlink(Host("/d/x").c_str()), 0);
         for (const char* name : {"/d/x", "/d/a", "/d/b"}) ::close(Create(name, "1"));
         EXPECT_EQ(durable::SyncDir(T("/e").c_str()), 0);
       },
       {"/d/ /d/x=X0 /e/"},
       {"/d/ /d/x=X0 /e/", "/d/ /d/a= /d/x=X0 /e/", "/d/ /d/b= /d/x=X0 /e/",
        "/d/ /d/a= /d/b= /d/x=X0 /e/", Made("x"), Made("ax"), Made("bx"), Made("abx"), Made(""),
        Made("ab")},
       {Made("a"), Made("b")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quvtest::TempRoot root;
    root.MakeDir("/t/d");
    if (c.before) c.before();
    PowerCut cut(Host(""));
    c.script();
    cut.Stop();
    const std::vector<PowerCut::State> strict = cut.States(PowerCut::kStrict);
    const std::vector<PowerCut::State> reordered = cut.States(PowerCut::kReordered);
    const std::vector<PowerCut::State> every = cut.States(PowerCut::kEveryOrder);
    EXPECT_EQ(Trees(strict), c.strict);
    EXPECT_EQ(Trees(reordered), c.reordered);
    std::set<std::string> everyOrder = c.reordered;
    everyOrder.insert(c.everyOrderAlso.begin(), c.everyOrderAlso.end());
    EXPECT_EQ(Trees(every), everyOrder);
    // Each disk once.
    EXPECT_EQ(Trees(strict).size(), strict.size());
    EXPECT_EQ(Trees(reordered).size(), reordered.size());
    EXPECT_EQ(Trees(every).size(), every.size());
  }
}

// Files made afresh over durable names: a file system may give each the number of the one just
// removed (ext4 does). Each is still a new file, empty while unsynced, and the old ones come back
// only together.
TEST(PowerCutTest, AFileMadeAfreshIsANewFileThoughItTakesTheOldNumber) {
  quvtest::TempRoot root;
  root.MakeDir("/t/d");
  const char* names[] = {"/d/a", "/d/b", "/d/c"};
  for (const char* name : names) ::close(Create(name, "old"));
  PowerCut cut(Host(""));
  for (const char* name : names) {
    ASSERT_EQ(::unlink(Host(name).c_str()), 0);
    ::close(Create(name, "new"));
  }
  EXPECT_EQ(durable::SyncDir(T("/d").c_str()), 0);
  cut.Stop();
  EXPECT_EQ(Trees(cut.States(PowerCut::kStrict)),
            (std::set<std::string>{"/d/ /d/a=old /d/b=old /d/c=old", "/d/ /d/a= /d/b= /d/c="}));
}

TEST(PowerCutTest, StatesNameTheirCutsAndAreRebuiltAsRecorded) {
  quvtest::TempRoot root;
  root.MakeDir("/t/d");
  ::close(Create("/d/x", "X0"));
  PowerCut cut(Host(""));
  int fd = Create("/d/x.new", "X1");
  EXPECT_EQ(durable::SyncFile(fd), 0);
  ::close(fd);
  EXPECT_EQ(::chmod(Host("/d/x.new").c_str(), 0604), 0);
  const int synced = cut.Mark("synced");
  EXPECT_EQ(durable::SyncDir(T("/d").c_str()), 0);
  EXPECT_EQ(cut.Ack(), 1);
  EXPECT_EQ(cut.CutName(cut.cuts() - 1), "acknowledged 1");
  EXPECT_EQ(durable::Rename(T("/d/x.new").c_str(), T("/d/x").c_str()), 0);
  cut.Stop();
  EXPECT_EQ(cut.CutName(synced), "synced");
  EXPECT_EQ(cut.CutName(0), "start");
  // Steps after the stop are not seen.
  EXPECT_EQ(durable::SyncDir(T("/d").c_str()), 0);
  EXPECT_EQ(cut.CutName(cut.cuts() - 1), "after rename /t/d/x.new -> /t/d/x");

  const std::vector<PowerCut::State> states = cut.States(PowerCut::kReordered);
  const PowerCut::State* moved = nullptr;
  const PowerCut::State* both = nullptr;  // left before the acknowledgement and after it
  for (const PowerCut::State& s : states) {
    if (Tree(s) == "/d/ /d/x=X1") moved = &s;
    if (Tree(s) == "/d/ /d/x=X0 /d/x.new=X1") both = &s;
  }
  ASSERT_NE(moved, nullptr);
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(std::make_pair(both->firstAcked, both->acked),
            std::make_pair(uint64_t(0), uint64_t(1)));
  EXPECT_EQ(std::make_pair(moved->firstAcked, moved->acked),
            std::make_pair(uint64_t(1), uint64_t(1)));
  EXPECT_EQ(moved->cut, cut.cuts() - 1);
  EXPECT_EQ(moved->what, "cut " + std::to_string(moved->cut) +
                             " (after rename /t/d/x.new -> /t/d/x), every pending change kept");
  ASSERT_NE(moved->Bytes("/d/x"), nullptr);
  EXPECT_EQ(*moved->Bytes("/d/x"), "X1");
  EXPECT_EQ(moved->Bytes("/d/x.new"), nullptr);
  EXPECT_EQ(moved->Bytes("/d"), nullptr);
  ASSERT_NE(moved->Find("/d"), nullptr);

  // Built under a folder: the bytes and the modes as recorded.
  const std::string dir = root.Path("/built");
  std::string why;
  ASSERT_TRUE(moved->Build(dir, &why)) << why;
  EXPECT_EQ(quvtest::ReadHostFile(dir + "/d/x"), "X1");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/d/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  ASSERT_EQ(::stat((dir + "/d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A second build into the same place refuses to write over the first.
  EXPECT_FALSE(moved->Build(dir, &why));
}

TEST(PowerCutTest, ASampleSpreadsOverTheStatesUnlessAllAreAsked) {
  std::vector<PowerCut::State> states(10);
  for (int i = 0; i < 10; ++i) states[size_t(i)].cut = i;
  auto cutsOf = [](const std::vector<PowerCut::State>& picked) {
    std::vector<int> cuts;
    for (const PowerCut::State& s : picked) cuts.push_back(s.cut);
    return cuts;
  };
  ::unsetenv("QUV_POWER_CUT_ALL");
  EXPECT_EQ(cutsOf(PowerCut::Sample(states, 4)), (std::vector<int>{0, 3, 6, 9}));
  EXPECT_EQ(cutsOf(PowerCut::Sample(states, 20)).size(), 10u);
  ::setenv("QUV_POWER_CUT_ALL", "1", 1);
  EXPECT_EQ(cutsOf(PowerCut::Sample(states, 4)).size(), 10u);
  ::unsetenv("QUV_POWER_CUT_ALL");
}

}  // namespace
