/*
 * Keeps one user's sign-in cache in memory: an SSO token, access and id tokens with their variable
 * and parental records, a ticket, the fixed account record and an environment name, each item with
 * its own NO_CACHED, EXPIRED or VALID state. Init must run first: it fills the two home paths,
 * takes the account id from the user service, moves an older auth file from the home to the secure
 * home, and loads both files. The SSO token, qon id and environment go to auth.dat under the
 * secure home's qon folder, and the fixed record to account.dat under the home's qon folder. Every
 * file is reached through folder descriptors that refuse links, and every write replaces the whole
 * file by a synced temp file and a rename. Expiry is judged on the network clock with a 10-minute
 * margin, and the access token and ticket are kept only in memory here.
 */
#include "qon/manager/user_data.h"

#include <string.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/quv_kernel.h"
#include "core/quv_user_service.h"
#include "platform/durable.h"
#include "platform/errno.h"
#include "platform/private_folder.h"
#include "qon/common/qon_log.h"
#include "qon/common/quv_qon_ticket_parser.h"
#include "qon/common/quv_qon_util.h"

namespace QuvQonManager {
namespace {

constexpr const char kLogTag[] = "QonMgrUserData";
constexpr const char kQonDirPart[] = "/qon/";
constexpr const char kQonFolder[] = "qon";
constexpr const char kAuthFileName[] = "auth.dat";
constexpr const char kAccountFileName[] = "account.dat";
constexpr const char kNewSuffix[] = ".new";

constexpr uint32_t kAuthVersion1 = 1;
constexpr uint32_t kAuthVersion2 = 2;
constexpr uint32_t kAccountVersion = 1;
// A token counts as usable only if it still has at least this many minutes left on the network
// clock.
constexpr int64_t kExpiryMarginMinutes = 10;

constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;

// The one code that OpenInQon turns into "missing" instead of an error.
constexpr int32_t kErrorNoent = kQuvKernelErrorNoent;

// Clears memory that held a secret; the compiler may not drop it.
void Wipe(void* p, size_t n) {
  explicit_bzero(p, n);
}

// A platform call's failure (-1 with errno in the platform's numbering) as a kernel code.
int32_t Kernel(int rc) {
  // Reads errno only on failure, so it must be called right after the failing platform call,
  // before anything else can change errno.
  return rc >= 0 ? 0 : quvKernelError(errno);
}

// The kernel code of a folder that failed to open (-1 with errno): the home, or `folder` in it.
// A folder refused as not the daemon's own is logged with its path.
int32_t Refused(const char* home, const char* folder) {
  // Taken before logging, since ModuleLog may itself change errno.
  const int e = errno;
  if (e == platform::kEPERM) {
    quv::qon::ModuleLog(kLogTag, "OpenQonFolder",
                        "folder %s%s%s refused: another user owns it or others can write it\n",
                        home, folder ? "/" : "", folder ? folder : "");
  }
  return quvKernelError(e);
}

// A descriptor closed when it goes.
class Fd {
 public:
  Fd() = default;
  ~Fd() { reset(-1); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes the descriptor already held before taking the new one; a negative fd leaves the holder
  // empty.
  void reset(int fd) {
    if (fd_ >= 0) quvKernelClose(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// "<home>/qon" reached without following a link: the home's parent by its path, the home relative
// to it, then "qon", each a folder of the daemon's own (platform/private_folder.h; with `make` a
// missing one is made 0700). Another user's entry at either name, or a home that others may
// write, is refused and stays, with a log line naming the path. 0 with the folder in `qon`, or a
// kernel code (kErrorNoent: missing, not made; 0x80020001: refused).
int32_t OpenQonFolder(const char* home, bool make, Fd* qon) {
  // The home splits at its last slash: "/home/u" gives parent "/home" and child "u", and "/u"
  // gives an empty parent that becomes "/". A home with no slash, or one ending in a slash, is
  // EINVAL.
  const char* slash = strrchr(home, '/');
  if (slash == nullptr || slash[1] == '\0') return quvKernelError(platform::kEINVAL);
  std::string parentPath(home, size_t(slash - home));
  Fd parent;
  parent.reset(platform::private_folder::OpenPath(parentPath.empty() ? "/" : parentPath.c_str()));
  // errno here is the one OpenPath left.
  if (parent.get() < 0) return Kernel(-1);
  Fd user;
  user.reset(platform::private_folder::OpenChild(parent.get(), slash + 1, kDirMode, make));
  if (user.get() < 0) return Refused(home, nullptr);
  qon->reset(platform::private_folder::OpenOwnChild(user.get(), kQonFolder, kDirMode, make));
  return qon->get() < 0 ? Refused(home, kQonFolder) : 0;
}

// Opens "<home>/qon/<name>" for reading: 0 with the descriptor, 0 with *notFound when the folder
// or the file is missing (a link, a FIFO or anything else that is not a regular file counts as
// missing), or a kernel code.
int32_t OpenInQon(const char* home, const char* name, Fd* file, bool* notFound) {
  Fd qon;
  int32_t rc = OpenQonFolder(home, false, &qon);
  if (rc == 0) {
    file->reset(platform::private_folder::OpenFileForRead(qon.get(), name));
    rc = file->get() < 0 ? Kernel(-1) : 0;
  }
  // A missing folder and a missing file both land here. Other codes, a refusal included, go back
  // to the caller. On success *notFound is never written, so callers must start it at false.
  if (rc == kErrorNoent) {
    if (notFound) *notFound = true;
    return 0;
  }
  return rc;
}

// Whether "<home>/qon/<name>" stands as a regular file: 0 with *stands, or the open's kernel code.
int32_t Stands(const char* home, const char* name, bool* stands) {
  Fd fd;
  bool missing = false;
  int32_t rc = OpenInQon(home, name, &fd, &missing);
  *stands = rc == 0 && !missing;
  return rc;
}

// Reads up to `size` bytes from the start of the descriptor: the count, or the kernel code.
int32_t ReadUpTo(int fd, void* buf, size_t size) {
  // Loops because one read may return fewer bytes than asked. It stops at end of file, so a
  // shorter file gives a smaller count, and a longer file is read only up to `size`.
  size_t done = 0;
  while (done < size) {
    int32_t n = quvKernelRead(fd, static_cast<char*>(buf) + done, size - done);
    // An error is returned even after some bytes were read.
    if (n < 0) return n;
    if (n == 0) break;
    done += size_t(n);
  }
  return int32_t(done);
}

// Reads a whole-file image of "<home>/qon/<name>": 0 with the bytes (the rest zero) and
// *notFound for a missing file; an open error is returned; a read error sets *notFound when
// `readErrorIsNotFound`.
int32_t ReadImage(const char* home, const char* name, void* img, size_t size, bool* notFound,
                  bool readErrorIsNotFound) {
  // Zeroing first leaves a short file's tail as zero and a missing file as an all-zero image.
  memset(img, 0, size);
  Fd fd;
  int32_t rc = OpenInQon(home, name, &fd, notFound);
  // rc 0 with no descriptor means the file is missing, and *notFound is already set.
  if (rc != 0 || fd.get() < 0) return rc;
  int32_t n = ReadUpTo(fd.get(), img, size);
  // The result is 0 either way; the flag only decides whether a failed read counts as a missing
  // file.
  if (n < 0 && readErrorIsNotFound && notFound) *notFound = true;
  return 0;
}

// Replaces "<home>/qon/<name>" whole: "<name>.new" (0600) written and synced, renamed over the
// file, the folder synced. 0, or the kernel code of the failing step with the old file left as it
// was.
int32_t WriteImageAtomic(const char* home, const char* name, const void* img, size_t size) {
  Fd qon;
  int32_t rc = OpenQonFolder(home, true, &qon);
  if (rc != 0) return rc;
  char temp[kFilePathSize];
  // For example "auth.dat" gets its temp file "auth.dat.new" in the same folder, so the rename
  // stays inside one directory.
  snprintf(temp, sizeof temp, "%s%s", name, kNewSuffix);
  platform::private_folder::Remove(qon.get(), temp);  // a leftover of a crash, or one planted
  int fd = platform::private_folder::CreateFile(qon.get(), temp, kFileMode);
  if (fd < 0) return Kernel(-1);
  size_t done = 0;
  // Loops over partial writes. A zero-byte write counts as an I/O error, so the loop cannot spin
  // forever.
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
  // The data is synced before the rename, so the final name never points at contents that are not
  // yet on disk.
  if (rc == 0) {
    int e = platform::durable::SyncFile(fd);
    if (e != 0) rc = quvKernelError(e);
  }
  // The file is always closed, but its error counts only when every earlier step succeeded.
  int e = platform::durable::Close(fd);
  if (rc == 0 && e != 0) rc = quvKernelError(e);
  if (rc == 0) {
    e = platform::durable::RenameIn(qon.get(), temp, name);
    if (e != 0) rc = quvKernelError(e);
  }
  // The rename has not taken effect here, so the old file stands and only the temp file is
  // removed.
  if (rc != 0) {
    platform::private_folder::Remove(qon.get(), temp);
    return rc;
  }
  // Syncs the folder to make the rename durable. If this fails the new file is already in place,
  // yet the error is still returned.
  e = platform::durable::SyncOpenDir(qon.get());
  return e == 0 ? 0 : quvKernelError(e);
}

// The texts of a record read from a file end within their fields. A record whose texts do not is
// corrupt: it is refused, never handed out cut or unterminated.
bool Terminated(const QuvQonId& id) {
  // An id is accepted only when its handle's term byte is zero.
  return id.handle.term == '\0';
}
bool Terminated(const QuvQonFixedAccountInfo& info) {
  // The account id text must hold a NUL somewhere inside its array, and the embedded id must pass
  // the check above.
  return memchr(info.mAccountId, '\0', sizeof info.mAccountId) != nullptr && Terminated(info.id);
}
// A refused image reads as a missing file.
template <typename Image>
void Refuse(Image* img, bool sound, bool* notFound) {
  // A refused image is wiped, so callers get the same all-zero image as for a missing file.
  if (sound) return;
  Wipe(img, sizeof *img);
  if (notFound) *notFound = true;
}

// Case-insensitive comparison over at most 16 characters.
bool SameEnv(const char* a, const char* b) {
  // The 16 is sizeof the 17-byte env type minus its terminator, so longer names compare equal when
  // their first 16 characters match.
  return strncasecmp(a, b, sizeof(QuvQonManagerQonEnv) - 1) == 0;
}

// The current environment name in a zeroed 17-byte buffer: 0 or the settings' error.
int32_t CurrentEnv(QuvQonManagerQonEnv* env) {
  // Reads the name into its own buffer first, so *env is left untouched when the settings call
  // fails.
  char buffer[kQuvQonEnvBufferSize] = {};
  int32_t rc = quvQonUtilGetEnv(buffer);
  if (rc < 0) return rc;
  memset(env, 0, sizeof *env);
  static_assert(kQuvQonEnvBufferSize <= sizeof env->name);
  memcpy(env->name, buffer, kQuvQonEnvBufferSize);
  // The last byte is forced to NUL, so the name is always terminated whatever the settings
  // returned.
  env->name[sizeof env->name - 1] = '\0';
  return 0;
}

}  // namespace

// Values outside the three states fall through to "UNKNOWN_STATE".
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

// *passed is true when expiry is at least now plus 10 minutes. For example, at 12:00 a token
// expiring at 12:05 gives a limit of 12:10, which is later than the expiry, so it has not passed.
// A clock error returns its code and leaves *passed unset.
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

// Every secret field is wiped, so no token or record outlives the object in memory.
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
  // All states are reset before the calls that can fail, so an early return leaves every item
  // NO_CACHED.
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

  // Any non-empty token starts as VALID, and its expiry is checked only when the user is bound. A
  // clock error leaves it VALID.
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
  // A failed account-file read still lets Init succeed, with the record as loadAccountId left it.
  if (rc != 0) return 0;
  // The copy comes before the not-found test, so a missing or refused file leaves the record all
  // zero.
  m_fixedAccountInfo = image.info;
  Wipe(&image, sizeof image);
  if (notFound) return 0;
  // A record of another account than the one the user service names is stale: it never lends
  // its ids to this one.
  if (m_accountId != 0 && m_fixedAccountInfo.accountId != m_accountId) {
    resetFixedAccountInfo();
    return 0;
  }
  // A record whose account id is zero stays NO_CACHED.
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
  // out may be null, which makes this only a test of binding.
  if (out) *out = m_accountId;
  return 0;
}

int32_t UserData::CheckAccountId(const uint64_t* id) const {
  if (!m_hasAccountId) return QUV_QON_MANAGER_ERROR_NOT_BOUND;
  // A null id counts as differing.
  if (id == nullptr || *id != m_accountId) return QUV_QON_MANAGER_ERROR_ACCOUNT_ID_DIFFERS;
  return 0;
}

int32_t UserData::BindAccount(const QuvQonFixedAccountInfo* info) {
  if (info == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (m_hasAccountId) return QUV_QON_MANAGER_ERROR_ALREADY_BOUND;
  m_fixedAccountInfo = *info;
  m_accountId = info->accountId;
  m_qonId = info->id;

  // Writes in this order: the user service id, then the current environment into the auth file,
  // then the qon id, then the account file. The bound flag and states change only when all four
  // succeed.
  int32_t rc = saveAccountId();
  if (rc == 0) {
    QuvQonManagerQonEnv env{};
    rc = rewriteAuthData([&](QuvQonManagerAuthDataV2* img) -> int32_t {
      // m_qonEnv changes only when the current name was read; the same value goes into the image
      // that is written.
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
    // A fresh binding starts with no SSO token counted as cached.
    m_ssoState = NO_CACHED;
    return 0;
  }
  // Undo: no account, the id that came with the record kept in the auth file.
  memset(&m_fixedAccountInfo, 0, sizeof m_fixedAccountInfo);
  // The undo writes are best effort, and their results are ignored. The caller gets the first
  // failure's code, and m_qonEnv may already hold the new name.
  m_accountId = 0;
  saveAccountId();
  saveQonId();
  saveAccountData();
  return rc;
}

int32_t UserData::UnbindAccount() {
  quv::qon::ModuleLog(kLogTag, "UnbindAccount", "called(m_ssoState=%d)\n", int(m_ssoState));
  // The token is destroyed while still bound, since DestroySsoToken does nothing once
  // m_hasAccountId is zero. The account file is not touched, and the user service result is
  // ignored.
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
  // A failed lookup reads as id 0, which Init treats as unbound.
  if (quvUserServiceGetQonAccountId(m_userId, &id) != 0) id = 0;
  m_accountId = id;
  m_fixedAccountInfo.accountId = id;
}

// ---------------------------------------------------------------------------------------------
// Environment.

int32_t UserData::GetQonEnv(QuvQonManagerQonEnv* env) const {
  if (env == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (!m_hasAccountId) return QUV_QON_MANAGER_ERROR_NOT_BOUND;
  // Bound, but with no stored environment, gives NO_MACCOUNT_ID.
  if (m_qonEnv.name[0] == '\0') return QUV_QON_MANAGER_ERROR_NO_MACCOUNT_ID;
  *env = m_qonEnv;
  return 0;
}

int32_t UserData::CheckQonEnv() const {
  // An empty stored name is a mismatch here, whereas CanSignin below allows sign-in when none is
  // stored.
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

// With refresh the current name is read and cached first; without it the cached name is written as
// it stands. Other auth fields are kept.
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
    // The last byte is forced to NUL, so a file without a terminator cannot leave the name
    // unterminated.
    m_qonEnv.name[sizeof m_qonEnv.name - 1] = '\0';
  });
}

// ---------------------------------------------------------------------------------------------
// Single-sign-on token.

int32_t UserData::ssoTest() {
  // Gives 0 only when bound, VALID and at least 10 minutes from expiry. A clock error reports not
  // signed in but leaves the state as it was.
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
      // An expired token is still copied out, so callers can see it alongside kCacheExpired.
      if (out) *out = m_ssoToken;
      return kCacheExpired;
    case VALID: {
      if (out) *out = m_ssoToken;
      bool passed = false;
      // A clock error reports expired but keeps the state VALID.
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
  // 1 means not usable and 0 means usable.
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
  // The token and id are written before the state turns VALID; then the environment is refreshed.
  // If either step fails, the token is destroyed and wiped.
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
  // Does nothing when unbound or already empty.
  if (!m_hasAccountId || m_ssoState == NO_CACHED) return 0;
  if (m_ssoState != EXPIRED && m_ssoState != VALID) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // Only a usable token takes the ticket and the access token with it.
  if (ssoUsable() && (m_ticketState == EXPIRED || m_ticketState == VALID)) eraseTicket();
  if (ssoUsable() && (m_accessTokenState == EXPIRED || m_accessTokenState == VALID)) {
    eraseVyrToken();
  }
  // The cleared token is written back to the auth file, and the write's result is ignored.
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
  // A passed expiry turns VALID into EXPIRED as a side effect. A clock error returns false and
  // changes nothing.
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
  // The write is skipped when both fields already match what is on disk.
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
    // The id also goes into the fixed record, so the two stay equal.
    m_fixedAccountInfo.id = img.qonId;
  });
}

// An older file is converted once: the new file written and synced, then the older one removed
// and its folder synced. A new file standing beside an older one is the later of the two (only a
// conversion, or a store after it, writes it; an older file came back after a power cut lost its
// removal): it is kept, and the older file only removed. A new file that cannot be looked at
// leaves both for the next start.
int32_t UserData::loadSsoInfo() {
  QuvQonManagerAuthDataV2 img;
  bool notFound = false;
  // The older file is read from the plain home, not the secure home.
  int32_t rc = readAuthDataOld(&img, &notFound);
  if (rc == 0 && !notFound) {
    bool newer = false;
    rc = Stands(m_secureHomeDir, kAuthFileName, &newer);
    // Writes the converted image only when no file stands in the secure home.
    if (rc == 0 && !newer) rc = writeAuthData(&img);
    // The older file is removed only after the new one is safely in place.
    if (rc == 0) deleteAuthDataOld();
  }
  Wipe(&img, sizeof img);
  // The cache is then loaded from the secure-home file whatever the conversion did; Init reads the
  // token from here.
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
  // An unusable SSO token already returned above, so reaching here means it is usable.
  if (m_accessTokenState == NO_CACHED) return kCacheNotCached;
  if (m_accessTokenState != EXPIRED && m_accessTokenState != VALID) {
    return QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
  }
  // The state is taken before ExpiresVyrToken may switch it to EXPIRED. Either an old or a fresh
  // expiry gives kCacheExpired, but the data is copied out in both cases.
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
  // Uses the same 10-minute margin as the SSO token; a clock error counts as expired here.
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
  // Null token pieces keep their earlier values, but the fixed record is required. Its store
  // result is ignored, so this returns 0 even if account.dat was not written.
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
  // Erases only while the SSO token is usable; otherwise it returns 0 and leaves the data in
  // place.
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
      // An expired ticket is reported as not cached and moved to NO_CACHED, but its bytes are not
      // wiped here.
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
    // A null buf makes this a size query: *outSize is set and 0 returned. For example, a 300-byte
    // ticket with bufSize 256 sets *outSize to 300 and returns BUFFER_TOO_SMALL.
    if (buf == nullptr) return 0;
    if (m_ticketSize > bufSize) return QUV_QON_MANAGER_ERROR_BUFFER_TOO_SMALL;
    memcpy(buf, m_ticket, m_ticketSize);
    return 0;
  }
  // ExpiresTicket has marked it EXPIRED here, and the bytes are erased only while the SSO token is
  // usable.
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
  // The expiry is parsed from the ticket bytes. A ticket that fails to parse counts as expired.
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
  // A size of 0 is accepted, but GetTicket later reports such a ticket as not cached.
  if (size > kTicketMaxSize) return QUV_QON_MANAGER_ERROR_BUFFER_TOO_SMALL;
  // The whole buffer is wiped, so a shorter ticket leaves no tail of the earlier one.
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
  // Without requireCached this returns 0 and copies the record even when nothing is cached.
  if (requireCached) {
    if (m_accountDataState == NO_CACHED) return QUV_QON_MANAGER_ERROR_NO_MACCOUNT_ID;
    if (m_accountDataState != EXPIRED && m_accountDataState != VALID) {
      return QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
    }
    result = m_accountDataState == EXPIRED ? kCacheExpired : kCacheValid;
  }
  if (out) {
    *out = m_fixedAccountInfo;
    // With nothing cached, the record's id fields are filled from the binding's own values.
    if (m_accountDataState == NO_CACHED) {
      out->accountId = m_accountId;
      out->id = m_qonId;
    }
  }
  return result;
}

void UserData::resetFixedAccountInfo() {
  Wipe(&m_fixedAccountInfo, sizeof m_fixedAccountInfo);
  // Only the bound account id survives the reset.
  m_fixedAccountInfo.accountId = m_accountId;
}

int32_t UserData::StoreAccountData(const QuvQonFixedAccountInfo* info) {
  if (!m_hasAccountId) return QUV_QON_MANAGER_ERROR_NOT_BOUND;
  if (m_accountDataState != NO_CACHED && m_accountDataState != EXPIRED &&
      m_accountDataState != VALID) {
    return QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
  }
  if (info == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // An identical record causes no write and leaves the state as it is.
  if (memcmp(info, &m_fixedAccountInfo, sizeof m_fixedAccountInfo) == 0) return 0;
  m_fixedAccountInfo = *info;
  int32_t rc = saveAccountData();
  if (rc == 0) {
    m_accountDataState = VALID;
    return 0;
  }
  // After a failed save, a previously cached record is reset in memory and on disk, with best
  // effort. If nothing was cached, the new contents stay in memory while the state remains
  // NO_CACHED.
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
  // The reset record is written back, and the write's result is ignored.
  saveAccountData();
  m_accountDataState = NO_CACHED;
  return 0;
}

int32_t UserData::saveAccountData() {
  QuvQonManagerAccountData img;
  bool notFound = false;
  // Reading first keeps the image's other fields when only the record is replaced.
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
  // The auth file lives under the secure home; the older auth file and the account file live under
  // the plain home. snprintf cuts the path to `size`.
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
  Fd qon;
  return OpenQonFolder(m_secureHomeDir, true, &qon);
}

int32_t UserData::createQonDirectory() const {
  Fd qon;
  return OpenQonFolder(m_homeDir, true, &qon);
}

int32_t UserData::readAuthData(QuvQonManagerAuthDataV2* img, bool* notFound) const {
  if (img == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // For the auth file, a read error counts as a missing file.
  int32_t rc = ReadImage(m_secureHomeDir, kAuthFileName, img, sizeof *img, notFound, true);
  if (rc == 0) Refuse(img, Terminated(img->qonId), notFound);
  return rc;
}

int32_t UserData::writeAuthData(QuvQonManagerAuthDataV2* img) const {
  if (img == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // Every write stamps version 2, including images converted from version 1.
  img->version = kAuthVersion2;
  return WriteImageAtomic(m_secureHomeDir, kAuthFileName, img, sizeof *img);
}

int32_t UserData::readAuthDataInternalOld(int* version, QuvQonManagerAuthData* oldImg,
                                          QuvQonManagerAuthDataV2* img, bool* notFound) const {
  if (version == nullptr || oldImg == nullptr || img == nullptr) {
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  }
  *version = 0;
  Fd fd;
  bool missing = false;
  int32_t rc = OpenInQon(m_homeDir, kAuthFileName, &fd, &missing);
  if (rc != 0) return rc;
  if (missing) {
    if (notFound) *notFound = true;
    return 0;
  }
  memset(img, 0, sizeof *img);
  // The layout is judged by size: exactly sizeof(QuvQonManagerAuthData) bytes is version 1;
  // otherwise the image's own version field decides.
  int32_t n = ReadUpTo(fd.get(), img, sizeof *img);
  if (n < 0) {
    if (notFound) *notFound = true;
    rc = n;
  } else {
    if (size_t(n) == sizeof(QuvQonManagerAuthData)) {
      *version = int(kAuthVersion1);
      // The bytes are cleared because they are in the version-1 layout, not this one.
      memset(img, 0, sizeof *img);
    } else {
      *version = int(img->version);
    }
    // Rewinds so that version 1 can be read again into its own layout.
    int64_t pos = quvKernelLseek(fd.get(), 0, SEEK_SET);
    if (pos < 0) rc = int32_t(pos);
  }
  if (rc == 0) {
    if (*version == int(kAuthVersion1)) {
      memset(oldImg, 0, sizeof *oldImg);
      n = ReadUpTo(fd.get(), oldImg, sizeof *oldImg);
      if (n < 0) rc = n;
    } else if (*version != int(kAuthVersion2)) {
      *version = 0;
      if (notFound) *notFound = true;
    }
  }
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
  // The version is stamped even on error or when nothing was found.
  img->version = kAuthVersion2;
  Wipe(&oldImg, sizeof oldImg);
  return rc;
}

// The removal is synced: an older file that a power cut brought back would be taken for one that
// was never converted.
int32_t UserData::deleteAuthDataOld() const {
  Fd qon;
  // Always returns 0: a missing folder or a failed removal is silent and simply leaves the file
  // for the next start.
  if (OpenQonFolder(m_homeDir, false, &qon) == 0 &&
      platform::private_folder::Remove(qon.get(), kAuthFileName) == 0) {
    (void)platform::durable::SyncOpenDir(qon.get());
  }
  return 0;
}

int32_t UserData::readAccountData(QuvQonManagerAccountData* img, bool* notFound) const {
  if (img == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // Here a read error is not turned into not-found; the image is then judged only by the
  // termination check.
  int32_t rc = ReadImage(m_homeDir, kAccountFileName, img, sizeof *img, notFound, false);
  if (rc == 0) Refuse(img, Terminated(img->info), notFound);
  return rc;
}

int32_t UserData::writeAccountData(const QuvQonManagerAccountData* img) const {
  if (img == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return WriteImageAtomic(m_homeDir, kAccountFileName, img, sizeof *img);
}

}  // namespace QuvQonManager
