/*
 * One State, guarded by its mutex, keeps the proxy answers the test set and counts queries.
 * Setting new answers resets the count. quvNetCtlGetInfoHul counts each query that has a non-null
 * info, then returns the set error or the answer for the code asked.
 */
#include "tests/support/netctl_info.h"

#include <cstring>
#include <mutex>

#include "net/ctl/quv_netctl.h"

namespace quvtest {
namespace {

constexpr int32_t kUnknownCode = int32_t(0x80412106u);
constexpr int32_t kNullPointer = int32_t(0x80412184u);

struct State {
  std::mutex mutex;
  NetCtlProxy proxy;
  int queries = 0;
};

State& S() {
  // Allocated and never freed, so the state is not destroyed with other statics while calls may
  // still come in at process exit.
  static State* s = new State();
  return *s;
}

}  // namespace

void SetNetCtlProxy(NetCtlProxy proxy) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().proxy = std::move(proxy);
  S().queries = 0;
}

int NetCtlInfoQueries() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().queries;
}

// The C name is what the services call; defined inside the namespace for the helpers above.
extern "C" int32_t quvNetCtlGetInfoHul(int code, QuvNetCtlInfo* info) {
  // A null info is refused before the lock and is not counted as a query.
  if (info == nullptr) return kNullPointer;
  std::lock_guard<std::mutex> lock(S().mutex);
  ++S().queries;
  const NetCtlProxy& p = S().proxy;
  // A set error takes precedence over every code, the proxy codes included.
  if (p.error != 0) return p.error;
  switch (code) {
    case kQuvNetCtlInfoHttpProxy:
      info->value = p.enabled;
      return 0;
    case kQuvNetCtlInfoProxyServer:
      // A server name longer than info->text is cut to the buffer's size. No terminating zero is
      // added.
      std::memcpy(info->text, p.server.data(), std::min(p.server.size(), sizeof info->text));
      return 0;
    case kQuvNetCtlInfoProxyPort:
      info->proxy_port = p.port;
      return 0;
    default:
      return kUnknownCode;
  }
}

}  // namespace quvtest
