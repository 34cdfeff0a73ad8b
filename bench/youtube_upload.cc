// A YouTube upload cut at half and resumed, beside curl doing the same, in one run: a video of
// 16 MiB and one of 256 MiB, read from a file in 64 KiB pieces and written through
// YoutubeContent (upload location, the PUT stopped after half the video and suspended, the status
// query, the PUT of the rest), beside curl posting the snippet, then `curl -T` of the first half
// with its Content-Range, the status query ("bytes */N") and `curl -T` of the second half. The
// server is a TLS sink in a child process (test certificate for "localhost") that keeps how much
// of the upload it holds and answers as the upload API does (a location, 308 with "Range", 200
// with the id). Peak RSS is this process's own (ours) and that of the curl commands' process
// trees (run from a small launcher forked at the start), after each size.
//
// Run by bench/oauth_upload (RunUploadBench) with its options: [--sizes MiB,MiB] (default 16,256).
//
// Prints one line per figure: `name value` (MB/s are 10^6 bytes per second, RSS in KiB).
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <strings.h>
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
#include "platform/settings.h"
#include "storage/metadata/metadata.h"
#include "storage/metadata/value.h"
#include "storage/storage_manager.h"
#include "storage/youtube/youtube.h"
#include "tests/support/json_malloc.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_certs.h"

namespace {

namespace as = AbstractStorage;
namespace mrw = quvMetadataReaderWriter;
constexpr int kPiece = 64 * 1024;
constexpr char kToken[] = "bench-token";

// The value of a header field in a request header block, "" when absent.
std::string Field(const std::string& head, const char* name) {
  size_t n = strlen(name);
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    if (strncasecmp(head.c_str() + at + 2, name, n) == 0 && head[at + 2 + n] == ':') {
      size_t v = head.find_first_not_of(' ', at + 3 + n);
      return head.substr(v, head.find("\r\n", v) - v);
    }
  }
  return "";
}

// The sink: one upload session at a time; every connection is one request.
void Serve(int listener, const std::string& cert, const std::string& key, int port) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx, cert.c_str());
  SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
  std::vector<char> buf(256 * 1024);
  long long held = 0, total = 0;
  int session = 0;
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      size_t end = std::string::npos;
      long long body = 0;
      int n = 0;
      while (end == std::string::npos && (n = SSL_read(ssl, buf.data(), int(buf.size()))) > 0) {
        head.append(buf.data(), size_t(n));
        end = head.find("\r\n\r\n");
      }
      if (end != std::string::npos) {
        long long length = atoll(Field(head, "Content-Length").c_str());
        body = (long long)(head.size() - end - 4);
        while (body < length && (n = SSL_read(ssl, buf.data(), int(buf.size()))) > 0) body += n;
        std::string range = Field(head, "Content-Range");
        std::string answer;
        if (head.compare(0, 5, "POST ") == 0) {
          held = 0;
          total = atoll(Field(head, "X-Upload-Content-Length").c_str());
          std::string location = "https://localhost:" + std::to_string(port) +
                                 "/upload/youtube/v3/videos?uploadType=resumable&upload_id=b" +
                                 std::to_string(++session);
          answer = "HTTP/1.1 200 OK\r\nLocation: " + location + "\r\nContent-Length: 0\r\n";
        } else {
          if (range.compare(0, 8, "bytes */") != 0) {
            // The whole video from 0, or the rest from the first byte named.
            long long first = range.empty() ? 0 : atoll(range.c_str() + 6);
            held = first + body;
          }
          if (held >= total) {
            answer = "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n{\"id\":\"bench\"}";
          } else {
            answer = "HTTP/1.1 308 Resume Incomplete\r\nContent-Length: 0\r\n";
            if (held > 0) answer += "Range: bytes=0-" + std::to_string(held - 1) + "\r\n";
          }
        }
        if (answer.find("\r\n\r\n") == std::string::npos) answer += "\r\n";
        // A PUT that ended before its body (a suspended upload) gets no answer.
        if (body >= length || range.compare(0, 8, "bytes */") == 0) {
          answer.insert(answer.find("\r\n") + 2, "Connection: close\r\n");
          SSL_write(ssl, answer.data(), int(answer.size()));
          SSL_shutdown(ssl);
        }
      }
    }
    SSL_free(ssl);
    close(fd);
  }
}

// Runs shell commands for the parent and answers each with its exit status and the peak RSS of
// the command's process tree. Forked before the parent grows, so that a command's peak is curl's
// own and not that of a copy of this process.
class Launcher {
 public:
  bool Start() {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return false;
    m_pid = fork();
    if (m_pid == 0) {
      close(down[1]);
      close(up[0]);
      Serve(down[0], up[1]);
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    m_to = fdopen(down[1], "w");
    m_from = fdopen(up[0], "r");
    return m_pid > 0 && m_to != nullptr && m_from != nullptr;
  }
  // False when the command failed; *peakKiB is the largest peak so far.
  bool Run(const std::string& command, long* peakKiB) {
    fprintf(m_to, "%s\n", command.c_str());
    fflush(m_to);
    int status = -1;
    long peak = 0;
    if (fscanf(m_from, "%d %ld", &status, &peak) != 2) return false;
    if (peak > *peakKiB) *peakKiB = peak;
    return status == 0;
  }
  ~Launcher() {
    if (m_to != nullptr) fclose(m_to);
    if (m_from != nullptr) fclose(m_from);
    if (m_pid > 0) waitpid(m_pid, nullptr, 0);
  }

 private:
  static void Serve(int in, int out) {
    FILE* from = fdopen(in, "r");
    FILE* to = fdopen(out, "w");
    char line[8192];
    while (fgets(line, sizeof line, from) != nullptr) {
      line[strcspn(line, "\n")] = '\0';
      pid_t pid = fork();
      if (pid == 0) {
        execl("/bin/sh", "sh", "-c", line, static_cast<char*>(nullptr));
        _exit(127);
      }
      int status = -1;
      rusage u{};
      wait4(pid, &status, 0, &u);
      fprintf(to, "%d %ld\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1, u.ru_maxrss);
      fflush(to);
    }
  }

  pid_t m_pid = -1;
  FILE* m_to = nullptr;
  FILE* m_from = nullptr;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

long PeakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Writes bytes [from, to) of the file through the content.
bool WriteFrom(FILE* file, long long from, long long to, as::Content* content) {
  std::vector<char> piece(kPiece);
  if (fseeko(file, from, SEEK_SET) != 0) return false;
  for (long long at = from; at < to; at += kPiece) {
    int n = int(std::min<long long>(kPiece, to - at)), written = 0;
    if (fread(piece.data(), 1, size_t(n), file) != size_t(n)) return false;
    if (content->Write(piece.data(), n, &written) != 0) return false;
  }
  return true;
}

bool Ours(const std::string& path, long long size) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::shared_ptr<as::Content> content;
  as::YoutubeFolder(as::string("youtube:/me")).NewContent(as::string(""), &content);
  mrw::Metadata md;
  const char* fields[][2] = {{"access_token", kToken}, {"content_type", "video/mp4"},
                             {"title", "bench"},       {"description", ""},
                             {"yt:categoryid", "22"},  {"yt:keyword", ""}};
  for (auto& f : fields) md.setField(f[0], mrw::Value::String(f[1], uint32_t(strlen(f[1]))));
  md.setField("filesize", mrw::Value::Integer(size));
  content->SetMetadata(&md);
  long long position = 0;
  bool ok = content->Open(0x201, 0) == 0 && WriteFrom(file, 0, size / 2, content.get()) &&
            content->Close() == 0 && content->SeekByte(0, 1, &position) == 0 &&
            WriteFrom(file, position, size, content.get()) && content->Close() == 0 &&
            static_cast<as::YoutubeContent*>(content.get())->completed();
  fclose(file);
  return ok;
}

bool Curl(Launcher& launcher, const std::string& base, const std::string& host,
          const std::string& dir, long long size, long* peakKiB) {
  long long half = size / 2;
  std::string location =
      "https://" + host + "/upload/youtube/v3/videos?uploadType=resumable&upload_id=curl";
  std::string auth = " -H 'Authorization: Bearer " + std::string(kToken) + "'";
  std::string commands[] = {
      base + auth + " -H 'Content-Type: application/json' -H 'X-Upload-Content-Length: " +
          std::to_string(size) +
          "' -H 'X-Upload-Content-Type: video/mp4' --data-binary "
          "'{\"snippet\": {\"title\": \"bench\",\"description\": \"\",\"tags\": [\"\"],"
          "\"categoryId\":22}}' 'https://" +
          host + "/upload/youtube/v3/videos?uploadType=resumable&part=snippet'",
      base + auth + " -H 'Content-Range: bytes 0-" + std::to_string(half - 1) + "/" +
          std::to_string(size) + "' -T '" + dir + "/first.bin' '" + location + "'",
      base + auth + " -X PUT -H 'Content-Range: bytes */" + std::to_string(size) +
          "' --data-binary '' '" + location + "'",
      base + auth + " -H 'Content-Type: video/mp4' -H 'Content-Range: bytes " +
          std::to_string(half) + "-" + std::to_string(size - 1) + "/" + std::to_string(size) +
          "' -T '" + dir + "/second.bin' '" + location + "'",
  };
  for (const std::string& c : commands) {
    if (!launcher.Run(c, peakKiB)) return false;
  }
  return true;
}

}  // namespace

int RunUploadBench(int argc, char** argv) {
  std::vector<long long> sizes = {16, 256};
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--sizes") != 0) continue;
    sizes.clear();
    for (char* p = argv[i + 1]; *p;) {
      sizes.push_back(strtoll(p, &p, 10));
      if (*p == ',') ++p;
    }
  }
  if (!quvtest::InitJsonWithMalloc()) return 1;
  Launcher launcher;
  if (!launcher.Start()) {
    perror("launcher");
    return 1;
  }
  quvtest::TempRoot root;
  int port = 0;
  int listener = benchsupport::PrepareTlsSink(root, &port);
  if (listener < 0) return 1;
  const quvtest::TestCerts& certs = quvtest::TestCertificates();
  fflush(stdout);
  pid_t server = fork();
  if (server == 0) {
    Serve(listener, certs.Path("server-chain.pem"), certs.Path("server.key"), port);
    _exit(0);
  }
  close(listener);
  std::string host = "localhost:" + std::to_string(port);
  root.WriteFile("/etc/yolcore.conf", "storage_youtube_upload_host = " + host + "\n", 0600);
  platform::settings::Reload();
  as::StorageManager::GetInstance();

  std::string base = "curl -s -f -o /dev/null -H 'Expect:' --cacert '" + certs.Path("ca.pem") + "'";
  std::vector<char> bytes(kPiece);
  int rc = 0;
  long curlPeak = 0;
  for (long long mib : sizes) {
    long long size = mib << 20;
    std::string file = root.dir() + "/video.bin";
    {
      std::ofstream whole(file, std::ios::binary);
      std::ofstream first(root.dir() + "/first.bin", std::ios::binary);
      std::ofstream second(root.dir() + "/second.bin", std::ios::binary);
      for (long long at = 0; at < size; at += kPiece) {
        for (int i = 0; i < kPiece; ++i) bytes[size_t(i)] = char((at + i) * 7);
        whole.write(bytes.data(), kPiece);
        (at < size / 2 ? first : second).write(bytes.data(), kPiece);
      }
    }
    auto start = std::chrono::steady_clock::now();
    bool ok = Ours(file, size);
    double ours = Seconds(start);
    start = std::chrono::steady_clock::now();
    bool curlOk = Curl(launcher, base, host, root.dir(), size, &curlPeak);
    double theirs = Seconds(start);
    if (!ok || !curlOk) rc = 1;
    printf("youtube_resumed_%lldMiB_MB/s %.1f%s\n", mib, double(size) / ours / 1e6,
           ok ? "" : " (failed)");
    printf("curl_resumed_%lldMiB_MB/s %.1f%s\n", mib, double(size) / theirs / 1e6,
           curlOk ? "" : " (failed)");
    printf("youtube_peak_rss_after_%lldMiB_KiB %ld\n", mib, PeakKiB());
    printf("curl_peak_rss_after_%lldMiB_KiB %ld\n", mib, curlPeak);
    fflush(stdout);
    for (const char* name : {"/video.bin", "/first.bin", "/second.bin"}) {
      unlink((root.dir() + name).c_str());
    }
  }
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  as::StorageManager::ReleaseInstance();
  return rc;
}
