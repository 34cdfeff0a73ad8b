/*
 * Exercises the user service end to end. Each test writes a registry image to a temporary root
 * with regwriter, starts the registry manager so the settings store reads that image, and
 * initialises the service; TearDown terminates it. The tests cover loading and sorted listing,
 * lookups of empty or unknown ids, string buffers and truncation, typed field widths, home paths,
 * and the start and stop cycle with a concurrent reader. They also cover saving through a
 * recording settings table. QuvUserServiceTestAccess reaches m_users and SaveUserRegistry
 * directly, to plant a guest and to trigger a save.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/quv_regmgr.h"
#include "core/quv_user_service.h"
#include "core/regmgr_format.h"
#include "core/settings_access.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"
#include "tools/regwriter.h"

// Puts a guest user into a guest slot.
class QuvUserServiceTestAccess {
 public:
  // guest_index counts within the guest section, so 1 means m_users[REGISTERED_SLOTS + 1]; only
  // the id is set, and the instance must already exist.
  static void SetGuest(int guest_index, int user_id) {
    QuvUserService::GetInstance()->m_users[QUV_USER_SERVICE_REGISTERED_SLOTS + guest_index].userId =
        user_id;
  }
  // Calls SaveUserRegistry directly, without taking m_mutex.
  static int32_t Save(int index) { return QuvUserService::GetInstance()->SaveUserRegistry(index); }
};

namespace {

// Keys of slots 0, 1 and 2: user id, name, account id, neighborhood.
constexpr uint32_t kSlot0[4] = {0x2A447CA1, 0x239D256C, 0x1AA7692D, 0xAB9D90EF};
// Each row must equal the row of kSlotKeys for the same slot, because the registry image is
// written under these keys and the service reads it through that table.
constexpr uint32_t kSlot1[4] = {0xAB9C21EE, 0x6BACC67D, 0x2A4578A1, 0xE9D25325};
constexpr uint32_t kSlot2[4] = {0xE9D1E224, 0x7A23F2A5, 0xAB9F25EE, 0x239F976D};

constexpr uint32_t kSlot3UserId = 0x239E266C;

// kUserA has the larger id although it sits in the lower slot, so a sorted list puts kUserB first.
constexpr int kUserA = 0x10000003;  // slot 0
constexpr int kUserB = 0x10000001;  // slot 1
// A guest-range id that has no slot at start; tests place it with SetGuest.
constexpr int kGuest = 0x20000002;

// The eight bytes of v in host order, the layout GetBin fills into the uint64_t account id.
std::string Bytes(uint64_t v) {
  return std::string(reinterpret_cast<const char*>(&v), 8);
}

class UserService : public ::testing::Test {
 protected:
  // The registry is written and its manager started before the service starts, since
  // initialisation reads the settings.
  void SetUp() override {
    Registry(7);
    ASSERT_EQ(quvUserServiceInitialize(nullptr), 0);
  }
  void TearDown() override { quvUserServiceTerminate(); }

  // Slot 0 gets all four keys, slot 1 only its id and name, slot 2 id 0 and slot 3 id -1, and
  // slots from 4 on get nothing; neighborhood_a is slot 0's neighborhood. A second call within a
  // test rewrites the image and restarts the manager, while the service keeps its loaded copy.
  void Registry(int neighborhood_a) {
    quvtools::RegImage image;
    image.entries = {
        quvtools::IntEntry(kSlot0[0], kUserA),
        quvtools::StrEntry(kSlot0[1], "Alice"),
        quvtools::BinEntry(kSlot0[2], Bytes(0x1122334455667788ULL)),
        quvtools::IntEntry(kSlot0[3], neighborhood_a),
        quvtools::IntEntry(kSlot1[0], kUserB),
        quvtools::StrEntry(kSlot1[1], "Bob"),
        quvtools::IntEntry(kSlot2[0], 0),      // a slot whose id reads as 0
        quvtools::IntEntry(kSlot3UserId, -1),  // a free slot
    };
    std::string error;
    ASSERT_TRUE(quvtools::WriteRegistry(root_.Path(quv::regmgr::kRegistryPath), image, &error))
        << error;
    ASSERT_EQ(quvRegMgrModuleStart(), 0);
  }

  quvtest::TempRoot root_;
  quvtest::LogCapture log_;
};

TEST_F(UserService, LoadsRegisteredUsersAndListsThemSorted) {
  QuvUserServiceRegisteredUserIdList list;
  ASSERT_EQ(quvUserServiceGetRegisteredUserIdList(&list), 0);
  // kUserB comes first because the ids are sorted rather than kept in slot order; slot 2's 0 and
  // slot 3's -1 are left out.
  EXPECT_EQ(list.userId[0], kUserB);
  EXPECT_EQ(list.userId[1], kUserA);
  for (int i = 2; i < QUV_USER_SERVICE_MAX_USERS; ++i) EXPECT_EQ(list.userId[i], -1) << i;
  EXPECT_EQ(quvUserServiceGetRegisteredUserIdList(nullptr),
            QUV_USER_SERVICE_ERROR_INVALID_ARGUMENT);

  // Slots without keys report their failed read; the load as a whole reports the last one.
  EXPECT_TRUE(log_.Contains("LoadUserRegistry: 0x800d0105\n"));
  EXPECT_TRUE(log_.Contains("LoadUserInfoFromRegistry: 0x800d0105\n"));

  // 17 is the name's minimum buffer; anything smaller is refused even for a short name.
  char name[17];
  ASSERT_EQ(quvUserServiceGetUserName(kUserA, name, sizeof name), 0);
  EXPECT_STREQ(name, "Alice");
  uint64_t account = 0;
  ASSERT_EQ(quvUserServiceGetQonAccountId(kUserA, &account), 0);
  EXPECT_EQ(account, 0x1122334455667788ULL);
  // Slot 1 has no account key, so its account stays 0.
  ASSERT_EQ(quvUserServiceGetQonAccountId(kUserB, &account), 0);
  EXPECT_EQ(account, 0u);
  int neighborhood = 0;
  ASSERT_EQ(
      quvUserServiceGetUserInfoInt32(kUserA, QUV_USER_SERVICE_INFO_NEIGHBORHOOD, &neighborhood), 0);
  EXPECT_EQ(neighborhood, 7);

  // Int32 reads of a registered user refresh the neighborhood from the settings.
  Registry(9);
  ASSERT_EQ(
      quvUserServiceGetUserInfoInt32(kUserA, QUV_USER_SERVICE_INFO_NEIGHBORHOOD, &neighborhood), 0);
  EXPECT_EQ(neighborhood, 9);
}

TEST_F(UserService, LookupsNeverMatchEmptySlots) {
  // Slot 2 holds id 0, the others -1: neither is a user.
  for (int id : {0, -1, 0x0FFFFFFF, 0x30000000, 0x10000002, kGuest}) {
    char name[17];
    int value = 0;
    EXPECT_EQ(quvUserServiceGetUserName(id, name, sizeof name), QUV_USER_SERVICE_ERROR_NO_SUCH_USER)
        << id;
    // Type 6 is a valid int32 type, so the failure comes from the user lookup alone.
    EXPECT_EQ(quvUserServiceSetUserInfoInt32(id, 6, 1), QUV_USER_SERVICE_ERROR_NO_SUCH_USER) << id;
    EXPECT_EQ(quvUserServiceGetUserInfoInt32(id, 6, &value), QUV_USER_SERVICE_ERROR_NO_SUCH_USER);
  }
  int user = 12345;
  EXPECT_EQ(quvUserServiceGetUserIdByQonAccountId(0x999, &user),
            QUV_USER_SERVICE_ERROR_NO_SUCH_USER);
  // A failed lookup leaves *userId untouched.
  EXPECT_EQ(user, 12345);
  // Every empty slot holds account id 0; once no user has it, nobody answers to it.
  ASSERT_EQ(quvUserServiceSetQonAccountId(kUserB, 0x42), 0);
  EXPECT_EQ(quvUserServiceGetUserIdByQonAccountId(0, &user), QUV_USER_SERVICE_ERROR_NO_SUCH_USER);
  EXPECT_EQ(user, 12345);
  EXPECT_EQ(quvUserServiceGetUserIdByQonAccountId(0, nullptr),
            QUV_USER_SERVICE_ERROR_INVALID_ARGUMENT);
}

TEST_F(UserService, AccountLookupReachesGuestsAfterRegisteredUsers) {
  // Guest index 1, the second guest slot.
  QuvUserServiceTestAccess::SetGuest(1, kGuest);
  ASSERT_EQ(quvUserServiceSetQonAccountId(kGuest, 0xABCDEF), 0);
  int user = 0;
  ASSERT_EQ(quvUserServiceGetUserIdByQonAccountId(0xABCDEF, &user), 0);
  EXPECT_EQ(user, kGuest);
  // kUserA is found by the account id loaded from slot 0's binary key.
  ASSERT_EQ(quvUserServiceGetUserIdByQonAccountId(0x1122334455667788ULL, &user), 0);
  EXPECT_EQ(user, kUserA);
  // A registered user with the same account id is found first.
  ASSERT_EQ(quvUserServiceSetQonAccountId(kUserB, 0xABCDEF), 0);
  ASSERT_EQ(quvUserServiceGetUserIdByQonAccountId(0xABCDEF, &user), 0);
  EXPECT_EQ(user, kUserB);

  QuvUserServiceRegisteredUserIdList list;
  ASSERT_EQ(quvUserServiceGetRegisteredUserIdList(&list), 0);
  // The guest's id sorts after both registered ids, and the invalid id follows.
  EXPECT_EQ(list.userId[2], kGuest);
  EXPECT_EQ(list.userId[3], -1);
  // Guest values are read as stored: no refresh from the settings.
  ASSERT_EQ(quvUserServiceSetUserInfoInt32(kGuest, QUV_USER_SERVICE_INFO_NEIGHBORHOOD, 4), 0);
  int neighborhood = 0;
  ASSERT_EQ(
      quvUserServiceGetUserInfoInt32(kGuest, QUV_USER_SERVICE_INFO_NEIGHBORHOOD, &neighborhood), 0);
  EXPECT_EQ(neighborhood, 4);
  // 1 is the index within the guest section, not within m_users.
  EXPECT_EQ(QuvUserService::GetInstance()->GetIndexByUserId(kGuest, true), 1);
  EXPECT_EQ(QuvUserService::GetInstance()->GetIndexByUserId(kGuest, false),
            QUV_USER_SERVICE_ERROR_NO_SUCH_USER);
  EXPECT_EQ(QuvUserService::GetInstance()->GetIndexByUserId(kUserB, false), 1);
}

TEST_F(UserService, StringsAndTheirBuffers) {
  // min_buffer is the smallest buffer GetUserInfoString accepts, and max_length is the number of
  // characters kept after storing an 80-character value; the login id keeps 64 characters yet
  // accepts a 64-byte buffer.
  struct Case {
    QuvUserServiceInfoType type;
    unsigned min_buffer;
    size_t max_length;  // characters kept
  } cases[] = {
      {QUV_USER_SERVICE_INFO_USER_NAME, 17, 16},
      {QUV_USER_SERVICE_INFO_PASSCODE, 16, 15},
      {QUV_USER_SERVICE_INFO_ACCOUNT_REMARKS, 32, 31},
      {QUV_USER_SERVICE_INFO_QON_LOGIN_ID, 64, 64},
  };
  const std::string long_text(80, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_EQ(quvUserServiceSetUserInfoString(kUserB, c.type, long_text.c_str()), 0);
    // One byte below the minimum is refused, even though the buffer has room for part of the
    // value.
    std::vector<char> small(c.min_buffer - 1, '#');
    EXPECT_EQ(quvUserServiceGetUserInfoString(kUserB, c.type, small.data(), unsigned(small.size())),
              QUV_USER_SERVICE_ERROR_BUFFER_TOO_SMALL);
    std::vector<char> buf(c.min_buffer + 8, '#');
    ASSERT_EQ(quvUserServiceGetUserInfoString(kUserB, c.type, buf.data(), unsigned(buf.size())), 0);
    EXPECT_EQ(std::string(buf.data()), long_text.substr(0, c.max_length));
    // Every byte past the text, up to the end of the buffer, is zero rather than the '#' it
    // started with.
    for (size_t i = c.max_length; i < buf.size(); ++i) ASSERT_EQ(buf[i], '\0') << i;
    // A buffer of exactly the minimum keeps one character less than it holds.
    std::vector<char> exact(c.min_buffer, '#');
    ASSERT_EQ(quvUserServiceGetUserInfoString(kUserB, c.type, exact.data(), c.min_buffer), 0);
    EXPECT_EQ(std::strlen(exact.data()), std::min<size_t>(c.max_length, c.min_buffer - 1));
  }
  char buf[80];
  // Type 3 is a 64-bit type, not a string type.
  EXPECT_EQ(quvUserServiceGetUserInfoString(kUserB, 3, buf, sizeof buf),
            QUV_USER_SERVICE_ERROR_INVALID_ARGUMENT);
  // 258 is the neighborhood, an int32 type, so the string setter refuses it.
  EXPECT_EQ(quvUserServiceSetUserInfoString(kUserB, 258, "x"),
            QUV_USER_SERVICE_ERROR_INVALID_ARGUMENT);
  // The pointer is tested before the user is looked up.
  EXPECT_EQ(quvUserServiceGetUserName(0x10000009, nullptr, 17),
            QUV_USER_SERVICE_ERROR_INVALID_ARGUMENT);
  // A null value for the setter is refused the same way.
  EXPECT_EQ(quvUserServiceSetPasscode(kUserB, nullptr), QUV_USER_SERVICE_ERROR_INVALID_ARGUMENT);
  ASSERT_EQ(quvUserServiceSetPasscode(kUserB, "1234"), 0);
  ASSERT_EQ(quvUserServiceGetPasscode(kUserB, buf, 16), 0);
  EXPECT_STREQ(buf, "1234");
  ASSERT_EQ(quvUserServiceSetAccountRemarks(kUserB, "note"), 0);
  ASSERT_EQ(quvUserServiceGetAccountRemarks(kUserB, buf, 32), 0);
  EXPECT_STREQ(buf, "note");
  ASSERT_EQ(quvUserServiceSetQonLoginId(kUserB, "bob@example.com"), 0);
  ASSERT_EQ(quvUserServiceGetQonLoginId(kUserB, buf, 64), 0);
  EXPECT_STREQ(buf, "bob@example.com");
  ASSERT_EQ(quvUserServiceSetUserName(kUserB, "Robert"), 0);
  ASSERT_EQ(quvUserServiceGetUserName(kUserB, buf, 17), 0);
  EXPECT_STREQ(buf, "Robert");
}

TEST_F(UserService, TypedValuesAndTheirWidths) {
  int out = 0;
  // Auto-login is refused for an existing user; the next two checks show that an unknown user
  // fails the user lookup first and that a null pointer fails before either.
  EXPECT_EQ(quvUserServiceGetAutoLoginEnabled(kUserA, &out), QUV_USER_SERVICE_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(quvUserServiceSetAutoLoginEnabled(kUserA, 1), QUV_USER_SERVICE_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(quvUserServiceGetAutoLoginEnabled(0x10000009, &out),
            QUV_USER_SERVICE_ERROR_NO_SUCH_USER);
  EXPECT_EQ(quvUserServiceGetAutoLoginEnabled(kUserA, nullptr),
            QUV_USER_SERVICE_ERROR_INVALID_ARGUMENT);

  // Every int32 value is its own field.
  std::vector<QuvUserServiceInfoType> types = {6, 258, 259, 512, 514, 515, 516};
  for (QuvUserServiceInfoType t = 768; t <= 790; ++t) types.push_back(t);
  for (QuvUserServiceInfoType t = 1024; t <= 1027; ++t) types.push_back(t);
  for (QuvUserServiceInfoType t = 1280; t <= 1284; ++t) types.push_back(t);
  for (QuvUserServiceInfoType t : types)
    ASSERT_EQ(quvUserServiceSetUserInfoInt32(kUserB, t, int(t) * 3), 0) << t;
  for (QuvUserServiceInfoType t : types) {
    ASSERT_EQ(quvUserServiceGetUserInfoInt32(kUserB, t, &out), 0) << t;
    // 258 is read afresh from the settings, which hold none for this user.
    EXPECT_EQ(out, t == QUV_USER_SERVICE_INFO_NEIGHBORHOOD ? 0 : int(t) * 3) << t;
  }
  // 0 and 256 have no field, 3 and 513 are 64-bit types only, and 791, 1028, 1285 and 517 each lie
  // one past a range.
  for (QuvUserServiceInfoType t : {0u, 3u, 256u, 513u, 791u, 1028u, 1285u, 517u}) {
    EXPECT_EQ(quvUserServiceGetUserInfoInt32(kUserB, t, &out),
              QUV_USER_SERVICE_ERROR_INVALID_ARGUMENT)
        << t;
  }

  // 64-bit values: 3, 4 and 5 hold 32 bits; 513 is the int32 value, sign-extended.
  uint64_t wide = 0;
  ASSERT_EQ(quvUserServiceSetUserInfoUInt64(kUserB, 3, 0x123456789ULL), 0);
  ASSERT_EQ(quvUserServiceGetUserInfoUInt64(kUserB, 3, &wide), 0);
  // Only the low 32 bits of 0x123456789 survive.
  EXPECT_EQ(wide, 0x23456789ULL);
  ASSERT_EQ(quvUserServiceSetUserInfoUInt64(kUserB, 4, 0xFFFFFFFFFFFFFFFFULL), 0);
  ASSERT_EQ(quvUserServiceGetUserInfoUInt64(kUserB, 4, &wide), 0);
  EXPECT_EQ(wide, 0xFFFFFFFFULL);
  ASSERT_EQ(quvUserServiceSetUserInfoUInt64(kUserB, 5, 7), 0);
  ASSERT_EQ(quvUserServiceGetUserInfoUInt64(kUserB, 5, &wide), 0);
  EXPECT_EQ(wide, 7u);
  ASSERT_EQ(quvUserServiceSetUserInfoUInt64(kUserB, 513, 0xFFFFFFFFULL), 0);
  ASSERT_EQ(quvUserServiceGetUserInfoUInt64(kUserB, 513, &wide), 0);
  // 0xFFFFFFFF is stored as the int32 -1 and read back sign-extended.
  EXPECT_EQ(wide, 0xFFFFFFFFFFFFFFFFULL);
  ASSERT_EQ(quvUserServiceSetQonAccountId(kUserB, 0x8000000000000001ULL), 0);
  ASSERT_EQ(quvUserServiceGetQonAccountId(kUserB, &wide), 0);
  EXPECT_EQ(wide, 0x8000000000000001ULL);
  // 6 and 512 are int32 types, so the 64-bit calls refuse them.
  EXPECT_EQ(quvUserServiceGetUserInfoUInt64(kUserB, 6, &wide),
            QUV_USER_SERVICE_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quvUserServiceSetUserInfoUInt64(kUserB, 512, 1),
            QUV_USER_SERVICE_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quvUserServiceGetUserInfoUInt64(kUserB, 3, nullptr),
            QUV_USER_SERVICE_ERROR_INVALID_ARGUMENT);
}

TEST_F(UserService, HomeDirectories) {
  struct Case {
    int32_t (*get)(int, char*, unsigned);
    const char* path;
  } cases[] = {
      {quvUserServiceGetHomeDirectory, "/user/home/10000001"},
      {quvUserServiceGetSecureHomeDirectory, "/system_data/priv/home/10000001"},
  };
  for (const Case& c : cases) {
    // The path plus its terminator: 20 bytes for the plain root and 32 for the secure one.
    unsigned needed = unsigned(std::strlen(c.path)) + 1;
    char buf[64];
    ASSERT_EQ(c.get(kUserB, buf, needed), 0);
    EXPECT_STREQ(buf, c.path);
    std::memset(buf, '#', sizeof buf);
    // One byte short fails and leaves an empty string rather than a cut path.
    EXPECT_EQ(c.get(kUserB, buf, needed - 1), QUV_USER_SERVICE_ERROR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(buf, "");
    // 12 bytes is too small for either path.
    EXPECT_EQ(c.get(kUserB, buf, 12), QUV_USER_SERVICE_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(c.get(kUserB, nullptr, 64), QUV_USER_SERVICE_ERROR_INVALID_ARGUMENT);
  }
  // The path does not depend on the user existing.
  char buf[32];
  ASSERT_EQ(quvUserServiceGetHomeDirectory(0x2000abcd, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/user/home/2000abcd");
}

TEST_F(UserService, LifeCycle) {
  EXPECT_EQ(quvUserServiceInitialize(nullptr), QUV_USER_SERVICE_ERROR_ALREADY_INITIALIZED);
  QuvUserService* service = QuvUserService::GetInstance();
  ASSERT_NE(service, nullptr);
  // A slot whose id key is missing holds 0, not -1: only slot 3 (-1 in the settings) is free.
  EXPECT_EQ(service->GetRegisteredHomeUserNum(), 15);
  // Slot 3, holding -1, is the only free slot.
  EXPECT_EQ(service->FindUnusedHomeIndex(), 3);
  EXPECT_EQ(service->IsAutoLoginKeyAvailable(), 0);
  EXPECT_EQ(quvUserServiceTerminate(), 0);
  EXPECT_EQ(QuvUserService::GetInstance(), nullptr);
  // A second terminate finds no instance.
  EXPECT_EQ(quvUserServiceTerminate(), QUV_USER_SERVICE_ERROR_NOT_INITIALIZED);

  char buf[64];
  int value = 0;
  uint64_t wide = 0;
  QuvUserServiceRegisteredUserIdList list;
  const int32_t none = QUV_USER_SERVICE_ERROR_NOT_INITIALIZED;
  // With no instance, every entry point below answers NOT_INITIALIZED instead of touching the
  // service.
  EXPECT_EQ(quvUserServiceGetRegisteredUserIdList(&list), none);
  EXPECT_EQ(quvUserServiceGetUserName(kUserA, buf, sizeof buf), none);
  EXPECT_EQ(quvUserServiceSetUserName(kUserA, "x"), none);
  EXPECT_EQ(quvUserServiceGetUserInfoInt32(kUserA, 6, &value), none);
  EXPECT_EQ(quvUserServiceSetUserInfoInt32(kUserA, 6, 1), none);
  EXPECT_EQ(quvUserServiceGetUserInfoUInt64(kUserA, 3, &wide), none);
  EXPECT_EQ(quvUserServiceSetUserInfoUInt64(kUserA, 3, 1), none);
  EXPECT_EQ(quvUserServiceGetUserIdByQonAccountId(1, &value), none);
  EXPECT_EQ(quvUserServiceGetHomeDirectory(kUserA, buf, sizeof buf), none);
  EXPECT_EQ(quvUserServiceGetSecureHomeDirectory(kUserA, buf, sizeof buf), none);
  // The guest test needs no service.
  EXPECT_EQ(quvUserServiceIsGuestUser(0x20000000), 1);
  EXPECT_EQ(quvUserServiceIsGuestUser(0x2FFFFFFF), 1);
  EXPECT_EQ(quvUserServiceIsGuestUser(0x30000000), 0);
  EXPECT_EQ(quvUserServiceIsGuestUser(0x1FFFFFFF), 0);
  EXPECT_EQ(quvUserServiceIsGuestUser(-1), 0);

  // A fresh start reads the settings again.
  ASSERT_EQ(quvUserServiceInitialize(nullptr), 0);
  ASSERT_EQ(quvUserServiceGetUserName(kUserA, buf, 17), 0);
  EXPECT_STREQ(buf, "Alice");
}

// The daemon's shut-down terminates the service while the discovery thread, which runs on,
// may be reading the user list for a wake request: a call either finds the service whole or
// answers NOT_INITIALIZED, never touches a deleted one.
TEST_F(UserService, TerminateWaitsForCallsInProgress) {
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  // The reader loops on the list call while the main thread stops and restarts the service 3000
  // times; any other error, or a list without kUserB first, counts as unexpected.
  std::thread reader([&] {
    QuvUserServiceRegisteredUserIdList list;
    while (!stop.load()) {
      int32_t rc = quvUserServiceGetRegisteredUserIdList(&list);
      if (rc != 0 && rc != QUV_USER_SERVICE_ERROR_NOT_INITIALIZED) ++unexpected;
      // A successful call must see a fully loaded table, in which kUserB is the lowest registered
      // id.
      if (rc == 0 && list.userId[0] != kUserB) ++unexpected;
    }
  });
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(quvUserServiceTerminate(), 0);
    ASSERT_EQ(quvUserServiceInitialize(nullptr), 0);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(unexpected.load(), 0);
}

// Stores are refused by the read-only registry; a registry that records them sees the slot's
// four keys written in order and read back, and a guest slot written to key 0.
struct StoreLog {
  // Each store or read appends one line naming its key, so the test can compare the order of
  // calls.
  static inline std::vector<std::string> calls;
};
int LogSetInt(uint32_t key, int32_t value) {
  StoreLog::calls.push_back("int " + std::to_string(key) + "=" + std::to_string(value));
  return 0;
}
int LogSetStr(uint32_t key, const char* value, int32_t length) {
  StoreLog::calls.push_back("str " + std::to_string(key) + "=" + std::string(value) + "/" +
                            std::to_string(length));
  return 0;
}
int LogSetBin(uint32_t key, const void*, int32_t length) {
  StoreLog::calls.push_back("bin " + std::to_string(key) + "/" + std::to_string(length));
  return 0;
}
int LogGetInt(uint32_t key, int32_t*) {
  StoreLog::calls.push_back("get " + std::to_string(key));
  // Every read fails, so DumpUserRegistry's read-back only leaves log lines.
  return int(0x800D0105);
}
int LogGetStr(uint32_t key, char*, int32_t) { return LogGetInt(key, nullptr); }
int LogGetBin(uint32_t key, void*, int32_t) { return LogGetInt(key, nullptr); }

TEST_F(UserService, SaveWritesTheSlotsKeysAndTheReadOnlyRegistryRefusesThem) {
  // Against the read-only registry, Save returns the neighborhood store's refusal, since that is
  // its last write.
  EXPECT_EQ(QuvUserServiceTestAccess::Save(0), int32_t(0x800D0219));
  EXPECT_EQ(QuvUserServiceTestAccess::Save(-1), QUV_USER_SERVICE_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(QuvUserServiceTestAccess::Save(QUV_USER_SERVICE_MAX_USERS),
            QUV_USER_SERVICE_ERROR_INVALID_ARGUMENT);

  // While this table is installed, reads and writes both go to the logging functions.
  static const quv::settings_access::Ops ops = {LogGetInt, LogGetStr, LogGetBin, LogSetInt,
                                                 LogSetStr, LogSetBin};
  quv::settings_access::Install(&ops);
  StoreLog::calls.clear();
  EXPECT_EQ(QuvUserServiceTestAccess::Save(0), 0);
  auto k = [](uint32_t key) { return std::to_string(key); };
  // Four stores in field order, then DumpUserRegistry's four reads; the name is stored with its
  // full 17-byte field length and the account as 8 bytes.
  EXPECT_EQ(StoreLog::calls,
            (std::vector<std::string>{"int " + k(kSlot0[0]) + "=" + std::to_string(kUserA),
                                      "str " + k(kSlot0[1]) + "=Alice/17",
                                      "bin " + k(kSlot0[2]) + "/8",
                                      "int " + k(kSlot0[3]) + "=7", "get " + k(kSlot0[0]),
                                      "get " + k(kSlot0[1]), "get " + k(kSlot0[2]),
                                      "get " + k(kSlot0[3])}));
  StoreLog::calls.clear();
  // The first guest index has no table row, so KeysOfSlot gives every key as 0.
  EXPECT_EQ(QuvUserServiceTestAccess::Save(QUV_USER_SERVICE_REGISTERED_SLOTS), 0);
  // A guest save still makes four stores and four reads.
  ASSERT_EQ(StoreLog::calls.size(), 8u);
  for (const std::string& call : StoreLog::calls)
    EXPECT_NE(call.find(" 0"), std::string::npos) << call;  // every key is 0
  quv::settings_access::Install(nullptr);
}

}  // namespace
