// The automatic system-software update through the whole daemon: the rows of the update road
// (tests/e2e/update_rows_main.cc: the real "Net", "PYRK" and "Updater" rows at clock scale 1,
// the timer's random source fixed and the wall clock set just before its target) get an address
// by DHCP from dnsmasq, fetch the update list for region 388 from the scripted update server
// named by "update_cdn_host_pattern", and download the offered image from nginx into "/update/".
// The image must take its name only whole, also when the daemon is killed at random points.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "core/regmgr_format.h"
#include "tests/e2e/file_sha256.h"
#include "tests/e2e/net_fixture.h"
#include "tests/e2e/netns_daemon.h"
#include "tests/support/crash_child.h"
#include "tests/support/netns.h"
#include "tests/support/peers.h"
#include "tests/support/temp_root.h"
#include "tools/regwriter.h"

namespace {

using e2e::Sha256;

constexpr uint16_t kWebPort = 8080;
constexpr uint16_t kListPort = 8081;
constexpr const char* kImage = "/update/DROMUPDATE.DAK";
constexpr const char* kListPath = "/update/drom/list/us/drom-updatelist.xml";
// About 2.7 s at nginx's 3 MiB/s.
constexpr size_t kImageSize = 8 * 1024 * 1024 + 321;
constexpr uint32_t kRegKeyRegion = 0x2F447EA1;
constexpr uint32_t kRegKeyUpdaterOff = 0x2F427CA1;

template <class Cond>
bool WaitReal(Cond cond, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class UpdateRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUV_NETNS_START_OR_SKIP(ns_);
    ASSERT_TRUE(e2e::StartWiredDhcp(ns_));
    web_ = std::make_unique<quvtest::Peer>(&ns_, "10.77.0.2");
    web_->SetPort(kWebPort);
    list_ = std::make_unique<quvtest::Peer>(&ns_, "10.77.0.2");
    list_->SetPort(kListPort);
    quvtools::RegImage image;
    image.entries = e2e::WiredDhcpRegistry();
    for (quvtools::RegEntry& e : image.entries) {
      if (e.id == kRegKeyUpdaterOff) e = quvtools::IntEntry(kRegKeyUpdaterOff, 0);  // gate open
    }
    image.entries.push_back(quvtools::IntEntry(0x226D2DC4, 36));  // the time zone: UTC
    image.entries.push_back(quvtools::IntEntry(0x33412CC4, 0));   // the access point: off
    image.entries.push_back(quvtools::IntEntry(0xECD1E024, 0));
    image.entries.push_back(quvtools::IntEntry(kRegKeyRegion, 388));
    std::string error;
    ASSERT_TRUE(quvtools::WriteRegistry(root_.Path(quv::regmgr::kRegistryPath), image, &error))
        << error;
    root_.WriteFile("/etc/yolcore.conf",
                    "update_cdn_host_pattern = 10.77.0.2:" + std::to_string(kListPort) + "\n",
                    0600);
    root_.MakeDir("/update");
    root_.MakeDir("/fixtures");
    List(kImageSize);
    seed_ = quvtest::CrashChild::Seed();
  }
  void TearDown() override { daemon_.reset(); }

  // The list offers 1.0.1 at nginx's image with the size given.
  void List(size_t size) {
    std::ofstream(root_.Path("/fixtures/list.xml"))
        << "<update_data_list><region id=\"us\"><system_dak version=\"1.0.1\" label=\"1.01\">"
           "<update_data><image size=\""
        << size << "\">http://10.77.0.2:" << kWebPort
        << "/image.dak</image></update_data></system_dak></region></update_data_list>";
    std::ofstream(root_.Path("/routes.json"))
        << "{\"" << kListPath << "\": {\"fixture\": \"list.xml\", \"gzip\": true}}";
  }

  // The daemon up with its network; the servers up; the clock row let go.
  void Start(int targetIn = 2) {
    std::filesystem::remove(root_.dir() + "/daemon.log");
    setenv("QUV_TEST_TARGET_IN", std::to_string(targetIn).c_str(), 1);
    daemon_ = std::make_unique<e2e::Daemon>(root_.dir(), "1");
    ASSERT_TRUE(daemon_->started());
    // A hang guard: a sanitized daemon's start and lease may take long on a busy machine.
    ASSERT_TRUE(daemon_->WaitForOutput("*** network ready. myaddr: 10.77.0.", 120))
        << daemon_->Output();
    // The servers are known ready once they accept a connection, which needs the daemon's address.
    if (!web_->running()) {
      ASSERT_TRUE(web_->StartNginx("limit_rate 3m; access_log requests.log requests;",
                                   "log_format requests '$request_method $uri $status';"))
          << web_->why();
      std::mt19937_64 words(11);
      std::string data(kImageSize, '\0');
      for (char& c : data) c = char(words());
      want_ = Sha256(web_->WriteFile("www/image.dak", data));
    }
    if (!list_->running()) {
      ASSERT_TRUE(list_->StartPython("update_server.py", {"--fixtures", root_.Path("/fixtures"),
                                                          "--routes", root_.Path("/routes.json")}))
          << list_->why();
    }
    root_.WriteFile("/peers-ready", "");
  }
  // Stopped by its signal: it must end within the 10-second watchdog, cleanly.
  void Stop() {
    daemon_->RequestShutdown();
    EXPECT_EQ(daemon_->WaitExit(10), 0) << daemon_->Output();
    const std::string out = daemon_->Output();
    EXPECT_EQ(out.find("Failed to finalize"), std::string::npos) << out;
    EXPECT_NE(out.find("[QuvYolCore] Finalize Updater"), std::string::npos) << out;
  }
  uint64_t Size(const std::string& device_path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(root_.Path(device_path), ec);
    return ec ? 0 : n;
  }
  bool Whole() { return Size(kImage) == kImageSize && Sha256(root_.Path(kImage)) == want_; }
  static size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
      ++n;
    return n;
  }
  std::string Requests() { return quvtest::ReadHostFile(web_->dir() + "/requests.log"); }

  quvtest::NetNs ns_;
  quvtest::TempRoot root_;
  std::unique_ptr<quvtest::Peer> web_, list_;
  std::unique_ptr<e2e::Daemon> daemon_;
  std::string want_;
  unsigned seed_ = 0;
};

TEST_F(UpdateRoadTest, TheNightlyCycleBringsTheImage) {
  Start();
  ASSERT_TRUE(WaitReal([&] { return Whole(); }, 120))
      << daemon_->Output() << list_->Log() << Requests();
  // One list request, one image request: nothing is fetched twice.
  EXPECT_EQ(Count(list_->Log(), "REQ GET"), 1u) << list_->Log();
  EXPECT_EQ(Count(Requests(), "GET /image.dak"), 1u) << Requests();
  Stop();
  EXPECT_TRUE(Whole());
}

TEST_F(UpdateRoadTest, AnIntervalCycleBringsTheImage) {
  root_.WriteFile("/hostfs/updater_config.json", "{\"interval\": 2}");
  Start(/*targetIn=*/36000);  // the night is far: only the interval can bring it
  ASSERT_TRUE(WaitReal([&] { return Whole(); }, 120)) << daemon_->Output();
  Stop();
  EXPECT_TRUE(Whole());
}

TEST_F(UpdateRoadTest, AnImageServedShortNeverTakesTheName) {
  List(kImageSize + 1000);
  Start();
  ASSERT_TRUE(
      WaitReal([&] { return Requests().find("GET /image.dak 200") != std::string::npos; }, 120))
      << daemon_->Output();
  // nginx has sent the whole file; the service waits for bytes that never come.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(Size(kImage), 0u);
  Stop();
  EXPECT_FALSE(std::filesystem::exists(root_.Path(kImage)));
}

// A list whose size is half the served image's: the image's answer is refused before a byte of it
// is written, so nothing takes the name. The request is logged once the service has let its
// connection go, which the old service did only after it had renamed the cut image.
TEST_F(UpdateRoadTest, AnImageServedLongerThanListedNeverTakesTheName) {
  List(kImageSize / 2);
  Start();
  ASSERT_TRUE(WaitReal([&] { return Requests().find("GET /image.dak ") != std::string::npos; }, 120))
      << daemon_->Output();
  EXPECT_FALSE(std::filesystem::exists(root_.Path(kImage)));
  Stop();
  EXPECT_FALSE(std::filesystem::exists(root_.Path(kImage)));
}

// A list of 2 GiB in a few MB of gzip (streamed by the server as it compresses it): the check
// stops reading after 4 MiB, and a shut-down asked while the list is being read finalises every
// row within the watchdog's 10 seconds.
TEST_F(UpdateRoadTest, AGzipBombListEndsTheCheckAndTheShutDownFinalisesEveryRow) {
  std::ofstream(root_.Path("/routes.json"))
      << "{\"" << kListPath << "\": {\"body\": \"<update_data_list>\", \"bomb\": "
      << (2ULL << 30) << "}}";
  Start();
  ASSERT_TRUE(WaitReal([&] { return list_->Log().find("REQ GET") != std::string::npos; }, 120))
      << daemon_->Output();
  Stop();
  const std::string out = daemon_->Output();
  EXPECT_EQ(out.find("Shutdown timer has expired"), std::string::npos) << out;
  for (const char* row : {"Updater", "Net", "UserService", "RTC", "PowerControl"}) {
    EXPECT_NE(out.find(std::string("[QuvYolCore] Finalize ") + row + "\n"), std::string::npos)
        << row << "\n" << out;
  }
  ASSERT_TRUE(WaitReal([&] { return list_->Log().find("BOMB ") != std::string::npos; }, 30))
      << list_->Log();
  const std::string log = list_->Log();
  // Spaces compressed, a KiB each: the socket's buffers alone hold hundreds of MiB of them.
  EXPECT_LT(std::stoull(log.substr(log.find("BOMB ") + 5)), 1ULL << 30) << log;
}

TEST_F(UpdateRoadTest, KilledAtRandomTheNameIsAbsentOrWhole) {
  std::mt19937 random(seed_);
  SCOPED_TRACE("QUV_CRASH_SEED=" + std::to_string(seed_));
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    Start();
    // Two seconds to the cycle, then the list and about 2.7 s of image.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 6000));
    daemon_.reset();  // SIGKILL
    const uint64_t size = Size(kImage);
    EXPECT_TRUE(size == 0 || Whole()) << size;
  }
  Start();
  ASSERT_TRUE(WaitReal([&] { return Whole(); }, 120)) << daemon_->Output();
  Stop();
}

}  // namespace
