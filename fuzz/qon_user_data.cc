// libFuzzer target: the credential cache over files of any content. The input is a header of 7
// bytes (three 16-bit little-endian lengths, each 0xFFFF for "no file", and a flag byte: bit 0
// binds an account in the user service), then the bytes of "auth.dat", of the older "auth.dat"
// and of "account.dat" in that order, and the rest as a ticket. Init must succeed whatever the
// files hold; every state must be one of the three; every text handed out must end inside its
// record; an older file of 1080 bytes must be gone with a version 2 file in its place, or with an
// "auth.dat" that stood beside it left as it was (the later of the two); a ticket of
// at most 1536 bytes stored under a valid token must come back whole or be refused as expired.
// The account record's ids handed out end inside their fields too.
// Then a user context starts from the same files: its state must be one of the ten (0 without an
// account), stay so through the cached queries and the log-in flag, and after Term the file
// holds no token of a user who was signed in.
// Start from fuzz/corpus/qon_user_data (files of the right sizes, an older file, a real ticket).
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/quv_regmgr.h"
#include "core/quv_rtc.h"
#include "core/quv_user_service.h"
#include "core/regmgr_format.h"
#include "fuzz/fuzz_env.h"
#include "platform/path.h"
#include "qon/common/quv_qon_manager_memory.h"
#include "qon/common/quv_qon_util.h"
#include "qon/manager/hul_cb_mgr.h"
#include "qon/manager/user_context.h"
#include "qon/manager/user_data.h"
#include "tools/regwriter.h"

namespace {

constexpr int kUser = 0x10000003;
constexpr uint32_t kSlotUserId = 0x2A447CA1;
constexpr uint32_t kSlotName = 0x239D256C;
constexpr uint64_t kAccount = 0x1122334455667788ULL;
constexpr uint16_t kNoFile = 0xFFFF;
constexpr size_t kHeaderSize = 7;

constexpr const char* kFiles[3] = {"/system_data/priv/home/10000003/qon/auth.dat",
                                   "/user/home/10000003/qon/auth.dat",
                                   "/user/home/10000003/qon/account.dat"};

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "qon_user_data: %s\n", what);
    abort();
  }
}

bool Setup() {
  quvfuzz::TempRoot("qon_user_data");
  for (const char* dir : {"/user", "/user/home", "/user/settings", "/system_data",
                          "/system_data/priv", "/system_data/priv/home"}) {
    mkdir(platform::ResolvePath(dir).c_str(), 0700);
  }
  quvtools::RegImage image;
  int64_t offset = 0;
  image.entries = {
      quvtools::IntEntry(kSlotUserId, kUser),
      quvtools::StrEntry(kSlotName, "Fuzz"),
      quvtools::BinEntry(QUV_RTC_REG_NETWORK_OFFSET,
                         std::string(reinterpret_cast<const char*>(&offset), 8)),
      quvtools::StrEntry(kQuvQonRegKeyEnv, "np"),
  };
  std::string error;
  Check(quvtools::WriteRegistry(platform::ResolvePath(quv::regmgr::kRegistryPath), image, &error),
        "registry");
  Check(quvRegMgrModuleStart() == 0, "registry load");
  Check(quvUserServiceInitialize(nullptr) == 0, "user service");
  Check(
      _quvQonManagerCreateMemoryFromKernel(0, kQuvQonManagerHeapSize, kQuvQonManagerHeapName) == 0,
      "account manager heap");
  Check(QuvQonManager::HulCbMgr::GetInstance() != nullptr &&
            QuvQonManager::HulCbMgr::GetInstance()->Init() == 0,
        "callback manager");
  return true;
}

using QuvQonManager::UserContext;

void CheckContextState(const UserContext& ctx) {
  Check(UserContext::knownState(ctx.state()), "context state");
}

// The user context over the same files: Init, the cached queries, the log-in flag, Term.
void RunContext(bool bind, const uint8_t* ticket, size_t ticket_size) {
  auto* ctx = new (*_quvQonManagerGetQonMemAllocator(0)) UserContext(kUser);
  Check(ctx != nullptr, "context");
  Check(ctx->Init() == 0, "context Init");
  CheckContextState(*ctx);
  if (!bind) Check(ctx->state() == UserContext::NOT_SIGN_UP, "unbound context");
  ctx->CheckSigninNB();
  QuvQonAccessToken access{};
  QuvQonIdToken id{};
  ctx->GetHulTokenNB(&access, &id);
  uint32_t length = 0;
  ctx->GetTicketNB(1, 0, &length, nullptr);
  if (ticket_size > 0)
    ctx->refreshTicket(uint32_t(ticket_size), reinterpret_cast<const char*>(ticket));
  char buf[QuvQonManager::kTicketMaxSize];
  ctx->GetTicketNB(0, sizeof buf, &length, buf);
  int8_t age = 0;
  QuvQonParentalControlInfo parental{};
  ctx->GetParentalControlInfoNB(&age, &parental);
  QuvQonCountryCode country{};
  ctx->GetAccountCountry(false, &country);
  QuvQonId qonId{};
  if (ctx->GetQonIdNB(&qonId) == 0) Check(qonId.handle.term == '\0', "context's online id text");
  CheckContextState(*ctx);
  ctx->Login();
  ctx->CheckQonState(7);
  CheckContextState(*ctx);
  ctx->Logout();
  CheckContextState(*ctx);
  bool signedIn = ctx->state() >= UserContext::SIGNED_OUT_VALID_SSO;
  ctx->Term();
  delete ctx;
  if (signedIn) {
    QuvQonManager::UserData after;
    Check(after.Init(kUser) == 0, "Init after Term");
    Check(after.ssoState() == QuvQonManager::NO_CACHED, "token left after Term");
  }
  QuvQonManager::HulCbMgr::HulEventInfo event{};
  int32_t rest = 0;
  while (QuvQonManager::HulCbMgr::GetInstance()->dequeueEvent(&event, rest) == 0) {
  }
}

void PutFile(const char* device_path, const uint8_t* data, size_t size) {
  std::string path = platform::ResolvePath(device_path);
  std::string dir = path.substr(0, path.rfind('/'));
  mkdir(dir.substr(0, dir.rfind('/')).c_str(), 0700);
  mkdir(dir.c_str(), 0700);
  FILE* f = fopen(path.c_str(), "wb");
  Check(f != nullptr, "fopen");
  if (size > 0) Check(fwrite(data, 1, size, f) == size, "fwrite");
  fclose(f);
}

// The texts of an account record end inside their fields.
void CheckTexts(const QuvQonFixedAccountInfo& info) {
  Check(info.id.handle.term == '\0', "online id text");
  Check(memchr(info.mAccountId, 0, sizeof info.mAccountId) != nullptr, "master account id text");
}

// The whole file: false when it cannot be read.
bool ReadAll(const std::string& path, std::string& out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out.clear();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool ok = ferror(f) == 0;
  fclose(f);
  return ok;
}

bool KnownState(QuvQonManager::DataState s) {
  return s == QuvQonManager::NO_CACHED || s == QuvQonManager::EXPIRED || s == QuvQonManager::VALID;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = Setup();
  (void)ready;
  if (size < kHeaderSize) return 0;
  uint16_t lengths[3];
  for (int i = 0; i < 3; ++i) lengths[i] = uint16_t(data[2 * i] | (data[2 * i + 1] << 8));
  bool bind = (data[6] & 1) != 0;
  size_t at = kHeaderSize;
  for (int i = 0; i < 3; ++i) {
    remove(platform::ResolvePath(kFiles[i]).c_str());
    if (lengths[i] == kNoFile) continue;
    size_t n = std::min(size_t(lengths[i]), size - at);
    PutFile(kFiles[i], data + at, n);
    at += n;
  }
  const uint8_t* ticket = data + at;
  size_t ticket_size = size - at;
  Check(quvUserServiceSetQonAccountId(kUser, bind ? kAccount : 0) == 0, "bind");

  std::string old_file = platform::ResolvePath(kFiles[1]);
  struct stat st {};
  bool old_v1 = stat(old_file.c_str(), &st) == 0 && st.st_size == 1080;
  // An auth file beside the older one is the later of the two: kept as it is.
  std::string auth = platform::ResolvePath(kFiles[0]);
  std::string newer;
  bool has_newer = lengths[0] != kNoFile && ReadAll(auth, newer);

  QuvQonManager::UserData user;
  Check(user.Init(kUser) == 0, "Init");
  Check(KnownState(user.ssoState()) && KnownState(user.accountDataState()) &&
            KnownState(user.accessTokenState()) && KnownState(user.ticketState()),
        "state");
  if (old_v1) {
    Check(stat(old_file.c_str(), &st) != 0, "older file left after conversion");
    std::string after;
    Check(ReadAll(auth, after), "auth file after conversion");
    if (has_newer) {
      Check(after == newer, "older file converted over a newer one");
    } else {
      Check(after.size() == 1176, "converted file");
    }
  }

  QuvQonSsoToken token{};
  int32_t rc = user.GetSsoToken(&token);
  if (rc >= 0) Check(memchr(token.token, 0, sizeof token.token) != nullptr, "token text");
  QuvQonManagerQonEnv env{};
  if (user.GetQonEnv(&env) == 0) Check(memchr(env.name, 0, sizeof env.name) != nullptr, "env");
  QuvQonFixedAccountInfo info{};
  rc = user.GetFixedAccountInfo(&info, false);
  if (bind) {
    Check(rc == 0 && info.accountId == kAccount, "account id");
    CheckTexts(info);
  } else {
    Check(rc == QUV_QON_MANAGER_ERROR_NOT_BOUND, "unbound");
  }
  user.CheckQonEnv();
  user.CanSignin();

  // A ticket stored under a token that is usable comes back whole, or is dropped as expired.
  if (user.checkSsoToken() == 0) {
    rc = user.StoreTicket(reinterpret_cast<const char*>(ticket), uint32_t(ticket_size));
    if (ticket_size > QuvQonManager::kTicketMaxSize) {
      Check(rc == QUV_QON_MANAGER_ERROR_BUFFER_TOO_SMALL, "ticket too large");
    } else {
      Check(rc == 0, "StoreTicket");
      char buf[QuvQonManager::kTicketMaxSize];
      uint32_t out = 0;
      rc = user.GetTicket(sizeof buf, &out, buf);
      Check(rc == 0 || rc == QuvQonManager::kCacheNotCached, "GetTicket");
      if (rc == 0) {
        Check(out == ticket_size && memcmp(buf, ticket, out) == 0, "ticket bytes");
      }
    }
  }
  RunContext(bind, ticket, ticket_size);
  return 0;
}
