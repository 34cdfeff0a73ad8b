// The Facebook back end's test fixture: a root of its own with the test CA as the built-in CA
// list, the JSON library and the storage manager up, Graph servers on free ports named in the
// root's settings, and metadata made from key/value pairs.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "platform/settings.h"
#include "ssl/ssl_test_support.h"
#include "storage/abs_alloc.h"
#include "storage/metadata/metadata.h"
#include "storage/metadata/value.h"
#include "storage/storage_manager.h"
#include "tests/support/graph_server.h"
#include "tests/support/netctl_info.h"
#include "tests/support/temp_root.h"

namespace fbtest {

namespace as = AbstractStorage;
namespace mrw = quvMetadataReaderWriter;

inline as::string S(const std::string& s) {
  return as::string(s.data(), s.size());
}
inline std::string Str(const as::string& s) {
  return std::string(s.data(), s.size());
}

class MallocJson : public quv::Json::MemAllocator {
 public:
  void* allocate(unsigned size, void*) override { return malloc(size); }
  void deallocate(void* p, void*) override { free(p); }
};

// Open sockets of this process.
inline int OpenSockets() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    char link[64] = {};
    std::string p = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(p.c_str(), link, sizeof link - 1) > 0 &&
        std::string(link).rfind("socket:", 0) == 0)
      ++n;
  }
  closedir(d);
  return n;
}

// A metadata record of fields: strings, or integers given as `long long`.
struct Field {
  std::string key;
  std::string text;
  long long number = 0;
  bool isNumber = false;
  Field(std::string k, std::string t) : key(std::move(k)), text(std::move(t)) {}
  Field(std::string k, const char* t) : key(std::move(k)), text(t) {}
  Field(std::string k, long long n) : key(std::move(k)), number(n), isNumber(true) {}
};

inline void Fill(mrw::Metadata* md, const std::vector<Field>& fields) {
  for (const Field& f : fields) {
    md->setField(f.key, f.isNumber ? mrw::Value::Integer(f.number)
                                   : mrw::Value::String(f.text.c_str(), uint32_t(f.text.size())));
  }
}

// The string or integer of a field as text ("" when absent).
inline std::string Get(const mrw::Metadata& md, const std::string& key) {
  mrw::Value v;
  if (md.getValue(key, v) != 0) return "<absent>";
  if (v.m_type == mrw::kValueString) return std::string(v.m_string);
  return std::to_string(v.m_integer);
}

inline int FieldCount(const mrw::Metadata& md) {
  int n = 0;
  std::string key;
  mrw::Value v;
  bool last = false;
  while (md.getField(n, key, v, last) >= 0) ++n;
  return n;
}

constexpr char kToken[] = "TOKEN-made-up-7f3a";

class FacebookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ssl_test::Certs().ok) << ssl_test::Certs().error;
    quvtest::SetNetCtlProxy({});  // no system proxy
    ssl_test::InstallCaList(root_, {{1, 0x01, "ca"}});
    quv::Json::InitParameter param;
    param.allocator = &alloc_;
    ASSERT_EQ(json_.initialize(&param), 0);
    ASSERT_NE(as::StorageManager::GetInstance(), nullptr);
  }
  void TearDown() override {
    as::StorageManager::ReleaseInstance();
    json_.terminate();
  }

  // Starts the API and video servers and names them in the settings.
  void StartServers() {
    ASSERT_TRUE(api_.Start()) << api_.error();
    ASSERT_TRUE(video_.Start()) << video_.error();
    WriteSettings(true, true);
  }
  void WriteSettings(bool graph, bool video) {
    std::string conf;
    if (graph) conf += "storage_facebook_graph_host = " + api_.host() + "\n";
    if (video) conf += "storage_facebook_video_host = " + video_.host() + "\n";
    root_.WriteFile("/etc/yolcore.conf", conf, 0600);
    platform::settings::Reload();
  }
  std::string TokenQuery() const { return std::string("access_token=") + kToken; }

  quvtest::TempRoot root_;
  MallocJson alloc_;
  quv::Json::Initializer json_;
  quvtest::GraphServer api_;
  quvtest::GraphServer video_;
};

}  // namespace fbtest
