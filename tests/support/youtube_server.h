// A scripted YouTube upload server over TLS for the YouTube back end's tests: each connection
// plays the next answer queued (an upload location, a 308 with or without "Range", a final answer,
// a PUT cut after some body bytes, the part of a PUT that arrived), presenting a test
// certificate for "localhost" on a free 127.0.0.1 port. What it was sent is read back as parsed
// requests.
//
//   quvtest::YoutubeServer yt;
//   yt.AnswerLocation(yt.Location("s1"));
//   yt.AnswerVideo("abc");
//   ASSERT_TRUE(yt.Start()) << yt.error();
//   ... settings: storage_youtube_upload_host = yt.host() ...
//   quvtest::GraphRequest r = yt.Request(0);   // "POST", "/upload/youtube/v3/videos", ...
#pragma once

#include <string>

#include "tests/support/graph_server.h"
#include "tests/support/scripted_server.h"

namespace quvtest {

class YoutubeServer {
 public:
  YoutubeServer();

  // Reads one request and answers `status` with these header lines (each ending in CRLF) and
  // body; the connection closes after the answer.
  void Answer(int status, const std::string& headerLines, const std::string& body);
  // 200 naming the upload location.
  void AnswerLocation(const std::string& location) {
    Answer(200, "Location: " + location + "\r\n", "");
  }
  // 308 "Resume Incomplete", with "Range: <range>" unless range is empty.
  void AnswerIncomplete(const std::string& range);
  // 200 with {"id":"<id>"}.
  void AnswerVideo(const std::string& id) { Answer(200, "", "{\"id\":\"" + id + "\"}"); }
  // Reads the request header and `bytes` body bytes, then resets the connection.
  void CutAfter(size_t bytes);
  // Reads the request header and `bytes` body bytes, then closes: the part of an upload that
  // arrived before the client suspended it (wait for it with WaitDone before suspending).
  void ReadBody(size_t bytes);

  bool Start();
  const std::string& error() const { return error_; }
  // "localhost:PORT", as the setting takes it.
  std::string host() const;
  // An upload location on this server.
  std::string Location(const std::string& uploadId) const;
  size_t Accepted() const { return server_.Accepted(); }
  bool WaitDone(size_t count) const { return server_.WaitDone(count); }
  GraphRequest Request(size_t i) const { return GraphRequest::Parse(server_.Received(i)); }

 private:
  ServerTls Tls() const;
  std::string error_;
  ScriptedServer server_;
};

}  // namespace quvtest
