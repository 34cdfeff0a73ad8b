/*
 * Tests platform::durable against a temporary root. The first test checks that each step is logged
 * with its device path and the platform's error number. The second checks that the hook and the
 * watcher are called before and after each step, with the watcher nested inside the hook, and that
 * the watcher is handed the descriptor of each sync. The third checks that path steps refuse a
 * link at a folder on the way but act on a link at the final name. The last checks that an
 * exclusive create and MoveJudgedFile leave in place anything other than what they were asked to
 * act on. Callbacks are plain function pointers, so they record into the globals g_hooked and
 * g_watched, which each test clears before use.
 */
#include "platform/durable.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/errno.h"
#include "platform/path.h"
#include "tests/support/planted.h"
#include "tests/support/temp_root.h"

namespace {

using platform::durable::Call;
using platform::durable::Step;

// This is a global because a StepHook is a plain function pointer and cannot carry state of its
// own.
std::vector<std::string> g_hooked;

void RecordHook(Step step, const std::string& path, bool done, int result) {
  // Produces one line per call, such as "after unlink /user/a/flag 2" for the unlink that failed.
  g_hooked.push_back(std::string(done ? "after " : "before ") + platform::durable::StepName(step) +
                     " " + path + " " + std::to_string(result));
}

TEST(DurableTest, StepsAreLoggedWithDevicePaths) {
  quvtest::TempRoot root;
  root.MakeDir("/user/a");
  // The file is opened on its host path directly rather than through durable, so the first logged
  // step is the sync.
  int fd = ::open(root.Path("/user/a/f").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);

  g_hooked.clear();
  // The hook is set before the log starts, so both see the same twelve steps.
  platform::durable::SetStepHook(RecordHook);
  platform::durable::StartLog();
  EXPECT_EQ(platform::durable::SyncFile(fd), 0);
  EXPECT_EQ(platform::durable::DataSync(fd), 0);
  EXPECT_EQ(platform::durable::Close(fd), 0);
  EXPECT_EQ(platform::durable::CreateEmpty("/user/a/flag", 0640), 0);
  EXPECT_EQ(platform::durable::SyncDir("/user/a"), 0);
  EXPECT_EQ(platform::durable::Unlink("/user/a/flag"), 0);
  // Failures in the platform's numbering.
  EXPECT_EQ(platform::durable::Unlink("/user/a/flag"), platform::kENOENT);
  // The open of the folder fails on a regular file; the step is still logged, with kENOTDIR.
  EXPECT_EQ(platform::durable::SyncDir("/user/a/f"), platform::kENOTDIR);
  // A bad descriptor has no /proc link, so the step is logged with an empty path and kEBADF.
  EXPECT_EQ(platform::durable::SyncFile(-1), platform::kEBADF);
  EXPECT_EQ(platform::durable::DataSync(-1), platform::kEBADF);
  EXPECT_EQ(platform::durable::Rename("/user/a/f", "/user/a/g"), 0);
  // The second rename fails with kENOENT because f was already moved to g.
  EXPECT_EQ(platform::durable::Rename("/user/a/f", "/user/a/g"), platform::kENOENT);
  std::vector<Call> log = platform::durable::StopLog();
  platform::durable::SetStepHook(nullptr);

  std::vector<Call> expected = {
      {Step::kSyncFile, "/user/a/f", 0},
      {Step::kDataSync, "/user/a/f", 0},
      {Step::kClose, "/user/a/f", 0},
      {Step::kCreate, "/user/a/flag", 0},
      {Step::kSyncDir, "/user/a", 0},
      {Step::kUnlink, "/user/a/flag", 0},
      {Step::kUnlink, "/user/a/flag", platform::kENOENT},
      {Step::kSyncDir, "/user/a/f", platform::kENOTDIR},
      {Step::kSyncFile, "", platform::kEBADF},
      {Step::kDataSync, "", platform::kEBADF},
      {Step::kRename, "/user/a/f -> /user/a/g", 0},
      {Step::kRename, "/user/a/f -> /user/a/g", platform::kENOENT},
  };
  EXPECT_EQ(log, expected);
  // The hook sees every step twice. Index 2 is the before-call of the second step (datasync), 6
  // the before-call of the fourth (create), and 13 the after-call of the seventh, the failed
  // unlink.
  ASSERT_EQ(g_hooked.size(), 2 * expected.size());
  EXPECT_EQ(g_hooked[2], "before datasync /user/a/f 0");
  EXPECT_EQ(g_hooked[6], "before create /user/a/flag 0");
  EXPECT_EQ(g_hooked[13], "after unlink /user/a/flag 2");
  EXPECT_EQ(g_hooked.back(), "after rename /user/a/f -> /user/a/g 2");
  EXPECT_TRUE(std::filesystem::exists(root.Path("/user/a/g")));

  // Nothing is recorded once the log is stopped; the file was made with the mode asked for.
  platform::durable::CreateEmpty("/user/a/other", 0600);
  EXPECT_TRUE(platform::durable::StopLog().empty());
  struct stat st;
  ASSERT_EQ(::stat(root.Path("/user/a/other").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What a watcher saw of each step: the step, its path, the inode of the descriptor it was handed
// (0 for none), before or after, and the result.
std::vector<std::string> g_watched;

void RecordWatch(Step step, const std::string& path, int fd, bool done, int result) {
  struct stat st {};
  // Inode 0 stands for no descriptor: fd -1, or a descriptor fstat can't read. Comparing inodes
  // tells which file or folder was handed over without relying on descriptor numbers.
  unsigned long long inode = fd >= 0 && ::fstat(fd, &st) == 0 ? st.st_ino : 0;
  g_watched.push_back(std::string(done ? "after " : "before ") + platform::durable::StepName(step) +
                      " " + path + " " + std::to_string(inode) + " " + std::to_string(result));
}

void OrderHook(Step, const std::string&, bool done, int) {
  // This hook records only whether it ran before or after, so that its nesting with the watcher
  // can be checked.
  g_watched.push_back(done ? "hook after" : "hook before");
}

TEST(DurableTest, AWatcherSeesTheDescriptorOfEachSync) {
  quvtest::TempRoot root;
  root.MakeDir("/user/a");
  root.WriteFile("/user/a/f", "x");
  auto inode = [&](const char* device_path) {
    struct stat st {};
    EXPECT_EQ(::stat(root.Path(device_path).c_str(), &st), 0) << device_path;
    return std::to_string(st.st_ino);
  };
  // The host inodes of the file, its folder and the root, to match against what the watcher
  // reports.
  const std::string file = inode("/user/a/f"), folder = inode("/user/a"), top = inode("/");
  int fd = ::open(root.Path("/user/a/f").c_str(), O_WRONLY);
  // Opened on the host for SyncOpenDir and RenameIn.
  int dir = ::open(root.Path("/user/a").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_GE(dir, 0);

  g_watched.clear();
  platform::durable::SetStepWatcher(RecordWatch);
  EXPECT_EQ(platform::durable::SyncFile(fd), 0);
  EXPECT_EQ(platform::durable::DataSync(fd), 0);
  EXPECT_EQ(platform::durable::SyncDir("/user/a"), 0);
  EXPECT_EQ(platform::durable::SyncDir("/"), 0);
  EXPECT_EQ(platform::durable::SyncOpenDir(dir), 0);
  EXPECT_EQ(platform::durable::SyncDir("/user/none"), platform::kENOENT);
  EXPECT_EQ(platform::durable::CreateEmpty("/user/a/flag", 0600), 0);
  EXPECT_EQ(platform::durable::RenameIn(dir, "flag", "g"), 0);
  EXPECT_EQ(platform::durable::Unlink("/user/a/g"), 0);
  platform::durable::SyncAll();
  EXPECT_EQ(platform::durable::Close(fd), 0);
  // Only sync, datasync and syncdir carry a descriptor; the other steps show inode 0. The missing
  // folder also shows 0, and its result after the step is 2. Close still shows /user/a/f, because
  // the path was looked up before the descriptor closed.
  const std::vector<std::string> expected = {
      "before sync /user/a/f " + file + " 0",        "after sync /user/a/f " + file + " 0",
      "before datasync /user/a/f " + file + " 0",    "after datasync /user/a/f " + file + " 0",
      "before syncdir /user/a " + folder + " 0",     "after syncdir /user/a " + folder + " 0",
      "before syncdir / " + top + " 0",              "after syncdir / " + top + " 0",
      "before syncdir /user/a " + folder + " 0",     "after syncdir /user/a " + folder + " 0",
      "before syncdir /user/none 0 0",               "after syncdir /user/none 0 2",
      "before create /user/a/flag 0 0",              "after create /user/a/flag 0 0",
      "before rename /user/a/flag -> /user/a/g 0 0", "after rename /user/a/flag -> /user/a/g 0 0",
      "before unlink /user/a/g 0 0",                 "after unlink /user/a/g 0 0",
      "before syncall / 0 0",                        "after syncall / 0 0",
      "before close /user/a/f 0 0",                  "after close /user/a/f 0 0"};
  EXPECT_EQ(g_watched, expected);

  // With a hook as well, the watcher's calls come inside the hook's.
  g_watched.clear();
  platform::durable::SetStepHook(OrderHook);
  EXPECT_EQ(platform::durable::SyncOpenDir(dir), 0);
  platform::durable::SetStepHook(nullptr);
  platform::durable::SetStepWatcher(nullptr);
  EXPECT_EQ(g_watched, (std::vector<std::string>{"hook before",
                                                 "before syncdir /user/a " + folder + " 0",
                                                 "after syncdir /user/a " + folder + " 0",
                                                 "hook after"}));
  // Once removed, nothing is watched.
  g_watched.clear();
  EXPECT_EQ(platform::durable::SyncOpenDir(dir), 0);
  EXPECT_TRUE(g_watched.empty());
  ::close(dir);
}

TEST(DurableTest, PathStepsNeverGoThroughALink) {
  quvtest::TempRoot root;
  quvtest::PlantedTargets outside;
  // These host files sit outside the root, where a link could lead; Changes must report none of
  // them touched.
  outside.File("flag", "host flag");
  outside.File("f", "host file");
  std::string host_file = outside.File("victim", "host bytes");
  root.WriteFile("/user/b/f", "mine");
  // A link at a folder on the way: no step reaches through it.
  quvtest::PlantLink(root.Path("/user/a"), outside.dir());
  // Every step through /user/a is refused with kENOTDIR, whichever side of a rename the link is
  // on, and a folder sync is refused too.
  EXPECT_EQ(platform::durable::CreateEmpty("/user/a/new", 0600), platform::kENOTDIR);
  EXPECT_EQ(platform::durable::CreateEmpty("/user/a/flag", 0600), platform::kENOTDIR);
  EXPECT_EQ(platform::durable::Unlink("/user/a/flag"), platform::kENOTDIR);
  EXPECT_EQ(platform::durable::Rename("/user/a/f", "/user/b/g"), platform::kENOTDIR);
  EXPECT_EQ(platform::durable::Rename("/user/b/f", "/user/a/f"), platform::kENOTDIR);
  EXPECT_EQ(platform::durable::SyncDir("/user/a"), platform::kENOTDIR);
  // A link at the name: a flag created there replaces the link; one removed is the link.
  quvtest::PlantLink(root.Path("/user/b/flag"), host_file);
  EXPECT_EQ(platform::durable::CreateEmpty("/user/b/flag", 0600), 0);
  struct stat st {};
  // lstat shows a regular file at the name, so the link itself was replaced rather than followed.
  ASSERT_EQ(::lstat(root.Path("/user/b/flag").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  quvtest::PlantLink(root.Path("/user/b/flag"), host_file);
  EXPECT_EQ(platform::durable::Unlink("/user/b/flag"), 0);
  // Nothing outside the root changed, and the file in /user/b still holds its bytes.
  EXPECT_EQ(outside.Changes(), "");
  EXPECT_EQ(root.ReadFile("/user/b/f"), "mine");
}

// An exclusive create makes an empty file of the mode only where nothing stands; whatever stands
// there stays (kEEXIST). A file judged and noted by its identity moves whatever names were added
// to it since, and is the only one that does: another file or a link put at its name stays there,
// and what stands at the new name stays too. Both are logged as their steps.
TEST(DurableTest, AnExclusiveCreateAndAMoveOfTheFileJudged) {
  namespace fs = std::filesystem;
  quvtest::TempRoot root;
  root.MakeDir("/user/a");
  root.WriteFile("/user/a/taken", "bytes");
  root.WriteFile("/user/a/w", "the working file");
  root.WriteFile("/user/a/x", "judged");
  root.WriteFile("/user/a/y", "put in its place");
  const auto identity = [&](const std::string& device_path) {
    platform::beneath::Identity id;
    const int fd = platform::beneath::OpenBeneath(device_path, platform::kOpenReadOnly, 0);
    EXPECT_GE(fd, 0) << device_path;
    EXPECT_EQ(platform::beneath::IdentityOf(fd, &id), 0);
    ::close(fd);
    return id;
  };
  // Both identities are taken before any change. w.2 is then added as a second name for w's file,
  // which must not stop w from moving.
  const platform::beneath::Identity w = identity("/user/a/w"), x = identity("/user/a/x");
  ASSERT_EQ(::link(root.Path("/user/a/w").c_str(), root.Path("/user/a/w.2").c_str()), 0);

  platform::durable::StartLog();
  // Mode 0 gives a file with no permission bits. A second create at the same name, and one over an
  // existing file, are both kEEXIST.
  EXPECT_EQ(platform::durable::CreateExclusive("/user/a/held", 0), 0);
  EXPECT_EQ(platform::durable::CreateExclusive("/user/a/held", 0), platform::kEEXIST);
  EXPECT_EQ(platform::durable::CreateExclusive("/user/a/taken", 0), platform::kEEXIST);
  // w still counts as the judged file although it gained the name w.2 after being judged, so it
  // replaces held.
  EXPECT_EQ(platform::durable::MoveJudgedFile("/user/a/w", "/user/a/held", w), 0);
  // y is renamed onto x, so the name x now holds a file other than the one judged. The move is
  // kEFTYPE and taken is kept.
  ASSERT_EQ(::rename(root.Path("/user/a/y").c_str(), root.Path("/user/a/x").c_str()), 0);
  EXPECT_EQ(platform::durable::MoveJudgedFile("/user/a/x", "/user/a/taken", x), platform::kEFTYPE);
  quvtest::PlantLink(root.Path("/user/a/l"), root.Path("/user/a/held"));
  // l points at held, whose file is w's, yet a link at `from` is refused with kELOOP rather than
  // followed.
  EXPECT_EQ(platform::durable::MoveJudgedFile("/user/a/l", "/user/a/taken", w), platform::kELOOP);
  const std::vector<Call> log = platform::durable::StopLog();

  const std::vector<Call> expected = {
      {Step::kCreate, "/user/a/held", 0},
      {Step::kCreate, "/user/a/held", platform::kEEXIST},
      {Step::kCreate, "/user/a/taken", platform::kEEXIST},
      {Step::kRename, "/user/a/w -> /user/a/held", 0},
      {Step::kRename, "/user/a/x -> /user/a/taken", platform::kEFTYPE},
      {Step::kRename, "/user/a/l -> /user/a/taken", platform::kELOOP},
  };
  EXPECT_EQ(log, expected);
  // held has w's contents and w is gone. x still holds the file put in its place, taken is
  // unchanged, and the link l is still there.
  EXPECT_EQ(root.ReadFile("/user/a/held"), "the working file");
  EXPECT_FALSE(fs::exists(root.Path("/user/a/w")));
  EXPECT_EQ(root.ReadFile("/user/a/x"), "put in its place");
  EXPECT_EQ(root.ReadFile("/user/a/taken"), "bytes");
  EXPECT_TRUE(fs::is_symlink(root.Path("/user/a/l")));
}

}  // namespace
