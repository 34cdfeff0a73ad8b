/*
 * Each queued answer becomes one ScriptedServer script. The script starts TLS with the chosen
 * certificate's chain and key, reads the request and then sends, stalls, closes or resets. The
 * bytes received on connection i are turned into a GraphRequest by Parse. Parse splits the request
 * line, keeps the header block, hashes the body and compares its size with Content-Length.
 */
#include "tests/support/graph_server.h"

#include <strings.h>

#include <cstdio>

#include "tests/support/planted.h"
#include "tests/support/test_certs.h"

namespace quvtest {

namespace {
// Only 200 and 400 get their usual reason phrase; any other status is sent with the phrase
// "Status".
const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    default:
      return "Status";
  }
}
}  // namespace

std::string GraphRequest::Field(const std::string& name) const {
  // Starts after the request line, so that line is never read as a field. Each turn takes the text
  // between one CRLF and the next, and the loop stops at the CRLF that ends the block.
  size_t pos = header.find("\r\n");
  while (pos != std::string::npos && pos + 2 < header.size()) {
    size_t start = pos + 2;
    size_t end = header.find("\r\n", start);
    std::string line = header.substr(start, end == std::string::npos ? end : end - start);
    size_t colon = line.find(':');
    // The colon must sit exactly at name.size(). So "Host" matches "host: a" (colon at 4) but not
    // "Hostname: a". Spaces after the colon are skipped; trailing ones are kept.
    if (colon == name.size() && strncasecmp(line.data(), name.data(), colon) == 0) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      return v == std::string::npos ? "" : line.substr(v);
    }
    pos = end;
  }
  return "";
}

GraphServer::GraphServer(std::string cert) : cert_(std::move(cert)) {}

ServerTls GraphServer::Tls() const {
  const TestCerts& certs = TestCertificates();
  ServerTls tls;
  tls.cert_file = certs.Path(cert_ + "-chain.pem");
  tls.key_file = certs.Path(cert_ + ".key");
  return tls;
}

void GraphServer::Answer(int status, const std::string& body) {
  char head[160];
  snprintf(head, sizeof head,
           "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n"
           "Connection: close\r\n\r\n",
           status, Reason(status), body.size());
  // The script reads one request and answers with Connection: close, so each connection carries
  // one request.
  server_.Add(Script().StartTls(Tls()).ReadRequest().Send(head + body).Close());
}

void GraphServer::AnswerCutBody() {
  server_.Add(Script()
                  .StartTls(Tls())
                  .ReadRequest()
                  .Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"id\":\"1")
                  .Close());
}

void GraphServer::AnswerStalled(int status, const std::string& partial, size_t announced) {
  char head[160];
  snprintf(head, sizeof head, "HTTP/1.1 %d %s\r\nContent-Length: %zu\r\n\r\n", status,
           Reason(status), announced);
  // Stall holds the connection open after the partial body, so the client waits for the rest.
  server_.Add(Script().StartTls(Tls()).ReadRequest().Send(head + partial).Stall());
}

void GraphServer::ResetAfter(const std::string& marker) {
  // No answer is sent; the connection is reset as soon as the marker has been read.
  server_.Add(Script().StartTls(Tls()).ReadUntil(marker).Reset());
}

bool GraphServer::Start() {
  const TestCerts& certs = TestCertificates();
  // Certificates are checked first, so a missing test certificate is reported as that rather than
  // as a failed handshake.
  if (!certs.ok) {
    error_ = certs.error;
    return false;
  }
  // Port 0 lets the system choose a free port, which host() reads back.
  if (!server_.Start("127.0.0.1", 0)) {
    error_ = "no port";
    return false;
  }
  return true;
}

std::string GraphServer::host() const {
  return "localhost:" + std::to_string(server_.port());
}

GraphRequest GraphServer::Request(size_t i) const {
  return GraphRequest::Parse(server_.Received(i));
}

GraphRequest GraphRequest::Parse(const std::string& text) {
  GraphRequest r;
  size_t end = text.find("\r\n\r\n");
  // Without the blank line that ends a header, the request stays empty and incomplete.
  if (end == std::string::npos) return r;
  // Keeps the CRLF of the last field (end + 2), so Field finds every line ended by a CRLF. For
  // example, "GET / HTTP/1.1\r\nHost: x\r\n\r\n" gives the header "GET / HTTP/1.1\r\nHost: x\r\n".
  r.header = text.substr(0, end + 2);
  size_t sp1 = r.header.find(' ');
  size_t sp2 = r.header.find(' ', sp1 + 1);
  r.method = r.header.substr(0, sp1);
  // For example, "POST /me/albums?a=1 HTTP/1.1" gives method POST, path /me/albums and query a=1.
  std::string target = r.header.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  r.query = q == std::string::npos ? "" : target.substr(q + 1);
  std::string body = text.substr(end + 4);
  r.body_length = body.size();
  r.body_sha256 = GraphServer::Sha256(body);
  // A body over 64 KiB is kept only as its length and hash.
  if (body.size() <= GraphRequest::kBigBody) r.body = body;
  std::string declared = r.Field("Content-Length");
  // Without a Content-Length, only an empty body counts as complete. A value that is not a number
  // makes stoull throw.
  r.complete = declared.empty() ? body.empty() : std::stoull(declared) == body.size();
  return r;
}

std::string GraphServer::Sha256(const std::string& bytes) {
  return Sha256Hex(bytes);
}

}  // namespace quvtest
