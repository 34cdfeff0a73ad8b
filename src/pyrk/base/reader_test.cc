// The byte readers: local files (offsets, positioned reads, a file that stays busy), and HTTP
// sources against nginx and the fault server of tests/support (ranges, servers that ignore or
// misstate them, chunked and gzip bodies, cut and stalled answers, cancellation).
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mox/cancel.h"
#include "pyrk/base/http_test_support.h"
#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_http_reader.h"
#include "pyrk/base/obr_reader.h"
#include "pyrk/base/obr_result.h"
#include "ssl/ssl_test_support.h"
#include "tests/support/scripted_server.h"
#include "tests/support/syscall_fault.h"

namespace {

using obr::ObrFileReader;
using obr::ObrHttpReader;
using obr::obrstring;

constexpr int32_t kNoEntry = int32_t(0x80020002u);
constexpr int32_t kAgain = int32_t(0x80020023u);
constexpr int32_t kCutShort = kQuvHttpErrorBadResponse;

struct Flag : mox::common::cancel_obj::CancelObj {
  std::atomic<bool> set{false};
  bool IsCanceled() const override { return set.load(); }
};

// Reads to the end (or the first error) in pieces of `piece` bytes.
struct Drained {
  std::string bytes;
  int rc = 0;
};
Drained Drain(obr::ObrReader& r, size_t piece = 65536) {
  Drained d;
  std::string buf(piece, '\0');
  for (;;) {
    uint64_t n = 0;
    d.rc = r.read(buf.data(), buf.size(), &n);
    if (d.rc < 0 || n == 0) return d;
    d.bytes.append(buf.data(), size_t(n));
  }
}

// ---------------------------------------------------------------------------------------------
// Files.

class FileReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
    root_.WriteFile("/data/four", "abcd");
  }
  void TearDown() override {
    obr::ObrHeap::term();
    platform::clock::Reset();
  }
  quvtest::TempRoot root_;
};

TEST_F(FileReaderTest, OpenAtOffsets) {
  struct Case {
    int64_t offset;
    const char* first;
  } cases[] = {{0, "abcd"}, {-5, "abcd"}, {2, "cd"}, {10, ""}};
  for (const Case& c : cases) {
    ObrFileReader r(nullptr);
    ASSERT_EQ(r.open("/data/four", c.offset), 0) << c.offset;
    EXPECT_EQ(Drain(r).bytes, c.first) << c.offset;
  }
  ObrFileReader r(nullptr);
  EXPECT_EQ(r.open(nullptr, 0), obr::kObrErrInvalidArgument);
  EXPECT_EQ(r.open("/data/missing"), kNoEntry);
  EXPECT_EQ(r.path(), "");
  EXPECT_EQ(r.SetFullSpeed(), obr::kObrErrNotSupported);
  EXPECT_EQ(r.SetDefaultSpeed(), obr::kObrErrNotSupported);
  // The opening constructor stays closed, unreported, on a missing file.
  ObrFileReader missing("/data/missing", nullptr);
  EXPECT_EQ(missing.fd(), -1);
}

TEST_F(FileReaderTest, PositionsLengthsAndReopening) {
  ObrFileReader r("/data/four", nullptr);
  ASSERT_GE(r.fd(), 0);
  uint64_t length = 0;
  EXPECT_EQ(r.getLength(&length), 0);
  EXPECT_EQ(length, 4u);
  char buf[8];
  uint64_t n = 0;
  // A positioned read leaves the file position alone.
  EXPECT_EQ(r.readOffset(buf, 2, 2, &n), 0);
  EXPECT_EQ(std::string(buf, n), "cd");
  EXPECT_EQ(r.read(buf, 1, &n), 0);
  EXPECT_EQ(std::string(buf, n), "a");
  struct Seek {
    int64_t offset;
    int whence;
    int64_t position;
  } seeks[] = {{1, 1, 2}, {-1, 2, 3}, {0, 0, 0}, {4, 0, 4}};
  for (const Seek& s : seeks) {
    int64_t at = -1;
    EXPECT_EQ(r.seek(s.offset, s.whence, &at), 0);
    EXPECT_EQ(at, s.position);
  }
  EXPECT_TRUE(r.isEof());
  EXPECT_EQ(r.seek(-10, 0, nullptr), int32_t(0x80020016u));  // EINVAL
  EXPECT_EQ(r.seek(1, 0, nullptr), 0);
  EXPECT_FALSE(r.isEof());

  // A closed reader opens its stored path again, from the start.
  int fd = r.fd();
  ::close(fd);  // the reader's descriptor goes away underneath
  r.reopen();
  EXPECT_EQ(r.read(buf, 8, &n), 0);
  EXPECT_EQ(std::string(buf, n), "abcd");
  // After close there is no path: the kernel's error for an empty one.
  r.close();
  EXPECT_FALSE(r.isEof());
  EXPECT_EQ(r.readOffset(buf, 1, 0, &n), kNoEntry);
  EXPECT_EQ(r.read(buf, 1, &n), kNoEntry);
  EXPECT_LT(r.getLength(&length), 0);
  obr::ObrBuffer buffer;
  ASSERT_EQ(buffer.resize(3), 0);
  ASSERT_EQ(r.open("/data/four"), 0);
  EXPECT_EQ(r.readOffset(buffer, 1, &n), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.begin()), n), "bcd");
}

// A file that stays temporarily unavailable: 60 attempts 100 ms apart on the daemon's clock,
// then the kernel's error. The busy file is a seccomp filter on pread, so it runs in a child.
void BusyFileChild() {
  ObrFileReader r("/data/four", nullptr);
  if (r.fd() < 0) _exit(2);
  if (!quvtest::FailSyscallFrom(__NR_pread64, r.fd(), EAGAIN)) _exit(3);
  platform::clock::SetScale(1000);
  uint64_t sleeps = platform::clock::SleepCount();
  int64_t start = platform::clock::MonotonicUs();
  char buf[4];
  uint64_t n = 7;
  int rc = r.readOffset(buf, 4, 0, &n);
  int64_t elapsed = platform::clock::MonotonicUs() - start;
  if (rc != kAgain) _exit(4);
  if (platform::clock::SleepCount() - sleeps != 60) _exit(5);
  if (elapsed < 6000000) _exit(6);
  if (n != 7) _exit(7);
  if (r.fd() < 0) _exit(8);  // reopened before each new attempt, still open
  _exit(0);
}

TEST_F(FileReaderTest, BusyFileIsRetriedThenFails) {
  if (!quvtest::CanFailSyscalls()) GTEST_SKIP() << "seccomp filters are not available";
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(BusyFileChild(), testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------------
// HTTP against nginx.

class HttpReaderTest : public httplayertest::StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    if (HasFatalFailure()) return;
    data_ = httplayertest::Pattern(300000);
    ASSERT_TRUE(
        nginx_.StartNginx("access_log ranges.log ranges;\n"
                          "location /norange/ { max_ranges 0; }",
                          "log_format ranges '$request_method $uri $http_range $status';"))
        << nginx_.why();
    nginx_.WriteFile("www/data.bin", data_);
    nginx_.WriteFile("www/norange/data.bin", data_);
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(nginx_.port()) + path;
  }
  // The requests nginx has logged: "<method> <uri> <Range or -> <status>".
  std::vector<std::string> Log() {
    std::vector<std::string> out;
    // nginx writes each line as the request ends; give it a moment to reach the file.
    for (int i = 0; i < 50; ++i) {
      std::istringstream in(quvtest::ReadHostFile(nginx_.dir() + "/ranges.log"));
      out.clear();
      for (std::string line; std::getline(in, line);) out.push_back(line);
      if (out.size() >= expected_lines_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return out;
  }

  std::string data_;
  quvtest::Peer nginx_;
  size_t expected_lines_ = 0;
};

TEST_F(HttpReaderTest, SchemesAreCheckedBeforeAnyWait) {
  quvtest::SetNetCtlState(0);  // a wait would never end
  ObrHttpReader r(nullptr);
  for (const char* url : {"ftp://127.0.0.1/data.bin", "HTTP://127.0.0.1/data.bin", "", "http:/x"})
    EXPECT_EQ(r.open(url, 0), obr::kObrErrInvalidArgument) << url;
  EXPECT_EQ(r.open(nullptr), obr::kObrErrInvalidArgument);
  EXPECT_EQ(quvtest::NetCtlQueries(), 0);
}

TEST_F(HttpReaderTest, RangesFromTheOffset) {
  struct Case {
    int64_t offset;
    const char* range;
  } cases[] = {{0, "-"}, {-3, "-"}, {1000, "bytes=1000-"}, {299999, "bytes=299999-"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    ObrHttpReader r(nullptr);
    ASSERT_EQ(r.open(Url("/data.bin").c_str(), c.offset), 0);
    int64_t from = std::max<int64_t>(c.offset, 0);
    EXPECT_EQ(r.position(), from);
    uint64_t length = 0;
    EXPECT_EQ(r.getLength(&length), 0);
    EXPECT_EQ(length, data_.size());  // counted from the resource's start
    EXPECT_FALSE(r.isEof());
    Drained d = Drain(r, 4096);
    EXPECT_EQ(d.rc, 0);
    EXPECT_TRUE(d.bytes == data_.substr(size_t(from)));
    EXPECT_TRUE(r.isEof());
    EXPECT_EQ(r.position(), int64_t(data_.size()));
    // A read at the end delivers 0 and leaves the position.
    char b;
    uint64_t n = 5;
    EXPECT_EQ(r.read(&b, 1, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(r.position(), int64_t(data_.size()));
    expected_lines_++;
    EXPECT_EQ(Log().back(),
              std::string("GET /data.bin ") + c.range + (c.offset > 0 ? " 206" : " 200"));
  }
  // Beyond the end: nginx answers 416, which is refused; the Range sent carries all 64 bits.
  ObrHttpReader r(nullptr);
  EXPECT_EQ(r.open(Url("/data.bin").c_str(), 5000000000), obr::kObrErrHttpStatus);
  expected_lines_++;
  EXPECT_EQ(Log().back(), "GET /data.bin bytes=5000000000- 416");
  EXPECT_EQ(r.open(Url("/missing.bin").c_str(), 0), obr::kObrErrHttpStatus);
}

// At the resource's very end there is nothing left: nginx's 416 naming that length is an empty
// answer (reads give 0 at once); a 416 that names another length is refused.
TEST_F(HttpReaderTest, OpenAtTheEndDeliversNothing) {
  ObrHttpReader r(nullptr);
  ASSERT_EQ(r.open(Url("/data.bin").c_str(), int64_t(data_.size())), 0);
  expected_lines_ = 1;
  EXPECT_EQ(Log().back(), "GET /data.bin bytes=300000- 416");
  EXPECT_TRUE(r.isEof());
  uint64_t length = 0;
  EXPECT_EQ(r.getLength(&length), 0);
  EXPECT_EQ(length, data_.size());
  char b[16];
  uint64_t n = 5;
  EXPECT_EQ(r.read(b, sizeof b, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(r.position(), int64_t(data_.size()));
  EXPECT_EQ(r.open(Url("/data.bin").c_str(), int64_t(data_.size()) + 1), obr::kObrErrHttpStatus);
}

// The validator of an answer is its strong ETag (nginx's); with one set, a resume
// sends it as If-Range. When it still matches nginx answers 206 from the offset; when the file
// changed, 200, and the reader delivers the new file from its first byte (position 0).
TEST_F(HttpReaderTest, IfRangeResumesOrStartsOver) {
  ObrHttpReader first(nullptr);
  ASSERT_EQ(first.open(Url("/data.bin").c_str(), 0), 0);
  obr::obrstring etag;
  ASSERT_EQ(first.getValidator(etag), 0);
  ASSERT_GE(etag.size(), 2u);
  EXPECT_EQ(etag.front(), '"');
  first.close();

  ObrHttpReader same(nullptr);
  ASSERT_EQ(same.setIfRange(etag.c_str()), 0);
  ASSERT_EQ(same.open(Url("/data.bin").c_str(), 1000), 0);
  EXPECT_EQ(same.position(), 1000);
  Drained d = Drain(same, 65536);
  EXPECT_TRUE(d.bytes == data_.substr(1000));
  same.close();

  ObrHttpReader changed(nullptr);
  ASSERT_EQ(changed.setIfRange("\"not-it\""), 0);
  ASSERT_EQ(changed.open(Url("/data.bin").c_str(), 1000), 0);
  EXPECT_EQ(changed.position(), 0);
  d = Drain(changed, 65536);
  EXPECT_TRUE(d.bytes == data_);
  changed.close();

  // Without a validator a 200 still has its first bytes dropped; a fresh open sends no If-Range.
  ObrHttpReader plain(nullptr);
  ASSERT_EQ(plain.setIfRange(nullptr), 0);
  ASSERT_EQ(plain.open(Url("/norange/data.bin").c_str(), 1000), 0);
  EXPECT_EQ(plain.position(), 1000);
}

TEST(ContentRangeTest, Forms) {
  struct Case {
    const char* value;
    bool ok;
    int64_t first = 0, last = 0, complete = 0;
  } cases[] = {
      {"bytes 0-9/10", true, 0, 9, 10},
      {"bytes\t5-9/*", true, 5, 9, -1},
      {"bytes  100-199/1000 ", true, 100, 199, 1000},
      {"bytes 9223372036854775806-9223372036854775806/9223372036854775807", true,
       9223372036854775806, 9223372036854775806, 9223372036854775807},
      {"bytes 0-9/9", false},   // past the complete length
      {"bytes 5-4/10", false},  // backwards
      {"bytes 0-9", false},     // no complete length
      {"bytes */10", false},    // an unsatisfied range
      {"bytes 0-9/10x", false},
      {"items 0-9/10", false},
      {"bytes 0-9223372036854775808/*", false},  // beyond 63 bits
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    int64_t first = -7, last = -7, complete = -7;
    EXPECT_EQ(ObrHttpReader::parseContentRange(c.value, first, last, complete), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(last, c.last);
    EXPECT_EQ(complete, c.complete);
  }
  int64_t a, b, t;
  EXPECT_FALSE(ObrHttpReader::parseContentRange(nullptr, a, b, t));
}

TEST_F(HttpReaderTest, AServerIgnoringRangeStillDeliversFromTheOffset) {
  ObrHttpReader r(nullptr);
  ASSERT_EQ(r.open(Url("/norange/data.bin").c_str(), 123457), 0);
  expected_lines_ = 1;
  EXPECT_EQ(Log().back(), "GET /norange/data.bin bytes=123457- 200");
  EXPECT_EQ(r.position(), 123457);
  uint64_t length = 0;
  EXPECT_EQ(r.getLength(&length), 0);
  EXPECT_EQ(length, data_.size());
  Drained d = Drain(r);
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.bytes.size(), data_.size() - 123457);
  EXPECT_TRUE(d.bytes == data_.substr(123457));
  EXPECT_TRUE(r.isEof());
}

TEST_F(HttpReaderTest, ReadOffsetAndSeekRequestOnlyForAJump) {
  ObrHttpReader r(nullptr);
  ASSERT_EQ(r.open(Url("/data.bin").c_str(), 0), 0);
  std::string buf(1000, '\0');
  uint64_t n = 0;
  ASSERT_EQ(r.readOffset(buf.data(), 1000, 0, &n), 0);
  ASSERT_GT(n, 0u);
  EXPECT_TRUE(buf.substr(0, n) == data_.substr(0, n));
  int64_t at = r.position();
  ASSERT_EQ(r.readOffset(buf.data(), 1000, at, &n), 0);  // goes on: no request
  EXPECT_TRUE(buf.substr(0, n) == data_.substr(size_t(at), n));
  // A seek that would report a position, or counts from elsewhere, is refused and keeps the
  // request going.
  int64_t pos = 0;
  EXPECT_EQ(r.seek(0, 0, &pos), obr::kObrErrNotSupported);
  EXPECT_EQ(r.seek(10, 1, nullptr), obr::kObrErrInvalidArgument);
  EXPECT_EQ(r.seek(10, 2, nullptr), obr::kObrErrInvalidArgument);
  at = r.position();
  ASSERT_EQ(r.read(buf.data(), 1000, &n), 0);
  EXPECT_TRUE(buf.substr(0, n) == data_.substr(size_t(at), n));
  expected_lines_ = 1;
  EXPECT_EQ(Log().size(), 1u);

  ASSERT_EQ(r.readOffset(buf.data(), 1000, 5000, &n), 0);  // a jump: a new request
  EXPECT_TRUE(buf.substr(0, n) == data_.substr(5000, n));
  ASSERT_EQ(r.seek(70000, 0, nullptr), 0);
  ASSERT_EQ(r.read(buf.data(), 1000, &n), 0);
  EXPECT_TRUE(buf.substr(0, n) == data_.substr(70000, n));
  expected_lines_ = 3;
  std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], "GET /data.bin bytes=5000- 206");
  EXPECT_EQ(log[2], "GET /data.bin bytes=70000- 206");

  // After close there is no URL to go back to.
  r.close();
  EXPECT_EQ(r.readOffset(buf.data(), 10, 0, &n), obr::kObrErrInvalidArgument);
  EXPECT_EQ(r.seek(0, 0, nullptr), obr::kObrErrInvalidArgument);
  // After a failed status the URL stays, and a reopen asks again at the new offset.
  EXPECT_EQ(r.open(Url("/gone.bin").c_str(), 0), obr::kObrErrHttpStatus);
  EXPECT_EQ(r.readOffset(buf.data(), 10, 7, &n), obr::kObrErrHttpStatus);
  expected_lines_ = 5;
  log = Log();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[4], "GET /gone.bin bytes=7- 404");
  // The speed hints record -1 and apply nothing.
  EXPECT_EQ(r.SetFullSpeed(), 0);
  EXPECT_EQ(r.transaction().priority(), -1);
  EXPECT_EQ(r.transaction().policy(), -1);
}

TEST_F(HttpReaderTest, CancelledBeforeTheRequest) {
  Flag cancel;
  cancel.set = true;
  ObrHttpReader r(&cancel);
  EXPECT_EQ(r.open(Url("/data.bin").c_str(), 0), obr::kObrErrCanceled);
  EXPECT_EQ(r.checkUserCancelled(), obr::kObrErrCanceled);
  expected_lines_ = 0;
  EXPECT_TRUE(Log().empty());
}

// HTTPS: the service's TLS context trusts the device's built-in CA list, here the test CA only.
// A server under that CA is read like any other, from an offset too; one under a CA the list
// does not hold is refused at the handshake, with the TLS library's reason.
TEST_F(HttpReaderTest, HttpsTrustsTheBuiltInCaListOnly) {
  ASSERT_TRUE(ssl_test::Certs().ok) << ssl_test::Certs().error;
  ssl_test::InstallCaList(root_, {{1, 0x01, "ca"}});
  const quvtest::TestCerts& certs = ssl_test::Certs();
  quvtest::Peer good, unknown;
  ASSERT_TRUE(good.StartNginx("", "", certs.Path("server-chain.pem"), certs.Path("server.key")))
      << good.why();
  ASSERT_TRUE(
      unknown.StartNginx("", "", certs.Path("untrusted-chain.pem"), certs.Path("untrusted.key")))
      << unknown.why();
  good.WriteFile("www/data.bin", data_);
  unknown.WriteFile("www/data.bin", data_);

  ObrHttpReader r(nullptr);
  std::string url = "https://localhost:" + std::to_string(good.port()) + "/data.bin";
  ASSERT_EQ(r.open(url.c_str(), 0), 0);
  Drained d = Drain(r, 65536);
  EXPECT_EQ(d.rc, 0);
  EXPECT_TRUE(d.bytes == data_);
  ASSERT_EQ(r.open(url.c_str(), 200001), 0);
  d = Drain(r, 65536);
  EXPECT_EQ(d.rc, 0);
  EXPECT_TRUE(d.bytes == data_.substr(200001));

  url = "https://localhost:" + std::to_string(unknown.port()) + "/data.bin";
  EXPECT_EQ(r.open(url.c_str(), 0), kQuvSslErrorVerifyNoTrustedRoot);
}

// A 206 whose range would take the end past the largest position there is: no answer to the
// request; one ending at that position is taken.
TEST_F(HttpReaderTest, APartialAnswerEndingBeyondSixtyFourBitsIsRefused) {
  struct Case {
    const char* last;
    const char* length;
    int result;
    uint64_t end;
  } cases[] = {
      {"9223372036854775807", "9223372036854775807", obr::kObrErrHttpStatus, 0},
      {"9223372036854775806", "9223372036854775806", 0, 9223372036854775807ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    quvtest::ScriptedServer server;
    server.Add(quvtest::Script()
                   .ReadRequest()
                   .Send(std::string("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1-") +
                         c.last + "/*\r\nContent-Length: " + c.length + "\r\n\r\nabc")
                   .Close());
    ASSERT_TRUE(server.Start());
    ObrHttpReader r(nullptr);
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/data.bin";
    EXPECT_EQ(r.open(url.c_str(), 1), c.result);
    uint64_t length = 0;
    EXPECT_EQ(r.getLength(&length), c.result == 0 ? 0 : obr::kObrErrNoContentLength);
    EXPECT_EQ(length, c.end);
    ASSERT_TRUE(server.WaitDone(1));
    EXPECT_NE(server.Received(0).find("\r\nRange: bytes=1-\r\n"), std::string::npos);
  }
}

// Only a strong validator may go into If-Range: a strong ETag; without any ETag, a Last-Modified
// at least 60 s before the answer's Date. A weak ETag rules the date out too.
TEST_F(HttpReaderTest, OnlyStrongValidatorsAreHandedOut) {
  constexpr const char* kDate = "Date: Sun, 13 Sep 2020 12:27:40 GMT\r\n";
  struct Case {
    const char* what;
    std::string fields;
    const char* validator;
  } cases[] = {
      {"strong ETag", "ETag: \"abc\"\r\n", "\"abc\""},
      {"strong ETag beside a date", std::string("ETag: \"abc\"\r\nLast-Modified: Sun, 13 Sep ") +
                                        "2020 12:26:40 GMT\r\n" + kDate,
       "\"abc\""},
      {"weak ETag beside an old date",
       std::string("ETag: W/\"abc\"\r\nLast-Modified: Sun, 13 Sep 2020 12:26:40 GMT\r\n") + kDate,
       ""},
      {"date 60 s before the answer",
       std::string("Last-Modified: Sun, 13 Sep 2020 12:26:40 GMT\r\n") + kDate,
       "Sun, 13 Sep 2020 12:26:40 GMT"},
      {"date 59 s before the answer",
       std::string("Last-Modified: Sun, 13 Sep 2020 12:26:41 GMT\r\n") + kDate, ""},
      {"date after the answer", std::string("Last-Modified: Mon, 14 Sep 2020 12:26:40 GMT\r\n") + kDate,
       ""},
      {"a date and no answer date", "Last-Modified: Sun, 13 Sep 2020 12:26:40 GMT\r\n", ""},
      {"an unreadable date", std::string("Last-Modified: yesterday\r\n") + kDate, ""},
      {"none", kDate, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quvtest::ScriptedServer server;
    server.Add(quvtest::Script()
                   .ReadRequest()
                   .Send("HTTP/1.1 200 OK\r\n" + c.fields + "Content-Length: 3\r\n\r\nabc")
                   .Close());
    ASSERT_TRUE(server.Start());
    ObrHttpReader r(nullptr);
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v.bin";
    ASSERT_EQ(r.open(url.c_str(), 0), 0);
    obr::obrstring validator = "left over";
    EXPECT_EQ(r.getValidator(validator), 0);
    EXPECT_EQ(std::string(validator.c_str()), c.validator);
    EXPECT_EQ(ObrHttpReader::isStrongValidator(validator.c_str()), *c.validator != '\0');
  }
  EXPECT_FALSE(ObrHttpReader::isStrongValidator("W/\"abc\""));
  EXPECT_FALSE(ObrHttpReader::isStrongValidator(nullptr));
}

// The service's clients take no answer without a status line for a file's bytes.
TEST_F(HttpReaderTest, AnAnswerWithoutAStatusLineIsRefused) {
  quvtest::ScriptedServer server;
  server.Add(quvtest::Script().ReadRequest().Send("FOO\r\n\r\n0123456789").Close());
  ASSERT_TRUE(server.Start());
  ObrHttpReader r(nullptr);
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v.bin";
  EXPECT_EQ(r.open(url.c_str(), 0), kQuvHttpErrorMalformedHeader);
}

// ---------------------------------------------------------------------------------------------
// HTTP against the fault server.

class FaultServerTest : public httplayertest::StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    if (HasFatalFailure()) return;
    data_ = httplayertest::Pattern(300000);
    root_.WriteFile("/data.bin", data_);
    ASSERT_TRUE(faults_.StartPython("http_faults.py", {"--file", root_.Path("/data.bin")}))
        << faults_.why();
  }
  std::string FaultUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(faults_.port()) + path;
  }
  std::string data_;
  quvtest::Peer faults_;
};

TEST_F(FaultServerTest, WrongContentRangeIsRefused) {
  ObrHttpReader r(nullptr);
  EXPECT_EQ(r.open(FaultUrl("/wrong-range").c_str(), 1000), obr::kObrErrHttpStatus);
  // The right start in another unit ("items 1000-...") is no byte range either.
  EXPECT_EQ(r.open(FaultUrl("/items-range").c_str(), 1000), obr::kObrErrHttpStatus);
  // The same server's right answer is taken.
  ASSERT_EQ(r.open(FaultUrl("/file").c_str(), 1000), 0);
  EXPECT_TRUE(Drain(r).bytes == data_.substr(1000));
  EXPECT_EQ(httplayertest::Requests(faults_),
            (std::vector<std::string>{"GET /wrong-range range=bytes=1000-",
                                      "GET /items-range range=bytes=1000-",
                                      "GET /file range=bytes=1000-"}));
}

TEST_F(FaultServerTest, AWholeBodyEndingBeforeTheOffsetIsRefused) {
  ObrHttpReader r(nullptr);
  // A 200 with a length below the offset, and a gzip body (no length) that ends before it.
  EXPECT_EQ(r.open(FaultUrl("/ignore-range").c_str(), 300001), obr::kObrErrHttpStatus);
  EXPECT_EQ(r.open(FaultUrl("/gzip").c_str(), 300001), obr::kObrErrHttpStatus);
  // Within the body, the gzip answer is read from the offset on.
  ASSERT_EQ(r.open(FaultUrl("/gzip").c_str(), 250000), 0);
  Drained d = Drain(r);
  EXPECT_EQ(d.rc, 0);
  EXPECT_TRUE(d.bytes == data_.substr(250000));
}

TEST_F(FaultServerTest, BodiesWithoutALength) {
  for (const char* path : {"/chunked", "/gzip"}) {
    SCOPED_TRACE(path);
    ObrHttpReader r(nullptr);
    ASSERT_EQ(r.open(FaultUrl(path).c_str(), 0), 0);
    uint64_t length = 77;
    EXPECT_EQ(r.getLength(&length), obr::kObrErrNoContentLength);
    EXPECT_EQ(length, 77u);
    EXPECT_EQ(r.getContentLength(), UINT64_MAX);
    EXPECT_FALSE(r.isEof());
    Drained d = Drain(r, 3000);
    EXPECT_EQ(d.rc, 0);
    EXPECT_TRUE(d.bytes == data_);
    EXPECT_FALSE(r.isEof());
  }
  // A chunked 206 is aligned like any other.
  ObrHttpReader r(nullptr);
  ASSERT_EQ(r.open(FaultUrl("/chunked").c_str(), 4321), 0);
  EXPECT_TRUE(Drain(r).bytes == data_.substr(4321));
}

TEST_F(FaultServerTest, AnAnswerCutShortFailsTheRead) {
  ObrHttpReader r(nullptr);
  ASSERT_EQ(r.open(FaultUrl("/close-after-70000").c_str(), 1000), 0);
  Drained d = Drain(r);
  EXPECT_EQ(d.rc, kCutShort);
  EXPECT_TRUE(d.bytes == data_.substr(1000, 70000));
  EXPECT_EQ(r.position(), 71000);
}

// A cancel object that takes no watches (the base's) fires none in the daemon: a stalled read
// ends at the 30 s receive time-out even when the object says cancelled, and the failure is
// answered as the cancellation. (The acts' own object aborts the read at once: resume_test.)
TEST_F(FaultServerTest, AStalledReadEndsAtTheTimeOut) {
  Flag cancel;
  ObrHttpReader r(&cancel);
  ASSERT_EQ(r.open(FaultUrl("/stall-after-1000").c_str(), 0), 0);
  // The HTTP client fills a read unless the body ends: ask for exactly what was sent.
  std::string buf(1000, '\0');
  uint64_t n = 0;
  ASSERT_EQ(r.read(buf.data(), buf.size(), &n), 0);
  ASSERT_EQ(n, 1000u);
  EXPECT_TRUE(buf == data_.substr(0, 1000));
  cancel.set = true;
  std::atomic<int> rc{1};
  int64_t start = platform::clock::MonotonicUs();
  std::thread reader([&] {
    uint64_t n = 0;
    rc = r.read(buf.data(), buf.size(), &n);
  });
  // Move the daemon's clock until the read gives up (a real-time bound keeps a fault from
  // hanging the test).
  for (int i = 0; i < 4000 && rc.load() == 1; ++i) {
    platform::clock::Advance(500000);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reader.join();
  EXPECT_EQ(rc.load(), obr::kObrErrCanceled);
  EXPECT_GE(platform::clock::MonotonicUs() - start, 30000000);
}

}  // namespace
