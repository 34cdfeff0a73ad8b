// Writes each input as the registry file under a temporary root, loads it and reads every key
// it names through the three getters, and through the quiet reads, which must answer alike.
//
// The first input byte picks the form. Odd: the rest is the file as it stands (mostly plain
// files, since a random scrambled head fails its hash). Even: the rest is taken as a
// descrambled file and sealed first, each unit hashed and scrambled with the fuzzer's
// constants the way the main system writes it, so that lying counts, offsets and sizes reach
// the loader's value handling and the getters of a scrambled file too.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/quv_regmgr.h"
#include "core/regmgr_format.h"
#include "fuzz/fuzz_env.h"
#include "platform/path.h"

namespace {

using quv::regmgr::Constants;
using quv::regmgr::Head;
using quv::regmgr::KeyRecord;

// Made-up constants, the same as the loader reads from the fuzzer's settings file.
constexpr Constants kConstants = {{0x3c, 0xa5, 0x17, 0x88, 0x02, 0xf1, 0x6e, 0xd9},
                                  0x6a09e667f3bcc909ULL,
                                  {0x91, 0x2b, 0x04, 0xee, 0x5d, 0x70, 0xc3, 0x18},
                                  0x9e3779b97f4a7c15ULL};

std::string g_registry_path;

void WriteFile(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) abort();
}

// Hashes and scrambles the units of a descrambled file in place, as far as the bytes reach.
void Seal(std::vector<uint8_t>& file) {
  if (file.size() < sizeof(Head)) return;
  Head head;
  std::memcpy(&head, file.data(), sizeof head);
  if (quv::regmgr::IsPlainVersion(head.version) || head.version == 0) return;
  head.hash = 0;
  std::memcpy(file.data(), &head, sizeof head);
  quv::regmgr::StoreHash(kConstants, file.data(), sizeof head, file.data() + 12,
                         quv::regmgr::kHeadHashSize);
  quv::regmgr::Scramble(kConstants, file.data(), sizeof head);
  // Scrambling must not turn the version word into a plain or a zero one.
  uint32_t version;
  std::memcpy(&version, file.data(), sizeof version);
  if (quv::regmgr::IsPlainVersion(version) || version == 0) return;

  size_t pos = sizeof head;
  size_t keys = head.key_cnt < quv::regmgr::kMaxKeys ? head.key_cnt : quv::regmgr::kMaxKeys;
  std::vector<KeyRecord> records;
  for (size_t i = 0; i < keys && pos + sizeof(KeyRecord) <= file.size(); ++i) {
    KeyRecord rec;
    std::memcpy(&rec, file.data() + pos, sizeof rec);
    rec.hash = 0;
    std::memcpy(file.data() + pos, &rec, sizeof rec);
    quv::regmgr::StoreHash(kConstants, file.data() + pos, sizeof rec, file.data() + pos + 10,
                           quv::regmgr::kRecordHashSize);
    quv::regmgr::Scramble(kConstants, file.data() + pos, sizeof rec);
    records.push_back(rec);
    pos += sizeof rec;
  }
  if (head.key_cnt > keys) pos += size_t{head.key_cnt - keys} * sizeof(KeyRecord);
  for (const KeyRecord& rec : records) {
    if (rec.type == quv::regmgr::kTypeInt) continue;
    size_t stored = quv::regmgr::StoredValueSize(false, rec.size);
    if (stored == 0) continue;
    if (pos >= file.size() || stored > file.size() - pos) return;
    quv::regmgr::StoreHash(kConstants, file.data() + pos + quv::regmgr::kValueHashSize, rec.size,
                           file.data() + pos, quv::regmgr::kValueHashSize);
    quv::regmgr::Scramble(kConstants, file.data() + pos, stored);
    pos += stored;
  }
}

// A quiet read must answer as its getter does, value included.
void ExpectQuietAnswersAlike(uint32_t id, int32_t length) {
  static char loud[70000], quiet[70000];
  int32_t loud_value = 0, quiet_value = 0;
  if (quvRegMgrGetInt(id, &loud_value) != quvRegMgrGetIntQuiet(id, &quiet_value) ||
      loud_value != quiet_value)
    abort();
  int32_t rc = quvRegMgrGetBin(id, loud, length);
  if (quvRegMgrGetBinQuiet(id, quiet, length) != rc) abort();
  if (rc == 0 && std::memcmp(loud, quiet, static_cast<size_t>(length)) != 0) abort();
}

// Every getter on every key id named in the (descrambled) input, with fitting and unfitting
// lengths.
void ReadEveryKey(const uint8_t* data, size_t size) {
  static char buffer[70000];
  for (size_t pos = sizeof(Head); pos + sizeof(KeyRecord) <= size; pos += sizeof(KeyRecord)) {
    KeyRecord rec;
    std::memcpy(&rec, data + pos, sizeof rec);
    int32_t value = 0;
    quvRegMgrGetInt(rec.id, &value);
    quvRegMgrGetStr(rec.id, buffer, rec.size);
    quvRegMgrGetStr(rec.id, buffer, int32_t{sizeof buffer});
    quvRegMgrGetBin(rec.id, buffer, rec.size);
    quvRegMgrGetBin(rec.id, buffer, 8);
    ExpectQuietAnswersAlike(rec.id, rec.size);
    ExpectQuietAnswersAlike(rec.id, 6);
  }
  quvRegMgrGetVersion();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quvfuzz::TempRoot("registry");
  std::string etc = platform::ResolvePath("/etc");
  std::string settings = platform::ResolvePath("/user/settings");
  std::error_code error;
  std::filesystem::create_directories(etc, error);
  std::filesystem::create_directories(settings, error);
  std::string lines = quv::regmgr::SettingLines(kConstants);
  WriteFile(platform::ResolvePath("/etc/yolcore.conf"), lines.data(), lines.size());
  g_registry_path = platform::ResolvePath(quv::regmgr::kRegistryPath);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool seal = (data[0] & 1) == 0;
  std::vector<uint8_t> file(data + 1, data + size);
  if (seal) Seal(file);
  WriteFile(g_registry_path, file.data(), file.size());
  quvRegMgrModuleStart();
  ReadEveryKey(data + 1, size - 1);
  return 0;
}
