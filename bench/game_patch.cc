// The game patch version check, in one run:
//   game_patch ops/s        whole checks (Init, Run, every package, Term) of a version file on
//                           nginx over TLS: each makes its own contexts, so each is a new
//                           connection with a full handshake and the default verification
//                           against the test root in the built-in CA list
//   curl ops/s              one `curl --cacert` process fetching the same URL as many times,
//                           without session reuse and with "Connection: close", so that each
//                           fetch is a new handshake too
//   game_patch ratio        ours over curl's
//   game_patch_parse MB/s   the version-file reader on a 64 KiB file fed in 2,048-byte pieces
// Rounds alternate the two sides so that both see the same machine load; the best round of each
// is printed.
//
//   game_patch [fetches-per-round (default 200)] [rounds (default 3)]
//
// Exits with 0 only when every fetch of both sides read the file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/quv_regmgr.h"
#include "core/regmgr_format.h"
#include "platform/path.h"
#include "platform/settings.h"
#include "ssl/ca_list_format.h"
#include "tests/support/peers.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_certs.h"
#include "tools/calist_writer.h"
#include "tools/regwriter.h"
#include "update/game_update_port.h"
#include "update/game_update_test_support.h"
#include "update/quv_game_update.h"

namespace {

using Clock = std::chrono::steady_clock;
using game_update_test::Package;
using game_update_test::Pkg;
using game_update_test::VersionFile;

constexpr const char* kKey = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr const char* kEnv = "localhost";  // the test certificate's name; no name server needed
constexpr const char* kTitle = "CUSA00001_00";
constexpr size_t kParseFileSize = 64 * 1024;
constexpr size_t kPiece = 2048;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string Hmac() {
  const std::string out =
      quvtest::Capture(std::string("printf '%s' '") + kEnv + "_" + kTitle +
                       "' | openssl dgst -sha256 -mac HMAC -macopt hexkey:" + kKey);
  const size_t eq = out.rfind("= ");
  return eq == std::string::npos ? "" : out.substr(eq + 2, 64);
}

// Checks per second; -1 when one fails.
double Ours(int fetches) {
  QuvGameUpdateInitParamInternal p{};
  p.allocate = std::malloc;
  p.release = std::free;
  std::snprintf(p.titleId, sizeof p.titleId, "%s", kTitle);
  std::snprintf(p.contentId, sizeof p.contentId, "%s", game_update_test::kContentId);
  const auto start = Clock::now();
  for (int i = 0; i < fetches; ++i) {
    QuvGameUpdateHandleInternal h{};
    QuvGameUpdateResultInternal r{};
    QuvGameUpdatePkgInfo info{};
    int rc = quvGameUpdateInitInternal(&p, &h);
    if (rc == 0) rc = quvGameUpdateRunInternal(&h, &r);
    for (int k = 0; rc == 0 && k < r.packageCount; ++k) {
      rc = quvGameUpdateGetPkgInfoInternal(&h, k, &info);
    }
    if (h.context != nullptr) quvGameUpdateTermInternal(&h);
    if (rc != 0 || r.kind != kQuvGameUpdateKindPatch) {
      std::fprintf(stderr, "game_patch: check %d: 0x%08X kind %d\n", i, unsigned(rc), r.kind);
      return -1;
    }
  }
  return fetches / Seconds(start);
}

// curl's fetches per second; -1 when one fails.
double Curl(int fetches, const std::string& url, const std::string& ca, const std::string& dir) {
  const std::string config = dir + "/curl.conf";
  {
    std::ofstream c(config);
    for (int i = 0; i < fetches; ++i) c << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  }
  const auto start = Clock::now();
  const int rc = quvtest::Run("curl -sf --no-sessionid -H 'Connection: close' --cacert '" + ca +
                              "' -K '" + config + "'");
  const double s = Seconds(start);
  return rc == 0 ? fetches / s : -1;
}

// Reader throughput on a 64 KiB version file fed in 2,048-byte pieces, for about a second.
double Parse() {
  std::string packages;
  for (int i = 1; VersionFile(packages).size() < kParseFileSize - 600; ++i) {
    char version[16];
    std::snprintf(version, sizeof version, "%02d.%02d", 1 + i / 100, i % 100);
    packages += Package({.version = version,
                         .content = "<paramsfo><title>Patch " + std::string(version) +
                                    "</title></paramsfo>"
                                    "<change_info url=\"http://info.example.test/" +
                                    version + "\"/>"});
  }
  const std::string file = VersionFile(packages);
  size_t bytes = 0;
  const auto start = Clock::now();
  while (Seconds(start) < 1.0) {
    game_update_test::Reader reader;
    if (reader.Read(file, kPiece) != 0) return -1;
    bytes += file.size();
  }
  return bytes / Seconds(start) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int fetches = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (fetches <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: game_patch [fetches-per-round] [rounds]\n");
    return 2;
  }
  const quvtest::TestCerts& certs = quvtest::TestCertificates();
  if (!certs.ok) {
    std::fprintf(stderr, "game_patch: certificates: %s\n", certs.error.c_str());
    return 1;
  }
  quvtest::TempRoot root;
  std::string error;
  const std::string ca = certs.Path("ca.pem");
  if (!quvtools::WriteCaList(root.Path(quv::ssl::kCaListPath), root.Path(quv::ssl::kCaTablePath),
                             {{1, 0x01, quvtest::ReadHostFile(ca)}}, &error)) {
    std::fprintf(stderr, "game_patch: CA list: %s\n", error.c_str());
    return 1;
  }
  quvtools::RegImage image;
  image.entries = {quvtools::StrEntry(kQuvGameUpdateRegKeyQonEnv, kEnv),
                   quvtools::IntEntry(kQuvGameUpdateRegKeySystemLanguage, 1),
                   quvtools::IntEntry(kQuvGameUpdateRegKeyTestPatch, 0),
                   quvtools::IntEntry(kQuvGameUpdateRegKeyProxyFlag, 0),
                   quvtools::IntEntry(kQuvRegKeySystemSwVersion, 0x01000000)};
  if (!quvtools::WriteRegistry(root.Path(quv::regmgr::kRegistryPath), image, &error) ||
      quvRegMgrModuleStart() != 0) {
    std::fprintf(stderr, "game_patch: registry: %s\n", error.c_str());
    return 1;
  }
  quvtest::Peer web;
  if (!web.StartNginx("access_log off;", "", certs.Path("server-chain.pem"),
                      certs.Path("server.key"))) {
    std::fprintf(stderr, "game_patch: nginx: %s\n", web.why().c_str());
    return 1;
  }
  root.WriteFile("/etc/yolcore.conf",
                 std::string("game_patch_hmac_key = ") + kKey +
                     "\ngame_patch_host_pattern = %s:" + std::to_string(web.port()) + "\n",
                 0600);
  platform::settings::Reload();
  const std::string path =
      std::string("/plo/") + kEnv + "/" + kTitle + "/" + Hmac() + "/" + kTitle + "-ver.xml";
  web.WriteFile("www" + path,
                VersionFile(Package({.version = "01.01"}) + Package({.version = "01.02"})));
  const std::string url = "https://localhost:" + std::to_string(web.port()) + path;

  double best_ours = 0, best_curl = 0;
  for (int round = 0; round < rounds; ++round) {
    const double a = Ours(fetches);
    const double b = Curl(fetches, url, ca, web.dir());
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "game_patch: %s failed\n", a < 0 ? "a check" : "curl");
      return 1;
    }
    best_ours = std::max(best_ours, a);
    best_curl = std::max(best_curl, b);
  }
  const double parse = Parse();
  if (parse < 0) return 1;
  std::printf("game_patch ops/s %.1f\ncurl ops/s %.1f\ngame_patch ratio %.2f\n", best_ours,
              best_curl, best_ours / best_curl);
  std::printf("game_patch_parse MB/s %.1f\n", parse);
  return 0;
}
