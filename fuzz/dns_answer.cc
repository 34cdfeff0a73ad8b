// libFuzzer target: DNS answers as a name server might send them, read against a fixed question.
// The first byte picks the lookup (name to address or address to name, the size of the caller's
// name buffer, whether the TCP retry was tried); the rest is the message.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/libnet/resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  // A copy of exactly the message's size, so that any read past it is caught.
  std::vector<uint8_t> message(data + 1, data + size);
  char hostname[256];
  char scratch[768];
  QuvNetInAddr address{};
  LibnetDnsAnswer a{};
  a.message = message.data();
  a.length = int(message.size());
  a.check_id = mode & 0x1;
  a.query_id = 0x1234;
  a.tcp_tried = mode & 0x2;
  bool ptr = mode & 0x4;
  a.name = ptr ? "4.3.2.1.in-addr.arpa" : "www.example.test";
  a.address = &address;
  a.hostname = ptr ? hostname : nullptr;
  a.hostname_size = 1 + (mode >> 3) * 8;
  a.scratch = scratch;
  a.scratch_size = 1 + (mode >> 4) * 48;
  int rc = libnet_dns_get_answer(&a);
  if (rc == 0 && ptr && std::strlen(hostname) >= size_t(a.hostname_size)) __builtin_trap();
  return 0;
}
