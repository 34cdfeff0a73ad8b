// Update checks per second: ParseUpdateList of a generated 2 MB update list, sent gzip-encoded by
// the scripted update server (tests/support/update_server.py) on loopback, beside the pair
// `curl --compressed -s URL | xmllint --stream --noout -` on the same URL, in one run:
//
//   update_check [CHECKS]        (20 checks each)
//
// Each side runs its checks one after the other in a process of its own (ours: this program
// again, with --checks) under GNU time, which reads the peak resident set of that process (the
// largest one of the pair's) from the rusage of a child it forked itself; a child spawned from
// this program would inherit this program's peak. Prints "update_check ops/s", "curl_xmllint
// ops/s", "update_check peak_rss_kib", "curl_xmllint peak_rss_kib" and "update_check ratio" (ours
// over the pair's checks per second). Exits with 0 only when every check of both sides read the
// list.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/path.h"
#include "tests/support/peers.h"
#include "update/update_checker.h"
#include "update/update_test_support.h"

extern char** environ;

namespace {

constexpr size_t kListSize = 2 * 1024 * 1024;

// An update list of about kListSize bytes: regions of other ids with every kind of element,
// then the console's region ("us") offering version 1.0.1.
std::string GenerateList() {
  std::mt19937 rng(67);
  auto hex = [&rng](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "0123456789abcdef"[rng() % 16];
    return s;
  };
  std::string list = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update_data_list>\n";
  for (int i = 0; list.size() < kListSize; ++i) {
    std::string id = "r";
    id += std::to_string(i);
    list += "  <region id=\"" + id +
            "\">\n"
            "    <force_update><system level0_system_version=\"01.00.000\" "
            "level1_system_version=\"01.00.00" +
            std::to_string(i % 10) +
            "\"/></force_update>\n"
            "    <system_dak version=\"01.0" +
            std::to_string(i % 10) + ".000\" label=\"System " + hex(6) +
            "\">\n"
            "      <update_data update_type=\"full\"><image size=\"" +
            std::to_string(100000000 + rng() % 100000000) + "\">http://cdn.example.test/" + id +
            "/" + hex(32) +
            "/DROMUPDATE.DAK</image></update_data>\n"
            "    </system_dak>\n"
            "    <recovery_dak type=\"full\"><system_dak version=\"01.00.000\" label=\"R\"/>"
            "<image size=\"1000\">http://cdn.example.test/" +
            id + "/" + hex(32) + "/RECOVERY.DAK</image></recovery_dak>\n  </region>\n";
  }
  list +=
      "  <region id=\"us\"><system_dak version=\"01.00.001\" label=\"System 1.0.1\">"
      "<update_data><image size=\"123456789\">http://cdn.example.test/us/DROMUPDATE.DAK"
      "</image></update_data></system_dak></region>\n</update_data_list>\n";
  return list;
}

bool Gzip(const std::string& in, std::string* out) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  out->resize(deflateBound(&z, uLong(in.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out->data());
  z.avail_out = uInt(out->size());
  const bool ok = deflate(&z, Z_FINISH) == Z_STREAM_END;
  out->resize(z.total_out);
  deflateEnd(&z);
  return ok;
}

// Runs args under GNU time to its end; true when it succeeded, with the wall seconds and the
// peak resident set in KiB of its largest process.
bool RunChild(const std::vector<std::string>& args, const std::string& dir, double* seconds,
              long* peak_kib) {
  const std::string peak_file = dir + "/peak";
  std::vector<std::string> all = {"/usr/bin/time", "-f", "%M", "-o", peak_file};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (const std::string& a : all) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ifstream(peak_file) >> *peak_kib;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The child's side: CHECKS checks of the list at the registry's URL under ROOT.
int RunChecks(int checks, const char* root) {
  platform::SetRoot(root);
  if (quvRegMgrModuleStart() != 0) return 1;
  for (int i = 0; i < checks; ++i) {
    quv::Updater::Checker::UpdateChecker checker;
    bool needed = false;
    const int rc = checker.ParseUpdateList(false, nullptr);
    if (rc != 0 || checker.CheckSystemUpdate(&needed) != 0 || !needed) {
      std::fprintf(stderr, "update_check: check %d: 0x%08x\n", i, unsigned(rc));
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--checks") == 0)
    return RunChecks(std::atoi(argv[2]), argv[3]);
  const int checks = argc > 1 ? std::atoi(argv[1]) : 20;
  if (checks <= 0) {
    std::fprintf(stderr, "usage: update_check [CHECKS]\n");
    return 2;
  }
  char root[] = "/tmp/quvbench-update.XXXXXX";
  if (mkdtemp(root) == nullptr) return 1;
  const std::string dir = root;
  platform::SetRoot(dir);
  std::filesystem::create_directories(dir + "/fixtures");
  std::filesystem::create_directories(dir + "/user/settings");
  const std::string list = GenerateList();
  std::string gz;
  if (!Gzip(list, &gz)) return 1;
  std::ofstream(dir + "/fixtures/list.xml.gz", std::ios::binary) << gz;
  std::ofstream(dir + "/routes.json")
      << "{\"/list.xml\": {\"fixture\": \"list.xml.gz\", \"gzipped\": true}}";

  int status = 1;
  {
    quvtest::Peer server;
    if (!server.StartPython("update_server.py",
                            {"--fixtures", dir + "/fixtures", "--routes", dir + "/routes.json"})) {
      std::fprintf(stderr, "update_check: update server: %s\n", server.why().c_str());
      std::filesystem::remove_all(dir);
      return 1;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/list.xml";
    std::string error;
    if (!update_test::LoadUnit(platform::ResolvePath(quv::regmgr::kRegistryPath), 388,
                               {update_test::ListUrl(url)}, &error)) {
      std::fprintf(stderr, "update_check: registry: %s\n", error.c_str());
      std::filesystem::remove_all(dir);
      return 1;
    }
    std::printf("update_check list_bytes %zu\nupdate_check gzip_bytes %zu\n", list.size(),
                gz.size());
    double ours_s = 0, theirs_s = 0;
    long ours_kib = 0, theirs_kib = 0;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const bool ours =
        RunChild({self, "--checks", std::to_string(checks), dir}, dir, &ours_s, &ours_kib);
    const std::string loop = "for i in $(seq " + std::to_string(checks) +
                             "); do curl --compressed -sf '" + url +
                             "' | xmllint --stream --noout - || exit 1; done";
    const bool theirs =
        RunChild({"/bin/bash", "-c", "set -o pipefail; " + loop}, dir, &theirs_s, &theirs_kib);
    if (ours && theirs) {
      const double a = checks / ours_s, b = checks / theirs_s;
      std::printf("update_check ops/s %.2f\ncurl_xmllint ops/s %.2f\n", a, b);
      std::printf("update_check peak_rss_kib %ld\ncurl_xmllint peak_rss_kib %ld\n", ours_kib,
                  theirs_kib);
      std::printf("update_check ratio %.2f\n", a / b);
      status = 0;
    } else {
      std::fprintf(stderr, "update_check: %s failed\n", ours ? "curl | xmllint" : "a check");
    }
  }
  std::filesystem::remove_all(dir);
  return status;
}
