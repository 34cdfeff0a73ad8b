#include <gtest/gtest.h>

#include <string>

#include "net/libnet/libnet_internal.h"
#include "platform/path.h"
#include "tests/support/temp_root.h"

namespace {

struct Case {
  const char* name;
  const char* content;  // null: no file
  int found;
  const char* address;
};

TEST(LibnetResolvConf, FirstNameserverLine) {
  const std::string blanks(53, ' ');
  const std::string long_line = "nameserver" + blanks + "       10.0.0.8\nsearch x\n";
  const Case cases[] = {
      {"no file", nullptr, 0, nullptr},
      {"plain", "nameserver 10.0.0.1\n", 1, "10.0.0.1"},
      {"tab and a comment after a blank", "# local\nnameserver\t10.0.0.2 # the router\n", 1,
       "10.0.0.2"},
      {"colon after the keyword", "nameserver:10.0.0.3\nnameserver 10.0.0.4\n", 1, "10.0.0.4"},
      {"empty value, then one cut at ';'", "; x\nsearch a\nnameserver   \nnameserver 10.0.0.5;x\n",
       1, "10.0.0.5"},
      {"first value does not parse", "nameserver bogus\nnameserver 10.0.0.6\n", 1, "0.0.0.0"},
      {"leading blank", " nameserver 10.0.0.7\n", 0, nullptr},
      {"longer keyword", "nameservers 10.0.0.9\n", 0, nullptr},
      {"no final newline", "nameserver 10.0.0.10", 1, "10.0.0.10"},
      {"line past 63 characters", long_line.c_str(), 0, nullptr},
  };
  for (const auto& c : cases) {
    quvtest::TempRoot root;
    if (c.content) root.WriteFile("/etc/resolv.conf", c.content);
    uint32_t address = 0xFFFFFFFF;
    EXPECT_EQ(libnet_resolv_conf_nameserver(&address), c.found) << c.name;
    if (!c.found) continue;
    uint32_t expected = 0;
    ASSERT_EQ(quvNetInetPton(2, c.address, &expected), 1);
    EXPECT_EQ(address, expected) << c.name;
  }
}

}  // namespace
