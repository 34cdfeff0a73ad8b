// The Facebook queries' records and readers.
#pragma once

#include <cstdint>

#include "qon/common/quv_qon_json_parse.h"
#include "qon/manager/sns/sns_request.h"
#include "qon/manager/sns/sns_text.h"

inline constexpr size_t kQuvQonSnsFbUidMax = 64;

struct QuvQonSnsFbUidResponse {
  uint32_t found;  // bit 0: "id"
  int32_t errorFlag;
  int32_t httpStatus;
  char uid[kQuvQonSnsFbUidMax + 1];
};

extern "C" {

int32_t quvQonSnsFbGetUidParse(QuvQonSnsRequest* request, int32_t status, int32_t noLength,
                               uint64_t length, QuvQonSnsFbUidResponse* response);

}  // extern "C"

namespace quv::qon::sns {

// The Facebook URLs: at most 800 characters.
using FbUrlBuffer = TextBuffer<801>;

// The Facebook queries' HTTP template; 0 while the service is not running.
int32_t FbTemplate();

// "https://" and the host of the setting named (":port" allowed).
int32_t FbHost(const char* setting, FbUrlBuffer& url);

// The uid answer's reading, fed piece by piece.
struct UidAnswer {
  QuvQonSnsFbUidResponse r = {};
  JsonParseInfo info;
  int32_t last = 0;
  void Start(int32_t status);
  int32_t Feed(const char* bytes, uint32_t n);
  int32_t Complete() const;
};

}  // namespace quv::qon::sns
