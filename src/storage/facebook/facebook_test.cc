// The Facebook back end against scripted Graph servers over TLS: reading objects, listings,
// album creation, uploads and the road an upload task takes through the storage manager.
#include "storage/facebook/facebook.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "json/result.h"
#include "storage/facebook/facebook_api.h"
#include "storage/facebook/facebook_test_support.h"
#include "storage/storage_result.h"
#include "tests/support/log_capture.h"

namespace {

using fbtest::Field;
using fbtest::kToken;
using fbtest::S;
using fbtest::Str;
namespace as = AbstractStorage;
namespace mrw = quvMetadataReaderWriter;

// Each test starts with the scripted servers running and a storage already holding the token.
class FacebookBackEndTest : public fbtest::FacebookTest {
 protected:
  void SetUp() override {
    fbtest::FacebookTest::SetUp();
    // If the base setup failed, the servers are not started and no storage is made.
    if (HasFatalFailure()) return;
    StartServers();
    mrw::Metadata md;
    fbtest::Fill(&md, {{"access_token", kToken}});
    storage_ = std::make_shared<as::FacebookStorage>(S("facebook:"));
    storage_->SetMetadata(&md);
  }
  void TearDown() override {
    storage_.reset();  // its properties live in the JSON heap
    fbtest::FacebookTest::TearDown();
  }
  // The ASSERT inside this helper ends only the helper, not the test that called it.
  void Give(as::Item* item, const std::vector<Field>& fields) {
    mrw::Metadata md;
    fbtest::Fill(&md, fields);
    ASSERT_EQ(item->SetMetadata(&md), 0);
  }
  // A folder that exists at "facebook:/me/", so its requests go to /me/albums, /me/photos and so
  // on.
  std::shared_ptr<as::Folder> MeFolder() {
    auto f = std::shared_ptr<as::Folder>(new as::FacebookFolder(S("facebook:/me/"), true));
    Give(f.get(), {{"access_token", kToken}});
    return f;
  }

  std::shared_ptr<as::FacebookStorage> storage_;
};

// The scripted server itself, as Debian's curl sees it.
TEST_F(FacebookBackEndTest, GraphServerAnswersCurl) {
  // Answers are queued in order and used up one per request.
  api_.Answer(200, R"({"id":"5"})");
  api_.Answer(400, R"({"error":{}})");
  std::string base = "curl -s --max-time 10 --cacert '" + ssl_test::Certs().Path("ca.pem") +
                     "' -w ' %{http_code}' 'https://" + api_.host();
  // -w appends a space and the status code to the captured body.
  EXPECT_EQ(quvtest::Capture(base + "/me?access_token=t'"), R"({"id":"5"} 200)");
  EXPECT_EQ(quvtest::Capture(base + "/me/albums?access_token=t' -d 'name=A'"),
            R"({"error":{}} 400)");
  ASSERT_TRUE(api_.WaitDone(2));
  EXPECT_EQ(api_.Request(0).path, "/me");
  EXPECT_EQ(api_.Request(0).query, "access_token=t");
  EXPECT_EQ(api_.Request(1).method, "POST");
  EXPECT_EQ(api_.Request(1).body, "name=A");
  EXPECT_TRUE(api_.Request(1).complete);
}

// ---------------------------------------------------------------------------------------------
// Object reads

TEST_F(FacebookBackEndTest, ObjectsAreFoldersOrContents) {
  enum Call { kItem, kFolder, kContent };
  struct Case {
    const char* path;
    int status;
    const char* body;
    Call call;
    int32_t result;
    as::ItemType type;
    const char* outPath;
  } cases[] = {
      {"facebook:/me/", 200, R"({"id":"5","gender":"x"})", kItem, 0, as::kItemFolder,
       "facebook:/me/"},
      {"facebook:/me/55", 200, R"({"id":"55","can_upload":false})", kItem, 0, as::kItemFolder,
       "facebook:/me/55/"},
      {"facebook:/me/9", 200, R"({"id":"9","images":[]})", kItem, 0, as::kItemContent,
       "facebook:/me/9"},
      {"facebook:/me/9", 200, R"({"id":"9","gender":null})", kFolder, as::kStorageErrWrongType,
       as::kItemAny, nullptr},
      {"facebook:/me/55/", 200, R"({"can_upload":true})", kContent, as::kStorageErrWrongType,
       as::kItemAny, nullptr},
      {"facebook:/me/55/", 200, R"({"can_upload":true})", kFolder, 0, as::kItemFolder,
       "facebook:/me/55/"},
      {"facebook:/me/9", 200, R"({"id":"9"})", kContent, 0, as::kItemContent, "facebook:/me/9"},
      {"facebook:/me/9", 400, R"({"error":{"code":100}})", kItem, as::kStorageErrRequest,
       as::kItemAny, nullptr},
      {"facebook:/me/9", 200, "<html>", kItem, quv::Json::kResultSyntaxError, as::kItemAny,
       nullptr},
  };
  // All answers are queued first; every path here is a valid id, so each case, failures included,
  // uses exactly one request.
  for (const Case& c : cases) api_.Answer(c.status, c.body);
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    // The sentinel lets a failing case check that *out was not replaced.
    std::shared_ptr<as::Item> kept(new as::FacebookContent(S("kept"), false));
    std::shared_ptr<as::Item> out = kept;
    int32_t r;
    if (c.call == kItem) {
      r = storage_->GetItem(S(c.path), &out);
    } else if (c.call == kFolder) {
      std::shared_ptr<as::Folder> f;
      r = storage_->GetForder(S(c.path), &f);
      if (f) out = f;
    } else {
      std::shared_ptr<as::Content> f;
      r = storage_->GetContent(S(c.path), &f);
      if (f) out = f;
    }
    EXPECT_EQ(r, c.result);
    if (c.result == 0) {
      EXPECT_EQ(out->GetType(), c.type);
      EXPECT_EQ(Str(out->GetPathName()), c.outPath);
    } else {
      EXPECT_EQ(out, kept) << "*out untouched";
    }
    ASSERT_TRUE(api_.WaitDone(++n));
    quvtest::GraphRequest req = api_.Request(n - 1);
    EXPECT_EQ(req.method, "GET");
    // The request path is "/" plus the last path part: "facebook:/me/" gives "/me" and
    // "facebook:/me/55/" gives "/55".
    EXPECT_EQ(req.path, "/" + Str(as::Item::GetName(S(c.path))));
    EXPECT_EQ(req.query, TokenQuery());
  }
}

TEST_F(FacebookBackEndTest, IsExistAndIdsThatAreNotSent) {
  api_.Answer(200, R"({"id":"9"})");
  api_.Answer(400, R"({"error":{}})");
  EXPECT_EQ(storage_->IsExist(S("facebook:/me/9")), 1);
  EXPECT_EQ(storage_->IsExist(S("facebook:/me/10")), 0);
  // A body cut short makes GetItem fail with a request error and leaves the pointer empty.
  api_.AnswerCutBody();
  std::shared_ptr<as::Item> cut;
  EXPECT_EQ(storage_->GetItem(S("facebook:/me/11"), &cut), as::kStorageErrRequest);
  EXPECT_FALSE(cut);
  // Ids outside the Graph's form would change the URL: refused before anything is sent.
  for (const char* path : {"facebook:/me/a.b", "facebook:/me/..%2f", "facebook:/me/a?x=1",
                           "facebook:/me/a#b", "facebook:/"}) {
    std::shared_ptr<as::Item> out;
    EXPECT_EQ(storage_->GetItem(S(path), &out), as::kStorageErrBadArgument) << path;
    EXPECT_EQ(storage_->IsExist(S(path)), 0) << path;
  }
  // Three requests in all: the two IsExist calls and the cut GetItem; the ten refused calls add
  // none.
  EXPECT_EQ(api_.Accepted(), 3u);
}

// ---------------------------------------------------------------------------------------------
// Listings

TEST_F(FacebookBackEndTest, ListingAlbumsPhotosAndFailedVideos) {
  // Of these four album ids only "42" and "43" become entries; "x/y" and the number 7 are left out
  // and the paging link is not followed.
  api_.Answer(200, R"({"data":[{"id":"42","name":"A"},{"id":"x/y"},{"id":"43"},{"id":7}],
                      "paging":{"next":"https://elsewhere/"}})");
  api_.Answer(200, R"({"data":[{"id":"42"},{"id":"61"},{"id":"62"}]})");
  // The videos edge fails, yet Open still returns 0 and keeps the entries already listed.
  api_.Answer(400, R"({"error":{}})");
  auto folder = MeFolder();
  ASSERT_EQ(folder->Open(as::kItemAny), 0);
  std::vector<std::pair<as::ItemType, std::string>> got;
  std::shared_ptr<as::Item> item;
  while (folder->NextItem(&item) == 0) got.emplace_back(item->GetType(), Str(item->GetPathName()));
  // Albums come first and show a trailing slash, then photos; id 42 appears once as a folder and
  // once as a content.
  std::vector<std::pair<as::ItemType, std::string>> want = {
      {as::kItemFolder, "facebook:/me/42/"}, {as::kItemFolder, "facebook:/me/43/"},
      {as::kItemContent, "facebook:/me/42"}, {as::kItemContent, "facebook:/me/61"},
      {as::kItemContent, "facebook:/me/62"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(folder->NextItem(&item), as::kStorageErrWrongType);
  ASSERT_TRUE(api_.WaitDone(3));
  EXPECT_EQ(api_.Request(0).path, "/me/albums");
  EXPECT_EQ(api_.Request(1).path, "/me/photos");
  EXPECT_EQ(api_.Request(2).path, "/me/videos/uploaded");
  EXPECT_EQ(api_.Request(2).query, TokenQuery());
  EXPECT_EQ(folder->Close(), 0);
  // Close clears the entries and the cursor, so the listing stays at its end.
  EXPECT_EQ(folder->NextItem(&item), as::kStorageErrWrongType);
}

TEST_F(FacebookBackEndTest, ListingEndsAtAnAnswerThatIsNotJson) {
  // The albums answer is not JSON, so Open ends the listing there and returns 0 with no entries.
  api_.AnswerNotJson();
  auto folder = MeFolder();
  EXPECT_EQ(folder->Open(as::kItemAny), 0);
  std::shared_ptr<as::Item> item;
  EXPECT_EQ(folder->NextItem(&item), as::kStorageErrWrongType);
  ASSERT_TRUE(api_.WaitDone(1));
  EXPECT_EQ(api_.Accepted(), 1u) << "no photos or videos request";

  // The root's id is the storage name, which no request can carry.
  std::shared_ptr<as::Folder> root;
  ASSERT_EQ(storage_->GetRootFolder(&root), 0);
  EXPECT_EQ(Str(root->GetPathName()), "facebook:/");
  // Every edge path built on the root's name fails the check, so nothing is sent and the count
  // stays at 1.
  EXPECT_EQ(root->Open(as::kItemAny), 0);
  EXPECT_EQ(root->NextItem(&item), as::kStorageErrWrongType);
  EXPECT_EQ(api_.Accepted(), 1u);
}

TEST_F(FacebookBackEndTest, FolderMetadata) {
  const char* album = R"({"id":"55","name":"Trip","description":"d","from":{"id":"5","name":"N"},
      "created_time":"t1","updated_time":"t2","cover_photo":"9","privacy":"friends",
      "type":"normal","can_upload":true})";
  // Three answers for three reads; the call with a null result is refused before any request.
  api_.Answer(200, album);
  api_.Answer(200, album);
  api_.Answer(400, "{}");
  auto folder = std::shared_ptr<as::Folder>(new as::FacebookFolder(S("facebook:/me/55"), true));
  Give(folder.get(), {{"access_token", kToken}});
  mrw::Metadata all;
  ASSERT_EQ(folder->ParseMetadata(nullptr, &all), 0);
  EXPECT_EQ(fbtest::FieldCount(all), 10);
  EXPECT_EQ(fbtest::Get(all, "title"), "Trip");
  EXPECT_EQ(fbtest::Get(all, "from/name"), "N");
  EXPECT_EQ(fbtest::Get(all, "create_time"), "t1");
  EXPECT_EQ(fbtest::Get(all, "can_upload"), "1");
  mrw::Metadata wanted, some;
  // The unknown key writes nothing, so only privacy comes back.
  fbtest::Fill(&wanted, {{"privacy", ""}, {"unknown", ""}});
  ASSERT_EQ(folder->ParseMetadata(&wanted, &some), 0);
  EXPECT_EQ(fbtest::FieldCount(some), 1);
  EXPECT_EQ(fbtest::Get(some, "privacy"), "friends");
  // The third read meets the 400 answer.
  EXPECT_EQ(folder->ParseMetadata(nullptr, &some), as::kStorageErrRequest);
  EXPECT_EQ(folder->ParseMetadata(nullptr, nullptr), as::kStorageErrBadArgument);
  std::shared_ptr<as::Folder> fresh;
  ASSERT_EQ(folder->NewFolder(S("any"), &fresh), 0);
  // A folder from NewFolder is not created yet, so it answers not found without a request.
  EXPECT_EQ(fresh->ParseMetadata(nullptr, &some), as::kStorageErrNotFound);
}

// ---------------------------------------------------------------------------------------------
// Albums

TEST_F(FacebookBackEndTest, AlbumCreation) {
  // The form percent-encodes '&', '=' and space, the last as %20, in both the name and the
  // message.
  struct Case {
    const char* title;
    const char* description;
    int status;
    const char* answer;
    int32_t result;
    const char* form;
    const char* path;  // after Open
  } cases[] = {
      {"Trip", "", 200, R"({"id":"77"})", 0, "name=Trip&message=", "facebook:/me/77/"},
      {"a&b=c d", "x=1&y", 200, R"({"id":"78"})", 0, "name=a%26b%3Dc%20d&message=x%3D1%26y",
       "facebook:/me/78/"},
      {"Trip", "", 200, R"({"name":"no id"})", as::kStorageErrRequest,
       "name=Trip&message=", "facebook:/me/"},
      {"Trip", "", 200, R"({"id":"7/7"})", as::kStorageErrRequest,
       "name=Trip&message=", "facebook:/me/"},
      {"Trip", "", 200, "not json", as::kStorageErrRequest, "name=Trip&message=", "facebook:/me/"},
      {"Trip", "", 400, R"({"error":{}})", as::kStorageErrRequest,
       "name=Trip&message=", "facebook:/me/"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title + std::string(" ") + c.answer);
    api_.Answer(c.status, c.answer);
    // A created album is listed at once; three 400 answers serve its three edges, which the
    // listing tolerates.
    if (c.result == 0) {
      for (int i = 0; i < 3; ++i) api_.Answer(400, "{}");  // the new album's listing
    }
    std::shared_ptr<as::Folder> album;
    ASSERT_EQ(MeFolder()->NewFolder(S("ignored"), &album), 0);
    Give(album.get(),
         {{"access_token", kToken}, {"title", c.title}, {"description", c.description}});
    EXPECT_EQ(album->Open(as::kItemAny), c.result);
    // A failed creation leaves the path at the parent's "facebook:/me/".
    EXPECT_EQ(Str(album->GetPathName()), c.path);
    ASSERT_TRUE(api_.WaitDone(n + 1));
    quvtest::GraphRequest req = api_.Request(n);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/me/albums");
    EXPECT_EQ(req.query, TokenQuery());
    EXPECT_EQ(req.body, c.form);
    EXPECT_EQ(req.Field("Content-type"), "application/x-www-form-urlencoded");
    // A success uses four requests, the POST and three listing GETs; a failure uses one.
    n += c.result == 0 ? 4 : 1;
    if (c.result == 0) {
      ASSERT_TRUE(api_.WaitDone(n));
      // Request(n - 3) is the first listing GET, the new album's albums edge.
      EXPECT_EQ(api_.Request(n - 3).path,
                std::string("/") + Str(as::Item::GetName(S(c.path))) + "/albums");
    }
  }
}

// Rewrites the settings without the Graph host; the request fails before any connection and the
// log names the missing key.
TEST_F(FacebookBackEndTest, MissingHostSettingIsNamed) {
  WriteSettings(false, true);
  quvtest::LogCapture log;
  std::shared_ptr<as::Item> out;
  EXPECT_EQ(storage_->GetItem(S("facebook:/me/"), &out), as::kStorageErrRequest);
  EXPECT_TRUE(log.Contains("storage_facebook_graph_host")) << log.Text();
  EXPECT_EQ(api_.Accepted(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Uploads

// The head of an upload, written out by hand.
std::string Head(const std::string& part, const std::string& description, const std::string& file,
                 const std::string& type) {
  // The tail "\r\n--AaB03x--" that follows the file adds 12 bytes to this head.
  return "--AaB03x\r\nContent-Disposition: form-data; name=\"" + part + "\"\r\n\r\n" + description +
         "\r\n--AaB03x\r\nContent-Disposition: form-data; name=\"source\"; "
         "filename=\"" +
         file + "\"\r\nContent-Type: " + type + "\r\nContent-Transfer-Encoding: binary\r\n\r\n";
}

std::string FileBytes(size_t n) {
  std::string s(n, '\0');
  // The value wraps modulo 256, so the bytes cycle through every char value.
  for (size_t i = 0; i < n; ++i) s[i] = char(i * 7 + 3);  // NULs and "--" included
  return s;
}

TEST_F(FacebookBackEndTest, UploadsByMediaType) {
  struct Case {
    const char* folder;
    const char* file;
    const char* type;
    const char* title;
    const char* description;
    bool video;
    const char* path;
    const char* titleQuery;
    // Against the first case's 200, a video head adds 4 for "description" over "message" and 2 for
    // "Hi" and loses 1 for "video/mp4": 205; the last case adds its 16-byte description.
    size_t headLength;
  } cases[] = {
      {"facebook:/me/55/", "a.jpg", "image/jpeg", "ignored", "", false, "/55/photos", "", 200},
      {"facebook:/me/", "v.mp4", "video/mp4", "My trip", "Hi", true, "/me/videos",
       "&title=My%20trip", 205},
      {"facebook:/me/55/", "v.mp4", "video/mp4", "", "Hi", true, "/me/videos", "&title=", 205},
      {"facebook:/me/", "b.jpg", "image/jpeg", "", "A \"quoted\"\r\nline", false, "/me/photos", "",
       200 + 16},
  };
  quvtest::LogCapture log;
  size_t apiN = 0, videoN = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + std::string(" in ") + c.folder);
    // Videos go to the video server and photos to the Graph server, each with its own request
    // counter.
    quvtest::GraphServer& server = c.video ? video_ : api_;
    server.Answer(200, R"({"id":"123"})");
    auto folder = std::shared_ptr<as::Folder>(new as::FacebookFolder(S(c.folder), true));
    std::shared_ptr<as::Content> content;
    ASSERT_EQ(folder->NewContent(S("x"), &content), 0);
    const std::string file = FileBytes(1000);
    Give(content.get(), {{"access_token", kToken},
                         {"content_type", c.type},
                         {"filename", c.file},
                         {"filesize", 1000LL},
                         {"title", c.title},
                         {"description", c.description}});
    // ParseMetadata right after Open reports the announced length before anything is written.
    ASSERT_EQ(content->Open(0x201, 0644), 0);
    mrw::Metadata md;
    ASSERT_EQ(content->ParseMetadata(nullptr, &md), 0);
    EXPECT_EQ(fbtest::Get(md, "content_length"), std::to_string(c.headLength + 1000 + 12));
    int written = -1;
    // 1000 bytes go out as pieces of 300, 300, 300 and 100.
    for (size_t at = 0; at < file.size(); at += 300) {
      int piece = int(std::min<size_t>(300, file.size() - at));
      ASSERT_EQ(content->Write(file.data() + at, piece, &written), 0);
      EXPECT_EQ(written, piece);
    }
    ASSERT_EQ(content->Close(), 0);
    EXPECT_EQ(Str(content->GetPathName()), std::string(c.folder) + "123");
    // After a successful Close the content exists, so a second Open is refused.
    EXPECT_EQ(content->Open(0x201, 0), as::kStorageErrAlready);

    size_t n = c.video ? videoN++ : apiN++;
    ASSERT_TRUE(server.WaitDone(n + 1));
    quvtest::GraphRequest req = server.Request(n);
    EXPECT_TRUE(req.complete);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, c.path);
    // Only videos carry the title in the query, and an empty title still sends "&title=".
    EXPECT_EQ(req.query, TokenQuery() + c.titleQuery);
    EXPECT_EQ(req.Field("Content-type"), "multipart/form-data, boundary=AaB03x");
    std::string head = Head(c.video ? "description" : "message", c.description, c.file, c.type);
    EXPECT_EQ(head.size(), c.headLength);
    EXPECT_EQ(req.body, head + file + "\r\n--AaB03x--");
  }
  EXPECT_EQ(log.Text().find(kToken), std::string::npos);
}

TEST_F(FacebookBackEndTest, UploadRefusals) {
  // In the "total over 31 bits" case, 0x7FFFFFFF - 200 plus a head of about 200 bytes plus the
  // 12-byte tail passes 31 bits.
  struct Case {
    const char* what;
    std::vector<Field> fields;
    int flags;
    int32_t result;
  } cases[] = {
      {"capitalised type",
       {{"content_type", "image/JPEG"}, {"filesize", 10LL}},
       0x201,
       as::kStorageErrNotImplemented},
      {"unknown type",
       {{"content_type", "text/plain"}, {"filesize", 10LL}},
       0x201,
       as::kStorageErrNotImplemented},
      {"no type", {{"filesize", 10LL}}, 0x201, as::kStorageErrNotImplemented},
      {"read flags",
       {{"content_type", "image/jpeg"}, {"filesize", 10LL}},
       0x1,
       as::kStorageErrBadArgument},
      {"create only",
       {{"content_type", "image/jpeg"}, {"filesize", 10LL}},
       0x200,
       as::kStorageErrBadArgument},
      {"negative size",
       {{"content_type", "image/jpeg"}, {"filesize", -1LL}},
       0x201,
       as::kStorageErrBadArgument},
      {"size over 31 bits",
       {{"content_type", "image/jpeg"}, {"filesize", 0x80000000LL}},
       0x201,
       as::kStorageErrBadArgument},
      {"total over 31 bits",
       {{"content_type", "image/jpeg"}, {"filesize", 0x7FFFFFFFLL - 200}},
       0x201,
       as::kStorageErrBadArgument},
      {"quote in name",
       {{"content_type", "image/jpeg"}, {"filename", "a\".jpg"}},
       0x201,
       as::kStorageErrBadArgument},
      {"CR in name",
       {{"content_type", "image/jpeg"}, {"filename", "a\r.jpg"}},
       0x201,
       as::kStorageErrBadArgument},
      {"LF in name",
       {{"content_type", "video/mp4"}, {"filename", "a\n.mp4"}},
       0x201,
       as::kStorageErrBadArgument},
      {"boundary in description",
       {{"content_type", "image/jpeg"}, {"description", "x\r\n--AaB03x\r\ny"}},
       0x201,
       as::kStorageErrBadArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<as::Content> content;
    ASSERT_EQ(MeFolder()->NewContent(S(""), &content), 0);
    // The case's fields follow these, so a case's filename must be the one checked for its refusal
    // to occur.
    std::vector<Field> fields = {{"access_token", kToken}, {"filename", "a.jpg"}};
    fields.insert(fields.end(), c.fields.begin(), c.fields.end());
    Give(content.get(), fields);
    EXPECT_EQ(content->Open(c.flags, 0), c.result);
    int written = -1;
    // After a refused Open no upload is open, so Write fails and reports 0 bytes.
    EXPECT_EQ(content->Write("x", 1, &written), as::kStorageErrRequest);
    EXPECT_EQ(written, 0);
  }
  // A NUL ends a metadata string, so it can only reach the check from the API itself.
  as::string nulType("image/jpeg\0x", 12);
  EXPECT_EQ(as::FacebookAPI::CheckUpload(false, nulType, S("a"), 1, S(""), nullptr),
            as::kStorageErrBadArgument);
  std::shared_ptr<as::Content> existing(new as::FacebookContent(S("facebook:/me/9"), true));
  Give(existing.get(), {{"content_type", "image/jpeg"}});
  // A content that already exists refuses Open even with valid flags and type.
  EXPECT_EQ(existing->Open(0x201, 0), as::kStorageErrAlready);
  EXPECT_EQ(api_.Accepted() + video_.Accepted(), 0u) << "nothing sent";
}

TEST_F(FacebookBackEndTest, UploadEndings) {
  // 400 at the end; more written than announced; less written; a cut connection.
  api_.Answer(400, R"({"error":{}})");
  api_.Answer(200, R"({"id":"1"})");
  api_.Answer(200, R"({"id":"1"})");
  // With three answers queued first, this reset meets the fourth upload once its head has arrived.
  api_.ResetAfter("Content-Transfer-Encoding: binary\r\n\r\n");  // the whole head is in
  auto start = [&](long long size) {
    std::shared_ptr<as::Content> content;
    EXPECT_EQ(MeFolder()->NewContent(S(""), &content), 0);
    Give(content.get(), {{"access_token", kToken},
                         {"content_type", "image/jpeg"},
                         {"filename", "a.jpg"},
                         {"filesize", size}});
    EXPECT_EQ(content->Open(0x201, 0), 0);
    return content;
  };
  int written = -1;
  auto c = start(4);
  ASSERT_EQ(c->Write("abcd", 4, &written), 0);
  // A 400 at the end fails Close and leaves the path at the folder's.
  EXPECT_EQ(c->Close(), as::kStorageErrRequest);
  EXPECT_EQ(Str(c->GetPathName()), "facebook:/me/");
  EXPECT_EQ(c->Write("x", 1, &written), as::kStorageErrRequest) << "after Close";

  c = start(4);
  // Five bytes against four announced are refused whole; three then go through, one short.
  EXPECT_EQ(c->Write("abcde", 5, &written), as::kStorageErrBadArgument);
  EXPECT_EQ(written, 0);
  ASSERT_EQ(c->Write("abc", 3, &written), 0);
  EXPECT_EQ(c->Close(), as::kStorageErrRequest) << "one byte short";
  c.reset();
  ASSERT_TRUE(api_.WaitDone(2));
  // The close may reset the connection before the server has read the last piece: what matters
  // is that no tail followed it.
  EXPECT_FALSE(api_.Request(1).complete);
  // 203 is the 200-byte head plus the three bytes written.
  EXPECT_LE(api_.Request(1).body_length, 203u);
  EXPECT_EQ(api_.Request(1).body.find("--AaB03x--"), std::string::npos);

  // Dropped mid-upload: the transaction ends with the content.
  int sockets = fbtest::OpenSockets();
  c = start(1000);
  ASSERT_EQ(c->Write("abc", 3, &written), 0);
  // Dropping the content in mid-upload ends its transaction, and the socket count returns to its
  // start.
  c.reset();
  ASSERT_TRUE(api_.WaitDone(3));
  EXPECT_EQ(fbtest::OpenSockets(), sockets);

  quvtest::LogCapture log;
  // 1024 pieces of 64 KiB equal the 64 MiB announced, so the loop ends only on the error the reset
  // connection causes.
  c = start(64 << 20);
  std::string piece(64 * 1024, 'p');
  int r = 0;
  for (int i = 0; i < 1024 && r == 0; ++i) r = c->Write(piece.data(), int(piece.size()), &written);
  EXPECT_LT(r, 0);
  EXPECT_NE(r, as::kStorageErrRequest) << "the HTTP layer's code";
  EXPECT_EQ(written, 0);
  char line[64];
  // The logged code is the HTTP layer's, printed as eight hex digits.
  snprintf(line, sizeof line, "[FacebookAPI]SendData() error: 0x%08X\n", unsigned(r));
  EXPECT_TRUE(log.Contains(line)) << log.Text();
  EXPECT_EQ(c->Close(), as::kStorageErrRequest);
  c.reset();
  ASSERT_TRUE(api_.WaitDone(4));
  EXPECT_EQ(fbtest::OpenSockets(), sockets);
  EXPECT_EQ(log.Text().find(kToken), std::string::npos);
}

TEST_F(FacebookBackEndTest, PhotoMetadata) {
  const char* photo = R"({"id":"9","name":"N","from":{"id":"5","name":"F"},"created_time":"c",
      "updated_time":"u","source":"https://s/9.jpg","picture":"https://p/9.jpg","height":720,
      "width":960,"icon":"i","images":[{"height":720,"width":960,"source":"https://s/big"},
      {"height":130,"width":"173","source":"https://s/small"}]})";
  // Two answers for two reads: the call with a wanted list still reads the object before it is
  // refused, while the null result is refused first.
  api_.Answer(200, photo);
  api_.Answer(200, photo);
  std::shared_ptr<as::Content> content(new as::FacebookContent(S("facebook:/me/9"), true));
  Give(content.get(), {{"access_token", kToken}});
  mrw::Metadata md;
  ASSERT_EQ(content->ParseMetadata(nullptr, &md), 0);
  // 13 fields: eight strings, height, width, icon and two image sizes.
  EXPECT_EQ(fbtest::FieldCount(md), 13);
  EXPECT_EQ(fbtest::Get(md, "content_url"), "https://s/9.jpg");
  EXPECT_EQ(fbtest::Get(md, "fb:picture"), "https://p/9.jpg");
  EXPECT_EQ(fbtest::Get(md, "height"), "720");
  EXPECT_EQ(fbtest::Get(md, "images_url/720/960"), "https://s/big");
  EXPECT_EQ(fbtest::Get(md, "images_url/130/173"), "https://s/small") << "a string's own text";
  mrw::Metadata wanted, some;
  fbtest::Fill(&wanted, {{"title", ""}});
  EXPECT_EQ(content->ParseMetadata(&wanted, &some), as::kStorageErrNotSupported);
  EXPECT_EQ(content->ParseMetadata(nullptr, nullptr), as::kStorageErrBadArgument);
  EXPECT_EQ(api_.Accepted(), 2u);
}

TEST_F(FacebookBackEndTest, VideoTargetIsExact) {
  // Only "me/videos" goes to the video host; anything like it is a photo target.
  api_.Answer(200, R"({"id":"1"})");
  as::FacebookAPI client;
  uint64_t length = 0;
  // A target with a trailing slash is not the video target, so it goes to the Graph server with a
  // "message" part.
  ASSERT_EQ(client.StartUpload(S(kToken), S("me/videos/"), S("video/mp4"), S("v.mp4"), 0, S("T"),
                               S(""), length),
            0);
  int status = 0;
  as::string body;
  ASSERT_EQ(client.FinishUpload(status, body), 0);
  EXPECT_EQ(status, 200);
  ASSERT_TRUE(api_.WaitDone(1));
  EXPECT_EQ(api_.Request(0).path, "/me/videos/");
  EXPECT_EQ(api_.Request(0).query, TokenQuery());
  EXPECT_NE(api_.Request(0).body.find("name=\"message\""), std::string::npos);
  EXPECT_EQ(video_.Accepted(), 0u);
  // Once FinishUpload has run, the client refuses further content and a second finish.
  EXPECT_EQ(client.SendContent("x", 1), as::kStorageErrRequest);
  EXPECT_EQ(client.FinishUpload(status, body), as::kStorageErrRequest);
}

// ---------------------------------------------------------------------------------------------
// The road of an upload task through the storage manager

TEST_F(FacebookBackEndTest, UploadTaskRoad) {
  // The first answer makes /me a folder; the second gives the upload's id.
  api_.Answer(200, R"({"id":"5","gender":"x"})");
  api_.Answer(200, R"({"id":"987654321_12"})");
  as::StorageManager* m = as::StorageManager::GetInstance();
  ASSERT_EQ(m->Initialize(), 0);
  EXPECT_EQ(m->Initialize(), as::kStorageErrAlready);
  ASSERT_EQ(m->Load(as::kServiceFacebook), 0);
  EXPECT_EQ(m->Load(as::kServiceFacebook), as::kStorageErrAlready);
  std::shared_ptr<as::Storage> storage;
  ASSERT_EQ(m->GetStorage(S("facebook:"), &storage), 0);
  // Storage, folder and content each get the token separately; no item takes it from another.
  Give(storage.get(), {{"access_token", kToken}});
  std::shared_ptr<as::Item> item;
  ASSERT_EQ(storage->GetItem(S("facebook:/me/"), &item), 0);
  auto folder = std::dynamic_pointer_cast<as::Folder>(item);
  ASSERT_NE(folder, nullptr);
  Give(folder.get(), {{"access_token", kToken}});
  std::shared_ptr<as::Content> content;
  ASSERT_EQ(folder->NewContent(S(""), &content), 0);
  Give(content.get(), {{"access_token", kToken},
                       {"content_type", "image/jpeg"},
                       {"filename", "a.jpg"},
                       {"filesize", 3LL},
                       {"description", "d"}});
  ASSERT_EQ(content->Open(0x201, 0), 0);
  int written = 0;
  ASSERT_EQ(content->Write("abc", 3, &written), 0);
  ASSERT_EQ(content->Close(), 0);
  EXPECT_EQ(Str(as::Item::GetName(content->GetPathName())), "987654321_12");
  // Items are released before Unload and Terminate; the content's destructor returns its client
  // block to the manager.
  content.reset();
  folder.reset();
  item.reset();
  storage.reset();
  EXPECT_EQ(m->Unload(as::kServiceFacebook), 0);
  EXPECT_EQ(m->Terminate(), 0);
}

}  // namespace
