// System-software images downloaded through the service's public interface (registration, start,
// events and progress), from a scripted server whose file changes between runs: the first run
// is cut short by the server after 2.5 MB of 3 MB, the file grows, shrinks, is replaced or
// changes in one byte below where that run stopped, and the task is started again. Whatever
// validators the server sends (a strong ETag, an old Last-Modified, a weak ETag, a recent
// Last-Modified, none), an image is never complete with bytes other than the server's file: a file
// of another length is refused (0x80990027) before a byte of its answer is written, and a replaced
// file of the same length is fetched again from byte 0 and ends equal to the new one. A first
// answer whose length is not the registered one, and an answer that is not HTTP at all, are refused
// with the working file untouched. A stop, and the service's end, reach a run that waits on a
// trickling server or a stalled connect at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "http/quv_http.h"
#include "net/libnet/quv_net.h"
#include "platform/durable.h"
#include "pyrk/acts/act_test_support.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"
#include "pyrk/service/quv_pyrk.h"
#include "pyrk/tasks/task_test_support.h"
#include "tests/support/fifo_swap.h"
#include "tests/support/netctl_info.h"
#include "tests/support/netctl_state.h"
#include "tests/support/peers.h"
#include "tests/support/planted.h"
#include "tests/support/temp_root.h"

namespace {

using acttest::Sha256Sum;
using acttest::Words;
using platform::durable::Step;
namespace fs = std::filesystem;

constexpr size_t kSize = 3000000;
constexpr size_t kCut = 2500000;
constexpr uint64_t kOverlap = 65536;

// How a run of a task ended, as the interface reports it.
struct Outcome {
  unsigned state = ~0u;
  unsigned runStatus = ~0u;
  int error = 0;
};

class ResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.MakeDir("/update");
    root_.MakeDir("/fixtures");
    quvtest::SetNetCtlState(3);
    quvtest::SetNetCtlProxy({});  // no proxy
    ASSERT_EQ(quvNetInit(), 0);
    ASSERT_EQ(quvPyrkInit(), 0);
    ASSERT_EQ(quvPyrkDownloadRegisterEventCallback(&ResumeTest::Heard, this), 0);
    routes_["/none"] = "{}";
    WriteRoutes();
    ASSERT_TRUE(server_.StartPython("resume_server.py", {"--fixtures", root_.Path("/fixtures"),
                                                          "--routes", root_.Path("/routes.json")}))
        << server_.why();
  }
  void TearDown() override {
    quvPyrkDownloadUnregisterEventCallback(&ResumeTest::Heard, this);
    quvPyrkTerm();
  }

  // Every state change: a run of a task ends when it leaves the running state.
  static int Heard(QuvPyrkTaskEventMsg msg, const QuvPyrkTaskEventParam* param, void* user) {
    auto* self = static_cast<ResumeTest*>(user);
    if (msg != QUV_PYRK_TASK_EVENT_CHANGED) return 0;
    const int state = int(param->param >> 8 & 3);
    std::lock_guard<std::mutex> lock(self->mutex_);
    bool& running = self->running_[param->taskId];
    if (state == QUV_PYRK_TASK_STATE_RUNNING) {
      running = true;
    } else if (running) {
      running = false;
      ++self->ends_[param->taskId];
      self->ended_.notify_all();
    }
    return 0;
  }
  // Waits until the task's nth run has ended (bounded, for a test that would hang otherwise).
  Outcome WaitRun(int id, int nth) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      EXPECT_TRUE(ended_.wait_for(lock, std::chrono::seconds(120), [&] { return ends_[id] >= nth; }))
          << "run " << nth << " of task " << id << " never ended";
    }
    QuvPyrkTaskProgress p{};
    Outcome o;
    EXPECT_EQ(quvPyrkDownloadGetProgress(id, &p), 0);
    o.state = p.status & 3;
    o.runStatus = (p.status >> 2) & 7;
    o.error = p.error_result;
    return o;
  }

  void WriteRoutes() {
    std::ostringstream json;
    json << "{";
    for (const auto& [path, route] : routes_) {
      json << (json.tellp() > 1 ? ", " : "") << "\"" << path << "\": " << route;
    }
    json << "}";
    root_.WriteFile("/routes.json", json.str());
  }
  // The route of /name: the fixture of that name with the validators and fields given (JSON).
  void Serve(const std::string& name, const std::string& bytes, const std::string& fields) {
    root_.WriteFile("/fixtures/" + name, bytes);
    routes_["/" + name] = "{\"fixture\": \"" + name + "\"" + fields + "}";
    WriteRoutes();
  }
  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + "/" + name;
  }
  // An image of one item registered through the interface (its first run starts at once), in
  // place of the image registered before, as the update service does.
  int Register(const std::string& name, uint64_t size) {
    EXPECT_EQ(quvPyrkDownloadUnregisterTaskAll(), 0);
    const std::string url = Url(name), destination = "/update/" + name;
    QuvPyrkDownloadItemParam item{url.c_str(), destination.c_str(), size, 1, 1};
    QuvPyrkDownloadDakParam record{QUV_PYRK_TASK_SUB_TYPE_DAK, QUV_PYRK_DOWNLOAD_SOURCE_NETWORK,
                                   size, nullptr, nullptr, &item, 1, 0};
    int32_t id = -1;
    EXPECT_EQ(quvPyrkDownloadRegisterTaskDak(&record, &id), 0);
    return id;
  }
  std::string Read(const std::string& device_path) const {
    return fs::exists(root_.Path(device_path)) ? root_.ReadFile(device_path) : "(none)";
  }
  // The server's request lines for /name so far. Each is one write of the server's, but the
  // report of a connection that the client reset (a body it did not read to the end) may have
  // begun a line before it.
  std::vector<std::string> Requests(const std::string& name) const {
    std::vector<std::string> out;
    std::istringstream in(server_.Log());
    const std::string mark = "REQ /" + name + " ";
    for (std::string line; std::getline(in, line);) {
      size_t at = line.find(mark);
      if (at != std::string::npos) out.push_back(line.substr(at + 4));
    }
    return out;
  }

  quvtest::TempRoot root_;
  quvtest::Peer server_;
  std::map<std::string, std::string> routes_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::map<int, bool> running_;
  std::map<int, int> ends_;
};

// What the server sends as validators, for the first version of a file and for its change.
struct Validators {
  const char* what;
  const char* fields;     // the route's fields for the first version
  const char* newFields;  // for the changed file
  bool ifRange;           // the resume sends If-Range
};
const Validators kValidators[] = {
    {"strong ETag", ", \"validators\": [\"etag\"]", ", \"validators\": [\"etag\"]", true},
    {"an old Last-Modified only",
     ", \"validators\": [\"modified\"], \"modified\": \"Sun, 13 Sep 2020 12:26:40 GMT\"",
     ", \"validators\": [\"modified\"], \"modified\": \"Mon, 14 Sep 2020 12:26:40 GMT\"", true},
    {"no validator", "", "", false},
    {"a weak ETag", ", \"validators\": [\"weak-etag\"]", ", \"validators\": [\"weak-etag\"]",
     false},
    {"a recent Last-Modified", ", \"validators\": [\"modified\"], \"modified\": \"now\"",
     ", \"validators\": [\"modified\"], \"modified\": \"now\"", false},
};

enum class Change { kGrown, kShrunk, kReplaced, kJustBelow, kUnchanged };

class ChangedFileTest : public ResumeTest {
 protected:
  // The first run cut short, the file changed, the second run: its image is either absent (a file
  // of another length, refused before a byte of its answer is written) or the server's file.
  void RunChanged(const Validators& v, Change change, const std::string& name, uint64_t seed) {
    const std::string first = Words(kSize, seed);
    Serve(name, first, std::string(v.fields) + ", \"cut\": " + std::to_string(kCut));
    const int id = Register(name, kSize);
    ASSERT_GT(id, 0);
    Outcome one = WaitRun(id, 1);
    EXPECT_EQ(one.state, QUV_PYRK_TASK_STATE_STOPPED);
    EXPECT_LT(one.error, 0) << "an answer cut short";
    const std::string working = Read("/update/" + name + ".net.temp");
    unsigned long long stored = 0;
    ASSERT_EQ(obr::ObrParamExtraction::get(id, 5003, stored), 0);
    ASSERT_GT(stored, kOverlap);
    ASSERT_TRUE(working.substr(0, stored) == first.substr(0, stored));

    std::string second = first;
    if (change == Change::kGrown) second = first + Words(1000, 7);
    if (change == Change::kShrunk) second = first.substr(0, kSize - 1000);
    if (change == Change::kReplaced) second = Words(kSize, seed + 1000);
    if (change == Change::kJustBelow) second[stored - 1] ^= 0x5A;
    Serve(name, second, change == Change::kUnchanged ? v.fields : v.newFields);
    ASSERT_EQ(quvPyrkDownloadStartTask(id), 0);
    Outcome two = WaitRun(id, 2);
    const std::string image = Read("/update/" + name);
    EXPECT_EQ(two.state, QUV_PYRK_TASK_STATE_STOPPED);
    if (change == Change::kGrown || change == Change::kShrunk) {
      EXPECT_EQ(two.error, obr::kObrErrHttpStatus);
      EXPECT_EQ(image, "(none)");
      EXPECT_TRUE(Read("/update/" + name + ".net.temp") == working) << "a byte was written";
    } else {
      EXPECT_EQ(two.error, 0);
      EXPECT_EQ(two.runStatus, unsigned(QUV_PYRK_TASK_RUN_STATE_TRANSFERRED));
      EXPECT_TRUE(image == second) << "the image is not the server's file";
    }
    // The resume: the stored validator as If-Range, or none and the range from 64 KiB below the
    // offset. A replaced file is asked for again from byte 0 when its overlap differs.
    std::vector<std::string> asked = Requests(name);
    ASSERT_GE(asked.size(), 2u);
    const std::string& resume = asked[1];
    EXPECT_EQ(resume.find("if-range=-") == std::string::npos, v.ifRange) << resume;
    EXPECT_EQ(resume.substr(0, resume.find(" if-range=")),
              "/" + name + " range=bytes=" +
                  std::to_string(v.ifRange ? stored : stored - kOverlap) + "-");
    const bool again = !v.ifRange && (change == Change::kReplaced || change == Change::kJustBelow);
    ASSERT_EQ(asked.size(), again ? 3u : 2u);
    if (again) {
      EXPECT_EQ(asked[2], "/" + name + " range=- if-range=-");
    }
  }
};

// The file grown, shrunk, replaced by another of its length, changed in the last byte below the
// stored offset only, or left as it was between the runs, with each kind of validator.
TEST_F(ChangedFileTest, AFileChangedBetweenRunsIsNeverCompleteWithOtherBytes) {
  const struct {
    Change change;
    const char* what;
  } changes[] = {{Change::kGrown, "grown"},
                 {Change::kShrunk, "shrunk"},
                 {Change::kReplaced, "replaced"},
                 {Change::kJustBelow, "changed just below the stored offset"},
                 {Change::kUnchanged, "unchanged"}};
  int n = 0;
  for (const Validators& v : kValidators) {
    for (const auto& c : changes) {
      SCOPED_TRACE(std::string(v.what) + ", " + c.what);
      ++n;
      RunChanged(v, c.change, "c" + std::to_string(n) + ".img", 100 + n);
    }
  }
}

// A first answer whose length is not the registered one (the list's size is wrong, or the file
// changed since the list was made) is refused before a byte of it is written: the working file
// keeps the registration's zeros, and nothing takes the image's name.
TEST_F(ResumeTest, AFirstAnswerOfAnotherLengthIsRefused) {
  for (int64_t difference : {-1000, 1000, 1}) {
    SCOPED_TRACE(difference);
    const std::string name = "l" + std::to_string(difference) + ".img";
    Serve(name, Words(size_t(int64_t(kSize) + difference), 3), ", \"validators\": [\"etag\"]");
    const int id = Register(name, kSize);
    Outcome o = WaitRun(id, 1);
    EXPECT_EQ(o.state, QUV_PYRK_TASK_STATE_STOPPED);
    EXPECT_EQ(o.error, obr::kObrErrHttpStatus);
    EXPECT_EQ(Read("/update/" + name), "(none)");
    EXPECT_TRUE(Read("/update/" + name + ".net.temp") == std::string(kSize, '\0'));
  }
}

// An answer that is not HTTP (no status line) is refused with the HTTP library's malformed-answer
// code; no byte of it reaches the working file.
TEST_F(ResumeTest, AnAnswerWithoutAStatusLineIsRefused) {
  std::string raw = "FOO\r\n\r\n" + std::string(4096, '7');
  routes_["/raw.img"] = "{\"raw\": \"" + raw.substr(0, 3) + "\\r\\n\\r\\n" + raw.substr(7) + "\"}";
  WriteRoutes();
  const int id = Register("raw.img", 4096);
  Outcome o = WaitRun(id, 1);
  EXPECT_EQ(o.state, QUV_PYRK_TASK_STATE_STOPPED);
  EXPECT_EQ(o.error, kQuvHttpErrorMalformedHeader);
  EXPECT_EQ(Read("/update/raw.img"), "(none)");
  EXPECT_TRUE(Read("/update/raw.img.net.temp") == std::string(4096, '\0'));
}

// A resume without a validator whose range answer stops inside the 64 KiB it compares (the bytes
// that come match, the rest never does) is not the file the item's bytes came from: the item is
// fetched again from byte 0, instead of the compare waiting for bytes that never come.
TEST_F(ResumeTest, ARangeThatEndsInsideTheComparedBytesStartsTheItemOver) {
  const std::string data = Words(kSize, 50);
  Serve("o.img", data, ", \"cut\": " + std::to_string(kCut));
  const int id = Register("o.img", kSize);
  Outcome one = WaitRun(id, 1);
  EXPECT_LT(one.error, 0);
  unsigned long long stored = 0;
  ASSERT_EQ(obr::ObrParamExtraction::get(id, 5003, stored), 0);
  ASSERT_GT(stored, kOverlap);
  Serve("o.img", data, ", \"stop\": " + std::to_string(stored - 1000));
  ASSERT_EQ(quvPyrkDownloadStartTask(id), 0);
  Outcome two = WaitRun(id, 2);
  EXPECT_EQ(two.error, 0);
  EXPECT_EQ(two.runStatus, unsigned(QUV_PYRK_TASK_RUN_STATE_TRANSFERRED));
  EXPECT_TRUE(Read("/update/o.img") == data);
  std::vector<std::string> asked = Requests("o.img");
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[1], "/o.img range=bytes=" + std::to_string(stored - kOverlap) + "- if-range=-");
  EXPECT_EQ(asked[2], "/o.img range=- if-range=-");
}

// The steps of a durable call log at which the first of a kind on a path was taken (the log's
// size when none was).
size_t FirstStep(const std::vector<platform::durable::Call>& log, Step step,
                 const std::string& path) {
  return size_t(std::find_if(log.begin(), log.end(),
                             [&](const platform::durable::Call& call) {
                               return call.step == step && call.path == path;
                             }) -
                log.begin());
}

// A working file whose name a power cut lost (its folder not synced since it was made), or whose
// bytes below the stored offset it lost, is not the stored offset's: the restored task fetches
// the item again from byte 0 and ends with the server's file, where it stopped with 0x80020002 at
// every start, or wrote the rest behind a hole. The registration syncs the working file's folder
// before its commit names the file (and so before the run stores an offset); a file made again
// by the act has its folder synced before its first store.
TEST_F(ResumeTest, AWorkingFileLostInAPowerCutStartsItsItemOver) {
  for (bool gone : {true, false}) {
    SCOPED_TRACE(gone ? "the file gone" : "the file cut short");
    const std::string name = std::string(gone ? "g" : "h") + ".img";
    const std::string working = "/update/" + name + ".net.temp";
    const std::string data = Words(kSize, gone ? 41 : 42);
    Serve(name, data, ", \"validators\": [\"etag\"], \"cut\": " + std::to_string(kCut));
    EXPECT_EQ(quvPyrkDownloadUnregisterTaskAll(), 0);
    platform::durable::StartLog();
    const int id = Register(name, kSize);
    Outcome one = WaitRun(id, 1);
    std::vector<platform::durable::Call> log = platform::durable::StopLog();
    EXPECT_LT(one.error, 0);
    char flag[48];
    std::snprintf(flag, sizeof flag, "/user/pyrk/task/%08x/f0.pdb", unsigned(id));
    const size_t synced = FirstStep(log, Step::kSyncDir, "/update");
    EXPECT_LT(synced, FirstStep(log, Step::kCreate, flag)) << "the registration's commit";
    EXPECT_LT(synced, FirstStep(log, Step::kDataSync, working)) << "the first store";
    unsigned long long stored = 0;
    ASSERT_EQ(obr::ObrParamExtraction::get(id, 5003, stored), 0);
    ASSERT_GT(stored, kOverlap);

    // The power cut: the service goes, and the file's name, or its last bytes, with it.
    EXPECT_EQ(quvPyrkTerm(), 0);
    if (gone) {
      fs::remove(root_.Path(working));
    } else {
      fs::resize_file(root_.Path(working), stored / 2);
    }
    obr::ObrUT::clearShutdownRequest();
    ASSERT_EQ(quvPyrkInit(), 0);
    ASSERT_EQ(quvPyrkDownloadRegisterEventCallback(&ResumeTest::Heard, this), 0);
    Serve(name, data, ", \"validators\": [\"etag\"]");
    platform::durable::StartLog();
    ASSERT_EQ(quvPyrkDownloadStartTask(id), 0);
    Outcome two = WaitRun(id, 2);
    log = platform::durable::StopLog();
    EXPECT_EQ(two.error, 0);
    EXPECT_EQ(two.runStatus, unsigned(QUV_PYRK_TASK_RUN_STATE_TRANSFERRED));
    EXPECT_EQ(Sha256Sum(root_.Path("/update/" + name)), Sha256Sum(root_.Path("/fixtures/" + name)));
    std::vector<std::string> asked = Requests(name);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1], "/" + name + " range=- if-range=-");
    if (gone) {
      EXPECT_LT(FirstStep(log, Step::kSyncDir, "/update"),
                FirstStep(log, Step::kDataSync, working));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Images of two items whose server replaces both files by a new version between two runs, with a
// strong ETag and without a validator. Wherever the first run stopped (inside the first item,
// before the second began, inside it, or between the renames, the first item moved to its
// destination and the second not), the image ends with both new files whole, or, when the new
// version's length is not the registered one, the task stops with 0x80990027: never with the first
// item of one version and the second of the other.

class TwoItemTest : public ResumeTest {
 protected:
  static constexpr size_t kItem = 1000000;
  static constexpr size_t kItemCut = 600000;

  // An image of the items a and b, each of kItem bytes, in place of the image registered before.
  int RegisterTwo(const std::string& a, const std::string& b) {
    EXPECT_EQ(quvPyrkDownloadUnregisterTaskAll(), 0);
    const std::string urls[2] = {Url(a), Url(b)};
    const std::string destinations[2] = {"/update/" + a, "/update/" + b};
    QuvPyrkDownloadItemParam items[2] = {{urls[0].c_str(), destinations[0].c_str(), kItem, 1, 1},
                                         {urls[1].c_str(), destinations[1].c_str(), kItem, 1, 1}};
    QuvPyrkDownloadDakParam record{QUV_PYRK_TASK_SUB_TYPE_DAK,
                                   QUV_PYRK_DOWNLOAD_SOURCE_NETWORK,
                                   2 * kItem,
                                   nullptr,
                                   nullptr,
                                   items,
                                   2,
                                   0};
    int32_t id = -1;
    EXPECT_EQ(quvPyrkDownloadRegisterTaskDak(&record, &id), 0);
    return id;
  }
  int Ends(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ends_[id];
  }
  // Whether the image at the destination is the fixture of that name, by SHA-256.
  bool IsServed(const std::string& name) {
    return fs::exists(root_.Path("/update/" + name)) &&
           Sha256Sum(root_.Path("/update/" + name)) == Sha256Sum(root_.Path("/fixtures/" + name));
  }
};

TEST_F(TwoItemTest, AnImageNeverEndsWithItemsOfTwoVersions) {
  enum class Stop { kFirstCut, kSecondNotBegun, kSecondCut, kBetweenRenames, kSecondGrown };
  // The requests of the second run for each item, where they do not depend on the validators:
  // a changed source found at the second item fetches every item again once, the first one
  // checked again after the second.
  const struct {
    Stop stop;
    const char* what;
    int askedA, askedB;  // -1: not counted
  } stops[] = {{Stop::kFirstCut, "inside the first item", -1, 1},
               {Stop::kSecondNotBegun, "before the second item", 3, 2},
               {Stop::kSecondCut, "inside the second item", 2, 2},
               {Stop::kBetweenRenames, "between the renames", 2, 2},
               {Stop::kSecondGrown, "inside the second item, which then grew", 0, 1}};
  const struct {
    const char* what;
    const char* fields;
  } validators[] = {{"strong ETag", ", \"validators\": [\"etag\"]"}, {"no validator", ""}};
  const std::string cut = ", \"cut\": " + std::to_string(kItemCut);
  int n = 0;
  for (const auto& v : validators) {
    for (const auto& s : stops) {
      SCOPED_TRACE(std::string(v.what) + ", stopped " + s.what);
      ++n;
      const std::string a = "v" + std::to_string(n) + "a.img",
                        b = "v" + std::to_string(n) + "b.img";
      Serve(a, Words(kItem, 100 + n),
            std::string(v.fields) + (s.stop == Stop::kFirstCut ? cut : ""));
      std::string bFields = v.fields;
      if (s.stop == Stop::kSecondNotBegun) bFields += ", \"cut\": 0";
      if (s.stop == Stop::kSecondCut || s.stop == Stop::kSecondGrown) bFields += cut;
      Serve(b, Words(kItem, 200 + n), bFields);
      const int id = RegisterTwo(a, b);
      ASSERT_GT(id, 0);
      Outcome one = WaitRun(id, 1);
      EXPECT_EQ(one.state, QUV_PYRK_TASK_STATE_STOPPED);
      if (s.stop == Stop::kBetweenRenames) {
        // As the daemon leaves it when it stops between the two renames (run status 2 stored,
        // the first item at its destination, the second in its working file).
        EXPECT_EQ(one.error, 0);
        ASSERT_TRUE(IsServed(a));
        fs::rename(root_.Path("/update/" + b), root_.Path("/update/" + b + ".net.temp"));
        ASSERT_EQ(obr::ObrParamTransaction::set(id, 109, int(QUV_PYRK_TASK_RUN_STATE_TRANSFERRING)),
                  0);
      } else {
        EXPECT_LT(one.error, 0);
      }

      // The new version of both files.
      Serve(a, Words(kItem, 300 + n), v.fields);
      Serve(b, Words(kItem + (s.stop == Stop::kSecondGrown ? 1000 : 0), 400 + n), v.fields);
      const int ends = Ends(id);
      const size_t beforeA = Requests(a).size(), beforeB = Requests(b).size();
      ASSERT_EQ(quvPyrkDownloadStartTask(id), 0);
      Outcome two = WaitRun(id, ends + 1);
      EXPECT_EQ(two.state, QUV_PYRK_TASK_STATE_STOPPED);
      if (s.askedA >= 0) {
        EXPECT_EQ(Requests(a).size() - beforeA, size_t(s.askedA)) << server_.Log();
      }
      EXPECT_EQ(Requests(b).size() - beforeB, size_t(s.askedB)) << server_.Log();
      if (s.stop == Stop::kSecondGrown) {
        EXPECT_EQ(two.error, obr::kObrErrHttpStatus);
        EXPECT_FALSE(fs::exists(root_.Path("/update/" + a)));
        EXPECT_FALSE(fs::exists(root_.Path("/update/" + b)));
      } else {
        EXPECT_EQ(two.error, 0);
        EXPECT_EQ(two.runStatus, unsigned(QUV_PYRK_TASK_RUN_STATE_TRANSFERRED));
        EXPECT_TRUE(IsServed(a)) << "the first item is not the new version";
        EXPECT_TRUE(IsServed(b)) << "the second item is not the new version";
      }
    }
  }
}

// A first item whose validator changed but whose bytes did not (a date touched, or two servers of
// one name): its check's 200 has the file's first bytes, so the whole item is compared once the
// second one is whole and found the same, and nothing is fetched again.
TEST_F(TwoItemTest, ANewValidatorOverTheSameBytesFetchesNothingAgain) {
  const std::string modified = ", \"validators\": [\"modified\"], \"modified\": ";
  const std::string first = Words(kItem, 61), second = Words(kItem, 62);
  Serve("sa.img", first, modified + "\"Sun, 13 Sep 2020 12:26:40 GMT\"");
  Serve("sb.img", second,
        modified + "\"Sun, 13 Sep 2020 12:26:40 GMT\", \"cut\": " + std::to_string(kItemCut));
  const int id = RegisterTwo("sa.img", "sb.img");
  Outcome one = WaitRun(id, 1);
  EXPECT_LT(one.error, 0);
  Serve("sa.img", first, modified + "\"Mon, 14 Sep 2020 12:26:40 GMT\"");
  Serve("sb.img", second, modified + "\"Sun, 13 Sep 2020 12:26:40 GMT\"");
  ASSERT_EQ(quvPyrkDownloadStartTask(id), 0);
  Outcome two = WaitRun(id, 2);
  EXPECT_EQ(two.error, 0);
  EXPECT_EQ(two.runStatus, unsigned(QUV_PYRK_TASK_RUN_STATE_TRANSFERRED));
  EXPECT_TRUE(IsServed("sa.img"));
  EXPECT_TRUE(IsServed("sb.img"));
  const std::string check =
      "/sa.img range=- if-range=- if-modified-since=Sun, 13 Sep 2020 12:26:40 GMT";
  EXPECT_EQ(Requests("sa.img"), (std::vector<std::string>{"/sa.img range=- if-range=-", check,
                                                          check, "/sa.img range=- if-range=-"}));
}

// A first item put back to an older release of its length (an earlier Last-Modified) while the
// second one is asked for, from a server whose 304 to If-Modified-Since names no date (RFC 9110
// asks for none there; Python's http.server sends none): that answer only says the item is not
// newer than the stored date, so it is no proof of the same bytes. The item is fetched again and
// the image holds the older release whole.
TEST_F(TwoItemTest, ANotModifiedWithoutADateNeverKeepsAnOlderRelease) {
  const std::string first = Words(kItem, 41), older = Words(kItem, 42);
  root_.WriteFile("/fixtures/oa.1", first);
  root_.WriteFile("/fixtures/oa.2", older);
  for (const auto& [name, at] : {std::pair{"oa.1", 1600000000}, std::pair{"oa.2", 1500000000}}) {
    const struct timespec times[2] = {{at, 0}, {at, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, root_.Path(std::string("/fixtures/") + name).c_str(), times, 0),
              0);
  }
  routes_["/oa.img"] =
      "{\"fixtures\": [\"oa.1\", \"oa.2\"], \"last_stays\": true, \"validators\": "
      "[\"modified\"], \"bare_304\": true}";
  WriteRoutes();
  Serve("ob.img", Words(kItem, 43), ", \"validators\": [\"etag\"]");
  const int id = RegisterTwo("oa.img", "ob.img");
  ASSERT_GT(id, 0);
  Outcome o = WaitRun(id, 1);
  EXPECT_EQ(o.state, QUV_PYRK_TASK_STATE_STOPPED);
  EXPECT_EQ(o.error, 0);
  EXPECT_EQ(o.runStatus, unsigned(QUV_PYRK_TASK_RUN_STATE_TRANSFERRED));
  ASSERT_TRUE(fs::exists(root_.Path("/update/oa.img")));
  EXPECT_EQ(Sha256Sum(root_.Path("/update/oa.img")), Sha256Sum(root_.Path("/fixtures/oa.2")))
      << server_.Log();
  EXPECT_TRUE(IsServed("ob.img"));
}

// A first item whose source is another file at every request: each check finds it changed and
// every item starts over, twice; the third time the run stops with 0x80990027, nothing renamed.
// The checks come with the second item's answer, before its bytes: its server, which sends none
// of them (a trickle of a byte every 2 s), never holds the run up.
TEST_F(TwoItemTest, ASourceThatChangesAtEveryRequestStopsTheTask) {
  root_.WriteFile("/fixtures/fa1", Words(kItem, 71));
  root_.WriteFile("/fixtures/fa2", Words(kItem, 72));
  routes_["/fa.img"] = "{\"fixtures\": [\"fa1\", \"fa2\"], \"validators\": [\"etag\"]}";
  WriteRoutes();
  Serve("fb.img", Words(kItem, 73), ", \"validators\": [\"etag\"], \"trickle\": 0");
  const int id = RegisterTwo("fa.img", "fb.img");
  Outcome one = WaitRun(id, 1);
  EXPECT_EQ(one.state, QUV_PYRK_TASK_STATE_STOPPED);
  EXPECT_EQ(one.error, obr::kObrErrHttpStatus);
  EXPECT_FALSE(fs::exists(root_.Path("/update/fa.img")));
  EXPECT_FALSE(fs::exists(root_.Path("/update/fb.img")));
  // Three fetches, each followed by its check.
  EXPECT_EQ(Requests("fa.img").size(), 6u);
  EXPECT_EQ(Requests("fb.img").size(), 3u);
}

// An image fetched in one run, whose first item's server cannot answer a range (a 206 with the
// whole item from byte 0, a 200, or a 206 that ends before the item's end, as a server may send
// less than asked), completes with the servers' files. The check of the first
// item, at the second one's answer, never needs a range where a validator can tell: one request
// on the condition that the item changed (answered 304, or, from a server that ignores the
// condition, 200 with the same ETag and none of its body read: it trickles a byte every 2 s).
// Without a validator the 64 KiB below its end are asked for, and where that answer is not that
// range the whole item is compared once the second one is whole.
TEST_F(TwoItemTest, AServerThatCannotAnswerARangeNeverFailsAWholeFetch) {
  const std::string date = "Sun, 13 Sep 2020 12:26:40 GMT";
  const std::string modified = ", \"validators\": [\"modified\"], \"modified\": \"" + date + "\"";
  const std::string tail = "range=bytes=" + std::to_string(kItem - kOverlap) + "- if-range=-";
  const struct {
    const char* what;
    std::string fields;  // the first item's route
    std::string check;   // its check request, after "/<name> "
    bool whole;          // and then a request of it without a range
  } cases[] = {
      {"a range from 0, a strong ETag", ", \"validators\": [\"etag\"], \"range\": \"zero\"",
       "range=- if-range=- if-none-match=\"", false},
      {"a range from 0, an old Last-Modified", modified + ", \"range\": \"zero\"",
       "range=- if-range=- if-modified-since=" + date, false},
      {"a range from 0, no validator", ", \"range\": \"zero\"", tail, true},
      {"a range ignored, a strong ETag", ", \"validators\": [\"etag\"], \"range\": \"ignore\"",
       "range=- if-range=- if-none-match=\"", false},
      {"a range and its condition ignored, a strong ETag",
       ", \"validators\": [\"etag\"], \"range\": \"ignore\", \"unconditional\": true, "
       "\"trickle\": 0, \"trickle_from\": 1",
       "range=- if-range=- if-none-match=\"", false},
      {"a range ignored, no validator", ", \"range\": \"ignore\"", tail, true},
      {"a range answered short of the end, no validator",
       ", \"stop\": " + std::to_string(kItem - 1000), tail, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    const std::string a = "w" + std::to_string(n) + "a.img", b = "w" + std::to_string(n) + "b.img";
    Serve(a, Words(kItem, 500 + n), c.fields);
    Serve(b, Words(kItem, 600 + n), ", \"validators\": [\"etag\"]");
    const int id = RegisterTwo(a, b);
    ASSERT_GT(id, 0);
    Outcome o = WaitRun(id, 1);
    EXPECT_EQ(o.state, QUV_PYRK_TASK_STATE_STOPPED);
    EXPECT_EQ(o.error, 0);
    EXPECT_EQ(o.runStatus, unsigned(QUV_PYRK_TASK_RUN_STATE_TRANSFERRED));
    EXPECT_TRUE(IsServed(a));
    EXPECT_TRUE(IsServed(b));
    std::vector<std::string> asked = Requests(a);
    ASSERT_EQ(asked.size(), c.whole ? 3u : 2u) << server_.Log();
    EXPECT_EQ(asked[0], "/" + a + " range=- if-range=-");
    EXPECT_EQ(asked[1].substr(0, a.size() + 2 + c.check.size()), "/" + a + " " + c.check);
    if (c.whole) {
      EXPECT_EQ(asked[2], "/" + a + " range=- if-range=-");
    }
    EXPECT_EQ(Requests(b).size(), 1u);
  }
}

// A first item replaced by a longer or a shorter file while the second one is asked for: its check
// sees it (the answer's length, a 416 at the range below its end, or, for answers without a
// length, the whole compare reading past its end), every item starts over, and the first item's
// new answer is refused for its length (0x80990027). Nothing is renamed, and the second item's
// bytes are never fetched for an image that cannot complete; with a validator or a length, one
// small request decides.
TEST_F(TwoItemTest, AFirstItemReplacedMeanwhileIsFoundAtItsCheck) {
  const struct {
    const char* what;
    std::string fields;  // beside the fixtures
    int change;          // bytes the replacement has more (or fewer)
    size_t asked;        // requests of the first item
    size_t askedB;       // of the second
  } cases[] = {
      {"a strong ETag, grown", ", \"validators\": [\"etag\"]", 1000, 3, 1},
      {"no validator, grown", "", 1000, 3, 1},
      {"no validator, shrunk below the range", "", -100000, 3, 1},
      {"no validator, its range ignored, grown", ", \"range\": \"ignore\"", 1000, 3, 1},
      {"no validator, its range ignored, no length, grown",
       ", \"range\": \"ignore\", \"chunked\": true", 1000, 4, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    const std::string a = "g" + std::to_string(n) + "a.img", b = "g" + std::to_string(n) + "b.img";
    const std::string first = Words(kItem, 900 + n);
    root_.WriteFile("/fixtures/" + a + ".1", first);
    root_.WriteFile("/fixtures/" + a + ".2", c.change > 0 ? first + Words(size_t(c.change), 7)
                                                          : first.substr(0, kItem + c.change));
    routes_["/" + a] =
        "{\"fixtures\": [\"" + a + ".1\", \"" + a + ".2\"], \"last_stays\": true" + c.fields + "}";
    WriteRoutes();
    Serve(b, Words(kItem, 950 + n), ", \"validators\": [\"etag\"]");
    const int id = RegisterTwo(a, b);
    ASSERT_GT(id, 0);
    Outcome o = WaitRun(id, 1);
    EXPECT_EQ(o.state, QUV_PYRK_TASK_STATE_STOPPED);
    EXPECT_EQ(o.error, obr::kObrErrHttpStatus);
    EXPECT_FALSE(fs::exists(root_.Path("/update/" + a)));
    EXPECT_FALSE(fs::exists(root_.Path("/update/" + b)));
    EXPECT_EQ(Requests(a).size(), c.asked) << server_.Log();
    EXPECT_EQ(Requests(b).size(), c.askedB) << server_.Log();
  }
}

// A stop while the first item's check waits on its server (which never answers it) ends the run:
// the task stopped without an error, the second item's bytes never read.
TEST_F(TwoItemTest, AStopEndsAWaitingCheck) {
  quvtest::HangGuard guard("a stop during a check");
  Serve("ka.img", Words(kItem, 31), ", \"hold_from\": 1");
  Serve("kb.img", Words(kItem, 32), ", \"validators\": [\"etag\"]");
  const int id = RegisterTwo("ka.img", "kb.img");
  ASSERT_GT(id, 0);
  ASSERT_TRUE(tasktest::Eventually([&] { return Requests("ka.img").size() >= 2; }));
  EXPECT_EQ(Requests("ka.img").back(),
            "/ka.img range=bytes=" + std::to_string(kItem - kOverlap) + "- if-range=-");
  ASSERT_EQ(quvPyrkDownloadStopTask(id), 0);
  Outcome o = WaitRun(id, 1);
  EXPECT_EQ(o.state, QUV_PYRK_TASK_STATE_STOPPED);
  EXPECT_EQ(o.error, 0);
  EXPECT_EQ(Requests("kb.img").size(), 1u);
}

// A working file replaced between two lives of the service by something the daemon never made
// (another user's file, a file others may write, a FIFO, a link to a file outside the root, a
// second name of another file), whether it was the complete first item's or the second one's
// being fetched: the next run removes what stands at the name (never opening the FIFO, following
// the link or writing the file), fetches that item again from byte 0 into a fresh file of the
// daemon's own, and the image completes, where every start failed at once with 0x8002004F or
// 0x8002003E. What was planted keeps its bytes.
TEST_F(TwoItemTest, AWorkingFileThatIsNotTheDaemonsOwnIsMadeAfresh) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  static constexpr uid_t kUser = 65534;
  quvtest::PlantedTargets outside;
  const std::string victim = outside.File("victim", "host bytes that must stay");
  root_.WriteFile("/user/other", "another file of the disk");
  // The bytes of a regular file held open ("" for anything else).
  auto bytesOf = [](int fd) {
    struct stat st {};
    char bytes[256] = {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::string();
    ssize_t n = ::pread(fd, bytes, sizeof bytes, 0);
    return std::string(bytes, size_t(std::max<ssize_t>(n, 0)));
  };
  const struct {
    const char* what;
    // Plants at the host path; a planted file has the bytes the item's file had.
    void (*plant)(const std::string& at, const std::string& bytes, const std::string& victim);
  } kinds[] = {
      {"another user's file",
       [](const std::string& at, const std::string& bytes, const std::string&) {
         std::ofstream(at) << bytes;
         ASSERT_EQ(::chown(at.c_str(), kUser, kUser), 0);
         ASSERT_EQ(::chmod(at.c_str(), 0600), 0);
       }},
      {"a file others may write",
       [](const std::string& at, const std::string& bytes, const std::string&) {
         std::ofstream(at) << bytes;
         ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
       }},
      {"a FIFO", [](const std::string& at, const std::string&,
                    const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a link", [](const std::string& at, const std::string&,
                    const std::string& target) { quvtest::PlantLink(at, target); }},
      {"a second name",
       [](const std::string& at, const std::string&, const std::string&) {
         const std::string other = at.substr(0, at.find("/update/")) + "/user/other";
         ASSERT_EQ(::link(other.c_str(), at.c_str()), 0);
       }},
  };
  int n = 0;
  for (const auto& kind : kinds) {
    for (int replaced : {0, 1}) {
      SCOPED_TRACE(std::string(kind.what) + " at the " + (replaced ? "second" : "first") +
                   " item's working file");
      ++n;
      const std::string a = "p" + std::to_string(n) + "a.img",
                        b = "p" + std::to_string(n) + "b.img";
      const std::string item = replaced ? b : a;
      Serve(a, Words(kItem, 700 + n), ", \"validators\": [\"etag\"]");
      Serve(b, Words(kItem, 800 + n),
            ", \"validators\": [\"etag\"], \"cut\": " + std::to_string(kItemCut));
      const int id = RegisterTwo(a, b);
      ASSERT_GT(id, 0);
      Outcome one = WaitRun(id, 1);
      EXPECT_LT(one.error, 0) << "the second item cut short";

      // Between the lives, what stands at the working name is replaced.
      EXPECT_EQ(quvPyrkTerm(), 0);
      const std::string working = root_.Path("/update/" + item + ".net.temp");
      const std::string bytes = quvtest::ReadHostFile(working);
      ASSERT_TRUE(fs::remove(working));
      kind.plant(working, bytes, victim);
      // What was planted, held through a descriptor that outlives its name.
      const int held = ::open(working.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
      const std::string heldBytes = bytesOf(held);
      obr::ObrUT::clearShutdownRequest();
      ASSERT_EQ(quvPyrkInit(), 0);
      ASSERT_EQ(quvPyrkDownloadRegisterEventCallback(&ResumeTest::Heard, this), 0);
      Serve(b, Words(kItem, 800 + n), ", \"validators\": [\"etag\"]");
      const size_t before = Requests(item).size();
      const int ends = Ends(id);
      ASSERT_EQ(quvPyrkDownloadStartTask(id), 0);
      Outcome two = WaitRun(id, ends + 1);
      EXPECT_EQ(two.error, 0);
      EXPECT_EQ(two.runStatus, unsigned(QUV_PYRK_TASK_RUN_STATE_TRANSFERRED));
      EXPECT_TRUE(IsServed(a));
      EXPECT_TRUE(IsServed(b));
      // That item was fetched again whole, into a file of the daemon's own.
      std::vector<std::string> asked = Requests(item);
      ASSERT_GT(asked.size(), before);
      EXPECT_NE(
          std::find(asked.begin() + long(before), asked.end(), "/" + item + " range=- if-range=-"),
          asked.end())
          << server_.Log();
      struct stat st {};
      ASSERT_EQ(::lstat(root_.Path("/update/" + item).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(st.st_mode & 07777, 0770u);
      EXPECT_EQ(bytesOf(held), heldBytes) << "the planted file was written";
      if (held >= 0) ::close(held);
      EXPECT_EQ(outside.Changes(), "");
      EXPECT_EQ(root_.ReadFile("/user/other"), "another file of the disk");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// A stop, and the service's end, reach a run that waits for the network: whatever the server does
// (a trickle of one byte every 2 s after 1 MiB, or a connect that never completes), the run
// ends within 1 s of the stop and the task is stopped without error; quvPyrkTerm returns within
// 2 s.

using Clock = std::chrono::steady_clock;
constexpr size_t kTrickleSize = 2 * 1024 * 1024;
constexpr size_t kTrickleAfter = 1024 * 1024;

class StopTest : public ResumeTest {
 protected:
  // An image of kTrickleSize whose server sends its first MiB, then trickles; returns once the
  // run has received that MiB and waits for the next byte.
  int RegisterTrickling(const std::string& name) {
    Serve(name, Words(kTrickleSize, 9), ", \"trickle\": " + std::to_string(kTrickleAfter));
    const int id = Register(name, kTrickleSize);
    EXPECT_TRUE(tasktest::Eventually([&] {
      QuvPyrkTaskProgress p{};
      return quvPyrkDownloadGetProgress(id, &p) == 0 && p.transferred >= kTrickleAfter;
    })) << "the first MiB never arrived";
    return id;
  }
  // An image whose server never completes a connect; returns once its run has stored that it
  // transfers (it then waits in its connect).
  int RegisterStalled(const std::string& name) {
    if (!stalled_.running()) {
      EXPECT_TRUE(stalled_.StartPython("stalled_listener.py", {})) << stalled_.why();
      EXPECT_TRUE(tasktest::Eventually(
          [&] { return stalled_.Log().find("STALLED") != std::string::npos; }));
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(stalled_.port()) + "/" + name;
    const std::string destination = "/update/" + name;
    EXPECT_EQ(quvPyrkDownloadUnregisterTaskAll(), 0);
    QuvPyrkDownloadItemParam item{url.c_str(), destination.c_str(), 4096, 1, 1};
    QuvPyrkDownloadDakParam record{QUV_PYRK_TASK_SUB_TYPE_DAK, QUV_PYRK_DOWNLOAD_SOURCE_NETWORK,
                                   4096, nullptr, nullptr, &item, 1, 0};
    int32_t id = -1;
    EXPECT_EQ(quvPyrkDownloadRegisterTaskDak(&record, &id), 0);
    EXPECT_TRUE(tasktest::Eventually([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return running_[id];
    }));
    EXPECT_TRUE(tasktest::Eventually([&] {
      QuvPyrkTaskProgress p{};
      return quvPyrkDownloadGetProgress(id, &p) == 0 &&
             ((p.status >> 2) & 7) == unsigned(QUV_PYRK_TASK_RUN_STATE_TRANSFERRING);
    }));
    return id;
  }
  // The stop, and the real time until the run ended.
  std::chrono::milliseconds StopAndTime(int id, Outcome& outcome) {
    const Clock::time_point asked = Clock::now();
    EXPECT_EQ(quvPyrkDownloadStopTask(id), 0);
    outcome = WaitRun(id, 1);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  }

  quvtest::Peer stalled_;
};

TEST_F(StopTest, AStopEndsTheWaitForTheNetwork) {
  const struct {
    const char* what;
    bool trickle;
  } cases[] = {{"a trickling server", true}, {"a stalled connect", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string(c.trickle ? "t" : "s") + ".img";
    const int id = c.trickle ? RegisterTrickling(name) : RegisterStalled(name);
    ASSERT_GT(id, 0);
    Outcome o;
    EXPECT_LT(StopAndTime(id, o).count(), 1000);
    EXPECT_EQ(o.state, QUV_PYRK_TASK_STATE_STOPPED);
    EXPECT_EQ(o.error, 0);
    EXPECT_EQ(o.runStatus, unsigned(QUV_PYRK_TASK_RUN_STATE_TRANSFERRING));
  }
}

TEST_F(StopTest, TheServicesEndEndsTheWaitForTheNetwork) {
  for (bool trickle : {true, false}) {
    SCOPED_TRACE(trickle ? "a trickling server" : "a stalled connect");
    const int id = trickle ? RegisterTrickling("tt.img") : RegisterStalled("ts.img");
    ASSERT_GT(id, 0);
    const Clock::time_point asked = Clock::now();
    EXPECT_EQ(quvPyrkTerm(), 0);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count(),
              2000);
    // The task keeps its stored state: the next start resumes it.
    obr::ObrUT::clearShutdownRequest();
    ASSERT_EQ(quvPyrkInit(), 0);
    ASSERT_EQ(quvPyrkDownloadRegisterEventCallback(&ResumeTest::Heard, this), 0);
    QuvPyrkTaskProgress p{};
    ASSERT_EQ(quvPyrkDownloadGetProgress(id, &p), 0);
    EXPECT_NE(p.status & 3, unsigned(QUV_PYRK_TASK_STATE_STOPPED));
    EXPECT_EQ(p.error_result, 0);
  }
}

}  // namespace
