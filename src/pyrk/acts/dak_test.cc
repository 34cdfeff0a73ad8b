// The system-software image act: items from nginx into working files beside their destinations,
// renamed only when every item is whole, then run status 3; the run statuses it accepts; the
// renames' edge cases; disc and USB sources; answers cut short; and resumes that never join two
// versions of a file (the stored validator sent as If-Range, killed children restarted).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/durable.h"
#include "pyrk/acts/act_test_support.h"
#include "pyrk/acts/obr_store_helper.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/tasks/obr_task_path_util.h"
#include "tests/support/crash_child.h"
#include "tests/support/log_capture.h"
#include "tests/support/other_user.h"
#include "tests/support/peers.h"
#include "tests/support/planted.h"

namespace {

using acttest::ActFixture;
using acttest::ImageItem;
using acttest::Sha256Sum;
using acttest::Words;
namespace fs = std::filesystem;

constexpr int kStopQuietly = obr::kObrActStopQuietly;
constexpr int kUsb = QUV_PYRK_DOWNLOAD_SOURCE_USB;
constexpr const char* kAccessLog = "access_log ranges.log ranges;";
constexpr const char* kLogFormat =
    "log_format ranges '$connection $uri $http_range $http_if_range $status';";

// What each rename step found: the destinations present, and both working files whole.
struct RenameSeen {
  bool aThere, bThere, workingWhole;
};
std::vector<RenameSeen> g_renames;
std::string g_root;
std::string g_a, g_b;

void WatchRenames(platform::durable::Step step, const std::string&, bool done, int) {
  if (step != platform::durable::Step::kRename || done) return;
  auto read = [](const std::string& path) {
    std::ifstream in(g_root + path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  g_renames.push_back(
      {fs::exists(g_root + "/update/a.img"), fs::exists(g_root + "/update/b.img"),
       read("/update/a.img.net.temp") == g_a && read("/update/b.img.net.temp") == g_b});
}

// nginx's ETag of a file served with the modification time 1600000000: its time and its length
// in hexadecimal.
std::string NginxETag(size_t size) {
  char text[64];
  std::snprintf(text, sizeof text, "\"5f5e1000-%zx\"", size);
  return text;
}

// A header value as nginx writes it into its log: quotes as \x22.
std::string Logged(std::string value) {
  for (size_t at; (at = value.find('"')) != std::string::npos;) value.replace(at, 1, "\\x22");
  return value;
}

// Something done once between two steps of the move into place: right before (or right after) the
// first step of a kind on a path in "/update".
struct Between {
  platform::durable::Step step;
  bool after;
  std::function<void()> act;
  bool done = false;
};
Between* g_between = nullptr;

void ActBetween(platform::durable::Step step, const std::string& path, bool done, int) {
  Between* b = g_between;
  if (b == nullptr || b->done || step != b->step || done != b->after ||
      path.rfind("/update/", 0) != 0) {
    return;
  }
  b->done = true;
  b->act();
}

// Makes the file at a host path as `user`, exclusively, with "the user's bytes": 0, or the errno
// of the refusal.
int MakeAFileAs(uid_t user, const std::string& host_path) {
  return quvtest::RunAs(user, [&] {
    const int fd = ::open(host_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return errno;
    const bool wrote = ::write(fd, "the user's bytes", 16) == 16;
    ::close(fd);
    return wrote ? 0 : EIO;
  });
}

// The descriptors this process holds open.
int OpenDescriptors() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) n += !e.path().empty();
  return n;
}

class DakTest : public ActFixture {
 protected:
  void SetUp() override {
    ActFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(web_.StartNginx(kAccessLog, kLogFormat)) << web_.why();
  }
  void TearDown() override {
    platform::durable::SetStepHook(nullptr);
    ActFixture::TearDown();
  }

  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(web_.port()) + "/" + name;
  }
  std::vector<std::string> Log(size_t n) {
    return acttest::NginxLog(web_.dir() + "/ranges.log", n);
  }
  // Serves bytes under a name with a given modification time (seconds since 1970).
  std::string Serve(const std::string& name, const std::string& bytes, time_t mtime) {
    std::string path = web_.WriteFile("www/" + name, bytes);
    struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
    EXPECT_EQ(::utimes(path.c_str(), times), 0);
    return path;
  }
  bool Exists(const std::string& device_path) const { return fs::exists(root_.Path(device_path)); }
  // A resume of name (served as data, modification time 1600000000) from a working file holding
  // `working` at `offset`, with nginx's ETag stored as its validator or none, run to its end:
  // nginx's log line of its request (the last one).
  std::string ResumeRequest(const std::string& name, const std::string& data,
                            const std::string& working, uint64_t offset, bool validated) {
    const std::string etag = NginxETag(data.size());
    int id = RegisterImage({{Url(name), "/update/" + name, data.size()}});
    root_.WriteFile("/update/" + name + ".net.temp", working);
    EXPECT_EQ(obr::ObrParamTransaction::set(id, 5003, (unsigned long long)offset), 0);
    if (validated) {
      EXPECT_EQ(obr::ObrParamTransaction::set(id, 5013, etag.c_str()), 0);
    }
    auto task = Load(id);
    EXPECT_EQ(Run(*task), kStopQuietly);
    EXPECT_TRUE(root_.ReadFile("/update/" + name) == data);
    fs::remove(root_.Path("/update/" + name));
    std::vector<std::string> log = Log(validated ? 1 : 2);
    return log.empty() ? "" : log.back();
  }
  // An image task of two USB items ("/mnt/usb/a" of 4 bytes into "/update/a", "/mnt/usb/b" of 6
  // into "/update/b"), both transferred, the second one current, as a run that stopped before its
  // renames leaves them: its id, 0 on failure (reported).
  int TwoUsbItemsTransferred() {
    int id = RegisterImage({{"/mnt/usb/a", "/update/a", 4}, {"/mnt/usb/b", "/update/b", 6}}, kUsb);
    if (id == 0) return 0;
    root_.WriteFile("/update/a.bd.temp", "AAAA");
    root_.WriteFile("/update/b.bd.temp", "BBBBBB");
    obr::ObrParamTransaction t(id);
    bool ok = t.open() == 0 && t.set(109, 2) == 0 && t.set(501, 1) == 0 && t.set(5003, 4ULL) == 0 &&
              t.set(5035, 6ULL) == 0 && t.set(122, 10ULL) == 0 && t.commit() == 0;
    EXPECT_TRUE(ok) << "the items' keys";
    return ok ? id : 0;
  }
  // The names of "/update" held by an empty file without permission bits.
  std::vector<std::string> HeldNames() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_.Path("/update"))) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
          (st.st_mode & 07777) == 0) {
        out.push_back(e.path().filename());
      }
    }
    return out;
  }
  // An image task of USB items whose working files hold the given bytes, every item transferred
  // and the last one current, as a run that stopped before its renames leaves it: its id, 0 on
  // failure (reported).
  int AllTransferred(const std::vector<ImageItem>& items, const std::vector<std::string>& bytes) {
    int id = RegisterImage(items, kUsb);
    if (id == 0) return 0;
    obr::ObrParamTransaction t(id);
    bool ok = t.open() == 0 && t.set(109, 2) == 0 && t.set(501, int(items.size()) - 1) == 0;
    unsigned long long total = 0;
    for (size_t i = 0; i < items.size() && ok; ++i) {
      root_.WriteFile(items[i].destination + ".bd.temp", bytes[i]);
      const unsigned long long size = bytes[i].size();
      ok = t.set(obr::ObrParamItemTransferred(unsigned(i)), size) == 0;
      total += bytes[i].size();
    }
    ok = ok && t.set(122, total) == 0 && t.commit() == 0;
    EXPECT_TRUE(ok) << "the items' keys";
    return ok ? id : 0;
  }
  std::vector<std::string> Temps() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_.Path("/update"))) {
      std::string name = e.path().filename();
      if (name.size() > 5 && name.substr(name.size() - 5) == ".temp") out.push_back(name);
    }
    return out;
  }

  quvtest::Peer web_;
};

// Two network items go into "<destination>.net.temp"; both get their destinations' names only
// after the second is complete and the first was asked for again, on the condition that its ETag
// changed, once the second one's answer came (nginx answers 304: unchanged), then run status 3 is
// stored and the run stops quietly. A later run finds run status 3, stores and announces it
// again, and reads nothing.
TEST_F(DakTest, TwoNetworkItemsRenamedAfterTheSecond) {
  g_a = Words(300000, 1);
  g_b = Words(1500000, 2);
  Serve("a.img", g_a, 1600000000);
  Serve("b.img", g_b, 1600000000);
  int id = RegisterImage(
      {{Url("a.img"), "/update/a.img", g_a.size()}, {Url("b.img"), "/update/b.img", g_b.size()}});
  ASSERT_NE(id, 0);
  EXPECT_TRUE(Exists("/update/a.img.net.temp"));
  g_root = root_.dir();
  g_renames.clear();
  platform::durable::SetStepHook(&WatchRenames);
  auto task = Load(id);
  quvtest::LogCapture log;
  EXPECT_EQ(Run(*task), kStopQuietly);
  platform::durable::SetStepHook(nullptr);

  ASSERT_EQ(g_renames.size(), 2u);
  EXPECT_FALSE(g_renames[0].aThere || g_renames[0].bThere);
  EXPECT_TRUE(g_renames[0].workingWhole);
  EXPECT_TRUE(g_renames[1].aThere && !g_renames[1].bThere);
  EXPECT_TRUE(root_.ReadFile("/update/a.img") == g_a);
  EXPECT_TRUE(root_.ReadFile("/update/b.img") == g_b);
  EXPECT_TRUE(Temps().empty());
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_STOPPED);
  EXPECT_EQ(task->getErrorResult(), 0);
  EXPECT_EQ(task->getRunStatus(), QUV_PYRK_TASK_RUN_STATE_TRANSFERRED);
  EXPECT_EQ(Int(id, 109), QUV_PYRK_TASK_RUN_STATE_TRANSFERRED);
  EXPECT_EQ(Wide(id, 122), g_a.size() + g_b.size());
  int rates = 0;
  for (const std::string& line : log.Lines()) rates += line.rfind("averageRate : ", 0) == 0;
  EXPECT_EQ(rates, 2);

  std::vector<std::string> asked = Log(3);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[2], "/a.img - - 304");

  ClearEvents();
  EXPECT_EQ(Run(*task), kStopQuietly);
  std::vector<tasktest::Event> events = Events();
  ASSERT_EQ(events.size(), 3u);  // running, run status 3 again, stopped
  EXPECT_EQ(events[1].param >> 14 & 7, 3u);
  EXPECT_EQ(events[1].param >> 8 & 3, uint32_t(QUV_PYRK_TASK_STATE_RUNNING));
  EXPECT_EQ(Log(3).size(), 3u);  // no request of the second run
}

// In the shared update folder (root's, 01777, as "/tmp") another user's file is never the
// daemon's to take, empty or replace. A registration whose image or working file would be a
// user's file is refused (0x80020001, a line naming the file), and a user's file that takes
// either name after the registration (the working file lost meanwhile), or the image's name just
// before its rename, stops the run with the same answer, never to be run again for nothing:
// whenever it came, the user's file keeps its owner and its bytes, and the items are judged
// before any of them moves. Without such a file the image is the daemon's (its user and group,
// mode 0770), which the user cannot write.
TEST_F(DakTest, AnotherUsersFileInTheUpdateFolderIsNeverTakenNorReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  constexpr uid_t kUser = quvtest::kOtherUser;
  constexpr int kRefused = int(0x80020001u);
  // The root (made in the temporary folder) is the user's to pass and "/update" the user's to
  // write, with the sticky bit, as "/tmp" has it.
  fs::permissions(root_.dir(), fs::perms::others_exec, fs::perm_options::add);
  ASSERT_EQ(::chmod(root_.Path("/update").c_str(), 01777), 0);
  const std::string data = Words(200000, 3);
  root_.WriteFile("/mnt/usb/notes.img", data);
  auto planted = [&](const std::string& device_path) {
    root_.WriteFile(device_path, "the user's bytes", 0644);
    ASSERT_EQ(::chown(root_.Path(device_path).c_str(), kUser, kUser), 0);
  };
  auto intact = [&](const std::string& device_path) {
    struct stat st {};
    EXPECT_EQ(::lstat(root_.Path(device_path).c_str(), &st), 0) << device_path;
    EXPECT_EQ(st.st_uid, kUser) << device_path;
    EXPECT_EQ(root_.ReadFile(device_path), "the user's bytes") << device_path;
  };

  enum When { kBeforeRegistration, kBeforeRun, kAtTheRename };
  struct Case {
    const char* what;
    bool image;  // the user's file takes the image's name, else its working file's
    When when;
  };
  const Case cases[] = {
      {"the image's name, before the registration", true, kBeforeRegistration},
      {"the working file's name, before the registration", false, kBeforeRegistration},
      {"the image's name, before the run", true, kBeforeRun},
      {"the working file's name, lost before the run", false, kBeforeRun},
      {"the image's name, just before its rename", true, kAtTheRename},
  };
  static std::string planting;  // the host path the rename's step hook plants at
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = "/update/notes" + std::to_string(++n) + ".img";
    const std::string working = image + ".bd.temp";
    const std::string users = c.image ? image : working;
    quvtest::LogCapture log;
    if (c.when == kBeforeRegistration) {
      planted(users);
      QuvPyrkDownloadItemParam item{"/mnt/usb/notes.img", image.c_str(), data.size(), 1, 1};
      QuvPyrkDownloadDakParam record{
          QUV_PYRK_TASK_SUB_TYPE_DAK, kUsb, data.size(), nullptr, nullptr, &item, 1, 0};
      obr::ObrTask* refused = nullptr;
      EXPECT_EQ(factory_->CreateNewTaskDownloadDak(record, refused), kRefused);
      EXPECT_EQ(refused, nullptr);
      if (c.image) EXPECT_FALSE(Exists(working));
    } else {
      // A first item, whole before the case's own: nothing moves while one item is refused.
      const std::string first = image + ".first";
      const int id = RegisterImage(
          {{"/mnt/usb/notes.img", first, data.size()}, {"/mnt/usb/notes.img", image, data.size()}},
          kUsb);
      ASSERT_NE(id, 0);
      if (c.when == kBeforeRun) {
        if (!c.image) fs::remove(root_.Path(working));
        planted(users);
      } else {
        planting = root_.Path(users);
        platform::durable::SetStepHook([](platform::durable::Step step, const std::string&,
                                          bool done, int) {
          if (step != platform::durable::Step::kRename || done || planting.empty()) return;
          std::ofstream(planting) << "the user's bytes";
          if (::chown(planting.c_str(), kUser, kUser) != 0) ADD_FAILURE() << "not given away";
          planting.clear();
        });
      }
      auto task = Load(id);
      EXPECT_EQ(Run(*task), kRefused);
      platform::durable::SetStepHook(nullptr);
      EXPECT_TRUE(planting.empty()) << "the rename was never reached";
      EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_STOPPED);
      EXPECT_EQ(task->getErrorResult(), kRefused);
      if (!c.image) EXPECT_FALSE(Exists(image));
      EXPECT_EQ(Exists(first), c.when == kAtTheRename);
    }
    intact(users);
    EXPECT_TRUE(log.Contains("file " + users + " refused: another user owns it")) << log.Text();
  }

  const int id = RegisterImage({{"/mnt/usb/notes.img", "/update/x.img", data.size()}}, kUsb);
  ASSERT_NE(id, 0);
  auto task = Load(id);
  EXPECT_EQ(Run(*task), kStopQuietly);
  EXPECT_TRUE(root_.ReadFile("/update/x.img") == data);
  struct stat st {};
  ASSERT_EQ(::lstat(root_.Path("/update/x.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_gid, ::getegid());
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  EXPECT_EQ(quvtest::WriteOpenAs(kUser, root_.Path("/update/x.img")), EACCES);
}

// A set of 32 images moved into place in the shared update folder (root's, 01777, as "/tmp"), two
// of its names held by earlier images of the daemon's, while someone acts between two steps of
// the move: every image ends in place, or none does and the earlier images stay as they were, as
// the run's answer and the task's state say; no name stays held and no descriptor open. Once the
// first image is in place, another user can no longer take the last item's name, by making a file
// there or renaming one of theirs to it, also when a failed rename (a working file lost) leaves
// the rest to the next run, and a second name given to the last working file (as a user may
// where fs.protected_hardlinks is 0) refuses nothing. A user who takes the name before it is held
// refuses the set (0x80020001, a line naming the file), the user's file kept; a working file
// with a second name before it is judged refuses it too (0x8002004F).
TEST_F(DakTest, AnImageSetGoesIntoPlaceWholeOrNotAtAll) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kUser = quvtest::kOtherUser;
  constexpr int kRefused = int(0x80020001u);
  constexpr int kItems = 32;
  constexpr int kEarlier[] = {0, 20};
  platform::clock::SetScale(1e6);  // a waiting task's pause passes at once
  fs::permissions(root_.dir(), fs::perms::others_exec, fs::perm_options::add);
  ASSERT_EQ(::chmod(root_.Path("/update").c_str(), 01777), 0);
  std::vector<std::string> data;
  for (int i = 0; i < kItems; ++i) {
    data.push_back(Words(4096 + 8 * i, 200 + i));
    root_.WriteFile("/mnt/usb/s" + std::to_string(i), data.back());
  }
  using Step = platform::durable::Step;
  enum What { kNobody, kMakesAFile, kRenamesAFile, kSecondName, kLosesAWorkingFile };
  constexpr int kNotOwnFile = int(0x8002004Fu);
  struct Case {
    const char* what;
    What who;
    Step step;
    bool after;
    int userAnswer;  // the errno of the user's try, 0 when it took the name
    int answer;      // of the (last) run: every image in place when it stops quietly, else none
  };
  const Case cases[] = {
      {"nobody acts", kNobody, Step::kRename, true, 0, kStopQuietly},
      {"a user makes a file at the last name once the first image is in place", kMakesAFile,
       Step::kRename, true, EEXIST, kStopQuietly},
      {"a user renames a file of theirs to the last name once the first image is in place",
       kRenamesAFile, Step::kRename, true, EPERM, kStopQuietly},
      {"a second name given to the last working file once the first image is in place", kSecondName,
       Step::kRename, true, 0, kStopQuietly},
      // The second rename fails (the task waits); before the next run a user tries the last name.
      {"a working file lost once the first image is in place, then a user makes a file at the last "
       "name",
       kLosesAWorkingFile, Step::kRename, true, EEXIST, kStopQuietly},
      {"a user makes a file at the last name before it is held", kMakesAFile, Step::kCreate, false,
       0, kRefused},
      {"a second name given to the last working file before it is judged", kSecondName,
       Step::kCreate, false, 0, kNotOwnFile},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    std::vector<ImageItem> items;
    std::vector<std::string> names;
    for (int i = 0; i < kItems; ++i) {
      names.push_back("/update/set" + std::to_string(n) + "." + std::to_string(i) + ".img");
      items.push_back({"/mnt/usb/s" + std::to_string(i), names.back(), data[i].size()});
    }
    const int id = AllTransferred(items, data);
    ASSERT_NE(id, 0);
    for (int i : kEarlier) {
      root_.WriteFile(names[i], "the earlier image " + std::to_string(i), 0770);
    }
    const std::string last = root_.Path(names.back());
    const std::string working = root_.Path(names.back() + ".bd.temp");
    const std::string second = root_.Path("/update/second" + std::to_string(n));
    const auto makeAFile = [&] { return MakeAFileAs(kUser, last); };
    int userAnswer = -1;
    Between between{c.step, c.after, [&] {
                      switch (c.who) {
                        case kNobody:
                          userAnswer = 0;
                          break;
                        case kMakesAFile:
                          userAnswer = makeAFile();
                          break;
                        case kRenamesAFile:
                          userAnswer = quvtest::RunAs(kUser, [&] {
                            const std::string mine = last + ".mine";
                            const int fd = ::open(mine.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                            if (fd < 0) return 100;
                            ::close(fd);
                            return ::rename(mine.c_str(), last.c_str()) == 0 ? 0 : errno;
                          });
                          break;
                        case kSecondName:
                          userAnswer = ::link(working.c_str(), second.c_str()) == 0 ? 0 : errno;
                          break;
                        case kLosesAWorkingFile:
                          ::unlink(root_.Path(names[1] + ".bd.temp").c_str());
                          break;
                      }
                    }};
    const int descriptors = OpenDescriptors();
    quvtest::LogCapture log;
    g_between = &between;
    platform::durable::SetStepHook(&ActBetween);
    auto task = Load(id);
    int answer = Run(*task);
    platform::durable::SetStepHook(nullptr);
    g_between = nullptr;
    EXPECT_TRUE(between.done) << "the step was never reached";
    if (c.who == kLosesAWorkingFile) {
      EXPECT_EQ(answer, int(0x80020002u));
      EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_WAITING);
      userAnswer = makeAFile();
      answer = Run(*task);
    }
    EXPECT_EQ(userAnswer, c.userAnswer);

    const bool whole = c.answer == kStopQuietly;
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_STOPPED);
    EXPECT_EQ(task->getErrorResult(), whole ? 0 : c.answer);
    const int runStatus =
        whole ? QUV_PYRK_TASK_RUN_STATE_TRANSFERRED : QUV_PYRK_TASK_RUN_STATE_TRANSFERRING;
    EXPECT_EQ(Int(id, 109), runStatus);
    int placed = 0, earlier = 0;
    for (int i = 0; i < kItems; ++i) {
      const std::string image = Exists(names[i]) ? root_.ReadFile(names[i]) : "";
      placed += image == data[i] && !Exists(names[i] + ".bd.temp");
      earlier += image == "the earlier image " + std::to_string(i);
    }
    EXPECT_EQ(placed, whole ? kItems : 0);
    EXPECT_EQ(earlier, whole ? 0 : 2);
    if (!whole) {
      for (int i = 0; i < kItems; ++i) {
        EXPECT_TRUE(root_.ReadFile(names[i] + ".bd.temp") == data[i]) << i;
        if (i != kEarlier[0] && i != kEarlier[1] && (i + 1 < kItems || c.who != kMakesAFile)) {
          EXPECT_FALSE(Exists(names[i])) << i;
        }
      }
    }
    if (c.answer == kRefused) {
      struct stat st {};
      EXPECT_EQ(::lstat(last.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kUser);
      EXPECT_EQ(root_.ReadFile(names.back()), "the user's bytes");
      EXPECT_TRUE(log.Contains("file " + names.back() + " refused: another user owns it"))
          << log.Text();
    }
    if (c.who == kSecondName) {
      EXPECT_TRUE(root_.ReadFile("/update/second" + std::to_string(n)) == data.back());
    }
    EXPECT_EQ(HeldNames(), std::vector<std::string>{});
    task.reset();
    EXPECT_EQ(OpenDescriptors(), descriptors);
  }
}

// The steps of the move into place on the update folder as named points: before and after each.
void PointAtMoveSteps(platform::durable::Step step, const std::string& path, bool done, int rc) {
  using platform::durable::Step;
  if (path != "/update" && path.rfind("/update/", 0) != 0) return;
  if (step != Step::kCreate && step != Step::kRename && step != Step::kSyncDir &&
      step != Step::kUnlink) {
    return;
  }
  ActBetween(step, path, done, rc);  // the user's act, when the case has one, comes first
  quvtest::CrashChild::Point("move");
}

// A set of three images in the shared update folder, the first name held by an earlier image of
// the daemon's, its move into place killed before and after each of its steps on the folder
// (names held, images moved, the folder synced; names released when a user took the last one
// before it was held): the run again after the kill ends as the whole run would, every image in
// place, or none (the user's file and the earlier image kept) and the task refused, no name left
// held, also when a working file whose name was held is lost after the kill (the item is
// fetched again). An unregistration after a kill leaves no name held and no working file either.
TEST_F(DakTest, KillsInEveryWindowOfTheMoveIntoPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kUser = quvtest::kOtherUser;
  constexpr int kRefused = int(0x80020001u);
  constexpr int kItems = 3;
  fs::permissions(root_.dir(), fs::perms::others_exec, fs::perm_options::add);
  ASSERT_EQ(::chmod(root_.Path("/update").c_str(), 01777), 0);
  std::vector<std::string> data;
  std::vector<ImageItem> items;
  for (int i = 0; i < kItems; ++i) {
    data.push_back(Words(3000 + i, 300 + i));
    root_.WriteFile("/mnt/usb/k" + std::to_string(i), data.back());
    items.push_back({"/mnt/usb/k" + std::to_string(i), "/update/k" + std::to_string(i) + ".img",
                     data.back().size()});
  }
  const std::string last = root_.Path(items.back().destination);
  struct Flow {
    const char* what;
    bool refused;     // a user takes the last name before it is held
    bool unregister;  // the task is unregistered after the kill instead of run again
    bool lose;        // the second working file is lost after the kill
    int minimum;      // points the move passes at least
    int last;         // the last point killed at (0: every one)
  };
  // The unregistrations and the losses follow kills while names are held, up to the first
  // rename: a held name whose working file is lost is never taken for a moved image.
  const Flow flows[] = {{"honest", false, false, false, 10, 0},
                        {"honest, then unregistered", false, true, false, 6, 6},
                        {"honest, then a working file lost", false, false, true, 6, 6},
                        {"a user takes the last name", true, false, false, 6, 0}};
  for (const Flow& flow : flows) {
    SCOPED_TRACE(flow.what);
    int kills = 0;
    for (int nth = 1; flow.last == 0 || nth <= flow.last; ++nth) {
      SCOPED_TRACE("killed at point " + std::to_string(nth));
      for (const auto& e : fs::directory_iterator(root_.Path("/update"))) fs::remove(e.path());
      const int id = AllTransferred(items, data);
      ASSERT_NE(id, 0);
      root_.WriteFile(items[0].destination, "the earlier image", 0770);
      Between between{platform::durable::Step::kCreate, false, [&] {
                        if (MakeAFileAs(kUser, last) != 0) quvtest::CrashChild::Fail("not taken");
                      }};
      g_between = flow.refused ? &between : nullptr;
      const quvtest::CrashResult r = quvtest::CrashChild::KillAt(
          [&] {
            platform::durable::SetStepHook(&PointAtMoveSteps);
            auto task = Load(id);
            Run(*task);
          },
          "move", nth);
      g_between = nullptr;
      ASSERT_TRUE(r.failure.empty()) << r.failure;
      if (!r.reached) {
        EXPECT_TRUE(r.finished);
        break;
      }
      ASSERT_TRUE(r.Crashed());
      ++kills;
      if (flow.unregister) {
        obr::ObrTaskWorkDirectory::removeWorkingFiles(id);
        EXPECT_EQ(Temps(), std::vector<std::string>{});
        EXPECT_EQ(HeldNames(), std::vector<std::string>{});
        const std::string first = root_.ReadFile(items[0].destination);
        EXPECT_TRUE(first == "the earlier image" || first == data[0]);
        continue;
      }
      if (flow.lose) fs::remove(root_.Path(items[1].destination + ".bd.temp"));
      auto task = Load(id);
      const int answer = Run(*task);
      EXPECT_EQ(answer, flow.refused ? kRefused : kStopQuietly);
      EXPECT_EQ(task->getErrorResult(), flow.refused ? kRefused : 0);
      for (int i = 0; i < kItems; ++i) {
        const std::string& name = items[i].destination;
        if (!flow.refused) {
          EXPECT_TRUE(root_.ReadFile(name) == data[i]) << name;
        } else {
          EXPECT_TRUE(root_.ReadFile(name + ".bd.temp") == data[i]) << name;
        }
      }
      if (flow.refused) {
        EXPECT_EQ(root_.ReadFile(items[0].destination), "the earlier image");
        EXPECT_FALSE(Exists(items[1].destination));
        struct stat st {};
        EXPECT_EQ(::lstat(last.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kUser);
        EXPECT_EQ(root_.ReadFile(items.back().destination), "the user's bytes");
      } else {
        EXPECT_EQ(Temps(), std::vector<std::string>{});
      }
      EXPECT_EQ(HeldNames(), std::vector<std::string>{});
    }
    EXPECT_GE(kills, flow.minimum);
    std::printf("%s: %d kills\n", flow.what, kills);
  }
}

// What root (or a power cut) may leave at a working name in a folder of the daemon's own is
// never adopted, however: a user's file put in the place of the registration's file before the
// run is never written (the run removes its name and fetches the item into a fresh file of its
// own), and one put at the name of a finished working file just before it is moved is never moved
// into place.
TEST_F(DakTest, AUsersFileAtAWorkingNameOfTheDaemonsFolderIsNeverAdopted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  constexpr uid_t kUser = 65534;
  auto planted = [&](const std::string& device_path) {
    root_.WriteFile(device_path, "the user's bytes", 0600);
    ASSERT_EQ(::chown(root_.Path(device_path).c_str(), kUser, kUser), 0);
  };
  const std::string data = Words(200000, 3);
  Serve("x.img", data, 1600000000);
  struct stat st {};

  int id = RegisterImage({{Url("x.img"), "/update/y.img", data.size()}});
  ASSERT_NE(id, 0);
  fs::remove(root_.Path("/update/y.img.net.temp"));
  planted("/update/y.img.net.temp");
  const int held = ::open(root_.Path("/update/y.img.net.temp").c_str(), O_RDONLY);
  auto task = Load(id);
  EXPECT_EQ(Run(*task), kStopQuietly);
  EXPECT_TRUE(root_.ReadFile("/update/y.img") == data);
  ASSERT_EQ(::lstat(root_.Path("/update/y.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  char kept[32] = {};
  EXPECT_EQ(::pread(held, kept, sizeof kept, 0), 16);
  EXPECT_STREQ(kept, "the user's bytes");
  ::close(held);

  // A user's file put at the name of a finished working file just before it is moved is never
  // moved into place: the rename refuses it and the user's file stays where it was put.
  id = RegisterImage({{Url("x.img"), "/update/z.img", data.size()}});
  ASSERT_NE(id, 0);
  static std::string swapped;
  swapped = root_.Path("/update/z.img.net.temp");
  platform::durable::SetStepHook([](platform::durable::Step step, const std::string&, bool done,
                                    int) {
    if (step != platform::durable::Step::kRename || done || swapped.empty()) return;
    const std::string put = swapped + ".user";
    std::ofstream(put) << "the user's bytes";
    if (::chown(put.c_str(), kUser, kUser) != 0 || ::rename(put.c_str(), swapped.c_str()) != 0) {
      ADD_FAILURE() << "no user's file put in place";
    }
    swapped.clear();
  });
  task = Load(id);
  const int answer = Run(*task);
  platform::durable::SetStepHook(nullptr);
  EXPECT_TRUE(swapped.empty()) << "the rename was never reached";
  EXPECT_EQ(answer, static_cast<int>(0x8002004F));
  EXPECT_FALSE(Exists("/update/z.img"));
  EXPECT_EQ(root_.ReadFile("/update/z.img.net.temp"), "the user's bytes");
}

// An image is kept only in folders of the daemon's own. A destination in a user's folder is
// refused at the registration (0x80020001, no working file made there). A folder of root's with a
// default access list that grants the user write takes the image, which the user cannot write. A
// folder that others can write by the time of the run (before the transfer, or before the
// renames) stops the task with 0x80020001 and a line naming it, the image never in place.
TEST_F(DakTest, AnImageIsKeptOnlyInFoldersOfTheDaemonsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const uid_t user = quvtest::kOtherUser;
  constexpr int kNotOwnFolder = int(0x80020001u);
  ASSERT_EQ(::chmod(root_.dir().c_str(), 0755), 0);
  const std::string data = Words(200000, 5);
  Serve("x.img", data, 1600000000);
  quvtest::LogCapture log;

  root_.MakeDir("/update/users");
  const std::string users = root_.Path("/update/users");
  ASSERT_EQ(quvtest::SetRawAcl(users, quvtest::kDefaultAcl, quvtest::AclGranting(user)), 0);
  ASSERT_EQ(::chown(users.c_str(), user, user), 0);
  const std::string url = Url("x.img");
  QuvPyrkDownloadItemParam item{url.c_str(), "/update/users/x.img", data.size(), 1, 1};
  QuvPyrkDownloadDakParam record{QUV_PYRK_TASK_SUB_TYPE_DAK,
                                 QUV_PYRK_DOWNLOAD_SOURCE_NETWORK,
                                 data.size(),
                                 nullptr,
                                 nullptr,
                                 &item,
                                 1,
                                 0};
  obr::ObrTask* refused = nullptr;
  EXPECT_EQ(factory_->CreateNewTaskDownloadDak(record, refused), kNotOwnFolder);
  EXPECT_TRUE(fs::is_empty(users));
  EXPECT_TRUE(log.Contains("folder /update/users refused")) << log.Text();

  ASSERT_EQ(::chown(users.c_str(), 0, 0), 0);
  int id = RegisterImage({{url, "/update/users/x.img", data.size()}});
  ASSERT_NE(id, 0);
  EXPECT_EQ(Run(*Load(id)), kStopQuietly);
  const std::string image = root_.Path("/update/users/x.img");
  EXPECT_EQ(root_.ReadFile("/update/users/x.img"), data);
  EXPECT_FALSE(quvtest::HasXattr(image, quvtest::kAccessAcl));
  EXPECT_EQ(quvtest::WriteOpenAs(user, image), EACCES);

  // Others may write the folder when the run begins, or once the transfer has begun.
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "before the renames" : "before the transfer");
    const std::string name = late ? "/update/late" : "/update/early";
    root_.MakeDir(name);
    id = RegisterImage({{url, name + "/x.img", data.size()}});
    ASSERT_NE(id, 0);
    static std::string opened;
    opened = late ? root_.Path(name) : std::string();
    if (!late) {
      ASSERT_EQ(::chmod(root_.Path(name).c_str(), 0777), 0);
    }
    platform::durable::SetStepHook([](platform::durable::Step step, const std::string&, bool, int) {
      if (step == platform::durable::Step::kDataSync && !opened.empty()) {
        ::chmod(opened.c_str(), 0777);
        opened.clear();
      }
    });
    log.Clear();
    auto task = Load(id);
    EXPECT_EQ(Run(*task), kNotOwnFolder);
    platform::durable::SetStepHook(nullptr);
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(log.Contains("folder " + name + " refused")) << log.Text();
    EXPECT_FALSE(Exists(name + "/x.img"));
    EXPECT_EQ(root_.ReadFile(name + "/x.img.net.temp").size(), data.size());
    EXPECT_EQ(root_.ReadFile(name + "/x.img.net.temp") == data, late);
  }
}

// The run statuses: 0 (stores 2 first) and 2 transfer, rename and store 3; 3 stores 3 again; 7
// changes nothing; each of those stops quietly. Any other (4 included: the image was taken)
// stops the task with 0x80990050, never to be run again for nothing. A USB source is read from its
// file into "<destination>.bd.temp", and no rate is printed.
TEST_F(DakTest, RunStatusesWithAUsbSource) {
  platform::clock::SetScale(1e6);  // a waiting task's pause passes at once
  root_.WriteFile("/mnt/usb/image", "usb!");
  struct Case {
    int runStatus;
    int answer;
    bool renamed;
    int finalStatus;
  } cases[] = {{0, kStopQuietly, true, 3},       {2, kStopQuietly, true, 3},
               {3, kStopQuietly, false, 3},      {7, kStopQuietly, false, 7},
               {1, obr::kObrErrNoAct, false, 1}, {4, obr::kObrErrNoAct, false, 4},
               {5, obr::kObrErrNoAct, false, 5}, {6, obr::kObrErrNoAct, false, 6},
               {8, obr::kObrErrNoAct, false, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE("run status " + std::to_string(c.runStatus));
    std::string dest = "/update/usb" + std::to_string(c.runStatus) + ".img";
    int id = RegisterImage({{"/mnt/usb/image", dest, 4}}, kUsb);
    ASSERT_NE(id, 0);
    ASSERT_TRUE(Exists(dest + ".bd.temp"));
    ASSERT_EQ(obr::ObrParamTransaction::set(id, 109, c.runStatus), 0);
    auto task = Load(id);
    quvtest::LogCapture log;
    EXPECT_EQ(Run(*task), c.answer);
    EXPECT_EQ(Exists(dest), c.renamed);
    if (c.renamed) {
      EXPECT_EQ(root_.ReadFile(dest), "usb!");
    }
    EXPECT_EQ(Int(id, 109), c.finalStatus);
    EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_STOPPED);
    EXPECT_EQ(task->getErrorResult(), c.answer == kStopQuietly ? 0 : c.answer);
    EXPECT_FALSE(log.Contains("averageRate"));
  }
}

// The renames: a destination whose working file is gone was moved by an earlier run and is left
// alone (also when every item was, and the current one is opened at its destination); an item
// with neither, or whose working file is shorter than its stored offset, lost its bytes: every
// item from it on is fetched again before the renames; an item whose stored offset is short of its
// length moves nothing and stops the task with 0x8099003A.
TEST_F(DakTest, RenameEdgeCases) {
  platform::clock::SetScale(1e6);
  root_.WriteFile("/mnt/usb/a", "AAAA");
  root_.WriteFile("/mnt/usb/b", "BBBBBB");
  struct Case {
    const char* name;
    std::function<void(int id)> arrange;
    int answer;
    QuvPyrkTaskState state;
    std::string a, b;  // the destinations afterwards ("" absent)
  } cases[] = {
      {"first moved before",
       [&](int) {
         std::remove(root_.Path("/update/a.bd.temp").c_str());
         root_.WriteFile("/update/a", "OLD!");
       },
       kStopQuietly, QUV_PYRK_TASK_STATE_STOPPED, "OLD!", "BBBBBB"},
      // Stopped between the renames and run status 3: the run finds both moved and ends well.
      {"both moved before",
       [&](int) {
         for (const char* w : {"/update/a.bd.temp", "/update/b.bd.temp"})
           std::remove(root_.Path(w).c_str());
         root_.WriteFile("/update/a", "AAAA");
         root_.WriteFile("/update/b", "BBBBBB");
       },
       kStopQuietly, QUV_PYRK_TASK_STATE_STOPPED, "AAAA", "BBBBBB"},
      {"first missing", [&](int) { std::remove(root_.Path("/update/a.bd.temp").c_str()); },
       kStopQuietly, QUV_PYRK_TASK_STATE_STOPPED, "AAAA", "BBBBBB"},
      {"file short", [&](int) { root_.WriteFile("/update/a.bd.temp", "AAA"); }, kStopQuietly,
       QUV_PYRK_TASK_STATE_STOPPED, "AAAA", "BBBBBB"},
      {"offset short", [&](int id) { ASSERT_EQ(obr::ObrParamTransaction::set(id, 5003, 3ULL), 0); },
       obr::kObrErrShortRead, QUV_PYRK_TASK_STATE_STOPPED, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* p : {"/update/a", "/update/b"}) std::remove(root_.Path(p).c_str());
    int id = TwoUsbItemsTransferred();
    ASSERT_NE(id, 0);
    c.arrange(id);
    auto task = Load(id);
    EXPECT_EQ(Run(*task), c.answer);
    EXPECT_EQ(task->getState(), c.state);
    EXPECT_EQ(Exists("/update/a") ? root_.ReadFile("/update/a") : "", c.a);
    EXPECT_EQ(Exists("/update/b") ? root_.ReadFile("/update/b") : "", c.b);
    if (c.state == QUV_PYRK_TASK_STATE_STOPPED && c.answer != kStopQuietly) {
      EXPECT_EQ(task->getErrorResult(), c.answer);
      EXPECT_TRUE(Exists("/update/b.bd.temp"));
    }
  }
}

// A working file that a user swaps again and again with a link to a file of root's (of another
// length than the item) while runs check and rename the items: the file behind the link is never
// measured, so no run answers that its length differs (0x8099003A); a run fails on the link or
// renames the daemon's own file, and the file of root's is never changed.
TEST_F(DakTest, ALinkSwappedInAtAWorkingFileIsNeverMeasured) {
  platform::clock::SetScale(1e6);
  quvtest::PlantedTargets outside;
  const std::string secret = outside.File("secret", "root's bytes, not four");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  root_.WriteFile("/mnt/usb/a", "AAAA");
  root_.WriteFile("/mnt/usb/b", "BBBBBB");
  std::vector<int> answers;
  uint64_t swaps = 0;
  for (int run = 0; run < 60; ++run) {
    for (const char* p : {"/update/a", "/update/b", "/update/a.bd.temp", "/update/a.bd.temp.swap"})
      fs::remove(root_.Path(p));
    int id = TwoUsbItemsTransferred();
    ASSERT_NE(id, 0);
    auto task = Load(id);
    {
      quvtest::LinkSwapper swapper(root_.Path("/update/a.bd.temp"), secret);
      answers.push_back(Run(*task));
      swaps += swapper.swaps();
    }
    if (answers.back() == kStopQuietly) {
      EXPECT_EQ(root_.ReadFile("/update/a"), "AAAA");
    }
  }
  EXPECT_GT(swaps, 0u);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), obr::kObrErrShortRead), 0);
  EXPECT_EQ(outside.Changes(), "");
}

// Answers that end before the item: one cut short by the server fails the run with the read's
// error; one that declares no length and whose whole body is shorter than the item stores the
// offset reached and stops the task with 0x8099003A; one whose length is not the item's is
// refused (0x80990027) before a byte of it is written. Nothing is renamed in any case.
TEST_F(DakTest, ShortAnswersRenameNothing) {
  const std::string data = Words(1200000, 4);
  root_.WriteFile("/served.bin", data);
  quvtest::Peer faults;
  ASSERT_TRUE(faults.StartPython("http_faults.py", {"--file", root_.Path("/served.bin")}))
      << faults.why();
  std::string cut = "http://127.0.0.1:" + std::to_string(faults.port()) + "/close-after-300000";
  int first = RegisterImage({{cut, "/update/cut.img", data.size()}});
  auto task = Load(first);
  int answer = Run(*task);
  EXPECT_LT(answer, 0);
  EXPECT_NE(answer, obr::kObrErrShortRead);
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_STOPPED);
  EXPECT_EQ(task->getErrorResult(), answer);
  EXPECT_FALSE(Exists("/update/cut.img"));
  EXPECT_TRUE(Exists("/update/cut.img.net.temp"));

  std::string chunked = "http://127.0.0.1:" + std::to_string(faults.port()) + "/chunked";
  int second = RegisterImage({{chunked, "/update/short.img", data.size() + 1000}});
  auto shorter = Load(second);
  EXPECT_EQ(Run(*shorter), obr::kObrErrShortRead);
  EXPECT_EQ(shorter->getErrorResult(), obr::kObrErrShortRead);
  EXPECT_EQ(Wide(second, 5003), data.size());
  EXPECT_FALSE(Exists("/update/short.img"));
  EXPECT_EQ(root_.ReadFile("/update/short.img.net.temp").substr(0, data.size()), data);

  Serve("long.img", data, 1600000000);
  int third = RegisterImage({{Url("long.img"), "/update/long.img", data.size() + 1000}});
  auto other = Load(third);
  EXPECT_EQ(Run(*other), obr::kObrErrHttpStatus);
  EXPECT_EQ(other->getErrorResult(), obr::kObrErrHttpStatus);
  EXPECT_EQ(Wide(third, 5003), 0u);
  EXPECT_FALSE(Exists("/update/long.img"));
  EXPECT_EQ(root_.ReadFile("/update/long.img.net.temp"), std::string(data.size() + 1000, '\0'));
}

// An answer that declares no length (chunked) and goes on past the item's length is refused
// (0x80990027) once that is seen: the offset of the item's end is never stored and nothing takes
// the image's name. One that ends exactly at the item's length completes it.
TEST_F(DakTest, AnAnswerWithoutALengthMustEndAtTheItemsEnd) {
  const std::string data = Words(1200000, 16);
  root_.WriteFile("/served.bin", data);
  quvtest::Peer faults;
  ASSERT_TRUE(faults.StartPython("http_faults.py", {"--file", root_.Path("/served.bin")}))
      << faults.why();
  std::string chunked = "http://127.0.0.1:" + std::to_string(faults.port()) + "/chunked";
  int longer = RegisterImage({{chunked, "/update/longer.img", data.size() - 1000}});
  auto task = Load(longer);
  EXPECT_EQ(Run(*task), obr::kObrErrHttpStatus);
  EXPECT_EQ(task->getErrorResult(), obr::kObrErrHttpStatus);
  EXPECT_LT(Wide(longer, 5003), data.size() - 1000);
  EXPECT_FALSE(Exists("/update/longer.img"));
  task.reset();

  int exact = RegisterImage({{chunked, "/update/exact.img", data.size()}});
  auto whole = Load(exact);
  EXPECT_EQ(Run(*whole), kStopQuietly);
  EXPECT_TRUE(root_.ReadFile("/update/exact.img") == data);
  EXPECT_EQ(Wide(exact, 5003), data.size());
}

// Two items: each stores its own transferred count, the task the sum. The first run gets the
// first item whole and is cut short (the server closes the connection) 1,500,000 bytes into the
// second; the task stops with the read's error, the bytes written before it stored, and once
// started again resumes the second item from its own stored offset.
TEST_F(DakTest, EachItemStoresItsOwnProgress) {
  const std::string first = Words(300000, 3), second = Words(2 * 1024 * 1024 + 5, 5);
  Serve("one.img", first, 1600000000);
  root_.WriteFile("/served.bin", second);
  quvtest::Peer faults;
  ASSERT_TRUE(faults.StartPython("http_faults.py", {"--file", root_.Path("/served.bin")}))
      << faults.why();
  std::string cut = "http://127.0.0.1:" + std::to_string(faults.port()) + "/close-after-1500000";
  int id = RegisterImage(
      {{Url("one.img"), "/update/one.img", first.size()}, {cut, "/update/two.img", second.size()}});
  auto task = Load(id);
  int answer = Run(*task);
  EXPECT_LT(answer, 0);
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_STOPPED);
  EXPECT_EQ(task->getErrorResult(), answer);
  uint64_t second_stored = Wide(id, 5035);
  EXPECT_EQ(Wide(id, 5003), first.size());
  EXPECT_EQ(second_stored, 1500000u) << "the second item's own bytes";
  EXPECT_EQ(Wide(id, 122), first.size() + second_stored) << "the task's total";
  EXPECT_EQ(Int(id, 501), 1);

  ASSERT_EQ(task->Start(), 0);
  EXPECT_EQ(Run(*task), kStopQuietly);
  EXPECT_TRUE(root_.ReadFile("/update/one.img") == first);
  EXPECT_TRUE(root_.ReadFile("/update/two.img") == second);
  EXPECT_EQ(Wide(id, 5003), first.size());
  EXPECT_EQ(Wide(id, 5035), second.size());
  EXPECT_EQ(Wide(id, 122), first.size() + second.size());
  // The fault server sends no validator: the resume asks again for the 64 KiB below its offset.
  std::string log = faults.Log();
  EXPECT_NE(log.find("REQ GET /close-after-1500000 range=-\n"), std::string::npos) << log;
  EXPECT_NE(log.find("REQ GET /close-after-1500000 range=bytes=" +
                     std::to_string(second_stored - obr::ObrActDlBasic::kOverlap) + "-\n"),
            std::string::npos)
      << log;
}

// Without key 112 the reader is the HTTP one, but the working file's name cannot be made: the
// run ends with 0x80990020 and the task stops.
TEST_F(DakTest, NoSourceTypeStopsAtTheWorkingFile) {
  Serve("x.img", "xxxx", 1600000000);
  int id = RegisterImage({{Url("x.img"), "/update/x.img", 4}});
  auto task = Load(id);
  // The same database without key 112.
  tasktest::Keys keys;
  for (auto& [key, value] : Stored(id)) {
    if (key != 112) keys.push_back(tasktest::Key::Text(key, value.text));
  }
  WriteTask(id, keys);
  EXPECT_EQ(Run(*task), obr::kObrErrKeyAbsent);
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_STOPPED);
  EXPECT_EQ(task->getErrorResult(), obr::kObrErrKeyAbsent);
}

// A source type outside 0 to 2 can never get a reader: the task stops with 0x80990011 instead of
// waiting to be run again for ever.
TEST_F(DakTest, AnUnknownSourceTypeStopsTheTask) {
  Serve("u.img", "uuuu", 1600000000);
  int id = RegisterImage({{Url("u.img"), "/update/u.img", 4}});
  auto task = Load(id);
  ASSERT_EQ(obr::ObrParamTransaction::set(id, 112, 3), 0);
  EXPECT_EQ(Run(*task), obr::kObrErrNoMemory);
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_STOPPED);
  EXPECT_EQ(task->getErrorResult(), obr::kObrErrNoMemory);
}

// A resume seeks the working file to the stored offset and asks nginx for the bytes from there,
// with its stored ETag as If-Range; without a validator stored it asks from 64 KiB below the
// offset and compares those bytes with the file's, which match.
TEST_F(DakTest, ResumeAsksForTheRangeFromTheStoredOffset) {
  const std::string data = Words(2000000, 6);
  Serve("r.img", data, 1600000000);
  const std::string working = data.substr(0, 777777) + std::string(1222223, 'x');
  EXPECT_EQ(ResumeRequest("r.img", data, working, 777777, true),
            "/r.img bytes=777777- " + Logged(NginxETag(data.size())) + " 206");
  EXPECT_EQ(ResumeRequest("r.img", data, working, 777777, false), "/r.img bytes=712241- - 206");
}

// A run that finds its last item complete (its renames failed before, or the daemon stopped
// before them) asks nginx for the range from the item's end (from 64 KiB below it without a
// validator), writes nothing, and renames.
TEST_F(DakTest, ACompleteItemIsAskedFromItsEndThenRenamed) {
  const std::string data = Words(500000, 14);
  Serve("c.img", data, 1600000000);
  EXPECT_EQ(ResumeRequest("c.img", data, data, data.size(), true),
            "/c.img bytes=500000- " + Logged(NginxETag(data.size())) + " 416");
  EXPECT_EQ(ResumeRequest("c.img", data, data, data.size(), false), "/c.img bytes=434464- - 206");
}

// A complete item already moved to its destination (the daemon stopped between the renames and
// run status 3) is never written to there: when its source changed (a new ETag, or without a
// validator other bytes below its end) or its destination lost bytes, it is fetched again into
// its working file, which is then moved over the destination whole.
TEST_F(DakTest, AMovedItemIsFetchedAgainIntoItsWorkingFile) {
  const struct {
    const char* what;
    bool validated, changed, cut;
  } cases[] = {{"source changed, its ETag stored", true, true, false},
               {"source changed, no validator stored", false, true, false},
               {"destination cut short", true, false, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    const std::string name = "d" + std::to_string(n) + ".img";
    const std::string old_data = Words(500000, 80 + n);
    const std::string new_data = c.changed ? Words(500000, 90 + n) : old_data;
    Serve(name, old_data, 1600000000);
    int id = RegisterImage({{Url(name), "/update/" + name, old_data.size()}});
    ASSERT_NE(id, 0);
    std::remove(root_.Path("/update/" + name + ".net.temp").c_str());
    root_.WriteFile("/update/" + name, c.cut ? old_data.substr(0, 1000) : old_data);
    {
      obr::ObrParamTransaction t(id);
      ASSERT_EQ(t.open(), 0);
      ASSERT_EQ(t.set(109, 2), 0);
      ASSERT_EQ(t.set(5003, (unsigned long long)old_data.size()), 0);
      ASSERT_EQ(t.set(122, (unsigned long long)old_data.size()), 0);
      if (c.validated) {
        ASSERT_EQ(t.set(5013, NginxETag(old_data.size()).c_str()), 0);
      }
      ASSERT_EQ(t.commit(), 0);
    }
    Serve(name, new_data, c.changed ? 1600000100 : 1600000000);
    auto task = Load(id);
    platform::durable::StartLog();
    EXPECT_EQ(Run(*task), kStopQuietly);
    std::vector<platform::durable::Call> log = platform::durable::StopLog();
    EXPECT_TRUE(root_.ReadFile("/update/" + name) == new_data);
    EXPECT_FALSE(Exists("/update/" + name + ".net.temp"));
    const std::string moved = "/update/" + name + ".net.temp -> /update/" + name;
    EXPECT_NE(std::find_if(log.begin(), log.end(),
                           [&](const platform::durable::Call& call) {
                             return call.step == platform::durable::Step::kRename &&
                                    call.path == moved;
                           }),
              log.end())
        << "not fetched into the working file";
  }
}

// A cancellation from another thread while the act reads: the run ends at the next check with
// 0x8099000B, the task stopped without an error, and the bytes written before it synced and
// stored.

TEST_F(DakTest, ACancelFromAnotherThreadStopsTheRun) {
  // Past its first 4 MiB nginx sends at 2 MB/s: the cancel comes long before the item's end,
  // however fast the machine.
  web_.Stop();
  ASSERT_TRUE(
      web_.StartNginx("limit_rate_after 4m; limit_rate 2m; " + std::string(kAccessLog), kLogFormat))
      << web_.why();
  const std::string data = Words(64 * 1024 * 1024, 15);
  Serve("k.img", data, 1600000000);
  int id = RegisterImage({{Url("k.img"), "/update/k.img", data.size()}});
  auto task = Load(id);
  int answer = 0;
  std::thread worker([&] { answer = Run(*task); });
  EXPECT_TRUE(tasktest::Eventually([&] {
    QuvPyrkTaskProgress progress{};
    task->getProgress(progress);
    return progress.transferred_total >= 2 * 1048576;
  }));
  platform::durable::StartLog();
  EXPECT_EQ(task->Cancel(), 0);
  worker.join();
  std::vector<platform::durable::Call> log = platform::durable::StopLog();
  EXPECT_EQ(answer, obr::kObrErrCanceled);
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_STOPPED);
  EXPECT_EQ(task->getErrorResult(), 0);
  uint64_t stored = Wide(id, 5003);
  QuvPyrkTaskProgress progress{};
  task->getProgress(progress);
  EXPECT_EQ(stored, progress.transferred_total) << "every byte written was stored";
  EXPECT_GE(stored, 2 * 1048576u);
  EXPECT_LT(stored, data.size());
  // The last store: the file's data synced, then the database's copy.
  ASSERT_FALSE(log.empty());
  auto sync = std::find_if(log.rbegin(), log.rend(), [](const platform::durable::Call& c) {
    return c.step == platform::durable::Step::kDataSync;
  });
  ASSERT_NE(sync, log.rend());
  EXPECT_EQ(sync->path, "/update/k.img.net.temp");
  EXPECT_TRUE(root_.ReadFile("/update/k.img.net.temp").substr(0, stored) == data.substr(0, stored));
  EXPECT_FALSE(Exists("/update/k.img"));
}

// ---------------------------------------------------------------------------------------------
// Resumes after a kill, against a file that changed on the server meanwhile.

void PointAtDataSyncs(platform::durable::Step step, const std::string&, bool done, int) {
  if (step == platform::durable::Step::kDataSync && !done) quvtest::CrashChild::Point("datasync");
}

class ValidatorTest : public DakTest {
 protected:
  // nginx sends the bytes of an answer past its first 64 MiB at 2 MB/s: the store that the
  // helper makes at the 64 MiB mark is on the disk long before the item's end, however late the
  // helper's thread runs on a loaded machine.
  static constexpr const char* kSlowTail = "limit_rate_after 64m; limit_rate 2m; ";

  void SetUp() override {
    DakTest::SetUp();
    if (HasFatalFailure()) return;
    web_.Stop();
    ASSERT_TRUE(web_.StartNginx(kSlowTail + std::string(kAccessLog), kLogFormat)) << web_.why();
  }
  // nginx again, now sending no ETags (Last-Modified only).
  bool WithoutETags() {
    web_.Stop();
    return web_.StartNginx("etag off; " + std::string(kSlowTail) + kAccessLog, kLogFormat);
  }

  // The items' size: the store helper's 64 MiB bound and some more, so that an item's first
  // store comes before its end whatever the clock does.
  static constexpr size_t kSize = obr::ObrStoreHelper::kMaxBytes + 3000000;

  // Registers name (served already) and runs it in a child killed at its second data sync, so
  // that the first store (past 64 MiB, with the validator) is on disk. The stored offset.
  uint64_t RunUntilKilled(const std::string& name, size_t size, int& id) {
    id = RegisterImage({{Url(name), "/update/" + name, size}});
    return RunAgainUntilKilled(id);
  }
  uint64_t RunAgainUntilKilled(int id) {
    auto task = Load(id);
    quvtest::CrashResult r = quvtest::CrashChild::KillAt(
        [&] {
          platform::durable::SetStepHook(&PointAtDataSyncs);
          Run(*task);
          quvtest::CrashChild::Fail("the run ended");
        },
        "datasync", 2);
    EXPECT_TRUE(r.Crashed() && r.reached) << r.failure;
    return Wide(id, 5003);
  }
};

// A file replaced by one of the same size with a new ETag: the resume sends the old ETag as
// If-Range, nginx answers 200, and the item is fetched again from byte 0: the destination holds
// the new file whole.
TEST_F(ValidatorTest, NewETagStartsTheItemOver) {
  const std::string old_data = Words(kSize, 7), new_data = Words(kSize, 8);
  std::string served = Serve("e.img", old_data, 1600000000);
  int id = 0;
  uint64_t stored = RunUntilKilled("e.img", old_data.size(), id);
  EXPECT_GE(stored, obr::ObrStoreHelper::kMaxBytes);
  std::string etag = Text(id, 5013);
  EXPECT_EQ(etag.front(), '"');
  Serve("e.img", new_data, 1600000100);

  auto task = Load(id);
  EXPECT_EQ(Run(*task), kStopQuietly);
  EXPECT_EQ(Sha256Sum(root_.Path("/update/e.img")), Sha256Sum(served));
  EXPECT_TRUE(root_.ReadFile("/update/e.img") == new_data);
  EXPECT_NE(Text(id, 5013), etag);
  std::vector<std::string> log = Log(2);
  ASSERT_EQ(log.size(), 2u);
  // nginx writes the quotes of the header as \x22.
  std::string logged = etag;
  for (size_t at; (at = logged.find('"')) != std::string::npos;) logged.replace(at, 1, "\\x22");
  EXPECT_EQ(log[1], "/e.img bytes=" + std::to_string(stored) + "- " + logged + " 200");
}

// A start over stores its offset 0 (with the new validator) before it writes: a kill that comes
// after some new bytes were written, and a server that went back to the old file meanwhile,
// never make a resume join the old tail to the new head.
TEST_F(ValidatorTest, AStartOverIsStoredBeforeItsBytes) {
  const std::string old_data = Words(kSize, 12), new_data = Words(kSize, 13);
  Serve("s.img", old_data, 1600000000);
  int id = 0;
  RunUntilKilled("s.img", old_data.size(), id);
  std::string old_etag = Text(id, 5013);
  Serve("s.img", new_data, 1600000100);
  RunAgainUntilKilled(id);  // started over, then killed past 64 MiB of the new file
  EXPECT_EQ(Wide(id, 5003), 0u);
  EXPECT_NE(Text(id, 5013), old_etag);
  EXPECT_TRUE(root_.ReadFile("/update/s.img.net.temp").substr(0, 1048576) ==
              new_data.substr(0, 1048576));

  Serve("s.img", old_data, 1600000000);
  auto task = Load(id);
  EXPECT_EQ(Run(*task), kStopQuietly);
  EXPECT_TRUE(root_.ReadFile("/update/s.img") == old_data);
}

// The same without ETags: the stored Last-Modified date is the validator.
TEST_F(ValidatorTest, NewLastModifiedStartsTheItemOver) {
  ASSERT_TRUE(WithoutETags()) << web_.why();
  const std::string old_data = Words(kSize, 9), new_data = Words(kSize, 10);
  Serve("m.img", old_data, 1600000000);
  int id = 0;
  uint64_t stored = RunUntilKilled("m.img", old_data.size(), id);
  std::string modified = Text(id, 5013);
  EXPECT_EQ(modified, "Sun, 13 Sep 2020 12:26:40 GMT");
  Serve("m.img", new_data, 1600000100);

  auto task = Load(id);
  EXPECT_EQ(Run(*task), kStopQuietly);
  EXPECT_TRUE(root_.ReadFile("/update/m.img") == new_data);
  std::vector<std::string> log = Log(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], "/m.img bytes=" + std::to_string(stored) + "- " + modified + " 200");
}

// A resume whose 206 names a complete length that is not the item's (the file grew by 1000
// bytes, its date unchanged) is refused with 0x80990027; the stored part stays as it was.
TEST_F(ValidatorTest, ARangeOfAnotherLengthIsRefused) {
  ASSERT_TRUE(WithoutETags()) << web_.why();
  const std::string data = Words(kSize, 11);
  Serve("g.img", data, 1600000000);
  int id = 0;
  uint64_t stored = RunUntilKilled("g.img", data.size(), id);
  Serve("g.img", data + std::string(1000, 'g'), 1600000000);

  auto task = Load(id);
  EXPECT_EQ(Run(*task), obr::kObrErrHttpStatus);
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_STOPPED);
  EXPECT_EQ(task->getErrorResult(), obr::kObrErrHttpStatus);
  EXPECT_EQ(Wide(id, 5003), stored);
  EXPECT_TRUE(root_.ReadFile("/update/g.img.net.temp").substr(0, stored) == data.substr(0, stored));
  EXPECT_FALSE(Exists("/update/g.img"));
  std::vector<std::string> log = Log(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].substr(log[1].size() - 4), " 206");
}

}  // namespace
