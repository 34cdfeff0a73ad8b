/*
 * Exercises the local storage rooted at "/user" inside a temporary root: item lookup by path and
 * kind, filtered folder listings, content I/O, renames that recompute media types, parser-backed
 * metadata, folder creation and removal, and the refusal of paths that leave the root. The fixture
 * registers a recording listener with the storage manager, so each test can compare the exact "L
 * <event> <path>" lines in events_ after its calls. Device paths such as "/user/a" are mapped to
 * host paths by root_.Path, and Tree() snapshots the whole temporary root so refused calls can be
 * shown to leave it as it was. Tests that need media types first register the parser double under
 * id 1.
 */
#include "storage/local_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mox/mox_result.h"
#include "storage/metadata/metadata.h"
#include "storage/metadata/metadata_reader_writer.h"
#include "storage/metadata/parser_double.h"
#include "storage/storage_result.h"
#include "storage/storage_test_support.h"
#include "tests/support/other_user.h"
#include "tests/support/planted.h"
#include "tests/support/temp_root.h"

namespace {

using namespace quvstoragetest;
namespace as = AbstractStorage;
namespace mrw = quvMetadataReaderWriter;
using quvmetadatatest::MakeParserInfo;
using quvmetadatatest::ParserDouble;

// Media type ids that the registered parser info gives to "jpg" and "png"; GetMimeTypes results
// are compared against them.
constexpr uint32_t kJpeg = 0x20001;
constexpr uint32_t kPng = 0x20002;

// Gives each test a fresh "/user" storage, a registered listener and a parser double, on top of
// StorageTest's temporary root and manager.
class LocalStorageTest : public StorageTest {
 protected:
  // "/hostfs" gives the tests a second root, which the "/user" storage must refuse to reach.
  void SetUp() override {
    StorageTest::SetUp();
    root_.MakeDir("/user");
    root_.MakeDir("/hostfs");
    // The cast yields null unless the helper returned a LocalStorage, and the ASSERT stops the
    // test there, so every test can call LocalStorage-only methods such as ChMod through storage_.
    storage_ = std::dynamic_pointer_cast<as::LocalStorage>(LocalStorage("/user"));
    ASSERT_TRUE(storage_);
    // Without this registration no event would reach events_, and every event check would fail.
    ASSERT_EQ(manager()->RegisterListener(static_cast<as::ItemEventListener*>(&listener_)), 0);
  }
  void TearDown() override {
    // Drops the fixture's reference to the storage before the base fixture tears down its own
    // state.
    storage_.reset();
    StorageTest::TearDown();
  }
  // Registers one parser info under id 1 that maps "jpg" to jpegType and "png" to kPng, then binds
  // the double's interface to that id. A test that registers twice unregisters in between, as the
  // rename test does when it remaps "jpg".
  void RegisterParser(uint32_t jpegType = kJpeg) {
    mrw::ParserInfoArray list = {MakeParserInfo(1, {{"jpg", jpegType}, {"png", kPng}})};
    ASSERT_EQ(mrw::registerParserInfo(list), 0);
    ASSERT_EQ(mrw::registerParserInterface(1, parser_.Interface()), 0);
  }
  // Uses lstat, so a symlink counts as present even when its target is gone; the path is looked up
  // under the temporary root.
  bool Exists(const char* device_path) const {
    struct stat st;
    return ::lstat(root_.Path(device_path).c_str(), &st) == 0;
  }
  // Every entry under the root, so that a refused call can be shown to have touched nothing.
  std::string Tree() const { return quvtest::Capture("cd " + root_.dir() + " && find . | sort"); }

  // Its readFields and readMimeType set what the registered parser hands back.
  ParserDouble parser_;
  // Appends each event it receives, prefixed with its name "L", to the base fixture's events_.
  RecordingListener listener_{"L", &events_};
  std::shared_ptr<as::LocalStorage> storage_;
};

// A content is only named, not created: CreateRecursive makes "/user/a" and "/user/a/b" and
// reports one event naming the deepest folder, without a trailing slash.
TEST_F(LocalStorageTest, CreateRecursiveMakesTheFoldersAboveAContent) {
  std::shared_ptr<as::Item> item;
  ASSERT_EQ(storage_->CreateRecursive(S("/user/a/b/c.txt"), as::kItemContent, &item), 0);
  EXPECT_EQ(item->GetType(), as::kItemContent);
  EXPECT_EQ(P(item->GetPathName()), "/user/a/b/c.txt");
  EXPECT_TRUE(Exists("/user/a/b"));
  EXPECT_FALSE(Exists("/user/a/b/c.txt"));
  EXPECT_EQ(events_, (std::vector<std::string>{"L created-recursive /user/a/b"}));

  events_.clear();
  std::string before = Tree();
  // An existing folder gets an error code of its own, distinct from success.
  EXPECT_EQ(storage_->CreateRecursive(S("/user/a/b"), as::kItemFolder, &item),
            as::kStorageErrAlready);
  // The content's folder already exists, so this call succeeds without adding anything to the
  // tree.
  ASSERT_EQ(storage_->CreateRecursive(S("/user/a/b/d.txt"), as::kItemContent, &item), 0);
  EXPECT_EQ(Tree(), before);
  EXPECT_TRUE(events_.empty());  // its folder was there
  // The doubled slash is folded away; the returned folder keeps its trailing slash while the event
  // drops it.
  ASSERT_EQ(storage_->CreateRecursive(S("/user//x/y/"), as::kItemFolder, &item), 0);
  EXPECT_EQ(P(item->GetPathName()), "/user/x/y/");
  EXPECT_EQ(events_, (std::vector<std::string>{"L created-recursive /user/x/y"}));
  EXPECT_EQ(storage_->IsExist(S("/user/x/y")), 1);
  // IsExist answers 1 or 0 rather than an error code.
  EXPECT_EQ(storage_->IsExist(S("/user/x/z")), 0);
}

TEST_F(LocalStorageTest, ItemsByPathAndKind) {
  root_.MakeDir("/user/d");
  root_.WriteFile("/user/f.jpg", "jpeg");
  std::shared_ptr<as::Item> item;
  // Folders come back with a trailing slash on their path, contents without one.
  ASSERT_EQ(storage_->GetItem(S("/user/d"), &item), 0);
  EXPECT_EQ(item->GetType(), as::kItemFolder);
  EXPECT_EQ(P(item->GetPathName()), "/user/d/");
  ASSERT_EQ(storage_->GetItem(S("/user/f.jpg"), &item), 0);
  EXPECT_EQ(item->GetType(), as::kItemContent);
  // GetItem reports a missing path as a wrong type, not as invalid; GetForder does the same below.
  EXPECT_EQ(storage_->GetItem(S("/user/missing"), &item), as::kStorageErrWrongType);

  std::shared_ptr<as::Folder> folder;
  std::shared_ptr<as::Content> content;
  // GetForder and GetContent each refuse the other kind with kStorageErrWrongType.
  EXPECT_EQ(storage_->GetForder(S("/user/f.jpg"), &folder), as::kStorageErrWrongType);
  EXPECT_EQ(storage_->GetForder(S("/user/missing"), &folder), as::kStorageErrWrongType);
  EXPECT_EQ(storage_->GetContent(S("/user/d"), &content), as::kStorageErrWrongType);
  ASSERT_EQ(storage_->GetForder(S("/user"), &folder), 0);
  EXPECT_EQ(P(folder->GetPathName()), "/user/");
  ASSERT_EQ(storage_->GetContent(S("/user/f.jpg"), &content), 0);
  EXPECT_EQ(P(content->GetPathName()), "/user/f.jpg");

  ASSERT_EQ(storage_->GetRootFolder(&folder), 0);
  EXPECT_EQ(P(folder->GetPathName()), "/user/");
  as::Stat stat{};
  ASSERT_EQ(folder->GetStat(&stat), 0);
  // The masked file-type bits are those of a directory (S_IFDIR).
  EXPECT_EQ(stat.mode & 0xF000, 0x4000);
  // Storage-wide stat, size and the external read and write calls are all unsupported here.
  EXPECT_EQ(storage_->GetStat(&stat), as::kStorageErrNotSupported);
  int a = 0, b = 0, c = 0;
  EXPECT_EQ(storage_->GetStorageSize(&a, &b, &c), as::kStorageErrNotSupported);
  EXPECT_EQ(storage_->writeExternal(content), as::kStorageErrNotSupported);
  EXPECT_EQ(storage_->readExternal(content), as::kStorageErrNotSupported);
}

TEST_F(LocalStorageTest, ListingByFilter) {
  root_.MakeDir("/user/only/s1");
  root_.MakeDir("/user/only/s2");
  root_.MakeDir("/user/mixed/sub");
  root_.WriteFile("/user/mixed/a.txt", "a");
  std::shared_ptr<as::Folder> only, mixed;
  ASSERT_EQ(storage_->GetForder(S("/user/only"), &only), 0);
  ASSERT_EQ(storage_->GetForder(S("/user/mixed"), &mixed), 0);
  std::shared_ptr<as::Item> item;

  // A filter that matches nothing ends the listing at once and leaves item null.
  ASSERT_EQ(only->Open(as::kItemContent), 0);
  EXPECT_EQ(only->NextItem(&item), mox::kMoxErrDirNoMoreEntries);
  EXPECT_FALSE(item);
  EXPECT_EQ(only->Close(), 0);

  // Each filter paired with the exact set of paths a full listing must yield. "." and ".." appear
  // as folders "./" and "../", and kItemStorage matches no entry of a local folder.
  struct Case {
    as::ItemType filter;
    std::set<std::string> paths;
  } cases[] = {
      {as::kItemFolder, {"/user/mixed/./", "/user/mixed/../", "/user/mixed/sub/"}},
      {as::kItemContent, {"/user/mixed/a.txt"}},
      {as::kItemAny,
       {"/user/mixed/./", "/user/mixed/../", "/user/mixed/sub/", "/user/mixed/a.txt"}},
      {as::kItemStorage, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    ASSERT_EQ(mixed->Open(c.filter), 0);
    std::set<std::string> paths;
    int result;
    // NextItem returns 0 for each entry and kMoxErrDirNoMoreEntries at the end; any other code
    // ends the loop and fails the check after it.
    while ((result = mixed->NextItem(&item)) == 0) {
      paths.insert(P(item->GetPathName()));
      // The kind must agree with the path form: a trailing slash for folders only.
      EXPECT_EQ(item->GetType(),
                P(item->GetPathName()).back() == '/' ? as::kItemFolder : as::kItemContent);
    }
    EXPECT_EQ(result, mox::kMoxErrDirNoMoreEntries);
    EXPECT_EQ(paths, c.paths);
    // Closes the listing before the next case opens the same folder again.
    mixed->Close();
  }
}

TEST_F(LocalStorageTest, ListingEveryKindStopsAtAFifo) {
  root_.MakeDir("/user/p");
  // A FIFO is neither a folder nor a content.
  ASSERT_EQ(::mkfifo(root_.Path("/user/p/fifo").c_str(), 0600), 0);
  std::shared_ptr<as::Folder> folder;
  ASSERT_EQ(storage_->GetForder(S("/user/p"), &folder), 0);
  ASSERT_EQ(folder->Open(as::kItemAny), 0);
  std::shared_ptr<as::Item> item;
  int fifo = 0, others = 0, result;
  // Under kItemAny the FIFO yields kStorageErrInvalid once, and the next call goes on with the
  // remaining entries; only kMoxErrDirNoMoreEntries ends the loop.
  while ((result = folder->NextItem(&item)) != mox::kMoxErrDirNoMoreEntries) {
    if (result == as::kStorageErrInvalid) {
      ++fifo;
    } else {
      ASSERT_EQ(result, 0);
      ++others;  // "." and ".."
    }
  }
  EXPECT_EQ(fifo, 1);
  EXPECT_EQ(others, 2);
  // A listing that filters folders passes over it.
  ASSERT_EQ(folder->Open(as::kItemFolder), 0);
  // With kItemFolder the FIFO is passed over, so only 0 results come before the end.
  while ((result = folder->NextItem(&item)) == 0) {
  }
  EXPECT_EQ(result, mox::kMoxErrDirNoMoreEntries);
}

TEST_F(LocalStorageTest, OpenCloseNotifiesByFlags) {
  std::shared_ptr<as::Folder> folder;
  ASSERT_EQ(storage_->GetRootFolder(&folder), 0);
  std::shared_ptr<as::Content> content;
  // NewContent only names the file; nothing is on disk until it is opened.
  ASSERT_EQ(folder->NewContent(S("n.txt"), &content), 0);
  EXPECT_FALSE(Exists("/user/n.txt"));
  // Opening with these flags makes the file, as the created event after Close shows, but no event
  // is sent at open time.
  ASSERT_EQ(content->Open(0x201, 0644), 0);
  int written = 0;
  ASSERT_EQ(content->Write("hello world", 11, &written), 0);
  EXPECT_EQ(written, 11);
  EXPECT_TRUE(events_.empty());  // nothing is told before Close
  // Close reports both the creation and the write, in that order.
  ASSERT_EQ(content->Close(), 0);
  EXPECT_EQ(events_,
            (std::vector<std::string>{"L created /user/n.txt", "L write-closed /user/n.txt"}));
  EXPECT_EQ(root_.ReadFile("/user/n.txt"), "hello world");

  events_.clear();
  // Opened with flags 0 for reading; a read-only open and close report nothing.
  ASSERT_EQ(content->Open(0, 0), 0);
  char buffer[64];
  int got = -1;
  ASSERT_EQ(content->Read(buffer, 5, &got), 0);
  EXPECT_EQ(std::string(buffer, size_t(got)), "hello");
  long long position = 0;
  // Whence 2 measures from the end, so the position becomes the file size, 11, and the next read
  // returns 0 bytes.
  ASSERT_EQ(content->SeekByte(0, 2, &position), 0);
  EXPECT_EQ(position, 11);
  EXPECT_EQ(content->Read(buffer, sizeof buffer, &got), 0);
  EXPECT_EQ(got, 0);
  // Seeking to -5 from the start fails, and the failure also sets position to -1.
  EXPECT_EQ(content->SeekByte(-5, 0, &position), -1);
  EXPECT_EQ(position, -1);
  // A negative length is refused before any read.
  EXPECT_EQ(content->Read(buffer, -1, &got), as::kStorageErrInvalid);
  EXPECT_EQ(content->SeekTime(0, &position), as::kStorageErrNotImplemented);
  ASSERT_EQ(content->Close(), 0);
  EXPECT_TRUE(events_.empty());
  // A second Close on an already closed content fails instead of reporting again.
  EXPECT_EQ(content->Close(), mox::kMoxErrFileNotOpen);

  as::Stat stat{};
  // GetStat works on a closed content by its path: 11 bytes, with the file-type bits of a regular
  // file (S_IFREG).
  ASSERT_EQ(content->GetStat(&stat), 0);
  EXPECT_EQ(stat.size, 11);
  EXPECT_EQ(stat.mode & 0xF000, 0x8000);
  ASSERT_EQ(content->Remove(), 0);
  EXPECT_FALSE(Exists("/user/n.txt"));
  EXPECT_EQ(events_, (std::vector<std::string>{"L removed /user/n.txt"}));
  // After Remove the content object still exists, but each call that reaches the file fails with
  // -1.
  EXPECT_EQ(content->GetStat(&stat), -1);
  EXPECT_EQ(content->Open(0, 0), -1);  // the file layer's own failure
}

TEST_F(LocalStorageTest, RenameTakesTheNewExtensionsMimeTypes) {
  // Registers the mapping before the contents are looked up, so their media types come from it.
  RegisterParser();
  root_.WriteFile("/user/a.jpg", "a");
  root_.WriteFile("/user/k.jpg", "k");
  std::shared_ptr<as::Content> a, k;
  ASSERT_EQ(storage_->GetContent(S("/user/a.jpg"), &a), 0);
  ASSERT_EQ(storage_->GetContent(S("/user/k.jpg"), &k), 0);
  EXPECT_EQ(a->GetMimeTypes(), (std::vector<unsigned>{kJpeg}));

  // A new extension recomputes the media types from the registered parsers, so "png" gives kPng.
  // The listener sees the rename as a removal followed by a creation.
  ASSERT_EQ(a->Rename(S("/user/b.png")), 0);
  EXPECT_EQ(P(a->GetPathName()), "/user/b.png");
  EXPECT_EQ(a->GetMimeTypes(), (std::vector<unsigned>{kPng}));
  EXPECT_TRUE(Exists("/user/b.png"));
  EXPECT_FALSE(Exists("/user/a.jpg"));
  EXPECT_EQ(events_, (std::vector<std::string>{"L removed /user/a.jpg", "L created /user/b.png"}));

  // The same extension keeps the list as it was, even when the parsers now say otherwise.
  ASSERT_EQ(mrw::unregisterParserInfo(), 0);
  // Remaps "jpg" to another id; the rename below still keeps kJpeg because the extension does not
  // change.
  RegisterParser(0x20009);
  ASSERT_EQ(k->Rename(S("/user/c.jpg")), 0);
  EXPECT_EQ(k->GetMimeTypes(), (std::vector<unsigned>{kJpeg}));

  events_.clear();
  // A missing destination folder fails with -1. A destination under another root, or one with a
  // ".." component, is refused as invalid. In all three cases the file stays where it was and no
  // event is sent.
  EXPECT_EQ(k->Rename(S("/user/nodir/c.jpg")), -1);
  EXPECT_EQ(k->Rename(S("/hostfs/c.jpg")), as::kStorageErrInvalid);
  EXPECT_EQ(k->Rename(S("/user/../c.jpg")), as::kStorageErrInvalid);
  EXPECT_TRUE(Exists("/user/c.jpg"));
  EXPECT_TRUE(events_.empty());
}

// In a folder that is not the daemon's own (root's 01777, or another user's 0755 that only the
// user may write), every call that changes an entry by its path leaves another user's file, link
// or folder as it stands: no removal, rename away or onto, write, truncation or mode change. The
// daemon's own files there change as anywhere.
TEST_F(LocalStorageTest, AnotherUsersEntriesInAFolderNotTheDaemonsStayTheirs) {
  // Handing files to another user needs chown, which only root may do.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const uid_t user = quvtest::kOtherUser;
  // One way to change an entry by its path; each must fail on the other user's entry.
  struct Road {
    const char* what;
    std::function<int(const std::string& path)> call;  // 0 when done
  };
  const Road roads[] = {
      {"remove a content",
       [&](const std::string& path) {
         std::shared_ptr<as::Content> c(new as::LocalContent(S(path)));
         return c->Remove();
       }},
      {"rename away",
       [&](const std::string& path) {
         std::shared_ptr<as::Content> c(new as::LocalContent(S(path)));
         return c->Rename(S(path + ".moved"));
       }},
      {"rename onto",
       [&](const std::string& path) {
         // Renames the daemon's own mine.txt onto the other user's path, so success would replace
         // that entry.
         const std::string mine = path.substr(0, path.rfind('/')) + "/mine.txt";
         std::shared_ptr<as::Content> c(new as::LocalContent(S(mine)));
         return c->Rename(S(path));
       }},
      {"open truncated",
       [&](const std::string& path) {
         std::shared_ptr<as::Content> c(new as::LocalContent(S(path)));
         // Truncating open; if it does open, it is closed so no descriptor outlives the case.
         int rc = c->Open(0x601, 0644);
         if (rc == 0) c->Close();
         return rc;
       }},
      {"remove a folder",
       [&](const std::string& path) { return storage_->RemoveRecursive(S(path)); }},
      {"change the mode", [&](const std::string& path) { return storage_->ChMod(S(path), 0777); }},
  };
  // Each road is tried on a plain file, a symlink and a folder, each owned by the other user.
  enum Kind { kFile, kLink, kFolder };
  // What the user's links lead to: a file of the host's, whose bytes and mode must stay.
  quvtest::PlantedTargets outside;
  // A file outside the storage roots for the links to point at; outside.Changes() reports any
  // change made to it.
  const std::string target = outside.File("victim", "the host's bytes");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  for (bool users_folder : {false, true}) {
    const char* folder = users_folder ? "/user/bsub" : "/user/shared";
    root_.MakeDir(folder);
    ASSERT_EQ(::chmod(root_.Path(folder).c_str(), users_folder ? 0755 : 01777), 0);
    // Only bsub is handed to the other user; the shared folder keeps root as owner.
    if (users_folder) ASSERT_EQ(::chown(root_.Path(folder).c_str(), user, user), 0);
    for (Kind kind : {kFile, kLink, kFolder}) {
      for (const Road& road : roads) {
        const std::string path = std::string(folder) + "/b.txt";
        const std::string host = root_.Path(path);
        SCOPED_TRACE(std::string(folder) + ", kind " + std::to_string(kind) + ": " + road.what);
        // Rewritten each round, so "rename onto" has a source and the check that mine.txt survives
        // means something.
        root_.WriteFile(std::string(folder) + "/mine.txt", "the daemon's");
        if (kind == kFile) root_.WriteFile(path, "B's bytes", 0644);
        if (kind == kLink) ASSERT_EQ(::symlink(target.c_str(), host.c_str()), 0);
        if (kind == kFolder) ASSERT_EQ(::mkdir(host.c_str(), 0755), 0);
        // lchown changes the owner of the link itself, not of the host file it points to.
        ASSERT_EQ(::lchown(host.c_str(), user, user), 0);
        struct stat before {
        }, after{};
        ASSERT_EQ(::lstat(host.c_str(), &before), 0);
        // Any nonzero code counts as a refusal; the checks below show that the entry is unchanged.
        EXPECT_NE(road.call(path), 0);
        const bool stands = ::lstat(host.c_str(), &after) == 0;
        EXPECT_TRUE(stands);
        if (stands) {
          // Same inode, owner and mode: the entry was neither replaced, given away nor given a new
          // mode.
          EXPECT_EQ(after.st_ino, before.st_ino);
          EXPECT_EQ(after.st_uid, user);
          EXPECT_EQ(after.st_mode, before.st_mode);
          if (kind == kFile) EXPECT_EQ(root_.ReadFile(path), "B's bytes");
        }
        EXPECT_FALSE(Exists((path + ".moved").c_str()));
        EXPECT_TRUE(Exists((std::string(folder) + "/mine.txt").c_str()));
        // Neither the planted target's contents nor its 0640 mode may change through a link.
        EXPECT_EQ(outside.Changes(), "");
        struct stat victim {};
        ASSERT_EQ(::stat(target.c_str(), &victim), 0);
        EXPECT_EQ(victim.st_mode & 07777, 0640u);
        // Clears the entry and any moved copy, so the next road starts from a fresh entry.
        ASSERT_EQ(quvtest::Run("rm -rf '" + host + "' '" + host + ".moved'"), 0);
      }
    }
    // The daemon's own file there is written, moved and removed.
    const std::string mine = std::string(folder) + "/mine.txt";
    std::shared_ptr<as::Content> c(new as::LocalContent(S(mine)));
    // The daemon may create and truncate its own file here; the requested 0666 ends up as 0644.
    ASSERT_EQ(c->Open(0x601, 0666), 0);
    ASSERT_EQ(c->Close(), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(root_.Path(mine).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "writable by nobody else";
    // ChMod, Rename and Remove of the daemon's own file succeed in the same folder where the other
    // user's entries were refused.
    EXPECT_EQ(storage_->ChMod(S(mine), 0600), 0);
    ASSERT_EQ(c->Rename(S(mine + ".moved")), 0);
    ASSERT_EQ(c->Remove(), 0);
    EXPECT_FALSE(Exists((mine + ".moved").c_str()));
  }
}

TEST_F(LocalStorageTest, MetadataThroughTheParser) {
  RegisterParser();
  // The double returns this field and this media type on its next read.
  parser_.readFields = {{"title", "Trip"}};
  parser_.readMimeType = int32_t(kJpeg);
  root_.WriteFile("/user/m.jpg", "jpeg");
  std::shared_ptr<as::Content> content;
  ASSERT_EQ(storage_->GetContent(S("/user/m.jpg"), &content), 0);
  mrw::Metadata result;
  // A null first argument is accepted; the parsed fields land in result.
  ASSERT_EQ(content->ParseMetadata(nullptr, &result), 0);
  mrw::Value value;
  ASSERT_EQ(result.getValue("title", value), 0);
  // The text is taken as m_size bytes from m_string.
  EXPECT_EQ(std::string(value.m_string, value.m_size), "Trip");
  EXPECT_EQ(content->GetMimeTypes(), (std::vector<unsigned>{kJpeg}));
  // A null output is refused.
  EXPECT_EQ(content->ParseMetadata(nullptr, nullptr), as::kStorageErrInvalid);
}

TEST_F(LocalStorageTest, FoldersMadeAndRemoved) {
  std::shared_ptr<as::Folder> root;
  ASSERT_EQ(storage_->GetRootFolder(&root), 0);
  std::shared_ptr<as::Folder> e, f;
  // Unlike NewContent, NewFolder makes the folder at once and reports it with a trailing slash.
  ASSERT_EQ(root->NewFolder(S("e"), &e), 0);
  EXPECT_EQ(P(e->GetPathName()), "/user/e/");
  ASSERT_EQ(root->NewFolder(S("f"), &f), 0);
  // Making a folder that already exists is invalid.
  EXPECT_EQ(root->NewFolder(S("f"), &f), as::kStorageErrInvalid);
  // Written directly under the temporary root, so no event records it, but it makes "f" non-empty.
  root_.WriteFile("/user/f/x.txt", "x");
  EXPECT_EQ(events_, (std::vector<std::string>{"L created /user/e/", "L created /user/f/"}));

  events_.clear();
  ASSERT_EQ(root->RemoveFolder(S("e"), false), 0);
  EXPECT_FALSE(Exists("/user/e"));
  // A non-recursive removal of a non-empty folder is refused and leaves its file in place, whether
  // it is asked of the parent or of the folder itself.
  EXPECT_EQ(root->RemoveFolder(S("f"), false), as::kStorageErrInvalid);
  EXPECT_TRUE(Exists("/user/f/x.txt"));
  EXPECT_EQ(f->Remove(false), as::kStorageErrInvalid);
  // Removing a content that does not exist is invalid.
  ASSERT_EQ(root->RemoveContent(S("nothing.txt")), as::kStorageErrInvalid);
  // A recursive removal reports one removed-recursive event for the folder, not one per entry.
  ASSERT_EQ(root->RemoveFolder(S("f"), true), 0);
  EXPECT_FALSE(Exists("/user/f"));
  EXPECT_EQ(events_,
            (std::vector<std::string>{"L removed /user/e", "L removed-recursive /user/f"}));

  events_.clear();
  root_.WriteFile("/user/g/h/i.txt", "i");
  root_.WriteFile("/user/j.txt", "j");
  // The trailing slash is accepted and dropped from the event path.
  ASSERT_EQ(storage_->RemoveRecursive(S("/user/g/")), 0);
  ASSERT_EQ(root->RemoveContent(S("j.txt")), 0);
  EXPECT_FALSE(Exists("/user/g"));
  EXPECT_FALSE(Exists("/user/j.txt"));
  EXPECT_EQ(events_,
            (std::vector<std::string>{"L removed-recursive /user/g", "L removed /user/j.txt"}));

  // ChMod may change the mode of the storage root itself.
  ASSERT_EQ(storage_->ChMod(S("/user"), 0750), 0);
  struct stat st;
  ASSERT_EQ(::stat(root_.Path("/user").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // A missing path is invalid for ChMod.
  EXPECT_EQ(storage_->ChMod(S("/user/missing"), 0700), as::kStorageErrInvalid);
}

// Every path outside the storage's root, with a dot component, and every name that is not one
// component is refused before anything is touched.
TEST_F(LocalStorageTest, PathsOutsideTheRootAndBadNamesAreRefused) {
  root_.MakeDir("/user/d");
  root_.WriteFile("/user/d/f.txt", "f");
  root_.WriteFile("/hostfs/h.txt", "h");
  root_.WriteFile("/etc/secret", "s");
  std::string before = Tree();

  // The request names "/hostfs", but "/user" is announced first and occurs in it.
  std::shared_ptr<as::Storage> storage;
  ASSERT_EQ(manager()->GetStorage(S("/hostfs/x/user/y"), &storage), 0);
  EXPECT_EQ(P(storage->GetPathName()), "/user");

  // Covers ".." escapes, a "." component, a sibling root, a prefix that is not a whole component
  // ("/userx"), the empty path, the filesystem root, a relative path and a path outside every
  // root.
  const char* paths[] = {"/user/../etc/secret",
                         "/user/d/../../etc",
                         "/user/./d",
                         "/hostfs/h.txt",
                         "/hostfs/x/user/y",
                         "/userx",
                         "",
                         "/",
                         "user/d",
                         "/etc/secret"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    std::shared_ptr<as::Item> item;
    std::shared_ptr<as::Folder> folder;
    std::shared_ptr<as::Content> content;
    // Each lookup, creation, removal and ChMod is refused as invalid, and IsExist answers 0
    // instead of an error.
    EXPECT_EQ(storage->GetItem(S(path), &item), as::kStorageErrInvalid);
    EXPECT_EQ(storage->GetForder(S(path), &folder), as::kStorageErrInvalid);
    EXPECT_EQ(storage->GetContent(S(path), &content), as::kStorageErrInvalid);
    EXPECT_EQ(storage->CreateRecursive(S(path), as::kItemContent, &item), as::kStorageErrInvalid);
    EXPECT_EQ(storage->RemoveRecursive(S(path)), as::kStorageErrInvalid);
    EXPECT_EQ(storage->IsExist(S(path)), 0);
    EXPECT_EQ(storage_->ChMod(S(path), 0700), as::kStorageErrInvalid);
  }
  // The NUL is kept inside the 18-byte string; a check that stopped at it would see only
  // "/user/d".
  std::string with_nul("/user/d\0/../../etc", 18);
  std::shared_ptr<as::Item> item;
  EXPECT_EQ(storage_->GetItem(S(with_nul), &item), as::kStorageErrInvalid);
  // A mode with bits above 0777 is refused even on a valid folder.
  EXPECT_EQ(storage_->ChMod(S("/user/d"), 04755), as::kStorageErrInvalid);

  std::shared_ptr<as::Folder> folder;
  ASSERT_EQ(storage_->GetForder(S("/user/d"), &folder), 0);
  // Making or removing an entry in a folder is refused for any name that is not one plain
  // component.
  for (const char* name : {"a/b", "..", ".", "", "../../etc", "/"}) {
    SCOPED_TRACE(name);
    std::shared_ptr<as::Folder> sub;
    std::shared_ptr<as::Content> content;
    EXPECT_EQ(folder->NewFolder(S(name), &sub), as::kStorageErrInvalid);
    EXPECT_EQ(folder->NewContent(S(name), &content), as::kStorageErrInvalid);
    EXPECT_EQ(folder->RemoveFolder(S(name), true), as::kStorageErrInvalid);
    EXPECT_EQ(folder->RemoveContent(S(name)), as::kStorageErrInvalid);
  }
  // The ".." of a listing is handed out, but nothing can be done through it.
  ASSERT_EQ(folder->Open(as::kItemFolder), 0);
  std::shared_ptr<as::Folder> up;
  // The loop drains the listing and keeps the entry whose path is the "../" form.
  while (folder->NextItem(&item) == 0) {
    if (P(item->GetPathName()) == "/user/d/../") up = std::dynamic_pointer_cast<as::Folder>(item);
  }
  ASSERT_TRUE(up);
  std::shared_ptr<as::Folder> sub;
  EXPECT_EQ(up->NewFolder(S("x"), &sub), as::kStorageErrInvalid);
  EXPECT_EQ(up->RemoveFolder(S("d"), true), as::kStorageErrInvalid);
  // The ".." folder refuses making, removing, removing itself and listing.
  EXPECT_EQ(up->Remove(true), as::kStorageErrInvalid);
  EXPECT_EQ(up->Open(as::kItemAny), as::kStorageErrInvalid);
  // A content made outside the storage cannot reach beyond the roots either.
  as::LocalContent stray(S("/etc/secret"));
  // Built directly rather than through a storage, it still checks its path against the roots.
  EXPECT_EQ(stray.Open(0, 0), as::kStorageErrInvalid);
  EXPECT_EQ(stray.Remove(), as::kStorageErrInvalid);

  // Nothing under the temporary root changed, and the listener heard nothing.
  EXPECT_EQ(Tree(), before);
  EXPECT_TRUE(events_.empty());
}

// A local storage whose root is "/" would confine nothing: it refuses every path, the root
// itself included, and touches nothing.
TEST_F(LocalStorageTest, ARootOfSlashRefusesEveryPath) {
  root_.WriteFile("/user/d/f.txt", "f");
  root_.WriteFile("/etc/secret", "s");
  std::string before = Tree();
  as::LocalStorage slash(S("/"));
  // "//" spells the root another way, and "/new" is a path that a creation would make.
  for (const char* path : {"/", "//", "/user", "/user/d/f.txt", "/etc/secret", "/new"}) {
    SCOPED_TRACE(path);
    std::shared_ptr<as::Item> item;
    std::shared_ptr<as::Folder> folder;
    std::shared_ptr<as::Content> content;
    EXPECT_EQ(slash.GetItem(S(path), &item), as::kStorageErrInvalid);
    EXPECT_EQ(slash.GetForder(S(path), &folder), as::kStorageErrInvalid);
    EXPECT_EQ(slash.GetContent(S(path), &content), as::kStorageErrInvalid);
    EXPECT_EQ(slash.CreateRecursive(S(path), as::kItemFolder, &item), as::kStorageErrInvalid);
    EXPECT_EQ(slash.RemoveRecursive(S(path)), as::kStorageErrInvalid);
    // IsExist answers 0 here too, rather than an error code.
    EXPECT_EQ(slash.IsExist(S(path)), 0);
    EXPECT_EQ(slash.ChMod(S(path), 0700), as::kStorageErrInvalid);
  }
  EXPECT_EQ(Tree(), before);
}

}  // namespace
