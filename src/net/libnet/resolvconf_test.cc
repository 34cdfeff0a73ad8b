/*
 * Checks the import of "/etc/resolv.conf" at three levels. A table of file contents is checked
 * against what libnet_resolv_conf_nameserver finds and the address it stores, each case in a fresh
 * TempRoot. The next test checks the kernel's DNS-server record before and after
 * ___quv_net_ctl_set_dns. The last checks quvNetInit in a re-executed child process, so that its
 * first start is the one under test.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "net/libnet/libnet_internal.h"
#include "net/libnet/quv_net_if.h"
#include "platform/net_dnsrecord.h"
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
    // All ones, so the "does not parse" case passes only if the function itself writes 0.0.0.0.
    uint32_t address = 0xFFFFFFFF;
    EXPECT_EQ(libnet_resolv_conf_nameserver(&address), c.found) << c.name;
    if (!c.found) continue;
    uint32_t expected = 0;
    ASSERT_EQ(quvNetInetPton(2, c.address, &expected), 1);
    EXPECT_EQ(address, expected) << c.name;
  }
}

QuvNetDnsRecord KernelRecord() {
  QuvNetDnsRecord r{};
  EXPECT_EQ(platform::net::DnsRecordRead(&r), 0);
  return r;
}

uint32_t Ip(const char* text) {
  uint32_t a = 0;
  EXPECT_EQ(quvNetInetPton(2, text, &a), 1);
  return a;
}

TEST(LibnetResolvConf, ImportHandsTheFirstServerToTheKernel) {
  ASSERT_EQ(quvNetInit(), 0);
  quvtest::TempRoot root;
  // Two non-zero servers, so the no-file call shows that nothing is written and the later import
  // shows that the second server is cleared.
  QuvNetDnsRecord before{};
  before.primary.s_addr = Ip("192.0.2.7");
  before.secondary.s_addr = Ip("192.0.2.8");
  ASSERT_EQ(platform::net::DnsRecordWrite(&before), 0);
  // No file: the kernel's record stays as it was.
  EXPECT_EQ(___quv_net_ctl_set_dns(), 0);
  QuvNetDnsRecord r = KernelRecord();
  EXPECT_EQ(r.primary.s_addr, before.primary.s_addr);
  EXPECT_EQ(r.secondary.s_addr, before.secondary.s_addr);

  root.WriteFile("/etc/resolv.conf", "search lan\nnameserver 10.0.0.1 # router\nnameserver 10.0.0.2\n");
  EXPECT_EQ(___quv_net_ctl_set_dns(), 0);
  r = KernelRecord();
  EXPECT_EQ(r.primary.s_addr, Ip("10.0.0.1"));
  EXPECT_EQ(r.secondary.s_addr, 0u);  // only the first server is handed over
  // libnet_get_dns_info clears the answer cache when it sees this flag on the record.
  EXPECT_TRUE(r.flags & platform::net::kDnsRecordChanged);
}

// The library's start imports the file: run in a process of its own, whose first quvNetInit it is.
TEST(LibnetResolvConf, StartImportsTheFile) {
  // Set only in the re-executed child, which runs the real check.
  if (const char* child = std::getenv("QUV_RESOLV_IMPORT_CHILD")) {
    quvtest::TempRoot root;
    root.WriteFile("/etc/resolv.conf", "nameserver\t10.0.0.9\n");
    ASSERT_EQ(quvNetInit(), 0);
    EXPECT_EQ(KernelRecord().primary.s_addr, Ip("10.0.0.9")) << child;
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    setenv("QUV_RESOLV_IMPORT_CHILD", "1", 1);
    // The filter makes the child run just this test, in a process where quvNetInit has not run
    // yet.
    execl("/proc/self/exe", "resolv_import_child",
          "--gtest_filter=LibnetResolvConf.StartImportsTheFile", static_cast<char*>(nullptr));
    // Reached only when exec fails; the parent then sees exit status 127 and fails.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  // The child's status is 0 only when its gtest run passed.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
