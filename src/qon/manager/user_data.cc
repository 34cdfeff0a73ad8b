#include "qon/manager/user_data.h"

#include <string.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/quv_kernel.h"
#include "core/quv_user_service.h"
#include "platform/durable.h"
#include "platform/errno.h"
#include "platform/file_mode.h"
#include "qon/common/qon_log.h"
#include "qon/common/quv_qon_ticket_parser.h"
#include "qon/common/quv_qon_util.h"

namespace QuvQonManager {
namespace {

constexpr const char kLogTag[] = "QonMgrUserData";
constexpr const char kQonDirPart[] = "/qon/";
constexpr const char kQonDirName[] = "/qon";
constexpr const char kAuthFileName[] = "auth.dat";
constexpr const char kAccountFileName[] = "account.dat";
constexpr const char kNewSuffix[] = ".new";

constexpr uint32_t kAuthVersion1 = 1;
constexpr uint32_t kAuthVersion2 = 2;
constexpr uint32_t kAccountVersion = 1;
constexpr int64_t kExpiryMarginMinutes = 10;

constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;
constexpr unsigned kTypeMask = 0xF000;
constexpr unsigned kTypeDir = 0x4000;
constexpr unsigned kTypeLink = 0xA000;

constexpr int32_t kErrorNoent = kQuvKernelErrorNoent;
constexpr int32_t kErrorLoop = kQuvKernelErrorBase + platform::kELOOP;

// Clears memory that held a secret; the compiler may not drop it.
void Wipe(void* p, size_t n) {
  explicit_bzero(p, n);
}

bool IsLink(const char* path) {
  unsigned mode = 0;
  return platform::LstatMode(path, &mode) == 0 && (mode & kTypeMask) == kTypeLink;
}

// Opens a file for reading without following a link; a link there is removed and counts as a
// missing file (kErrorNoent).
int32_t OpenForRead(const char* path) {
  if (IsLink(path)) {
    quvKernelUnlink(path);
    return kErrorNoent;
  }
  int32_t fd = quvKernelOpen(path, platform::kOpenReadOnly | platform::kOpenNoFollow, 0);
  if (fd == kErrorLoop) {
    quvKernelUnlink(path);
    return kErrorNoent;
  }
  return fd;
}

// Reads up to `size` bytes from the start of the descriptor: the count, or the kernel code.
int32_t ReadUpTo(int fd, void* buf, size_t size) {
  size_t done = 0;
  while (done < size) {
    int32_t n = quvKernelRead(fd, static_cast<char*>(buf) + done, size - done);
    if (n < 0) return n;
    if (n == 0) break;
    done += size_t(n);
  }
  return int32_t(done);
}

// Reads a whole-file image: 0 with the bytes (the rest zero) and *notFound for a missing file;
// an open error is returned; a read error sets *notFound when `readErrorIsNotFound`.
int32_t ReadImage(const char* path, void* img, size_t size, bool* notFound,
                  bool readErrorIsNotFound) {
  memset(img, 0, size);
  int32_t fd = OpenForRead(path);
  if (fd == kErrorNoent) {
    if (notFound) *notFound = true;
    return 0;
  }
  if (fd < 0) return fd;
  int32_t n = ReadUpTo(fd, img, size);
  if (n < 0 && readErrorIsNotFound && notFound) *notFound = true;
  quvKernelClose(fd);
  return 0;
}

// Makes sure "<home>/qon" is a folder of its own: the home is created when missing, anything
// else at "qon" (a link among them) is removed first. 0 or the creation's code.
int32_t EnsureQonDir(const char* home) {
  unsigned mode = 0;
  // A failed platform call leaves errno in the platform's numbering.
  if (platform::LstatMode(home, &mode) != 0 && errno == platform::kENOENT) {
    if (quvKernelMkdir(home, int(kDirMode)) == 0) platform::Chmod(home, kDirMode);
  }
  char dir[kFilePathSize];
  snprintf(dir, sizeof dir, "%s%s", home, kQonDirName);
  if (platform::LstatMode(dir, &mode) == 0) {
    if ((mode & kTypeMask) == kTypeDir) return 0;
    quvKernelUnlink(dir);
  }
  int32_t rc = quvKernelMkdir(dir, int(kDirMode));
  if (rc != 0) return rc;
  // Whatever the umask, and the new entry durable in the home.
  if (platform::Chmod(dir, kDirMode) != 0) return quvKernelError(errno);
  int e = platform::durable::SyncDir(home);
  return e == 0 ? 0 : quvKernelError(e);
}

// Replaces a file whole: "<path>.new" (0600) written and synced, renamed over the file, the folder
// synced. 0, or the kernel code of the failing step with the old file left as it was.
int32_t WriteImageAtomic(const char* home, const char* path, const void* img, size_t size) {
  char temp[kFilePathSize + sizeof kNewSuffix];
  snprintf(temp, sizeof temp, "%s%s", path, kNewSuffix);
  quvKernelUnlink(temp);  // a leftover of a crash, or anything planted there
  int32_t fd = quvKernelOpen(temp,
                             platform::kOpenWriteOnly | platform::kOpenCreate |
                                 platform::kOpenExclusive | platform::kOpenNoFollow,
                             int(kFileMode));
  if (fd < 0) return fd;
  int32_t rc = quvKernelFchmod(fd, int(kFileMode));
  size_t done = 0;
  while (rc == 0 && done < size) {
    int32_t n = quvKernelWrite(fd, static_cast<const char*>(img) + done, size - done);
    if (n < 0) {
      rc = n;
    } else if (n == 0) {
      rc = kQuvKernelErrorIo;
    } else {
      done += size_t(n);
    }
  }
  if (rc == 0) {
    int e = platform::durable::SyncFile(fd);
    if (e != 0) rc = quvKernelError(e);
  }
  int e = platform::durable::Close(fd);
  if (rc == 0 && e != 0) rc = quvKernelError(e);
  if (rc == 0) {
    e = platform::durable::Rename(temp, path);
    if (e != 0) rc = quvKernelError(e);
  }
  if (rc != 0) {
    quvKernelUnlink(temp);
    return rc;
  }
  char dir[kFilePathSize];
  snprintf(dir, sizeof dir, "%s%s", home, kQonDirName);
  e = platform::durable::SyncDir(dir);
  return e == 0 ? 0 : quvKernelError(e);
}

// Case-insensitive comparison over at most 16 characters.
bool SameEnv(const char* a, const char* b) {
  return strncasecmp(a, b, sizeof(QuvQonManagerQonEnv) - 1) == 0;
}

// The current environment name in a zeroed 17-byte buffer: 0 or the settings' error.
int32_t CurrentEnv(QuvQonManagerQonEnv* env) {
  char buffer[kQuvQonEnvBufferSize] = {};
  int32_t rc = quvQonUtilGetEnv(buffer);
  if (rc < 0) return rc;
  memset(env, 0, sizeof *env);
  static_assert(kQuvQonEnvBufferSize <= sizeof env->name);
  memcpy(env->name, buffer, kQuvQonEnvBufferSize);
  env->name[sizeof env->name - 1] = '\0';
  return 0;
}

}  // namespace

const char* getStateString(DataState state) {
  switch (state) {
    case NO_CACHED:
      return "NO_CACHED";
    case EXPIRED:
      return "EXPIRED";
    case VALID:
      return "VALID";
  }
  return "UNKNOWN_STATE";
}

int32_t TestExpiry(QuvRtcTick expiry, bool* passed) {
  QuvRtcTick now = 0;
  int32_t rc = quvRtcGetCurrentNetworkTick(&now);
  if (rc != 0) return rc;
  QuvRtcTick limit = 0;
  rc = quvRtcTickAddMinutes(&limit, &now, kExpiryMarginMinutes);
  if (rc != 0) return rc;
  *passed = limit <= expiry;
  return 0;
}

UserData::UserData() = default;

UserData::~UserData() {
  Wipe(&m_ssoToken, sizeof m_ssoToken);
  Wipe(&m_accessToken, sizeof m_accessToken);
  Wipe(&m_idToken, sizeof m_idToken);
  Wipe(m_ticket, sizeof m_ticket);
  Wipe(&m_fixedAccountInfo, sizeof m_fixedAccountInfo);
  Wipe(&m_variableAccountInfo, sizeof m_variableAccountInfo);
  Wipe(&m_parentalControlInfo, sizeof m_parentalControlInfo);
  Wipe(&m_qonId, sizeof m_qonId);
}

// ---------------------------------------------------------------------------------------------
// Life.

int32_t UserData::Init(int userId) {
  m_userId = userId;
  m_hasAccountId = 0;
  m_accountDataState = NO_CACHED;
  m_ssoState = NO_CACHED;
  m_accessTokenState = NO_CACHED;
  m_ticketState = NO_CACHED;

  int32_t rc = quvUserServiceGetSecureHomeDirectory(userId, m_secureHomeDir, kHomePathSize);
  if (rc != 0) return rc;
  rc = quvUserServiceGetHomeDirectory(userId, m_homeDir, kHomePathSize);
  if (rc != 0) return rc;

  loadAccountId();
  if (m_accountId != 0) m_hasAccountId = 1;

  if (loadSsoInfo() == 0 && m_ssoToken.token[0] != '\0') {
    m_ssoState = VALID;
    bool passed = false;
    if (m_hasAccountId && TestExpiry(m_ssoToken.expiry, &passed) == 0 && !passed) {
      m_ssoState = EXPIRED;
    }
  }

  QuvQonManagerAccountData image;
  bool notFound = false;
  rc = readAccountData(&image, &notFound);
  if (rc != 0) return 0;
  m_fixedAccountInfo = image.info;
  Wipe(&image, sizeof image);
  if (notFound) return 0;
  // A record of another account than the one the user service names is stale: it never lends
  // its ids to this one.
  if (m_accountId != 0 && m_fixedAccountInfo.accountId != m_accountId) {
    resetFixedAccountInfo();
    return 0;
  }
  if (m_fixedAccountInfo.accountId != 0) m_accountDataState = VALID;
  return 0;
}

int32_t UserData::Term() {
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Account binding.

int32_t UserData::GetAccountId(uint64_t* out) const {
  if (!m_hasAccountId) return QUV_QON_MANAGER_ERROR_NOT_BOUND;
  if (out) *out = m_accountId;
  return 0;
}

int32_t UserData::CheckAccountId(const uint64_t* id) const {
  if (!m_hasAccountId) return QUV_QON_MANAGER_ERROR_NOT_BOUND;
  if (id == nullptr || *id != m_accountId) return QUV_QON_MANAGER_ERROR_ACCOUNT_ID_DIFFERS;
  return 0;
}

int32_t UserData::BindAccount(const QuvQonFixedAccountInfo* info) {
  if (info == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (m_hasAccountId) return QUV_QON_MANAGER_ERROR_ALREADY_BOUND;
  m_fixedAccountInfo = *info;
  m_accountId = info->accountId;
  m_qonId = info->id;

  int32_t rc = saveAccountId();
  if (rc == 0) {
    QuvQonManagerQonEnv env{};
    rc = rewriteAuthData([&](QuvQonManagerAuthDataV2* img) -> int32_t {
      int32_t r = CurrentEnv(&env);
      if (r != 0) return r;
      m_qonEnv = env;
      img->env = env;
      return 0;
    });
  }
  if (rc == 0) rc = saveQonId();
  if (rc == 0) rc = saveAccountData();
  if (rc == 0) {
    m_hasAccountId = 1;
    m_accountDataState = VALID;
    m_ssoState = NO_CACHED;
    return 0;
  }
  // Undo: no account, the id that came with the record kept in the auth file.
  memset(&m_fixedAccountInfo, 0, sizeof m_fixedAccountInfo);
  m_accountId = 0;
  saveAccountId();
  saveQonId();
  saveAccountData();
  return rc;
}

int32_t UserData::UnbindAccount() {
  quv::qon::ModuleLog(kLogTag, "UnbindAccount", "called(m_ssoState=%d)\n", int(m_ssoState));
  DestroySsoToken();
  m_accountId = 0;
  m_fixedAccountInfo.accountId = 0;
  quvUserServiceSetQonAccountId(m_userId, 0);
  m_hasAccountId = 0;
  return 0;
}

int32_t UserData::saveAccountId() {
  return quvUserServiceSetQonAccountId(m_userId, m_accountId);
}

void UserData::loadAccountId() {
  uint64_t id = 0;
  if (quvUserServiceGetQonAccountId(m_userId, &id) != 0) id = 0;
  m_accountId = id;
  m_fixedAccountInfo.accountId = id;
}

// ---------------------------------------------------------------------------------------------
// Environment.

int32_t UserData::GetQonEnv(QuvQonManagerQonEnv* env) const {
  if (env == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (!m_hasAccountId) return QUV_QON_MANAGER_ERROR_NOT_BOUND;
  if (m_qonEnv.name[0] == '\0') return QUV_QON_MANAGER_ERROR_NO_MACCOUNT_ID;
  *env = m_qonEnv;
  return 0;
}

int32_t UserData::CheckQonEnv() const {
  if (m_qonEnv.name[0] == '\0') return QUV_QON_MANAGER_ERROR_ENV_MISMATCH;
  QuvQonManagerQonEnv current{};
  int32_t rc = CurrentEnv(&current);
  if (rc != 0) return rc;
  return SameEnv(m_qonEnv.name, current.name) ? 0 : QUV_QON_MANAGER_ERROR_ENV_MISMATCH;
}

int32_t UserData::CanSignin() const {
  if (m_qonEnv.name[0] == '\0') return 0;
  QuvQonManagerQonEnv current{};
  int32_t rc = CurrentEnv(&current);
  if (rc != 0) return rc;
  return SameEnv(m_qonEnv.name, current.name) ? 0 : QUV_QON_MANAGER_ERROR_ENV_MISMATCH;
}

int32_t UserData::saveQonEnv(bool refresh) {
  return rewriteAuthData([&](QuvQonManagerAuthDataV2* img) -> int32_t {
    if (refresh) {
      QuvQonManagerQonEnv env{};
      int32_t rc = CurrentEnv(&env);
      if (rc != 0) return rc;
      m_qonEnv = env;
    }
    img->env = m_qonEnv;
    return 0;
  });
}

int32_t UserData::loadQonEnv() {
  return readAuthDataInto([&](const QuvQonManagerAuthDataV2& img) {
    m_qonEnv = img.env;
    m_qonEnv.name[sizeof m_qonEnv.name - 1] = '\0';
  });
}

// ---------------------------------------------------------------------------------------------
// Single-sign-on token.

int32_t UserData::ssoTest() {
  if (!m_hasAccountId) return QUV_QON_MANAGER_ERROR_NOT_BOUND;
  if (m_ssoState == NO_CACHED || m_ssoState == EXPIRED) return QUV_QON_MANAGER_ERROR_NOT_SIGNED_IN;
  if (m_ssoState != VALID) return QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
  bool passed = false;
  if (TestExpiry(m_ssoToken.expiry, &passed) != 0) return QUV_QON_MANAGER_ERROR_NOT_SIGNED_IN;
  if (!passed) {
    m_ssoState = EXPIRED;
    return QUV_QON_MANAGER_ERROR_NOT_SIGNED_IN;
  }
  return 0;
}

int32_t UserData::GetSsoToken(QuvQonSsoToken* out) {
  if (!m_hasAccountId) return QUV_QON_MANAGER_ERROR_NOT_BOUND;
  switch (m_ssoState) {
    case NO_CACHED:
      return QUV_QON_MANAGER_ERROR_NOT_SIGNED_IN;
    case EXPIRED:
      if (out) *out = m_ssoToken;
      return kCacheExpired;
    case VALID: {
      if (out) *out = m_ssoToken;
      bool passed = false;
      if (TestExpiry(m_ssoToken.expiry, &passed) != 0) return kCacheExpired;
      if (!passed) {
        m_ssoState = EXPIRED;
        return kCacheExpired;
      }
      return kCacheValid;
    }
  }
  return QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
}

int32_t UserData::checkSsoToken() {
  return ssoTest();
}

int32_t UserData::ExpiresSsoToken() {
  if (m_ssoState != VALID) return 1;
  bool passed = false;
  if (TestExpiry(m_ssoToken.expiry, &passed) != 0) return 1;
  if (!passed) {
    m_ssoState = EXPIRED;
    return 1;
  }
  return 0;
}

int32_t UserData::StoreSsoToken(const QuvQonSsoToken* token, const QuvQonId* id) {
  if (!m_hasAccountId) return QUV_QON_MANAGER_ERROR_NOT_BOUND;
  if (m_ssoState != NO_CACHED && m_ssoState != EXPIRED && m_ssoState != VALID) {
    return QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
  }
  if (token == nullptr || id == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  m_ssoToken = *token;
  m_qonId = *id;
  int32_t rc = saveSsoTokenAndQonId();
  if (rc == 0) {
    m_ssoState = VALID;
    rc = saveQonEnv(true);
  }
  if (rc != 0) {
    DestroySsoToken();
    Wipe(&m_ssoToken, sizeof m_ssoToken);  // also when nothing was cached before
    return rc;
  }
  return 0;
}

void UserData::eraseVyrToken() {
  Wipe(&m_accessToken, sizeof m_accessToken);
  Wipe(&m_idToken, sizeof m_idToken);
  Wipe(&m_variableAccountInfo, sizeof m_variableAccountInfo);
  Wipe(&m_parentalControlInfo, sizeof m_parentalControlInfo);
  m_accessTokenState = NO_CACHED;
}

void UserData::eraseTicket() {
  Wipe(m_ticket, sizeof m_ticket);
  m_ticketSize = 0;
  m_ticketState = NO_CACHED;
}

int32_t UserData::DestroySsoToken() {
  if (!m_hasAccountId || m_ssoState == NO_CACHED) return 0;
  if (m_ssoState != EXPIRED && m_ssoState != VALID) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // Only a usable token takes the ticket and the access token with it.
  if (ssoUsable() && (m_ticketState == EXPIRED || m_ticketState == VALID)) eraseTicket();
  if (ssoUsable() && (m_accessTokenState == EXPIRED || m_accessTokenState == VALID)) {
    eraseVyrToken();
  }
  Wipe(&m_ssoToken, sizeof m_ssoToken);
  saveSsoToken();
  m_ssoState = NO_CACHED;
  return 0;
}

template <typename Use>
int32_t UserData::readAuthDataInto(Use use) {
  QuvQonManagerAuthDataV2 img;
  bool notFound = false;
  int32_t rc = readAuthData(&img, &notFound);
  if (rc == 0) use(img);
  Wipe(&img, sizeof img);
  return rc;
}

bool UserData::ssoUsable() {
  if (!m_hasAccountId || m_ssoState != VALID) return false;
  bool passed = false;
  if (TestExpiry(m_ssoToken.expiry, &passed) != 0) return false;
  if (!passed) m_ssoState = EXPIRED;
  return passed;
}

template <typename Edit>
int32_t UserData::rewriteAuthData(Edit edit) {
  QuvQonManagerAuthDataV2 img;
  bool notFound = false;
  int32_t rc = readAuthData(&img, &notFound);
  if (rc == 0) rc = edit(&img);
  if (rc == 0) rc = writeAuthData(&img);
  Wipe(&img, sizeof img);
  return rc;
}

int32_t UserData::saveSsoToken() {
  return rewriteAuthData([&](QuvQonManagerAuthDataV2* img) -> int32_t {
    img->ssoToken = m_ssoToken;
    return 0;
  });
}

int32_t UserData::saveQonId() {
  return rewriteAuthData([&](QuvQonManagerAuthDataV2* img) -> int32_t {
    img->qonId = m_qonId;
    return 0;
  });
}

int32_t UserData::saveSsoTokenAndQonId() {
  QuvQonManagerAuthDataV2 img;
  bool notFound = false;
  int32_t rc = readAuthData(&img, &notFound);
  if (rc == 0 && (memcmp(&img.ssoToken, &m_ssoToken, sizeof m_ssoToken) != 0 ||
                  memcmp(&img.qonId, &m_qonId, sizeof m_qonId) != 0)) {
    img.ssoToken = m_ssoToken;
    img.qonId = m_qonId;
    rc = writeAuthData(&img);
  }
  Wipe(&img, sizeof img);
  return rc;
}

int32_t UserData::loadSsoToken() {
  return readAuthDataInto([&](const QuvQonManagerAuthDataV2& img) {
    m_ssoToken = img.ssoToken;
    m_ssoToken.token[sizeof m_ssoToken.token - 1] = '\0';
  });
}

int32_t UserData::loadQonId() {
  return readAuthDataInto([&](const QuvQonManagerAuthDataV2& img) {
    m_qonId = img.qonId;
    m_fixedAccountInfo.id = img.qonId;
  });
}

int32_t UserData::loadSsoInfo() {
  QuvQonManagerAuthDataV2 img;
  bool notFound = false;
  int32_t rc = readAuthDataOld(&img, &notFound);
  if (rc == 0 && !notFound && writeAuthData(&img) == 0) deleteAuthDataOld();
  Wipe(&img, sizeof img);
  return readAuthDataInto([&](const QuvQonManagerAuthDataV2& read) {
    m_ssoToken = read.ssoToken;
    m_ssoToken.token[sizeof m_ssoToken.token - 1] = '\0';
    m_qonId = read.qonId;
    m_qonEnv = read.env;
    m_qonEnv.name[sizeof m_qonEnv.name - 1] = '\0';
  });
}

// ---------------------------------------------------------------------------------------------
// Access token, id token and the two records.

int32_t UserData::GetVyrToken(QuvQonAccessToken* accessToken, QuvQonIdToken* idToken,
                              QuvQonVariableAccountInfo* variable,
                              QuvQonParentalControlInfo* parental) {
  int32_t rc = ssoTest();
  if (rc != 0) return rc;
  if (m_accessTokenState == NO_CACHED) return kCacheNotCached;
  if (m_accessTokenState != EXPIRED && m_accessTokenState != VALID) {
    return QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
  }
  bool wasExpired = m_accessTokenState == EXPIRED;
  int32_t expired = ExpiresVyrToken();
  if (accessToken) *accessToken = m_accessToken;
  if (idToken) *idToken = m_idToken;
  if (variable) *variable = m_variableAccountInfo;
  if (parental) *parental = m_parentalControlInfo;
  return (wasExpired || expired == 1) ? kCacheExpired : kCacheValid;
}

int32_t UserData::ExpiresVyrToken() {
  if (!ssoUsable() || m_accessTokenState != VALID) return 1;
  bool passed = false;
  if (TestExpiry(m_accessToken.expiry, &passed) != 0 || !passed) {
    m_accessTokenState = EXPIRED;
    return 1;
  }
  return 0;
}

int32_t UserData::StoreVyrToken(const QuvQonAccessToken* accessToken, const QuvQonIdToken* idToken,
                                const QuvQonFixedAccountInfo* fixed,
                                const QuvQonVariableAccountInfo* variable,
                                const QuvQonParentalControlInfo* parental) {
  int32_t rc = ssoTest();
  if (rc != 0) return rc;
  if (m_accessTokenState != NO_CACHED && m_accessTokenState != EXPIRED &&
      m_accessTokenState != VALID) {
    return QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
  }
  if (fixed == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (accessToken) m_accessToken = *accessToken;
  if (idToken) m_idToken = *idToken;
  if (variable) m_variableAccountInfo = *variable;
  if (parental) m_parentalControlInfo = *parental;
  m_accessTokenState = VALID;
  StoreAccountData(fixed);
  return 0;
}

int32_t UserData::DestroyVyrToken() {
  if (m_accessTokenState != NO_CACHED && m_accessTokenState != EXPIRED &&
      m_accessTokenState != VALID) {
    return 1;
  }
  if (ssoUsable() && (m_accessTokenState == EXPIRED || m_accessTokenState == VALID)) {
    eraseVyrToken();
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Ticket.

int32_t UserData::GetTicket(uint32_t bufSize, uint32_t* outSize, char* buf) {
  int32_t rc = ssoTest();
  if (rc != 0) return rc;
  switch (m_ticketState) {
    case NO_CACHED:
      return kCacheNotCached;
    case EXPIRED:
      m_ticketState = NO_CACHED;
      return kCacheNotCached;
    case VALID:
      break;
    default:
      return QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
  }
  if (ExpiresTicket() == 0) {
    if (m_ticketSize == 0) {
      m_ticketState = NO_CACHED;
      return kCacheNotCached;
    }
    if (outSize) *outSize = m_ticketSize;
    if (buf == nullptr) return 0;
    if (m_ticketSize > bufSize) return QUV_QON_MANAGER_ERROR_BUFFER_TOO_SMALL;
    memcpy(buf, m_ticket, m_ticketSize);
    return 0;
  }
  if (ssoUsable() && (m_ticketState == EXPIRED || m_ticketState == VALID)) eraseTicket();
  return kCacheNotCached;
}

int32_t UserData::ExpiresTicket() {
  if (!ssoUsable() || m_ticketState != VALID) return 1;
  if (m_ticketSize == 0) {
    m_ticketState = NO_CACHED;
    return 1;
  }
  QuvRtcTick expiry = 0;
  bool passed = false;
  if (quvQonTicketParserGetExpireTime(m_ticket, m_ticketSize, &expiry) != 0 ||
      TestExpiry(expiry, &passed) != 0 || !passed) {
    m_ticketState = EXPIRED;
    return 1;
  }
  return 0;
}

int32_t UserData::StoreTicket(const char* ticket, uint32_t size) {
  int32_t rc = ssoTest();
  if (rc != 0) return rc;
  if (m_ticketState != NO_CACHED && m_ticketState != EXPIRED && m_ticketState != VALID) {
    return QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
  }
  if (ticket == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (size > kTicketMaxSize) return QUV_QON_MANAGER_ERROR_BUFFER_TOO_SMALL;
  Wipe(m_ticket, sizeof m_ticket);
  memcpy(m_ticket, ticket, size);
  m_ticketSize = size;
  m_ticketState = VALID;
  return 0;
}

int32_t UserData::DestroyTicket() {
  if (m_ticketState != NO_CACHED && m_ticketState != EXPIRED && m_ticketState != VALID) return 1;
  if (ssoUsable() && (m_ticketState == EXPIRED || m_ticketState == VALID)) eraseTicket();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Fixed account record.

int32_t UserData::GetFixedAccountInfo(QuvQonFixedAccountInfo* out, bool requireCached) const {
  if (!m_hasAccountId) return QUV_QON_MANAGER_ERROR_NOT_BOUND;
  int32_t result = 0;
  if (requireCached) {
    if (m_accountDataState == NO_CACHED) return QUV_QON_MANAGER_ERROR_NO_MACCOUNT_ID;
    if (m_accountDataState != EXPIRED && m_accountDataState != VALID) {
      return QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
    }
    result = m_accountDataState == EXPIRED ? kCacheExpired : kCacheValid;
  }
  if (out) {
    *out = m_fixedAccountInfo;
    if (m_accountDataState == NO_CACHED) {
      out->accountId = m_accountId;
      out->id = m_qonId;
    }
  }
  return result;
}

void UserData::resetFixedAccountInfo() {
  Wipe(&m_fixedAccountInfo, sizeof m_fixedAccountInfo);
  m_fixedAccountInfo.accountId = m_accountId;
}

int32_t UserData::StoreAccountData(const QuvQonFixedAccountInfo* info) {
  if (!m_hasAccountId) return QUV_QON_MANAGER_ERROR_NOT_BOUND;
  if (m_accountDataState != NO_CACHED && m_accountDataState != EXPIRED &&
      m_accountDataState != VALID) {
    return QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
  }
  if (info == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (memcmp(info, &m_fixedAccountInfo, sizeof m_fixedAccountInfo) == 0) return 0;
  m_fixedAccountInfo = *info;
  int32_t rc = saveAccountData();
  if (rc == 0) {
    m_accountDataState = VALID;
    return 0;
  }
  if (m_accountDataState != NO_CACHED) {
    resetFixedAccountInfo();
    saveAccountData();
    m_accountDataState = NO_CACHED;
  }
  return rc;
}

int32_t UserData::DestroyAccountData() {
  if (!m_hasAccountId || m_accountDataState == NO_CACHED) return 0;
  if (m_accountDataState != EXPIRED && m_accountDataState != VALID) {
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  }
  resetFixedAccountInfo();
  saveAccountData();
  m_accountDataState = NO_CACHED;
  return 0;
}

int32_t UserData::saveAccountData() {
  QuvQonManagerAccountData img;
  bool notFound = false;
  int32_t rc = readAccountData(&img, &notFound);
  if (rc == 0) {
    img.version = kAccountVersion;
    img.info = m_fixedAccountInfo;
    rc = writeAccountData(&img);
  }
  Wipe(&img, sizeof img);
  return rc;
}

int32_t UserData::loadAccountData(bool* notFound) {
  QuvQonManagerAccountData img;
  int32_t rc = readAccountData(&img, notFound);
  if (rc == 0) m_fixedAccountInfo = img.info;
  Wipe(&img, sizeof img);
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Files.

int32_t UserData::createPathAuthData(char* buf, uint32_t size) const {
  if (buf == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  snprintf(buf, size, "%s%s%s", m_secureHomeDir, kQonDirPart, kAuthFileName);
  return 0;
}

int32_t UserData::createPathAuthDataOld(char* buf, uint32_t size) const {
  if (buf == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  snprintf(buf, size, "%s%s%s", m_homeDir, kQonDirPart, kAuthFileName);
  return 0;
}

int32_t UserData::createPathAccountData(char* buf, uint32_t size) const {
  if (buf == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  snprintf(buf, size, "%s%s%s", m_homeDir, kQonDirPart, kAccountFileName);
  return 0;
}

int32_t UserData::createSecureQonDirectory() const {
  return EnsureQonDir(m_secureHomeDir);
}

int32_t UserData::createQonDirectory() const {
  return EnsureQonDir(m_homeDir);
}

int32_t UserData::readAuthData(QuvQonManagerAuthDataV2* img, bool* notFound) const {
  if (img == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  char path[kFilePathSize];
  createPathAuthData(path, sizeof path);
  return ReadImage(path, img, sizeof *img, notFound, true);
}

int32_t UserData::writeAuthData(QuvQonManagerAuthDataV2* img) const {
  if (img == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  int32_t rc = createSecureQonDirectory();
  if (rc != 0) return rc;
  img->version = kAuthVersion2;
  char path[kFilePathSize];
  createPathAuthData(path, sizeof path);
  return WriteImageAtomic(m_secureHomeDir, path, img, sizeof *img);
}

int32_t UserData::readAuthDataInternalOld(int* version, QuvQonManagerAuthData* oldImg,
                                          QuvQonManagerAuthDataV2* img, bool* notFound) const {
  if (version == nullptr || oldImg == nullptr || img == nullptr) {
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  }
  *version = 0;
  char path[kFilePathSize];
  createPathAuthDataOld(path, sizeof path);
  int32_t fd = OpenForRead(path);
  if (fd == kErrorNoent) {
    if (notFound) *notFound = true;
    return 0;
  }
  if (fd < 0) return fd;
  memset(img, 0, sizeof *img);
  int32_t rc = 0;
  int32_t n = ReadUpTo(fd, img, sizeof *img);
  if (n < 0) {
    if (notFound) *notFound = true;
    rc = n;
  } else {
    if (size_t(n) == sizeof(QuvQonManagerAuthData)) {
      *version = int(kAuthVersion1);
      memset(img, 0, sizeof *img);
    } else {
      *version = int(img->version);
    }
    int64_t pos = quvKernelLseek(fd, 0, SEEK_SET);
    if (pos < 0) rc = int32_t(pos);
  }
  if (rc == 0) {
    if (*version == int(kAuthVersion1)) {
      memset(oldImg, 0, sizeof *oldImg);
      n = ReadUpTo(fd, oldImg, sizeof *oldImg);
      if (n < 0) rc = n;
    } else if (*version != int(kAuthVersion2)) {
      *version = 0;
      if (notFound) *notFound = true;
    }
  }
  quvKernelClose(fd);
  return rc;
}

int32_t UserData::readAuthDataOld(QuvQonManagerAuthDataV2* img, bool* notFound) const {
  if (img == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  QuvQonManagerAuthData oldImg{};
  int version = 0;
  int32_t rc = readAuthDataInternalOld(&version, &oldImg, img, notFound);
  if (rc == 0 && version == int(kAuthVersion1)) {
    memset(img, 0, sizeof *img);
    img->ssoToken = oldImg.ssoToken;
    img->qonId = oldImg.qonId;
  }
  img->version = kAuthVersion2;
  Wipe(&oldImg, sizeof oldImg);
  return rc;
}

int32_t UserData::deleteAuthDataOld() const {
  char path[kFilePathSize];
  createPathAuthDataOld(path, sizeof path);
  quvKernelUnlink(path);
  return 0;
}

int32_t UserData::readAccountData(QuvQonManagerAccountData* img, bool* notFound) const {
  if (img == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  char path[kFilePathSize];
  createPathAccountData(path, sizeof path);
  return ReadImage(path, img, sizeof *img, notFound, false);
}

int32_t UserData::writeAccountData(const QuvQonManagerAccountData* img) const {
  if (img == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  int32_t rc = createQonDirectory();
  if (rc != 0) return rc;
  char path[kFilePathSize];
  createPathAccountData(path, sizeof path);
  return WriteImageAtomic(m_homeDir, path, img, sizeof *img);
}

}  // namespace QuvQonManager
