// What the acts' tests share: the factory's fixture (a temporary root with the service heap, the
// parameter database, the registry and a user) with the HTTP layer up, "/update" made, images
// registered through the factory, runs of a task as a worker makes them, a reader over bytes in
// memory with the plain download act on it, a task that makes the test's acts, and files'
// digests by sha256sum.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/libnet/quv_net.h"
#include "pyrk/acts/obr_act_dl_basic.h"
#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_http.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_reader.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/tasks/factory_test_support.h"
#include "tests/support/netctl_info.h"
#include "tests/support/netctl_state.h"
#include "tests/support/temp_root.h"

namespace acttest {

using tasktest::Key;
using tasktest::Keys;
using tasktest::TaskPtr;

inline std::string Str(const obr::obrstring& s) {
  return std::string(s.data(), s.size());
}

// One item of an image registration.
struct ImageItem {
  std::string source;
  std::string destination;
  uint64_t size;
};

// Every 8 bytes from a seed and their own offset, so that bytes delivered at the wrong place
// change the digest.
inline std::string Words(size_t n, uint64_t seed) {
  std::string data(n, '\0');
  for (size_t at = 0; at < n; at += 8) {
    uint64_t z = (seed + at) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(data.data() + at, &z, std::min<size_t>(8, n - at));
  }
  return data;
}

// The lines of an nginx access log whose format begins with $connection, once there are n of them
// (nginx writes each as its request ends), in the order of their connections (a killed client's
// request may be logged after the next one began), without the connection's number.
inline std::vector<std::string> NginxLog(const std::string& path, size_t n) {
  std::vector<std::pair<unsigned long, std::string>> lines;
  for (int i = 0; i < 250; ++i) {
    std::istringstream in(quvtest::ReadHostFile(path));
    lines.clear();
    for (std::string line; std::getline(in, line);) {
      size_t space = line.find(' ');
      lines.emplace_back(std::strtoul(line.c_str(), nullptr, 10), line.substr(space + 1));
    }
    if (lines.size() >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> out;
  for (auto& [connection, line] : lines) out.push_back(line);
  return out;
}

// sha256sum's digest of a host file.
inline std::string Sha256Sum(const std::string& path) {
  std::string command = "sha256sum < '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  char digest[65] = {};
  size_t n = std::fread(digest, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(digest, n);
}

// A reader over sources held in memory (name to bytes) that delivers at most `piece` bytes a
// read and records what it was asked. `onRead` runs before each read, with the number of reads
// made so far; `openAnswer`, when set, answers each open first (a negative answer fails it).
class MemoryReader : public obr::ObrReader {
 public:
  explicit MemoryReader(std::map<std::string, std::string> sources, uint64_t piece = 65536)
      : sources_(std::move(sources)), piece_(piece) {}

  struct Open {
    std::string source;
    int64_t offset;
    bool operator==(const Open&) const = default;
  };
  std::vector<Open> opens;
  int reads = 0;
  std::function<void(int)> onRead;
  std::function<int(const std::string&)> openAnswer;

  int open(const char* source) override { return open(source, 0); }
  int open(const char* source, int64_t offset) override {
    opens.push_back({source, offset});
    if (openAnswer) {
      if (int rc = openAnswer(source); rc < 0) return rc;
    }
    auto it = sources_.find(source);
    if (it == sources_.end()) return obr::kObrErrInvalidArgument;
    data_ = &it->second;
    at_ = uint64_t(offset);
    return 0;
  }
  int close() override { return 0; }
  int seek(int64_t, int, int64_t*) override { return obr::kObrErrNotSupported; }
  int read(void* buffer, uint64_t size, uint64_t* count) override {
    if (onRead) onRead(reads);
    ++reads;
    uint64_t left = data_->size() > at_ ? data_->size() - at_ : 0;
    uint64_t n = std::min({size, piece_, left});
    std::memcpy(buffer, data_->data() + at_, n);
    at_ += n;
    *count = n;
    return 0;
  }
  int read(obr::ObrBuffer& buffer, uint64_t* count) override {
    return read(buffer.begin(), buffer.size(), count);
  }
  int readOffset(void*, uint64_t, int64_t, uint64_t*) override { return obr::kObrErrNotSupported; }
  int readOffset(obr::ObrBuffer&, int64_t, uint64_t*) override { return obr::kObrErrNotSupported; }
  bool isEof() const override { return data_ && at_ >= data_->size(); }
  int abort() override { return 0; }
  int getLength(uint64_t* length) const override {
    *length = data_->size();
    return 0;
  }
  int SetFullSpeed() override { return 0; }
  int SetDefaultSpeed() override { return 0; }

 private:
  std::map<std::string, std::string> sources_;
  uint64_t piece_;
  const std::string* data_ = nullptr;
  uint64_t at_ = 0;
};

// The plain download act reading through a MemoryReader of the test's.
class MemoryAct : public obr::ObrActDlBasic {
 public:
  MemoryAct(obr::ObrTask& task, MemoryReader& reader) : ObrActDlBasic(task), reader_(reader) {}

 protected:
  int createReader(obr::ObrReader*& reader) override {
    reader = &reader_;
    return 0;
  }
  int destroyReader() override {
    m_reader = nullptr;
    return 0;
  }

 private:
  MemoryReader& reader_;
};

// A download task whose runs make the test's act (null: the task's own).
class ScriptedTask : public obr::ObrTaskDownload {
 public:
  using ObrTaskDownload::ObrTaskDownload;
  std::function<obr::ObrAct*(obr::ObrTask&)> make;
  obr::ObrAct* createNewActor() override {
    return make ? make(*this) : ObrTaskDownload::createNewActor();
  }
};

class ActFixture : public factorytest::FactoryFixture {
 protected:
  void SetUp() override {
    FactoryFixture::SetUp();
    if (HasFatalFailure()) return;
    // The clock stays as the factory's fixture leaves it, all but stopped (1e-9): transfers wait
    // only for their sockets, and a test moves it past any pause it wants to see end.
    ASSERT_EQ(quvNetInit(), 0);
    quvtest::SetNetCtlState(3);
    quvtest::SetNetCtlProxy({});
    ASSERT_EQ(obr::ObrHttp::init(-1, -1), 0);
    root_.MakeDir("/update");
  }
  void TearDown() override {
    obr::ObrHttp::term();
    FactoryFixture::TearDown();
  }

  // An image registered through the factory (working files made with the items' lengths): its
  // id, 0 on failure (reported).
  int RegisterImage(const std::vector<ImageItem>& items,
                    int sourceType = QUV_PYRK_DOWNLOAD_SOURCE_NETWORK) {
    std::vector<QuvPyrkDownloadItemParam> params;
    uint64_t total = 0;
    for (const ImageItem& item : items) {
      params.push_back({item.source.c_str(), item.destination.c_str(), item.size, 1, 1});
      total += item.size;
    }
    QuvPyrkDownloadDakParam record{
        QUV_PYRK_TASK_SUB_TYPE_DAK, sourceType, total, nullptr, nullptr, params.data(),
        uint32_t(params.size()),    0};
    obr::ObrTask* task = nullptr;
    int rc = factory_->CreateNewTaskDownloadDak(record, task);
    EXPECT_EQ(rc, 0) << "registration";
    if (rc != 0) return 0;
    int id = task->getTaskId();
    task->Release();
    return id;
  }

  // A task on this database whose runs make the test's acts.
  TaskPtr<ScriptedTask> Scripted(int id, const Keys& keys) {
    WriteTask(id, keys);
    TaskPtr<ScriptedTask> task(new ScriptedTask(id, *broadcaster_));
    EXPECT_EQ(task->recovery(), 0) << "restore of " << id;
    return task;
  }

  // The task as the service restores it from its database.
  TaskPtr<obr::ObrTaskDownload> Load(int id) {
    obr::ObrTask* task = nullptr;
    EXPECT_EQ(factory_->RestoreTask(id, task, false), 0) << "restore of " << id;
    return TaskPtr<obr::ObrTaskDownload>(static_cast<obr::ObrTaskDownload*>(task));
  }

  // One run as a worker makes it: the task running, then its execute.
  static int Run(obr::ObrTask& task) {
    EXPECT_EQ(task.setState(QUV_PYRK_TASK_STATE_RUNNING), 0);
    return task.execute();
  }

  std::string Text(int id, obr::ObrParamKey key) {
    obr::obrstring value;
    EXPECT_EQ(obr::ObrParamExtraction::get(id, key, value), 0) << "key " << key;
    return std::string(value.data(), value.size());
  }
};

}  // namespace acttest
