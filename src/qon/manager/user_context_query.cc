// The cached queries of a user context: answered from the credential cache without the network,
// judged by the sign-in state. Most run the cache check first, so a query can move the user to
// another state and queue the matching events.
#include <string.h>

#include <cstddef>

#include "qon/common/core/quv_qon_manager_core.h"
#include "qon/common/core/quv_qon_manager_request.h"
#include "qon/common/qon_log.h"
#include "qon/common/quv_qon_base64.h"
#include "qon/manager/user_context.h"

namespace QuvQonManager {
namespace {

// Tag that ModuleLog prints in brackets before each message, as the test's log check shows.
constexpr const char kLogTag[] = "QonMgrUser";
// Both answer tables are indexed by m_state and sized by this count; each lookup first checks
// knownState, so an out-of-range state never indexes them.
constexpr int kStateCount = UserContext::kStateCount;

// CheckQonState's condition bits.
constexpr uint32_t kConditionBound = 1;
// The bits may be combined; CheckQonState tests them in the order bound, signed in, logged in, and
// a call with no known bit set answers 0.
constexpr uint32_t kConditionSignedIn = 2;
constexpr uint32_t kConditionLoggedIn = 4;

constexpr int32_t kNotSignedUp = QUV_QON_MANAGER_ERROR_NOT_SIGNED_UP;
constexpr int32_t kSignedOut = QUV_QON_MANAGER_ERROR_NOT_SIGNED_IN;
constexpr int32_t kNotLoggedIn = QUV_QON_MANAGER_ERROR_NOT_LOGGED_IN;
// Signed-in states that cannot answer from the cache report this code instead of a sign-in error.
constexpr int32_t kNoData = QUV_QON_MANAGER_ERROR_NO_MACCOUNT_ID;

// One answer per internal state for CheckSigninNB: 0 only in states 3 (active) and 6 (background),
// the two HoldsValidToken accepts; states 0 to 2 give the sign-up or sign-in errors, and the other
// signed-in states give kNoData, e.g. state 4 while the token refreshes.
constexpr int32_t kCheckSigninAnswers[kStateCount] = {
    kNotSignedUp, kSignedOut, kSignedOut, 0, kNoData, kNoData, 0, kNoData, kNoData, kNoData,
};
// Consulted by CheckQonState only after its condition checks pass and the user is logged in:
// states 0 to 2 still give their sign-in errors, states 6, 7 and 9 give kNotLoggedIn, and states
// 3, 4, 5 and 8 answer 0.
constexpr int32_t kCheckQonStateAnswers[kStateCount] = {
    kNotSignedUp, kSignedOut, kSignedOut, 0, 0, 0, kNotLoggedIn, kNotLoggedIn, 0, kNotLoggedIn,
};

// The country code's four bytes: the two letters, the terminator and one byte after it.
constexpr size_t kCountryCodeSize = sizeof(QuvQonCountryCode);
// GetAccountCountry copies kCountryCodeSize bytes starting at countryCode by offset; this check
// keeps that copy inside the record, ending no later than reserved0.
static_assert(offsetof(QuvQonFixedAccountInfo, countryCode) + kCountryCodeSize <=
              offsetof(QuvQonFixedAccountInfo, reserved0) +
                  sizeof(QuvQonFixedAccountInfo::reserved0));

// Signed in with a valid access token: the states whose token answers come from the cache.
bool HoldsValidToken(UserContext::UserSigninState state) {
  // Every other signed-in state makes the token and ticket queries answer NOT_CACHED without
  // reading the cache.
  return state == UserContext::SIGNED_IN_ACTIVE || state == UserContext::SIGNED_IN_BG;
}

// A token that goes out of scope wiped.
template <typename T>
struct Wiped {
  T value{};
  // explicit_bzero is not dropped as a dead store, so the copy is cleared on every return path of
  // the function holding it.
  ~Wiped() { explicit_bzero(&value, sizeof value); }
};

}  // namespace

// The null check comes before the cache check, so a bad argument leaves the state alone; the cache
// check runs before the conversion so an expiry since the last call is seen, and a state outside
// the known range reports UNKNOWN_STATE with *out untouched.
int32_t UserContext::GetSigninState(QuvQonSigninState* out) {
  if (out == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  cacheCheck();
  if (!UserContext::knownState(m_state)) return QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
  *out = convQonSigninState(m_state);
  return 0;
}

// Same order as GetSigninState, only the conversion differs: e.g. state 6 reads as sign-in state 3
// here but active state 4.
int32_t UserContext::GetActiveSigninState(QuvQonActiveSigninState* out) {
  if (out == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  cacheCheck();
  if (!UserContext::knownState(m_state)) return QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
  *out = convQonActiveSigninState(m_state);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Account records.

int32_t UserContext::GetAccountId(bool requireSignedIn, uint64_t* out) {
  // With requireSignedIn false the record is read in any state, even signed out; with true the
  // cache check and sign-in gate run first and a nonzero gate code returns without reading.
  if (requireSignedIn) {
    cacheCheck();
    int32_t gate = signedInGate(m_state);
    if (gate != 0) return gate;
  }
  return m_userData.GetAccountId(out);
}

int32_t UserContext::GetFixedAccountInfo(bool requireSignedIn, QuvQonFixedAccountInfo* out) {
  if (requireSignedIn) {
    cacheCheck();
    int32_t gate = signedInGate(m_state);
    if (gate != 0) return gate;
  }
  return m_userData.GetFixedAccountInfo(out, false);
}

int32_t UserContext::GetAccountCountry(bool requireSignedIn, QuvQonCountryCode* out) {
  if (requireSignedIn) {
    cacheCheck();
    int32_t gate = signedInGate(m_state);
    if (gate != 0) return gate;
  }
  QuvQonFixedAccountInfo record{};
  int32_t rc = m_userData.GetFixedAccountInfo(&record, true);
  // An expired record still yields its country; the read's code is returned unchanged, so the
  // caller can tell kCacheExpired from kCacheValid, and a null out only skips the copy.
  if ((rc == kCacheValid || rc == kCacheExpired) && out != nullptr) {
    memcpy(out,
           reinterpret_cast<const char*>(&record) + offsetof(QuvQonFixedAccountInfo, countryCode),
           kCountryCodeSize);
  }
  return rc;
}

// Unlike getQonId this runs no cache check or gate, calls no state setup on NOT_BOUND, and accepts
// a null out, returning the read's code.
int32_t UserContext::GetQonId(QuvQonId* out) {
  QuvQonFixedAccountInfo record{};
  int32_t rc = m_userData.GetFixedAccountInfo(&record, false);
  if (rc == 0 && out != nullptr) *out = record.id;
  return rc;
}

// Every signed-in state passes the gate, validated or not, and answers from the record; a
// NOT_BOUND read then moves the user to state 0 through getQonId.
int32_t UserContext::GetQonIdNB(QuvQonId* out) {
  cacheCheck();
  int32_t gate = signedInGate(m_state);
  if (gate != 0) return gate;
  return getQonId(out, 0);
}

// Skips the cache check and gate, but still passes noStateChange 0, so a NOT_BOUND read sets up
// the state.
int32_t UserContext::GetQonIdNBInternal(QuvQonId* out) {
  return getQonId(out, 0);
}

// A nonzero noStateChange lets a caller read without setupQonManagerState running on NOT_BOUND;
// the id is copied out only on a 0 code.
int32_t UserContext::getQonId(QuvQonId* out, int32_t noStateChange) {
  if (out == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  QuvQonFixedAccountInfo record{};
  int32_t rc = m_userData.GetFixedAccountInfo(&record, false);
  if (rc == QUV_QON_MANAGER_ERROR_NOT_BOUND && noStateChange == 0) setupQonManagerState(rc);
  if (rc == 0) *out = record.id;
  return rc;
}

// Writes straight into out and passes true as the read's second argument, unlike getQonId;
// NOT_BOUND is handled the same way.
int32_t UserContext::getFixedAccountInfo(QuvQonFixedAccountInfo* out, int32_t noStateChange) {
  if (out == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  int32_t rc = m_userData.GetFixedAccountInfo(out, true);
  if (rc == QUV_QON_MANAGER_ERROR_NOT_BOUND && noStateChange == 0) setupQonManagerState(rc);
  return rc;
}

int32_t UserContext::CheckQonEnv() {
  return m_userData.CheckQonEnv();
}

int32_t UserContext::GetQonEnv(QuvQonManagerQonEnv* out) {
  return m_userData.GetQonEnv(out);
}

// ---------------------------------------------------------------------------------------------
// Tokens.

int32_t UserContext::GetHulTokenNB(QuvQonAccessToken* access, QuvQonIdToken* id) {
  // Only states 3 and 6 read the cache; states 0 to 2 return their gate error, and every other
  // signed-in state, e.g. 4 while the token refreshes, returns NOT_CACHED.
  cacheCheck();
  if (!HoldsValidToken(m_state)) {
    int32_t gate = signedInGate(m_state);
    return gate != 0 ? gate : QUV_QON_MANAGER_ERROR_NOT_CACHED;
  }
  int32_t refresh = 0;
  // A negative code is returned as is; any other code counts as a hit unless refresh is set, which
  // reports NOT_CACHED.
  int32_t rc = getCachedVyrToken(access, id, &refresh, nullptr, nullptr);
  if (rc < 0) return rc;
  return refresh ? QUV_QON_MANAGER_ERROR_NOT_CACHED : 0;
}

// The same mapping as GetHulTokenNB without the cache check or state gate; variable and parental
// may be null.
int32_t UserContext::getValidVyrToken(QuvQonAccessToken* access, QuvQonIdToken* id,
                                      QuvQonVariableAccountInfo* variable,
                                      QuvQonParentalControlInfo* parental) {
  int32_t refresh = 0;
  int32_t rc = getCachedVyrToken(access, id, &refresh, variable, parental);
  if (rc < 0) return rc;
  return refresh ? QUV_QON_MANAGER_ERROR_NOT_CACHED : 0;
}

// Errors from the cache pass through, so a token erased by sign-out reports the cache's own error;
// only an expired token becomes NOT_CACHED.
int32_t UserContext::getValidSsoToken(QuvQonSsoToken* token) {
  int32_t expired = 0;
  int32_t rc = getCachedSsoToken(token, &expired);
  if (rc < 0) return rc;
  return expired ? QUV_QON_MANAGER_ERROR_NOT_CACHED : 0;
}

// The cache check may itself sign the user out, e.g. when the SSO token expires, so the table is
// read with the state it leaves.
int32_t UserContext::CheckSigninNB() {
  cacheCheck();
  return UserContext::knownState(m_state) ? kCheckSigninAnswers[m_state]
                                          : QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
}

// ---------------------------------------------------------------------------------------------
// Tickets.

int32_t UserContext::getValidTicket(uint32_t size, uint32_t* length, char* buffer) {
  int32_t rc = m_userData.GetTicket(size, length, buffer);
  if (rc == kCacheValid) return 0;
  if (rc == kCacheNotCached) return QUV_QON_MANAGER_ERROR_NOT_CACHED;
  // Negative codes also go to setupQonManagerState, which can move the user to another state,
  // before being returned.
  if (rc < 0) {
    setupQonManagerState(rc);
    return rc;
  }
  // Any other code is logged in hex and reported as UNKNOWN_STATE.
  quv::qon::ModuleLog(kLogTag, "getValidTicket", "Invalid return code. ret = 0x%08x\n",
                      unsigned(rc));
  return QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
}

int32_t UserContext::GetTicketNB(int32_t sizeOnly, uint32_t size, uint32_t* length, char* buffer) {
  cacheCheck();
  // Same gate as GetHulTokenNB: e.g. state 8 answers NOT_CACHED before any ticket is read.
  if (!HoldsValidToken(m_state)) {
    int32_t gate = signedInGate(m_state);
    return gate != 0 ? gate : QUV_QON_MANAGER_ERROR_NOT_CACHED;
  }
  // The scheme is chosen on each call; under the current one a size-only query passes size 0 and
  // no buffer, so only length is filled.
  if (quvQonManagerCoreIsNewAuth() == 1) {
    return sizeOnly ? getValidTicket(0, length, nullptr) : getValidTicket(size, length, buffer);
  }
  // The older scheme: the ticket is the base64url-decoded id token.
  Wiped<QuvQonIdToken> idToken;
  int32_t refresh = 0;
  int32_t rc = getCachedVyrToken(nullptr, &idToken.value, &refresh, nullptr, nullptr);
  if (rc < 0) return rc;
  if (refresh) return QUV_QON_MANAGER_ERROR_NOT_CACHED;
  // strnlen bounds the length by kTicketMaxSize even for an unterminated token; e.g. a 7-character
  // id token gives n = 7 and a decoded size of 5.
  uint32_t n = uint32_t(strnlen(idToken.value.token, kTicketMaxSize));
  int32_t decodedSize = quvQonAuthTokenBase64UrlDecodedSize(idToken.value.token, n);
  // A token that does not decode has no size to report.
  if (decodedSize < 0) return decodedSize;
  // Only length is written, and only when non-null; after a decode failure above, length keeps its
  // old value.
  if (sizeOnly) {
    if (length != nullptr) *length = uint32_t(decodedSize);
    return 0;
  }
  // An empty decode is refused too; e.g. a 5-byte ticket into a 4-byte buffer gives OUT_OF_MEMORY.
  if (decodedSize == 0 || uint32_t(decodedSize) > size) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  return quvQonAuthTokenBase64UrlDecode(idToken.value.token, n, reinterpret_cast<uint8_t*>(buffer),
                                        size, length);
}

int32_t UserContext::refreshTicket(uint32_t length, const char* ticket) {
  // Empty or null input is refused here; size limits are left to StoreTicket, which refuses a
  // 1537-byte ticket in the test.
  if (length == 0 || ticket == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return m_userData.StoreTicket(ticket, length);
}

// ---------------------------------------------------------------------------------------------
// Parental control, state conditions, login requests.

int32_t UserContext::GetParentalControlInfoNB(int8_t* age, QuvQonParentalControlInfo* parental) {
  cacheCheck();
  int32_t gate = signedInGate(m_state);
  if (gate != 0) return gate;
  // Not-validated states (8, 9) pass the gate but answer kNoData without reading.
  if (m_state == SIGNED_IN_NOT_VALIDATED_ACTIVE || m_state == SIGNED_IN_NOT_VALIDATED_BG) {
    return kNoData;
  }
  // Only variable and parental are kept; the access token lands in a wiped scratch copy.
  Wiped<QuvQonAccessToken> scratch;
  QuvQonVariableAccountInfo variable{};
  int32_t refresh = 0;
  int32_t rc = getCachedVyrToken(&scratch.value, nullptr, &refresh, &variable, parental);
  // Any cache failure or a token due for refresh becomes kNoData, so states 4, 5 and 7 still
  // answer while the cached token is fresh.
  if (rc != 0 || refresh) return kNoData;
  // The age is narrowed to int8_t and skipped when the pointer is null; parental was already
  // filled by the cache read.
  if (age != nullptr) *age = int8_t(variable.age);
  return 0;
}

// Trace: conditions 0 answer 0 in every state, while conditions 1 from a logged-out user in state
// 3 passes the bound check and reaches the login check near the end, giving kNotLoggedIn.
int32_t UserContext::CheckQonState(uint32_t conditions) {
  cacheCheck();
  if ((conditions & kConditionBound) && m_state == NOT_SIGN_UP) return kNotSignedUp;
  if (conditions & kConditionSignedIn) {
    if (m_state == NOT_SIGN_UP) return kNotSignedUp;
    if (m_state == SIGNED_OUT_INVALID_SSO || m_state == SIGNED_OUT_VALID_SSO) return kSignedOut;
  }
  if ((conditions & kConditionLoggedIn) && !m_isLoggedIn) return kNotLoggedIn;
  // With no known bit set the answer is 0 whatever the state; with any known bit the login is
  // required below, even for the bound bit alone.
  if ((conditions & (kConditionBound | kConditionSignedIn | kConditionLoggedIn)) == 0) return 0;
  if (!m_isLoggedIn) return kNotLoggedIn;
  // Unknown states answer 0 here rather than UNKNOWN_STATE.
  return UserContext::knownState(m_state) ? kCheckQonStateAnswers[m_state] : 0;
}

// Only the cache check's side effects matter: it can move the state and queue events, and the
// answer is always 0.
int32_t UserContext::CheckGildEvent() {
  cacheCheck();
  return 0;
}

int32_t UserContext::StoreLoginRequestInfo(int32_t reqId) {
  cacheCheck();
  // States 0 and 1 leave the request untouched and succeed, so the request keeps whatever SSO
  // token it had.
  if (m_state == NOT_SIGN_UP || m_state == SIGNED_OUT_INVALID_SSO) return 0;
  if (!UserContext::knownState(m_state)) return QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
  Wiped<QuvQonSsoToken> token;
  int32_t expired = 0;
  // The cached SSO token is copied into the request; an expired one is refused with NOT_CACHED,
  // and the wiped copy is cleared on return.
  int32_t rc = getCachedSsoToken(&token.value, &expired);
  if (rc < 0) return rc;
  if (expired) return QUV_QON_MANAGER_ERROR_NOT_CACHED;
  return _quvQonManagerRequestSetSsoToken(reqId, &token.value);
}

}  // namespace QuvQonManager
