// A task's information and progress: the public records byte for byte, the single values by id,
// the progress the acts feed in, and its store every 32 MiB.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pyrk/base/obr_result.h"
#include "pyrk/tasks/obr_task_progress.h"
#include "pyrk/tasks/task_test_support.h"

namespace {

using namespace tasktest;
using obr::ObrTaskDownload;
using obr::ObrTaskProgressEx;
using obr::ObrTaskUpload;
using paramtest::Hex;

constexpr uint64_t kMiB = 1024 * 1024;

class ProgressTest : public TaskFixture {};

template <class T>
std::string Bytes(const T& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// The record as callers copy it out, little-endian, laid out by hand.
TEST_F(ProgressTest, ProgressRecordBytes) {
  auto task = Restored<ObrTaskDownload>(
      1, With(Base(1, 5, 0, int32_t(0x80990023u)),
              {Key::I32(112, 0), Key::I32(109, 3), Key::U64(123, 0x1122334455667788u),
               Key::U64(122, 0x10), Key::I32(500, 2), Key::I32(501, 1), Key::U64(5002, 7),
               Key::U64(5034, 0x99), Key::U64(5035, 0x42)}));
  ASSERT_TRUE(task);
  QuvPyrkTaskProgress p;
  std::memset(&p, 0x5A, sizeof p);
  EXPECT_EQ(task->getProgress(p), 0);
  EXPECT_EQ(Bytes(p), Hex("ac000000 23009980 9900000000000000 4200000000000000"
                          "8877665544332211 1000000000000000 02000000 02000000"
                          "ffffffff ffffffff"));

  // The error shows only while stopped.
  ASSERT_EQ(task->Start(), 0);
  task->getProgress(p);
  EXPECT_EQ(p.error_result, 0);
  EXPECT_EQ(p.status & 3, 1u);
}

TEST_F(ProgressTest, InformationRecords) {
  std::string title256(256, 't');
  title256[0] = 'T';
  auto task = Restored<ObrTaskDownload>(
      1, With(Image(), {Key::Text(105, title256 + "cut"), Key::U64(118, 0x0102030405060708u)}));
  QuvPyrkDownloadTaskInfo info;
  std::memset(&info, 0x5A, sizeof info);
  EXPECT_EQ(task->getTaskInfo(info), 0);
  EXPECT_EQ(std::string(info.title, 256), title256);                    // no terminator
  EXPECT_EQ(std::string(info.icon_path, 256), std::string(256, '\0'));  // no key 106
  EXPECT_EQ(Bytes(info).substr(512), Hex("0807060504030201"));

  auto upload = Restored<ObrTaskUpload>(
      2, With(Base(2, 1), {Key::Text(105, "holiday"), Key::Text(106, "/user/icon.png"),
                           Key::Text(306, "https://example.invalid/p/1")}));
  QuvPyrkUploadTaskInfo up;
  std::memset(&up, 0x5A, sizeof up);
  EXPECT_EQ(upload->getTaskUploadInfo(up), 0);
  std::string bytes = Bytes(up);
  EXPECT_EQ(bytes.substr(0, 8), std::string("holiday\0", 8));
  EXPECT_EQ(bytes.substr(256, 15), std::string("/user/icon.png\0", 15));
  EXPECT_EQ(bytes.substr(512, 8), std::string(8, '\0'));  // no key 118
  EXPECT_EQ(std::string(up.text), "https://example.invalid/p/1");
  EXPECT_EQ(bytes.substr(2648), Hex("01000000 00000000"));  // no key 300: service type 1
  WriteTask(2, With(Base(2, 1), {Key::I32(300, 3)}));
  EXPECT_EQ(upload->getTaskUploadInfo(up), 0);
  EXPECT_EQ(up.service_type, 3);
  EXPECT_EQ(up.title[0], '\0');

  // Without a database: its error, the record untouched.
  std::filesystem::remove_all(root_.Path(Folder(2)));
  std::memset(&up, 0x5A, sizeof up);
  EXPECT_EQ(upload->getTaskUploadInfo(up), int32_t(0x80020002u));
  EXPECT_EQ(Bytes(up), std::string(sizeof up, '\x5A'));
  std::memset(&info, 0x5A, sizeof info);
  EXPECT_EQ(upload->getTaskInfo(info), int32_t(0x80020002u));
  EXPECT_EQ(Bytes(info), std::string(sizeof info, '\x5A'));
}

TEST_F(ProgressTest, ValuesById) {
  auto image = Restored<ObrTaskDownload>(
      1, With(Image(), {Key::I32(500, 2), Key::U64(123, 5000000000u), Key::I32(129, 1),
                        Key::Text(5000, "http://a/0"), Key::Text(5032, "http://a/1"),
                        Key::Text(5033, "/update/b"), Key::U64(5034, 4000000000u),
                        Key::I32(5043, -1), Key::I32(5044, 7), Key::Text(132, "")}));
  struct IntCase {
    QuvPyrkTaskInfoValueId id;
    unsigned index;
    int rc;
    long long value;  // 99: untouched
  } ints[] = {
      {QUV_PYRK_TASK_INFO_ITEM_COUNT, 0, 0, 2},
      {QUV_PYRK_TASK_INFO_TOTAL_SIZE, 0, 0, 5000000000},
      {QUV_PYRK_TASK_INFO_FORCED_UPDATE, 0, 0, 1},
      {QUV_PYRK_TASK_INFO_SOURCE_TYPE, 0, 0, 0},
      {QUV_PYRK_TASK_INFO_ITEM_SIZE, 1, 0, 4000000000},
      {QUV_PYRK_TASK_INFO_ITEM_WORD1, 1, 0, 0xFFFFFFFF},  // zero-extended
      {QUV_PYRK_TASK_INFO_ITEM_WORD2, 1, 0, 7},
      {QUV_PYRK_TASK_INFO_ITEM_SIZE, 31, obr::kObrErrKeyAbsent, 99},
      {QUV_PYRK_TASK_INFO_ITEM_SIZE, 32, obr::kObrErrInvalidArgument, 99},
      {QUV_PYRK_TASK_INFO_ITEM_COUNT, 1, obr::kObrErrInvalidArgument, 99},
      {QUV_PYRK_TASK_INFO_FREE_SPACE, 0, obr::kObrErrNotSupported, 99},
      {QUV_PYRK_TASK_INFO_FIRST_SOURCE, 0, obr::kObrErrInvalidArgument, 99},
      {QUV_PYRK_TASK_INFO_TITLE_ID, 0, obr::kObrErrInvalidArgument, 99},
      {QuvPyrkTaskInfoValueId(15), 0, obr::kObrErrInvalidArgument, 99},
  };
  for (const IntCase& c : ints) {
    SCOPED_TRACE(testing::Message() << "id " << c.id << " index " << c.index);
    long long value = 99;
    EXPECT_EQ(image->getTaskInfoValueInt(c.id, value, c.index), c.rc);
    EXPECT_EQ(value, c.value);
  }
  struct TextCase {
    QuvPyrkTaskInfoValueId id;
    unsigned index;
    int rc;
    const char* value;  // "kept": untouched
  } texts[] = {
      {QUV_PYRK_TASK_INFO_FIRST_SOURCE, 0, 0, "http://a/0"},
      {QUV_PYRK_TASK_INFO_ITEM_SOURCE, 1, 0, "http://a/1"},
      {QUV_PYRK_TASK_INFO_ITEM_DESTINATION, 1, 0, "/update/b"},
      {QUV_PYRK_TASK_INFO_PATCH_VERSION, 0, 0, "kept"},  // stored empty
      {QUV_PYRK_TASK_INFO_TITLE_ID, 0, obr::kObrErrKeyAbsent, "kept"},
      {QUV_PYRK_TASK_INFO_UPLOADED_ITEM, 0, obr::kObrErrKeyAbsent, "kept"},
      {QUV_PYRK_TASK_INFO_ITEM_SOURCE, 32, obr::kObrErrInvalidArgument, "kept"},
      {QUV_PYRK_TASK_INFO_TITLE_ID, 1, obr::kObrErrInvalidArgument, "kept"},
      {QUV_PYRK_TASK_INFO_ITEM_COUNT, 0, obr::kObrErrInvalidArgument, "kept"},
      {QUV_PYRK_TASK_INFO_ITEM_SIZE, 0, obr::kObrErrInvalidArgument, "kept"},
  };
  for (const TextCase& c : texts) {
    SCOPED_TRACE(testing::Message() << "id " << c.id << " index " << c.index);
    obr::obrstring value("kept");
    EXPECT_EQ(image->getTaskInfoValueString(c.id, value, c.index), c.rc);
    EXPECT_EQ(value, c.value);
  }
  // The force-update flag is 1 only for a stored 1.
  WriteTask(1, With(Image(), {Key::I32(129, 2)}));
  long long flag = 99;
  EXPECT_EQ(image->getTaskInfoValueInt(QUV_PYRK_TASK_INFO_FORCED_UPDATE, flag, 0), 0);
  EXPECT_EQ(flag, 0);
}

TEST_F(ProgressTest, TransferProgress) {
  auto task = Restored<ObrTaskDownload>(1, Image());
  QuvPyrkTaskProgress p{};
  task->transferStarted(ObrTaskProgressEx{1000, 1000, 1000, 1000, 0, 1});
  task->getProgress(p);
  EXPECT_EQ(p.rest_sec, 0);
  EXPECT_EQ(p.rest_sec_total, 0);
  EXPECT_TRUE(task->isProgressFinish());

  task->transferStarted(ObrTaskProgressEx{0, 0, 0, 0, 0, 1});
  task->getProgress(p);
  EXPECT_EQ(p.rest_sec, -1);
  EXPECT_FALSE(task->isProgressFinish());

  // No cycle counter: the estimates stay unknown, the counts follow every call.
  task->transferStarted(ObrTaskProgressEx{400, 0, 1000, 600, 1, 2});
  task->transferProgressed(ObrTaskProgressEx{999, 100, 999, 700, 1, 7});
  task->getProgress(p);
  EXPECT_EQ(p.transferred, 100u);
  EXPECT_EQ(p.transferred_total, 700u);
  EXPECT_EQ(p.length, 400u);  // lengths and the count move only when a transfer starts
  EXPECT_EQ(p.length_total, 1000u);
  EXPECT_EQ(p.num_total, 2u);
  EXPECT_EQ(p.num_index, 2u);
  EXPECT_EQ(p.rest_sec, -1);
  EXPECT_EQ(p.rest_sec_total, -1);
  task->transferProgressed(ObrTaskProgressEx{0, 400, 0, 1000, 1, 0});
  task->getProgress(p);
  EXPECT_EQ(p.rest_sec, 0);
  EXPECT_EQ(p.rest_sec_total, 0);
  task->transferEnded(ObrTaskProgressEx{});

  // With a counter the estimates come once per report interval.
  static uint64_t ticks = 0;
  task->setRestTimeCounter(
      obr::ObrRestTime::Counter{[] { return ticks; }, [] { return uint64_t(1000000); }});
  ticks = 0;
  task->transferStarted(ObrTaskProgressEx{1000, 0, 2000, 0, 0, 2});
  ticks = 100000;  // not yet an interval
  task->transferProgressed(ObrTaskProgressEx{1000, 100, 2000, 100, 0, 2});
  task->getProgress(p);
  EXPECT_EQ(p.rest_sec, -1);
  ticks = 1000000;  // one second, 200 bytes
  task->transferProgressed(ObrTaskProgressEx{1000, 200, 2000, 200, 0, 2});
  task->getProgress(p);
  EXPECT_EQ(p.rest_sec, 4);
  EXPECT_EQ(p.rest_sec_total, 9);
}

// The calls a listener received, one letter each: s started, p progressed, e ended.
struct CallRecorder : obr::IObrTaskProgressListener {
  std::string seen;
  void TransferStarted(const ObrTaskProgressEx&) override { seen += "s"; }
  void TransferProgressed(const ObrTaskProgressEx&) override { seen += "p"; }
  void TransferEnded(const ObrTaskProgressEx&) override { seen += "e"; }
};

// Stores at the start, at the end and every 32 MiB between; the record always goes on, and a
// restored task resumes from what was stored.
TEST_F(ProgressTest, UpdaterStoresEvery32MiB) {
  WriteTask(1, With(Image(), {Key::I32(500, 2), Key::I32(501, 1), Key::U64(122, 7),
                              Key::U64(5002, 16 * kMiB)}));
  CallRecorder next;
  obr::ObrTaskProgressUpdater updater(next, 1);
  auto at = [](uint64_t mib) {
    return ObrTaskProgressEx{64 * kMiB, mib * kMiB, 80 * kMiB, mib * kMiB, 1, 2};
  };

  std::vector<uint64_t> stored;
  for (uint64_t mib : {0, 20, 33, 40}) {
    updater.TransferProgressed(at(mib));
    stored.push_back(Wide(1, 122));
  }
  EXPECT_EQ(stored, (std::vector<uint64_t>{7, 7, 33 * kMiB, 33 * kMiB}));
  EXPECT_EQ(Wide(1, 123), 80 * kMiB);
  EXPECT_EQ(Wide(1, 5034), 64 * kMiB);  // item 1's length and transferred count
  EXPECT_EQ(Wide(1, 5035), 33 * kMiB);
  updater.TransferEnded(at(40));
  EXPECT_EQ(Wide(1, 122), 40 * kMiB);

  // A failed store is not remembered: the next call tries again. 72 MiB is exactly 32 MiB on.
  BlockWrites(1);
  updater.TransferProgressed(at(72));
  UnblockWrites(1);
  EXPECT_EQ(Wide(1, 122), 40 * kMiB);
  updater.TransferProgressed(at(71));
  EXPECT_EQ(Wide(1, 122), 40 * kMiB);
  updater.TransferProgressed(at(72));
  EXPECT_EQ(Wide(1, 122), 72 * kMiB);
  EXPECT_EQ(next.seen, "ppppeppp");

  // A restart resumes there.
  auto task = Make<ObrTaskDownload>(1);
  ASSERT_TRUE(task);
  QuvPyrkTaskProgress p{};
  task->getProgress(p);
  EXPECT_EQ(p.transferred, 72 * kMiB);
  EXPECT_EQ(p.transferred_total, 72 * kMiB);
  EXPECT_EQ(p.length, 64 * kMiB);
  EXPECT_EQ(p.num_index, 2u);

  // storeProgress on its own: one transaction of the four keys, nothing on failure.
  BlockWrites(1);
  EXPECT_LT(obr::storeProgress(1, at(79)), 0);
  UnblockWrites(1);
  EXPECT_EQ(Wide(1, 122), 72 * kMiB);
}

// With a fence, every store waits for it: the fence runs first, each time, and while it fails
// nothing is stored (the record still goes on); the next call that passes stores.
TEST_F(ProgressTest, UpdaterStoresOnlyBehindItsFence) {
  WriteTask(1, With(Image(), {Key::I32(500, 1), Key::I32(501, 0), Key::U64(122, 7)}));
  CallRecorder next;
  struct Fence : obr::ObrTaskProgressUpdater::Fence {
    std::function<uint64_t()> stored;
    int answer = 0;
    std::vector<uint64_t> storedThen;  // key 122 as each call found it
    int BeforeStore() override {
      storedThen.push_back(stored());
      return answer;
    }
  } fence;
  fence.stored = [this] { return Wide(1, 122); };
  obr::ObrTaskProgressUpdater updater(next, 1, &fence);
  auto at = [](uint64_t mib) {
    return ObrTaskProgressEx{64 * kMiB, mib * kMiB, 64 * kMiB, mib * kMiB, 0, 1};
  };
  updater.TransferStarted(at(0));
  EXPECT_EQ(Wide(1, 122), 0u);
  updater.TransferProgressed(at(20));  // not due: no fence, no store
  fence.answer = obr::kObrErrNoMemory;
  updater.TransferProgressed(at(33));
  EXPECT_EQ(Wide(1, 122), 0u);
  fence.answer = 0;
  updater.TransferProgressed(at(34));
  EXPECT_EQ(Wide(1, 122), 34 * kMiB);
  updater.TransferEnded(at(64));
  EXPECT_EQ(Wide(1, 5003), 64 * kMiB);
  EXPECT_EQ(fence.storedThen, (std::vector<uint64_t>{7, 0, 0, 34 * kMiB}));
  EXPECT_EQ(next.seen, "spppe");
}

}  // namespace
