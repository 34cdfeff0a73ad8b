// One local user's credential cache: the online account bound to the user, the single-sign-on
// token with its network-platform id and server environment, the fixed account record, the
// access and id tokens with the variable and parental-control records, and the binary ticket.
// Each item has a DataState of its own; a token counts as expired from ten minutes before the
// expiry tick it carries.
//
// Two files keep part of the cache across restarts, as fixed-size raw images that the main
// system reads too: "auth.dat" in the user's secure home ("<secure home>/qon/auth.dat": the
// environment, the token, the network-platform id) and "account.dat" in the home
// ("<home>/qon/account.dat": the fixed account record). An "auth.dat" of the older format in the
// home is converted and removed by Init.
//
// Secrets are kept only in folders of the daemon's own, the homes included: a home is a folder
// owned by the daemon's user or root where nobody else may make entries (not a sticky shared
// folder either), and "qon" the daemon's own folder, brought to 0700. A home made in a shared
// parent (a "/user/home" of mode 01777) is made exclusively as the daemon's own. Another user's
// entry at a home's name (a link, a folder, a file: whoever came first keeps the name) or at
// "qon", and a home that others may write, are refused with a log line naming the path and stay
// as they are: nothing of theirs is read, written, removed or adopted, and the user's files there
// are simply not kept or read (a missing file on reading; the open's error, 0x80020001, on
// writing). The folders are made 0700 and the files 0600 whatever the umask. The home and its
// "qon" are reached one folder at a time without following a symbolic link (a link of the
// daemon's own there is removed, never followed), and the files are opened relative to "qon". A
// file is read only when it is a regular file, without waiting on a FIFO; anything else reads as
// a missing file, and so does a record whose texts run to the end of their fields. A file is
// replaced whole: "<file>.new" is written and synced, renamed over the file, and the folder is
// synced, so that a crash leaves the old image or the new one.
//
// No lock: the owning user context calls every operation under the login service's lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/quv_rtc.h"
#include "qon/common/core/quv_qon_account_records.h"
#include "qon/common/object.h"
#include "qon/common/quv_qon_id.h"
#include "qon/manager/quv_qon_manager.h"
#include "qon/manager/quv_qon_manager_int.h"

// "auth.dat": the version (written as 2), the environment, the token, the network-platform id.
struct QuvQonManagerAuthDataV2 {
  uint32_t version;
  QuvQonManagerQonEnv env;
  uint8_t padding[3];
  QuvQonSsoToken ssoToken;
  QuvQonId qonId;
  uint8_t reserved[76];  // zero when the file is created, written back as read
};
static_assert(sizeof(QuvQonManagerAuthDataV2) == 1176);
static_assert(offsetof(QuvQonManagerAuthDataV2, env) == 4 &&
              offsetof(QuvQonManagerAuthDataV2, ssoToken) == 24 &&
              offsetof(QuvQonManagerAuthDataV2, ssoToken) + offsetof(QuvQonSsoToken, expiry) ==
                  1056 &&
              offsetof(QuvQonManagerAuthDataV2, qonId) == 1064 &&
              offsetof(QuvQonManagerAuthDataV2, reserved) == 1100);

// The older "auth.dat" in the home: only read, converted and removed.
struct QuvQonManagerAuthData {
  QuvQonSsoToken ssoToken;
  QuvQonId qonId;
  uint8_t unused[4];
};
static_assert(sizeof(QuvQonManagerAuthData) == 1080);
static_assert(offsetof(QuvQonManagerAuthData, qonId) == 1040);

// "account.dat": the version (written as 1) and the fixed account record.
struct QuvQonManagerAccountData {
  uint32_t version;
  uint8_t reserved0[4];  // written back as read
  QuvQonFixedAccountInfo info;
  uint8_t reserved1[72];  // written back as read
};
static_assert(sizeof(QuvQonManagerAccountData) == 200);
static_assert(offsetof(QuvQonManagerAccountData, info) == 8 &&
              offsetof(QuvQonManagerAccountData, reserved1) == 128);

// Result codes of the credential cache besides those of qon/common/qon_result.h and
// quv_qon_manager_int.h (0x80550003 invalid argument, 0x80550006 token missing or expired,
// 0x80559B0A record or environment not cached); the file calls pass the kernel family's codes on.
inline constexpr int32_t QUV_QON_MANAGER_ERROR_BUFFER_TOO_SMALL = int32_t(0x80550005);
inline constexpr int32_t QUV_QON_MANAGER_ERROR_ENV_MISMATCH = int32_t(0x80550606);
inline constexpr int32_t QUV_QON_MANAGER_ERROR_UNKNOWN_STATE = int32_t(0x80559B00);
inline constexpr int32_t QUV_QON_MANAGER_ERROR_ACCOUNT_ID_DIFFERS = int32_t(0x80559B05);
inline constexpr int32_t QUV_QON_MANAGER_ERROR_ALREADY_BOUND = int32_t(0x80559B07);
inline constexpr int32_t QUV_QON_MANAGER_ERROR_NOT_BOUND = int32_t(0x80559B08);

namespace QuvQonManager {

enum DataState : int32_t {
  NO_CACHED = 0,
  EXPIRED = 1,
  VALID = 2,
};

// "NO_CACHED", "EXPIRED", "VALID"; "UNKNOWN_STATE" for any other value.
const char* getStateString(DataState state);

// The getters' results besides the error codes.
inline constexpr int32_t kCacheValid = 0;
inline constexpr int32_t kCacheExpired = 1;
inline constexpr int32_t kCacheNotCached = 2;

inline constexpr uint32_t kTicketMaxSize = 1536;
inline constexpr uint32_t kHomePathSize = 32;
inline constexpr uint32_t kFilePathSize = 128;

class UserData : public quv::qon::Object {
 public:
  UserData();
  // Wipes every token, ticket and record.
  virtual ~UserData();
  UserData(const UserData&) = delete;
  UserData& operator=(const UserData&) = delete;

  // Loads the user's cache from the files: 0, or the user service's error for a home path.
  int32_t Init(int userId);
  int32_t Term();

  // Account binding.
  int32_t GetAccountId(uint64_t* out) const;
  int32_t CheckAccountId(const uint64_t* id) const;
  int32_t BindAccount(const QuvQonFixedAccountInfo* info);
  int32_t UnbindAccount();
  int32_t saveAccountId();
  void loadAccountId();

  // Environment.
  int32_t GetQonEnv(QuvQonManagerQonEnv* env) const;
  int32_t CheckQonEnv() const;
  int32_t CanSignin() const;
  int32_t saveQonEnv(bool refresh);
  int32_t loadQonEnv();

  // Single-sign-on token.
  int32_t GetSsoToken(QuvQonSsoToken* out);
  int32_t checkSsoToken();
  int32_t ExpiresSsoToken();
  int32_t StoreSsoToken(const QuvQonSsoToken* token, const QuvQonId* id);
  int32_t DestroySsoToken();
  int32_t saveSsoToken();
  int32_t saveQonId();
  int32_t saveSsoTokenAndQonId();
  int32_t loadSsoToken();
  int32_t loadQonId();
  int32_t loadSsoInfo();

  // Access token, id token and the variable and parental records.
  int32_t GetVyrToken(QuvQonAccessToken* accessToken, QuvQonIdToken* idToken,
                      QuvQonVariableAccountInfo* variable, QuvQonParentalControlInfo* parental);
  int32_t ExpiresVyrToken();
  int32_t StoreVyrToken(const QuvQonAccessToken* accessToken, const QuvQonIdToken* idToken,
                        const QuvQonFixedAccountInfo* fixed,
                        const QuvQonVariableAccountInfo* variable,
                        const QuvQonParentalControlInfo* parental);
  int32_t DestroyVyrToken();

  // Ticket.
  int32_t GetTicket(uint32_t bufSize, uint32_t* outSize, char* buf);
  int32_t ExpiresTicket();
  int32_t StoreTicket(const char* ticket, uint32_t size);
  int32_t DestroyTicket();

  // Fixed account record.
  int32_t GetFixedAccountInfo(QuvQonFixedAccountInfo* out, bool requireCached) const;
  int32_t StoreAccountData(const QuvQonFixedAccountInfo* info);
  int32_t DestroyAccountData();
  int32_t saveAccountData();
  int32_t loadAccountData(bool* notFound);

  void changeSsoState(DataState state) { m_ssoState = state; }
  void changeAccessTokenState(DataState state) { m_accessTokenState = state; }
  void changeTicketState(DataState state) { m_ticketState = state; }
  void changeAccountDataState(DataState state) { m_accountDataState = state; }

  DataState ssoState() const { return m_ssoState; }
  DataState accessTokenState() const { return m_accessTokenState; }
  DataState ticketState() const { return m_ticketState; }
  DataState accountDataState() const { return m_accountDataState; }
  bool hasAccountId() const { return m_hasAccountId != 0; }
  int userId() const { return m_userId; }

  // File helpers.
  int32_t createPathAuthData(char* buf, uint32_t size) const;
  int32_t createPathAuthDataOld(char* buf, uint32_t size) const;
  int32_t createPathAccountData(char* buf, uint32_t size) const;
  int32_t createSecureQonDirectory() const;
  int32_t createQonDirectory() const;
  int32_t readAuthData(QuvQonManagerAuthDataV2* img, bool* notFound) const;
  int32_t writeAuthData(QuvQonManagerAuthDataV2* img) const;
  int32_t readAuthDataInternalOld(int* version, QuvQonManagerAuthData* oldImg,
                                  QuvQonManagerAuthDataV2* img, bool* notFound) const;
  int32_t readAuthDataOld(QuvQonManagerAuthDataV2* img, bool* notFound) const;
  int32_t deleteAuthDataOld() const;
  int32_t readAccountData(QuvQonManagerAccountData* img, bool* notFound) const;
  int32_t writeAccountData(const QuvQonManagerAccountData* img) const;

 private:
  // 0 when the SSO token may be used; else the error of the SSO test.
  int32_t ssoTest();
  // The erasers of the dependent items (the state becomes NO_CACHED, the bytes zero).
  void eraseVyrToken();
  void eraseTicket();
  // The fixed record reset to all zero but its account id (m_accountId).
  void resetFixedAccountInfo();
  // True when an account is bound and the SSO token is VALID and passes the expiry test (a token
  // failing it becomes EXPIRED).
  bool ssoUsable();
  // Reads the auth image and hands it to `use`; the image is wiped afterwards.
  template <typename Use>
  int32_t readAuthDataInto(Use use);
  // Reads the auth image, lets `edit` change it and writes it back.
  template <typename Edit>
  int32_t rewriteAuthData(Edit edit);

  int32_t m_userId = -1;
  int32_t m_hasAccountId = 0;
  uint64_t m_accountId = 0;
  DataState m_accountDataState = NO_CACHED;
  QuvQonFixedAccountInfo m_fixedAccountInfo{};
  QuvQonManagerQonEnv m_qonEnv{};
  QuvQonVariableAccountInfo m_variableAccountInfo{};
  QuvQonParentalControlInfo m_parentalControlInfo{};
  DataState m_ssoState = NO_CACHED;
  QuvQonSsoToken m_ssoToken{};
  QuvQonId m_qonId{};
  DataState m_accessTokenState = NO_CACHED;
  QuvQonAccessToken m_accessToken{};
  QuvQonIdToken m_idToken{};
  DataState m_ticketState = NO_CACHED;
  uint32_t m_ticketSize = 0;
  uint8_t m_ticket[kTicketMaxSize]{};
  char m_secureHomeDir[kHomePathSize]{};
  char m_homeDir[kHomePathSize]{};
};

// The expiry test: 0 with *passed set when the network clock can be read (an item passes while
// now + 10 minutes is at most its expiry tick), else the clock's error.
int32_t TestExpiry(QuvRtcTick expiry, bool* passed);

}  // namespace QuvQonManager
