// The act protocol as a task runs it, the act's typed access to its task's database, the
// bandwidth meter on the driven clock, and the content-server query strings (against the scripted
// DNS server in the test's own network namespace).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "net/libnet/quv_net.h"
#include "platform/clock.h"
#include "pyrk/acts/act_test_support.h"
#include "pyrk/acts/obr_act.h"
#include "pyrk/acts/obr_cdn.h"
#include "pyrk/acts/obr_system_logger.h"
#include "pyrk/base/obr_buffer.h"
#include "pyrk/tasks/obr_task_content_id.h"
#include "tests/support/dns_server.h"
#include "tests/support/netns.h"

namespace {

using acttest::ActFixture;
using acttest::Str;
using tasktest::Image;
using tasktest::kContentId;
using tasktest::Key;
using tasktest::With;

constexpr int32_t kShortIo = obr::kObrErrShortIo;

// An act whose phases are the test's and are logged.
class ProtocolAct : public obr::ObrAct {
 public:
  struct Log {
    std::vector<std::string> calls;
    int cancelled = 0;
  };
  ProtocolAct(obr::ObrTask& task, Log& log, int pre, std::function<int(ProtocolAct&)> main)
      : ObrAct(task), log_(log), pre_(pre), main_(std::move(main)) {}

  using ObrAct::setRunState;

 protected:
  int preProcess() override {
    log_.calls.push_back("pre");
    return pre_;
  }
  int mainProcess() override {
    log_.calls.push_back("main");
    return main_(*this);
  }
  void postProcess() override { log_.calls.push_back("post"); }
  void onCancelled() override { ++log_.cancelled; }

 private:
  Log& log_;
  int pre_;
  std::function<int(ProtocolAct&)> main_;
};

class ActTest : public ActFixture {
 protected:
  int act_id_ = 0;
};

// What a run's phases answer decides the task's state: a failing pre phase skips the main phase
// (the post phase still runs) and the task waits; a positive main phase finishes it; a failing
// run-status store stops it, although the act's other failures would be tried again.
TEST_F(ActTest, PhasesAndWhatTheTaskMakesOfThem) {
  struct Case {
    const char* name;
    int pre;
    std::function<int(ProtocolAct&)> main;
    std::vector<std::string> calls;
    int answer;
    QuvPyrkTaskState state;
    int32_t error;
  } cases[] = {
      {"pre fails",
       kShortIo,
       [](ProtocolAct&) { return 0; },
       {"pre", "post"},
       kShortIo,
       QUV_PYRK_TASK_STATE_WAITING,
       0},
      {"main positive",
       0,
       [](ProtocolAct&) { return 7; },
       {"pre", "main", "post"},
       0,
       QUV_PYRK_TASK_STATE_FINISHED,
       0},
      {"main fails, pending",
       0,
       [](ProtocolAct&) { return kShortIo; },
       {"pre", "main", "post"},
       kShortIo,
       QUV_PYRK_TASK_STATE_WAITING,
       0},
      {"run status not stored",
       0,
       [this](ProtocolAct& act) {
         BlockWrites(act_id_);
         int rc = act.setRunState(QUV_PYRK_TASK_RUN_STATE_TRANSFERRING);
         UnblockWrites(act_id_);
         return rc;
       },
       {"pre", "main", "post"},
       0,
       QUV_PYRK_TASK_STATE_STOPPED,
       0},
  };
  platform::clock::SetScale(1e6);  // a waiting task's pause passes at once
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++act_id_;
    auto task = Scripted(act_id_, Image(2));
    ASSERT_TRUE(task);
    ProtocolAct::Log log;
    task->make = [&](obr::ObrTask& t) { return new ProtocolAct(t, log, c.pre, c.main); };
    int answer = Run(*task);
    EXPECT_EQ(log.calls, c.calls);
    EXPECT_EQ(task->getState(), c.state);
    if (std::string(c.name) == "run status not stored") {
      // The store's own error, final.
      EXPECT_LT(answer, 0);
      EXPECT_EQ(task->getErrorResult(), answer);
      EXPECT_EQ(Int(act_id_, 104), answer);
    } else {
      EXPECT_EQ(answer, c.answer);
      EXPECT_EQ(task->getErrorResult(), c.error);
    }
  }
}

// A second cancellation that reaches the act (the task was started again meanwhile) finds its
// cancel object set and calls onCancelled no second time.
TEST_F(ActTest, SecondCancelCallsOnCancelledOnce) {
  auto task = Scripted(1, Image(1));
  ASSERT_TRUE(task);
  ProtocolAct::Log log;
  auto* act = new ProtocolAct(*task, log, 0, [](ProtocolAct&) { return 0; });
  EXPECT_EQ(task->Cancel(), 0);  // before the act listens: it hears nothing
  EXPECT_EQ(log.cancelled, 0);
  ASSERT_EQ(task->Start(), 0);
  act->attachToTask();
  EXPECT_EQ(task->Cancel(), 0);
  EXPECT_EQ(log.cancelled, 1);
  ASSERT_EQ(task->Start(), 0);
  EXPECT_EQ(task->Cancel(), 0);
  EXPECT_EQ(log.cancelled, 1);
  delete act;
  // Deleted, the act is no listener any more.
  ASSERT_EQ(task->Start(), 0);
  EXPECT_EQ(task->Cancel(), 0);
}

// Each typed access is one open, read or write and close of the task's database, stored in the
// form its type gives.
// The act's cancel object tells its watches itself, on the cancelling thread, without the
// main-thread call list: once each, at once for a watch taken after the cancellation, never for
// one given back before it.
TEST(ActCancelTest, WatchesFireOnTheCancellingThreadOnce) {
  using mox::common::cancel_obj::CancelCall;
  auto count = [](void* n) { ++*static_cast<int*>(n); };
  obr::ObrActCancel cancel;
  int first = 0, gone = 0, late = 0;
  CancelCall watch(cancel, count, &first);
  { CancelCall given(cancel, count, &gone); }
  cancel.cancel();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(gone, 0);
  cancel.cancel();
  mox::common::MainThreadCallList::Update();
  EXPECT_EQ(first, 1);
  CancelCall after(cancel, count, &late);
  EXPECT_EQ(late, 1);
}

TEST_F(ActTest, TypedValues) {
  auto task = Scripted(1, Image(1));
  ASSERT_TRUE(task);
  ProtocolAct::Log log;
  ProtocolAct act(*task, log, 0, [](ProtocolAct&) { return 0; });

  obr::obrvector<signed char> loci{1, -2, 3};
  obr::obrvector<QuvTesvinToDo> todo{{7, 2, 0}, {9, 3, 0}};
  obr::ObrBuffer bytes;
  ASSERT_EQ(bytes.assign("\x01\x00\x02", 3), 0);
  obr::ObrTaskContentId id;
  ASSERT_EQ(id.Assign(kContentId), 0);
  ASSERT_EQ(act.setValue(900, bytes), 0);
  ASSERT_EQ(act.setValue(901, obr::obrstring("text")), 0);
  ASSERT_EQ(act.setValue(902, true), 0);
  ASSERT_EQ(act.setValue(903, -5), 0);
  ASSERT_EQ(act.setValue(904, 5u), 0);
  ASSERT_EQ(act.setValue(905, -6LL), 0);
  ASSERT_EQ(act.setValue(906, 6ULL << 40), 0);
  ASSERT_EQ(act.setValue(907, loci), 0);
  ASSERT_EQ(act.setValue(908, todo), 0);
  ASSERT_EQ(act.setValue(909, id), 0);

  obr::ObrBuffer bytesBack;
  obr::obrstring text;
  bool flag = false, absentFlag = false;
  int i32 = 0;
  unsigned u32 = 0;
  long long i64 = 0;
  unsigned long long u64 = 0, absentU64 = 0;
  obr::obrvector<signed char> lociBack;
  obr::obrvector<QuvTesvinToDo> todoBack;
  obr::ObrTaskContentId idBack;
  EXPECT_EQ(act.getValue(900, bytesBack), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytesBack.begin()), bytesBack.size()),
            std::string("\x01\x00\x02", 3));
  EXPECT_EQ(act.getValue(901, text), 0);
  EXPECT_EQ(Str(text), "text");
  EXPECT_EQ(act.getValue(902, flag), 0);
  EXPECT_TRUE(flag);
  EXPECT_EQ(act.getValue(903, i32), 0);
  EXPECT_EQ(i32, -5);
  EXPECT_EQ(act.getValue(904, u32), 0);
  EXPECT_EQ(u32, 5u);
  EXPECT_EQ(act.getValue(905, i64), 0);
  EXPECT_EQ(i64, -6);
  EXPECT_EQ(act.getValue(906, u64), 0);
  EXPECT_EQ(u64, 6ULL << 40);
  EXPECT_EQ(act.getValue(907, lociBack), 0);
  EXPECT_EQ(lociBack, loci);
  EXPECT_EQ(act.getValue(908, todoBack), 0);
  ASSERT_EQ(todoBack.size(), 2u);
  EXPECT_EQ(todoBack[1].chunkId, 9);
  EXPECT_EQ(todoBack[1].locus, 3);
  EXPECT_EQ(act.getValue(909, idBack), 0);
  EXPECT_TRUE(idBack.IsEqual(id));
  // The stored forms: 4 bytes for a bool and an int, 8 for the wide numbers, the text bare.
  EXPECT_EQ(Int(1, 902), 1);
  EXPECT_EQ(Wide(1, 906), 6ULL << 40);
  EXPECT_EQ(Text(1, 909), kContentId);

  // Absent keys: the defaults where there are any, else 0x80990020.
  EXPECT_EQ(act.getValue(950, absentFlag, true), 0);
  EXPECT_TRUE(absentFlag);
  EXPECT_EQ(act.getValue(950, absentU64, 77ULL), 0);
  EXPECT_EQ(absentU64, 77u);
  EXPECT_EQ(act.getValue(950, i32), obr::kObrErrKeyAbsent);
  // A stored text that is no content id.
  ASSERT_EQ(act.setValue(951, obr::obrstring("XY0001-abcd12345_00-0123456789ABCDEF")), 0);
  EXPECT_EQ(act.getValue(951, idBack), obr::kObrErrBadContentId);
}

// kbit/s over whole seconds of the daemon's clock: 10,000,000 bytes in 10 s are 8000; within the
// first whole second the rate is 0.
TEST(BandwidthTest, KbpsOverWholeSeconds) {
  platform::clock::SetScale(1e-9);
  obr::ObrSystemLogger::Bandwidth meter;
  meter.StartLog();
  meter.TransferLog(4000000);
  meter.TransferLog(6000000);
  platform::clock::Advance(999999);
  EXPECT_EQ(meter.GetKbps(), 0u);
  platform::clock::Advance(9000001);
  meter.EndLog();
  EXPECT_EQ(meter.GetKbps(), 8000u);
  // A new start clears the count.
  meter.StartLog();
  platform::clock::Advance(3000000);
  EXPECT_EQ(meter.GetKbps(), 0u);
  meter.TransferLog(1000);
  EXPECT_EQ(meter.GetKbps(), 2u);  // 8000 bits / 3 s / 1000, truncated
  EXPECT_EQ(obr::ObrSystemLogger::ReportBandwidthDownloadData(8000), 0);
  EXPECT_EQ(obr::ObrSystemLogger::ReportBandwidthUploadData(8000), 0);
  platform::clock::Reset();
}

// Pairs in byte-wise key order whatever the order they were set in, one value per key, both
// sides percent-encoded.
TEST_F(ActTest, CdnPairsInKeyOrderEncoded) {
  obr::ObrCdnQuery query;
  EXPECT_EQ(query.join(), "");
  query.set("q", "h");
  query.set("downloadType", "ob");
  query.set("country", "");
  query.set("a b", "x/y~z");
  query.set("Z", "1");
  query.set("q", "2");
  EXPECT_EQ(query.join(), "Z=1&a%20b=x%2Fy~z&country=&downloadType=ob&q=2");
}

// The queries of a task (id 42) whose content server's name resolves, through the scripted DNS
// server of the test's network namespace, to 192.0.2.10.
class CdnTest : public ActFixture {
 protected:
  void SetUp() override {
    std::string why;
    if (!ns_.Start(&why)) GTEST_SKIP() << why;
    started_ = true;
    ActFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(dns_.Start("127.0.0.2", false));
    dns_.OnUdp([](const quvtest::DnsRequest& q) {
      if (q.name != "cdn.example.test" || q.qtype != 1)
        return std::vector<quvtest::Bytes>{quvtest::DnsReply(q, {}, 3)};
      return std::vector<quvtest::Bytes>{
          quvtest::DnsReply(q, {{"", 1, 60, quvtest::DnsA("192.0.2.10")}})};
    });
    QuvNetInAddr servers[2] = {};
    servers[0].s_addr = quvNetHtonl(0x7F000002);
    ASSERT_EQ(quvNetSetDnsInfoToKernel(servers, 0), 0);
  }
  void TearDown() override {
    dns_.Stop();
    if (started_) ActFixture::TearDown();
  }

  // Task 42 with this key 133 (none when null).
  acttest::TaskPtr<acttest::ScriptedTask> Task(const char* stored) {
    tasktest::Keys keys = Image(1);
    if (stored) keys.push_back(Key::Text(133, stored));
    return Scripted(42, keys);
  }

  quvtest::NetNs ns_;
  quvtest::DnsServer dns_;
  bool started_ = false;
};

TEST_F(CdnTest, RequestQueries) {
  const obr::obrstring url = "http://cdn.example.test/app.pkg";
  const std::string head = "?downloadId=0000002a&serverIpAddr=192.0.2.10";
  const std::string hash = "cd2662154e6d76b2b2b92e70c0cac3ccf534f9b74eb5b89819ec509083d00a50";

  // The package query the factory stores for the user, the request's pairs in front of it.
  obr::obrstring stored = "kept:";
  ASSERT_EQ(obr::ObrCdn::getCdnQueryGamePkg(factorytest::kUser, stored), 0);
  EXPECT_EQ(Str(stored), "kept:country=&downloadType=ob&q=" + hash);
  stored.erase(0, 5);
  auto task = Task(stored.c_str());
  ASSERT_TRUE(task);
  ProtocolAct::Log log;
  ProtocolAct act(*task, log, 0, [](ProtocolAct&) { return 0; });
  obr::obrstring out = "replaced";
  EXPECT_EQ(act.getCdnQuery(url, out), 0);
  EXPECT_EQ(Str(out), head + "&country=&downloadType=ob&q=" + hash);
  EXPECT_EQ(out.size(), head.size() + 28 + 64);

  // The patch query in place of the stored one.
  EXPECT_EQ(act.getCdnQueryGamePatch(url, out), 0);
  EXPECT_EQ(Str(out), head + "&downloadType=ob&product=12AB");
  obr::obrstring patch = "p:";
  EXPECT_EQ(obr::ObrCdn::getCdnQueryGamePatch(patch), 0);
  EXPECT_EQ(Str(patch), "p:downloadType=ob&product=12AB");

  // A host that does not resolve, and a URL that does not parse: no address pair.
  EXPECT_EQ(act.getCdnQuery("http://nowhere.example.test/app.pkg", out), 0);
  EXPECT_EQ(Str(out), "?downloadId=0000002a&country=&downloadType=ob&q=" + hash);
  EXPECT_EQ(act.getCdnQuery("", out), 0);
  EXPECT_EQ(Str(out), "?downloadId=0000002a&country=&downloadType=ob&q=" + hash);
}

TEST_F(CdnTest, StoredTails) {
  const obr::obrstring url = "http://cdn.example.test/app.pkg";
  const std::string head = "?downloadId=0000002a&serverIpAddr=192.0.2.10";
  ProtocolAct::Log log;
  obr::obrstring out;
  struct Case {
    const char* name;
    const char* stored;  // null: no key 133
    int answer;
    std::string query;
  } cases[] = {
      {"none stored", nullptr, obr::kObrErrKeyAbsent, head},
      {"empty", "", 0, head},
      // The tail is taken as it is stored: never encoded a second time.
      {"as stored", "a b/c%2F&x=1", 0, head + "&a b/c%2F&x=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = Task(c.stored);
    ASSERT_TRUE(task);
    ProtocolAct act(*task, log, 0, [](ProtocolAct&) { return 0; });
    out = "x";
    EXPECT_EQ(act.getCdnQuery(url, out), c.answer);
    EXPECT_EQ(Str(out), c.query);
  }

  // A user without an online account: no hash, and the lookup's error.
  obr::obrstring stored;
  EXPECT_LT(obr::ObrCdn::getCdnQueryGamePkg(7, stored), 0);
  EXPECT_EQ(Str(stored), "country=&downloadType=ob");
}

}  // namespace
