// Uploads through the Facebook back end beside curl, in one run: a file of 16 MiB and one of
// 256 MiB written through FacebookContent::Write in 64 KiB pieces to a Graph server over TLS,
// beside `curl -F source=@FILE` posting the same file to the same server (without waiting for a
// "100 Continue", which the sink does not send and our client does not ask for). The server is a
// TLS sink in a child process (test certificate for "localhost") that reads each request's body and
// answers {"id":"1"}. Peak RSS is this process's own (ours) and the curl children's.
//
//   facebook_upload [--sizes MiB,MiB]   (default 16,256)
//
// Prints one line per figure: `name value` (MB/s are 10^6 bytes per second, RSS in KiB).
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/tls_sink_setup.h"
#include "json/json.h"
#include "net/ctl/quv_netctl.h"
#include "platform/settings.h"
#include "storage/facebook/facebook.h"
#include "storage/metadata/metadata.h"
#include "storage/metadata/value.h"
#include "storage/storage_manager.h"
#include "tests/support/json_malloc.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_certs.h"

// Connection control is not part of this program: it reads no system proxy.
extern "C" int32_t quvNetCtlGetInfoHul(int, QuvNetCtlInfo* info) {
  info->value = 0;
  return 0;
}

namespace {

namespace as = AbstractStorage;
namespace mrw = quvMetadataReaderWriter;
constexpr int kPiece = 64 * 1024;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

long PeakKiB(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_maxrss;
}

bool Ours(long long size, const std::vector<char>& piece) {
  auto folder =
      std::shared_ptr<as::Folder>(new as::FacebookFolder(as::string("facebook:/me/"), true));
  std::shared_ptr<as::Content> content;
  folder->NewContent(as::string(""), &content);
  mrw::Metadata md;
  const char* fields[][2] = {
      {"access_token", "bench-token"}, {"content_type", "image/jpeg"}, {"filename", "a.jpg"}};
  for (auto& f : fields) md.setField(f[0], mrw::Value::String(f[1], uint32_t(strlen(f[1]))));
  md.setField("filesize", mrw::Value::Integer(size));
  content->SetMetadata(&md);
  if (content->Open(0x201, 0) != 0) return false;
  for (long long at = 0; at < size; at += kPiece) {
    int n = int(std::min<long long>(kPiece, size - at)), written = 0;
    if (content->Write(piece.data(), n, &written) != 0) return false;
  }
  return content->Close() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long long> sizes = {16, 256};
  if (argc == 3 && strcmp(argv[1], "--sizes") == 0) {
    sizes.clear();
    for (char* p = argv[2]; *p;) {
      sizes.push_back(strtoll(p, &p, 10));
      if (*p == ',') ++p;
    }
  }
  if (!quvtest::InitJsonWithMalloc()) return 1;
  quvtest::TempRoot root;
  int port = 0;
  int listener = benchsupport::PrepareTlsSink(root, &port);
  if (listener < 0) return 1;
  const quvtest::TestCerts& certs = quvtest::TestCertificates();
  pid_t server = fork();
  if (server == 0) {
    benchsupport::ServeTlsSink(listener, certs.Path("server-chain.pem"), certs.Path("server.key"));
    _exit(0);
  }
  close(listener);
  std::string host = "localhost:" + std::to_string(port);
  root.WriteFile(
      "/etc/yolcore.conf",
      "storage_facebook_graph_host = " + host + "\nstorage_facebook_video_host = " + host + "\n",
      0600);
  platform::settings::Reload();
  as::StorageManager::GetInstance();

  std::vector<char> piece(kPiece, 'x');
  int rc = 0;
  for (long long mib : sizes) {
    long long size = mib << 20;
    std::string file = root.dir() + "/upload.bin";
    {
      std::ofstream out(file, std::ios::binary);
      for (long long at = 0; at < size; at += kPiece) out.write(piece.data(), kPiece);
    }
    auto start = std::chrono::steady_clock::now();
    bool ok = Ours(size, piece);
    double ours = Seconds(start);
    start = std::chrono::steady_clock::now();
    std::string curl = "curl -s -o /dev/null -H 'Expect:' --cacert '" + certs.Path("ca.pem") +
                       "' -F 'source=@" + file + ";type=image/jpeg' 'https://" + host +
                       "/me/photos?access_token=bench-token'";
    bool curlOk = system(curl.c_str()) == 0;
    double theirs = Seconds(start);
    if (!ok || !curlOk) rc = 1;
    printf("facebook_write_%lldMiB_MB/s %.1f%s\n", mib, double(size) / ours / 1e6,
           ok ? "" : " (failed)");
    printf("curl_form_%lldMiB_MB/s %.1f%s\n", mib, double(size) / theirs / 1e6,
           curlOk ? "" : " (failed)");
    printf("facebook_peak_rss_after_%lldMiB_KiB %ld\n", mib, PeakKiB(RUSAGE_SELF));
    printf("curl_peak_rss_after_%lldMiB_KiB %ld\n", mib, PeakKiB(RUSAGE_CHILDREN));
    unlink(file.c_str());
  }
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  as::StorageManager::ReleaseInstance();
  return rc;
}
