// Feeds datagrams to the discovery service as if they came from 127.0.0.1, with the wake switch on,
// a registered number, a registered device and a signed-in user, so that every branch of the
// search and wake handling is reachable. Boot calls are recorded, never carried out.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/quv_regmgr.h"
#include "core/quv_user_service.h"
#include "core/regmgr_format.h"
#include "net/discovery/qon_manager_double.h"
#include "net/discovery/quv_device_discovery.h"
#include "platform/boot.h"
#include "platform/path.h"
#include "tools/regwriter.h"

namespace {

quv::discovery::CompanionAppService* g_service = nullptr;
QuvNetSockaddr g_from{};
int g_boots = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char root[] = "/tmp/quvfuzz-discovery.XXXXXX";
  if (mkdtemp(root) == nullptr) abort();
  platform::SetRoot(root);
  quvtools::RegImage image;
  image.entries = {
      quvtools::StrEntry(quv::discovery::kKeyHostName, "fuzz"),
      quvtools::IntEntry(quv::discovery::kKeyWakeSwitch, 1),
      quvtools::IntEntry(quv::discovery::kNumericCredentialKeys[2], 4242),
      quvtools::BinEntry(quv::discovery::kDeviceAddressKeys[0], std::string(6, '\0')),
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
  from.addr.s_addr = quvNetHtonl(0x7F000001);
  std::memcpy(&g_from, &from, sizeof from);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > quv::discovery::kMaxDatagram) size = quv::discovery::kMaxDatagram;
  g_service->HandleDatagram(reinterpret_cast<const char*>(data), size, g_from);
  return 0;
}
