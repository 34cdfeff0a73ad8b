// The network-platform id of an account (`QuvQonId`) and its online id (`QuvQonOnlineId`), with
// their comparisons and canonical forms. Plain functions over caller memory: no state, no lock.
#pragma once

#include <cstddef>
#include <cstdint>

// A user's online id: up to 16 characters, a terminator and 3 reserved bytes.
struct QuvQonOnlineId {
  char data[16];
  char term;
  char dummy[3];
};
static_assert(sizeof(QuvQonOnlineId) == 20);
static_assert(offsetof(QuvQonOnlineId, term) == 16);

// An account's id on the network platform. The platform code is the resource of the id's JID
// text; a first byte of 0 means no platform. The first reserved byte is 1 in a complete id.
struct QuvQonId {
  QuvQonOnlineId handle;
  char domain[2];    // the community domain's two letters
  char region[2];    // the country's two letters
  char platform[4];  // "ikra", "nyle", "drom" or zero
  uint8_t reserved[8];
};
static_assert(sizeof(QuvQonId) == 36);
static_assert(offsetof(QuvQonId, domain) == 20);
static_assert(offsetof(QuvQonId, region) == 22);
static_assert(offsetof(QuvQonId, platform) == 24);
static_assert(offsetof(QuvQonId, reserved) == 28);

// Platform types; this console is "drom".
inline constexpr int32_t kQuvQonPlatformTypeNone = 0;
inline constexpr int32_t kQuvQonPlatformTypeIkra = 1;
inline constexpr int32_t kQuvQonPlatformTypeNyle = 2;
inline constexpr int32_t kQuvQonPlatformTypeDrom = 3;
// The first reserved byte of a complete id.
inline constexpr uint8_t kQuvQonIdComplete = 1;

extern "C" {

// The platform type 0 to 3; QUV_QON_MANAGER_ERROR_UNKNOWN_PLATFORM for another code;
// QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for a null id.
int32_t quvQonGetPlatformType(const QuvQonId* id);
// 0 (type 0 clears the code); QUV_QON_MANAGER_ERROR_UNKNOWN_PLATFORM for a type above 3 (the id
// is left as it was); QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for a null id.
int32_t quvQonSetPlatformType(QuvQonId* id, int32_t type);

// 0 when the two ids name one account: the same online id (16 characters at most), domain and
// country, and the same platform when both have one (an id without platform matches any);
// kQuvQonUtilErrorIdMismatch when they differ; kQuvQonUtilErrorIncompleteId when either id is not
// complete; QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for a null id.
int32_t quvQonCmpQonId(const QuvQonId* a, const QuvQonId* b);
// 0 when the first 16 characters agree (the comparison stops at a terminator);
// kQuvQonUtilErrorIdMismatch otherwise; QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for a null id.
int32_t quvQonCmpOnlineId(const QuvQonOnlineId* a, const QuvQonOnlineId* b);
// 0 and -1, 0 or 1 in `order`: by online id, then domain and country bytes (unsigned), then
// platform code, where an id without platform counts as "drom" unless both have none. The errors
// of quvQonCmpQonId but the mismatch (a null order is an invalid argument too).
int32_t quvQonCmpQonIdInOrder(const QuvQonId* a, const QuvQonId* b, int32_t* order);

// Gives an id without platform the code "nyle" or "drom". A non-zero `clear` first clears the
// code, before the completeness check, so an incomplete id comes back without code.
// 0; kQuvQonUtilErrorIncompleteId; kQuvQonUtilErrorInvalidArgument for a null id.
int32_t quvQonUtilCanonicalizeQonIdForNyle(QuvQonId* id, int32_t clear);
int32_t quvQonUtilCanonicalizeQonIdForDrom(QuvQonId* id, int32_t clear);

}  // extern "C"
