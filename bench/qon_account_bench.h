// What the account-service benchmarks share: the test root's CA list, a registry whose
// environment is "localhost" (so that every host pattern "%s:port" names the local nginx), the
// deployment settings, and a libcurl sink.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/quv_regmgr.h"
#include "core/quv_rtc.h"
#include "http/quv_http.h"
#include "net/libnet/quv_net.h"
#include "platform/settings.h"
#include "qon/common/quv_qon_util.h"
#include "ssl/ca_list_format.h"
#include "ssl/quv_ssl.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_certs.h"
#include "tools/calist_writer.h"
#include "tools/regwriter.h"

namespace quvbench {

// `settings`: the "name = value" lines of the settings file.
inline bool SetupAccountRoot(quvtest::TempRoot& root, const quvtest::TestCerts& certs,
                             const std::string& settings) {
  std::string error;
  if (!quvtools::WriteCaList(root.Path(quv::ssl::kCaListPath), root.Path(quv::ssl::kCaTablePath),
                             {{1, 1, quvtest::ReadHostFile(certs.Path("ca.pem"))}}, &error)) {
    fprintf(stderr, "CA list: %s\n", error.c_str());
    return false;
  }
  quvtools::RegImage image;
  int64_t offset = 0;
  image.entries = {quvtools::StrEntry(kQuvQonRegKeyEnv, "localhost"),
                   quvtools::BinEntry(QUV_RTC_REG_NETWORK_OFFSET,
                                      std::string(reinterpret_cast<const char*>(&offset), 8))};
  if (!quvtools::WriteRegistry(root.Path(quv::regmgr::kRegistryPath), image, &error)) {
    fprintf(stderr, "registry: %s\n", error.c_str());
    return false;
  }
  root.WriteFile("/etc/yolcore.conf", settings, 0600);
  platform::settings::Reload();
  return quvRegMgrModuleStart() == 0;
}

// The network library and an HTTP client with one template, ended on destruction.
struct BenchHttp {
  int pool = -1, ssl = 0, http = 0, tmpl = 0;
  bool Start(const char* name) {
    if (quvNetInit() < 0) return false;
    pool = quvNetPoolCreate(name, 16 * 1024, 0);
    ssl = quvSslInit(512 * 1024);
    http = quvHttpInit(pool, ssl, 512 * 1024);
    tmpl = quvHttpCreateTemplate(http, "quv-bench", 2, 0);
    if (pool < 0 || ssl <= 0 || http <= 0 || tmpl <= 0) {
      fprintf(stderr, "HTTP set-up failed\n");
      return false;
    }
    return true;
  }
  ~BenchHttp() {
    if (tmpl > 0) quvHttpDeleteTemplate(tmpl);
    if (http > 0) quvHttpTerm(http);
    if (ssl > 0) quvSslTerm(ssl);
    if (pool >= 0) quvNetPoolDestroy(pool);
    quvNetTerm();
  }
};

inline size_t Discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

}  // namespace quvbench
