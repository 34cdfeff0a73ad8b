// What the upload acts' tests share: the acts' fixture with the JSON library, the test CA as the
// built-in CA list, scripted Graph and Twitter servers over TLS named in the settings (with the
// Twitter application key and secret), upload tasks registered through the factory from a photo
// and a parameter file, and a recording storage double that the acts can be given in place of
// the storage manager's.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "json/json.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "pyrk/acts/act_test_support.h"
#include "pyrk/acts/obr_act_up_storage_facebook.h"
#include "pyrk/acts/obr_act_up_storage_twitter.h"
#include "pyrk/tasks/obr_task_upload.h"
#include "ssl/ssl_test_support.h"
#include "storage/item.h"
#include "storage/metadata/metadata.h"
#include "storage/storage_manager.h"
#include "tests/support/json_malloc.h"
#include "tests/support/twitter_server.h"

namespace uploadtest {

namespace as = AbstractStorage;
namespace mrw = quvMetadataReaderWriter;

inline constexpr char kAppKey[] = "k23456789012345678901Kx";
inline constexpr char kAppSecret[] = "s2345678901234567890123456789012345678901S";
inline constexpr int kUploadUser = 0x10000003;

// The multipart head the Facebook back end sends before the file of a photo described "D".
inline std::string PhotoHead(const std::string& file) {
  return "--AaB03x\r\nContent-Disposition: form-data; name=\"message\"\r\n\r\nD"
         "\r\n--AaB03x\r\nContent-Disposition: form-data; name=\"source\"; filename=\"" +
         file + "\"\r\nContent-Type: image/jpeg\r\nContent-Transfer-Encoding: binary\r\n\r\n";
}

// The fields of a metadata record in order, "key=value" (integers in decimal).
inline std::vector<std::string> Fields(const mrw::Metadata& md) {
  std::vector<std::string> out;
  std::string key;
  mrw::Value v;
  bool last = false;
  for (int i = 0; md.getField(i, key, v, last) >= 0; ++i) {
    out.push_back(key + "=" +
                  (v.m_type == mrw::kValueString ? std::string(v.m_string, v.m_size)
                                                 : std::to_string(v.m_integer)));
    if (last) break;
  }
  return out;
}

// What the recording storage was asked, in order: "storage.SetMetadata", "GetItem <path>",
// "folder.SetMetadata", "NewContent", "content.SetMetadata", "Open 0x201 0", "Write n", "Close".
// The fields of each SetMetadata are kept beside.
struct Recording {
  std::vector<std::string> calls;
  std::vector<std::vector<std::string>> metadata;
  uint64_t written = 0;
  int closeResult = 0;
  std::string pathAfterClose = "facebook:/me/789";
  // Runs before each Write with the bytes written before it.
  std::function<void(uint64_t)> onWrite;
};

class RecordingContent : public as::Content {
 public:
  explicit RecordingContent(Recording& r) : as::Content(as::string("rec:/me/")), r_(r) {}
  uint64_t GetCapability() const override { return 0; }
  int GetStat(as::Stat*) const override { return 0; }
  as::ServiceType GetService() const override { return as::kServiceFacebook; }
  int SetMetadata(mrw::Metadata* md) override {
    r_.calls.push_back("content.SetMetadata");
    r_.metadata.push_back(Fields(*md));
    return 0;
  }
  int Open(int flags, unsigned short mode) override {
    char text[32];
    snprintf(text, sizeof text, "Open 0x%x %u", unsigned(flags), unsigned(mode));
    r_.calls.push_back(text);
    return 0;
  }
  int Close() override {
    r_.calls.push_back("Close");
    if (r_.closeResult == 0) m_path = as::string(r_.pathAfterClose.c_str());
    return r_.closeResult;
  }
  int Read(void*, int, int*) override { return 0; }
  int Write(const void*, int size, int* written) override {
    if (r_.onWrite) r_.onWrite(r_.written);
    // Only the first and the size of the others: a long upload writes thousands.
    if (r_.written == 0) r_.calls.push_back("Write " + std::to_string(size));
    r_.written += uint64_t(size);
    *written = size;
    return 0;
  }
  int SeekByte(long long, int, long long*) override { return 0; }
  int SeekTime(long long, long long*) override { return 0; }
  int Flush() override { return 0; }
  int Remove() override { return 0; }

 private:
  Recording& r_;
};

class RecordingFolder : public as::Folder {
 public:
  RecordingFolder(Recording& r, const std::string& path)
      : as::Folder(as::string(path.c_str())), r_(r) {}
  uint64_t GetCapability() const override { return 0; }
  int GetStat(as::Stat*) const override { return 0; }
  as::ServiceType GetService() const override { return as::kServiceFacebook; }
  int SetMetadata(mrw::Metadata* md) override {
    r_.calls.push_back("folder.SetMetadata");
    r_.metadata.push_back(Fields(*md));
    return 0;
  }
  int Open(as::ItemType) override { return 0; }
  int Close() override { return 0; }
  int NextItem(std::shared_ptr<as::Item>*) override { return 0; }
  int Remove(bool) override { return 0; }
  int NewFolder(const as::string&, std::shared_ptr<as::Folder>*) override { return 0; }
  int RemoveFolder(const as::string&, bool) override { return 0; }
  int NewContent(const as::string& name, std::shared_ptr<as::Content>* out) override {
    r_.calls.push_back("NewContent" + std::string(name.empty() ? "" : " " + std::string(name)));
    *out = std::make_shared<RecordingContent>(r_);
    return 0;
  }
  int RemoveContent(const as::string&) override { return 0; }

 private:
  Recording& r_;
};

class RecordingStorage : public as::Storage {
 public:
  explicit RecordingStorage(Recording& r) : as::Storage(as::string("rec:")), r_(r) {}
  uint64_t GetCapability() const override { return 0; }
  int GetStat(as::Stat*) const override { return 0; }
  as::ServiceType GetService() const override { return as::kServiceFacebook; }
  int SetMetadata(mrw::Metadata* md) override {
    r_.calls.push_back("storage.SetMetadata");
    r_.metadata.push_back(Fields(*md));
    return 0;
  }
  int GetRootFolder(std::shared_ptr<as::Folder>*) override { return 0; }
  int GetStorageSize(int*, int*, int*) override { return 0; }
  int CreateRecursive(const as::string&, as::ItemType, std::shared_ptr<as::Item>*) override {
    return 0;
  }
  int RemoveRecursive(const as::string&) override { return 0; }
  int IsExist(const as::string&) override { return 1; }
  int GetItem(const as::string& path, std::shared_ptr<as::Item>* out) override {
    r_.calls.push_back("GetItem " + std::string(path.data(), path.size()));
    *out = std::make_shared<RecordingFolder>(r_, std::string(path.data(), path.size()));
    return 0;
  }
  int GetForder(const as::string&, std::shared_ptr<as::Folder>*) override { return 0; }
  int GetContent(const as::string&, std::shared_ptr<as::Content>*) override { return 0; }
  int Serialize(std::shared_ptr<as::Content>, std::shared_ptr<as::Item>) override { return 0; }
  int Deserialize(std::shared_ptr<as::Content>, std::shared_ptr<as::Item>*) override { return 0; }

 private:
  Recording& r_;
};

// The acts with the recording storage in place of the storage manager's.
template <class Act>
class RecordingAct : public Act {
 public:
  RecordingAct(obr::ObrTask& task, Recording& r) : Act(task), r_(r) {}

 protected:
  int getStorage(const char* name, std::shared_ptr<as::Storage>& out) override {
    r_.calls.push_back(std::string("GetStorage ") + name);
    out = std::make_shared<RecordingStorage>(r_);
    return 0;
  }

 private:
  Recording& r_;
};

// An upload task whose runs make the test's act (null: the task's own).
class ScriptedUpload : public obr::ObrTaskUpload {
 public:
  using ObrTaskUpload::ObrTaskUpload;
  std::function<obr::ObrAct*(obr::ObrTask&)> make;
  obr::ObrAct* createNewActor() override {
    return make ? make(*this) : ObrTaskUpload::createNewActor();
  }
};

class UploadFixture : public acttest::ActFixture {
 protected:
  void SetUp() override {
    ActFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(quvtest::InitJsonWithMalloc());
    ASSERT_TRUE(ssl_test::Certs().ok) << ssl_test::Certs().error;
    ssl_test::InstallCaList(root_, {{1, 0x01, "ca"}});
    if (serversInProcess_) {
      ASSERT_TRUE(graph_.Start()) << graph_.error();
      ASSERT_TRUE(twitter_.Start()) << twitter_.error();
      WriteSettings(graph_.host(), twitter_.host());
    }
    ASSERT_NE(as::StorageManager::GetInstance(), nullptr);
    root_.MakeDir("/user/av_contents");
    root_.MakeDir("/user/tmp");
    // Real time: the network's time-outs must not pass early, and nothing waits for the clock
    // but the 1 ms pause after each piece. Tests without a network make the pause pass at once
    // (FastPauses).
    platform::clock::SetScale(1);
  }
  void TearDown() override {
    as::StorageManager::ReleaseInstance();
    ActFixture::TearDown();
  }

  // A file of the test's under "/user/av_contents/".
  std::string Photo(const std::string& name, const std::string& bytes) {
    root_.WriteFile("/user/av_contents/" + name, bytes);
    return bytes;
  }
  // A sparse file of `size` bytes (zeros).
  void SparsePhoto(const std::string& name, uint64_t size) {
    std::string path = root_.Path("/user/av_contents/" + name);
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), off_t(size)), 0);
    fclose(f);
  }

  // An upload registered through the factory: the source path as the caller gives it, the
  // parameter file's text, the size (0: the file's). Its id, 0 on failure (reported).
  int Register(int service, int subType, const std::string& source, const std::string& params,
               uint64_t size = 0, const char* mime = "image/jpeg") {
    root_.WriteFile("/user/av_contents/meta.json", params);
    QuvPyrkUploadItemParam item{source.c_str(), 0, size};
    QuvPyrkUploadParam record{
        uint32_t(subType),        service, 0, nullptr, "A title", &item, 1, kUploadUser,
        "/av_contents/meta.json", mime,    0};
    obr::ObrTask* task = nullptr;
    int rc = factory_->CreateNewTaskUpload(record, task);
    EXPECT_EQ(rc, 0) << "registration";
    if (rc != 0) return 0;
    int id = task->getTaskId();
    task->Release();
    return id;
  }
  // The task as the service restores it, whose runs make `make`'s act when it is set.
  tasktest::TaskPtr<ScriptedUpload> Upload(
      int id, std::function<obr::ObrAct*(obr::ObrTask&)> make = nullptr) {
    tasktest::TaskPtr<ScriptedUpload> task(new ScriptedUpload(id, *broadcaster_));
    EXPECT_EQ(task->recovery(), 0) << "restore of " << id;
    task->make = std::move(make);
    return task;
  }
  template <class Act>
  static std::function<obr::ObrAct*(obr::ObrTask&)> Recorded(Recording& r) {
    return [&r](obr::ObrTask& t) -> obr::ObrAct* { return new RecordingAct<Act>(t, r); };
  }
  // The servers' hosts ("localhost:PORT") and the Twitter application key in the settings.
  void WriteSettings(const std::string& graph, const std::string& twitter) {
    root_.WriteFile(
        "/etc/yolcore.conf",
        "storage_facebook_graph_host = " + graph + "\nstorage_facebook_video_host = " + graph +
            "\nstorage_twitter_api_host = " + twitter + "\ntwitter_app_key = " + kAppKey +
            "\ntwitter_app_secret = " + kAppSecret + "\n",
        0600);
    platform::settings::Reload();
  }
  static void FastPauses() { platform::clock::SetScale(1e9); }
  static std::string Hex(int id) {
    char text[9];
    snprintf(text, sizeof text, "%08x", unsigned(id));
    return text;
  }
  template <class V>
  void Set(int id, obr::ObrParamKey key, const V& value) {
    ASSERT_EQ(obr::ObrParamTransaction::set(id, key, value), 0) << "key " << key;
  }

  // False: the test starts its servers itself (a test that forks children keeps this process
  // free of server threads).
  bool serversInProcess_ = true;
  quvtest::GraphServer graph_;
  quvtest::TwitterServer twitter_;
};

}  // namespace uploadtest
