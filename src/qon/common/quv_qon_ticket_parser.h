// Reads fields out of account-service tickets (versions 2.1, 3.0 and 4.0) without copying or
// validating the ticket as a whole. Every call walks the ticket from its start; nothing is
// allocated, locked or changed, so calls are reentrant.
//
// A ticket is 4 bytes of version (major in the upper half of byte 0, minor in byte 1) and then
// big-endian elements: a tag, a body length (16 bits; 32 bits in version 4.0 for the tags 0x0000,
// 0x3000 and 0x3010) and the body. Tags 0x0001-0x0FFF are atoms; 0x3000 is the body of fixed
// parameters, 0x3001 one entitlement (2.1), 0x3010 the compact entitlement list (3.0, 4.0), 0x3011
// a split value and 0x3012 the mini ticket (4.0). No value is read beyond its atom or the ticket:
// an element or value that reaches past either makes the ticket corrupt.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/quv_rtc.h"
#include "qon/common/quv_qon_id.h"

// A split value (tag 0x3011): the upper 16 bits of its big-endian word, then its two low bytes.
struct QuvQonTicketSplitValue {
  uint16_t high;
  uint8_t middle;
  uint8_t low;
};

// One parameter's value, cleared before each read: a number in host order, a text or byte string
// (at most 255 bytes and a zero byte), or a split value.
union QuvQonTicketParam {
  uint32_t u32;
  uint64_t u64;
  QuvQonTicketSplitValue split;
  char str[256];
  uint8_t bin[256];
};
static_assert(sizeof(QuvQonTicketParam) == 256);

// An entitlement's id, zero-filled (terminated when shorter than 32 characters).
struct QuvQonEntitlementId {
  char data[32];
};
static_assert(sizeof(QuvQonEntitlementId) == 32);

struct QuvQonEntitlement {
  QuvQonEntitlementId id;
  uint64_t time1;
  uint64_t time2;  // 0 when absent
  uint32_t kind;
  uint32_t value1;  // values 1 and 2: 0 unless the kind is 1
  uint32_t value2;
  uint8_t reserved[4];
};
static_assert(sizeof(QuvQonEntitlement) == 64);
static_assert(offsetof(QuvQonEntitlement, time1) == 32);
static_assert(offsetof(QuvQonEntitlement, time2) == 40);
static_assert(offsetof(QuvQonEntitlement, kind) == 48);
static_assert(offsetof(QuvQonEntitlement, value1) == 52);
static_assert(offsetof(QuvQonEntitlement, value2) == 56);

// Parameter ids of the ticket body (and, in version 4.0, the two parameters after it).
inline constexpr int32_t kQuvQonTicketParamIssuedTime = 2;
inline constexpr int32_t kQuvQonTicketParamExpireTime = 3;
inline constexpr int32_t kQuvQonTicketParamOnlineId = 5;
inline constexpr int32_t kQuvQonTicketParamServiceId = 8;  // the prefix of short entitlement ids
inline constexpr int32_t kQuvQonTicketParamSplit = 11;

extern "C" {

// Results of these calls: 0; QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT (a null ticket, output, id or
// tick; a ticket shorter than 4 bytes; a requested id longer than 32 bytes in versions 3.0 and
// 4.0); kQuvQonUtilErrorCorruptTicket; kQuvQonTicketErrorVersion (a version the call does not
// read); kQuvQonTicketErrorParamId (a parameter id the version does not have, or not present in a
// 4.0 ticket); kQuvQonTicketErrorNoEntitlement.

// The parameter's value (ids 0 to 11; 13 and 14 in version 4.0, 11 not in version 2.1).
int32_t quvQonTicketParserGetParam(const uint8_t* ticket, uint32_t length, int32_t paramId,
                                   QuvQonTicketParam* param);
// Parameter 2 or 3 as a tick; the tick is left as it was on failure.
int32_t quvQonTicketParserGetIssuedTime(const uint8_t* ticket, uint32_t length, QuvRtcTick* tick);
int32_t quvQonTicketParserGetExpireTime(const uint8_t* ticket, uint32_t length, QuvRtcTick* tick);
// Parameter 5's first 16 bytes and a zero byte.
int32_t quvQonTicketParserGetOnlineId(const uint8_t* ticket, uint32_t length,
                                      QuvQonOnlineId* onlineId);
// tick = milliseconds since 1970 x 1000 + the microseconds from 0001-01-01 to 1970-01-01;
// returns `tick` (nothing is written to a null one).
QuvRtcTick* quvQonTicketParserQonTime2QuvRtcTick(QuvRtcTick* tick, uint64_t time);
// The number of entitlements in the ticket (or an error); the first `count` ids go to `ids`
// (which may be null).
int32_t quvQonTicketParserGetEntitlementIdList(const uint8_t* ticket, uint32_t length,
                                               QuvQonEntitlementId* ids, uint32_t count);
// 0 when an entitlement has exactly this id, or (prefix) an id that starts with the text: the
// first in ticket order. The record, when given, receives what the lookup found also on failure
// (all zero when nothing matched). In versions 3.0 and 4.0 its id field holds the requested text.
int32_t quvQonTicketParserGetEntitlementById(const uint8_t* ticket, uint32_t length, const char* id,
                                             QuvQonEntitlement* entitlement);
int32_t quvQonTicketParserGetEntitlementByIdPrefix(const uint8_t* ticket, uint32_t length,
                                                   const char* prefix,
                                                   QuvQonEntitlement* entitlement);
// The first 0x3012 element's body (version 4.0 and later) into `out`, which must hold as many
// bytes as the ticket (null: only the length), and its length into `outLength` (may be null).
int32_t quvQonTicketParserGetMiniTicket(const uint8_t* ticket, uint32_t length, uint8_t* out,
                                        uint32_t* outLength);

// The operations' common entries; `exact` chooses an exact or prefix lookup.
int32_t quvQonTicketParserImplGetParam(const uint8_t* ticket, uint32_t length, int32_t paramId,
                                       QuvQonTicketParam* param);
int32_t quvQonTicketParserImplGetEntitlementIdList(const uint8_t* ticket, uint32_t length,
                                                   QuvQonEntitlementId* ids, uint32_t count);
int32_t quvQonTicketParserImplGetEntitlementById(const uint8_t* ticket, uint32_t length,
                                                 const char* id, QuvQonEntitlement* entitlement,
                                                 bool exact);
int32_t quvQonTicketParserImplGetMiniTicket(const uint8_t* ticket, uint32_t length, uint8_t* out,
                                            uint32_t* outLength);

}  // extern "C"
