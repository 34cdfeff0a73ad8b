// The YouTube back end against a scripted upload server over TLS: the upload client's requests
// and answers, the storage and its folder, whole uploads, suspended uploads saved, rebuilt and
// resumed, and what is refused before anything is sent.
#include "storage/youtube/youtube.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "json/json.h"
#include "json/result.h"
#include "platform/settings.h"
#include "ssl/ssl_test_support.h"
#include "storage/facebook/facebook_test_support.h"
#include "storage/local_storage.h"
#include "storage/storage_manager.h"
#include "storage/storage_result.h"
#include "storage/storage_test_support.h"
#include "storage/youtube/upload_answer.h"
#include "storage/youtube/youtube_api.h"
#include "tests/support/log_capture.h"
#include "tests/support/youtube_server.h"

namespace {

using fbtest::Field;
using fbtest::S;
using fbtest::Str;
namespace as = AbstractStorage;
namespace mrw = quvMetadataReaderWriter;

// TearDown checks that this token never reaches the log; the requests must carry it as the Bearer
// credential.
constexpr char kToken[] = "ya29.made-up-token-5c1e";
// The path both of the location POST and of the PUTs, whose location URLs differ only in the
// upload_id query.
constexpr char kLocationPath[] = "/upload/youtube/v3/videos";

// Byte i is (i*13+5) mod 256, so the video starts with 5, 18, 31, and a cut or shift shows up in
// the received bytes.
std::string VideoBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i * 13 + 5);  // NULs included
  return s;
}

// The JSON writer's form of a text without quotes or controls: every '/' escaped.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

// The Facebook fixture's root, test CA, JSON library and manager, with an upload server instead.
class YoutubeTest : public fbtest::FacebookTest {
 protected:
  // The upload server must be running before the settings name its host, and every test below
  // starts with that host configured.
  void SetUp() override {
    fbtest::FacebookTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(yt_.Start()) << yt_.error();
    WriteSettings(true);
  }
  // The log check runs for every test, refusals included, so no path may print the token.
  void TearDown() override {
    EXPECT_EQ(log_.Text().find(kToken), std::string::npos) << "the token was printed";
    fbtest::FacebookTest::TearDown();
  }
  // false writes an empty file, leaving no upload host configured at all.
  void WriteSettings(bool host) {  // hides the Facebook hosts' own
    root_.WriteFile("/etc/yolcore.conf",
                    host ? "storage_youtube_upload_host = " + yt_.host() + "\n" : "", 0600);
    platform::settings::Reload();
  }
  void Give(as::Item* item, const std::vector<Field>& fields) {
    mrw::Metadata md;
    fbtest::Fill(&md, fields);
    ASSERT_EQ(item->SetMetadata(&md), 0);
  }
  // The fields in `more` come after the defaults. As WholeUpload shows with video/quicktime, a
  // field of the same name then takes the place of the default.
  std::shared_ptr<as::Content> NewUpload(long long size, std::vector<Field> more = {}) {
    std::shared_ptr<as::Content> content;
    EXPECT_EQ(as::YoutubeFolder(S("youtube:/me")).NewContent(S("any"), &content), 0);
    std::vector<Field> fields = {
        {"access_token", kToken}, {"content_type", "video/mp4"}, {"filesize", size}, {"title", "T"},
        {"description", "d"},     {"yt:categoryid", "22"},       {"yt:keyword", "k"}};
    fields.insert(fields.end(), more.begin(), more.end());
    Give(content.get(), fields);
    return content;
  }
  // Writes bytes [from, to) of `video` in pieces of `piece`.
  static void WriteRange(as::Content* c, const std::string& video, size_t from, size_t to,
                         size_t piece = 300) {
    // The last piece is shorter: bytes 0 to 1000 in pieces of 300 go as 300, 300, 300 and 100.
    for (size_t at = from; at < to; at += piece) {
      int n = int(std::min(piece, to - at)), written = -1;
      ASSERT_EQ(c->Write(video.data() + at, n, &written), 0) << at;
      ASSERT_EQ(written, n);
    }
  }
  std::string Bearer() const { return std::string("Bearer ") + kToken; }

  quvtest::YoutubeServer yt_;
  quvtest::LogCapture log_;
};

// The scripted server as Debian's curl sees it: the location answer and a 308 with its Range.
TEST_F(YoutubeTest, UploadServerAnswersCurl) {
  // Answers are queued and served in order of the requests: first the location, then the 308 with
  // its Range.
  yt_.AnswerLocation(yt_.Location("s1"));
  yt_.AnswerIncomplete("bytes=0-99");
  // curl talks to the server directly, with the test CA, so the scripted answers are checked apart
  // from the client.
  std::string base =
      "curl -s -i --max-time 10 --cacert '" + ssl_test::Certs().Path("ca.pem") + "' ";
  std::string first =
      quvtest::Capture(base + "-d '{}' 'https://" + yt_.host() + kLocationPath + "?x=1'");
  EXPECT_NE(first.find("HTTP/1.1 200"), std::string::npos) << first;
  EXPECT_NE(first.find("Location: " + yt_.Location("s1")), std::string::npos) << first;
  std::string second = quvtest::Capture(base + "-X PUT -H 'Content-Range: bytes */1000' -d '' '" +
                                        yt_.Location("s1") + "'");
  EXPECT_NE(second.find("HTTP/1.1 308"), std::string::npos) << second;
  EXPECT_NE(second.find("Range: bytes=0-99"), std::string::npos) << second;
  // WaitDone(n) waits until n requests have been recorded, and Request(i) then gives the i-th of
  // them.
  ASSERT_TRUE(yt_.WaitDone(2));
  EXPECT_EQ(yt_.Request(0).method, "POST");
  EXPECT_EQ(yt_.Request(0).body, "{}");
  EXPECT_EQ(yt_.Request(1).method, "PUT");
  EXPECT_EQ(yt_.Request(1).Field("Content-Range"), "bytes */1000");
  EXPECT_TRUE(yt_.Request(1).complete);
}

// ---------------------------------------------------------------------------------------------
// The upload client

TEST_F(YoutubeTest, SnippetToTheByte) {
  struct Case {
    const char* title;
    const char* description;
    const char* category;
    const char* tags;
    const char* body;
  } cases[] = {
      {"", "", "22", "",
       R"({"snippet": {"title": "","description": "","tags": [""],"categoryId":22}})"},
      {"say \"hi\"", "a\\b", "1", "one tag",
       R"({"snippet": {"title": "say \"hi\"","description": "a\\b","tags": ["one tag"],"categoryId":1}})"},
      {"l1\nl2\t\x01", "caf\xc3\xa9", "10", "x,y",
       R"({"snippet": {"title": "l1\nl2\t\u0001","description": "caf)"
       "\xc3\xa9"
       R"(","tags": ["x,y"],"categoryId":10}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // out starts as "old" to show the snippet replaces its contents and is not appended to them.
    as::string out("old");
    EXPECT_EQ(as::YoutubeAPI::createUploadParamJson(S(c.title), S(c.description), S(c.category),
                                                    S(c.tags), out),
              0);
    EXPECT_EQ(Str(out), c.body);
    // Python's json reads it back as the same texts.
    std::string script =
        "import json,sys; s=json.loads(sys.stdin.buffer.read())['snippet']; "
        "sys.stdout.buffer.write((s['title']+'|'+s['description']+'|'+"
        "s['tags'][0]+'|'+str(s['categoryId'])).encode())";
    root_.WriteFile("/snippet.json", Str(out), 0600);
    std::string back =
        quvtest::Capture("python3 -c \"" + script + "\" < '" + root_.Path("/snippet.json") + "'");
    EXPECT_EQ(back, std::string(c.title) + "|" + c.description + "|" + c.tags + "|" +
                        std::to_string(atoi(c.category)));
  }
}

TEST_F(YoutubeTest, UploadLocationAnswers) {
  std::string mine = yt_.Location("s1");
  struct Case {
    const char* what;
    int status;
    std::string headers;
    int32_t result;
    std::string location;
  } cases[] = {
      {"location", 200, "Location: " + mine + "\r\n", 0, mine},
      {"any case", 200, "location: " + mine + "\r\n", 0, mine},
      {"201", 201, "Location: " + mine + "\r\n", as::kStorageErrRequest, ""},
      {"no Location", 200, "", -1, ""},
      {"empty Location", 200, "Location: \r\n", -1, ""},
      {"other host", 200, "Location: https://elsewhere.example/upload?id=1\r\n", -1, ""},
      {"plain http", 200, "Location: http://" + yt_.host() + "/upload?id=1\r\n", -1, ""},
      {"longer port", 200, "Location: https://" + yt_.host() + "9/upload\r\n", -1, ""},
      {"user part", 200, "Location: https://" + yt_.host() + "@elsewhere/upload\r\n", -1, ""},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    yt_.Answer(c.status, c.headers, "");
    as::YoutubeAPI client;
    client.SetAccessToken(S(kToken));
    // "kept" shows that a failed request leaves the caller's location untouched.
    as::string location("kept");
    EXPECT_EQ(client.GetUploadLocation(S("video/mp4"), 1048576, S("T"), S("D"), S("22"), S("k"),
                                       location),
              c.result);
    EXPECT_EQ(Str(location), c.result == 0 ? c.location : "kept");
    // Whatever the answer, the location request leaves no open upload behind.
    EXPECT_FALSE(client.uploading()) << "no transaction held";
    ASSERT_TRUE(yt_.WaitDone(++n));
    quvtest::GraphRequest r = yt_.Request(n - 1);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, kLocationPath);
    EXPECT_EQ(r.query, "uploadType=resumable&part=snippet");
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body,
              R"({"snippet": {"title": "T","description": "D","tags": ["k"],"categoryId":22}})");
    EXPECT_EQ(r.Field("Authorization"), Bearer());
    // The size argument is announced in X-Upload-Content-Length, while the snippet goes in the
    // body.
    EXPECT_EQ(r.Field("X-Upload-Content-Length"), "1048576");
    EXPECT_EQ(r.Field("X-Upload-Content-Type"), "video/mp4");
    EXPECT_EQ(r.Field("Content-Type"), "application/json");
  }
}

TEST_F(YoutubeTest, ResumeAnswers) {
  constexpr uint32_t kLength = 1048576;
  struct Case {
    const char* what;
    int status;
    std::string range;
    int32_t result;
    int64_t offset;
  } cases[] = {
      {"half held", 308, "bytes=0-524287", 0, 524288},
      {"no Range", 308, "", 0, 0},
      {"last byte but one", 308, "bytes=0-1048574", 0, 1048575},
      {"done already", 200, "", as::kStorageErrAlready, -1},
      {"not decimal", 308, "bytes=0-52x", as::kStorageErrRequest, -1},
      {"nothing after '-'", 308, "bytes=0-", as::kStorageErrRequest, -1},
      {"over 32 bits", 308, "bytes=0-4294967296", as::kStorageErrRequest, -1},
      {"over 64 bits", 308, "bytes=0-123456789012345678901234567890", as::kStorageErrRequest, -1},
      {"whole video held", 308, "bytes=0-1048575", as::kStorageErrRequest, -1},
      {"past the end", 308, "bytes=0-2000000", as::kStorageErrRequest, -1},
  };
  std::string video = VideoBytes(kLength);
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.status == 308) {
      yt_.AnswerIncomplete(c.range);
    } else {
      yt_.Answer(c.status, "", R"({"id":"x"})");
    }
    // A video answer is queued only for the cases whose resumed PUT is then finished.
    if (c.result == 0) yt_.AnswerVideo("v");
    as::YoutubeAPI client;
    client.SetAccessToken(S(kToken));
    // 77 shows that every answer overwrites the offset, and a 200 sets it to -1.
    int64_t offset = 77;
    EXPECT_EQ(client.Resume(S(yt_.Location("s1")), offset, kLength), c.result);
    ASSERT_TRUE(yt_.WaitDone(++n));
    quvtest::GraphRequest query = yt_.Request(n - 1);
    EXPECT_EQ(query.method, "PUT");
    EXPECT_EQ(query.path, kLocationPath);
    EXPECT_EQ(query.query, "uploadType=resumable&upload_id=s1");
    EXPECT_EQ(query.Field("Content-Range"), "bytes */1048576");
    EXPECT_EQ(query.Field("Content-Length"), "0");
    EXPECT_EQ(query.Field("Authorization"), Bearer());
    EXPECT_TRUE(query.complete);
    if (c.result != 0) {
      if (c.status == 200) {
        EXPECT_EQ(offset, -1);
      }
      // No failed resume leaves a transaction open, so nothing more is sent.
      EXPECT_FALSE(client.uploading());
      continue;
    }
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(client.sentBytes(), uint32_t(c.offset));
    ASSERT_TRUE(client.uploading());
    // The rest of the video is sent from the server's byte on, such as 524288 bytes in the "half
    // held" case.
    ASSERT_EQ(client.SendContent(video.data() + offset, int(kLength - offset)), 0);
    int status = 0;
    as::string body;
    ASSERT_EQ(client.Finish(status, body), 0);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(Str(body), R"({"id":"v"})");
    ASSERT_TRUE(yt_.WaitDone(++n));
    quvtest::GraphRequest put = yt_.Request(n - 1);
    EXPECT_EQ(put.method, "PUT");
    // For offset 524288, the range is "bytes 524288-1048575/1048576" with a Content-Length of
    // 524288.
    EXPECT_EQ(put.Field("Content-Range"), "bytes " + std::to_string(c.offset) + "-1048575/1048576");
    EXPECT_EQ(put.Field("Content-Length"), std::to_string(kLength - c.offset));
    EXPECT_EQ(put.Field("Content-Type"), "video/mp4");
    EXPECT_EQ(put.body_sha256, quvtest::GraphServer::Sha256(video.substr(size_t(c.offset))));
  }
  // Each failed case made only its query; each successful one made the query and one PUT.
  EXPECT_EQ(yt_.Accepted(), n) << "nothing more was sent";
}

TEST_F(YoutubeTest, ClientCallsOutOfOrder) {
  as::YoutubeAPI client;
  int status = 0;
  as::string body;
  // Before Start, sending and finishing fail, while suspending and ending the HTTP layer are
  // harmless.
  EXPECT_EQ(client.SendContent("x", 1), as::kStorageErrRequest);
  EXPECT_EQ(client.Finish(status, body), as::kStorageErrRequest);
  EXPECT_EQ(client.Suspend(), 0);
  EXPECT_EQ(client.termHttp(), 0);
  // The token goes to the upload host only.
  int64_t offset = 0;
  // Both refusals come before any connection, so the token never leaves for another host or for
  // plain http.
  EXPECT_EQ(client.Start(S("https://elsewhere/upload")), as::kStorageErrBadArgument);
  EXPECT_EQ(client.Resume(S("http://" + yt_.host() + "/u"), offset, 10),
            as::kStorageErrBadArgument);
  // With the host setting gone, the location request fails and the log names the missing setting.
  WriteSettings(false);
  as::string location;
  EXPECT_EQ(client.GetUploadLocation(S("video/mp4"), 10, S(""), S(""), S("1"), S(""), location),
            as::kStorageErrRequest);
  EXPECT_TRUE(log_.Contains("storage_youtube_upload_host")) << log_.Text();
  EXPECT_EQ(yt_.Accepted(), 0u);
}

// ---------------------------------------------------------------------------------------------
// The storage and its folder

TEST_F(YoutubeTest, StorageAndFolder) {
  as::StorageManager* m = as::StorageManager::GetInstance();
  ASSERT_EQ(m->Initialize(), 0);
  ASSERT_EQ(m->Load(as::kServiceYoutube), 0);
  std::shared_ptr<as::Storage> storage;
  ASSERT_EQ(m->GetStorage(S("youtube:"), &storage), 0);
  // The storage's capability mask is compared as a whole.
  EXPECT_EQ(storage->GetCapability(), 0x0180000000000000ULL);
  EXPECT_EQ(storage->GetService(), as::kServiceYoutube);
  // Each path differs from "youtube:/me" in some way, the trailing slash included, so none is
  // found.
  for (const char* path : {"youtube:/me/", "youtube:/me/x", "youtube:", "youtube:/you"}) {
    std::shared_ptr<as::Item> item;
    EXPECT_EQ(storage->GetItem(S(path), &item), as::kStorageErrNotFound) << path;
    EXPECT_EQ(storage->IsExist(S(path)), 0);
  }
  std::shared_ptr<as::Item> item;
  ASSERT_EQ(storage->GetItem(S("youtube:/me"), &item), 0);
  // The folder is found only without the slash, yet it reports its path with one.
  EXPECT_EQ(Str(item->GetPathName()), "youtube:/me/");
  EXPECT_EQ(item->GetCapability(), 0x0000001000000000ULL);
  std::shared_ptr<as::Folder> folder;
  ASSERT_EQ(storage->GetForder(S("youtube:/me"), &folder), 0);
  EXPECT_EQ(folder->Open(as::kItemAny), as::kStorageErrNotImplemented);
  std::shared_ptr<as::Folder> sub;
  EXPECT_EQ(folder->NewFolder(S("x"), &sub), as::kStorageErrNotImplemented);
  std::shared_ptr<as::Content> content;
  ASSERT_EQ(folder->NewContent(S("ignored.mp4"), &content), 0);
  // The content takes the folder's path and ignores the name it was given.
  EXPECT_EQ(Str(content->GetPathName()), "youtube:/me/");
  EXPECT_EQ(content->GetCapability(), 0x0000000000006C0AULL);
  EXPECT_EQ(content->GetService(), as::kServiceYoutube);
  int got = 0;
  EXPECT_EQ(content->Read(&got, 1, &got), as::kStorageErrNotImplemented);

  // The MIME-type list follows "content_type"; the progress before an upload is 0.
  Give(content.get(), {{"content_type", "video/mp4"}});
  ASSERT_EQ(content->GetMimeTypes().size(), 1u);
  EXPECT_EQ(content->GetMimeTypes()[0] >> 16, 4u);
  Give(content.get(), {{"content_type", "text/x-unknown"}});
  EXPECT_TRUE(content->GetMimeTypes().empty());
  mrw::Metadata md;
  // Before Open, the only field reported is the progress, and it is 0.
  ASSERT_EQ(content->ParseMetadata(nullptr, &md), 0);
  EXPECT_EQ(fbtest::FieldCount(md), 1);
  EXPECT_EQ(fbtest::Get(md, "content_length"), "0");
  EXPECT_EQ(content->ParseMetadata(nullptr, nullptr), as::kStorageErrBadArgument);
  content.reset();
  folder.reset();
  item.reset();
  storage.reset();
  EXPECT_EQ(m->Unload(as::kServiceYoutube), 0);
  EXPECT_EQ(m->Terminate(), 0);
}

// ---------------------------------------------------------------------------------------------
// Uploads

TEST_F(YoutubeTest, WholeUpload) {
  yt_.AnswerLocation(yt_.Location("s1"));
  yt_.AnswerVideo("Ab_9-z");
  const std::string video = VideoBytes(1000);
  auto c = NewUpload(1000, {{"content_type", "video/quicktime"}, {"create_time", "t0"}});
  // 0x201 is the one flag set Open accepts, write-only with create; other open modes are refused
  // in OpenRefusals.
  ASSERT_EQ(c->Open(0x201, 0644), 0);
  mrw::Metadata progress;
  ASSERT_EQ(c->ParseMetadata(nullptr, &progress), 0);
  EXPECT_EQ(fbtest::Get(progress, "content_length"), "1000");
  WriteRange(c.get(), video, 0, 1000);
  int written = -1;
  // Once the announced size has been sent, a further byte is refused and written stays 0.
  EXPECT_EQ(c->Write("x", 1, &written), as::kStorageErrBadArgument) << "past the size";
  EXPECT_EQ(written, 0);
  ASSERT_EQ(c->Close(), 0);
  EXPECT_EQ(Str(c->GetPathName()), "youtube:/me/Ab_9-z");
  // A finished content cannot start another upload.
  EXPECT_EQ(c->Open(0x201, 0), as::kStorageErrAlready);
  mrw::Metadata done;
  ASSERT_EQ(c->ParseMetadata(nullptr, &done), 0);
  // After completion, the six texts are reported, and content_url, never set, is empty.
  EXPECT_EQ(fbtest::FieldCount(done), 6);
  EXPECT_EQ(fbtest::Get(done, "title"), "T");
  EXPECT_EQ(fbtest::Get(done, "yt:categoryid"), "22");
  EXPECT_EQ(fbtest::Get(done, "yt:keyword"), "k");
  EXPECT_EQ(fbtest::Get(done, "create_time"), "t0");
  EXPECT_EQ(fbtest::Get(done, "content_url"), "");

  ASSERT_TRUE(yt_.WaitDone(2));
  EXPECT_EQ(yt_.Request(0).Field("X-Upload-Content-Type"), "video/quicktime");
  quvtest::GraphRequest put = yt_.Request(1);
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.query, "uploadType=resumable&upload_id=s1");
  EXPECT_EQ(put.Field("Authorization"), Bearer());
  EXPECT_EQ(put.Field("Content-Type"), "video/quicktime");
  // A whole upload's PUT carries no Content-Range; its Content-Length is the full size.
  EXPECT_EQ(put.Field("Content-Range"), "");
  EXPECT_EQ(put.Field("Content-Length"), "1000");
  EXPECT_EQ(put.body, video);
}

// Each failed ending leaves the path at "youtube:/me/" and the content unfinished. A 201, or an id
// that is missing, empty, numeric or holds a slash, all count as failures.
TEST_F(YoutubeTest, UploadEndings) {
  struct Case {
    const char* what;
    int status;
    const char* body;
    int32_t result;
  } cases[] = {
      {"201", 201, R"({"id":"abc"})", as::kStorageErrRequest},
      {"no id", 200, R"({"kind":"video"})", as::kStorageErrRequest},
      {"empty id", 200, R"({"id":""})", as::kStorageErrRequest},
      {"id with a slash", 200, R"({"id":"a/b"})", as::kStorageErrRequest},
      {"numeric id", 200, R"({"id":7})", as::kStorageErrRequest},
      {"not JSON", 200, "<html>", quv::Json::kResultSyntaxError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    yt_.AnswerLocation(yt_.Location("s1"));
    yt_.Answer(c.status, "", c.body);
    auto content = NewUpload(3);
    ASSERT_EQ(content->Open(0x201, 0), 0);
    int written = 0;
    ASSERT_EQ(content->Write("abc", 3, &written), 0);
    EXPECT_EQ(content->Close(), c.result);
    EXPECT_EQ(Str(content->GetPathName()), "youtube:/me/");
    EXPECT_FALSE(static_cast<as::YoutubeContent*>(content.get())->completed());
  }
  // One byte short: suspended, not finished.
  yt_.AnswerLocation(yt_.Location("s3"));
  // The server reads 2 body bytes and keeps the PUT open; WaitDone makes sure it has them before
  // Close suspends with 2 of 3 sent.
  yt_.ReadBody(2);
  auto shortOne = NewUpload(3);
  ASSERT_EQ(shortOne->Open(0x201, 0), 0);
  int two = 0;
  ASSERT_EQ(shortOne->Write("ab", 2, &two), 0);
  ASSERT_TRUE(yt_.WaitDone(yt_.Accepted()));
  EXPECT_EQ(shortOne->Close(), 0);
  EXPECT_TRUE(log_.Contains("[YOUTUBE UPLOAD] SUSPEND(2/3)\n")) << log_.Text();
  // An empty video is one PUT without a body.
  yt_.AnswerLocation(yt_.Location("s0"));
  yt_.AnswerVideo("e");
  // A 0-byte video is never short of its size, so Close goes straight to finishing the PUT.
  auto empty = NewUpload(0);
  ASSERT_EQ(empty->Open(0x201, 0), 0);
  ASSERT_EQ(empty->Close(), 0);
  EXPECT_EQ(Str(empty->GetPathName()), "youtube:/me/e");
}

// Every refusal comes before any request, so the following Write finds no transaction and fails
// with kStorageErrRequest. 0x80000000 is INT32_MAX plus one, the smallest size refused for being
// too large.
TEST_F(YoutubeTest, OpenRefusals) {
  struct Case {
    const char* what;
    std::vector<Field> fields;
    int flags;
    int32_t result;
  } cases[] = {
      {"write only", {}, 0x1, as::kStorageErrBadArgument},
      {"truncate", {}, 0x601, as::kStorageErrBadArgument},
      {"negative size", {{"filesize", -1LL}}, 0x201, as::kStorageErrBadArgument},
      {"size over 31 bits", {{"filesize", 0x80000000LL}}, 0x201, as::kStorageErrBadArgument},
      {"size over 32 bits", {{"filesize", 0x100000010LL}}, 0x201, as::kStorageErrBadArgument},
      {"no category", {{"yt:categoryid", ""}}, 0x201, as::kStorageErrBadArgument},
      {"category text", {{"yt:categoryid", "22}, \"x\": {"}}, 0x201, as::kStorageErrBadArgument},
      {"category of 11 digits",
       {{"yt:categoryid", "12345678901"}},
       0x201,
       as::kStorageErrBadArgument},
      {"negative category", {{"yt:categoryid", "-1"}}, 0x201, as::kStorageErrBadArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto content = NewUpload(10, c.fields);
    EXPECT_EQ(content->Open(c.flags, 0), c.result);
    int written = -1;
    EXPECT_EQ(content->Write("x", 1, &written), as::kStorageErrRequest);
    EXPECT_EQ(written, 0);
  }
  EXPECT_EQ(yt_.Accepted(), 0u) << "nothing sent";
  // A location answer off the upload host: the PUT (with the token) is never made.
  yt_.AnswerLocation("https://elsewhere.example/upload?id=1");
  auto content = NewUpload(10);
  EXPECT_EQ(content->Open(0x201, 0), -1);
  EXPECT_TRUE(log_.Contains("***** Open:84 GetUploadLocation Fail[-1]\n")) << log_.Text();
  ASSERT_TRUE(yt_.WaitDone(1));
  EXPECT_EQ(yt_.Accepted(), 1u);
}

// A storage heap that refuses the client's block: every operation that needs it says so.
static_assert(sizeof(as::YoutubeContent) != sizeof(as::YoutubeAPI), "only the client is refused");
// While refuse is set, only blocks of exactly the client's size are refused; everything else comes
// from malloc.
class RefusingClientAllocator : public as::MemAllocator {
 public:
  void* allocate(unsigned size, void*) override {
    return refuse && size == sizeof(as::YoutubeAPI) ? nullptr : malloc(size);
  }
  void deallocate(void* p, void*) override { free(p); }
  bool refuse = false;
};

TEST_F(YoutubeTest, NoClientNoUpload) {
  as::StorageManager::ReleaseInstance();
  RefusingClientAllocator heap;
  // The manager is rebuilt on this heap, so the constructor's client block comes from it.
  ASSERT_NE(as::StorageManager::GetInstance(heap, nullptr), nullptr);
  {
    // Refusal covers only the construction. The content is made without a client, and every later
    // call finds m_client null.
    heap.refuse = true;
    auto c = NewUpload(10);
    heap.refuse = false;
    EXPECT_EQ(c->Open(0x201, 0), as::kStorageErrNoMemory);
    int written = -1;
    EXPECT_EQ(c->Write("x", 1, &written), as::kStorageErrNoMemory);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(c->Close(), as::kStorageErrNoMemory);
    long long position = 0;
    EXPECT_EQ(c->SeekByte(0, 1, &position), as::kStorageErrNoMemory);

    // The record is valid, so the refusal below can come only from the missing client.
    root_.WriteFile("/user/r.rec", R"({"metadata":{},"service":2,"type":3})", 0600);
    std::shared_ptr<as::Item> out;
    auto source = std::make_shared<as::LocalContent>(S("/user/r.rec"));
    as::YoutubeStorage storage(S("youtube:"));
    heap.refuse = true;
    EXPECT_EQ(storage.Deserialize(source, &out), as::kStorageErrNoMemory);
    heap.refuse = false;
    EXPECT_EQ(out, nullptr);
  }
  // The items are gone: the manager over this heap goes before the heap.
  as::StorageManager::ReleaseInstance();
  EXPECT_EQ(yt_.Accepted(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Suspended uploads

class YoutubeSuspendTest : public YoutubeTest {
 protected:
  // A record target on the local back end, holding older and longer text.
  std::shared_ptr<as::Content> RecordFile() {
    root_.WriteFile("/user/upload.rec", std::string(5000, '#'), 0600);
    return std::shared_ptr<as::Content>(new as::LocalContent(S("/user/upload.rec")));
  }
  std::string RecordText() { return quvtest::ReadHostFile(root_.Path("/user/upload.rec")); }
  std::shared_ptr<as::YoutubeContent> Restore(as::YoutubeStorage& storage,
                                              const std::shared_ptr<as::Content>& source) {
    std::shared_ptr<as::Item> item;
    EXPECT_EQ(storage.Deserialize(source, &item), 0);
    auto c = std::dynamic_pointer_cast<as::YoutubeContent>(item);
    EXPECT_NE(c, nullptr);
    return c;
  }
};

// The script has three parts: the location, a PUT read for 1000 bytes and answered bytes=0-999, a
// second PUT read for 500 bytes and answered bytes=0-1499, and then the final video.
TEST_F(YoutubeSuspendTest, TwoRoundsOfSuspendSaveRestoreResume) {
  const std::string video = VideoBytes(2000);
  const std::string location = yt_.Location("s9");
  yt_.AnswerLocation(location);
  yt_.ReadBody(1000);
  yt_.AnswerIncomplete("bytes=0-999");
  yt_.ReadBody(500);
  yt_.AnswerIncomplete("bytes=0-1499");
  yt_.AnswerVideo("v1");
  as::YoutubeStorage storage(S("youtube:"));
  auto target = RecordFile();

  auto c = NewUpload(2000);
  ASSERT_EQ(c->Open(0x201, 0), 0);
  WriteRange(c.get(), video, 0, 1000);
  // A close with unread data resets the connection: the server first takes what was sent.
  ASSERT_TRUE(yt_.WaitDone(2));
  ASSERT_EQ(c->Close(), 0);
  EXPECT_TRUE(log_.Contains("[YOUTUBE UPLOAD] SUSPEND(1000/2000)\n")) << log_.Text();
  ASSERT_EQ(storage.Serialize(target, c), 0);
  // The record holds no token, its '/' characters are escaped, and it keeps the location and both
  // sizes with service 2 and type 3.
  const std::string record =
      R"({"metadata":{"content_length":2000,"content_type":"video\/mp4","description":"d",)"
      R"("filesize":2000,"title":"T","upload_location":")" +
      Escaped(location) + R"(","yt:categoryid":"22","yt:keyword":"k"},"service":2,"type":3})";
  EXPECT_EQ(RecordText(), record) << "whole, no token, no older tail";
  c.reset();

  // Round one: a fresh content from the record, with a current token.
  auto r1 = Restore(storage, target);
  ASSERT_NE(r1, nullptr);
  // A rebuilt content has no path until it finishes.
  EXPECT_EQ(Str(r1->GetPathName()), "");
  long long position = -1;
  // Seeks other than (0, current) are refused without a request; only the two earlier ones are
  // recorded.
  EXPECT_EQ(r1->SeekByte(10, 1, &position), as::kStorageErrBadArgument);
  EXPECT_EQ(r1->SeekByte(0, 0, &position), as::kStorageErrBadArgument);
  EXPECT_EQ(yt_.Accepted(), 2u);
  // The record carries no token, so it must be given again before resuming.
  Give(r1.get(), {{"access_token", kToken}});
  ASSERT_EQ(r1->SeekByte(0, 1, &position), 0);
  EXPECT_EQ(position, 1000);
  WriteRange(r1.get(), video, 1000, 1500);
  ASSERT_TRUE(yt_.WaitDone(4));
  ASSERT_EQ(r1->Close(), 0);
  EXPECT_TRUE(log_.Contains("[YOUTUBE UPLOAD] SUSPEND(1500/2000)\n")) << log_.Text();
  ASSERT_EQ(storage.Serialize(target, r1), 0);
  // The location and sizes are unchanged, so the record of the second round is identical to the
  // first.
  EXPECT_EQ(RecordText(), record) << "the location is kept for the next round";
  r1.reset();

  // Round two.
  auto r2 = Restore(storage, target);
  ASSERT_NE(r2, nullptr);
  Give(r2.get(), {{"access_token", kToken}});
  ASSERT_EQ(r2->SeekByte(0, 1, &position), 0);
  EXPECT_EQ(position, 1500);
  WriteRange(r2.get(), video, 1500, 2000);
  ASSERT_EQ(r2->Close(), 0);
  // The rebuilt content's empty path becomes just the id "v1".
  EXPECT_EQ(Str(r2->GetPathName()), "v1");
  EXPECT_TRUE(r2->completed());

  ASSERT_TRUE(yt_.WaitDone(6));
  quvtest::GraphRequest first = yt_.Request(1);
  EXPECT_EQ(first.Field("Content-Length"), "2000");
  EXPECT_EQ(first.body, video.substr(0, 1000));
  // Request 2 is the first resume query, naming only the total size.
  EXPECT_EQ(yt_.Request(2).Field("Content-Range"), "bytes */2000");
  quvtest::GraphRequest second = yt_.Request(3);
  // The resumed PUT announces the range to the end, even though only 500 bytes follow before the
  // next suspend.
  EXPECT_EQ(second.Field("Content-Range"), "bytes 1000-1999/2000");
  EXPECT_EQ(second.Field("Content-Type"), "video/mp4");
  EXPECT_EQ(second.Field("Authorization"), Bearer());
  EXPECT_EQ(second.body, video.substr(1000, 500));
  quvtest::GraphRequest last = yt_.Request(5);
  EXPECT_EQ(last.Field("Content-Range"), "bytes 1500-1999/2000");
  EXPECT_TRUE(last.complete);
  EXPECT_EQ(last.body, video.substr(1500));
}

TEST_F(YoutubeSuspendTest, CutUploadResumesFromTheServersByte) {
  const std::string video = VideoBytes(1 << 20);
  yt_.AnswerLocation(yt_.Location("s2"));
  // The server cuts the connection after 100000 body bytes, then answers the resume query with
  // exactly that much held.
  yt_.CutAfter(100000);
  yt_.AnswerIncomplete("bytes=0-99999");
  yt_.AnswerVideo("cut1");
  auto c = NewUpload(1 << 20);
  ASSERT_EQ(c->Open(0x201, 0), 0);
  int r = 0, written = 0;
  size_t at = 0;
  // The loop stops at the first failed Write. The cut arrives as the HTTP layer's negative code,
  // not as kStorageErrRequest.
  for (; at < video.size() && r == 0; at += 65536) {
    r = c->Write(video.data() + at, 65536, &written);
  }
  EXPECT_LT(r, 0) << "the cut reaches the writer";
  EXPECT_NE(r, as::kStorageErrRequest) << "the HTTP layer's code";
  // Fewer than the announced bytes were sent, so Close suspends and succeeds. The same content
  // then resumes without a record.
  ASSERT_EQ(c->Close(), 0) << "suspended";
  long long position = 0;
  ASSERT_EQ(c->SeekByte(0, 1, &position), 0);
  EXPECT_EQ(position, 100000);
  WriteRange(c.get(), video, 100000, video.size(), 65536);
  ASSERT_EQ(c->Close(), 0);
  EXPECT_EQ(Str(c->GetPathName()), "youtube:/me/cut1");
  ASSERT_TRUE(yt_.WaitDone(4));
  // Request 3 is the resumed PUT, carrying the video from the server's byte on.
  EXPECT_EQ(yt_.Request(3).body_sha256, quvtest::GraphServer::Sha256(video.substr(100000)));
}

TEST_F(YoutubeSuspendTest, RecordRefusals) {
  as::YoutubeStorage storage(S("youtube:"));
  std::shared_ptr<as::Item> out;
  auto write = [&](const std::string& text) {
    root_.WriteFile("/user/r.rec", text, 0600);
    return std::shared_ptr<as::Content>(new as::LocalContent(S("/user/r.rec")));
  };
  // The wrong service, the wrong type, and a service given as a string are all refused before any
  // content is made; the log shows the numbers that were read.
  EXPECT_EQ(storage.Deserialize(write(R"({"metadata":{},"service":1,"type":3})"), &out),
            as::kStorageErrNotImplemented);
  EXPECT_TRUE(log_.Contains("service[1]:item[3]\n")) << log_.Text();
  EXPECT_EQ(storage.Deserialize(write(R"({"metadata":{},"service":2,"type":2})"), &out),
            as::kStorageErrNotImplemented);
  EXPECT_EQ(storage.Deserialize(write(R"({"service":"2","type":3})"), &out),
            as::kStorageErrNotImplemented);
  // An empty file parses to a syntax error. A 70000-byte record is over the read limit and is
  // refused before parsing.
  EXPECT_EQ(storage.Deserialize(write(""), &out), quv::Json::kResultSyntaxError);
  EXPECT_EQ(storage.Deserialize(
                write(R"({"service":2,"type":3,"pad":")" + std::string(70000, 'p') + "\"}"), &out),
            as::kStorageErrNotImplemented)
      << "over 64 KiB";
  EXPECT_EQ(out, nullptr) << "nothing created";
  // A record with no metadata gives an empty one; a NUL ends a piece's text.
  ASSERT_EQ(
      storage.Deserialize(write(std::string(R"({"service":2,"type":3})") + '\0' + "junk"), &out),
      0);
  ASSERT_NE(out, nullptr);

  // Saving: only YouTube contents, and only what can be read back.
  auto target = write("");
  auto foreign = std::make_shared<quvstoragetest::ForeignItem>(as::kServiceTwitter);
  EXPECT_EQ(storage.Serialize(target, foreign), as::kStorageErrAlready);
  EXPECT_EQ(storage.Serialize(target, std::make_shared<as::YoutubeFolder>(S("youtube:/me"))),
            as::kStorageErrNotImplemented);
  // A 70000-character description makes the record too long to be read back. It is refused before
  // the target opens, and the empty file stays empty.
  auto big = NewUpload(10, {{"description", std::string(70000, 'd')}});
  EXPECT_EQ(storage.Serialize(target, big), as::kStorageErrNotImplemented);
  EXPECT_EQ(quvtest::ReadHostFile(root_.Path("/user/r.rec")), "");

  // A restored location off the upload host never receives the token.
  auto moved = Restore(storage, write(R"({"metadata":{"content_length":10,"upload_location":)"
                                      R"("https://elsewhere.example/u"},"service":2,"type":3})"));
  ASSERT_NE(moved, nullptr);
  Give(moved.get(), {{"access_token", kToken}});
  long long position = 0;
  EXPECT_EQ(moved->SeekByte(0, 1, &position), as::kStorageErrBadArgument);
  EXPECT_EQ(yt_.Accepted(), 0u);
}

}  // namespace
