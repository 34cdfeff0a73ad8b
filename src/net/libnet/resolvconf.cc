// The import of the first name server of "/etc/resolv.conf", run once by the library's start.
#include <cstdio>
#include <cstring>

#include "net/libnet/libnet_internal.h"
#include "net/libnet/quv_net_if.h"
#include "platform/path.h"

namespace {

constexpr char kResolvConf[] = "/etc/resolv.conf";
constexpr char kKeyword[] = "nameserver";
constexpr int kLineBytes = 64;  // lines of at most 63 characters; longer ones arrive in pieces

bool Blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

int libnet_resolv_conf_nameserver(uint32_t* address) {
  FILE* f = std::fopen(platform::ResolvePath(kResolvConf).c_str(), "r");
  if (!f) return 0;
  char line[kLineBytes];
  int found = 0;
  constexpr size_t kKeywordLength = sizeof kKeyword - 1;
  while (!found && std::fgets(line, sizeof line, f)) {
    if (line[0] == '#' || line[0] == ';') continue;
    if (std::strncmp(line, kKeyword, kKeywordLength) != 0 || !Blank(line[kKeywordLength]))
      continue;
    char* value = line + kKeywordLength;
    while (Blank(*value)) ++value;
    value[std::strcspn(value, ";# \t\n")] = '\0';
    if (!*value) continue;
    // A value that does not parse leaves 0.0.0.0, as the import has always done.
    *address = 0;
    quvNetInetPton(platform::net::kAfInet, value, address);
    found = 1;
  }
  std::fclose(f);
  return found;
}

int ___quv_net_ctl_set_dns() {
  QuvNetInAddr servers[2] = {};
  if (libnet_resolv_conf_nameserver(&servers[0].s_addr)) quvNetSetDnsInfoToKernel(servers, 0);
  return 0;
}
