// The fixture of the update triggers' and the dispatcher's tests: a scripted update server
// (tests/support/update_server.py) serving the list at the registry's list URL, a unit of a
// region, the JSON library set up, and the game patch version check's double reset.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/settings.h"
#include "tests/support/json_malloc.h"
#include "tests/support/log_capture.h"
#include "tests/support/netctl_info.h"
#include "tests/support/peers.h"
#include "tests/support/temp_root.h"
#include "update/game_update_double.h"
#include "update/update_test_support.h"

namespace update_test {

// A system_dak of the version, size and URL given, and more content, in the region of the id
// given ("us": unit 388; "257": development unit 385).
inline std::string ListOffering(const std::string& version, const std::string& size,
                                const std::string& url, const std::string& more = "",
                                const std::string& region = "us") {
  return InRegion("<system_dak version=\"" + version + "\"><update_data><image size=\"" + size +
                      "\">" + url + "</image></update_data></system_dak>" + more,
                  region);
}

class ListServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(quvtest::InitJsonWithMalloc());
    quvtest::SetNetCtlProxy({});
    ResetGameUpdateDouble();
    platform::clock::SetTimeZone({});
    routes_ = root_.Path("/routes.json");
    fixtures_ = root_.Path("/fixtures");
    root_.MakeDir("/fixtures");
    // A list that offers the running version: a check finds nothing to do.
    List(ListOffering("1.0.0", "1000", "http://127.0.0.1:1/image.dak"));
    ASSERT_TRUE(
        server_.StartPython("update_server.py", {"--fixtures", fixtures_, "--routes", routes_}))
        << server_.why();
    Registry({});
  }
  void TearDown() override { platform::settings::Reload(); }

  // The registry of a unit of the region given, with the list URL and further entries.
  void Registry(std::vector<quvtools::RegEntry> more, int32_t region = 388) {
    more.push_back(ListUrl("http://127.0.0.1:" + std::to_string(server_.port()) + "/list.xml"));
    more.push_back(Region(region));
    std::string error;
    ASSERT_TRUE(LoadRegistry(root_.Path(quv::regmgr::kRegistryPath), more, &error)) << error;
  }
  void Routes(const std::string& json) { std::ofstream(routes_) << json; }
  // The list served at /list.xml.
  void List(const std::string& body) {
    std::ofstream(fixtures_ + "/list.xml", std::ios::binary | std::ios::trunc) << body;
    Routes("{\"/list.xml\": {\"fixture\": \"list.xml\"}}");
  }

  // List requests the server has recorded.
  size_t Requests() const {
    std::istringstream log(server_.Log());
    size_t n = 0;
    for (std::string line; std::getline(log, line);) n += line.rfind("REQ ", 0) == 0;
    return n;
  }
  // Waits (real time, bounded) until `pred` holds.
  template <typename Pred>
  static bool WaitFor(Pred pred) {
    for (int i = 0; i < 20000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  quvtest::LogCapture log_;
  quvtest::TempRoot root_;
  quvtest::Peer server_;
  std::string routes_, fixtures_;
};

}  // namespace update_test
