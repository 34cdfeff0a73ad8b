// The fixed-size account records that the account request layer, the authentication-server
// client, the token client and the account manager exchange, and that the account manager stores
// as they are in its credential caches. Each is copied whole (one byte copy of its full size);
// every text is 8-bit text ended by a NUL inside the record; a tick is a QuvRtcTick in the
// machine's byte order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qon/common/quv_qon_id.h"

using QuvQonTick = uint64_t;  // a QuvRtcTick

// The single-sign-on token.
struct QuvQonSsoToken {
  char token[1025];  // at most 1,024 characters
  uint8_t reserved[7];
  QuvQonTick expiry;
};
static_assert(sizeof(QuvQonSsoToken) == 1040 && offsetof(QuvQonSsoToken, expiry) == 1032);

// An OAuth access token.
struct QuvQonAccessToken {
  char token[256];  // at most 255 characters
  QuvQonTick expiry;
};
static_assert(sizeof(QuvQonAccessToken) == 264 && offsetof(QuvQonAccessToken, expiry) == 256);

// The id token that comes with an access token.
struct QuvQonIdToken {
  char token[1537];  // at most 1,536 characters
  uint8_t reserved[7];
  QuvQonTick expiry;
};
static_assert(sizeof(QuvQonIdToken) == 1552 && offsetof(QuvQonIdToken, expiry) == 1544);

// An OAuth authorization code.
struct QuvQonAuthorizationCode {
  char code[129];  // at most 128 characters
  uint8_t reserved[7];
};
static_assert(sizeof(QuvQonAuthorizationCode) == 136);

// The OAuth client's credentials.
struct QuvQonClientId {
  char id[129];  // at most 128 characters
  uint8_t reserved[7];
};
static_assert(sizeof(QuvQonClientId) == 136);
struct QuvQonClientSecret {
  char secret[129];  // at most 128 characters
};
static_assert(sizeof(QuvQonClientSecret) == 129);

// The sign-in id (the account's e-mail address).
struct QuvQonLoginId {
  char id[68];
};
static_assert(sizeof(QuvQonLoginId) == 68);

// The sign-in password: its text up to the first NUL or the record's end.
struct QuvQonPassword {
  char password[36];
};
static_assert(sizeof(QuvQonPassword) == 36);

// A title token, copied whole and never interpreted here.
struct QuvQonTitleToken {
  uint8_t data[1040];
};
static_assert(sizeof(QuvQonTitleToken) == 1040);

// The account's fixed identity.
struct QuvQonFixedAccountInfo {
  uint64_t accountId;
  char mAccountId[65];  // at most 64 characters
  QuvQonId id;          // online id, domain and country letters, platform "drom", complete mark
  char countryCode[2];  // lower case
  uint8_t reserved0[3];
  uint16_t birthYear;
  uint8_t birthMonth;
  uint8_t birthDay;
  uint8_t subAccount;  // 0 or 1
  uint8_t reserved1;
};
static_assert(sizeof(QuvQonFixedAccountInfo) == 120);
static_assert(offsetof(QuvQonFixedAccountInfo, mAccountId) == 8 &&
              offsetof(QuvQonFixedAccountInfo, id) == 73 &&
              offsetof(QuvQonFixedAccountInfo, countryCode) == 109 &&
              offsetof(QuvQonFixedAccountInfo, birthYear) == 114 &&
              offsetof(QuvQonFixedAccountInfo, birthMonth) == 116 &&
              offsetof(QuvQonFixedAccountInfo, birthDay) == 117 &&
              offsetof(QuvQonFixedAccountInfo, subAccount) == 118);

// Account data that may change.
struct QuvQonVariableAccountInfo {
  char language[16];  // at most 5 characters, the rest zero
  uint8_t age;
  uint8_t reserved[64];
};
static_assert(sizeof(QuvQonVariableAccountInfo) == 81 &&
              offsetof(QuvQonVariableAccountInfo, age) == 16);

// Parental-control restrictions: 0 free, 1 restricted.
struct QuvQonParentalControlInfo {
  uint8_t storeContent;
  uint8_t chat;
  uint8_t ugc;
};
static_assert(sizeof(QuvQonParentalControlInfo) == 3);

// What the server said when a request failed, as the account request layer keeps it.
struct QuvQonManagerServerError {
  int32_t errorFlag;  // 1: an error answer, or an HTTP status outside 200 to 207
  int32_t httpStatus;
  int32_t serverCode;
  char description[129];  // at most 128 characters
  char messageKey[33];    // at most 32 characters
  uint8_t reserved[2];
};
static_assert(sizeof(QuvQonManagerServerError) == 176 &&
              offsetof(QuvQonManagerServerError, description) == 12 &&
              offsetof(QuvQonManagerServerError, messageKey) == 141);

// What the server said, as the authentication-server client and the token client hand it out.
struct QuvQonAuthCoreServerError {
  int32_t errorFlag;  // 1: an error answer, or an HTTP status outside 200 to 207
  int32_t httpStatus;
  int32_t serverCode;
  char messageKey[65];  // at most 64 characters
  char message[257];    // at most 256 characters
  uint8_t reserved[2];
};
static_assert(sizeof(QuvQonAuthCoreServerError) == 336 &&
              offsetof(QuvQonAuthCoreServerError, messageKey) == 12 &&
              offsetof(QuvQonAuthCoreServerError, message) == 77 &&
              offsetof(QuvQonAuthCoreServerError, reserved) == 334);

// A ticket as the ticket results hold it: its length and its bytes.
inline constexpr uint32_t kQuvQonTicketAreaSize = 1536;
struct QuvQonTicketArea {
  uint32_t length;
  uint8_t data[kQuvQonTicketAreaSize];
};

// Member types and system-update levels, as the results carry them.
using QuvQonGildMemberType = int32_t;  // 1 member, 2 trial, 0 anything else
using QuvQonManagerSystemUpdateLevel = int32_t;
