// libFuzzer target: the update-list reader on arbitrary bytes in arbitrary pieces, and the
// records it fills read back through the queries.
//
// The first byte picks the unit (bit 0: the retail region 388, "us", or the development region
// 386, "258") and, with the second, seeds the piece sizes; the rest is the list. It is read once
// whole and once in random pieces of up to 512 bytes (empty ones too), the last marked. Both
// readings must give the same parse result, the same recorded code and the same records. Then
// every query of every record runs, and every text handed out is terminated in its buffer.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "platform/path.h"
#include "update/update_list_parser.h"
#include "update/update_list_records.h"
#include "update/update_test_support.h"

namespace {

using namespace quv::Updater::Checker;

struct Records {
  SystemDak system;
  SystemExDak ex;
  RecoveryDak recovery;
  ForceUpdate force;
};

struct Reading {
  int parse = 0;
  int result = 0;
  std::string text;
};

std::string g_registry;
int32_t g_region = 0;

void UseRegion(int32_t region) {
  if (region == g_region) return;
  std::string error;
  if (!update_test::LoadUnit(g_registry, region, {}, &error)) abort();
  g_region = region;
}

// Reads the list in pieces (a null rng: whole) into the records.
Reading Read(std::string_view list, std::mt19937* rng, Records& r) {
  UpdateListParser parser;
  if (parser.Initialize(&r.system, &r.ex, &r.recovery, &r.force) != 0) abort();
  Reading out;
  size_t at = 0;
  for (;;) {
    size_t n = list.size() - at;
    if (rng != nullptr) n = std::min<size_t>(n, (*rng)() % 513);
    const bool last = at + n == list.size() && (rng == nullptr || (*rng)() % 4 != 0);
    out.parse = parser.Parser(list.data() + at, n, last);
    at += n;
    if (out.parse != 0 || last) break;
  }
  out.result = parser.GetResult();
  if (parser.Finalize() != out.result) abort();
  out.text = update_test::Describe(r.system, r.ex, r.recovery, r.force);
  return out;
}

void Terminated(const TextBuffer& text) {
  if (strnlen(text, sizeof text) >= sizeof text) abort();
}

void Query(const Records& r) {
  TextBuffer label, url, id;
  uint32_t version = 0;
  uint64_t size = 0;
  bool needed = false;
  r.system.CheckUpdate(&needed);
  r.system.getDakVersion(&version);
  if (r.system.GetDakInfo(label, &version, url, &size) == 0) {
    Terminated(label);
    Terminated(url);
  }
  r.ex.CheckUpdate(&needed);
  r.ex.getDakVersion(&version);
  if (r.ex.GetDakInfo(label, url, id, &size) == 0) {
    Terminated(label);
    Terminated(url);
    Terminated(id);
  }
  r.recovery.CheckUpdate(&needed);
  r.recovery.getDakVersion(&version);
  if (r.recovery.GetDakInfo(label, &version, url, id, &size) == 0) {
    Terminated(label);
    Terminated(url);
    Terminated(id);
  }
  for (int level = -1; level <= 6; ++level) {
    const auto l = QuvUpsrvUpdateCheckForceLevel(level);
    QuvUpsrvUpdateCheckResult answer = QUV_UPSRV_UPDATE_CHECK_RESULT_NOT_FORCED;
    if (r.force.CheckSystemUpdate(l, &answer) != 0) abort();
    if (answer != QUV_UPSRV_UPDATE_CHECK_RESULT_NOT_FORCED &&
        answer != QUV_UPSRV_UPDATE_CHECK_RESULT_FORCED) {
      abort();
    }
    r.force.checkSystemUpdate(l, &answer);
    r.force.checkTitleUpdate(l, &answer);
    r.force.getSystemLevelVersion(l, &version);
    r.force.getProductRequirementLevelVersion(l, &version);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char root[] = "/tmp/quvfuzz-update-list.XXXXXX";
  if (mkdtemp(root) == nullptr) abort();
  platform::SetRoot(root);
  g_registry = platform::ResolvePath(quv::regmgr::kRegistryPath);
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(g_registry).parent_path(), error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  UseRegion((data[0] & 1) != 0 ? 386 : 388);
  std::mt19937 rng(uint32_t(data[0]) << 8 | data[1]);
  const std::string_view list(reinterpret_cast<const char*>(data) + 2, size - 2);

  Records whole, pieces;
  const Reading a = Read(list, nullptr, whole);
  const Reading b = Read(list, &rng, pieces);
  if (a.parse != b.parse || a.result != b.result || a.text != b.text) abort();
  Query(whole);
  Query(pieces);
  return 0;
}
