// libFuzzer target: account-service tickets as a hostile or broken server might send them. Every
// parser operation runs on the input (which lies in a block of exactly its size), and what the
// operations say must agree: a counted entitlement id is found again by a prefix lookup, the
// mini ticket fits the ticket, texts end inside their record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_ticket_parser.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

bool IsListed(int32_t rc) {
  return rc == 0 || rc == QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT ||
         rc == kQuvQonUtilErrorCorruptTicket || rc == kQuvQonTicketErrorVersion ||
         rc == kQuvQonTicketErrorParamId || rc == kQuvQonTicketErrorNoEntitlement;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const uint32_t length = uint32_t(size);
  const bool compact = size >= 2 && (data[0] >> 4) != 2;

  QuvQonTicketParam param;
  for (int32_t id = -1; id <= 15; ++id) {
    int32_t rc = quvQonTicketParserGetParam(data, length, id, &param);
    Check(IsListed(rc));
    // Texts end inside the record; a failed read leaves it cleared.
    Check(param.str[sizeof param.str - 1] == '\0');
    static const QuvQonTicketParam kCleared = {};
    if (rc != 0) Check(std::memcmp(&param, &kCleared, sizeof param) == 0);
  }
  QuvRtcTick tick = 7;
  int32_t rc = quvQonTicketParserGetExpireTime(data, length, &tick);
  Check(IsListed(rc) && (rc == 0 || tick == 7));
  Check(IsListed(quvQonTicketParserGetIssuedTime(data, length, &tick)));
  QuvQonOnlineId online;
  if (quvQonTicketParserGetOnlineId(data, length, &online) == 0) Check(online.term == '\0');

  constexpr uint32_t kIds = 8;
  QuvQonEntitlementId ids[kIds];
  int32_t count = quvQonTicketParserGetEntitlementIdList(data, length, ids, kIds);
  Check(count >= 0 || IsListed(count));
  Check(quvQonTicketParserGetEntitlementIdList(data, length, nullptr, 0) == count);
  QuvQonEntitlement e;
  for (int32_t i = 0; i < count && uint32_t(i) < kIds; ++i) {
    std::string id(ids[i].data, strnlen(ids[i].data, sizeof ids[i].data));
    int32_t found = quvQonTicketParserGetEntitlementByIdPrefix(data, length, id.c_str(), &e);
    // The records before this one were read whole by the list: a compact list finds it (or an
    // earlier id with this prefix); a 2.1 match may still meet a broken field after its id.
    Check(found == 0 || (!compact && found == kQuvQonUtilErrorCorruptTicket));
    if (found == 0 && compact) Check(std::strncmp(e.id.data, id.c_str(), id.size()) == 0);
    Check(IsListed(quvQonTicketParserGetEntitlementById(data, length, id.c_str(), &e)));
  }
  for (const char* id :
       {"", "A", "QUV001-QUVA00001_00-ABCD0002", "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ"}) {
    Check(IsListed(quvQonTicketParserGetEntitlementById(data, length, id, &e)));
    Check(IsListed(quvQonTicketParserGetEntitlementByIdPrefix(data, length, id, nullptr)));
  }

  uint32_t mini_length = 0;
  rc = quvQonTicketParserGetMiniTicket(data, length, nullptr, &mini_length);
  Check(IsListed(rc));
  if (rc == 0) {
    Check(mini_length <= length);
    uint8_t* out = static_cast<uint8_t*>(std::malloc(mini_length ? mini_length : 1));
    uint32_t again = 0;
    Check(quvQonTicketParserGetMiniTicket(data, length, out, &again) == 0 && again == mini_length);
    std::free(out);
  }
  return 0;
}
