// Feeds datagrams to the discovery service as if they came from a companion device on "eth0" of a
// network namespace of the process's own, with the wake switch on, a registered number, a
// registered device (the sender's neighbour entry holds its hardware address), an unset device
// slot and a signed-in user, so that every branch of the search and wake handling is reachable,
// the wakes of both kinds that pass included. The daemon's clock moves on by a burst's worth of
// wake checks before each input, so that every wake request is checked whatever came before it.
// Boot calls are recorded, never carried out; search answers go to the device's discard port.
// Start from fuzz/corpus/discovery (a search and a wake of each kind that passes) with
// -dict=fuzz/discovery.dict.
#include <stdio.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/quv_regmgr.h"
#include "core/quv_user_service.h"
#include "core/regmgr_format.h"
#include "fuzz/fuzz_env.h"
#include "net/discovery/qon_manager_double.h"
#include "net/discovery/quv_device_discovery.h"
#include "platform/boot.h"
#include "platform/clock.h"
#include "platform/path.h"
#include "tools/regwriter.h"

namespace {

quv::discovery::CompanionAppService* g_service = nullptr;
QuvNetSockaddr g_from{};
int g_boots = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The console's "eth0" at 10.1.0.1 with the device 10.1.0.2 as a known neighbour.
  quvfuzz::OwnNetwork("fuzz_discovery");
  if (system("ip link set lo up && ip link add eth0 type veth peer name p-eth0 && "
             "ip addr add 10.1.0.1/24 dev eth0 && ip link set eth0 up && ip link set p-eth0 up && "
             "ip neigh add 10.1.0.2 lladdr 02:00:00:00:00:22 dev eth0 nud permanent") != 0) {
    perror("network namespace (run as root)");
    abort();
  }
  quvfuzz::TempRoot("discovery");
  quvtools::RegImage image;
  image.entries = {
      quvtools::StrEntry(quv::discovery::kKeyHostName, "fuzz"),
      quvtools::IntEntry(quv::discovery::kKeyWakeSwitch, 1),
      quvtools::IntEntry(quv::discovery::kNumericCredentialKeys[2], 4242),
      quvtools::BinEntry(quv::discovery::kDeviceAddressKeys[0], std::string(6, '\0')),
      quvtools::BinEntry(quv::discovery::kDeviceAddressKeys[3],
                         std::string("\x02\x00\x00\x00\x00\x22", 6)),
      quvtools::IntEntry(0x2A447CA1, 0x10000001),  // the first registered user slot
  };
  std::string error;
  if (!quvtools::WriteRegistry(platform::ResolvePath(quv::regmgr::kRegistryPath), image, &error))
    abort();
  quvRegMgrModuleStart();
  quvUserServiceInitialize(nullptr);
  quv::discovery::testing::SetSignedInUsers({{0x10000001, "fuzzer", "fuzz-maccount"}});
  platform::boot::SetHook([](const platform::boot::Record&) { ++g_boots; });
  g_service = new quv::discovery::CompanionAppService();

  QuvNetSockaddrIn from{};
  from.length = sizeof from;
  from.family = 2;
  from.port = quvNetHtons(9);  // discard: answers go nowhere
  from.addr.s_addr = quvNetHtonl(0x0A010002);
  std::memcpy(&g_from, &from, sizeof from);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > quv::discovery::kMaxDatagram) size = quv::discovery::kMaxDatagram;
  platform::clock::Advance(quv::discovery::kWakeCheckBurst * quv::discovery::kWakeCheckIntervalUs);
  g_service->HandleDatagram(reinterpret_cast<const char*>(data), size, g_from);
  return 0;
}
