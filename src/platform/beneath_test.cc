#include "platform/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/errno.h"
#include "tests/support/other_user.h"
#include "tests/support/planted.h"
#include "tests/support/temp_root.h"

namespace {

namespace beneath = platform::beneath;
using platform::kOpenCreate;
using platform::kOpenReadOnly;
using platform::kOpenReadWrite;
using platform::kOpenTruncate;
using platform::kOpenWriteOnly;

// Closes a result descriptor; hands back 0 or the platform's errno of a failure.
int Outcome(int fd) {
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

struct Call {
  const char* what;
  std::function<int()> call;  // 0 or the platform's errno
};

// Every call that writes, sizes, moves or removes by a device path.
std::vector<Call> WritingCalls(const std::string& path) {
  return {
      {"open read-write",
       [path] { return Outcome(beneath::OpenBeneath(path, kOpenReadWrite, 0)); }},
      {"open created",
       [path] { return Outcome(beneath::OpenBeneath(path, kOpenReadWrite | kOpenCreate, 0660)); }},
      {"open truncated",
       [path] {
         return Outcome(
             beneath::OpenBeneath(path, kOpenWriteOnly | kOpenCreate | kOpenTruncate, 0660));
       }},
      {"create sized",
       [path] { return Outcome(beneath::CreateBeneath(path, kOpenReadWrite, 0660, 1 << 20)); }},
      {"remove", [path] { return beneath::RemoveBeneath(path) == 0 ? 0 : errno; }},
      {"rename away",
       [path] { return beneath::RenameBeneath(path, "/update/moved") == 0 ? 0 : errno; }},
      {"rename onto",
       [path] { return beneath::RenameBeneath("/update/mine", path) == 0 ? 0 : errno; }},
      {"move away",
       [path] { return beneath::MoveFileBeneath(path, "/update/moved") == 0 ? 0 : errno; }},
      {"remove tree", [path] { return beneath::RemoveTreeBeneath(path) == 0 ? 0 : errno; }},
      {"remove entry", [path] { return beneath::RemoveEntryBeneath(path) == 0 ? 0 : errno; }},
      {"change mode", [path] { return beneath::ChmodBeneath(path, 0600) == 0 ? 0 : errno; }},
  };
}

TEST(BeneathTest, NoCallGoesThroughALinkedFolder) {
  for (const char* path : {"/update/sub/x.img", "/update/sub/deeper/x.img"}) {
    quvtest::TempRoot root;
    quvtest::PlantedTargets outside;
    outside.File("x.img", "host bytes");
    outside.File("deeper/x.img", "more host bytes");
    root.WriteFile("/update/mine", "mine");
    quvtest::PlantLink(root.Path("/update/sub"), outside.dir());
    for (const Call& c : WritingCalls(path)) {
      SCOPED_TRACE(std::string(path) + ": " + c.what);
      int e = c.call();
      EXPECT_TRUE(e == platform::kELOOP || e == platform::kENOTDIR) << e;
    }
    unsigned mode = 0;
    EXPECT_EQ(beneath::StatBeneath(path, &mode, nullptr, nullptr), -1);
    EXPECT_EQ(outside.Changes(), "");
    EXPECT_EQ(root.ReadFile("/update/mine"), "mine");
  }
}

// A size by a path is read as a read-only open judges the file: only a regular file reached
// without a link has one (a second name counts, as it does for reading); a link's target is never
// measured, whether it exists or not.
TEST(BeneathTest, ASizeIsReadOnlyWhereAReadWouldRead) {
  quvtest::TempRoot root;
  quvtest::PlantedTargets outside;
  const std::string secret = outside.File("secret", std::string(12345, 's'));
  root.WriteFile("/user/av/file", std::string(777, 'f'));
  ASSERT_EQ(::link(root.Path("/user/av/file").c_str(), root.Path("/user/av/second").c_str()), 0);
  quvtest::PlantLink(root.Path("/user/av/link"), secret);
  quvtest::PlantLink(root.Path("/user/av/dangling"), outside.dir() + "/nothing");
  quvtest::PlantLink(root.Path("/user/av/folder-link"), outside.dir());
  ASSERT_EQ(::mkfifo(root.Path("/user/av/fifo").c_str(), 0666), 0);
  root.MakeDir("/user/av/folder");
  struct Case {
    const char* path;
    int error;  // 0: the size is there
    unsigned long long size;
  } cases[] = {
      {"/user/av/file", 0, 777},
      {"/user/av/second", 0, 777},
      {"/user/av/link", platform::kELOOP, 0},
      {"/user/av/dangling", platform::kELOOP, 0},
      {"/user/av/folder-link/secret", platform::kENOTDIR, 0},
      {"/user/av/fifo", platform::kEFTYPE, 0},
      {"/user/av/folder", platform::kEFTYPE, 0},
      {"/user/av/missing", platform::kENOENT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    unsigned long long size = 99;
    const int rc = beneath::RegularSizeBeneath(c.path, &size);
    const int error = rc == 0 ? 0 : errno;
    if (c.error == platform::kENOTDIR) {
      EXPECT_TRUE(error == platform::kELOOP || error == platform::kENOTDIR) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(size, c.error == 0 ? c.size : 99u);
    EXPECT_EQ(Outcome(beneath::OpenBeneath(c.path, kOpenReadOnly, 0)), error)
        << "the read judges alike";
  }
  EXPECT_EQ(outside.Changes(), "");
}

TEST(BeneathTest, ALinkAtTheNameIsReplacedOrRefusedNeverFollowed) {
  struct Case {
    const char* what;
    std::function<int()> call;
    int error;           // 0: done on a file of the root's own
    bool link_survives;  // the link is still there afterwards
  };
  const std::string path = "/update/x.img.net.temp";
  const Case cases[] = {
      {"open read-write", [&] { return Outcome(beneath::OpenBeneath(path, kOpenReadWrite, 0)); },
       platform::kELOOP, true},
      {"open read-only", [&] { return Outcome(beneath::OpenBeneath(path, kOpenReadOnly, 0)); },
       platform::kELOOP, true},
      {"open created",
       [&] { return Outcome(beneath::OpenBeneath(path, kOpenReadWrite | kOpenCreate, 0660)); },
       platform::kELOOP, true},
      {"open truncated",
       [&] {
         return Outcome(
             beneath::OpenBeneath(path, kOpenWriteOnly | kOpenCreate | kOpenTruncate, 0660));
       },
       0, false},
      {"create sized",
       [&] { return Outcome(beneath::CreateBeneath(path, kOpenReadWrite, 0660, 4096)); }, 0, false},
      {"move", [&] { return beneath::MoveFileBeneath(path, "/update/y") == 0 ? 0 : errno; },
       platform::kELOOP, true},
      {"remove", [&] { return beneath::RemoveBeneath(path) == 0 ? 0 : errno; }, 0, false},
      {"remove tree", [&] { return beneath::RemoveTreeBeneath(path) == 0 ? 0 : errno; }, 0, false},
      {"remove entry", [&] { return beneath::RemoveEntryBeneath(path) == 0 ? 0 : errno; }, 0,
       false},
      {"change mode", [&] { return beneath::ChmodBeneath(path, 0600) == 0 ? 0 : errno; },
       platform::kELOOP, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quvtest::TempRoot root;
    quvtest::PlantedTargets outside;
    std::string target = outside.File("victim", "the host's own bytes");
    root.MakeDir("/update");
    quvtest::PlantLink(root.Path(path), target);
    struct stat victim {};
    ASSERT_EQ(::stat(target.c_str(), &victim), 0);
    const mode_t victim_mode = victim.st_mode;
    EXPECT_EQ(c.call(), c.error);
    EXPECT_EQ(outside.Changes(), "");
    ASSERT_EQ(::stat(target.c_str(), &victim), 0);
    EXPECT_EQ(victim.st_mode, victim_mode);
    struct stat st {};
    bool there = ::lstat(root.Path(path).c_str(), &st) == 0;
    EXPECT_EQ(there && S_ISLNK(st.st_mode), c.link_survives);
    if (there && !S_ISLNK(st.st_mode)) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0660u);
      EXPECT_EQ(st.st_nlink, 1u);
    }
  }
}

TEST(BeneathTest, FifosAndHardLinksAreNotFilesToWrite) {
  quvtest::TempRoot root;
  quvtest::PlantedTargets outside;
  root.MakeDir("/update");
  ASSERT_EQ(::mkfifo(root.Path("/update/fifo").c_str(), 0666), 0);
  // A hard link to a file of the same file system: the second name of another file.
  root.WriteFile("/user/other", "another user's bytes");
  ASSERT_EQ(::link(root.Path("/user/other").c_str(), root.Path("/update/hard").c_str()), 0);
  struct Case {
    const char* path;
    unsigned flags;
  };
  const Case cases[] = {
      {"/update/fifo", kOpenReadOnly},
      {"/update/fifo", kOpenWriteOnly},
      {"/update/fifo", kOpenReadWrite | kOpenCreate},
      {"/update/hard", kOpenReadWrite},
      {"/update/hard", kOpenWriteOnly | kOpenCreate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.flags));
    // Never waits on the FIFO: a blocking open would hang the test here.
    EXPECT_EQ(Outcome(beneath::OpenBeneath(c.path, c.flags, 0660)), platform::kEFTYPE);
  }
  EXPECT_EQ(beneath::MoveFileBeneath("/update/hard", "/update/moved"), -1);
  EXPECT_EQ(errno, platform::kEFTYPE);
  EXPECT_EQ(root.ReadFile("/user/other"), "another user's bytes");
  // Reading a file of several links is harmless.
  EXPECT_EQ(Outcome(beneath::OpenBeneath("/update/hard", kOpenReadOnly, 0)), 0);
}

TEST(BeneathTest, FilesAreCreatedSizedKeptAndMoved) {
  quvtest::TempRoot root;
  root.MakeDir("/update");
  ::umask(077);
  int fd = beneath::CreateBeneath("/update/a.temp", kOpenReadWrite, 0770, 1 << 20);
  ::umask(022);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 1 << 20);
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  ASSERT_EQ(::pwrite(fd, "resume", 6, 100), 6);
  ::close(fd);
  // Opened again without truncation: the bytes are kept.
  fd = beneath::OpenBeneath("/update/a.temp", kOpenReadWrite | kOpenCreate, 0770);
  ASSERT_GE(fd, 0);
  char buf[6] = {};
  ASSERT_EQ(::pread(fd, buf, 6, 100), 6);
  EXPECT_EQ(std::string(buf, 6), "resume");
  ::close(fd);
  unsigned long long size = 0;
  unsigned links = 0, mode = 0;
  ASSERT_EQ(beneath::StatBeneath("/update/a.temp", &mode, &size, &links), 0);
  EXPECT_TRUE(S_ISREG(mode));
  EXPECT_EQ(size, 1u << 20);
  EXPECT_EQ(links, 1u);
  // Missing folders are made only when asked.
  EXPECT_EQ(beneath::OpenFolder("/user/pyrk/task"), -1);
  EXPECT_EQ(errno, platform::kENOENT);
  EXPECT_EQ(Outcome(beneath::OpenFolder("/user/pyrk/task", true, 0770)), 0);
  ASSERT_EQ(beneath::MoveFileBeneath("/update/a.temp", "/user/pyrk/task/a"), 0);
  EXPECT_EQ(root.ReadFile("/user/pyrk/task/a").size(), 1u << 20);
  EXPECT_EQ(beneath::StatBeneath("/update/a.temp", nullptr, nullptr, nullptr), -1);
  // A folder is not a file to move or to create over.
  EXPECT_EQ(beneath::MoveFileBeneath("/user/pyrk", "/update/p"), -1);
  EXPECT_EQ(Outcome(beneath::CreateBeneath("/user/pyrk", kOpenWriteOnly, 0770, 0)),
            platform::kEISDIR);
  EXPECT_EQ(Outcome(beneath::CreateBeneath("/", kOpenWriteOnly, 0770, 0)), platform::kEINVAL);
}

// A tree of files, empty folders, a FIFO and links to a file and a folder outside the root goes
// whole, deepest first; the links go, what they name stays. A link at the top is removed itself.
TEST(BeneathTest, TreesAreRemovedThroughTheirFolders) {
  quvtest::TempRoot root;
  quvtest::PlantedTargets outside;
  const std::string victim = outside.File("victim", "host bytes");
  outside.File("sub/deep", "deeper host bytes");
  for (const char* f : {"/t/a", "/t/b/c", "/t/b/d/e/f", "/keep"}) root.WriteFile(f, f);
  root.MakeDir("/t/empty/deeper");
  ASSERT_EQ(::mkfifo(root.Path("/t/b/fifo").c_str(), 0600), 0);
  quvtest::PlantLink(root.Path("/t/b/d/to_file"), victim);
  quvtest::PlantLink(root.Path("/t/b/to_folder"), outside.dir());
  quvtest::PlantLink(root.Path("/t/dangling"), "/nowhere");
  beneath::TreeStep step = beneath::TreeStep::kWay;
  EXPECT_EQ(beneath::RemoveTreeBeneath("/t", &step), 0);
  EXPECT_EQ(step, beneath::TreeStep::kNone);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root.Path("/t"))));
  EXPECT_EQ(root.ReadFile("/keep"), "/keep");

  quvtest::PlantLink(root.Path("/top"), outside.dir());
  EXPECT_EQ(beneath::RemoveTreeBeneath("/top/"), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root.Path("/top"))));
  EXPECT_EQ(outside.Changes(), "");

  struct Case {
    const char* path;
    beneath::TreeStep step;
    int error;  // -1: a link on the way, kENOTDIR or kELOOP
  };
  root.WriteFile("/file", "f");
  quvtest::PlantLink(root.Path("/via"), outside.dir());
  const Case failures[] = {
      {"/missing", beneath::TreeStep::kUnlink, platform::kENOENT},
      {"/none/missing", beneath::TreeStep::kWay, platform::kENOENT},
      {"/file/x", beneath::TreeStep::kWay, platform::kENOTDIR},
      {"/via/sub", beneath::TreeStep::kWay, -1},
      {"/", beneath::TreeStep::kWay, platform::kEINVAL},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(beneath::RemoveTreeBeneath(c.path, &step), -1);
    if (c.error == -1) {
      EXPECT_TRUE(errno == platform::kENOTDIR || errno == platform::kELOOP) << errno;
    } else {
      EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(step, c.step);
  }
  // Each level holds an open listing: with a bound of 16 levels a tree of 16 folders goes, a
  // deeper one is not followed down and its deepest folder stays; without one, 200 levels go.
  for (const int depth : {16, 17, 200}) {
    SCOPED_TRACE(depth);
    std::string deepest = "/deep";
    for (int level = 1; level < depth; ++level) deepest += "/d";
    root.MakeDir(deepest);
    beneath::Folder top(beneath::OpenFolder("/"));
    const int rc = beneath::RemoveTreeAt(top.fd(), "deep", &step, depth == 200 ? 0 : 16);
    if (depth != 17) {
      EXPECT_EQ(rc, 0);
      EXPECT_FALSE(std::filesystem::exists(root.Path("/deep")));
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, platform::kELOOP);
      EXPECT_EQ(step, beneath::TreeStep::kOpen);
      EXPECT_TRUE(std::filesystem::exists(root.Path(deepest)));
      std::filesystem::remove_all(root.Path("/deep"));
    }
  }
  EXPECT_EQ(outside.Changes(), "");
  EXPECT_EQ(root.ReadFile("/file"), "f");
}

// A thread swaps a folder of the tree (the top itself, and a folder below it) for a link to a
// folder outside the root, and back, while the tree is made and removed over and over: every
// removal takes what is inside the root, or stops, and nothing outside ever changes.
TEST(BeneathTest, AFolderSwappedForALinkIsNeverEnteredByATreeRemoval) {
  for (const char* place : {"/tree", "/tree/a"}) {
    SCOPED_TRACE(place);
    quvtest::TempRoot root;
    quvtest::PlantedTargets outside;
    outside.File("f", "host bytes");
    outside.File("a/g", "more host bytes");
    outside.File("b/h", "yet more host bytes");
    quvtest::LinkSwapper swapper(root.Path(place), outside.dir());
    int removed = 0;
    for (int i = 0; (i < 300 || swapper.swaps() < 100) && i < 3000; ++i) {
      // The tree is made without following the link either.
      for (const char* f : {"/tree/f", "/tree/a/g", "/tree/a/b/h", "/tree/b/h"}) {
        std::string folder = std::filesystem::path(f).parent_path();
        beneath::Folder made(beneath::OpenFolder(folder, true, 0700));
        if (made.ok()) Outcome(beneath::CreateBeneath(f, kOpenWriteOnly, 0600, 0));
      }
      removed += beneath::RemoveTreeBeneath("/tree") == 0;
    }
    EXPECT_EQ(outside.Changes(), "");
    EXPECT_GT(swapper.swaps(), 0u);
    RecordProperty("removed", removed);
  }
}

// A file made in a folder while its tree is removed (by a writer that the removal's own
// deletions wake early on) may be missed by the listing under way, which began before it: the
// folder is listed again, and the removal takes the file along instead of failing with ENOTEMPTY.
TEST(BeneathTest, AFileMadeDuringARemovalGoesWithTheTree) {
  constexpr int kFiles = 200, kWakeAt = 10, kRounds = 20, kMaxRounds = 500;
  quvtest::TempRoot root;
  const std::string folder = root.Path("/t");
  int made = 0;
  // More rounds while the writer always came too late (a busy machine).
  for (int round = 0; round < kRounds || (made == 0 && round < kMaxRounds); ++round) {
    for (int i = 0; i < kFiles; ++i) root.WriteFile("/t/f" + std::to_string(i), "x");
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_DELETE), 0);
    std::atomic<bool> done{false};
    bool wrote = false;
    std::thread writer([&] {
      int deleted = 0;
      alignas(inotify_event) char events[4096];
      while (!done.load() && deleted < kWakeAt) {
        pollfd p{watch, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        const ssize_t n = ::read(watch, events, sizeof events);
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(events + at);
          deleted += (e->mask & IN_DELETE) != 0;
          at += ssize_t(sizeof(inotify_event) + e->len);
        }
      }
      if (deleted < kWakeAt) return;
      // Fails once the folder is gone: this round then made nothing during the removal.
      const int fd = ::open((folder + "/late").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      wrote = fd >= 0;
      if (fd >= 0) ::close(fd);
    });
    const int rc = beneath::RemoveTreeBeneath("/t");
    const int error = errno;
    done = true;
    writer.join();
    ::close(watch);
    ASSERT_EQ(rc, 0) << "round " << round << ", errno " << error;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder)));
    made += wrote;
  }
  EXPECT_GT(made, 0) << "no file was made during a removal";
}

// A file that another user made at a name the daemon writes is never written: an open for
// writing refuses it (kEFTYPE), whatever its mode, and a creation makes a fresh file of the
// daemon's own in its place. Reading it is harmless. A file of the daemon's own that others may
// write is refused the same way; group write counts only for a group other than the daemon's.
TEST(BeneathTest, SomeoneElsesFileIsNeverWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const uid_t user = 65534;
  struct Case {
    const char* what;
    uid_t uid;
    gid_t gid;
    unsigned mode;
    bool writable;  // the daemon may keep and write it
  };
  const Case cases[] = {
      {"another user's file", user, user, 0600, false},
      {"another user's file, read-only", user, user, 0400, false},
      {"another user's, group root", user, 0, 0660, false},
      {"own file, world-writable", 0, 0, 0666, false},
      {"own file, writable by another group", 0, user, 0660, false},
      {"own file, readable by another group", 0, user, 0640, true},
      {"own file, group-writable by its own group", 0, 0, 0770, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quvtest::TempRoot root;
    const std::string path = "/update/x.img.net.temp";
    root.WriteFile(path, "someone's bytes");
    ASSERT_EQ(::chown(root.Path(path).c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(root.Path(path).c_str(), c.mode), 0);
    const int refused = c.writable ? 0 : platform::kEFTYPE;
    EXPECT_EQ(Outcome(beneath::OpenBeneath(path, kOpenReadWrite, 0)), refused);
    EXPECT_EQ(Outcome(beneath::OpenBeneath(path, kOpenWriteOnly | kOpenCreate, 0770)), refused);
    EXPECT_EQ(Outcome(beneath::OpenBeneath(path, kOpenReadOnly, 0)), 0);
    EXPECT_EQ(root.ReadFile(path), "someone's bytes");
    // Created afresh: the daemon's own, with its mode.
    EXPECT_EQ(Outcome(beneath::CreateBeneath(path, kOpenReadWrite, 0770, 4096)), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(root.Path(path).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0770u);
    EXPECT_EQ(st.st_size, 4096);
    EXPECT_EQ(Outcome(beneath::OpenBeneath(path, kOpenReadWrite, 0)), 0);
  }
}

// In a shared folder (others may make entries in it: sticky as /tmp, or not) no call changes
// another user's entry, whatever it is: each is refused (kEPERM, but for a move of what is not a
// regular file, kEFTYPE or kELOOP) and the entry keeps its owner, its kind and its bytes. The
// daemon's own entries there change as anywhere. In a folder only the daemon may write, another
// user's file is replaced and removed as before.
TEST(BeneathTest, InASharedFolderOnlyTheDaemonsOwnEntriesChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const uid_t user = quvtest::kOtherUser;
  struct Folder {
    const char* what;
    unsigned mode;
    bool granted;  // an access list lets the user write
    bool shared;
    bool users = false;  // the user's own folder, else root's
  };
  const Folder folders[] = {
      {"root's, sticky, writable by others", 01777, false, true},
      {"root's, writable by others", 0777, false, true},
      {"root's, sticky, an access list lets a user write", 01755, true, true},
      {"the user's, 0755 (only the user may write)", 0755, false, true, true},
      {"the user's, sticky, 01755", 01755, false, true, true},
      {"root's, 0755", 0755, false, false},
  };
  enum Kind { kFile, kLink, kFifo, kFolder };
  const std::pair<Kind, const char*> kinds[] = {
      {kFile, "file"}, {kLink, "link"}, {kFifo, "FIFO"}, {kFolder, "folder"}};
  const std::string path = "/update/notes.img";
  const size_t calls = WritingCalls(path).size();
  // What the user's links lead to: a file of the host's, whose bytes and mode must stay.
  quvtest::PlantedTargets outside;
  const std::string victim = outside.File("victim", "the host's bytes");
  ASSERT_EQ(::chmod(victim.c_str(), 0640), 0);
  for (const Folder& f : folders) {
    for (const auto& [kind, kind_name] : kinds) {
      if (!f.shared && kind != kFile) continue;
      for (size_t i = 0; i < calls; ++i) {
        const Call call = WritingCalls(path)[i];
        SCOPED_TRACE(std::string(f.what) + ", another user's " + kind_name + ": " + call.what);
        quvtest::TempRoot root;
        root.MakeDir("/update");
        root.WriteFile("/update/mine", "the daemon's");
        const std::string update = root.Path("/update"), host = root.Path(path);
        ASSERT_EQ(::chmod(update.c_str(), f.mode), 0);
        if (f.users) ASSERT_EQ(::chown(update.c_str(), user, user), 0);
        if (f.granted) {
          ASSERT_EQ(quvtest::SetRawAcl(update, quvtest::kAccessAcl, quvtest::AclGranting(user)), 0);
        }
        switch (kind) {
          case kFile:
            root.WriteFile(path, "another user's notes");
            ASSERT_EQ(::chmod(host.c_str(), 0644), 0);
            break;
          case kLink:
            ASSERT_EQ(::symlink(victim.c_str(), host.c_str()), 0);
            break;
          case kFifo:
            ASSERT_EQ(::mkfifo(host.c_str(), 0644), 0);
            break;
          case kFolder:
            ASSERT_EQ(::mkdir(host.c_str(), 0755), 0);
            break;
        }
        ASSERT_EQ(::lchown(host.c_str(), user, user), 0);
        struct stat before {};
        ASSERT_EQ(::lstat(host.c_str(), &before), 0);

        const int rc = call.call();
        EXPECT_EQ(outside.Changes(), "");
        struct stat target {};
        ASSERT_EQ(::stat(victim.c_str(), &target), 0);
        EXPECT_EQ(target.st_mode & 07777, 0640u);
        struct stat after {};
        const bool stands = ::lstat(host.c_str(), &after) == 0;
        if (!f.shared) {
          // Replaced by the daemon's own file, or removed, or refused as before (a file of
          // someone else is never opened for writing), or given a new mode.
          if (std::string(call.what) == "change mode") {
            EXPECT_EQ(rc, 0);
          } else if (rc == 0) {
            EXPECT_TRUE(!stands || after.st_uid == 0u || after.st_ino != before.st_ino);
          } else {
            EXPECT_EQ(rc, platform::kEFTYPE);
          }
          continue;
        }
        const bool moves_what_is_no_file = std::string(call.what) == "move away" && kind != kFile;
        if (moves_what_is_no_file) {
          EXPECT_NE(rc, 0);
        } else {
          EXPECT_EQ(rc, platform::kEPERM);
        }
        ASSERT_TRUE(stands);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, user);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
        if (kind == kFile) {
          EXPECT_EQ(root.ReadFile(path), "another user's notes");
        }
        EXPECT_EQ(root.ReadFile("/update/mine"), "the daemon's");
        EXPECT_FALSE(std::filesystem::exists(root.Path("/update/moved")));
      }
    }
  }

  // The daemon's own entries in a shared folder, or in a folder of the user's, change as
  // anywhere.
  for (bool users : {false, true}) {
    for (size_t i = 0; i < WritingCalls(path).size(); ++i) {
      const Call call = WritingCalls(path)[i];
      SCOPED_TRACE(std::string("the daemon's own file in ") +
                   (users ? "the user's folder: " : "root's 01777: ") + call.what);
      quvtest::TempRoot root;
      root.MakeDir("/update");
      root.WriteFile("/update/mine", "the daemon's");
      root.WriteFile(path, "the daemon's image");
      ASSERT_EQ(::chmod(root.Path("/update").c_str(), users ? 0755 : 01777), 0);
      if (users) ASSERT_EQ(::chown(root.Path("/update").c_str(), user, user), 0);
      EXPECT_EQ(call.call(), 0);
    }
  }
}

// A name that is free in a shared folder is taken only while it stays free: whatever another
// user makes there first, meanwhile, is never removed nor replaced by a creation, a removal or a
// rename of the daemon's at that name. The user makes, checks and removes a file of theirs at
// the name as fast as it can while the daemon creates, removes and renames onto it.
TEST(BeneathTest, ANameAnotherUserTakesFirstStaysTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  quvtest::TempRoot root;
  root.MakeDir("/update");
  ASSERT_EQ(::chmod(root.Path("/").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root.Path("/update").c_str(), 01777), 0);
  const std::string host = root.Path("/update/notes.img");
  // [0] files the user made at the name, [1] those the daemon took from them.
  void* shared = ::mmap(nullptr, 2 * sizeof(uint64_t), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* counts = static_cast<std::atomic<uint64_t>*>(shared);
  new (&counts[0]) std::atomic<uint64_t>(0);
  new (&counts[1]) std::atomic<uint64_t>(0);
  quvtest::UserLoop user(quvtest::kOtherUser, [&host, counts] {
    const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    struct stat mine {
    }, there{};
    ::fstat(fd, &mine);
    ::close(fd);
    counts[0].fetch_add(1);
    for (int look = 0; look < 20; ++look) {
      if (::lstat(host.c_str(), &there) != 0 || there.st_ino != mine.st_ino) {
        counts[1].fetch_add(1);
        return true;
      }
    }
    ::unlink(host.c_str());
    return false;
  });
  const std::string path = "/update/notes.img";
  // Until the user made enough files, with a bound of its own.
  for (int round = 0; round < 50000 && counts[0].load() < 2000; ++round) {
    Outcome(beneath::CreateBeneath(path, kOpenWriteOnly, 0660, 0));
    beneath::RemoveBeneath(path);
    Outcome(beneath::OpenBeneath(path, kOpenWriteOnly | kOpenCreate | kOpenTruncate, 0660));
    beneath::RemoveEntryBeneath(path);
    root.WriteFile("/update/mine", "x");
    beneath::RenameBeneath("/update/mine", path);
    beneath::RemoveBeneath(path);
  }
  EXPECT_TRUE(user.Stop());
  EXPECT_GT(counts[0].load(), 0u) << "the user never took the name";
  EXPECT_EQ(counts[1].load(), 0u) << "files of the user's removed or replaced";
  ::munmap(shared, 2 * sizeof(uint64_t));
}

// In a folder whose set-group-id bit hands new files its group, a file the daemon creates takes
// the daemon's group all the same: with the mode's group bits, the folder's group could write it.
TEST(BeneathTest, ACreatedFileKeepsTheDaemonsGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders away";
  quvtest::TempRoot root;
  root.MakeDir("/update");
  ASSERT_EQ(::chown(root.Path("/update").c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(root.Path("/update").c_str(), 02777), 0);
  const std::function<int()> creations[] = {
      [] { return beneath::CreateBeneath("/update/a", kOpenWriteOnly, 0770, 0); },
      [] { return beneath::OpenBeneath("/update/b", kOpenWriteOnly | kOpenCreate, 0770); },
  };
  for (const auto& create : creations) {
    int fd = create();
    ASSERT_GE(fd, 0) << errno;
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0770u);
  }
}

// Whether a folder is the daemon's own, judged on every folder from the root down: its owner (the
// daemon's user or root), who else may write it by its mode and by its access list, and its
// sticky bit. The first folder that is not is refused with kEPERM and named; a missing folder is
// kENOENT after every folder above it was judged.
TEST(BeneathTest, OnlyFoldersOfTheDaemonsOwnAreTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders away";
  const uid_t user = quvtest::kOtherUser;
  using quvtest::AclEntry;
  const std::vector<AclEntry> none;
  const std::vector<AclEntry> user_masked = {
      {0x01, 07, ~0u}, {0x02, 07, user}, {0x04, 05, ~0u}, {0x10, 05, ~0u}, {0x20, 05, ~0u}};
  const std::vector<AclEntry> user_reads = {
      {0x01, 07, ~0u}, {0x02, 05, user}, {0x04, 07, ~0u}, {0x10, 07, ~0u}, {0x20, 05, ~0u}};
  const std::vector<AclEntry> group_writes = {
      {0x01, 07, ~0u}, {0x04, 05, ~0u}, {0x08, 07, user}, {0x10, 07, ~0u}, {0x20, 05, ~0u}};
  const std::vector<AclEntry> root_writes = {
      {0x01, 07, ~0u}, {0x02, 07, 0}, {0x04, 05, ~0u}, {0x10, 07, ~0u}, {0x20, 05, ~0u}};
  struct Case {
    const char* what;
    uid_t uid;
    gid_t gid;
    unsigned mode;
    std::vector<AclEntry> access, fallback;  // access list, default list
    bool own;
  };
  const Case cases[] = {
      {"root's, 0755", 0, 0, 0755, none, none, true},
      {"root's, its group writes", 0, 0, 0770, none, none, true},
      {"root's, readable by another group", 0, user, 0750, none, none, true},
      {"root's, writable by others", 0, 0, 0777, none, none, false},
      {"root's, writable by another group", 0, user, 0770, none, none, false},
      {"root's, writable by others, sticky", 0, 0, 01777, none, none, true},
      {"root's, writable by another group, sticky", 0, user, 01770, none, none, true},
      {"another user's, 0755", user, user, 0755, none, none, false},
      {"another user's, sticky", user, user, 01777, none, none, false},
      {"an access list lets a user write", 0, 0, 0755, quvtest::AclGranting(user), none, false},
      {"an access list lets a group write", 0, 0, 0755, group_writes, none, false},
      {"an access list's mask takes the write away", 0, 0, 0755, user_masked, none, true},
      {"an access list lets a user read", 0, 0, 0755, user_reads, none, true},
      {"an access list lets root write", 0, 0, 0755, root_writes, none, true},
      {"an access list lets a user write, sticky", 0, 0, 01755, quvtest::AclGranting(user), none,
       true},
      {"only a default list", 0, 0, 0755, none, quvtest::AclGranting(user), true},
  };
  for (const char* folder : {"/", "/user", "/user/app"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(folder) + ": " + c.what);
      quvtest::TempRoot root;
      root.MakeDir("/user/app/ABCD12345");
      const std::string host = root.Path(folder);
      ASSERT_EQ(::chown(host.c_str(), c.uid, c.gid), 0);
      ASSERT_EQ(::chmod(host.c_str(), c.mode), 0);
      if (!c.access.empty()) {
        ASSERT_EQ(quvtest::SetRawAcl(host, quvtest::kAccessAcl, c.access), 0);
      }
      if (!c.fallback.empty()) {
        ASSERT_EQ(quvtest::SetRawAcl(host, quvtest::kDefaultAcl, c.fallback), 0);
      }
      std::string stopped;
      EXPECT_EQ(beneath::CheckOwnFolder("/user/app/ABCD12345", &stopped) == 0 ? 0 : errno,
                c.own ? 0 : platform::kEPERM);
      EXPECT_EQ(stopped, c.own ? "/user/app/ABCD12345" : folder);
      // Nothing is made under a folder that is not the daemon's own.
      EXPECT_EQ(Outcome(beneath::OpenOwnFolder("/user/app/ABCD12345/new", true, 0770, nullptr)),
                c.own ? 0 : platform::kEPERM);
      EXPECT_EQ(::access(root.Path("/user/app/ABCD12345/new").c_str(), F_OK) == 0, c.own);
    }
  }

  quvtest::TempRoot root;
  root.MakeDir("/user/app");
  std::string stopped;
  EXPECT_EQ(beneath::CheckOwnFolder("/user/app/ABCD12345/sub", &stopped), -1);
  EXPECT_EQ(errno, platform::kENOENT);
  EXPECT_EQ(stopped, "/user/app/ABCD12345");
  quvtest::PlantedTargets outside;
  quvtest::PlantLink(root.Path("/user/app/ABCD12345"), outside.dir());
  EXPECT_EQ(beneath::CheckOwnFolder("/user/app/ABCD12345", &stopped), -1);
  EXPECT_TRUE(errno == platform::kELOOP || errno == platform::kENOTDIR) << errno;
}

// A folder that would hand what is made in it to others (a default access list naming a user,
// the set-group-id bit and another group) makes no way in: a folder the daemon makes there, and
// a file it creates there, are its own (its user and group, no access list, exactly their mode)
// and the user named can write neither. A file of the daemon's that carries an access list is
// not its own: never opened for writing nor moved as its own; created afresh, it has no list.
TEST(BeneathTest, WhatIsMadeInAFolderThatHandsItOnIsTheDaemonsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders away";
  const uid_t user = quvtest::kOtherUser;
  quvtest::TempRoot root;
  root.MakeDir("/update");
  // The user may pass the root and the folder, and the folder hands the user write on its
  // entries.
  ASSERT_EQ(::chmod(root.dir().c_str(), 0755), 0);
  const std::string folder = root.Path("/update");
  ASSERT_EQ(::chown(folder.c_str(), 0, user), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 02755), 0);
  ASSERT_EQ(quvtest::SetRawAcl(folder, quvtest::kDefaultAcl, quvtest::AclGranting(user)), 0);
  ASSERT_EQ(beneath::CheckOwnFolder("/update"), 0);

  // "deeper" is made in a folder of the daemon's that hands nothing on: its mode less the umask.
  const mode_t umask = ::umask(0);
  ::umask(umask);
  ASSERT_EQ(Outcome(beneath::OpenOwnFolder("/update/sub/deeper", true, 0770, nullptr)), 0);
  ASSERT_EQ(Outcome(beneath::OpenFolder("/update/plain", true, 0770)), 0);
  const std::function<int()> creations[] = {
      [] { return beneath::CreateBeneath("/update/a", kOpenWriteOnly, 0770, 0); },
      [] { return beneath::OpenBeneath("/update/b", kOpenWriteOnly | kOpenCreate, 0770); },
      [] { return beneath::OpenBeneath("/update/sub/c", kOpenWriteOnly | kOpenCreate, 0770); },
  };
  for (const auto& create : creations) ASSERT_EQ(Outcome(create()), 0);
  for (const char* path : {"/update/sub", "/update/sub/deeper", "/update/plain", "/update/a",
                           "/update/b", "/update/sub/c"}) {
    SCOPED_TRACE(path);
    const std::string host = root.Path(path);
    struct stat st {};
    ASSERT_EQ(::lstat(host.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, std::string(path) == "/update/sub/deeper" ? 0770 & ~umask : 0770);
    EXPECT_FALSE(quvtest::HasXattr(host, quvtest::kAccessAcl));
    EXPECT_FALSE(quvtest::HasXattr(host, quvtest::kDefaultAcl));
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(quvtest::WriteOpenAs(user, host), EACCES);
    } else {
      EXPECT_EQ(beneath::CheckOwnFolder(path), 0);
      const std::string planted = host + "/planted";
      EXPECT_EQ(
          quvtest::RunAs(user, [&] { return ::mkdir(planted.c_str(), 0777) == 0 ? 0 : errno; }),
          EACCES);
    }
  }

  // A file that a default list handed to the user before it was the daemon's: never written,
  // never moved as the daemon's; created afresh without the list.
  const std::string listed = root.Path("/update/listed");
  ASSERT_EQ(Outcome(::open(listed.c_str(), O_WRONLY | O_CREAT, 0770)), 0);
  ASSERT_TRUE(quvtest::HasXattr(listed, quvtest::kAccessAcl));
  ASSERT_EQ(::chown(listed.c_str(), 0, 0), 0);
  EXPECT_EQ(Outcome(beneath::OpenBeneath("/update/listed", kOpenReadWrite, 0)), platform::kEFTYPE);
  EXPECT_EQ(Outcome(beneath::OpenBeneath("/update/listed", kOpenWriteOnly | kOpenCreate, 0770)),
            platform::kEFTYPE);
  EXPECT_EQ(beneath::MoveOwnFileBeneath("/update/listed", "/update/moved"), -1);
  EXPECT_EQ(errno, platform::kEFTYPE);
  EXPECT_EQ(Outcome(beneath::OpenBeneath("/update/listed", kOpenReadOnly, 0)), 0);
  EXPECT_EQ(Outcome(beneath::CreateBeneath("/update/listed", kOpenReadWrite, 0770, 10)), 0);
  EXPECT_FALSE(quvtest::HasXattr(listed, quvtest::kAccessAcl));
  EXPECT_EQ(quvtest::WriteOpenAs(user, listed), EACCES);
  EXPECT_EQ(beneath::MoveOwnFileBeneath("/update/listed", "/update/moved"), 0);
}

}  // namespace
