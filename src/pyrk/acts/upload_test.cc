// The Facebook and Twitter upload acts, run as a worker runs an upload task: against the
// scripted Graph and Twitter servers over TLS through the storage layer's real back ends, and
// against a recording storage where the test must see every call the act makes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "json/result.h"
#include "pyrk/acts/upload_test_support.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_result.h"
#include "storage/storage_result.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_memory.h"
#include "tests/support/token_double.h"

namespace {

using acttest::Words;
using quvtest::TokenDouble;
using uploadtest::PhotoHead;
using uploadtest::Recording;
using uploadtest::UploadFixture;
namespace as = AbstractStorage;

constexpr int kFacebook = QUV_PYRK_UPLOAD_SERVICE_FACEBOOK;
constexpr int kTwitter = QUV_PYRK_UPLOAD_SERVICE_TWITTER;
constexpr int kSub1 = QUV_PYRK_TASK_SUB_TYPE_UPLOAD_1;
constexpr int kSub3 = QUV_PYRK_TASK_SUB_TYPE_UPLOAD_3;
constexpr char kMeta[] = R"({"meta":[{"title":"T","description":"D","album_id":"123"}]})";

// Every secret an upload handles.
const char* const kSecrets[] = {TokenDouble::kFbToken, TokenDouble::kTwToken,
                                TokenDouble::kTwTokenSecret, uploadtest::kAppSecret};

void ExpectNoSecret(const std::string& text) {
  for (const char* secret : kSecrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

class UploadTest : public UploadFixture {
 protected:
  // One run of the task; its answer. The task's state, error and run status are then read from
  // its database.
  int RunTask(obr::ObrTask& task) { return Run(task); }
  int RunStatus(int id) { return Int(id, 109); }
  int State(int id) { return Int(id, 101); }
  int Error(int id) { return Int(id, 104); }
};

// In this system no token source exists: both acts end at the token step, after the parameter
// file was read, with nothing sent. The service is unloaded again only when the act loaded it.
TEST_F(UploadTest, WithoutTokenSourceRunsEndAtTheTokenStep) {
  Photo("a.jpg", "jpeg bytes");
  for (int service : {kFacebook, kTwitter}) {
    for (bool loadedBefore : {false, true}) {
      SCOPED_TRACE(std::to_string(service) + (loadedBefore ? " service loaded before" : ""));
      as::StorageManager* manager = as::StorageManager::GetInstance();
      if (loadedBefore) {
        ASSERT_EQ(manager->Initialize(), 0);
        ASSERT_EQ(manager->Load(as::ServiceType(service)), 0);
      }
      int id = Register(service, kSub1, "/av_contents/a.jpg", kMeta);
      ASSERT_NE(id, 0);
      auto task = Upload(id);
      EXPECT_EQ(RunTask(*task), obr::kObrErrFailed);
      EXPECT_EQ(RunStatus(id), QUV_PYRK_TASK_RUN_STATE_UPLOADING);
      EXPECT_EQ(State(id), QUV_PYRK_TASK_STATE_STOPPED);
      EXPECT_EQ(Error(id), obr::kObrErrFailed);
      EXPECT_EQ(Wide(id, 5003), 0u);
      EXPECT_EQ(manager->get_service_instance(as::ServiceType(service)) != nullptr, loadedBefore);
      // A manager the act found initialised stays so; one it initialised it terminated.
      EXPECT_EQ(manager->Terminate(), loadedBefore ? 0 : as::kStorageErrAlready);
    }
  }
  EXPECT_EQ(graph_.Accepted() + twitter_.Accepted(), 0u);
}

TEST_F(UploadTest, RunStatusesSixAndOthersSendNothing) {
  TokenDouble tokens;
  Photo("a.jpg", "jpeg bytes");
  struct Case {
    int service;
    int runStatus;
    int answer;
    int state;
  } cases[] = {
      {kFacebook, QUV_PYRK_TASK_RUN_STATE_UPLOADED, obr::kObrActStopQuietly,
       QUV_PYRK_TASK_STATE_STOPPED},
      {kTwitter, QUV_PYRK_TASK_RUN_STATE_UPLOADED, obr::kObrActStopQuietly,
       QUV_PYRK_TASK_STATE_STOPPED},
      {kFacebook, QUV_PYRK_TASK_RUN_STATE_DONE, 0, QUV_PYRK_TASK_STATE_FINISHED},
      {kTwitter, QUV_PYRK_TASK_RUN_STATE_DONE, 0, QUV_PYRK_TASK_STATE_FINISHED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.service) + " run status " + std::to_string(c.runStatus));
    int id = Register(c.service, kSub1, "/av_contents/a.jpg", kMeta);
    ASSERT_NE(id, 0);
    Set(id, 109, c.runStatus);
    // Not even the parameter file is read.
    std::filesystem::remove(root_.Path("/user/pyrk/task/" + Hex(id) + "/upload_param.json"));
    auto task = Upload(id);
    EXPECT_EQ(RunTask(*task), c.answer);
    EXPECT_EQ(RunStatus(id), c.runStatus);
    EXPECT_EQ(State(id), c.state);
    EXPECT_EQ(Error(id), 0);
  }
  EXPECT_EQ(tokens.FbCalls() + tokens.TwCalls(), 0);
  EXPECT_EQ(graph_.Accepted() + twitter_.Accepted(), 0u);
}

// Whole uploads through the Facebook back end: the folder chosen by sub type and album, the file
// read where its path leads and sent under its last component, the id kept under key 307.
TEST_F(UploadTest, FacebookUploadsIntoTheFolderOrTheAlbum) {
  TokenDouble tokens;
  const std::string photo = Photo("photo.jpg", Words(200000, 5));
  struct Case {
    int subType;
    const char* source;
    const char* folderRequest;  // the GET that finds the folder
    const char* folderAnswer;
    const char* uploadPath;
  } cases[] = {
      {kSub1, "/av_contents/photo.jpg", "/123", R"({"id":"123","can_upload":true})", "/123/photos"},
      {kSub3, "/user/av_contents//./photo.jpg", "/me", R"({"id":"5","gender":"x"})", "/me/photos"},
  };
  quvtest::LogCapture log;
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    graph_.Answer(200, c.folderAnswer);
    graph_.Answer(200, R"({"id":"789"})");
    int id = Register(kFacebook, c.subType, c.source, kMeta);
    ASSERT_NE(id, 0);
    auto task = Upload(id);
    EXPECT_EQ(RunTask(*task), obr::kObrActStopQuietly);
    EXPECT_EQ(State(id), QUV_PYRK_TASK_STATE_STOPPED);
    EXPECT_EQ(Error(id), 0);
    EXPECT_EQ(RunStatus(id), QUV_PYRK_TASK_RUN_STATE_UPLOADED);
    EXPECT_EQ(Text(id, 307), "789");
    EXPECT_EQ(Wide(id, 5003), photo.size());
    EXPECT_EQ(Wide(id, 122), photo.size());
    ASSERT_TRUE(graph_.WaitDone(n + 2));
    quvtest::GraphRequest folder = graph_.Request(n), upload = graph_.Request(n + 1);
    n += 2;
    EXPECT_EQ(folder.method, "GET");
    EXPECT_EQ(folder.path, c.folderRequest);
    EXPECT_EQ(folder.query, std::string("access_token=") + TokenDouble::kFbToken);
    EXPECT_EQ(upload.method, "POST");
    EXPECT_EQ(upload.path, c.uploadPath);
    EXPECT_EQ(upload.query, std::string("access_token=") + TokenDouble::kFbToken);
    EXPECT_TRUE(upload.complete);
    EXPECT_EQ(upload.body_sha256,
              quvtest::GraphServer::Sha256(PhotoHead("photo.jpg") + photo + "\r\n--AaB03x--"));
  }
  EXPECT_EQ(tokens.FbCalls(), 2);
  EXPECT_EQ(tokens.LastUser(), uploadtest::kUploadUser);
  EXPECT_TRUE(tokens.LastHadCancel());
  ExpectNoSecret(log.Text());
}

// A tweet with the photo: the credentials signed as python3-oauthlib verifies them, the
// description as the status, the id of the tweet kept.
TEST_F(UploadTest, TwitterUploadsATweet) {
  TokenDouble tokens;
  // Small enough for the server to keep the whole body.
  const std::string photo = Photo("p.jpg", Words(60000, 6));
  twitter_.AnswerTweet("240558470661799936", "Tue Aug 28 21:16:23 +0000 2012");
  quvtest::LogCapture log;
  int id = Register(kTwitter, kSub3, "/av_contents/p.jpg", kMeta);
  ASSERT_NE(id, 0);
  auto task = Upload(id);
  EXPECT_EQ(RunTask(*task), obr::kObrActStopQuietly);
  EXPECT_EQ(RunStatus(id), QUV_PYRK_TASK_RUN_STATE_UPLOADED);
  EXPECT_EQ(Text(id, 307), "240558470661799936");
  EXPECT_EQ(Wide(id, 122), photo.size());
  ASSERT_TRUE(twitter_.WaitDone(1));
  quvtest::GraphRequest tweet = twitter_.Request(0);
  EXPECT_TRUE(tweet.complete);
  EXPECT_NE(tweet.body.find("\r\n\r\nD\r\n"), std::string::npos) << "the description as status";
  EXPECT_NE(tweet.body.find("filename=\"p.jpg\""), std::string::npos);
  EXPECT_NE(tweet.body.find(photo), std::string::npos);
  std::map<std::string, std::string> oauth = quvtest::OAuthParams(tweet);
  EXPECT_EQ(oauth["oauth_consumer_key"], uploadtest::kAppKey);
  EXPECT_EQ(oauth["oauth_token"], TokenDouble::kTwToken);
  quvtest::OAuthCase check;
  check.url = "https://" + twitter_.host() + tweet.path;
  check.authorization = tweet.Field("Authorization");
  check.consumer_key = uploadtest::kAppKey;
  check.consumer_secret = uploadtest::kAppSecret;
  check.token = TokenDouble::kTwToken;
  check.token_secret = TokenDouble::kTwTokenSecret;
  std::string error;
  std::vector<quvtest::OAuthVerdict> verdicts = quvtest::CheckWithOauthlib({check}, &error);
  ASSERT_EQ(verdicts.size(), 1u) << error;
  EXPECT_TRUE(verdicts[0].verified) << "oauthlib verifies the signature with all four secrets";
  EXPECT_EQ(tokens.TwCalls(), 1);
  ExpectNoSecret(log.Text());
}

// What each act hands the storage layer, call by call and field by field.
TEST_F(UploadTest, MetadataEachActHandsTheStorage) {
  TokenDouble tokens;
  Photo("photo.jpg", Words(70000, 7));
  const std::string meta = R"({"meta":[{"title":"T","description":"D","album_id":"123"},{}]})";
  {
    Recording r;
    int id = Register(kFacebook, kSub1, "/av_contents/photo.jpg", meta);
    auto task = Upload(id, Recorded<obr::ObrActUpStorageFacebook>(r));
    EXPECT_EQ(RunTask(*task), obr::kObrActStopQuietly);
    std::vector<std::string> calls = {
        "GetStorage facebook:", "storage.SetMetadata", "GetItem facebook:/me/123",
        "folder.SetMetadata",   "NewContent",          "content.SetMetadata",
        "Open 0x201 0",         "Write 65536",         "Close"};
    EXPECT_EQ(r.calls, calls);
    std::string token = std::string("access_token=") + TokenDouble::kFbToken;
    std::vector<std::vector<std::string>> fields = {
        {token},
        {token},
        {"title=T", "description=D", token, "filename=photo.jpg", "filesize=70000",
         "content_type=image/jpeg"}};
    EXPECT_EQ(r.metadata, fields);
    EXPECT_EQ(r.written, 70000u);
    EXPECT_EQ(Text(id, 307), "789");
  }
  {
    Recording r;
    r.pathAfterClose = "twitter:/me/55";
    int id = Register(kTwitter, kSub1, "/av_contents/photo.jpg", meta);
    auto task = Upload(id, Recorded<obr::ObrActUpStorageTwitter>(r));
    EXPECT_EQ(RunTask(*task), obr::kObrActStopQuietly);
    std::vector<std::string> calls = {
        "GetStorage twitter:", "GetItem twitter:/me", "NewContent", "content.SetMetadata",
        "Open 0x201 0",        "Write 65536",         "Close"};
    EXPECT_EQ(r.calls, calls);
    std::vector<std::vector<std::string>> fields = {
        {std::string("oauth10_consumer_key=") + uploadtest::kAppKey,
         std::string("oauth10_consumer_secret=") + uploadtest::kAppSecret,
         std::string("oauth10_token=") + TokenDouble::kTwToken,
         std::string("oauth10_token_secret=") + TokenDouble::kTwTokenSecret, "filename=photo.jpg",
         "description=D", "filesize=70000", "content_type=image/jpeg"}};
    EXPECT_EQ(r.metadata, fields) << "no title, no album, no access_token";
    EXPECT_EQ(Text(id, 307), "55");
  }
}

// Refusals, each before the file is sent; most before anything is asked of the server.
TEST_F(UploadTest, RefusalsOfPathsParameterFilesAndKeys) {
  TokenDouble tokens;
  Photo("photo.jpg", Words(1000, 8));
  root_.WriteFile("/user/data/photo.jpg", "outside");
  root_.WriteFile("/user/pyrk/task/x", "outside");
  std::filesystem::create_symlink(root_.Path("/user/data/photo.jpg"),
                                  root_.Path("/user/av_contents/link.jpg"));
  std::filesystem::create_directory_symlink(root_.Path("/user/data"),
                                            root_.Path("/user/av_contents/folder"));
  enum Edit { kNone, kSource, kEmptyType, kLength, kNoParamFile };
  struct Case {
    const char* what;
    int service;
    int subType;
    std::string params;
    Edit edit;
    std::string value;  // the source for kSource
    int32_t result;
    size_t requests;  // to the service before the refusal (folder lookups)
  } cases[] = {
      {"outside the media folder", kFacebook, kSub1, kMeta, kSource, "/user/data/photo.jpg",
       obr::kObrErrNoAct, 0},
      {"climbing out", kTwitter, kSub1, kMeta, kSource, "/av_contents/../user/pyrk/task/x",
       obr::kObrErrNoAct, 0},
      {"a folder link", kFacebook, kSub1, kMeta, kSource, "/av_contents/folder/photo.jpg",
       obr::kObrErrNoAct, 0},
      {"a file link", kFacebook, kSub3, kMeta, kSource, "/user/av_contents/link.jpg",
       obr::kObrErrNoAct, 1},
      {"album outside", kFacebook, kSub1, R"({"meta":[{"album_id":"../x"}]})", kNone, "",
       obr::kObrErrBadUploadMeta, 0},
      {"album with a query", kFacebook, kSub1, R"({"meta":[{"album_id":"1?x=2"}]})", kNone, "",
       obr::kObrErrBadUploadMeta, 0},
      {"empty parameter file", kFacebook, kSub1, "", kNone, "", obr::kObrErrNoUploadParam, 0},
      {"no parameter file", kTwitter, kSub1, kMeta, kNoParamFile, "", obr::kObrErrNoUploadParam, 0},
      {"meta empty", kFacebook, kSub1, R"({"meta":[]})", kNone, "", obr::kObrErrBadUploadMeta, 0},
      {"meta null element", kTwitter, kSub1, R"({"meta":[null]})", kNone, "",
       obr::kObrErrBadUploadMeta, 0},
      {"no meta", kFacebook, kSub1, R"({"other":[{}]})", kNone, "", obr::kObrErrBadUploadMeta, 0},
      {"not JSON", kFacebook, kSub1, "meta: yes", kNone, "", quv::Json::kResultSyntaxError, 0},
      {"not JSON", kTwitter, kSub1, "meta: yes", kNone, "", obr::kObrErrBadUploadMeta, 0},
      {"empty content type", kFacebook, kSub1, R"({"meta":[{}]})", kEmptyType, "",
       obr::kObrErrNoAct, 1},
      {"empty content type", kTwitter, kSub1, kMeta, kEmptyType, "", obr::kObrErrFailed, 0},
      {"file shorter than its length", kTwitter, kSub1, kMeta, kLength, "", obr::kObrErrShortRead,
       1},
  };
  quvtest::LogCapture log;
  size_t graph = 0, tweets = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.service));
    int id = Register(c.service, c.subType, "/av_contents/photo.jpg", c.params);
    ASSERT_NE(id, 0);
    if (c.edit == kSource) Set(id, 5000, obr::obrstring(c.value.c_str()));
    if (c.edit == kEmptyType) Set(id, 303, obr::obrstring());
    if (c.edit == kLength) Set(id, 5002, (unsigned long long)(1000 + 1));
    if (c.edit == kNoParamFile) {
      std::filesystem::remove(root_.Path("/user/pyrk/task/" + Hex(id) + "/upload_param.json"));
    }
    quvtest::GraphServer& server = c.service == kFacebook ? graph_ : twitter_;
    size_t& count = c.service == kFacebook ? graph : tweets;
    // The folder lookup; a short file is found short while it is sent (the tweet's answer
    // never comes).
    if (c.requests) {
      if (c.service == kFacebook) graph_.Answer(200, R"({"id":"5","gender":"x"})");
      if (c.service == kTwitter) twitter_.AnswerTweet("1", "c");
    }
    auto task = Upload(id);
    EXPECT_EQ(RunTask(*task), c.result);
    EXPECT_EQ(State(id), QUV_PYRK_TASK_STATE_STOPPED);
    EXPECT_EQ(Error(id), c.result);
    EXPECT_EQ(RunStatus(id), QUV_PYRK_TASK_RUN_STATE_UPLOADING);
    count += c.requests;
    if (c.requests) {
      ASSERT_TRUE(server.WaitDone(count));
    }
    EXPECT_EQ(server.Accepted(), count);
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(server.Request(i).body.find("outside"), std::string::npos);
      EXPECT_FALSE(server.Request(i).method == "POST" && server.Request(i).complete)
          << "nothing uploaded";
    }
  }
  ExpectNoSecret(log.Text());
}

// The parameter file's text is read into the act's transfer buffer of 65,536 bytes: a file of
// that length is read, one byte longer is refused before anything is read or allocated for it, and
// so is a sparse file of 1 GiB, which leaves the process's peak memory where it was.
TEST_F(UploadTest, ParameterFileLongerThanTheBufferIsRefusedUnread) {
  TokenDouble tokens;
  Photo("photo.jpg", "jpeg bytes");
  constexpr uint64_t kBuffer = obr::ObrActUpStorage::kPieceSize;
  const std::string text = R"({"meta":[{"description":"D"}]})";
  struct Case {
    const char* what;
    uint64_t length;  // the text padded with blanks to it, or a sparse file of it
    bool sparse;
    int32_t answer;
  } cases[] = {
      {"as long as the buffer", kBuffer, false, obr::kObrActStopQuietly},
      {"a byte longer", kBuffer + 1, false, obr::kObrErrNoUploadParam},
      {"a sparse GiB", uint64_t(1) << 30, true, obr::kObrErrNoUploadParam},
  };
  for (int service : {kFacebook, kTwitter}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(service) + " " + c.what);
      int id = Register(service, kSub3, "/av_contents/photo.jpg",
                        c.sparse ? text : text + std::string(c.length - text.size(), ' '));
      ASSERT_NE(id, 0);
      const std::string params = root_.Path("/user/pyrk/task/" + Hex(id) + "/upload_param.json");
      if (c.sparse) {
        ASSERT_EQ(::truncate(params.c_str(), off_t(c.length)), 0);
      }
      struct stat st {};
      ASSERT_EQ(::stat(params.c_str(), &st), 0);
      ASSERT_EQ(uint64_t(st.st_size), c.length);
      Recording r;
      auto task = Upload(id, service == kFacebook ? Recorded<obr::ObrActUpStorageFacebook>(r)
                                                  : Recorded<obr::ObrActUpStorageTwitter>(r));
      ASSERT_TRUE(quvtest::ResetPeakResident());
      const uint64_t before = quvtest::ResidentBytes();
      EXPECT_EQ(RunTask(*task), c.answer);
      const uint64_t peak = quvtest::PeakResidentBytes();
      EXPECT_LT(peak - std::min(peak, before), uint64_t(64) << 20)
          << "peak " << (peak >> 20) << " MiB, before " << (before >> 20) << " MiB";
      EXPECT_EQ(Error(id), c.answer == obr::kObrActStopQuietly ? 0 : c.answer);
      if (c.answer == obr::kObrActStopQuietly) {
        EXPECT_EQ(r.written, 10u);
        // The description came through the whole text.
        ASSERT_FALSE(r.metadata.empty());
        const std::vector<std::string>& fields = r.metadata.back();
        EXPECT_NE(std::find(fields.begin(), fields.end(), "description=D"), fields.end());
      } else {
        EXPECT_EQ(r.calls, std::vector<std::string>{}) << "refused before the storage";
        EXPECT_EQ(RunStatus(id), QUV_PYRK_TASK_RUN_STATE_UPLOADING);
      }
    }
  }
}

// The stored count passes every multiple of the step: a hundredth of the length, within 1 MiB and
// 8 MiB. Read at every MiB the upload reaches.
TEST_F(UploadTest, ProgressStoredAtEveryStep) {
  TokenDouble tokens;
  FastPauses();
  struct Case {
    uint64_t length;
    uint64_t step;
  } cases[] = {{10ULL << 20, 1048576}, {200ULL << 20, 2097152}, {2ULL << 30, 8388608}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(obr::ObrActUpStorage::progressStep(c.length), c.step);
    SparsePhoto("big.mp4", c.length);
    int id = Register(kFacebook, kSub3, "/av_contents/big.mp4", kMeta);
    ASSERT_NE(id, 0);
    Recording r;
    int checked = 0;
    r.onWrite = [&](uint64_t before) {
      if (before % 1048576 != 0) return;
      ++checked;
      EXPECT_EQ(Wide(id, 5003), before / c.step * c.step) << "at " << before;
    };
    auto task = Upload(id, Recorded<obr::ObrActUpStorageFacebook>(r));
    EXPECT_EQ(RunTask(*task), obr::kObrActStopQuietly);
    EXPECT_EQ(r.written, c.length);
    EXPECT_EQ(checked, int(c.length >> 20));
    EXPECT_EQ(Wide(id, 5003), c.length);
    EXPECT_EQ(Wide(id, 122), c.length);
    std::filesystem::remove(root_.Path("/user/av_contents/big.mp4"));
  }
  EXPECT_EQ(obr::ObrActUpStorage::progressStep(0), 1048576u);
  EXPECT_EQ(obr::ObrActUpStorage::progressStep(800ULL << 20), 8388608u);
  EXPECT_EQ(obr::ObrActUpStorage::progressStep((800ULL << 20) + 100), 8388608u);
  EXPECT_EQ(obr::ObrActUpStorage::progressStep((800ULL << 20) - 100), 8388607u);
}

// Endings of the loop and after it: a cancel leaves the content unclosed; a failing Close ends
// the upload with its error; a content without a path name after it is 0x8099002F.
TEST_F(UploadTest, CancelCloseAndPathNameEndings) {
  TokenDouble tokens;
  FastPauses();
  Photo("v.mp4", Words(1 << 20, 9));
  for (int service : {kFacebook, kTwitter}) {
    SCOPED_TRACE(service);
    struct Case {
      const char* what;
      int cancelAtWrite;  // -1: none
      int closeResult;
      const char* pathAfterClose;
      int32_t answer;
      int32_t error;
      bool closed;
    } cases[] = {
        {"cancelled", 3, 0, "x:/me/1", obr::kObrErrCanceled, 0, false},
        {"close fails", -1, as::kStorageErrRequest, "x:/me/1", as::kStorageErrRequest,
         as::kStorageErrRequest, true},
        {"no path name", -1, 0, "", obr::kObrErrNoHeaderValue, obr::kObrErrNoHeaderValue, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      int id = Register(service, kSub3, "/av_contents/v.mp4", kMeta);
      Recording r;
      r.closeResult = c.closeResult;
      r.pathAfterClose = c.pathAfterClose;
      auto task = Upload(id, service == kFacebook ? Recorded<obr::ObrActUpStorageFacebook>(r)
                                                  : Recorded<obr::ObrActUpStorageTwitter>(r));
      int writes = 0;
      r.onWrite = [&](uint64_t) {
        if (writes++ == c.cancelAtWrite) task->Cancel();
      };
      EXPECT_EQ(RunTask(*task), c.answer);
      EXPECT_EQ(State(id), QUV_PYRK_TASK_STATE_STOPPED);
      EXPECT_EQ(Error(id), c.error);
      EXPECT_EQ(RunStatus(id), QUV_PYRK_TASK_RUN_STATE_UPLOADING);
      EXPECT_EQ(r.calls.back() == "Close", c.closed);
      if (c.cancelAtWrite >= 0) {
        EXPECT_EQ(r.written, 4u * 65536) << "the piece after is not sent";
      }
    }
  }
}

// A Close the Graph server answers with 400 ends the upload with the back end's error; the run
// status stays 5, so a later run sends again from the first byte.
TEST_F(UploadTest, FailedUploadIsSentAgainFromTheStart) {
  TokenDouble tokens;
  const std::string photo = Photo("photo.jpg", Words(150000, 10));
  graph_.Answer(200, R"({"id":"5","gender":"x"})");
  graph_.Answer(400, R"({"error":{}})");
  graph_.Answer(200, R"({"id":"5","gender":"x"})");
  graph_.Answer(200, R"({"id":"790"})");
  int id =
      Register(kFacebook, kSub3, "/av_contents/photo.jpg", R"({"meta":[{"description":"D"}]})");
  auto task = Upload(id);
  EXPECT_EQ(RunTask(*task), as::kStorageErrRequest);
  EXPECT_EQ(RunStatus(id), QUV_PYRK_TASK_RUN_STATE_UPLOADING);
  ASSERT_EQ(task->Start(), 0);
  EXPECT_EQ(RunTask(*task), obr::kObrActStopQuietly);
  EXPECT_EQ(Text(id, 307), "790");
  ASSERT_TRUE(graph_.WaitDone(4));
  std::string body = PhotoHead("photo.jpg") + photo + "\r\n--AaB03x--";
  EXPECT_EQ(graph_.Request(1).body_sha256, quvtest::GraphServer::Sha256(body));
  EXPECT_EQ(graph_.Request(3).body_sha256, quvtest::GraphServer::Sha256(body));
}

}  // namespace

namespace {

// The records that carried a token or a secret are cleared before they free their copies; so are
// the act's own texts.
TEST(UploadSecrets, RecordsAndTextsAreClearedBeforeTheyGo) {
  ASSERT_EQ(obr::ObrHeap::init(1024 * 1024, "QuvPyrkHeap"), 0);
  {
    quvMetadataReaderWriter::Metadata md;
    obr::ObrActUpStorage::set_meta(md, "filename", obr::obrstring("a.jpg"));
    obr::ObrActUpStorage::set_meta(md, "access_token", obr::obrstring("secret-token"));
    obr::ObrActUpStorage::wipe_meta(md, "access_token");
    obr::ObrActUpStorage::wipe_meta(md, "filesize");  // absent: nothing
    quvMetadataReaderWriter::Value v;
    ASSERT_EQ(md.getValue("access_token", v), 0);
    EXPECT_EQ(std::string(v.m_string, v.m_size), std::string(12, '\0'));
    ASSERT_EQ(md.getValue("filename", v), 0);
    EXPECT_EQ(std::string(v.m_string, v.m_size), "a.jpg");
    obr::obrstring text("secret");
    const char* bytes = text.data();
    obr::ObrActUpStorage::wipe(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(std::string(bytes, 6), std::string(6, '\0')) << "the same block, cleared";
  }
  obr::ObrHeap::term();
}

}  // namespace
