// The local user service: the console's local users in memory, sixteen registered-user slots
// loaded from the settings at start and four guest slots, each a fixed record of the user's id,
// name, online account id, login id and a set of numbered values. Changes are kept in memory
// only. A singleton class behind the quvUserService* function interface; the daemon creates it
// at the init of its "UserService" module and deletes it at the term.
#pragma once


#include <cstddef>
#include <cstdint>

#include "mox/thread.h"

// Result codes of the user service.
inline constexpr int32_t QUV_USER_SERVICE_ERROR_NOT_INITIALIZED = int32_t(0x80960002);
inline constexpr int32_t QUV_USER_SERVICE_ERROR_ALREADY_INITIALIZED = int32_t(0x80960003);
inline constexpr int32_t QUV_USER_SERVICE_ERROR_CREATE = int32_t(0x80960004);
inline constexpr int32_t QUV_USER_SERVICE_ERROR_INVALID_ARGUMENT = int32_t(0x80960005);
inline constexpr int32_t QUV_USER_SERVICE_ERROR_NOT_AVAILABLE = int32_t(0x80960006);
inline constexpr int32_t QUV_USER_SERVICE_ERROR_BUFFER_TOO_SMALL = int32_t(0x8096000A);
inline constexpr int32_t QUV_USER_SERVICE_ERROR_NO_FREE_SLOT = int32_t(0x80960102);
inline constexpr int32_t QUV_USER_SERVICE_ERROR_NO_SUCH_USER = int32_t(0x80960105);

// User ids: registered users, guest users, and the mark of a free slot.
inline constexpr int32_t QUV_USER_SERVICE_REGISTERED_FIRST = 0x10000000;
inline constexpr int32_t QUV_USER_SERVICE_REGISTERED_LAST = 0x1FFFFFFF;
inline constexpr int32_t QUV_USER_SERVICE_GUEST_FIRST = 0x20000000;
inline constexpr int32_t QUV_USER_SERVICE_GUEST_LAST = 0x2FFFFFFF;
inline constexpr int32_t QUV_USER_SERVICE_INVALID_USER_ID = -1;

inline constexpr int QUV_USER_SERVICE_REGISTERED_SLOTS = 16;
inline constexpr int QUV_USER_SERVICE_GUEST_SLOTS = 4;
inline constexpr int QUV_USER_SERVICE_MAX_USERS = 20;

// Selects one value of a user.
using QuvUserServiceInfoType = uint32_t;
inline constexpr QuvUserServiceInfoType QUV_USER_SERVICE_INFO_USER_NAME = 0;
inline constexpr QuvUserServiceInfoType QUV_USER_SERVICE_INFO_PASSCODE = 1;
inline constexpr QuvUserServiceInfoType QUV_USER_SERVICE_INFO_AUTO_LOGIN_ENABLED = 2;
inline constexpr QuvUserServiceInfoType QUV_USER_SERVICE_INFO_ACCOUNT_REMARKS = 7;
inline constexpr QuvUserServiceInfoType QUV_USER_SERVICE_INFO_QON_ACCOUNT_ID = 256;
inline constexpr QuvUserServiceInfoType QUV_USER_SERVICE_INFO_QON_LOGIN_ID = 257;
inline constexpr QuvUserServiceInfoType QUV_USER_SERVICE_INFO_NEIGHBORHOOD = 258;

struct QuvUserServiceUserInfo {
  int32_t userId;  // -1: free slot
  char userName[17];
  int32_t autoLoginEnabled;
  uint32_t value3;
  uint32_t value4;
  int32_t value512;
  int32_t value513;
  int32_t value514[3];  // 514..516
  uint32_t value5;
  int32_t value768[23];  // 768..790
  int32_t value1024[4];  // 1024..1027
  int32_t value1280[5];  // 1280..1284
  char passcode[16];
  int32_t neighborhood;
  int32_t value259;
  int32_t value6;
  char accountRemarks[32];
  uint64_t qonAccountId;
  char qonLoginId[65];
};

struct QuvUserServiceRegisteredUserIdList {
  int32_t userId[QUV_USER_SERVICE_MAX_USERS];  // sorted, then -1
};
static_assert(sizeof(QuvUserServiceRegisteredUserIdList) == 80);

class QuvUserService {
 public:
  static QuvUserService* GetInstance();

  int32_t GetRegisteredUserIdList(QuvUserServiceRegisteredUserIdList* list);
  int32_t GetUserInfoString(int userId, QuvUserServiceInfoType type, char* buf, unsigned size);
  int32_t SetUserInfoString(int userId, QuvUserServiceInfoType type, const char* value);
  int32_t GetUserInfoUInt64(int userId, QuvUserServiceInfoType type, uint64_t* out);
  int32_t SetUserInfoUInt64(int userId, QuvUserServiceInfoType type, uint64_t value);
  int32_t GetUserInfoInt32(int userId, QuvUserServiceInfoType type, int* out);
  int32_t SetUserInfoInt32(int userId, QuvUserServiceInfoType type, int value);
  int32_t GetUserIdByQonAccountId(uint64_t accountId, int* userId);

  // The first registered slot that is free, else QUV_USER_SERVICE_ERROR_NO_FREE_SLOT.
  int FindUnusedHomeIndex();
  // The slot index among the guest or the registered slots, else NO_SUCH_USER.
  int GetIndexByUserId(int userId, bool guest);
  int GetRegisteredHomeUserNum();
  static int32_t GetHomeDirectory(int userId, char* buf, unsigned size);
  static int32_t GetSecureHomeDirectory(int userId, char* buf, unsigned size);
  int32_t InitWithRegistry(int index, bool guest);
  int32_t IsAutoLoginKeyAvailable();

 private:
  friend int32_t quvUserServiceInitialize(const void* param);
  // Tests put guest users in place, which nothing in the daemon does.
  friend class QuvUserServiceTestAccess;
  friend int32_t quvUserServiceTerminate();

  QuvUserService();
  ~QuvUserService();
  QuvUserService(const QuvUserService&) = delete;
  QuvUserService& operator=(const QuvUserService&) = delete;

  static int32_t _GetUserInfoString(const QuvUserServiceUserInfo& info, QuvUserServiceInfoType type,
                                    char* buf, unsigned size);
  static int32_t _SetUserInfoString(QuvUserServiceUserInfo& info, QuvUserServiceInfoType type,
                                    const char* value);
  static int32_t _GetUserInfoUInt64(const QuvUserServiceUserInfo& info, QuvUserServiceInfoType type,
                                    uint64_t* out);
  static int32_t _SetUserInfoUInt64(QuvUserServiceUserInfo& info, QuvUserServiceInfoType type,
                                    uint64_t value);
  static int32_t _GetUserInfoInt32(const QuvUserServiceUserInfo& info, QuvUserServiceInfoType type,
                                   int* out);
  static int32_t _SetUserInfoInt32(QuvUserServiceUserInfo& info, QuvUserServiceInfoType type,
                                   int value);

  int32_t LoadUserInfoFromRegistry();
  int32_t LoadUserRegistry(int index);
  void UpdateNeighborhoodRegistry(int index);
  // Writes slot `index` to its keys (a guest slot to key 0), then reads them back; the result of
  // the last store. The registry is read-only, so this answers its refusal.
  int32_t SaveUserRegistry(int index);
  // Reads slot `index`'s four keys into a scratch record; the result of the last read.
  int32_t DumpUserRegistry(int index);
  // The slot of a user, or -1.
  int FindSlot(int userId);
  // Runs `fn(slot)` for the user's slot under the lock; NO_SUCH_USER when there is none.
  template <typename F>
  int32_t WithUser(int userId, F&& fn);

  static QuvUserService* s_instance;

  // Recursive: the service's own operations may nest.
  mox::thread::RMutex m_mutex{"QuvUserService"};
  QuvUserServiceUserInfo m_users[QUV_USER_SERVICE_MAX_USERS];
};

int32_t quvUserServiceInitialize(const void* param);
int32_t quvUserServiceTerminate();
int32_t quvUserServiceGetRegisteredUserIdList(QuvUserServiceRegisteredUserIdList* list);
int32_t quvUserServiceGetUserInfoString(int userId, QuvUserServiceInfoType type, char* buf,
                                        unsigned size);
int32_t quvUserServiceSetUserInfoString(int userId, QuvUserServiceInfoType type, const char* value);
int32_t quvUserServiceGetUserInfoUInt64(int userId, QuvUserServiceInfoType type, uint64_t* out);
int32_t quvUserServiceSetUserInfoUInt64(int userId, QuvUserServiceInfoType type, uint64_t value);
int32_t quvUserServiceGetUserInfoInt32(int userId, QuvUserServiceInfoType type, int* out);
int32_t quvUserServiceSetUserInfoInt32(int userId, QuvUserServiceInfoType type, int value);

int32_t quvUserServiceGetUserName(int userId, char* buf, unsigned size);
int32_t quvUserServiceSetUserName(int userId, const char* value);
int32_t quvUserServiceGetPasscode(int userId, char* buf, unsigned size);
int32_t quvUserServiceSetPasscode(int userId, const char* value);
int32_t quvUserServiceGetAccountRemarks(int userId, char* buf, unsigned size);
int32_t quvUserServiceSetAccountRemarks(int userId, const char* value);
int32_t quvUserServiceGetQonLoginId(int userId, char* buf, unsigned size);
int32_t quvUserServiceSetQonLoginId(int userId, const char* value);
int32_t quvUserServiceGetAutoLoginEnabled(int userId, int* out);
int32_t quvUserServiceSetAutoLoginEnabled(int userId, int value);
int32_t quvUserServiceGetQonAccountId(int userId, uint64_t* out);
int32_t quvUserServiceSetQonAccountId(int userId, uint64_t value);

// "/user/home/<id as 8 hex digits>" and "/system_data/priv/home/<id>": 0, or
// BUFFER_TOO_SMALL with an empty text when the path does not fit.
int32_t quvUserServiceGetHomeDirectory(int userId, char* buf, unsigned size);
int32_t quvUserServiceGetSecureHomeDirectory(int userId, char* buf, unsigned size);
int32_t quvUserServiceGetUserIdByQonAccountId(uint64_t accountId, int* userId);
// 1 for an id in the guest range, else 0; needs no instance.
int quvUserServiceIsGuestUser(int userId);
