// The task kinds: which act each creates, what each restores of its own, id matching, the
// visitor, and the Tesvin task's engine link, listeners and game events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pyrk/base/obr_result.h"
#include "pyrk/tasks/obr_task_result.h"
#include "pyrk/tasks/task_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using namespace tasktest;
using obr::ObrTask;
using obr::ObrTaskContentId;
using obr::ObrTaskDownload;
using obr::ObrTaskTesvin;
using obr::ObrTaskUpload;
using quvtest::ActScript;
using quvtest::TesvinDouble;

// Adds nothing to TaskFixture, whose helpers write keys and build tasks for the tests below.
class KindsTest : public TaskFixture {};

// The act a run creates, by kind and selector; none stops the run with 0x80990050.
TEST_F(KindsTest, ActsByKind) {
  // kind selects the class to build, and getType must report the same value: 1 download, 2 upload,
  // 3 Tesvin. act names the one act class the run must create.
  struct Case {
    Keys keys;
    int kind;
    const char* act;  // null: none
  } cases[] = {
      {With(Base(1, 5), {Key::I32(112, 1)}), 1, "ObrActDlDak"},
      {Package(6), 1, "ObrActDlPkgGame"},
      {Package(7), 1, "ObrActDlPkgGameAc"},
      {Package(8), 1, "ObrActDlPkgGamePatch"},
      {Package(12), 1, "ObrActDlPkgAuto"},
      {Base(1, 0), 1, nullptr},
      {Base(1, 9), 1, nullptr},
      {Base(1, 10), 1, nullptr},
      {Base(1, 11), 1, nullptr},
      {Base(1, 13), 1, nullptr},
      {With(Base(2, 1), {Key::I32(300, 1)}), 2, "ObrActUpStorageFacebook"},
      {With(Base(2, 3), {Key::I32(300, 3)}), 2, "ObrActUpStorageTwitter"},
      {With(Base(2, 1), {Key::I32(300, 2)}), 2, nullptr},
      {Base(2, 1), 2, nullptr},
      {Tesvin(1), 3, "ObrActTesvinBdCopy"},
      {Tesvin(2), 3, "ObrActTesvin"},
      {Tesvin(3), 3, "ObrActTesvinEmu"},
      {Tesvin(4), 3, "ObrActTesvin"},
      {Tesvin(0), 3, nullptr},
      {Tesvin(5), 3, nullptr},
  };
  // Each case gets its own task id, and SCOPED_TRACE tags failures with it.
  int id = 0;
  for (const Case& c : cases) {
    ++id;
    SCOPED_TRACE(id);
    WriteTask(id, c.keys);
    int rc = 0;
    TaskPtr<ObrTask> task;
    if (c.kind == 1) task.reset(Make<ObrTaskDownload>(id, &rc).release());
    if (c.kind == 2) task.reset(Make<ObrTaskUpload>(id, &rc).release());
    if (c.kind == 3) task.reset(Make<ObrTaskTesvin>(id, &rc).release());
    ASSERT_TRUE(task);
    EXPECT_EQ(task->getType(), c.kind);
    // The script answers kObrActStopQuietly, so ObrTask::execute stores a stopped state and
    // returns that answer. When createNewActor gives no act, execute logs, stores a stop with
    // kObrErrNoAct and returns that code.
    ActScript::Set({{.answer = obr::kObrActStopQuietly}});
    int answer = task->execute();
    if (c.act) {
      EXPECT_EQ(answer, obr::kObrActStopQuietly);
      EXPECT_EQ(ActScript::Made(), std::vector<std::string>{c.act});
    } else {
      EXPECT_EQ(answer, obr::kObrErrNoAct);
      EXPECT_TRUE(ActScript::Made().empty());
    }
  }
}

// Each kind reaches its own Visit.
TEST_F(KindsTest, VisitorSeesTheKind) {
  // Visit returns 1, 2 or 3, so the weighted sum below proves that each Accept reached its own
  // overload and passed its value back.
  struct Visitor : obr::IObrTaskVisitor {
    std::string seen;
    int Visit(ObrTaskDownload&) override { return seen += "d", 1; }
    int Visit(ObrTaskUpload&) override { return seen += "u", 2; }
    int Visit(ObrTaskTesvin&) override { return seen += "t", 3; }
  } visitor;
  auto d = Restored<ObrTaskDownload>(1, Package(6));
  auto u = Restored<ObrTaskUpload>(2, Base(2, 1));
  auto t = Restored<ObrTaskTesvin>(3, Tesvin(2));
  // Worked through: 1 + 2·10 + 3·100 = 321. Any misrouted call changes at least one digit.
  EXPECT_EQ(d->Accept(visitor) + u->Accept(visitor) * 10 + t->Accept(visitor) * 100, 321);
  EXPECT_EQ(visitor.seen, "dut");
}

// Restore of a download. Key 131 equal to 1 sets bit 22 of the parameter word. For sub-type 5, key
// 112 becomes the ext parameter, and values above 2 fail with a log line. Missing keys give
// kObrErrKeyAbsent. A content id with a lowercase first letter gives kObrErrBadContentId. An
// eight-character title fails with kObrErrFailed.
TEST_F(KindsTest, DownloadRestore) {
  quvtest::LogCapture log;
  struct Case {
    const char* name;
    Keys keys;
    int rc;
    bool package;  // bit 22
    int ext;
    const char* line;  // the error line, if any
  } cases[] = {
      {"package", With(Package(6), {Key::I32(131, 1), Key::I32(117, 42)}), 0, true, 0, nullptr},
      {"no 131", Package(7), 0, false, 0, nullptr},
      {"131 is 2", With(Package(8), {Key::I32(131, 2)}), 0, false, 0, nullptr},
      {"no content id", Without(Package(6), 116), obr::kObrErrKeyAbsent, false, 0, nullptr},
      {"bad content id",
       With(Without(Package(6), 116), {Key::Text(116, "xy0001-ABCD12345_00-0123456789ABCDEF")}),
       obr::kObrErrBadContentId, false, 0, nullptr},
      {"no title id", Without(Package(12), 124), obr::kObrErrKeyAbsent, false, 0, nullptr},
      {"short title id", With(Without(Package(6), 124), {Key::Text(124, "ABCD1234")}),
       obr::kObrErrFailed, false, 0, "[PYRK] ERROR [1015][86]"},
      {"image", With(Base(1, 5), {Key::I32(112, 2)}), 0, false, 2, nullptr},
      {"image without source type", Base(1, 5), obr::kObrErrKeyAbsent, false, 0, nullptr},
      {"image from nowhere", With(Base(1, 5), {Key::I32(112, 3)}), obr::kObrErrFailed, false, 0,
       "[PYRK] ERROR [1015][113]"},
      {"other sub type reads nothing more", Base(1, 9), 0, false, 0, nullptr},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    log.Clear();
    WriteTask(id, c.keys);
    // Starting at -1 means a Make that never writes rc cannot pass a case that expects 0.
    int rc = -1;
    auto task = Make<ObrTaskDownload>(id, &rc);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(log.Lines(), c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
    // A failed restore yields no task, so there are no bits to check.
    if (!task) continue;
    EXPECT_EQ((task->getParam().value >> 22) & 1, c.package ? 1u : 0u);
    EXPECT_EQ(task->getExtParam(), c.ext);
  }
  // Key 117 becomes the user id.
  auto task = Restored<ObrTaskDownload>(50, With(Package(6), {Key::I32(117, 42)}));
  int user = 0;
  EXPECT_EQ(task->getUserId(user), 0);
  EXPECT_EQ(user, 42);
}

// Key 300 becomes the ext parameter. Without key 117 the user id stays at its default of -1, which
// the second task shows.
TEST_F(KindsTest, UploadRestore) {
  auto task = Restored<ObrTaskUpload>(1, With(Base(2, 3), {Key::I32(300, 3), Key::I32(117, 7)}));
  EXPECT_EQ(task->getExtParam(), 3);
  int user = 0;
  task->getUserId(user);
  EXPECT_EQ(user, 7);
  task = Restored<ObrTaskUpload>(2, Base(2, 10));
  EXPECT_EQ(task->getExtParam(), 0);
  task->getUserId(user);
  EXPECT_EQ(user, -1);
}

// other differs from the content id only in its last character. Title matching is exact: a prefix,
// a longer text and null all fail.
TEST_F(KindsTest, MatchingIds) {
  ObrTaskContentId same{obr::obrstring(kContentId)};
  ObrTaskContentId other{obr::obrstring("XY0001-ABCD12345_00-0123456789ABCDEG")};
  auto package = Restored<ObrTaskDownload>(1, Package(7));
  EXPECT_TRUE(package->IsEqualContentID(same));
  EXPECT_FALSE(package->IsEqualContentID(other));
  EXPECT_TRUE(package->IsEqualTitleID(kTitleId));
  EXPECT_FALSE(package->IsEqualTitleID("ABCD1234"));  // a prefix
  EXPECT_FALSE(package->IsEqualTitleID("ABCD123456"));
  EXPECT_FALSE(package->IsEqualTitleID(nullptr));

  // An image task never matches, whatever its keys hold.
  auto image = Restored<ObrTaskDownload>(
      2,
      With(Base(1, 5), {Key::I32(112, 0), Key::Text(116, kContentId), Key::Text(124, kTitleId)}));
  // The base ObrTask answers false to both matches. An image download (sub-type 5) gives the same
  // answer even when its keys hold a matching content id and title id, and so does an upload.
  EXPECT_FALSE(image->IsEqualContentID(same));
  EXPECT_FALSE(image->IsEqualTitleID(kTitleId));
  auto upload = Restored<ObrTaskUpload>(3, With(Base(2, 1), {Key::Text(124, kTitleId)}));
  EXPECT_FALSE(upload->IsEqualContentID(same));
  EXPECT_FALSE(upload->IsEqualTitleID(kTitleId));

  auto tesvin = Restored<ObrTaskTesvin>(4, Tesvin(2));
  EXPECT_TRUE(tesvin->IsEqualContentID(same));
  EXPECT_FALSE(tesvin->IsEqualContentID(other));
  EXPECT_TRUE(tesvin->IsEqualTitleID(kTitleId));
  EXPECT_FALSE(tesvin->IsEqualTitleID("ABCD1234"));
  EXPECT_FALSE(tesvin->IsEqualTitleID(nullptr));
}

// The disc copy restores as stopped with run status 0 in memory. Int shows the stored keys 101 and
// 109 still hold 2 and 3. The progress word keeps those stored values: 2 | 3<<2 = 14 in its low
// five bits.
TEST_F(KindsTest, TesvinRestore) {
  quvtest::LogCapture log;
  // A disc copy comes back stopped with run status 0, in memory only.
  auto copy = Restored<ObrTaskTesvin>(1, With(Tesvin(1, 2), {Key::I32(109, 3), Key::I32(117, 5)}));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->getState(), QUV_PYRK_TASK_STATE_STOPPED);
  EXPECT_EQ(copy->getRunStatus(), 0);
  EXPECT_EQ(Int(1, 101), 2);
  EXPECT_EQ(Int(1, 109), 3);
  QuvPyrkTaskProgress p{};
  copy->getProgress(p);
  EXPECT_EQ(p.status & 0x1F, 2u | 3u << 2);
  EXPECT_EQ(copy->getTesvinType(), obr::OBR_TESVIN_TYPE_BD_COPY);
  int user = 0;
  copy->getUserId(user);
  EXPECT_EQ(user, 5);
  // ...and is never postponed, while other types are unless cancelling is prohibited.
  EXPECT_TRUE(copy->CanCancel());
  EXPECT_FALSE(copy->CanPostpone());
  auto network = Restored<ObrTaskTesvin>(2, Tesvin(2, 2));
  EXPECT_EQ(network->getState(), QUV_PYRK_TASK_STATE_RUNNING);
  EXPECT_TRUE(network->CanPostpone());
  network->ProhibitCancel();
  EXPECT_FALSE(network->CanPostpone());

  int rc = 0;
  // A missing key 410 gives kObrErrKeyAbsent with no log line. A three-character title gives
  // kObrErrFailed with one log line.
  WriteTask(3, Without(Tesvin(2), 410));
  EXPECT_EQ(Make<ObrTaskTesvin>(3, &rc), nullptr);
  EXPECT_EQ(rc, obr::kObrErrKeyAbsent);
  WriteTask(4, With(Without(Tesvin(2), 124), {Key::Text(124, "ABC")}));
  EXPECT_EQ(Make<ObrTaskTesvin>(4, &rc), nullptr);
  EXPECT_EQ(rc, obr::kObrErrFailed);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[PYRK] ERROR [1019][273]"});
}

// Every forwarder: 0x80B20008 without an engine (outputs untouched), the engine's answer with
// one, snapshots reporting 0 for any answer of 0 or more.
TEST_F(KindsTest, TesvinForwarders) {
  auto task = Restored<ObrTaskTesvin>(1, Tesvin(2));
  // Outputs are seeded with 9, -1 and a non-empty chunk list, so any write by a forwarder would
  // show.
  obr::obrvector<uint16_t> chunks{1, 2, 3};
  obr::obrvector<int8_t> loci;
  obr::obrvector<QuvTesvinToDo> todo;
  long long eta = -1;
  unsigned long long done = 9, total = 9, mask = 9;
  int speed = 9;
  unsigned requested = 9;
  // Calls all 14 forwarders in a fixed order and collects their answers.
  auto all = [&](ObrTaskTesvin& t) {
    return std::vector<int>{t.getLocus(chunks, loci), t.setTodoList(todo),
                            t.getTodoList(todo, 10),  t.prefetch(chunks, 3),
                            t.getEta(chunks, eta),    t.GetTransferStatus(chunks, done, total),
                            t.setInstallSpeed(2),     t.getInstallSpeed(speed),
                            t.setLanguageMask(0x80),  t.getLanguageMask(mask),
                            t.requestNextChunk(),     t.RequestNextChunks(4, requested),
                            t.snapshot("/user/core"), t.snapshotByFilename("x")};
  };
  constexpr int kNoState = obr::kTesvinErrNoState;
  EXPECT_FALSE(task->hasTesvin());
  EXPECT_EQ(all(*task), std::vector<int>(14, kNoState));
  EXPECT_TRUE(loci.empty() && todo.empty());
  EXPECT_EQ(eta, -1);
  // 9 + 9 + 9 = 27 shows none of the three outputs was written.
  EXPECT_EQ(done + total + mask, 27u);
  EXPECT_EQ(speed, 9);
  EXPECT_EQ(requested, 9u);

  // The engine is a test double that answers 5. The task only links to it, so the test deletes it
  // at the end.
  auto* engine = new TesvinDouble();
  engine->answer = 5;
  task->linkTesvin(*engine);
  EXPECT_TRUE(task->hasTesvin());
  EXPECT_EQ(task->getTesvin(), engine);
  std::vector<int> linked = all(*task);
  // Every forwarder passes on the engine's 5, except the two snapshots, which report 0 for a
  // non-negative answer.
  EXPECT_EQ(linked, (std::vector<int>{5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 0, 0}));
  EXPECT_EQ(engine->calls, 14);  // requestNextChunk goes through RequestNextChunks
  // These are the values the double writes or echoes back: one locus per chunk, an eta of 42, and
  // the speed, mask and count that were set.
  EXPECT_EQ(loci, (obr::obrvector<int8_t>{2, 2, 2}));
  EXPECT_EQ(eta, 42);
  EXPECT_EQ(speed, 2);
  EXPECT_EQ(mask, 0x80u);
  EXPECT_EQ(requested, 4u);
  engine->answer = obr::kTesvinErrBadLocus;
  // A negative answer is passed through unchanged, by snapshot as well.
  EXPECT_EQ(task->snapshot("/user/core"), obr::kTesvinErrBadLocus);
  EXPECT_EQ(task->prefetch(chunks, 1), obr::kTesvinErrBadLocus);

  // Unlinked: the task does not own the engine.
  task->unlinkTesvin();
  // After unlinking, the forwarders answer kNoState again.
  EXPECT_EQ(task->getLocus(chunks, loci), kNoState);
  task.reset();
  // Destroying the unlinked task makes no call on the engine: the last call it recorded is still
  // the prefetch above.
  EXPECT_EQ(engine->Log().back(), "prefetch");
  delete engine;
}

// Game events reach the game listener only for the task's own title; Tesvin listeners hear of
// suspend, resume and reset.
TEST_F(KindsTest, TesvinListeners) {
  struct Game : obr::IObrGameListener {
    std::vector<std::string> seen;
    void Note(const char* what, const obr::obrstring& title) {
      seen.push_back(std::string(what) + " " + title.c_str());
    }
    void GameDiscInserted(const obr::obrstring& t) override { Note("inserted", t); }
    void GameDiscEjected(const obr::obrstring& t) override { Note("ejected", t); }
    void GameWillStart(const obr::obrstring& t) override { Note("start", t); }
    void GameStopped(const obr::obrstring& t) override { Note("stopped", t); }
    void GameSuspended(const obr::obrstring& t) override { Note("suspended", t); }
    void GameWillResume(const obr::obrstring& t) override { Note("resume", t); }
  } game;
  struct Install : obr::IObrTaskTesvinListener {
    std::string seen;
    void TaskTesvinSuspended() override { seen += "S"; }
    void TaskTesvinResumed() override { seen += "R"; }
    void TaskTesvinReset() override { seen += "X"; }
  } one, two;

  auto task = Restored<ObrTaskTesvin>(1, Tesvin(2));
  obr::obrstring mine(kTitleId), theirs("WXYZ00000");
  // No game listener is set yet, so this event is dropped.
  task->GameWillStart(mine);  // no game listener: nothing
  task->SetGameListener(game);
  task->GameDiscInserted(mine);
  // Another title is filtered out. So is "ABCD1234" below, a prefix of the task's own title.
  task->GameDiscEjected(theirs);
  task->GameDiscEjected(mine);
  task->GameWillStart(mine);
  task->GameStopped(mine);
  task->GameSuspended(mine);
  task->GameWillResume(obr::obrstring("ABCD1234"));
  task->GameWillResume(mine);
  task->ResetGameListener();
  // After ResetGameListener the event reaches no one, so "stopped" is recorded only once.
  task->GameStopped(mine);
  EXPECT_EQ(game.seen, (std::vector<std::string>{"inserted ABCD12345", "ejected ABCD12345",
                                                 "start ABCD12345", "stopped ABCD12345",
                                                 "suspended ABCD12345", "resume ABCD12345"}));
  // The base task ignores game events.
  auto download = Restored<ObrTaskDownload>(2, Package(6));
  // Only a Tesvin task forwards game events. The download must accept the call and do nothing.
  download->GameStopped(mine);

  task->AddTaskTesvinListener(one);
  task->AddTaskTesvinListener(two);
  // Adding `one` twice still gives a single notification per event: "SRX", not doubled letters.
  task->AddTaskTesvinListener(one);
  task->Suspend();
  task->Resume();
  task->RemoveTaskTesvinListener(two);
  // `two` was removed first, so only `one` hears the reset.
  task->Reset();
  EXPECT_EQ(one.seen, "SRX");
  EXPECT_EQ(two.seen, "SR");
}

}  // namespace
