// A scripted Graph API server over TLS for the Facebook back end's tests: it answers each request
// with the next answer queued (a JSON text with a status, a text that is not JSON, a close in the
// middle of the body, a reset once a marker has been read), presenting a test certificate for
// "localhost" on a free 127.0.0.1 port. What it was sent is read back as parsed requests.
//
//   quvtest::GraphServer api;
//   api.Answer(200, R"({"id":"77"})");
//   ASSERT_TRUE(api.Start()) << api.error();
//   ... settings: storage_facebook_graph_host = api.host() ...
//   quvtest::GraphRequest r = api.Request(0);   // "POST", "/me/albums", ...
#pragma once

#include <string>
#include <vector>

#include "tests/support/scripted_server.h"

namespace quvtest {

struct GraphRequest {
  std::string method;
  std::string path;    // before the "?"
  std::string query;   // after it
  std::string header;  // the whole header block
  std::string body;    // bodies over kBigBody are left out: see body_length and body_sha256
  size_t body_length = 0;
  std::string body_sha256;  // lower-case hex
  bool complete = false;    // the header and the declared body arrived

  static constexpr size_t kBigBody = 64 * 1024;
  // The value of a header field (name in any case), "" when absent.
  std::string Field(const std::string& name) const;
  // The request that `text` (what a connection received) starts with.
  static GraphRequest Parse(const std::string& text);
};

class GraphServer {
 public:
  // `cert`: the test certificate to present ("server": trusted through the test root).
  explicit GraphServer(std::string cert = "server");

  void Answer(int status, const std::string& body);
  void AnswerNotJson() { Answer(200, "<html>not json</html>"); }
  // Announces a body and closes after part of it.
  void AnswerCutBody();
  // Announces `announced` bytes, sends `partial`, then holds the connection until Stop.
  void AnswerStalled(int status, const std::string& partial, size_t announced);
  // Reads up to and including `marker`, then resets the connection (an upload cut short).
  void ResetAfter(const std::string& marker);

  bool Start();
  const std::string& error() const { return error_; }
  // "localhost:PORT", as the host settings take it.
  std::string host() const;
  size_t Accepted() const { return server_.Accepted(); }
  // Waits until `count` connections have played their scripts.
  bool WaitDone(size_t count, int timeout_ms = 5000) const {
    return server_.WaitDone(count, timeout_ms);
  }
  GraphRequest Request(size_t i) const;
  // Every byte connection i received, big bodies included.
  std::string Received(size_t i) const { return server_.Received(i); }

  // SHA-256 of bytes, lower-case hex.
  static std::string Sha256(const std::string& bytes);

 private:
  ServerTls Tls() const;
  std::string cert_;
  std::string error_;
  ScriptedServer server_;
};

}  // namespace quvtest
