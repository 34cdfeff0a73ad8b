/*
 * Keeps an in-memory table of user records, with registered slots first and guest slots after
 * them, and serves typed reads and writes of their fields by user id. At start the table is filled
 * from a settings store, where each registered slot has four keys. Callers reach it through the
 * quvUserService* C functions, which hold g_instanceLock shared around each call, while the member
 * methods take m_mutex around every access to m_users. Initialisation creates the single instance,
 * publishes it and loads each registered slot; termination unpublishes and deletes it under the
 * exclusive lock. A field access goes from user id to slot through FindSlot, then from info type
 * to storage through FindStringField, FindInt32Field or a switch on the 64-bit types.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "core/quv_user_service.h"
#include "core/settings_access.h"
#include "platform/log.h"

namespace {

// Settings keys of each registered slot.
struct SlotKeys {
  uint32_t user_id;       // integer
  uint32_t user_name;     // string, 17 bytes
  uint32_t account_id;    // binary, 8 bytes
  uint32_t neighborhood;  // integer
};
// One row per registered slot, indexed by slot number; LoadUserRegistry,
// UpdateNeighborhoodRegistry and KeysOfSlot read it, and each row's values are used only as opaque
// settings keys.
constexpr SlotKeys kSlotKeys[QUV_USER_SERVICE_REGISTERED_SLOTS] = {
    {0x2A447CA1, 0x239D256C, 0x1AA7692D, 0xAB9D90EF},
    {0xAB9C21EE, 0x6BACC67D, 0x2A4578A1, 0xE9D25325},
    {0xE9D1E224, 0x7A23F2A5, 0xAB9F25EE, 0x239F976D},
    {0x239E266C, 0x276D51E3, 0xE9D0E624, 0x6BAE747C},
    {0x6BA9C57D, 0xE4A01F27, 0x2399226C, 0x7A2540A4},
    {0x7A24F1A5, 0x20E92FC4, 0x6BA8C17D, 0x276BE3E2},
    {0x276852E3, 0xC3FBA3F0, 0x7A27F5A5, 0xE4A2AD26},
    {0xE4A31C27, 0x1AA7EC53, 0x276956E3, 0x20EB9DC5},
    {0x20E42CC4, 0x546B261D, 0xE4AC1827, 0xC3F511F1},
    {0xC3F4A0F0, 0x1AAE6E2D, 0x20E528C4, 0x1AA95E52},
    {0x1AAAEF53, 0x2A4E7FA1, 0xC3F7A4F0, 0x5469941C},
    {0x5468251D, 0xAB9622EE, 0x1AABEB53, 0x1AACDC2C},
    {0x1AAB6D2D, 0xE9DFE124, 0x546F211D, 0x2A48CDA0},
    {0x2A497CA1, 0x2390256C, 0x1AAA692D, 0xAB9090EF},
    {0xAB9321EE, 0x6BA3C67D, 0x2A4A78A1, 0xE9DD5325},
    {0xE9DCE224, 0x7A2EF2A5, 0xAB9225EE, 0x2392976D},
};

// Roots of the two folders HomePath builds; the user id is appended after a slash as eight hex
// digits.
constexpr char kHomeRoot[] = "/user/home";
constexpr char kSecureHomeRoot[] = "/system_data/priv/home";
constexpr unsigned kLoginIdBuffer = 64;  // what a caller's login-id buffer must hold

// FindSlot, GetIndexByUserId, the account lookup and the id list all test these ranges before
// trusting a slot's id, so a slot's id only counts when it falls in one of them.
bool IsRegisteredId(int id) {
  return id >= QUV_USER_SERVICE_REGISTERED_FIRST && id <= QUV_USER_SERVICE_REGISTERED_LAST;
}
bool IsGuestId(int id) {
  return id >= QUV_USER_SERVICE_GUEST_FIRST && id <= QUV_USER_SERVICE_GUEST_LAST;
}
bool IsUserId(int id) {
  return IsRegisteredId(id) || IsGuestId(id);
}

// A string field of a record and the smallest buffer a reader must bring.
struct StringField {
  char* data;
  size_t size;
  // The reader's minimum buffer, which equals the field's size for every type except the login id,
  // where it is kLoginIdBuffer.
  unsigned min_buffer;
};

// Maps a string info type to its field in info and returns false for any other type, which callers
// turn into INVALID_ARGUMENT. The record is taken non-const so the same lookup serves both the
// setter and the getter, which casts its const away.
bool FindStringField(QuvUserServiceUserInfo& info, QuvUserServiceInfoType type,
                     StringField* field) {
  switch (type) {
    case QUV_USER_SERVICE_INFO_USER_NAME:
      *field = {info.userName, sizeof info.userName, sizeof info.userName};
      return true;
    case QUV_USER_SERVICE_INFO_PASSCODE:
      *field = {info.passcode, sizeof info.passcode, sizeof info.passcode};
      return true;
    case QUV_USER_SERVICE_INFO_ACCOUNT_REMARKS:
      *field = {info.accountRemarks, sizeof info.accountRemarks, sizeof info.accountRemarks};
      return true;
    case QUV_USER_SERVICE_INFO_QON_LOGIN_ID:
      *field = {info.qonLoginId, sizeof info.qonLoginId, kLoginIdBuffer};
      return true;
    default:
      return false;
  }
}

// The int32 value of a type, or null for a type this interface does not carry.
int32_t* FindInt32Field(QuvUserServiceUserInfo& info, QuvUserServiceInfoType type) {
  // Single types come first, then three contiguous ranges, each mapped to an array by offset: type
  // 515 gives &value514[1] and type 770 gives &value768[2].
  switch (type) {
    case 6:
      return &info.value6;
    case QUV_USER_SERVICE_INFO_NEIGHBORHOOD:
      return &info.neighborhood;
    case 259:
      return &info.value259;
    case 512:
      return &info.value512;
    case 514:
    case 515:
    case 516:
      return &info.value514[type - 514];
    default:
      break;
  }
  // The bounds are inclusive, so 768..790 covers 23 entries, 1024..1027 four and 1280..1284 five;
  // one past a range, such as 791, falls through to null.
  if (type >= 768 && type <= 790) return &info.value768[type - 768];
  if (type >= 1024 && type <= 1027) return &info.value1024[type - 1024];
  if (type >= 1280 && type <= 1284) return &info.value1280[type - 1280];
  return nullptr;
}

// Writes "<root>/<id>" when it fits; otherwise an empty text and BUFFER_TOO_SMALL, so that no
// caller mistakes a cut path for the user's folder.
int32_t HomePath(const char* root, int userId, char* buf, unsigned size) {
  if (buf == nullptr) return QUV_USER_SERVICE_ERROR_INVALID_ARGUMENT;
  char path[64];
  // %08x zero-pads the id as unsigned hex, so id 0x10000001 under /user/home gives
  // /user/home/10000001, 19 characters.
  int length = std::snprintf(path, sizeof path, "%s/%08x", root, unsigned(userId));
  // size must exceed length to hold the terminator: that path needs 20 bytes, and a size of 19
  // fails, as does a negative length from snprintf.
  if (length < 0 || unsigned(length) >= size) {
    // With size 0 the buffer is not written at all.
    if (size > 0) buf[0] = '\0';
    return QUV_USER_SERVICE_ERROR_BUFFER_TOO_SMALL;
  }
  // The length plus one also copies the terminator.
  std::memcpy(buf, path, size_t(length) + 1);
  return 0;
}

}  // namespace

// Set only by quvUserServiceInitialize and cleared only by quvUserServiceTerminate, both while
// holding g_instanceLock exclusively.
QuvUserService* QuvUserService::s_instance = nullptr;

namespace {
// Guards the instance pointer and the instance's life: every call of the function interface
// holds it shared for its whole run, and initialisation and termination hold it exclusively.
// The discovery thread runs on through the daemon's shut-down and may be in a call when the
// service is terminated; termination then waits for that call instead of freeing the service
// under it.
std::shared_mutex g_instanceLock;
}  // namespace

// Reads the pointer without locking; the C entry points call it while holding g_instanceLock
// shared, so the instance cannot be deleted during their call.
QuvUserService* QuvUserService::GetInstance() {
  return s_instance;
}

// Every slot starts zeroed with the invalid id, which FindUnusedHomeIndex treats as free and
// GetRegisteredHomeUserNum does not count; registered slots are then overwritten by
// LoadUserRegistry.
QuvUserService::QuvUserService() {
  std::memset(m_users, 0, sizeof m_users);
  for (QuvUserServiceUserInfo& user : m_users) user.userId = QUV_USER_SERVICE_INVALID_USER_ID;
  for (int i = 0; i < QUV_USER_SERVICE_GUEST_SLOTS; ++i) InitWithRegistry(i, true);
}

QuvUserService::~QuvUserService() = default;

int32_t QuvUserService::InitWithRegistry(int, bool) {
  return 0;
}
int32_t QuvUserService::IsAutoLoginKeyAvailable() {
  return 0;
}

// Loads every registered slot even after one fails, logging each negative result and returning the
// last, so one missing slot does not stop later slots from loading.
int32_t QuvUserService::LoadUserInfoFromRegistry() {
  int32_t result = 0;
  for (int i = 0; i < QUV_USER_SERVICE_REGISTERED_SLOTS; ++i) {
    int32_t rc = LoadUserRegistry(i);
    if (rc < 0) {
      platform::Printf("LoadUserRegistry: 0x%x\n", unsigned(rc));
      result = rc;
    }
  }
  return result;
}

// Builds the slot in scratch and copies it into m_users[index] whole, so a slot never keeps fields
// from an earlier load.
int32_t QuvUserService::LoadUserRegistry(int index) {
  namespace settings = quv::settings_access;
  const SlotKeys& keys = kSlotKeys[index];
  QuvUserServiceUserInfo scratch;
  std::memset(&scratch, 0, sizeof scratch);
  int32_t id = 0;
  int32_t rc = settings::GetInt(keys.user_id, &id);
  // A failed id read stores 0 rather than the invalid id, so the slot counts as taken for
  // GetRegisteredHomeUserNum and FindUnusedHomeIndex, yet FindSlot never matches it.
  scratch.userId = rc == 0 ? id : 0;
  // An id below 1, such as -1 for a free slot, stores the id with every other field zero; a failed
  // read returns its code, while a stored id below 1 returns 0.
  if (rc != 0 || scratch.userId < 1) {
    m_users[index] = scratch;
    return rc;
  }
  char name[sizeof scratch.userName] = {};
  // The name and account are optional: a failed read leaves them zero and does not fail the load.
  if (settings::GetStr(keys.user_name, name, sizeof name) == 0) {
    std::memcpy(scratch.userName, name, sizeof name);
    // Forces a terminator in case the stored string fills every byte.
    scratch.userName[sizeof scratch.userName - 1] = '\0';
  }
  uint64_t account = 0;
  if (settings::GetBin(keys.account_id, &account, sizeof account) == 0)
    scratch.qonAccountId = account;
  int32_t neighborhood = 0;
  // The neighborhood read decides the result, so a slot lacking only this key still loads its
  // other fields but reports failure.
  rc = settings::GetInt(keys.neighborhood, &neighborhood);
  scratch.neighborhood = rc == 0 ? neighborhood : 0;
  m_users[index] = scratch;
  return rc;
}

namespace {
// Registered slots use their table row; guest slots have no row and get keys of 0.
SlotKeys KeysOfSlot(int index) {
  return index < QUV_USER_SERVICE_REGISTERED_SLOTS ? kSlotKeys[index] : SlotKeys{0, 0, 0, 0};
}
}  // namespace

// Writes the slot's four fields to its keys, user id first and neighborhood last, then reads the
// four keys back through DumpUserRegistry. The result is that of the neighborhood store, the last
// write.
int32_t QuvUserService::SaveUserRegistry(int index) {
  namespace settings = quv::settings_access;
  // Guest indexes pass this check and are written under KeysOfSlot's keys of 0.
  if (index < 0 || index >= QUV_USER_SERVICE_MAX_USERS)
    return QUV_USER_SERVICE_ERROR_INVALID_ARGUMENT;
  const SlotKeys keys = KeysOfSlot(index);
  const QuvUserServiceUserInfo& user = m_users[index];
  settings::SetInt(keys.user_id, user.userId);
  settings::SetStr(keys.user_name, user.userName, int32_t(sizeof user.userName));
  settings::SetBin(keys.account_id, &user.qonAccountId, int32_t(sizeof user.qonAccountId));
  int32_t result = settings::SetInt(keys.neighborhood, user.neighborhood);
  DumpUserRegistry(index);
  return result;
}

// Reads the slot's four keys in the same order as the stores, into locals, and leaves m_users
// unchanged; the neighborhood read's result is returned.
int32_t QuvUserService::DumpUserRegistry(int index) {
  namespace settings = quv::settings_access;
  if (index < 0 || index >= QUV_USER_SERVICE_MAX_USERS)
    return QUV_USER_SERVICE_ERROR_INVALID_ARGUMENT;
  const SlotKeys keys = KeysOfSlot(index);
  QuvUserServiceUserInfo scratch;
  int32_t id = 0;
  settings::GetInt(keys.user_id, &id);
  settings::GetStr(keys.user_name, scratch.userName, int32_t(sizeof scratch.userName));
  settings::GetBin(keys.account_id, &scratch.qonAccountId, int32_t(sizeof scratch.qonAccountId));
  return settings::GetInt(keys.neighborhood, &scratch.neighborhood);
}

// Replaces the cached neighborhood with the settings value, or with 0 when the read fails; index
// must be a registered slot, because it indexes kSlotKeys directly.
void QuvUserService::UpdateNeighborhoodRegistry(int index) {
  int32_t value = 0;
  if (quv::settings_access::GetInt(kSlotKeys[index].neighborhood, &value) != 0) value = 0;
  m_users[index].neighborhood = value;
}

// Only real user ids match: a free slot (-1) or one whose id could not be read (0) is never a
// user.
int QuvUserService::FindSlot(int userId) {
  if (!IsUserId(userId)) return -1;
  // Scans guest slots as well; it runs with m_mutex held by WithUser.
  for (int i = 0; i < QUV_USER_SERVICE_MAX_USERS; ++i) {
    if (m_users[i].userId == userId) return i;
  }
  return -1;
}

// Returns the first registered slot holding the invalid id, or NO_FREE_SLOT. Guest slots are never
// offered, and a slot whose id read failed holds 0, so it is not free.
int QuvUserService::FindUnusedHomeIndex() {
  m_mutex.Lock();
  int found = QUV_USER_SERVICE_ERROR_NO_FREE_SLOT;
  for (int i = 0; i < QUV_USER_SERVICE_REGISTERED_SLOTS; ++i) {
    if (m_users[i].userId == QUV_USER_SERVICE_INVALID_USER_ID) {
      found = i;
      break;
    }
  }
  m_mutex.Unlock();
  return found;
}

// The result is a position within the chosen section, not within m_users: a guest in
// m_users[REGISTERED_SLOTS + 1] gives 1 with guest true and NO_SUCH_USER with guest false.
int QuvUserService::GetIndexByUserId(int userId, bool guest) {
  if (!IsUserId(userId)) return QUV_USER_SERVICE_ERROR_NO_SUCH_USER;
  m_mutex.Lock();
  int first = guest ? QUV_USER_SERVICE_REGISTERED_SLOTS : 0;
  int count = guest ? QUV_USER_SERVICE_GUEST_SLOTS : QUV_USER_SERVICE_REGISTERED_SLOTS;
  int found = QUV_USER_SERVICE_ERROR_NO_SUCH_USER;
  for (int i = 0; i < count; ++i) {
    if (m_users[first + i].userId == userId) {
      found = i;
      break;
    }
  }
  m_mutex.Unlock();
  return found;
}

// Counts every registered slot not holding the invalid id, including slots whose id read failed
// and now hold 0.
int QuvUserService::GetRegisteredHomeUserNum() {
  m_mutex.Lock();
  int count = 0;
  for (int i = 0; i < QUV_USER_SERVICE_REGISTERED_SLOTS; ++i) {
    if (m_users[i].userId != QUV_USER_SERVICE_INVALID_USER_ID) ++count;
  }
  m_mutex.Unlock();
  return count;
}

int32_t QuvUserService::GetHomeDirectory(int userId, char* buf, unsigned size) {
  return HomePath(kHomeRoot, userId, buf, size);
}

int32_t QuvUserService::GetSecureHomeDirectory(int userId, char* buf, unsigned size) {
  return HomePath(kSecureHomeRoot, userId, buf, size);
}

int32_t QuvUserService::GetRegisteredUserIdList(QuvUserServiceRegisteredUserIdList* list) {
  if (list == nullptr) return QUV_USER_SERVICE_ERROR_INVALID_ARGUMENT;
  // The ids are copied under the lock and sorted after it is released.
  int32_t ids[QUV_USER_SERVICE_MAX_USERS];
  int count = 0;
  m_mutex.Lock();
  for (int i = 0; i < QUV_USER_SERVICE_MAX_USERS; ++i) {
    int id = m_users[i].userId;
    // Each section lists only ids of its own range, so 0, -1 and a registered-range id in a guest
    // slot are all left out.
    bool listed = i < QUV_USER_SERVICE_REGISTERED_SLOTS ? IsRegisteredId(id) : IsGuestId(id);
    if (listed) ids[count++] = id;
  }
  m_mutex.Unlock();
  // Sorting is ascending, so 0x10000003 in slot 0 and 0x10000001 in slot 1 come out with
  // 0x10000001 first.
  std::sort(ids, ids + count);
  for (int i = 0; i < QUV_USER_SERVICE_MAX_USERS; ++i)
    list->userId[i] = i < count ? ids[i] : QUV_USER_SERVICE_INVALID_USER_ID;
  return 0;
}

// Refuses any buffer below the field's minimum, even for a short value, then copies at most size -
// 1 characters and zero-fills the rest of the whole buffer. strnlen bounded by the field size
// handles a field with no terminator. A 16-character name read into a 25-byte buffer leaves bytes
// 16 to 24 zero.
int32_t QuvUserService::_GetUserInfoString(const QuvUserServiceUserInfo& info,
                                           QuvUserServiceInfoType type, char* buf, unsigned size) {
  StringField field;
  if (!FindStringField(const_cast<QuvUserServiceUserInfo&>(info), type, &field))
    return QUV_USER_SERVICE_ERROR_INVALID_ARGUMENT;
  if (size < field.min_buffer) return QUV_USER_SERVICE_ERROR_BUFFER_TOO_SMALL;
  size_t length = strnlen(field.data, field.size);
  length = std::min<size_t>(length, size - 1);
  std::memcpy(buf, field.data, length);
  std::memset(buf + length, 0, size - length);
  return 0;
}

// Zeroes the whole field, then copies at most size - 1 characters, so the field always ends in a
// terminator; an 80-character value keeps 16 characters in a 17-byte name.
int32_t QuvUserService::_SetUserInfoString(QuvUserServiceUserInfo& info,
                                           QuvUserServiceInfoType type, const char* value) {
  StringField field;
  if (!FindStringField(info, type, &field)) return QUV_USER_SERVICE_ERROR_INVALID_ARGUMENT;
  size_t length = strnlen(value, field.size - 1);
  std::memset(field.data, 0, field.size);
  std::memcpy(field.data, value, length);
  return 0;
}

// Types 3, 4 and 5 are 32-bit fields widened with zeros, and 513 is an int32 that is
// sign-extended, so -1 reads as 0xFFFFFFFFFFFFFFFF; only the account id holds all 64 bits.
int32_t QuvUserService::_GetUserInfoUInt64(const QuvUserServiceUserInfo& info,
                                           QuvUserServiceInfoType type, uint64_t* out) {
  switch (type) {
    case 3:
      *out = info.value3;
      return 0;
    case 4:
      *out = info.value4;
      return 0;
    case 5:
      *out = info.value5;
      return 0;
    case QUV_USER_SERVICE_INFO_QON_ACCOUNT_ID:
      *out = info.qonAccountId;
      return 0;
    case 513:
      *out = uint64_t(int64_t(info.value513));
      return 0;
    default:
      return QUV_USER_SERVICE_ERROR_INVALID_ARGUMENT;
  }
}

// The narrow types keep the low 32 bits, so 0x123456789 stored to type 3 becomes 0x23456789; for
// 513, 0xFFFFFFFF becomes the int32 -1.
int32_t QuvUserService::_SetUserInfoUInt64(QuvUserServiceUserInfo& info,
                                           QuvUserServiceInfoType type, uint64_t value) {
  switch (type) {
    case 3:
      info.value3 = uint32_t(value);
      return 0;
    case 4:
      info.value4 = uint32_t(value);
      return 0;
    case 5:
      info.value5 = uint32_t(value);
      return 0;
    case QUV_USER_SERVICE_INFO_QON_ACCOUNT_ID:
      info.qonAccountId = value;
      return 0;
    case 513:
      info.value513 = int32_t(uint32_t(value));
      return 0;
    default:
      return QUV_USER_SERVICE_ERROR_INVALID_ARGUMENT;
  }
}

// Auto-login is refused with NOT_AVAILABLE before the field lookup; any type without an int32
// field, such as 513, gives INVALID_ARGUMENT.
int32_t QuvUserService::_GetUserInfoInt32(const QuvUserServiceUserInfo& info,
                                          QuvUserServiceInfoType type, int* out) {
  if (type == QUV_USER_SERVICE_INFO_AUTO_LOGIN_ENABLED) return QUV_USER_SERVICE_ERROR_NOT_AVAILABLE;
  const int32_t* field = FindInt32Field(const_cast<QuvUserServiceUserInfo&>(info), type);
  if (field == nullptr) return QUV_USER_SERVICE_ERROR_INVALID_ARGUMENT;
  *out = *field;
  return 0;
}

int32_t QuvUserService::_SetUserInfoInt32(QuvUserServiceUserInfo& info, QuvUserServiceInfoType type,
                                          int value) {
  if (type == QUV_USER_SERVICE_INFO_AUTO_LOGIN_ENABLED) return QUV_USER_SERVICE_ERROR_NOT_AVAILABLE;
  int32_t* field = FindInt32Field(info, type);
  if (field == nullptr) return QUV_USER_SERVICE_ERROR_INVALID_ARGUMENT;
  *field = value;
  return 0;
}

// Runs fn on the user's slot with m_mutex held across both the lookup and fn, so the slot cannot
// change between them; an id with no slot gives NO_SUCH_USER without calling fn.
template <typename F>
int32_t QuvUserService::WithUser(int userId, F&& fn) {
  m_mutex.Lock();
  int slot = FindSlot(userId);
  int32_t rc = slot >= 0 ? fn(slot) : QUV_USER_SERVICE_ERROR_NO_SUCH_USER;
  m_mutex.Unlock();
  return rc;
}

// Every per-user operation tests its pointer first, then looks the user up, then the type.
int32_t QuvUserService::GetUserInfoString(int userId, QuvUserServiceInfoType type, char* buf,
                                          unsigned size) {
  if (buf == nullptr) return QUV_USER_SERVICE_ERROR_INVALID_ARGUMENT;
  return WithUser(userId,
                  [&](int slot) { return _GetUserInfoString(m_users[slot], type, buf, size); });
}

int32_t QuvUserService::SetUserInfoString(int userId, QuvUserServiceInfoType type,
                                          const char* value) {
  if (value == nullptr) return QUV_USER_SERVICE_ERROR_INVALID_ARGUMENT;
  return WithUser(userId, [&](int slot) { return _SetUserInfoString(m_users[slot], type, value); });
}

int32_t QuvUserService::GetUserInfoUInt64(int userId, QuvUserServiceInfoType type, uint64_t* out) {
  if (out == nullptr) return QUV_USER_SERVICE_ERROR_INVALID_ARGUMENT;
  return WithUser(userId, [&](int slot) { return _GetUserInfoUInt64(m_users[slot], type, out); });
}

int32_t QuvUserService::SetUserInfoUInt64(int userId, QuvUserServiceInfoType type, uint64_t value) {
  return WithUser(userId, [&](int slot) { return _SetUserInfoUInt64(m_users[slot], type, value); });
}

int32_t QuvUserService::GetUserInfoInt32(int userId, QuvUserServiceInfoType type, int* out) {
  if (out == nullptr) return QUV_USER_SERVICE_ERROR_INVALID_ARGUMENT;
  // The refresh runs for every int32 type, including types that then fail; guests skip it, so
  // their neighborhood is whatever was last set.
  return WithUser(userId, [&](int slot) {
    // A registered user's neighborhood is read afresh from the settings on every int32 read.
    if (slot < QUV_USER_SERVICE_REGISTERED_SLOTS) UpdateNeighborhoodRegistry(slot);
    return _GetUserInfoInt32(m_users[slot], type, out);
  });
}

int32_t QuvUserService::SetUserInfoInt32(int userId, QuvUserServiceInfoType type, int value) {
  return WithUser(userId, [&](int slot) { return _SetUserInfoInt32(m_users[slot], type, value); });
}

// Scans all slots in order, registered before guest, and returns the first user whose account id
// matches. Empty slots hold account 0 but fail IsUserId, so they never match, and *userId is
// written only on success.
int32_t QuvUserService::GetUserIdByQonAccountId(uint64_t accountId, int* userId) {
  if (userId == nullptr) return QUV_USER_SERVICE_ERROR_INVALID_ARGUMENT;
  m_mutex.Lock();
  int32_t rc = QUV_USER_SERVICE_ERROR_NO_SUCH_USER;
  for (const QuvUserServiceUserInfo& user : m_users) {
    if (IsUserId(user.userId) && user.qonAccountId == accountId) {
      *userId = user.userId;
      rc = 0;
      break;
    }
  }
  m_mutex.Unlock();
  return rc;
}

// ---- function interface ------------------------------------------------------------------

int32_t quvUserServiceInitialize(const void*) {
  // Held exclusively for the whole start, so no call can see a half-loaded instance.
  std::unique_lock<std::shared_mutex> lock(g_instanceLock);
  if (QuvUserService::s_instance != nullptr) return QUV_USER_SERVICE_ERROR_ALREADY_INITIALIZED;
  QuvUserService* service = new (std::nothrow) QuvUserService();
  if (service == nullptr) return QUV_USER_SERVICE_ERROR_CREATE;
  QuvUserService::s_instance = service;
  // A load failure is only logged; the start still succeeds with whatever slots loaded, and slots
  // whose id read failed hold 0.
  int32_t rc = service->LoadUserInfoFromRegistry();
  if (rc < 0) platform::Printf("LoadUserInfoFromRegistry: 0x%x\n", unsigned(rc));
  return 0;
}

int32_t quvUserServiceTerminate() {
  // Waits until every call holding the lock shared has finished. The pointer is cleared before
  // delete, so a later call sees null and answers NOT_INITIALIZED.
  std::unique_lock<std::shared_mutex> lock(g_instanceLock);
  QuvUserService* service = QuvUserService::s_instance;
  if (service == nullptr) return QUV_USER_SERVICE_ERROR_NOT_INITIALIZED;
  QuvUserService::s_instance = nullptr;
  delete service;
  return 0;
}

// Holds g_instanceLock shared from the instance lookup through the return of the member call,
// which is what lets termination wait for calls already running.
#define QUV_USER_SERVICE_CALL(call)                                      \
  std::shared_lock<std::shared_mutex> instance_lock(g_instanceLock);     \
  QuvUserService* service = QuvUserService::GetInstance();               \
  if (service == nullptr) return QUV_USER_SERVICE_ERROR_NOT_INITIALIZED; \
  return service->call

int32_t quvUserServiceGetRegisteredUserIdList(QuvUserServiceRegisteredUserIdList* list) {
  QUV_USER_SERVICE_CALL(GetRegisteredUserIdList(list));
}
int32_t quvUserServiceGetUserInfoString(int userId, QuvUserServiceInfoType type, char* buf,
                                        unsigned size) {
  QUV_USER_SERVICE_CALL(GetUserInfoString(userId, type, buf, size));
}
int32_t quvUserServiceSetUserInfoString(int userId, QuvUserServiceInfoType type,
                                        const char* value) {
  QUV_USER_SERVICE_CALL(SetUserInfoString(userId, type, value));
}
int32_t quvUserServiceGetUserInfoUInt64(int userId, QuvUserServiceInfoType type, uint64_t* out) {
  QUV_USER_SERVICE_CALL(GetUserInfoUInt64(userId, type, out));
}
int32_t quvUserServiceSetUserInfoUInt64(int userId, QuvUserServiceInfoType type, uint64_t value) {
  QUV_USER_SERVICE_CALL(SetUserInfoUInt64(userId, type, value));
}
int32_t quvUserServiceGetUserInfoInt32(int userId, QuvUserServiceInfoType type, int* out) {
  QUV_USER_SERVICE_CALL(GetUserInfoInt32(userId, type, out));
}
int32_t quvUserServiceSetUserInfoInt32(int userId, QuvUserServiceInfoType type, int value) {
  QUV_USER_SERVICE_CALL(SetUserInfoInt32(userId, type, value));
}
int32_t quvUserServiceGetUserIdByQonAccountId(uint64_t accountId, int* userId) {
  QUV_USER_SERVICE_CALL(GetUserIdByQonAccountId(accountId, userId));
}
int32_t quvUserServiceGetHomeDirectory(int userId, char* buf, unsigned size) {
  QUV_USER_SERVICE_CALL(GetHomeDirectory(userId, buf, size));
}
int32_t quvUserServiceGetSecureHomeDirectory(int userId, char* buf, unsigned size) {
  QUV_USER_SERVICE_CALL(GetSecureHomeDirectory(userId, buf, size));
}

#undef QUV_USER_SERVICE_CALL

// These wrappers fix the info type and go through the locked entry points, so they share the same
// pointer, user and initialisation checks.
int32_t quvUserServiceGetUserName(int userId, char* buf, unsigned size) {
  return quvUserServiceGetUserInfoString(userId, QUV_USER_SERVICE_INFO_USER_NAME, buf, size);
}
int32_t quvUserServiceSetUserName(int userId, const char* value) {
  return quvUserServiceSetUserInfoString(userId, QUV_USER_SERVICE_INFO_USER_NAME, value);
}
int32_t quvUserServiceGetPasscode(int userId, char* buf, unsigned size) {
  return quvUserServiceGetUserInfoString(userId, QUV_USER_SERVICE_INFO_PASSCODE, buf, size);
}
int32_t quvUserServiceSetPasscode(int userId, const char* value) {
  return quvUserServiceSetUserInfoString(userId, QUV_USER_SERVICE_INFO_PASSCODE, value);
}
int32_t quvUserServiceGetAccountRemarks(int userId, char* buf, unsigned size) {
  return quvUserServiceGetUserInfoString(userId, QUV_USER_SERVICE_INFO_ACCOUNT_REMARKS, buf, size);
}
int32_t quvUserServiceSetAccountRemarks(int userId, const char* value) {
  return quvUserServiceSetUserInfoString(userId, QUV_USER_SERVICE_INFO_ACCOUNT_REMARKS, value);
}
int32_t quvUserServiceGetQonLoginId(int userId, char* buf, unsigned size) {
  return quvUserServiceGetUserInfoString(userId, QUV_USER_SERVICE_INFO_QON_LOGIN_ID, buf, size);
}
int32_t quvUserServiceSetQonLoginId(int userId, const char* value) {
  return quvUserServiceSetUserInfoString(userId, QUV_USER_SERVICE_INFO_QON_LOGIN_ID, value);
}
int32_t quvUserServiceGetAutoLoginEnabled(int userId, int* out) {
  return quvUserServiceGetUserInfoInt32(userId, QUV_USER_SERVICE_INFO_AUTO_LOGIN_ENABLED, out);
}
int32_t quvUserServiceSetAutoLoginEnabled(int userId, int value) {
  return quvUserServiceSetUserInfoInt32(userId, QUV_USER_SERVICE_INFO_AUTO_LOGIN_ENABLED, value);
}
int32_t quvUserServiceGetQonAccountId(int userId, uint64_t* out) {
  return quvUserServiceGetUserInfoUInt64(userId, QUV_USER_SERVICE_INFO_QON_ACCOUNT_ID, out);
}
int32_t quvUserServiceSetQonAccountId(int userId, uint64_t value) {
  return quvUserServiceSetUserInfoUInt64(userId, QUV_USER_SERVICE_INFO_QON_ACCOUNT_ID, value);
}

// Decides from the id range alone, and needs no instance or lock.
int quvUserServiceIsGuestUser(int userId) {
  return IsGuestId(userId) ? 1 : 0;
}
