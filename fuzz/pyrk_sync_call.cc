// libFuzzer target: JSON requests of the transfer service with any id and any text. The first
// byte picks one of the service's ids (values past the table take the next four bytes as the
// id); the rest is the request. The service runs without its workers over a device root of its
// own. Whatever comes, the response is either left as it was (the result then a JSON library
// code, or its conversion for a progressive-install id) or gains exactly one JSON object with
// "code", "stat" and "reason", whose "code" is the result unless the id converts it, and which is
// UTF-8 whatever bytes the tasks' texts hold.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "fuzz/fuzz_env.h"
#include "fuzz/utf8_reference.h"
#include "json/json.h"
#include "pyrk/base/obr_app_ut.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/service/obr_history_manager.h"
#include "pyrk/service/obr_task_json_facade.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk/service/quv_pyrk.h"
#include "pyrk/tasks/obr_task_result.h"
#include "tests/support/json_malloc.h"

namespace {

constexpr char kBefore[] = "prior text";

// Stops the run on a broken rule, naming its line.
#define REQUIRE(cond)                                                 \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "pyrk_sync_call.cc:%d: %s\n", __LINE__, #cond); \
      __builtin_trap();                                               \
    }                                                                 \
  } while (0)

bool Start() {
  quvfuzz::TempRoot("pyrk_sync_call");
  return quvtest::InitJsonWithMalloc() &&
         obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, obr::ObrHeap::kServiceHeapName) == 0 &&
         obr::ObrParamBase::init(false) >= 0 && obr::ObrAppUT::Initialize() >= 0 &&
         obr::ObrTaskManager::initialize(false) >= 0 && obr::ObrHistoryManager::init() >= 0;
}

bool IsJsonCode(int32_t rc) {
  return (uint32_t(rc) & 0xFFFF0000u) == 0x80840000u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = Start();
  if (!ready || size < 1) return 0;
  uint32_t id;
  size_t skip = 1;
  if (data[0] < obr::ObrTaskJsonFacade::kEntryCount) {
    id = obr::ObrTaskJsonFacade::kTable[data[0]].apiId;
  } else {
    if (size < 5) return 0;
    std::memcpy(&id, data + 1, 4);
    skip = 5;
  }
  quv::Json::String request(reinterpret_cast<const char*>(data + skip), size - skip);
  quv::Json::String response(kBefore);
  int32_t rc = quvPyrkSyncCall(QuvPyrkApiId(id), request, response);
  bool tesvin = obr::ObrTaskJsonFacade::isTesvinId(id);
  REQUIRE(!tesvin || rc == 0 || (uint32_t(rc) & 0xFFFF0000u) == 0x80B20000u);
  const size_t kept = sizeof(kBefore) - 1;
  REQUIRE(response.size() >= kept && std::memcmp(response.data(), kBefore, kept) == 0);
  if (response.size() == kept) {
    REQUIRE(IsJsonCode(rc) || (tesvin && rc == obr::kTesvinErrNotFound));
    return 0;
  }
  REQUIRE(quvfuzz::IsUtf8(std::string_view(response.data() + kept, response.size() - kept)));
  quv::Json::Value answer;
  REQUIRE(quv::Json::Parser::parse(answer, response.data() + kept,
                                   unsigned(response.size() - kept)) == 0);
  REQUIRE(answer.getType() == quv::Json::kObject);
  // A code of 0 or more reads back as an unsigned integer; both kinds give their 64 bits.
  REQUIRE(answer["code"].getType() == quv::Json::kInteger ||
          answer["code"].getType() == quv::Json::kUInteger);
  REQUIRE(answer["stat"].getString() == "stat" && answer["reason"].getString() == "reason");
  REQUIRE(tesvin || answer["code"].getInteger() == rc);
  return 0;
}
