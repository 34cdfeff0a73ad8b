#include "tests/support/youtube_server.h"

#include <cstdio>

#include "tests/support/test_certs.h"

namespace quvtest {

YoutubeServer::YoutubeServer() = default;

ServerTls YoutubeServer::Tls() const {
  const TestCerts& certs = TestCertificates();
  ServerTls tls;
  tls.cert_file = certs.Path("server-chain.pem");
  tls.key_file = certs.Path("server.key");
  return tls;
}

void YoutubeServer::Answer(int status, const std::string& headerLines, const std::string& body) {
  // Only 200 and 308 get their own reason phrase; any other status is sent with the word "Status".
  const char* reason = status == 200 ? "OK" : status == 308 ? "Resume Incomplete" : "Status";
  char head[160];
  snprintf(head, sizeof head, "HTTP/1.1 %d %s\r\n", status, reason);
  // Content-Length always matches the body, and Connection: close tells the client not to reuse
  // the connection the script closes.
  std::string answer = head + headerLines + "Content-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  server_.Add(Script().StartTls(Tls()).ReadRequest().Send(answer).Close());
}

void YoutubeServer::AnswerIncomplete(const std::string& range) {
  Answer(308, range.empty() ? "" : "Range: " + range + "\r\n", "");
}

void YoutubeServer::CutAfter(size_t bytes) {
  // The header is read up to its blank line first, so `bytes` counts body bytes only. Reset then
  // aborts the connection instead of closing it.
  server_.Add(Script().StartTls(Tls()).ReadUntil("\r\n\r\n").ReadBytes(bytes).Reset());
}

void YoutubeServer::ReadBody(size_t bytes) {
  server_.Add(Script().StartTls(Tls()).ReadUntil("\r\n\r\n").ReadBytes(bytes).Close());
}

bool YoutubeServer::Start() {
  const TestCerts& certs = TestCertificates();
  if (!certs.ok) {
    error_ = certs.error;
    return false;
  }
  if (!server_.Start("127.0.0.1", 0)) {
    error_ = "no port";
    return false;
  }
  return true;
}

std::string YoutubeServer::host() const {
  return "localhost:" + std::to_string(server_.port());
}

std::string YoutubeServer::Location(const std::string& uploadId) const {
  return "https://" + host() +
         "/upload/youtube/v3/videos?uploadType=resumable&upload_id=" + uploadId;
}

}  // namespace quvtest
