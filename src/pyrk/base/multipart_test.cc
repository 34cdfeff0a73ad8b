// Multipart form bodies: the bytes of a small body, file parts streamed in 8 KiB pieces and read
// back by python3-multipart, the progress rules, and a file that shrinks while it is sent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/hash/quv_hash.h"
#include "pyrk/base/http_test_support.h"
#include "pyrk/base/obr_http.h"
#include "pyrk/base/obr_http_multipart.h"
#include "pyrk/base/obr_result.h"
#include "tests/support/fifo_swap.h"
#include "tests/support/planted.h"
#include "tests/support/scripted_server.h"

namespace {

using obr::ObrHttpClient;
using obr::ObrHttpMultiPart;
using obr::ObrHttpProgress;
using obr::ObrHttpTransaction;
using obr::obrstring;

class Recorder : public ObrHttpProgress {
 public:
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  std::function<void()> hook;

 protected:
  void onProgress(uint64_t size, uint64_t total) override {
    calls.emplace_back(size, total);
    if (hook) hook();
  }
};

// Lower-case hexadecimal bytes, "-" for none (as the sink writes them).
std::string Hex(const std::string& s) {
  if (s.empty()) return "-";
  std::string out;
  char b[3];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

std::string Sha256(const std::string& s) {
  unsigned char d[32];
  EXPECT_EQ(quvSha256Digest(s.data(), unsigned(s.size()), d), 0);
  return Hex(std::string(reinterpret_cast<char*>(d), sizeof d));
}

class MultipartTest : public httplayertest::StackTest {
 protected:
  // Sends the body as a POST to url and returns the response body.
  std::string Post(const ObrHttpMultiPart& body, const std::string& url, int* rc) {
    uint64_t length = 0;
    EXPECT_EQ(body.getContentLength(length), 0);
    ObrHttpTransaction t(*ObrHttpClient::shared());
    EXPECT_EQ(t.create(url.c_str(), "POST", length, nullptr), 0);
    EXPECT_EQ(body.setRequestHeader(t), 0);
    *rc = body.sendRequest(t);
    std::string answer;
    if (*rc != 0) return answer;
    char buf[4096];
    uint32_t n = 0;
    while (t.receiveResponse(buf, sizeof buf, &n) == 0 && n > 0) answer.append(buf, n);
    return answer;
  }
};

TEST_F(MultipartTest, OneTextPartByteForByte) {
  ObrHttpMultiPart body;
  body.setBoundary("--00000000");
  body.pushBackFormDataString("a", "x");
  const std::string expected =
      "----00000000\r\n"
      "Content-Disposition: form-data; name=\"a\"\r\n"
      "\r\n"
      "x\r\n"
      "----00000000--\r\n";
  ASSERT_EQ(expected.size(), 77u);
  uint64_t length = 0;
  ASSERT_EQ(body.getContentLength(length), 0);
  EXPECT_EQ(length, 77u);
  obrstring type;
  body.getContentType(type);
  EXPECT_EQ(type, "multipart/form-data; boundary=--00000000");

  quvtest::ScriptedServer server;
  server.Add(quvtest::Script().ReadRequest().Send("HTTP/1.1 204 No Content\r\n\r\n").Close());
  ASSERT_TRUE(server.Start());
  ObrHttpTransaction t(*ObrHttpClient::shared());
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/form";
  ASSERT_EQ(t.create(url.c_str(), "POST", length, nullptr), 0);
  ASSERT_EQ(body.setRequestHeader(t), 0);
  ASSERT_EQ(body.sendRequest(t), 0);
  int status = 0;
  EXPECT_EQ(t.getStatusCode(status), 0);
  EXPECT_EQ(status, 204);
  ASSERT_TRUE(server.WaitDone(1));
  std::string wire = server.Received(0);
  size_t split = wire.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  std::string head = wire.substr(0, split + 2);
  EXPECT_NE(head.find("\r\nContent-type: multipart/form-data; boundary=--00000000\r\n"),
            std::string::npos)
      << head;
  EXPECT_NE(head.find("\r\nContent-Length: 77\r\n"), std::string::npos) << head;
  EXPECT_EQ(wire.substr(split + 4), expected);

  // Sending does not change the body: the same bytes go out again.
  server.Add(quvtest::Script().ReadRequest().Send("HTTP/1.1 204 No Content\r\n\r\n").Close());
  ObrHttpTransaction again(*ObrHttpClient::shared());
  ASSERT_EQ(again.create(url.c_str(), "PUT", length, nullptr), 0);
  ASSERT_EQ(body.sendRequest(again), 0);
  ASSERT_TRUE(server.WaitDone(2));
  EXPECT_EQ(server.Received(1).substr(server.Received(1).find("\r\n\r\n") + 4), expected);
}

TEST_F(MultipartTest, EmptyBodiesAndHeaderLines) {
  ObrHttpMultiPart empty;
  uint64_t length = 5;
  EXPECT_EQ(empty.getContentLength(length), 0);
  EXPECT_EQ(length, 0u);
  ObrHttpTransaction none(*ObrHttpClient::shared());
  EXPECT_EQ(empty.sendRequest(none), 0);  // nothing sent, not even to a request that is absent

  ObrHttpMultiPart body;
  // The generated boundary: "--" and 32 hexadecimal digits, another for another body.
  const obrstring& b = body.getBoundary();
  ASSERT_EQ(b.size(), 34u);
  EXPECT_EQ(b.substr(0, 2), "--");
  EXPECT_EQ(b.find_first_not_of("0123456789abcdef", 2), obrstring::npos) << b;
  EXPECT_NE(ObrHttpMultiPart().getBoundary(), b);

  body.pushBackFormDataFile("f", "/dir/a.bin", "");
  body.pushBackFormDataFile("g\"x\r\ny", "/dir/b\"\r\n.bin", "image/png");
  auto it = body.parts().begin();
  EXPECT_EQ(
      std::vector<obrstring>(it->headers.begin(), it->headers.end()),
      (std::vector<obrstring>{"Content-Disposition: form-data; name=\"f\"; filename=\"a.bin\"",
                              "Content-Transfer-Encoding: binary"}));
  ++it;
  EXPECT_EQ(
      std::vector<obrstring>(it->headers.begin(), it->headers.end()),
      (std::vector<obrstring>{"Content-Disposition: form-data; name=\"g%22x%0D%0Ay\"; "
                              "filename=\"b%22%0D%0A.bin\"",
                              "Content-Type: image/png", "Content-Transfer-Encoding: binary"}));
  // A file whose size cannot be taken fails the length with the framework's error.
  EXPECT_EQ(body.getContentLength(length), -1);
}

TEST_F(MultipartTest, FilesReadBackByPythonMultipart) {
  quvtest::Peer sink;
  std::string data = httplayertest::Pattern(100000);
  root_.WriteFile("/user/up/video.mp4", data);
  root_.WriteFile("/user/up/empty.txt", "");
  ASSERT_TRUE(sink.StartPython("http_faults.py", {"--file", root_.Path("/user/up/empty.txt")}))
      << sink.why();

  ObrHttpMultiPart body;
  Recorder progress;
  body.setProgress(&progress);
  body.pushBackFormDataString("title", "A \"quoted\" title");
  body.pushBackFormDataFile("file", "/user/up/video.mp4", "video/mp4");
  body.pushBackFormDataString("empty", "");
  body.pushBackFormDataFile("na\"me", "/user/up/empty.txt", "");
  int rc = 1;
  std::string answer =
      Post(body, "http://127.0.0.1:" + std::to_string(sink.port()) + "/multipart", &rc);
  ASSERT_EQ(rc, 0);
  uint64_t length = 0;
  ASSERT_EQ(body.getContentLength(length), 0);
  std::istringstream lines(answer);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  // The announced length is what was sent.
  EXPECT_EQ(line, "LENGTH " + std::to_string(length) + " " + std::to_string(length));
  std::vector<std::string> parts;
  while (std::getline(lines, line)) parts.push_back(line);
  EXPECT_EQ(parts, (std::vector<std::string>{
                       "PART " + Hex("title") + " - - 16 " + Sha256("A \"quoted\" title"),
                       "PART " + Hex("file") + " " + Hex("video.mp4") + " " + Hex("video/mp4") +
                           " 100000 " + Sha256(data),
                       "PART " + Hex("empty") + " - - 0 " + Sha256(""),
                       "PART " + Hex("na%22me") + " " + Hex("empty.txt") + " - 0 " + Sha256(""),
                   }))
      << answer;
  // The file went out in 8 KiB pieces, each reported; the empty file reported nothing.
  ASSERT_EQ(progress.calls.size(), 13u);
  for (size_t i = 0; i < 12; ++i)
    EXPECT_EQ(progress.calls[i], std::make_pair(uint64_t(8192 * (i + 1)), uint64_t(100000)));
  EXPECT_EQ(progress.calls.back(), std::make_pair(uint64_t(100000), uint64_t(100000)));
}

TEST_F(MultipartTest, AFileThatShrinksWhileSentFailsItsPart) {
  std::string data = httplayertest::Pattern(50000);
  root_.WriteFile("/user/up/shrinks.bin", data);
  quvtest::ScriptedServer server;
  server.Add(quvtest::Script().ReadUntil("\r\n\r\n").ReadToClose());
  ASSERT_TRUE(server.Start());
  ObrHttpMultiPart body;
  Recorder progress;
  std::string host_path = root_.Path("/user/up/shrinks.bin");
  progress.hook = [&] { ASSERT_EQ(::truncate(host_path.c_str(), 8192), 0); };
  body.setProgress(&progress);
  body.pushBackFormDataFile("f", "/user/up/shrinks.bin", "");
  int rc = 0;
  Post(body, "http://127.0.0.1:" + std::to_string(server.port()) + "/x", &rc);
  EXPECT_EQ(rc, obr::kObrErrShortIo);
  EXPECT_EQ(progress.calls.size(), 1u);
}

// A FIFO or a link (to a file only root may read, outside the root) as a file part fails the part
// with the open's code: the FIFO is never waited on (nobody opens its other end), the link never
// followed. The body's length fails with the same code, so the length of the file behind the link
// is never announced.
TEST_F(MultipartTest, AFifoOrALinkAsAFileFailsItsPart) {
  quvtest::HangGuard guard("a FIFO sent as a file part");
  quvtest::PlantedTargets outside;
  ASSERT_EQ(::chmod(outside.File("secret", "root's bytes").c_str(), 0600), 0);
  root_.MakeDir("/user/up");
  ASSERT_EQ(::mkfifo(root_.Path("/user/up/fifo").c_str(), 0666), 0);
  quvtest::PlantLink(root_.Path("/user/up/link"), outside.dir() + "/secret");
  struct Case {
    const char* path;
    int32_t rc;
  } cases[] = {{"/user/up/fifo", int32_t(0x8002004Fu)}, {"/user/up/link", int32_t(0x8002003Eu)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    quvtest::ScriptedServer server;
    server.Add(quvtest::Script().ReadUntil("\r\n\r\n").ReadToClose());
    ASSERT_TRUE(server.Start());
    ObrHttpMultiPart body;
    body.pushBackFormDataFile("f", c.path, "");
    uint64_t length = 0;
    EXPECT_EQ(body.getContentLength(length), c.rc);
    // Sent all the same (with a length of the sender's), the part fails as its length did.
    ObrHttpTransaction t(*ObrHttpClient::shared());
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
    ASSERT_EQ(t.create(url.c_str(), "POST", 1000, nullptr), 0);
    ASSERT_EQ(body.setRequestHeader(t), 0);
    EXPECT_EQ(body.sendRequest(t), c.rc);
  }
  EXPECT_EQ(outside.Changes(), "");
}

TEST(HttpProgress, Rules) {
  Recorder p;
  p.setTotal(10);
  EXPECT_TRUE(p.calls.empty());
  p.setSize(11);  // above the total: ignored
  p.setSize(0);   // unchanged
  EXPECT_TRUE(p.calls.empty());
  p.setSize(8);
  p.appnedSize(0);
  p.appnedSize(5);  // past the total: stops there, once
  p.appnedSize(5);
  p.notify();
  EXPECT_EQ(p.calls, (std::vector<std::pair<uint64_t, uint64_t>>{{8, 10}, {10, 10}, {10, 10}}));
  // 64-bit counts: past 4 GiB nothing wraps.
  Recorder big;
  big.setTotal(uint64_t(6) << 30);
  big.appnedSize(uint64_t(5) << 30);
  big.appnedSize(UINT64_MAX);
  EXPECT_EQ(big.calls,
            (std::vector<std::pair<uint64_t, uint64_t>>{{uint64_t(5) << 30, uint64_t(6) << 30},
                                                        {uint64_t(6) << 30, uint64_t(6) << 30}}));
}

}  // namespace
