// The update checker end to end: the list's URL from the registry or the update CDN, the list
// fetched from a scripted update server (tests/support/update_server.py: plain or gzip bodies,
// chunked, 404, cut short, stalled, over TLS) and parsed, and image sizes asked of nginx.
#include "update/update_checker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/quv_http.h"
#include "net/libnet/quv_net.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "ssl/ssl_test_support.h"
#include "tests/support/dns_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/netctl_info.h"
#include "tests/support/netns.h"
#include "tests/support/peers.h"
#include "tests/support/temp_root.h"
#include "update/checker_download.h"
#include "update/update_result.h"
#include "update/update_test_support.h"
#include "xml/core/zqle_mem.h"

namespace {

using namespace quv::Updater;
using namespace quv::Updater::Checker;
using update_test::InRegion;
using update_test::SystemDakOf;

constexpr uint64_t kGiB = uint64_t(1) << 30;
constexpr int32_t kUnexpectedEnd = int32_t(0x800084DAu);

// One request as the update server recorded it.
struct Sent {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string Header(const std::string& name) const {
    for (const auto& h : headers) {
      if (h.first == name) return h.second;
    }
    return "(none)";
  }
};

// A list offering system image 1.0.1 at the URL given, of the size given ("" for none), in the
// regions of the units that the tests play: "us", "jp" and the two development regions.
std::string ListOffering(const std::string& url, const std::string& size = "1000") {
  const std::string attr = size.empty() ? "" : " size=\"" + size + "\"";
  const std::string dak = SystemDakOf("<image" + attr + ">" + url + "</image>");
  std::string list = "<update_data_list>";
  for (const char* id : {"us", "jp", "257", "258"}) {
    list += "<region id=\"" + std::string(id) + "\">" + dak + "</region>";
  }
  return list + "</update_data_list>";
}

class CheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quvtest::SetNetCtlProxy({});
    if (UseNamespace()) {
      std::string why;
      if (!ns_.Start(&why)) GTEST_SKIP() << why;
    }
    routes_ = root_.Path("/routes.json");
    fixtures_ = root_.Path("/fixtures");
    root_.MakeDir("/fixtures");
    Routes("{}");
    ASSERT_TRUE(
        server_.StartPython("update_server.py", {"--fixtures", fixtures_, "--routes", routes_}))
        << server_.why();
  }
  void TearDown() override { platform::settings::Reload(); }
  virtual bool UseNamespace() const { return false; }

  // The registry: the region code and further entries.
  void Unit(int32_t region, std::vector<quvtools::RegEntry> more = {}) {
    more.push_back(update_test::Region(region));
    std::string error;
    ASSERT_TRUE(update_test::LoadRegistry(root_.Path(quv::regmgr::kRegistryPath), more, &error))
        << error;
  }
  // "/etc/yolcore.conf" with the CDN host pattern given ("" for none).
  void Conf(const std::string& pattern) {
    root_.WriteFile("/etc/yolcore.conf",
                    pattern.empty() ? "" : "update_cdn_host_pattern = " + pattern + "\n", 0600);
    platform::settings::Reload();
  }
  void Routes(const std::string& json) { std::ofstream(routes_) << json; }
  // The list at /list.xml with the options given (JSON members, such as "\"gzip\": true").
  void ServeList(const std::string& body, const std::string& options = "",
                 const std::string& path = "/list.xml") {
    std::ofstream(fixtures_ + "/list.xml", std::ios::binary) << body;
    Routes("{\"" + path + "\": {\"fixture\": \"list.xml\"" +
           (options.empty() ? "" : ", " + options) + "}}");
  }
  std::string Url(const std::string& path = "/list.xml") const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }

  std::vector<Sent> Requests() const {
    std::vector<Sent> out;
    std::istringstream log(server_.Log());
    for (std::string line; std::getline(log, line);) {
      if (line.rfind("REQ ", 0) == 0) {
        const size_t space = line.find(' ', 4);
        out.push_back({line.substr(4, space - 4), line.substr(space + 1), {}});
      } else if (line.rfind("HDR ", 0) == 0 && !out.empty()) {
        const size_t colon = line.find(": ");
        out.back().headers.push_back({line.substr(4, colon - 4), line.substr(colon + 2)});
      }
    }
    return out;
  }
  // Waits (real time, bounded) until the server has recorded n requests.
  bool WaitForRequests(size_t n) const {
    for (int i = 0; i < 2000; ++i) {
      if (Requests().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  quvtest::LogCapture log_;
  quvtest::NetNs ns_;
  quvtest::TempRoot root_;
  quvtest::Peer server_;
  std::string routes_, fixtures_;
};

// ---------------------------------------------------------------------------------------------
// Where the list comes from.

TEST_F(CheckerTest, DevelopmentUnitsTakePartOnlyWhenOptedIn) {
  ServeList(ListOffering("http://u/a"));
  for (bool absent : {false, true}) {
    std::vector<quvtools::RegEntry> entries = {update_test::ListUrl(Url())};
    if (!absent) entries.push_back(update_test::DevelopmentCheck(0));
    Unit(385, entries);
    UpdateChecker checker;
    EXPECT_TRUE(checker.doSkipUpdateCheck());
    EXPECT_EQ(checker.ParseUpdateList(false, nullptr), 0);
    EXPECT_TRUE(checker.isSkipped());
    bool needed = true;
    EXPECT_EQ(checker.CheckSystemUpdate(&needed), 0);
    EXPECT_FALSE(needed);
    QuvUpsrvUpdateCheckResult forced = QUV_UPSRV_UPDATE_CHECK_RESULT_FORCED;
    EXPECT_EQ(checker.CheckForceSystemUpdate(QUV_UPSRV_UPDATE_CHECK_FORCE_LEVEL_SYSTEM_1, &forced),
              0);
    EXPECT_EQ(forced, QUV_UPSRV_UPDATE_CHECK_RESULT_NOT_FORCED);
    dakInfo_t info;
    EXPECT_EQ(checker.GetSystemDakInfo(&info), kUpdErrNotParsed);
  }
  EXPECT_TRUE(Requests().empty()) << "a skipped check makes no connection";

  // Opted in, the registry's URL is required.
  Unit(386, {update_test::DevelopmentCheck(1), update_test::ListUrl("")});
  UpdateChecker empty;
  EXPECT_FALSE(empty.doSkipUpdateCheck());
  EXPECT_EQ(empty.ParseUpdateList(false, nullptr), kUpdErrNoListUrl);
  log_.Clear();
  Unit(386, {update_test::DevelopmentCheck(1)});
  EXPECT_EQ(UpdateChecker().ParseUpdateList(false, nullptr), kUpdErrNoListUrl);
  EXPECT_TRUE(log_.Contains("[ERROR]quvRegMgrGetStr() failed : 800d0105\n")) << log_.Text();
  EXPECT_TRUE(Requests().empty()) << "nothing is fetched without a URL";

  Unit(386, {update_test::DevelopmentCheck(1), update_test::ListUrl(Url())});
  UpdateChecker dev;
  ASSERT_EQ(dev.ParseUpdateList(false, nullptr), 0);
  bool needed = false;
  EXPECT_EQ(dev.CheckSystemUpdate(&needed), 0);
  EXPECT_TRUE(needed);
  // The force flag passes over the skip rule.
  Unit(385, {update_test::ListUrl(Url())});
  EXPECT_EQ(UpdateChecker().ParseUpdateList(true, nullptr), 0);
  EXPECT_EQ(Requests().size(), 2u);
}

TEST_F(CheckerTest, UnknownRegionsNeedTheRegistryUrl) {
  ServeList(ListOffering("http://u/a"));
  Conf("%s.update.example.test:8080");
  Unit(400, {update_test::ListUrl(Url())});
  UpdateChecker checker;
  ASSERT_EQ(checker.ParseUpdateList(false, nullptr), 0);
  EXPECT_TRUE(log_.Contains("[ERROR]unknown zvcode : 190\n")) << log_.Text();
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Requests()[0].target, "/list.xml");
  char path[UpdateChecker::kCdnUrlSize];
  ASSERT_EQ(checker.GetInternetConnectTestPath(path), 0);
  EXPECT_STREQ(path, "http://jp.update.example.test:8080/update/drom/list/jp/drom-updatelist.xml");

  Unit(400, {update_test::ListUrl("")});
  EXPECT_EQ(UpdateChecker().ParseUpdateList(false, nullptr), kUpdErrNoListUrl);
  // Development units ask for the CDN URL only leniently.
  Unit(385);
  ASSERT_EQ(checker.GetInternetConnectTestPath(path), 0);
  EXPECT_STREQ(path, "http://jp.update.example.test:8080/update/drom/list/jp/drom-updatelist.xml");
  Unit(396);
  ASSERT_EQ(checker.GetInternetConnectTestPath(path), 0);
  EXPECT_STREQ(path, "http://ru.update.example.test:8080/update/drom/list/ru/drom-updatelist.xml");
}

TEST_F(CheckerTest, RetailUnitsPreferTheRegistryUrl) {
  ServeList(ListOffering("http://u/a"));
  Conf("%s.update.example.test");
  Unit(388, {update_test::ListUrl(Url())});
  ASSERT_EQ(UpdateChecker().ParseUpdateList(false, nullptr), 0);
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Requests()[0].Header("Host"), "127.0.0.1:" + std::to_string(server_.port()));

  // Without the host pattern no CDN URL can be built; the log names the setting only.
  Conf("");
  Unit(388);
  log_.Clear();
  EXPECT_EQ(UpdateChecker().ParseUpdateList(false, nullptr), kUpdErrNoListUrl);
  EXPECT_TRUE(log_.Contains("[ERROR]update_cdn_host_pattern is not set\n\n")) << log_.Text();
  const std::string long_host(600, 'h');
  Conf(long_host + ".%s");
  log_.Clear();
  EXPECT_EQ(UpdateChecker().ParseUpdateList(false, nullptr), kUpdErrNoListUrl);
  EXPECT_FALSE(log_.Contains(long_host)) << "the setting's value is never logged";
  EXPECT_EQ(Requests().size(), 1u);

  // A URL given by the caller, and one too long to be taken whole.
  UpdateChecker given;
  EXPECT_EQ(given.ParseUpdateList(false, (Url() + "?" + std::string(1024, 'q')).c_str()),
            kUpdErrInvalidArgument);
  EXPECT_EQ(given.ParseUpdateList(false, Url().c_str()), 0);
  EXPECT_EQ(Requests().size(), 2u);
}

// The update CDN's host by region, reached by name through a scripted name server.
class CdnTest : public CheckerTest {
 protected:
  bool UseNamespace() const override { return true; }
};

TEST_F(CdnTest, RetailUnitsFetchTheirRegionsList) {
  quvtest::DnsServer dns;
  ASSERT_TRUE(dns.Start("127.0.0.2", false));
  dns.OnUdp([](const quvtest::DnsRequest& q) {
    if (q.name != "us.update.example.test" || q.qtype != 1) {
      return std::vector<quvtest::Bytes>{quvtest::DnsReply(q, {}, 3)};
    }
    return std::vector<quvtest::Bytes>{
        quvtest::DnsReply(q, {{"", 1, 60, quvtest::DnsA("127.0.0.1")}})};
  });
  ASSERT_EQ(quvNetInit(), 0);
  QuvNetInAddr servers[2] = {};
  servers[0].s_addr = quvNetHtonl(0x7F000002);
  ASSERT_EQ(quvNetSetDnsInfoToKernel(servers, 0), 0);
  const std::string path = "/update/drom/list/us/drom-updatelist.xml";
  ServeList(ListOffering("http://u/a"), "", path);
  Conf("%s.update.example.test:" + std::to_string(server_.port()));
  Unit(388, {update_test::ListUrl("")});
  UpdateChecker checker;
  ASSERT_EQ(checker.ParseUpdateList(false, nullptr), 0);
  const std::vector<Sent> sent = Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, path);
  EXPECT_EQ(sent[0].Header("Host"), "us.update.example.test:" + std::to_string(server_.port()));
  EXPECT_FALSE(log_.Contains("update.example.test")) << log_.Text();
  dns.Stop();
}

// ---------------------------------------------------------------------------------------------
// The list download.

TEST_F(CheckerTest, GzipListIsInflatedAndRead) {
  const std::string list = InRegion(
      "<force_update><system level0_system_version=\"1.0.0\" level1_system_version=\"1.0.2\"/>"
      "</force_update>" +
      std::string("<system_dak version=\"1.0.1\" label=\"System 1.0.1\"><update_data>"
                  "<image size=\"2048\">http://cdn.example.test/DROMUPDATE.DAK</image>"
                  "</update_data></system_dak>") +
      "<!-- " + std::string(3000, 'x') + " -->");
  for (const char* options :
       {"\"gzip\": true", "\"gzip\": true, \"chunked\": true", "\"chunked\": true"}) {
    ServeList(list, options);
    Unit(388, {update_test::ListUrl(Url())});
    UpdateChecker checker;
    ASSERT_EQ(checker.ParseUpdateList(false, nullptr), 0) << options;
    bool needed = false;
    EXPECT_EQ(checker.CheckSystemUpdate(&needed), 0);
    EXPECT_TRUE(needed);
    dakInfo_t info;
    ASSERT_EQ(checker.GetSystemDakInfo(&info), 0);
    EXPECT_STREQ(info.label, "System 1.0.1");
    EXPECT_EQ(info.version, 0x01000001u);
    EXPECT_STREQ(info.url, "http://cdn.example.test/DROMUPDATE.DAK");
    EXPECT_EQ(info.size, 2048u);
    QuvUpsrvUpdateCheckResult forced = QUV_UPSRV_UPDATE_CHECK_RESULT_NOT_FORCED;
    EXPECT_EQ(checker.CheckForceSystemUpdate(QUV_UPSRV_UPDATE_CHECK_FORCE_LEVEL_SYSTEM_1, &forced),
              0);
    EXPECT_EQ(forced, QUV_UPSRV_UPDATE_CHECK_RESULT_FORCED);
    // No recovery image: answered as such, and the check is fine.
    EXPECT_EQ(checker.CheckRecoveryUpdate(&needed), kUpdErrNoData);
    EXPECT_EQ(checker.GetRecoveryDakInfo(&info), kUpdErrNoData);
  }
  const std::vector<Sent> sent = Requests();
  ASSERT_EQ(sent.size(), 3u) << "one GET a check; the sizes were listed";
  for (const Sent& s : sent) {
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.target, "/list.xml");
    EXPECT_EQ(s.Header("Accept-Encoding"), "gzip");
    EXPECT_EQ(s.Header("User-Agent").rfind("Download/1.00 ", 0), 0u) << s.Header("User-Agent");
  }
  EXPECT_EQ(quv::zQle::GetInstanceCount(), 0) << "the SAX parser was ended";
}

TEST_F(CheckerTest, FailedDownloadsLeaveTheCheckerUnparsed) {
  // 404.
  Unit(388, {update_test::ListUrl(Url("/missing.xml"))});
  UpdateChecker missing;
  EXPECT_EQ(missing.ParseUpdateList(false, nullptr), kUpdErrHttpStatus);
  bool needed = false;
  dakInfo_t info;
  QuvUpsrvUpdateCheckResult forced = QUV_UPSRV_UPDATE_CHECK_RESULT_NOT_FORCED;
  EXPECT_EQ(missing.CheckSystemUpdate(&needed), kUpdErrNotParsed);
  EXPECT_EQ(missing.GetSystemDakInfo(&info), kUpdErrNotParsed);
  EXPECT_EQ(missing.CheckRecoveryUpdate(&needed), kUpdErrNotParsed);
  EXPECT_EQ(missing.CheckForceSystemUpdate(QUV_UPSRV_UPDATE_CHECK_FORCE_LEVEL_ANY, &forced),
            kUpdErrNotParsed);

  // A body cut short: after whole pieces the read fails with its own error; inside a piece the
  // short read is the last piece, and the list it ends is incomplete.
  const std::string list = ListOffering("http://u/" + std::string(1500, 'a'), "5");
  Unit(388, {update_test::ListUrl(Url())});
  for (const auto& [cut_at, rc] :
       {std::pair{1024, kQuvHttpErrorBadResponse}, std::pair{700, kUnexpectedEnd}}) {
    ServeList(list, "\"cut\": " + std::to_string(cut_at));
    UpdateChecker cut;
    EXPECT_EQ(cut.ParseUpdateList(false, nullptr), rc) << cut_at;
    EXPECT_FALSE(cut.isParsed());
  }

  // A list that is not the expected shape: the parse stopped by the reader.
  ServeList("<list/>");
  UpdateChecker wrong;
  EXPECT_EQ(wrong.ParseUpdateList(false, nullptr), quv::zQle::kResultRefused);
  EXPECT_EQ(wrong.CheckSystemUpdate(&needed), kUpdErrNotParsed);
  // An error recorded without stopping the parse is still the check's.
  ServeList(InRegion(SystemDakOf("<image>" + std::string(1020, 'a') + "&abcdefgh;</image>")));
  EXPECT_EQ(UpdateChecker().ParseUpdateList(false, nullptr), kUpdErrImageUrlTooLong);
  // Nothing listening.
  Unit(388, {update_test::ListUrl("http://127.0.0.1:1/list.xml")});
  EXPECT_LT(UpdateChecker().ParseUpdateList(false, nullptr), 0);
}

// A 2 GiB list in a few MB of gzip: refused as a failed download once 4 MiB were inflated, the
// server stopped long before its end. A list of exactly 4 MiB is read whole.
TEST_F(CheckerTest, AnInflatedListIsBoundedToFourMiB) {
  const std::string head = "<update_data_list>";
  Unit(388, {update_test::ListUrl(Url())});
  ServeList(head, "\"bomb\": " + std::to_string(2ULL << 30));
  UpdateChecker bomb;
  EXPECT_EQ(bomb.ParseUpdateList(false, nullptr), kUpdErrHttpStatus);
  EXPECT_FALSE(bomb.isParsed());
  // The server's count once it saw the hang-up (bounded real time, for a test that would hang).
  size_t at = std::string::npos;
  std::string log;
  for (int i = 0; i < 3000 && at == std::string::npos; ++i) {
    log = server_.Log();
    at = log.find("BOMB ");
    if (at == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(at, std::string::npos) << "the server never saw the hang-up";
  const uint64_t sent = std::stoull(log.substr(at + 5));
  // Spaces compressed, a KiB each: the socket's buffers alone hold hundreds of MiB of them.
  EXPECT_LT(sent, 1ULL << 30) << "the server was read on after the bound";

  // At the bound: the whole list is read, and the parse decides.
  const std::string list = ListOffering("http://u/a");
  const std::string tail = list.substr(head.size());
  std::string whole = head + std::string(Download::kBodyMax - list.size(), ' ') + tail;
  ASSERT_EQ(whole.size(), Download::kBodyMax);
  ServeList(whole, "\"gzip\": true");
  EXPECT_EQ(UpdateChecker().ParseUpdateList(false, nullptr), 0);
  ServeList(whole + " ", "\"gzip\": true");
  EXPECT_EQ(UpdateChecker().ParseUpdateList(false, nullptr), kUpdErrHttpStatus);
}

// The body is read within the connection's receive time-out from the send: a read that begins
// later ends the request.
TEST_F(CheckerTest, ABodyIsReadWithinTheReceiveTimeOut) {
  ServeList(ListOffering("http://u/a"));
  for (int64_t late : {int64_t(0), int64_t(1)}) {
    SCOPED_TRACE(late);
    Download d;
    ASSERT_EQ(d.Initialize(Url().c_str()), 0);
    ASSERT_EQ(d.Connect(Url().c_str()), 0);
    platform::clock::SetScale(1e-9);  // stopped: only Advance moves it
    int request = 0;
    ASSERT_EQ(d.SendRequest(Url().c_str(), &request), 0);
    platform::clock::Advance(Download::kBodyTimeUs + late);
    char piece[512];
    uint32_t n = 0;
    EXPECT_EQ(d.Recv(request, piece, sizeof piece, &n), late ? kUpdErrHttpStatus : 0);
    platform::clock::Reset();
    d.DestroyRequest(request);
    d.Disconnect();
    d.Finalize();
  }
}

// A list sent one byte a second: the read waiting inside a piece ends once the deadline counted
// from the send has passed, not only a read that begins later.
TEST_F(CheckerTest, ATricklingListEndsAtTheDeadline) {
  Unit(388, {update_test::ListUrl(Url())});
  ServeList(ListOffering("http://u/a"), "\"trickle\": 100");
  platform::clock::SetScale(1e-9);  // stopped: only Advance moves it
  std::packaged_task<int()> task([] { return UpdateChecker().ParseUpdateList(false, nullptr); });
  std::future<int> result = task.get_future();
  std::thread check(std::move(task));
  EXPECT_TRUE(WaitForRequests(1));
  // A second short of the deadline a byte comes and the check reads on.
  platform::clock::Advance(Download::kBodyTimeUs - 1'000'000);
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(1100)), std::future_status::timeout);
  platform::clock::Advance(2'000'000);
  const bool ended = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the read went on past the deadline";
  if (!ended) server_.Stop();  // the hang-up ends the read
  check.join();
  platform::clock::Reset();
  if (ended) {
    EXPECT_EQ(result.get(), kUpdErrHttpStatus);
  }
}

TEST_F(CheckerTest, ABodyOfWholePiecesEndsWithAnEmptyLastPiece) {
  // 1,024 bytes: two full pieces, then an empty one marked last. The same length cut inside the
  // root's end tag must then fail: only a piece marked last tells the reader the list ended.
  std::string list = ListOffering("http://u/a") + "\n";
  list.insert(list.find("<region"), "<!--" + std::string(1024 - list.size() - 7, 'x') + "-->");
  ASSERT_EQ(list.size(), 1024u);
  std::string cut = list.substr(0, list.size() - 2) + "  ";
  ASSERT_EQ(cut.size(), 1024u);
  Unit(388, {update_test::ListUrl(Url())});
  ServeList(list);
  EXPECT_EQ(UpdateChecker().ParseUpdateList(false, nullptr), 0);
  ServeList(cut);
  EXPECT_EQ(UpdateChecker().ParseUpdateList(false, nullptr), kUnexpectedEnd);

  // The pieces as the download hands them out.
  ServeList(list);
  Download d;
  ASSERT_EQ(d.Initialize(Url().c_str()), 0);
  ASSERT_EQ(d.Connect(Url().c_str()), 0);
  int request = 0;
  ASSERT_EQ(d.SendRequest(Url().c_str(), &request), 0);
  char piece[512];
  std::vector<uint32_t> sizes;
  for (int i = 0; i < 3; ++i) {
    uint32_t n = 99;
    ASSERT_EQ(d.Recv(request, piece, sizeof piece, &n), 0);
    sizes.push_back(n);
  }
  EXPECT_EQ(sizes, (std::vector<uint32_t>{512, 512, 0}));
  uint64_t length = 0;
  EXPECT_EQ(d.GetContentLength(request, &length), 0);
  EXPECT_EQ(length, 1024u);
  EXPECT_EQ(d.DestroyRequest(request), 0);
  d.Disconnect();
  EXPECT_EQ(d.Finalize(), 0);
}

TEST_F(CheckerTest, DownloadArguments) {
  Download d;
  char piece[16];
  uint32_t n = 7;
  EXPECT_EQ(d.Recv(0, piece, sizeof piece, &n), kUpdErrRequestId);
  EXPECT_EQ(n, 7u);
  int request = 5;
  EXPECT_EQ(d.SendRequest(nullptr, &request), kUpdErrInvalidArgument);
  EXPECT_EQ(d.SendRequest(Url().c_str(), nullptr), kUpdErrInvalidArgument);
  EXPECT_EQ(request, 5);
  // A failed read leaves the count as it was.
  ASSERT_EQ(d.Initialize(), 0);
  ASSERT_EQ(d.Connect(Url().c_str()), 0);
  EXPECT_EQ(d.SendRequest(Url("/nothing").c_str(), &request), kUpdErrHttpStatus);
  EXPECT_GT(request, 0);
  EXPECT_EQ(d.DestroyRequest(request), 0);
  EXPECT_LT(d.Recv(request, piece, sizeof piece, &n), 0);
  EXPECT_EQ(n, 7u);
  d.Disconnect();
  EXPECT_EQ(d.Finalize(), 0);
}

// The receive time-out and the list's deadline are both 120 s: the deadline, counted from the
// send, comes first and the check fails as a failed list download.
TEST_F(CheckerTest, AStalledListEndsAtTheReceiveTimeOut) {
  ServeList(ListOffering("http://u/" + std::string(1500, 'a')), "\"stall\": 700");
  Unit(388, {update_test::ListUrl(Url())});
  std::atomic<int> rc{1};
  // A driven clock from the start: every wait of the check sees the moves below at once.
  platform::clock::Advance(0);
  const int64_t start = platform::clock::MonotonicUs();
  std::thread check([&] { rc = UpdateChecker().ParseUpdateList(false, nullptr); });
  ASSERT_TRUE(WaitForRequests(1));
  // Move the daemon's clock until the check gives up (a real-time bound keeps a fault from
  // hanging the test).
  for (int i = 0; i < 4000 && rc.load() == 1; ++i) {
    platform::clock::Advance(500000);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  check.join();
  EXPECT_EQ(rc.load(), kUpdErrHttpStatus);
  EXPECT_GE(platform::clock::MonotonicUs() - start, 120000000);
}

TEST_F(CheckerTest, HttpsListsAreVerified) {
  const quvtest::TestCerts& certs = quvtest::TestCertificates();
  ASSERT_TRUE(certs.ok) << certs.error;
  ssl_test::InstallCaList(root_, {{1, 0x01, "ca"}});
  std::ofstream(fixtures_ + "/list.xml") << ListOffering("http://u/a");
  Routes("{\"/list.xml\": {\"fixture\": \"list.xml\"}}");
  quvtest::Peer good, untrusted;
  ASSERT_TRUE(good.StartPython("update_server.py",
                               {"--fixtures", fixtures_, "--routes", routes_, "--cert",
                                certs.Path("server-chain.pem"), "--key", certs.Path("server.key")}))
      << good.why();
  ASSERT_TRUE(untrusted.StartPython(
      "update_server.py", {"--fixtures", fixtures_, "--routes", routes_, "--cert",
                           certs.Path("untrusted.pem"), "--key", certs.Path("untrusted.key")}))
      << untrusted.why();
  const std::string url = "https://localhost:" + std::to_string(good.port()) + "/list.xml";
  Unit(388, {update_test::ListUrl(url)});
  UpdateChecker checker;
  ASSERT_EQ(checker.ParseUpdateList(false, nullptr), 0);
  bool needed = false;
  EXPECT_EQ(checker.CheckSystemUpdate(&needed), 0);
  EXPECT_TRUE(needed);
  Unit(388, {update_test::ListUrl("https://localhost:" + std::to_string(untrusted.port()) +
                                  "/list.xml")});
  const int rc = UpdateChecker().ParseUpdateList(false, nullptr);
  EXPECT_LT(rc, 0);
  EXPECT_NE(rc, kUpdErrHttpStatus);
  EXPECT_NE(good.Log().find("REQ GET /list.xml"), std::string::npos);
  EXPECT_EQ(untrusted.Log().find("REQ "), std::string::npos) << "nothing is sent unverified";
}

// ---------------------------------------------------------------------------------------------
// Size completion against nginx.

class SizeTest : public CheckerTest {
 protected:
  void SetUp() override {
    CheckerTest::SetUp();
    if (IsSkipped()) return;
    // Images are not in gzip_types, so a request accepting gzip gets them as they are; one has
    // a precompressed copy that gzip_static serves instead. A fixed send buffer keeps the kernel
    // from taking megabytes of a body that nobody reads.
    nginx_.SetListenOptions("sndbuf=64k");
    ASSERT_TRUE(
        nginx_.StartNginx("location /img/ { gzip on; gzip_types text/plain; gzip_static on;"
                          " access_log sizes.log sizes; }",
                          "log_format sizes '$request_uri $status $bytes_sent';"))
        << nginx_.why();
    nginx_.WriteFile("www/img/static.dak.gz", "\x1f\x8b");
    nginx_.WriteFile("www/img/small.dak", std::string(3000, 's'));
    const std::string big = nginx_.WriteFile("www/img/big.dak", "");
    std::filesystem::resize_file(big, kGiB);
  }
  std::string Image(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(nginx_.port()) + "/img/" + name;
  }
  // The lines nginx logged for the images, once it has logged n of them.
  std::vector<std::string> Logged(size_t n) const {
    std::vector<std::string> lines;
    for (int i = 0; i < 2000; ++i) {
      lines.clear();
      std::istringstream log(quvtest::ReadHostFile(nginx_.dir() + "/sizes.log"));
      for (std::string line; std::getline(log, line);) lines.push_back(line);
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return lines;
  }
  quvtest::Peer nginx_;
};

TEST_F(SizeTest, AnImageWithoutSizeIsAskedOnceAndNeverRead) {
  ServeList(ListOffering(Image("big.dak"), ""));
  Unit(388, {update_test::ListUrl(Url())});
  UpdateChecker checker;
  ASSERT_EQ(checker.ParseUpdateList(false, nullptr), 0);
  dakInfo_t info;
  ASSERT_EQ(checker.GetSystemDakInfo(&info), 0);
  EXPECT_EQ(info.size, kGiB);
  const std::vector<std::string> lines = Logged(1);
  ASSERT_EQ(lines.size(), 1u);
  std::istringstream line(lines[0]);
  std::string uri;
  int status = 0;
  uint64_t sent = 0;
  line >> uri >> status >> sent;
  EXPECT_EQ(uri, "/img/big.dak");
  EXPECT_EQ(status, 200);
  EXPECT_LT(sent, uint64_t(1) << 20) << "the body is not read";
  EXPECT_EQ(quv::zQle::GetInstanceCount(), 0);
}

TEST_F(SizeTest, EveryEntryIsSizedAndTheFirstReported) {
  ServeList(InRegion(SystemDakOf("<image size=\"0\">" + Image("small.dak") + "</image>") +
                     SystemDakOf("<image>" + Image("big.dak") + "</image>") +
                     SystemDakOf("<image size=\"12\">" + Image("listed.dak") + "</image>")));
  Unit(388, {update_test::ListUrl(Url())});
  UpdateChecker checker;
  ASSERT_EQ(checker.ParseUpdateList(false, nullptr), 0);
  dakInfo_t info;
  ASSERT_EQ(checker.GetSystemDakInfo(&info), 0);
  EXPECT_EQ(info.size, 3000u);
  EXPECT_EQ(std::string(info.url), Image("small.dak"));
  const std::vector<UpdateData>& entries = checker.systemDak().updateData();
  ASSERT_EQ(entries.size(), 3u);
  uint64_t size = 0;
  ASSERT_EQ(entries[1].GetDakSize(&size), 0);
  EXPECT_EQ(size, kGiB);
  ASSERT_EQ(entries[2].GetDakSize(&size), 0);
  EXPECT_EQ(size, 12u) << "a listed size is not asked";
  EXPECT_EQ(Logged(2).size(), 2u);
}

TEST_F(SizeTest, SizesThatCannotBeKnown) {
  struct Case {
    std::string list;
    int32_t rc;
  };
  Routes("{}");
  const Case cases[] = {
      // A chunked answer (the scripted server), a gzip_static one (nginx).
      {ListOffering(Url("/chunked.dak"), "0"), kUpdErrChunked},
      {ListOffering(Image("static.dak"), "0"), kUpdErrNoContentLength},
      {ListOffering(Image("missing.dak"), "0"), kUpdErrHttpStatus},
      // No system image for the region; an extra image alone does not do.
      {InRegion("<system_ex_dak id=\"P\" version=\"2.0.0\" label=\"X\"><update_data>"
                "<image size=\"1\">http://u/x</image></update_data></system_ex_dak>"),
       kUpdErrNoData},
  };
  Unit(388, {update_test::ListUrl(Url())});
  for (const Case& c : cases) {
    std::ofstream(fixtures_ + "/list.xml") << c.list;
    std::ofstream(fixtures_ + "/image.bin") << std::string(5000, 'i');
    Routes(
        "{\"/list.xml\": {\"fixture\": \"list.xml\"},"
        " \"/chunked.dak\": {\"fixture\": \"image.bin\", \"chunked\": true}}");
    UpdateChecker checker;
    EXPECT_EQ(checker.ParseUpdateList(false, nullptr), c.rc) << c.list;
    EXPECT_FALSE(checker.isParsed());
    // The size stays as the list gave it.
    if (!checker.systemDak().updateData().empty()) {
      uint64_t size = 1;
      checker.systemDak().updateData()[0].GetDakSize(&size);
      EXPECT_EQ(size, 0u);
    }
  }
  // Extra and recovery images are sized too when present.
  ServeList(InRegion(SystemDakOf("<image size=\"1\">http://u/a</image>") +
                     "<recovery_dak><system_dak version=\"1\" label=\"R\"/><image>" +
                     Image("small.dak") + "</image></recovery_dak>"));
  UpdateChecker checker;
  ASSERT_EQ(checker.ParseUpdateList(false, nullptr), 0);
  dakInfo_t info;
  ASSERT_EQ(checker.GetRecoveryDakInfo(&info), 0);
  EXPECT_EQ(info.size, 3000u);
}

}  // namespace
