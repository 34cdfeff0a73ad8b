// The answers of the account reads after a sign-in: the user information (also read from text),
// the ticket service's status field and ticket bytes, and the commerce service's member type and
// subscription check.
#include <strings.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "qon/common/auth/auth_answer.h"
#include "qon/common/auth/quv_qon_auth_core.h"
#include "qon/common/auth/quv_qon_auth_token.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_id.h"

namespace quv::qon::auth {

namespace {

// The response header field whose value TicketStatus inspects for an "NG" refusal.
constexpr const char* kTicketStatusField = "X-QON-Status";
constexpr const char* kReason = "reason";
constexpr uint32_t kDateOfBirthMax = 31;
constexpr uint32_t kDateGroupDigits = 4;
constexpr uint32_t kMAccountIdMax = 64;
constexpr uint32_t kOnlineIdMax = 16;
constexpr uint32_t kLanguageMax = 5;
constexpr uint32_t kMessageKeyMax = 64;
// Reason codes fit in one byte. Hex stops growing at this value, and Refusal turns it into
// kQuvQonTicketRefusedUnknown instead of merging it into the refusal code.
constexpr int32_t kReasonLimit = 0x100;

// Only the space character counts, so a tab before a value or after "reason" is not skipped.
bool IsSpace(char c) {
  return c == ' ';
}

// A hexadecimal number at the start of `length` characters, up to the first other character,
// saturating at kReasonLimit.
uint32_t Hex(const char* text, uint32_t length) {
  // Stops at the first non-hex character, so "1a;x" gives 0x1a. The check after every digit keeps
  // value from overflowing: "fff" goes 15, then 255, then 4095, which returns 256 at once.
  uint32_t value = 0;
  for (uint32_t i = 0; i < length; ++i) {
    char c = text[i];
    uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = uint32_t(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = uint32_t(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = uint32_t(c - 'A' + 10);
    } else {
      break;
    }
    value = value * 16 + digit;
    if (value >= uint32_t(kReasonLimit)) return uint32_t(kReasonLimit);
  }
  return value;
}

// The "reason" of an "NG" status, searched from `p` in a terminated value: the code of the
// refusal, or QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY for a reason over kTicketWordMax characters.
int32_t Refusal(const char* p) {
  // 0x80 is the reason reported when no "reason" member appears, as for a bare "NG". Other
  // characters are stepped over one at a time, so every position is compared against "reason".
  uint32_t reason = 0x80;
  const size_t reasonLength = std::strlen(kReason);
  while (*p != '\0') {
    if (IsSpace(*p) || *p == ';') {
      ++p;
      continue;
    }
    if (std::strncmp(p, kReason, reasonLength) != 0) {
      ++p;
      continue;
    }
    // After the name, spaces and '=' are skipped, and the value runs to the next ';' or to the
    // end. For "; reason=1a" the value is "1a" with length 2, so reason becomes 0x1a.
    p += reasonLength;
    while (IsSpace(*p) || *p == '=') ++p;
    const char* end = std::strchr(p, ';');
    uint32_t length = end != nullptr ? uint32_t(end - p) : uint32_t(std::strlen(p));
    if (length > kTicketWordMax) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
    reason = Hex(p, length);
    // The scan goes on past the value, so a later "reason" replaces an earlier one.
    p += length;
  }
  // A reason that saturated at 256 is reported as unknown; any smaller one is ORed into the
  // refusal code.
  if (reason < uint32_t(kReasonLimit)) return int32_t(uint32_t(kQuvQonTicketRefused) | reason);
  return kQuvQonTicketRefusedUnknown;
}

// Copies at most `max` characters of a terminated text into a cleared field.
template <size_t N>
void CopyText(char (&field)[N], const char* text, size_t max) {
  static_assert(N > 0);
  // Clearing the whole field first leaves it terminated and zero-padded. The copy takes the
  // smaller of max and N-1 characters and stops early at the text's terminator, so max 5 into a
  // 6-byte field copies "en-US" from "en-US-x".
  std::memset(field, 0, N);
  size_t n = strnlen(text, max < N - 1 ? max : N - 1);
  std::memcpy(field, text, n);
}

bool IsText(const char* text, const char* word) {
  // Compares the whole string, ignoring ASCII case.
  return strcasecmp(text, word) == 0;
}

// JSON true 1, false 0; another kind 1 when its text is one of the words (any case).
uint8_t Flag(const JsonValueElm* value, bool yesToo) {
  if (value->type == QUV_QON_JSON_TYPE_TRUE) return 1;
  if (value->type == QUV_QON_JSON_TYPE_FALSE) return 0;
  // A string or number is read from its text. "TRUE" gives 1, and so does "Yes" when yesToo is
  // set; "1" or any other text gives 0.
  return IsText(value->text, "true") || (yesToo && IsText(value->text, "yes")) ? 1 : 0;
}

// An unsigned decimal number at the text's start, saturating.
uint64_t Decimal64(const char* text) {
  // Leading spaces or a sign give 0, and parsing stops at the first non-digit. The check before
  // each step keeps value*10+digit within 64 bits; otherwise the result is UINT64_MAX.
  uint64_t value = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    uint64_t digit = uint64_t(*p - '0');
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

// A signed decimal number's low 8 bits.
uint8_t Low8(const char* text) {
  const char* p = text;
  while (IsSpace(*p)) ++p;
  // Only the low byte is kept at each step, so "300" becomes 44. A negative number is returned as
  // its two's complement, so "-1" becomes 0xFF.
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = (value * 10 + uint32_t(*p - '0')) & 0xFF;
  return uint8_t(negative ? (0x100 - value) & 0xFF : value);
}

// A signed decimal number held within 32 bits (saturated).
int32_t Decimal32(const char* text) {
  // strtoll skips leading whitespace, accepts a sign and gives 0 for text with no digits. Values
  // outside int32 are clamped to its limits.
  long long value = std::strtoll(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return int32_t(value);
}

// Year, month and day: three groups of up to 4 digits, anything else before a group passed over
// and one character after it.
void DateOfBirth(const char* text, QuvQonFixedAccountInfo* fixed) {
  // At most kDateOfBirthMax characters are read. "1990-07-15" yields 1990, 7 and 15. Groups that
  // are not found stay 0, and the results are narrowed into 16- and 8-bit fields.
  size_t length = strnlen(text, kDateOfBirthMax);
  uint32_t groups[3] = {};
  size_t i = 0;
  for (uint32_t& group : groups) {
    while (i < length && (text[i] < '0' || text[i] > '9')) ++i;
    if (i >= length) break;
    for (uint32_t d = 0; d < kDateGroupDigits && i < length && text[i] >= '0' && text[i] <= '9';
         ++d, ++i) {
      group = group * 10 + uint32_t(text[i] - '0');
    }
    // Steps past one character after a group. After four digits this drops a fifth, so "19901-2-3"
    // gives 1990, 2 and 3.
    ++i;
  }
  fixed->birthYear = uint16_t(groups[0]);
  fixed->birthMonth = uint8_t(groups[1]);
  fixed->birthDay = uint8_t(groups[2]);
}

void TakeUserInfo(const char* key, const JsonValueElm* value, QuvQonAuthCoreUserInfoResponse* r) {
  // Each key found sets its field and its bit in keyBits. CompleteUserInfo and Complete later
  // check those bits, so a field not set here counts as missing.
  QuvQonFixedAccountInfo& fixed = r->fixed;
  const char* text = value->text;
  if (IsText(key, "account_id") || IsText(key, "accountId")) {
    fixed.accountId = Decimal64(text);
    r->keyBits |= kQuvQonUserInfoKeyAccountId;
  } else if (IsText(key, "mAccountId")) {
    CopyText(fixed.mAccountId, text, kMAccountIdMax);
    r->keyBits |= kQuvQonUserInfoKeyMAccountId;
  } else if (IsText(key, "online_id") || IsText(key, "onlineId")) {
    // The handle is cleared, then up to kOnlineIdMax characters are copied, and the id is marked
    // complete with its platform type set.
    std::memset(&fixed.id.handle, 0, sizeof fixed.id.handle);
    std::memcpy(fixed.id.handle.data, text, strnlen(text, kOnlineIdMax));
    fixed.id.reserved[0] = kQuvQonIdComplete;
    quvQonSetPlatformType(&fixed.id, kQuvQonPlatformTypeDrom);
    r->keyBits |= kQuvQonUserInfoKeyOnlineId;
  } else if (IsText(key, "domain") || IsText(key, "communityDomain")) {
    // Domain and country need at least two characters. A shorter value is ignored and leaves its
    // key bit clear.
    if (strnlen(text, 2) < 2) return;
    std::memcpy(fixed.id.domain, text, 2);
    r->keyBits |= kQuvQonUserInfoKeyDomain;
  } else if (IsText(key, "country_code") || IsText(key, "region")) {
    if (strnlen(text, 2) < 2) return;
    for (int i = 0; i < 2; ++i) {
      // Country letters are lower-cased and stored both as the id's region and as the country
      // code, so "US" becomes "us".
      char c = text[i] >= 'A' && text[i] <= 'Z' ? char(text[i] - 'A' + 'a') : text[i];
      fixed.id.region[i] = c;
      fixed.countryCode[i] = c;
    }
    r->keyBits |= kQuvQonUserInfoKeyCountry;
  } else if (std::strcmp(key, "dateOfBirth") == 0) {
    DateOfBirth(text, &fixed);
    r->keyBits |= kQuvQonUserInfoKeyDateOfBirth;
  } else if (IsText(key, "subaccount")) {
    // Only JSON true or the text "true" marks a sub-account; "yes" does not.
    fixed.subAccount = Flag(value, false);
    r->keyBits |= kQuvQonUserInfoKeySubAccount;
  } else if (IsText(key, "language")) {
    CopyText(r->variable.language, text, kLanguageMax);
    r->keyBits |= kQuvQonUserInfoKeyLanguage;
  } else if (IsText(key, "age")) {
    r->variable.age = Low8(text);
    r->keyBits |= kQuvQonUserInfoKeyAge;
  }
}

// The restrictions of the second level: true when the key was one of them.
bool TakeRestriction(const char* key, const JsonValueElm* value,
                     QuvQonAuthCoreUserInfoResponse* r) {
  // The restriction flags also accept "yes". Returning false sends the key on to the error reader.
  if (IsText(key, "contentRestriction") || IsText(key, "RestrictStoreContent")) {
    r->parental.storeContent = Flag(value, true);
    r->keyBits |= kQuvQonUserInfoKeyContent;
  } else if (IsText(key, "chatRestriction") || IsText(key, "RestrictChat")) {
    r->parental.chat = Flag(value, true);
    r->keyBits |= kQuvQonUserInfoKeyChat;
  } else if (IsText(key, "ugcRestriction") || IsText(key, "RestrictUGM")) {
    r->parental.ugc = Flag(value, true);
    r->keyBits |= kQuvQonUserInfoKeyUgc;
  } else {
    return false;
  }
  return true;
}

bool IsLevelOneUserInfoKey(const char* key) {
  // Must list the same keys that TakeUserInfo handles. A depth-1 key missing from this list goes
  // to parsecbWebApiError instead.
  static constexpr const char* kNames[] = {
      "account_id", "domain", "online_id",  "country_code", "accountId", "communityDomain",
      "onlineId",   "region", "mAccountId", "language",     "age",       "subaccount"};
  for (const char* name : kNames) {
    if (IsText(key, name)) return true;
  }
  return std::strcmp(key, "dateOfBirth") == 0;
}

// The keys an answer must carry. The old set applies to the older user-information service and to
// text parsed by quvQonAuthCoreUtilParseJsonUserInfo; the larger set applies when the new service
// is in use.
constexpr uint32_t kOldServiceKeys = kQuvQonUserInfoKeyAccountId | kQuvQonUserInfoKeyDomain |
                                     kQuvQonUserInfoKeyCountry | kQuvQonUserInfoKeyOnlineId;
constexpr uint32_t kNewServiceKeys = kOldServiceKeys | kQuvQonUserInfoKeyLanguage |
                                     kQuvQonUserInfoKeyAge | kQuvQonUserInfoKeyChat |
                                     kQuvQonUserInfoKeyUgc | kQuvQonUserInfoKeyContent;
// Birth date and sub-account together mark an answer that CompleteUserInfo expects to also carry
// mAccountId.
constexpr uint32_t kBirthAndSubAccount =
    kQuvQonUserInfoKeyDateOfBirth | kQuvQonUserInfoKeySubAccount;

// Carries the response and the first copy failure across FeedTicket calls, so the caller can tell
// a full ticket buffer from a failed read.
struct TicketFeed {
  QuvQonAuthCoreTicketResponse* response;
  int32_t error;
};

int32_t FeedTicket(const char* data, uint32_t length, void* user) {
  auto* feed = static_cast<TicketFeed*>(user);
  QuvQonAuthCoreTicketResponse* r = feed->response;
  // The 64-bit sum cannot wrap, and >= keeps one byte of capacity unused: with capacity 10 and 6
  // bytes held, a 4-byte chunk is refused. With capacity 0 every chunk is refused.
  if (uint64_t(*r->size) + length >= r->capacity) {
    feed->error = QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
    return feed->error;
  }
  std::memcpy(r->ticket + *r->size, data, length);
  *r->size += length;
  return 0;
}

template <typename Response>
ResponseHead* Head(Response* response) {
  // The shared helpers read keyBits and serverError through ResponseHead, so each response type
  // must place them at the same offsets. A type that does not fails to compile here.
  static_assert(offsetof(Response, keyBits) == offsetof(ResponseHead, keyBits) &&
                offsetof(Response, serverError) == offsetof(ResponseHead, serverError));
  return reinterpret_cast<ResponseHead*>(response);
}

// A JSON answer: status rule, body loop; the read result, with the last read in *lastRead.
template <typename Response>
int32_t ReadJsonAnswer(QuvQonAuthCoreRequest* request, int32_t status, int32_t noLength,
                       uint32_t contentLength, const JsonDef* def, JsonParseCallback callback,
                       Response* response, int32_t* lastRead) {
  auto* object = reinterpret_cast<RequestObject*>(request);
  // The HTTP status is applied to serverError before the body is parsed. The response is passed to
  // callback as its user data.
  ApplyStatus(&response->serverError, status, false);
  return ReadJsonBody(object, AnswerOf(object, status, noLength, contentLength), def, callback,
                      response, lastRead);
}

}  // namespace

int32_t TicketStatus(const QuvQonAllocator& allocator, const char* header, uint32_t headerLength) {
  // A missing field returns Field's failure, and an empty one is an invalid argument. A value
  // longer than kTicketStatusMax is accepted without being read.
  const char* value = nullptr;
  uint32_t length = 0;
  int32_t rc = Field(header, headerLength, kTicketStatusField, &value, &length);
  if (rc < 0) return rc;
  if (length == 0) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (length > kTicketStatusMax) return 0;
  Block copy(allocator, length + 1);
  if (copy.data() == nullptr) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  std::memcpy(copy.data(), value, length);
  const char* word = copy.data();
  while (IsSpace(*word) || *word == ':') ++word;
  const char* end = std::strchr(word, ';');
  if (end == nullptr) end = word + std::strlen(word);
  if (uint32_t(end - word) > kTicketWordMax) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  if (end - word >= 2 && strncasecmp(word, "NG", 2) == 0) return Refusal(end);
  return 0;
}

}  // namespace quv::qon::auth

using namespace quv::qon::auth;  // NOLINT(google-build-using-namespace)

namespace {

// Ends every definition list.
constexpr JsonDefElm kEnd = {QUV_QON_JSON_DEF_END, nullptr, 0};
// Each list describes one depth. The unnamed member is the outer object, and the members marked 1
// ("parentalControl", "error") hold the depth-2 keys read by TakeRestriction and
// parsecbWebApiError.
constexpr JsonDefElm userInfoDef0[] = {{QUV_QON_JSON_DEF_MEMBER, nullptr, 1}, kEnd};
constexpr JsonDefElm userInfoDef1[] = {
    {QUV_QON_JSON_DEF_MEMBER, "account_id", 0}, {QUV_QON_JSON_DEF_MEMBER, "domain", 0},
    {QUV_QON_JSON_DEF_MEMBER, "online_id", 0},  {QUV_QON_JSON_DEF_MEMBER, "country_code", 0},
    {QUV_QON_JSON_DEF_MEMBER, "accountId", 0},  {QUV_QON_JSON_DEF_MEMBER, "communityDomain", 0},
    {QUV_QON_JSON_DEF_MEMBER, "onlineId", 0},   {QUV_QON_JSON_DEF_MEMBER, "region", 0},
    {QUV_QON_JSON_DEF_MEMBER, "mAccountId", 0}, {QUV_QON_JSON_DEF_MEMBER, "language", 0},
    {QUV_QON_JSON_DEF_MEMBER, "age", 0},        {QUV_QON_JSON_DEF_MEMBER, "dateOfBirth", 0},
    {QUV_QON_JSON_DEF_MEMBER, "subaccount", 0}, {QUV_QON_JSON_DEF_MEMBER, "parentalControl", 1},
    {QUV_QON_JSON_DEF_MEMBER, "error_code", 0}, {QUV_QON_JSON_DEF_MEMBER, "error_description", 0},
    {QUV_QON_JSON_DEF_MEMBER, "error", 1},      kEnd};
constexpr JsonDefElm userInfoDef2[] = {{QUV_QON_JSON_DEF_MEMBER, "chatRestriction", 0},
                                       {QUV_QON_JSON_DEF_MEMBER, "ugcRestriction", 0},
                                       {QUV_QON_JSON_DEF_MEMBER, "contentRestriction", 0},
                                       {QUV_QON_JSON_DEF_MEMBER, "RestrictChat", 0},
                                       {QUV_QON_JSON_DEF_MEMBER, "RestrictUGM", 0},
                                       {QUV_QON_JSON_DEF_MEMBER, "RestrictStoreContent", 0},
                                       {QUV_QON_JSON_DEF_MEMBER, "code", 0},
                                       {QUV_QON_JSON_DEF_MEMBER, "message", 0},
                                       {QUV_QON_JSON_DEF_MEMBER, "messageKey", 0},
                                       kEnd};
// The list's order is the depth order, and its length of 3 is given in userInfoJsonDef.
constexpr const JsonDefElm* userInfoDefList[] = {userInfoDef0, userInfoDef1, userInfoDef2};

constexpr JsonDefElm gildMemberDef0[] = {{QUV_QON_JSON_DEF_MEMBER, nullptr, 1}, kEnd};
// Both commerce answers use two levels: one value member plus the "code" and "message" read by
// parsecbCommerceError.
constexpr JsonDefElm gildMemberDef1[] = {
    {QUV_QON_JSON_DEF_MEMBER, "member_type", 0}, {QUV_QON_JSON_DEF_MEMBER, "code", 0},
    {QUV_QON_JSON_DEF_MEMBER, "message", 0},     {QUV_QON_JSON_DEF_MEMBER, "data", 0},
    {QUV_QON_JSON_DEF_MEMBER, "uuid", 0},        kEnd};
constexpr const JsonDefElm* gildMemberDefList[] = {gildMemberDef0, gildMemberDef1};

constexpr JsonDefElm checkGildDef0[] = {{QUV_QON_JSON_DEF_MEMBER, nullptr, 1}, kEnd};
constexpr JsonDefElm checkGildDef1[] = {
    {QUV_QON_JSON_DEF_MEMBER, "authorized", 0}, {QUV_QON_JSON_DEF_MEMBER, "code", 0},
    {QUV_QON_JSON_DEF_MEMBER, "message", 0},    {QUV_QON_JSON_DEF_MEMBER, "data", 0},
    {QUV_QON_JSON_DEF_MEMBER, "uuid", 0},       kEnd};
constexpr const JsonDefElm* checkGildDefList[] = {checkGildDef0, checkGildDef1};

bool IsValue(int32_t event, const char* key, const JsonValueElm* value) {
  // Only value events with both a key and a value pass; the callbacks that use this ignore every
  // other parse event.
  return event == QUV_QON_JSON_EVENT_VALUE && key != nullptr && value != nullptr;
}

// The user-information completion: the error, else the keys the service must send.
int32_t CompleteUserInfo(const QuvQonAuthCoreUserInfoResponse& r, bool newService,
                         int32_t lastRead) {
  const quv::qon::auth::ResponseHead& head =
      *reinterpret_cast<const quv::qon::auth::ResponseHead*>(&r);
  // With the new service, an answer without a server error that has a birth date and sub-account
  // but no mAccountId is refused as bad. Otherwise Complete checks the required key set.
  if (r.serverError.errorFlag == 0 && newService &&
      (r.keyBits & kBirthAndSubAccount) == kBirthAndSubAccount &&
      (r.keyBits & kQuvQonUserInfoKeyMAccountId) == 0) {
    return kQuvQonAuthErrorBadAnswer;
  }
  return quv::qon::auth::Complete(head, newService ? kNewServiceKeys : kOldServiceKeys, lastRead);
}

// A commerce answer: "member_type" or "authorized" required.
template <typename Response>
int32_t ReadCommerce(QuvQonAuthCoreRequest* request, int32_t status, int32_t noLength,
                     uint32_t contentLength, const JsonDef* def, JsonParseCallback callback,
                     Response* response) {
  // Completion requires kQuvQonCommerceKeyValue, which only CommerceMember sets, and only when the
  // named member appears.
  if (request == nullptr || response == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  int32_t lastRead = 0;
  int32_t rc =
      ReadJsonAnswer(request, status, noLength, contentLength, def, callback, response, &lastRead);
  if (rc < 0) return rc;
  return Complete(*Head(response), kQuvQonCommerceKeyValue, lastRead);
}

// A commerce answer's value member: `name` (any case) taken by `take`, other keys read as errors.
int32_t CommerceMember(int32_t event, uint32_t depth, const char* key, const JsonValueElm* value,
                       void* user, const char* name, void (*take)(const JsonValueElm*, void*)) {
  if (user == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // Handles depth-1 values only. The user pointer is read as a ResponseHead, which Head's layout
  // check in ReadCommerce backs for both commerce responses.
  if (depth != 1 || !IsValue(event, key, value)) return 0;
  if (!IsText(key, name)) return parsecbCommerceError(event, depth, key, value, user);
  take(value, user);
  // The bit is set whatever the value's text, so an unrecognised member type still completes, with
  // 0.
  static_cast<ResponseHead*>(user)->keyBits |= kQuvQonCommerceKeyValue;
  return 0;
}

}  // namespace

extern "C" {

const JsonDef userInfoJsonDef = {userInfoDefList, 3};
const JsonDef gildMemberJsonDef = {gildMemberDefList, 2};
const JsonDef checkGildJsonDef = {checkGildDefList, 2};

// Reads two error shapes: depth-1 "error_code" and "error_description", and "code", "message" and
// "messageKey" one level down. Keys here are matched with case, and a later message overwrites an
// earlier one because both share e.message.
int32_t parsecbWebApiError(int32_t event, uint32_t depth, const char* key,
                           const JsonValueElm* value, void* user) {
  if (user == nullptr || !IsValue(event, key, value)) return 0;
  QuvQonAuthCoreServerError& e = static_cast<quv::qon::auth::ResponseHead*>(user)->serverError;
  if (depth == 1 && std::strcmp(key, "error_code") == 0) {
    // Without an environment the old scheme's code is hexadecimal.
    e.serverCode = quvQonAuthTokenIsNewAuth() != 0
                       ? quvQonAuthTokenParseServerError(value->text, kJsonErrorText)
                       : int32_t(std::strtoul(value->text, nullptr, 16));
    // Only a code sets errorFlag. A description alone leaves the answer without a server error.
    e.errorFlag = 1;
  } else if (depth == 1 && std::strcmp(key, "error_description") == 0) {
    CopyText(e.message, value->text, kDescriptionMax);
  } else if (depth == 2 && std::strcmp(key, "code") == 0) {
    e.serverCode = quvQonAuthTokenParseServerError(value->text, kJsonErrorText);
    e.errorFlag = 1;
  } else if (depth == 2 && std::strcmp(key, "messageKey") == 0) {
    CopyText(e.messageKey, value->text, kMessageKeyMax);
  } else if (depth == 2 && std::strcmp(key, "message") == 0) {
    CopyText(e.message, value->text, kDescriptionMax);
  }
  return 0;
}

int32_t parsecbUserInfo(JsonParseInfo*, int32_t event, uint32_t depth, int32_t, const char* key,
                        const JsonValueElm* value, int32_t, void* user) {
  // Known depth-1 keys and depth-2 restrictions fill the response. Every other value, including
  // unknown keys, goes to the error reader.
  if (user == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (!IsValue(event, key, value)) return 0;
  auto* r = static_cast<QuvQonAuthCoreUserInfoResponse*>(user);
  if (depth == 1 && IsLevelOneUserInfoKey(key)) {
    TakeUserInfo(key, value, r);
  } else if (depth != 2 || !TakeRestriction(key, value, r)) {
    return parsecbWebApiError(event, depth, key, value, user);
  }
  return 0;
}

int32_t parsecbCommerceError(int32_t event, uint32_t depth, const char* key,
                             const JsonValueElm* value, void* user) {
  if (user == nullptr || depth != 1 || !IsValue(event, key, value)) return 0;
  QuvQonAuthCoreServerError& e = static_cast<quv::qon::auth::ResponseHead*>(user)->serverError;
  // Keys ignore case here, and the code is decimal and clamped to int32, unlike the web-API
  // reader.
  if (IsText(key, "code")) {
    e.serverCode = Decimal32(value->text);
    e.errorFlag = 1;
  } else if (IsText(key, "message")) {
    CopyText(e.message, value->text, kDescriptionMax);
  }
  return 0;
}

int32_t parsecbGildMember(JsonParseInfo*, int32_t event, uint32_t depth, int32_t, const char* key,
                          const JsonValueElm* value, int32_t, void* user) {
  return CommerceMember(event, depth, key, value, user, "member_type",
                        [](const JsonValueElm* v, void* r) {
                          // "member" gives 1, "trial" gives 2 and anything else gives 0, ignoring
                          // case.
                          static_cast<QuvQonAuthCoreGetGildMemberTypeResponse*>(r)->memberType =
                              IsText(v->text, "member")  ? 1
                              : IsText(v->text, "trial") ? 2
                                                         : 0;
                        });
}

int32_t parsecbCheckGild(JsonParseInfo*, int32_t event, uint32_t depth, int32_t, const char* key,
                         const JsonValueElm* value, int32_t, void* user) {
  return CommerceMember(
      event, depth, key, value, user, "authorized", [](const JsonValueElm* v, void* r) {
        // Only JSON true or the text "true" counts as authorized.
        static_cast<QuvQonAuthCoreCheckGildResponse*>(r)->authorized = Flag(v, false);
      });
}

int32_t quvQonAuthCoreUserInfoParse(QuvQonAuthCoreRequest* request, int32_t status,
                                    int32_t noLength, uint32_t contentLength,
                                    QuvQonAuthCoreUserInfoResponse* response) {
  if (request == nullptr || response == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  int32_t lastRead = 0;
  int32_t rc = ReadJsonAnswer(request, status, noLength, contentLength, &userInfoJsonDef,
                              parsecbUserInfo, response, &lastRead);
  if (rc < 0) return rc;
  // The key set required depends on quvQonAuthTokenIsNewHulUserInfo at the time of parsing.
  return CompleteUserInfo(*response, quvQonAuthTokenIsNewHulUserInfo() != 0, lastRead);
}

int32_t quvQonAuthCoreTicketParse(QuvQonAuthCoreRequest* request, int32_t status, int32_t noLength,
                                  uint32_t contentLength, QuvQonAuthCoreTicketResponse* response) {
  // ticket may be null only when capacity is 0; then any body chunk fails in FeedTicket.
  if (request == nullptr || response == nullptr || response->size == nullptr ||
      (response->ticket == nullptr && response->capacity != 0)) {
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  }
  auto* object = reinterpret_cast<quv::qon::auth::RequestObject*>(request);
  char* header = nullptr;
  uint32_t headerLength = 0;
  // The status header is checked before the HTTP status, so a refusal in it is returned even with
  // a success status.
  int32_t rc = quv::qon::auth::AllHeaders(object, &header, &headerLength);
  if (rc < 0) return rc;
  rc = quv::qon::auth::TicketStatus(object->allocator, header, headerLength);
  if (rc < 0) return rc;
  QuvQonAuthCoreServerError& e = response->serverError;
  quv::qon::auth::ApplyStatus(&e, status, false);
  // Only when ApplyStatus flags an error is the HTTP status turned into a native error; the body
  // is then not read.
  if (e.errorFlag != 0) return quvQonAuthTokenGetNativeError(kQuvQonAuthServerError, status, 0);
  *response->size = 0;
  TicketFeed feed = {response, 0};
  quv::qon::auth::Answer answer = quv::qon::auth::AnswerOf(object, status, noLength, contentLength);
  rc = quv::qon::auth::ReadBody(object, answer, FeedTicket, &feed);
  // An abort, or a chunk that did not fit, returns ReadBody's result unchanged.
  if (rc == kQuvQonAuthErrorAborted || feed.error < 0) return rc;
  // With a known length, a failed read is reported as a bad answer; without one, the read failure
  // itself is returned.
  if (answer.noLength == 0 && rc < 0) return kQuvQonAuthErrorBadAnswer;
  return rc < 0 ? rc : 0;
}

int32_t quvQonAuthCoreGetGildMemberTypeParse(QuvQonAuthCoreRequest* request, int32_t status,
                                             int32_t noLength, uint32_t contentLength,
                                             QuvQonAuthCoreGetGildMemberTypeResponse* response) {
  return ReadCommerce(request, status, noLength, contentLength, &gildMemberJsonDef,
                      parsecbGildMember, response);
}

int32_t quvQonAuthCoreCheckGildParse(QuvQonAuthCoreRequest* request, int32_t status,
                                     int32_t noLength, uint32_t contentLength,
                                     QuvQonAuthCoreCheckGildResponse* response) {
  return ReadCommerce(request, status, noLength, contentLength, &checkGildJsonDef, parsecbCheckGild,
                      response);
}

int32_t quvQonAuthCoreUtilParseJsonUserInfo(const char* json, uint32_t maxLength,
                                            QuvQonFixedAccountInfo* fixed,
                                            QuvQonVariableAccountInfo* variable,
                                            QuvQonParentalControlInfo* parental) {
  QuvQonAuthCoreUserInfoResponse r = {};
  // There is no HTTP exchange here, so the response is set up as a 200 answer before parsing.
  r.serverError.httpStatus = 200;
  if (json == nullptr || maxLength == 0) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  JsonParseInfo info;
  quvQonJsonParseInit(&info, &userInfoJsonDef, parsecbUserInfo, &r);
  // The parser's own result is not checked. Success is decided by Complete against the old-service
  // keys, with 0 as the last read.
  quvQonJsonParse(&info, json, int32_t(strnlen(json, maxLength)));
  const quv::qon::auth::ResponseHead& head = *Head(&r);
  int32_t rc = quv::qon::auth::Complete(head, kOldServiceKeys, 0);
  if (rc < 0) return rc;
  // Without fixed the call only validates. variable and parental are copied only together with
  // fixed.
  if (fixed == nullptr) return 0;
  std::memcpy(fixed, &r.fixed, sizeof *fixed);
  if (variable != nullptr) std::memcpy(variable, &r.variable, sizeof *variable);
  if (parental != nullptr) std::memcpy(parental, &r.parental, sizeof *parental);
  return 0;
}

int32_t quvQonAuthCoreParseJsonUserInfo(const char* json, uint32_t maxLength,
                                        QuvQonFixedAccountInfo* fixed,
                                        QuvQonVariableAccountInfo* variable,
                                        QuvQonParentalControlInfo* parental) {
  // The same parse under a second name.
  return quvQonAuthCoreUtilParseJsonUserInfo(json, maxLength, fixed, variable, parental);
}

void hexStrToBin(const char* text, uint8_t* buffer, uint32_t size) {
  if (text == nullptr) return;
  // Digits map to 0-9, 'A'-'Z' minus 55 gives 'A' = 10, and any other character minus 87 gives 'a'
  // = 10.
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return uint8_t(c - '0');
    if (c >= 'A' && c <= 'Z') return uint8_t(c - 55);
    return uint8_t(c - 87);
  };
  uint32_t index = 0;
  size_t i = 0;
  // Pairs are converted while both characters exist. index keeps counting past size, so bytes that
  // do not fit are skipped rather than ending the loop.
  for (; text[i] != '\0' && text[i + 1] != '\0'; i += 2, ++index) {
    if (buffer != nullptr && index < size) {
      buffer[index] = uint8_t((nibble(text[i]) << 4) | (nibble(text[i + 1]) & 0x0F));
    }
  }
  // An odd final character becomes a high nibble, so "abc" yields 0xAB and then 0xC0. A final '0'
  // gives 0 and leaves that byte as it was.
  if (text[i] == '\0') return;
  uint8_t last = uint8_t(nibble(text[i]) << 4);
  if (last != 0 && buffer != nullptr && index < size) buffer[index] = last;
}

}  // extern "C"
