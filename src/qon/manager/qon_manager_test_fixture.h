// The account manager tests' fixture: a temporary root with the users' home folders, a frozen
// clock, and settings naming one local user, its account id, the server environment and a network
// time offset.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/quv_kernel.h"
#include "core/quv_regmgr.h"
#include "core/quv_rtc.h"
#include "core/quv_user_service.h"
#include "core/regmgr_format.h"
#include "platform/durable.h"
#include "platform/rtc.h"
#include "qon/common/core/quv_qon_account_records.h"
#include "qon/common/quv_qon_util.h"
#include "qon/manager/user_data.h"
#include "tests/support/clock_drive.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"
#include "tools/regwriter.h"

namespace quvtest_qon {

// The local user id written into slot 0 by Registry and passed to UserData::Init by SignedIn.
constexpr int kUser = 0x10000003;
// Registry keys of the user service's slot 0: user id, name, account id.
constexpr uint32_t kSlotUserId = 0x2A447CA1;
constexpr uint32_t kSlotName = 0x239D256C;
constexpr uint32_t kSlotAccountId = 0x1AA7692D;

// The account id that SignedIn binds; for it Record writes the master-account text
// "m-1122334455667788".
constexpr uint64_t kAccount = 0x1122334455667788ULL;
// The environment name that SetUp hands to Registry, stored under kQuvQonRegKeyEnv.
constexpr const char kEnv[] = "np";
constexpr const char kAuthPath[] = "/system_data/priv/home/10000003/qon/auth.dat";
constexpr const char kOldAuthPath[] = "/user/home/10000003/qon/auth.dat";
constexpr const char kAccountPath[] = "/user/home/10000003/qon/account.dat";
// One minute in microseconds, the unit of NowPlusUs; SignedIn's token expires 60 of these after
// the current network tick.
constexpr int64_t kMinuteUs = 60'000'000;

// The raw bytes of an object, so that integers such as the account id and the network offset can
// be stored as binary registry values.
inline std::string Bytes(const void* p, size_t n) {
  return std::string(static_cast<const char*>(p), n);
}
template <typename T>
std::string Bytes(const T& v) {
  return Bytes(&v, sizeof v);
}

// A fixed account record with the given account id and handle, the four bytes "drom" as platform
// (with no terminator) and birth year 1990; snprintf cuts a handle that is too long for its field.
inline QuvQonFixedAccountInfo Record(uint64_t account, const char* handle) {
  QuvQonFixedAccountInfo info{};
  info.accountId = account;
  snprintf(info.mAccountId, sizeof info.mAccountId, "m-%llx", (unsigned long long)account);
  snprintf(info.id.handle.data, sizeof info.id.handle.data, "%s", handle);
  memcpy(info.id.platform, "drom", 4);
  info.birthYear = 1990;
  return info;
}

// Builds the id pair in the same way as Record builds the id inside its record.
inline QuvQonId Id(const char* handle) {
  QuvQonId id{};
  snprintf(id.handle.data, sizeof id.handle.data, "%s", handle);
  memcpy(id.platform, "drom", 4);
  return id;
}

class UserFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    quvtest::FreezeClock();
    root_.MakeDir("/user/home");
    root_.MakeDir("/system_data/priv/home");
    Registry(0, kEnv);
  }
  // Undoes the global state that Registry and the tests change, so the next test starts with no
  // user service, no cached environment or network offset, a reset hardware clock and no durable
  // step hook.
  void TearDown() override {
    quvUserServiceTerminate();
    quvQonUtilResetEnvCacheForTest();
    quvRtcClearNetworkOffsetCache();
    platform::hwclock::Reset();
    platform::durable::SetStepHook(nullptr);
  }

  // The settings: slot 0 holds kUser with this account id, the environment and a network offset.
  void Registry(uint64_t account, const std::string& env) {
    // The service and both caches are reset first, so a second call within one test reinitialises
    // from the new settings and not from the cached old ones.
    quvUserServiceTerminate();
    quvQonUtilResetEnvCacheForTest();
    quvRtcClearNetworkOffsetCache();
    quvtools::RegImage image;
    int64_t offset = 0;
    image.entries = {
        quvtools::IntEntry(kSlotUserId, kUser),
        quvtools::StrEntry(kSlotName, "Alice"),
        quvtools::BinEntry(kSlotAccountId, Bytes(account)),
        quvtools::BinEntry(QUV_RTC_REG_NETWORK_OFFSET, Bytes(offset)),
    };
    // An empty env writes no environment key at all.
    if (!env.empty()) image.entries.push_back(quvtools::StrEntry(kQuvQonRegKeyEnv, env));
    std::string error;
    // A failed ASSERT returns only from Registry; the calling test keeps running unless it checks
    // HasFatalFailure.
    ASSERT_TRUE(quvtools::WriteRegistry(root_.Path(quv::regmgr::kRegistryPath), image, &error))
        << error;
    ASSERT_EQ(quvRegMgrModuleStart(), 0);
    ASSERT_EQ(quvUserServiceInitialize(nullptr), 0);
  }

  // Uses EXPECT because ASSERT needs a void function; if the tick read fails, the base stays 0 and
  // only `us` is returned.
  static QuvRtcTick NowPlusUs(int64_t us) {
    QuvRtcTick now = 0;
    EXPECT_EQ(quvRtcGetCurrentNetworkTick(&now), 0);
    return now + uint64_t(us);
  }
  static QuvQonSsoToken Token(const char* text, QuvRtcTick expiry) {
    QuvQonSsoToken token{};
    snprintf(token.token, sizeof token.token, "%s", text);
    token.expiry = expiry;
    return token;
  }
  // The cache of kUser bound to kAccount ("alice") and holding a token valid for an hour.
  void SignedIn(QuvQonManager::UserData& data) {
    ASSERT_EQ(data.Init(kUser), 0);
    QuvQonFixedAccountInfo info = Record(kAccount, "alice");
    ASSERT_EQ(data.BindAccount(&info), 0);
    QuvQonSsoToken token = Token("sso-token-1", NowPlusUs(60 * kMinuteUs));
    QuvQonId id = Id("alice");
    ASSERT_EQ(data.StoreSsoToken(&token, &id), 0);
  }

  std::string File(const char* device_path) const { return root_.ReadFile(device_path); }
  // Uses lstat, so a symbolic link reports its own mode; 0 means the path could not be examined.
  unsigned Mode(const char* device_path) const {
    struct stat st {};
    if (lstat(root_.Path(device_path).c_str(), &st) != 0) return 0;
    return unsigned(st.st_mode);
  }

  quvtest::TempRoot root_;
  quvtest::LogCapture log_;
};

}  // namespace quvtest_qon
