// The Twitter back end against a scripted API server over TLS: text and picture tweets on the
// wire, their signatures checked by python3-oauthlib, the refusals made before anything is sent,
// the endings of a request, the storage model, the road of an upload task through the storage
// manager, and the credentials wiped and never printed.
#include "storage/twitter/twitter.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "json/result.h"
#include "storage/facebook/facebook_test_support.h"
#include "storage/facebook/wipe.h"
#include "storage/storage_result.h"
#include "storage/twitter/lx_buf.h"
#include "storage/twitter/twitter_api.h"
#include "tests/support/log_capture.h"
#include "tests/support/twitter_server.h"

namespace {

using fbtest::Field;
using fbtest::S;
using fbtest::Str;
namespace as = AbstractStorage;
namespace mrw = quvMetadataReaderWriter;

// Made-up credentials sharing the piece "-made-up-" that TearDown looks for in the log;
// ScanningHeap searches freed blocks for each one whole.
constexpr char kConsumerKey[] = "ck-made-up-consumer-key-0001";
constexpr char kConsumerSecret[] = "cs-made-up-consumer-secret-0002";
constexpr char kToken[] = "tk-made-up-access-token-0003";
constexpr char kTokenSecret[] = "ts-made-up-token-secret-0004";
const char* const kCredentials[] = {kConsumerKey, kConsumerSecret, kToken, kTokenSecret};
constexpr char kStatusPath[] = "/1.1/statuses/update.json";
constexpr char kMediaPath[] = "/1.1/statuses/update_with_media.json";
constexpr int32_t kEmptyPiece = int32_t(0x804311FE);  // the HTTP client refuses an empty piece

// Blocks of the JSON library and of the storage layer, each searched for the credentials when it
// goes back: a credential still in a freed block was not wiped. Blocks of one size can be refused
// to reach the paths of a failed allocation.
class ScanningHeap : public quv::Json::MemAllocator, public as::MemAllocator {
 public:
  // Refusing by exact size lets a test fail one chosen allocation, such as the TwitterAPI block,
  // while allocations of other sizes go through.
  void* allocate(unsigned size, void*) override {
    if (size == refuse_size) return nullptr;
    return malloc(size);
  }
  // malloc_usable_size covers the whole block, slack included, so an unwiped credential copied
  // anywhere in it is found; each credential found adds one to unwiped.
  void deallocate(void* p, void*) override {
    if (p == nullptr) return;
    size_t n = malloc_usable_size(p);
    for (const char* secret : kCredentials) {
      if (memmem(p, n, secret, strlen(secret)) != nullptr) ++unwiped;
    }
    free(p);
  }
  unsigned refuse_size = 0;
  int unwiped = 0;
};

class TwitterTest : public ::testing::Test {
 protected:
  // Certificates and the CA list come first so the TLS client trusts the scripted server. Then the
  // JSON library and the storage manager are started on the scanning heap, then the server, and
  // last the settings file naming its host.
  void SetUp() override {
    ASSERT_TRUE(ssl_test::Certs().ok) << ssl_test::Certs().error;
    quvtest::SetNetCtlProxy({});  // no system proxy
    ssl_test::InstallCaList(root_, {{1, 0x01, "ca"}});
    quv::Json::InitParameter param;
    param.allocator = static_cast<quv::Json::MemAllocator*>(&heap_);
    ASSERT_EQ(json_.initialize(&param), 0);
    ASSERT_NE(as::StorageManager::GetInstance(heap_, nullptr), nullptr);
    ASSERT_TRUE(api_.Start()) << api_.error();
    WriteSettings(true);
  }
  void TearDown() override {
    // Releasing the manager and ending the JSON library hand their blocks back through deallocate,
    // so the unwiped check below sees them.
    as::StorageManager::ReleaseInstance();
    json_.terminate();
    EXPECT_EQ(heap_.unwiped, 0) << "credentials left in freed memory";
    EXPECT_EQ(log_.Text().find("-made-up-"), std::string::npos) << "a credential was printed";
  }
  // Passing false writes an empty file, so Start finds no host setting. Reload makes the new file
  // count for the next request.
  void WriteSettings(bool host) {
    root_.WriteFile("/etc/yolcore.conf",
                    host ? "storage_twitter_api_host = " + api_.host() + "\n" : "", 0600);
    platform::settings::Reload();
  }
  std::string Url(const char* path) const { return "https://" + api_.host() + path; }

  // NewContent ignores its name, so the content's path is the folder's "twitter:/me/".
  std::shared_ptr<as::Content> NewTweet() {
    auto folder = std::shared_ptr<as::Folder>(new as::TwitterFolder(S("twitter:/me"), true));
    std::shared_ptr<as::Content> content;
    EXPECT_EQ(folder->NewContent(S("ignored"), &content), 0);
    return content;
  }
  // A content with the credentials and `fields`.
  std::shared_ptr<as::Content> Tweet(const std::vector<Field>& fields) {
    std::shared_ptr<as::Content> content = NewTweet();
    // The four credentials go first and the caller's fields after them.
    std::vector<Field> all = {{"oauth10_consumer_key", kConsumerKey},
                              {"oauth10_consumer_secret", kConsumerSecret},
                              {"oauth10_token", kToken},
                              {"oauth10_token_secret", kTokenSecret}};
    all.insert(all.end(), fields.begin(), fields.end());
    mrw::Metadata md;
    fbtest::Fill(&md, all);
    EXPECT_EQ(content->SetMetadata(&md), 0);
    return content;
  }
  // oauthlib's verdict on a recorded request, signed with the test's credentials.
  void ExpectOauthlibAccepts(const quvtest::GraphRequest& req, const std::string& formBody) {
    quvtest::OAuthCase c;
    c.url = Url(req.path.c_str());
    c.body = formBody;
    c.authorization = req.Field("Authorization");
    c.consumer_key = kConsumerKey;
    c.consumer_secret = kConsumerSecret;
    c.token = kToken;
    c.token_secret = kTokenSecret;
    std::string error;
    // verified means oauthlib's own signature check passed. The signature it computes and the
    // sorted header parameters must also equal what the client sent.
    std::vector<quvtest::OAuthVerdict> v = quvtest::CheckWithOauthlib({c}, &error);
    ASSERT_EQ(v.size(), 1u) << error;
    EXPECT_TRUE(v[0].verified) << c.authorization;
    EXPECT_EQ(v[0].signature, quvtest::OAuthParams(req)["oauth_signature"]);
    EXPECT_EQ(v[0].client, quvtest::SortedHeaderParams(c.authorization));
  }

  quvtest::TempRoot root_;
  quvtest::LogCapture log_;
  ScanningHeap heap_;
  quv::Json::Initializer json_;
  quvtest::TwitterServer api_;
};

// The scripted server itself, as Debian's curl sees it.
TEST_F(TwitterTest, TwitterServerAnswersCurl) {
  api_.AnswerTweet("42", "Mon Dec 14 10:00:00 +0000 2026", "http://pbs.example.test/m.jpg");
  // -w appends the HTTP code after a space, so the output ends in " 200". The nonce is sent
  // percent-encoded, and OAuthParams decodes it back to "n/1".
  std::string out = quvtest::Capture(
      "curl -s --max-time 10 --cacert '" + ssl_test::Certs().Path("ca.pem") +
      "' -w ' %{http_code}' -H 'Authorization: OAuth oauth_nonce=\"n%2F1\", oauth_version=\"1.0\"' "
      "-d 'status=a+b' 'https://" +
      api_.host() + kStatusPath + "'");
  EXPECT_NE(out.find(R"("id_str":"42")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("media_url":"http://pbs.example.test/m.jpg")"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 4), " 200");
  ASSERT_TRUE(api_.WaitDone(1));
  quvtest::GraphRequest req = api_.Request(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, kStatusPath);
  EXPECT_EQ(req.body, "status=a+b");
  EXPECT_TRUE(req.complete);
  std::map<std::string, std::string> oauth = quvtest::OAuthParams(req);
  EXPECT_EQ(oauth.size(), 2u);
  EXPECT_EQ(oauth["oauth_nonce"], "n/1");
}

// ---------------------------------------------------------------------------------------------
// Tweets on the wire

TEST_F(TwitterTest, TextOnlyTweet) {
  // Covers each form-encoding rule: spaces become '+', '%' becomes "%25", "~-._" stay as they are,
  // and the UTF-8 bytes of é become "%C3%A9".
  const std::string status = "Hi all ~-._ 100% caf\xc3\xa9";
  api_.AnswerTweet("240558470661799936", "Tue Aug 28 21:16:23 +0000 2012");
  std::shared_ptr<as::Content> content =
      Tweet({{"description", status}, {"filename", "ignored\".jpg"}, {"filesize", 0LL}});
  ASSERT_EQ(content->Open(0x201, 0), 0);
  const std::string form = "status=Hi+all+~-._+100%25+caf%C3%A9";
  mrw::Metadata before;
  ASSERT_EQ(content->ParseMetadata(nullptr, &before), 0);
  // The form is 35 bytes: "status=" is 7, "Hi+all+" 7, "~-._+" 5, "100%25+" 7 and "caf%C3%A9" 9.
  EXPECT_EQ(fbtest::Get(before, "content_length"), std::to_string(form.size()));
  ASSERT_EQ(content->Close(), 0) << "no Write for a text";
  EXPECT_EQ(Str(content->GetPathName()), "twitter:/me/240558470661799936");
  EXPECT_EQ(Str(content->GetName()), "240558470661799936");
  mrw::Metadata after;
  ASSERT_EQ(content->ParseMetadata(nullptr, &after), 0);
  // After a successful Close exactly three fields are reported; content_url is empty because this
  // answer names no media.
  EXPECT_EQ(fbtest::FieldCount(after), 3);
  EXPECT_EQ(fbtest::Get(after, "description"), status);
  EXPECT_EQ(fbtest::Get(after, "create_time"), "Tue Aug 28 21:16:23 +0000 2012");
  EXPECT_EQ(fbtest::Get(after, "content_url"), "");
  // A posted content refuses a second Open.
  EXPECT_EQ(content->Open(0x201, 0), as::kStorageErrAlready);

  ASSERT_TRUE(api_.WaitDone(1));
  quvtest::GraphRequest req = api_.Request(0);
  EXPECT_TRUE(req.complete);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, kStatusPath);
  EXPECT_EQ(req.body, form);
  EXPECT_EQ(req.Field("Accept"), "*/*");
  EXPECT_EQ(req.Field("Content-Type"), "application/x-www-form-urlencoded");
  // Added in name order; the HTTP client puts each added field before the earlier ones.
  size_t accept = req.header.find("\r\nAccept:"), auth = req.header.find("\r\nAuthorization:"),
         type = req.header.find("\r\nContent-Type:");
  EXPECT_LT(type, auth);
  EXPECT_LT(auth, accept);
  EXPECT_NE(accept, std::string::npos);
  std::map<std::string, std::string> oauth = quvtest::OAuthParams(req);
  EXPECT_EQ(oauth["oauth_consumer_key"], kConsumerKey);
  EXPECT_EQ(oauth["oauth_token"], kToken);
  // The status travels only in the form body, which is still signed: the body is handed to
  // oauthlib below.
  EXPECT_EQ(oauth.count("status"), 0u);
  ExpectOauthlibAccepts(req, req.body);
}

// The picture request's head, written out by hand.
std::string MediaHead(const std::string& status, const std::string& file) {
  // Boundary line, status part, second boundary line, then the file part's headers. The picture
  // bytes follow directly after the blank line.
  return "--ABS_TWITTER_API_MUTIPARTBOUNDARY\r\n"
         "Content-Disposition: form-data; name=\"status\"\r\n\r\n" +
         status +
         "\r\n--ABS_TWITTER_API_MUTIPARTBOUNDARY\r\n"
         "Content-Type: application/octet-stream\r\n"
         "Content-Disposition: form-data; name=\"media[]\"; filename=\"" +
         file + "\"\r\n\r\n";
}

std::string PictureBytes(size_t n) {
  std::string s(n, '\0');
  // Because 7 is odd, every run of 256 bytes holds each byte value once.
  for (size_t i = 0; i < n; ++i) s[i] = char(i * 7 + 3);  // NULs and "--" included
  return s;
}

TEST_F(TwitterTest, PictureTweets) {
  // The cases are a multi-byte status; an empty status and name with a one-byte picture; and a
  // 200000-byte picture sent in 49 pieces of 4096 bytes, whose answer names no media.
  struct Case {
    const char* status;
    const char* file;
    size_t size;
    const char* mediaUrl;
  } cases[] = {
      {"Look at this \xe2\x80\x94 a b", "a.jpg", 1000, "http://pbs.example.test/a.jpg"},
      {"", "", 1, "http://pbs.example.test/b.jpg"},
      {"big", "photo 2.png", 200000, ""},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    api_.AnswerTweet(std::to_string(100 + n), "created", c.mediaUrl);
    const std::string picture = PictureBytes(c.size);
    std::shared_ptr<as::Content> content = Tweet({{"description", c.status},
                                                  {"filename", c.file},
                                                  {"filesize", static_cast<long long>(c.size)},
                                                  {"content_type", "image/jpeg"}});
    ASSERT_EQ(content->Open(0x201, 0), 0);
    const std::string head = MediaHead(c.status, c.file);
    // 226 is the head's fixed framing. For the first case, 20 status bytes and 5 name bytes give
    // 251.
    EXPECT_EQ(head.size(), 226 + strlen(c.status) + strlen(c.file));
    // 264 adds the 38-byte closing boundary to the 226. For the first case, 264 + 20 + 5 + 1000 =
    // 1289.
    size_t length = 264 + strlen(c.status) + strlen(c.file) + c.size;
    mrw::Metadata md;
    ASSERT_EQ(content->ParseMetadata(nullptr, &md), 0);
    EXPECT_EQ(fbtest::Get(md, "content_length"), std::to_string(length));
    int written = -1;
    for (size_t at = 0; at < picture.size(); at += 4096) {
      int piece = int(std::min<size_t>(4096, picture.size() - at));
      ASSERT_EQ(content->Write(picture.data() + at, piece, &written), 0);
      EXPECT_EQ(written, piece);
    }
    ASSERT_EQ(content->Close(), 0);
    EXPECT_EQ(Str(content->GetPathName()), "twitter:/me/" + std::to_string(100 + n));
    ASSERT_EQ(content->ParseMetadata(nullptr, &md), 0);
    EXPECT_EQ(fbtest::Get(md, "content_url"), c.mediaUrl);

    ASSERT_TRUE(api_.WaitDone(++n));
    quvtest::GraphRequest req = api_.Request(n - 1);
    EXPECT_TRUE(req.complete);
    EXPECT_EQ(req.path, kMediaPath);
    EXPECT_EQ(req.Field("Content-Length"), std::to_string(length));
    EXPECT_EQ(req.Field("Content-Type"),
              "multipart/form-data; boundary=ABS_TWITTER_API_MUTIPARTBOUNDARY");
    // A picture request carries no Accept field, unlike a text.
    EXPECT_EQ(req.Field("Accept"), "");
    const std::string body = head + picture + "\r\n--ABS_TWITTER_API_MUTIPARTBOUNDARY--";
    EXPECT_EQ(req.body_length, body.size());
    EXPECT_EQ(req.body_sha256, quvtest::GraphServer::Sha256(body));
    // The status is not signed in a picture request.
    ExpectOauthlibAccepts(req, "");
  }
}

// ---------------------------------------------------------------------------------------------
// Refusals: nothing is sent

TEST_F(TwitterTest, RefusalsBeforeAnythingIsSent) {
  // Every case fails in Open, so the Write and Close below find no request and answer
  // kStorageErrRequest. "low 32 bits zero" is 2^32, which a 32-bit cast would turn into 0, a text.
  // "total over 31 bits" is 2^31-1-250: adding 264 framing bytes and the 5-byte name takes the
  // total 19 past 2^31-1.
  struct Case {
    const char* what;
    std::vector<Field> fields;
    int flags;
    int32_t result;
  } cases[] = {
      {"read flags", {}, 0x1, as::kStorageErrBadArgument},
      {"create only", {}, 0x200, as::kStorageErrBadArgument},
      {"negative size", {{"filesize", -1LL}}, 0x201, as::kStorageErrBadArgument},
      {"size over 31 bits", {{"filesize", 0x80000000LL}}, 0x201, as::kStorageErrBadArgument},
      {"low 32 bits zero", {{"filesize", 0x100000000LL}}, 0x201, as::kStorageErrBadArgument},
      {"low 32 bits one", {{"filesize", 0x100000001LL}}, 0x201, as::kStorageErrBadArgument},
      {"total over 31 bits", {{"filesize", 0x7FFFFFFFLL - 250}}, 0x201, as::kStorageErrBadArgument},
      {"quote in name",
       {{"filesize", 5LL}, {"filename", "a\".jpg"}},
       0x201,
       as::kStorageErrBadArgument},
      {"CR in name",
       {{"filesize", 5LL}, {"filename", "a\r.jpg"}},
       0x201,
       as::kStorageErrBadArgument},
      {"LF in name",
       {{"filesize", 5LL}, {"filename", "a\n.jpg"}},
       0x201,
       as::kStorageErrBadArgument},
      {"boundary in status",
       {{"filesize", 5LL}, {"description", "x\r\n--ABS_TWITTER_API_MUTIPARTBOUNDARY--"}},
       0x201,
       as::kStorageErrBadArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Field> fields = {{"filename", "a.jpg"}};
    fields.insert(fields.end(), c.fields.begin(), c.fields.end());
    std::shared_ptr<as::Content> content = Tweet(fields);
    EXPECT_EQ(content->Open(c.flags, 0), c.result);
    int written = -1;
    EXPECT_EQ(content->Write("x", 1, &written), as::kStorageErrRequest) << "no request open";
    EXPECT_EQ(written, 0);
    EXPECT_EQ(content->Close(), as::kStorageErrRequest);
  }
  // A NUL ends a metadata string, so it can only reach the check from the client itself.
  as::string nulName("a\0b", 3);
  EXPECT_EQ(as::TwitterAPI::CheckMedia(S("s"), nulName, 1), as::kStorageErrBadArgument);
  EXPECT_EQ(as::TwitterAPI::CheckMedia(S("s"), nulName, 0), 0) << "a text has no file part";
  // The boundary in a text is only form-encoded text.
  api_.AnswerTweet("7", "c");
  // This file name also holds a quote, yet the text is sent, because only a picture request has
  // its name and status checked.
  std::shared_ptr<as::Content> text =
      Tweet({{"description", "--ABS_TWITTER_API_MUTIPARTBOUNDARY"}, {"filename", "a\".jpg"}});
  ASSERT_EQ(text->Open(0x201, 0), 0);
  ASSERT_EQ(text->Close(), 0);
  ASSERT_TRUE(api_.WaitDone(1));
  // One request in all shows that none of the refused cases above reached the server.
  EXPECT_EQ(api_.Accepted(), 1u) << "only the text went out";

  // Without the host setting: named, nothing sent.
  WriteSettings(false);
  log_.Clear();
  std::shared_ptr<as::Content> content = Tweet({{"description", "x"}});
  EXPECT_EQ(content->Open(0x201, 0), as::kStorageErrRequest);
  // Start names the missing setting in the log, and Open then prints its own failure line.
  EXPECT_TRUE(log_.Contains("storage_twitter_api_host")) << log_.Text();
  char line[64];
  snprintf(line, sizeof line, "***** Open:83 Start Fail[%d]\n", as::kStorageErrRequest);
  EXPECT_TRUE(log_.Contains(line)) << log_.Text();
  EXPECT_EQ(api_.Accepted(), 1u);
}

// A signer that cannot encode sends nothing; a content without its client refuses everything.
TEST_F(TwitterTest, FailedSignerAndMissingClient) {
  std::shared_ptr<as::Content> content = Tweet({{"description", "x"}});
  // With every allocation and reallocation of the signer's buffers refused, no signature can be
  // built, and Open returns kStorageErrNoMemory before any connection is made.
  const as::lxBufHeap failing = {[](size_t) -> void* { return nullptr; },
                                 [](void*, size_t) -> void* { return nullptr; }, free};
  as::lxBufSetHeapForTest(&failing);
  EXPECT_EQ(content->Open(0x201, 0), as::kStorageErrNoMemory);
  // The default heap is restored at once, so the failure is limited to this one Open.
  as::lxBufSetHeapForTest(nullptr);
  EXPECT_EQ(api_.Accepted(), 0u);

  // The constructor's block for the TwitterAPI is refused, giving a content whose client is null.
  // The size is cleared right after so that later blocks are allocated.
  heap_.refuse_size = sizeof(as::TwitterAPI);
  std::shared_ptr<as::Content> orphan = NewTweet();
  heap_.refuse_size = 0;
  EXPECT_EQ(orphan->Open(0x201, 0), as::kStorageErrNoMemory);
  int written = -1;
  EXPECT_EQ(orphan->Write("x", 1, &written), as::kStorageErrNoMemory);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(orphan->Close(), as::kStorageErrNoMemory);
  EXPECT_EQ(api_.Accepted(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Endings of a request

TEST_F(TwitterTest, AnswersThatPostNothing) {
  struct Case {
    const char* what;
    int status;
    const char* body;
    int32_t result;
  } cases[] = {
      {"400", 400, R"({"errors":[{"code":186}]})", as::kStorageErrRequest},
      {"201", 201, R"({"id_str":"5"})", as::kStorageErrRequest},
      {"no id_str", 200, R"({"id":5,"created_at":"c"})", as::kStorageErrRequest},
      {"empty id_str", 200, R"({"id_str":""})", as::kStorageErrRequest},
      {"id_str not digits", 200, R"({"id_str":"5/../x"})", as::kStorageErrRequest},
      {"id_str a number", 200, R"({"id_str":5})", as::kStorageErrRequest},
      {"not JSON", 200, "<html>", quv::Json::kResultSyntaxError},
  };
  // The answers are queued in case order, followed by a good one; the same content is opened and
  // closed once per answer.
  for (const Case& c : cases) api_.Answer(c.status, c.body);
  api_.AnswerTweet("77", "c");
  std::shared_ptr<as::Content> content = Tweet({{"description", "again and again"}});
  std::string nonce;
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.Clear();
    ASSERT_EQ(content->Open(0x201, 0), 0) << "a failed Close leaves the content open to retry";
    EXPECT_EQ(content->Close(), c.result);
    // A failed Close appends no id, so the path stays the folder's.
    EXPECT_EQ(Str(content->GetPathName()), "twitter:/me/");
    mrw::Metadata md;
    ASSERT_EQ(content->ParseMetadata(nullptr, &md), 0);
    EXPECT_EQ(fbtest::FieldCount(md), 1) << "not done: only content_length";
    // Only answers other than 200 print the Finish line with the body. A 200 without a usable
    // id_str fails later, in ReadTweetAnswer, without printing it.
    if (c.status != 200) {
      char line[64];
      snprintf(line, sizeof line, "Close:126 Finish Fail[0][%d]\n-----> [\n%s\n]\n", c.status,
               c.body);
      EXPECT_TRUE(log_.Contains(line)) << log_.Text();
    }
    ASSERT_TRUE(api_.WaitDone(++n));
    std::string next = quvtest::OAuthParams(api_.Request(n - 1))["oauth_nonce"];
    // SetAuthParam and Start run on every Open, so each retry is signed with a fresh nonce.
    EXPECT_NE(next, nonce) << "each Open draws a new nonce";
    nonce = next;
  }
  ASSERT_EQ(content->Open(0x201, 0), 0);
  ASSERT_EQ(content->Close(), 0);
  EXPECT_EQ(Str(content->GetPathName()), "twitter:/me/77");
}

TEST_F(TwitterTest, WritesAgainstTheAnnouncedSize) {
  api_.AnswerTweet("1", "c");
  api_.AnswerTweet("2", "c");  // never sent: the request is dropped
  api_.AnswerTweet("3", "c");  // never read: the content goes with its request open
  api_.ResetAfter("filename=\"a.jpg\"\r\n\r\n");
  quvtest::LogCapture log;
  int written = -1;
  // Past the size: refused, nothing of it sent; a 0-byte piece: the HTTP client's code.
  std::shared_ptr<as::Content> content = Tweet({{"filename", "a.jpg"}, {"filesize", 4LL}});
  ASSERT_EQ(content->Open(0x201, 0), 0);
  // With 4 bytes announced, a 5-byte piece is refused whole and nothing of it is sent, so the full
  // 4 bytes can still follow.
  EXPECT_EQ(content->Write("abcde", 5, &written), as::kStorageErrBadArgument);
  EXPECT_EQ(content->Write("abc", -1, &written), as::kStorageErrBadArgument);
  // An empty piece passes the size check, but the HTTP client's own code comes back unchanged and
  // is logged in hex.
  EXPECT_EQ(content->Write("", 0, &written), kEmptyPiece);
  EXPECT_EQ(written, 0);
  char line[64];
  snprintf(line, sizeof line, "[TwitterAPI]SendData() error: 0x%08X\n", unsigned(kEmptyPiece));
  EXPECT_TRUE(log.Contains(line)) << log.Text();
  // Exactly filesize bytes have now been sent: any further byte is refused, and Close sends the
  // closing boundary.
  ASSERT_EQ(content->Write("abcd", 4, &written), 0);
  EXPECT_EQ(content->Write("e", 1, &written), as::kStorageErrBadArgument);
  ASSERT_EQ(content->Close(), 0);
  EXPECT_EQ(Str(content->GetPathName()), "twitter:/me/1");

  // Short of the size: the request is dropped without its closing boundary.
  content = Tweet({{"filename", "a.jpg"}, {"filesize", 4LL}});
  ASSERT_EQ(content->Open(0x201, 0), 0);
  ASSERT_EQ(content->Write("abc", 3, &written), 0);
  // 3 of 4 bytes: Finish drops the request without its closing boundary, so the server records an
  // incomplete body.
  EXPECT_EQ(content->Close(), as::kStorageErrRequest);
  EXPECT_EQ(Str(content->GetPathName()), "twitter:/me/");
  ASSERT_TRUE(api_.WaitDone(2));
  EXPECT_FALSE(api_.Request(1).complete);
  EXPECT_EQ(api_.Request(1).body.find("--ABS_TWITTER_API_MUTIPARTBOUNDARY--"), std::string::npos);
  EXPECT_EQ(content->Write("d", 1, &written), as::kStorageErrRequest) << "after Close";

  // A text: any picture byte is past its size.
  content = Tweet({{"description", "t"}});
  ASSERT_EQ(content->Open(0x201, 0), 0);
  // A text has no picture bytes to take, so even one byte is refused.
  EXPECT_EQ(content->Write("x", 1, &written), as::kStorageErrBadArgument);
  content.reset();  // the open request ends with the content

  // Cut off by the server mid-upload: the HTTP layer's code, then the content's end closes all.
  ASSERT_TRUE(api_.WaitDone(3));  // the server's end of the text's connection is closed too
  // Counted once the earlier connections are closed; this is the baseline the cut upload must
  // return to.
  int sockets = fbtest::OpenSockets();
  // 64 MiB is 1024 pieces of 64 KiB, so the loop below would send everything if the connection
  // were never cut. It stops at the first error.
  content = Tweet({{"filename", "a.jpg"}, {"filesize", 64LL << 20}});
  ASSERT_EQ(content->Open(0x201, 0), 0);
  std::string piece(64 * 1024, 'p');
  int r = 0;
  for (int i = 0; i < 1024 && r == 0; ++i)
    r = content->Write(piece.data(), int(piece.size()), &written);
  EXPECT_LT(r, 0);
  // The error comes from the HTTP layer, not from the size check.
  EXPECT_NE(r, as::kStorageErrBadArgument);
  EXPECT_EQ(content->Close(), as::kStorageErrRequest);
  content.reset();
  ASSERT_TRUE(api_.WaitDone(4));
  // The server's threads close their ends just after recording: a left-over socket never closes.
  for (int i = 0; i < 250 && fbtest::OpenSockets() > sockets; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(fbtest::OpenSockets(), sockets) << "no connection left behind";
}

TEST_F(TwitterTest, ClientCallOrder) {
  // A client with no request: SendContent and Finish are refused, and termHttp still returns 0.
  as::TwitterAPI client;
  int status = 0;
  as::string body;
  EXPECT_EQ(client.SendContent("x", 1), as::kStorageErrRequest);
  EXPECT_EQ(client.Finish(status, body), as::kStorageErrRequest);
  EXPECT_EQ(client.termHttp(), 0);
  // A Start while a request is held ends the old one first.
  api_.Answer(200, "{}");
  api_.AnswerTweet("3", "c");
  as::string credentials[] = {S(kConsumerKey), S(kConsumerSecret), S(kToken), S(kTokenSecret)};
  ASSERT_EQ(client.SetAuthParam(credentials[0], credentials[1], credentials[2], credentials[3]), 0);
  for (as::string& c : credentials) as::Wipe(c);
  ASSERT_EQ(client.Start(S("s"), S("a.jpg"), S("image/jpeg"), 10), 0);
  EXPECT_EQ(client.sent_bytes(), 0u);
  // 264 framing bytes, a 1-byte status, the 5-byte name "a.jpg" and 10 picture bytes make 280.
  EXPECT_EQ(client.content_length(), 264u + 1 + 5 + 10);
  ASSERT_EQ(client.SendContent("01234", 5), 0);
  EXPECT_EQ(client.sent_bytes(), 5u);
  // Five of the ten picture bytes were sent when this Start drops that request. The "{}" answer
  // was queued for it, and the tweet answer "3" goes to this text.
  ASSERT_EQ(client.Start(S("t"), S(""), S(""), -5), 0) << "negative: a text";
  ASSERT_EQ(client.Finish(status, body), 0);
  EXPECT_EQ(status, 200);
  EXPECT_NE(Str(body).find("\"id_str\":\"3\""), std::string::npos) << Str(body);
  // Finish ends the transaction, so nothing is held afterwards.
  EXPECT_FALSE(client.requesting());
  ASSERT_TRUE(api_.WaitDone(2));
  EXPECT_EQ(api_.Request(1).path, kStatusPath);
  EXPECT_EQ(api_.Request(1).body, "status=t");
}

// ---------------------------------------------------------------------------------------------
// The storage model

TEST_F(TwitterTest, StorageFolderAndContentModel) {
  as::TwitterStorage storage(S("twitter:"));
  // Each path differs from "twitter:/me", the trailing-slash form included. A miss must leave the
  // given item untouched and the folder pointer empty.
  for (const char* path : {"twitter:/me/", "twitter:", "twitter:/me/x", "twitter:/m", ""}) {
    std::shared_ptr<as::Item> item(new as::TwitterContent(S("kept")));
    std::shared_ptr<as::Item> kept = item;
    EXPECT_EQ(storage.GetItem(S(path), &item), as::kStorageErrNotFound) << path;
    EXPECT_EQ(item, kept);
    std::shared_ptr<as::Folder> folder;
    EXPECT_EQ(storage.GetForder(S(path), &folder), as::kStorageErrNotFound) << path;
    EXPECT_FALSE(folder);
  }
  std::shared_ptr<as::Item> item;
  ASSERT_EQ(storage.GetItem(S("twitter:/me"), &item), 0);
  // The folder is found as "twitter:/me" but reports its path with a trailing slash.
  EXPECT_EQ(Str(item->GetPathName()), "twitter:/me/");
  EXPECT_EQ(item->GetType(), as::kItemFolder);
  std::shared_ptr<as::Folder> folder;
  ASSERT_EQ(storage.GetForder(S("twitter:/me"), &folder), 0);
  EXPECT_NE(folder.get(), item.get()) << "a new folder each time";
  std::shared_ptr<as::Content> content;
  ASSERT_EQ(folder->NewContent(S("name.jpg"), &content), 0);
  EXPECT_EQ(Str(content->GetPathName()), "twitter:/me/");

  EXPECT_EQ(storage.GetCapability(), 0x0180000000000000ULL);
  EXPECT_EQ(folder->GetCapability(), 0x0000001000000000ULL);
  EXPECT_EQ(content->GetCapability(), 0x0000000000006C0AULL);
  for (as::Item* i : {static_cast<as::Item*>(&storage), static_cast<as::Item*>(folder.get()),
                      static_cast<as::Item*>(content.get())}) {
    EXPECT_EQ(i->GetService(), as::kServiceTwitter);
    as::Stat st;
    EXPECT_EQ(i->GetStat(&st), as::kStorageErrNotImplemented);
  }
  EXPECT_EQ(storage.IsExist(S("twitter:/me")), 0);
  std::shared_ptr<as::Content> c2;
  std::shared_ptr<as::Folder> f2;
  std::shared_ptr<as::Item> i2;
  int a = 0;
  long long pos = 0;
  char buf[4];
  // Every call this service does not offer; the index in the failure message names the call that
  // failed.
  int32_t notOffered[] = {storage.GetRootFolder(&f2),
                          storage.GetStorageSize(&a, &a, &a),
                          storage.CreateRecursive(S("twitter:/me/x"), as::kItemFolder, &i2),
                          storage.RemoveRecursive(S("twitter:/me")),
                          storage.GetContent(S("twitter:/me/1"), &c2),
                          storage.Serialize(content, folder),
                          storage.Deserialize(content, &i2),
                          folder->Open(as::kItemAny),
                          folder->Close(),
                          folder->NextItem(&i2),
                          folder->Remove(true),
                          folder->NewFolder(S("x"), &f2),
                          folder->RemoveFolder(S("x"), false),
                          folder->RemoveContent(S("x")),
                          content->Rename(S("twitter:/me/2")),
                          content->Read(buf, 4, &a),
                          content->SeekByte(0, 0, &pos),
                          content->SeekTime(0, &pos),
                          content->Flush(),
                          content->Remove(),
                          content->writeExternal(content),
                          content->readExternal(content)};
  for (size_t k = 0; k < std::size(notOffered); ++k) {
    EXPECT_EQ(notOffered[k], as::kStorageErrNotImplemented) << "call " << k;
  }
  // None of these calls, Rename included, changed the content's path.
  EXPECT_EQ(Str(content->GetPathName()), "twitter:/me/");
}

TEST_F(TwitterTest, MetadataOfAContent) {
  std::shared_ptr<as::Content> content = NewTweet();
  mrw::Metadata md;
  ASSERT_EQ(content->ParseMetadata(nullptr, &md), 0);
  // Before any Open only content_length is reported, and it is 0.
  EXPECT_EQ(fbtest::Get(md, "content_length"), "0") << "before Open";
  EXPECT_EQ(content->ParseMetadata(nullptr, nullptr), as::kStorageErrBadArgument);

  struct Case {
    const char* type;
    size_t mimeTypes;
  } cases[] = {{"image/jpeg", 1}, {"text/plain", 0}, {"video/mp4", 1}, {"", 0}};
  // Each SetMetadata here carries only content_type, so the MIME list is rebuilt every time: the
  // image and video types give one entry, while text/plain and an empty type give none.
  for (const Case& c : cases) {
    mrw::Metadata in;
    fbtest::Fill(&in, {{"content_type", c.type}});
    ASSERT_EQ(content->SetMetadata(&in), 0);
    EXPECT_EQ(content->GetMimeTypes().size(), c.mimeTypes) << c.type;
  }
  // A blob is kept as the text "Invalid Type": a blob status is posted as that text.
  api_.AnswerTweet("9", "c");
  mrw::Metadata blob;
  fbtest::Fill(&blob, {{"oauth10_consumer_key", kConsumerKey},
                       {"oauth10_consumer_secret", kConsumerSecret},
                       {"oauth10_token", kToken},
                       {"oauth10_token_secret", kTokenSecret}});
  // The description is a blob, which the metadata keeps as the text "Invalid Type"; that text is
  // what gets posted, form-encoded.
  blob.setField("description", mrw::Value::Blob("\x01\x02", 2));
  ASSERT_EQ(content->SetMetadata(&blob), 0);
  ASSERT_EQ(content->Open(0x201, 0), 0);
  ASSERT_EQ(content->Close(), 0);
  ASSERT_TRUE(api_.WaitDone(1));
  EXPECT_EQ(api_.Request(0).body, "status=Invalid+Type");
}

// ---------------------------------------------------------------------------------------------
// The road of an upload task through the storage manager

TEST_F(TwitterTest, UploadTaskRoad) {
  api_.AnswerTweet("987654321", "Mon Dec 14 10:00:00 +0000 2026", "http://pbs.example.test/p.jpg");
  as::StorageManager* m = as::StorageManager::GetInstance();
  // Initialize, then Load of the Twitter service; a second Load answers kStorageErrAlready.
  ASSERT_EQ(m->Initialize(), 0);
  ASSERT_EQ(m->Load(as::kServiceTwitter), 0);
  EXPECT_EQ(m->Load(as::kServiceTwitter), as::kStorageErrAlready);
  std::shared_ptr<as::Storage> storage;
  ASSERT_EQ(m->GetStorage(S("twitter:"), &storage), 0);
  EXPECT_EQ(Str(storage->GetPathName()), "twitter:");
  std::shared_ptr<as::Item> item;
  ASSERT_EQ(storage->GetItem(S("twitter:/me"), &item), 0);
  auto folder = std::dynamic_pointer_cast<as::Folder>(item);
  ASSERT_NE(folder, nullptr);
  std::shared_ptr<as::Content> content;
  // An empty name is accepted because NewContent ignores it.
  ASSERT_EQ(folder->NewContent(S(""), &content), 0);
  mrw::Metadata md;
  fbtest::Fill(&md, {{"oauth10_consumer_key", kConsumerKey},
                     {"oauth10_consumer_secret", kConsumerSecret},
                     {"oauth10_token", kToken},
                     {"oauth10_token_secret", kTokenSecret},
                     {"description", "from the task"},
                     {"filename", "p.jpg"},
                     {"filesize", 3LL},
                     {"content_type", "image/jpeg"}});
  ASSERT_EQ(content->SetMetadata(&md), 0);
  ASSERT_EQ(content->Open(0x201, 0), 0);
  int written = 0;
  ASSERT_EQ(content->Write("abc", 3, &written), 0);
  ASSERT_EQ(content->Close(), 0);
  EXPECT_EQ(Str(as::Item::GetName(content->GetPathName())), "987654321");
  // Every item is released, content first, before the service is unloaded and the manager
  // terminated.
  content.reset();
  folder.reset();
  item.reset();
  storage.reset();
  EXPECT_EQ(m->Unload(as::kServiceTwitter), 0);
  EXPECT_EQ(m->Terminate(), 0);
}

}  // namespace
