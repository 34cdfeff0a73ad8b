/*
 * Queues the daemon's system-wide account commands (bind, web-app and access tokens, authorization
 * codes, PfAuth, local user sync) onto one shared worker that belongs to no user. SystemInit must
 * run first: it creates the mutex for the static command list, worker pointer and sync id counter,
 * and it sets the flag that every entry point checks. Each Begin call builds a work item on the
 * manager heap and hands it to queue, which wraps it in a command for addSystemCommand. That
 * function attaches a record, appends the command to the list and enqueues it on the worker. When
 * the item finishes, SystemCommandFinished frees the record, unlinks the command and reports to
 * the caller's callback.
 */
#include "qon/manager/system_commands.h"

#include <cstdio>
#include <cstring>

#include "qon/common/auth/quv_qon_auth_token.h"
#include "qon/common/core/quv_qon_manager_request.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_manager_memory.h"
#include "qon/manager/command_list.h"
#include "qon/manager/user_context.h"
#include "qon/manager/worker_thread_pool.h"

namespace QuvQonManager {
namespace {

constexpr const char kSystemMutexName[] = "QuvQonMgrUserCommandSystem";
// The name is copied into a buffer of this size; the 26-character name plus its terminator fits.
constexpr size_t kMutexNameSize = 32;
// Stands in for a user id wherever the shared list helpers or a work item expect one.
constexpr int32_t kSystemUserId = -1;

QuvQonAllocator* Heap() {
  return _quvQonManagerGetQonMemAllocator(kQuvQonManagerMemTypeDefault);
}

// A copy of the login request's SSO token, wiped when it goes.
struct LoginSso {
  QuvQonSsoToken token = {};
  ~LoginSso() { explicit_bzero(&token, sizeof token); }
};

}  // namespace

// The flag gates every entry point. The list head, worker pointer and m_pSystemMutex are always
// passed together to the list helpers.
std::atomic<int32_t> UserContextSystemCommands::m_isSystemInit{0};
QonMgrCommand UserContextSystemCommands::m_firstSystemCommand;
quv::qon::Mutex* UserContextSystemCommands::m_pSystemMutex = nullptr;
QonMgrWorkerThread* UserContextSystemCommands::m_pSystemWorkerThread = nullptr;
// The counter starts at the first sync id, so the first SyncLocalUser call uses
// kUserSyncReqIdFirst + 1.
int32_t UserContextSystemCommands::m_userSyncReqId = kUserSyncReqIdFirst;

int32_t UserContextSystemCommands::SystemInit() {
  // If no allocator is available, no mutex is made and OUT_OF_MEMORY is returned. If Init fails,
  // the mutex is freed and the flag stays 0, so a later call can try again.
  if (m_isSystemInit.load() != 0) return QUV_QON_MANAGER_ERROR_ALREADY_CREATED;
  char name[kMutexNameSize] = {};
  std::snprintf(name, sizeof name, "%s", kSystemMutexName);
  QuvQonAllocator* heap = Heap();
  m_pSystemMutex = heap ? new (*heap) quv::qon::Mutex() : nullptr;
  if (m_pSystemMutex == nullptr) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  int32_t rc = m_pSystemMutex->Init(name, 0);
  if (rc < 0) {
    delete m_pSystemMutex;
    m_pSystemMutex = nullptr;
    return rc;
  }
  m_isSystemInit.store(1);
  return 0;
}

int32_t UserContextSystemCommands::SystemTerm() {
  if (m_isSystemInit.load() == 0) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  delete m_pSystemMutex;
  m_pSystemMutex = nullptr;
  // The mutex is freed before the flag clears, so systemWorker, which checks only the pointer,
  // returns nullptr from here on.
  m_isSystemInit.store(0);
  return 0;
}

int32_t UserContextSystemCommands::queue(QonManagerWorkItem* item, int32_t type, int32_t reqId,
                                         void* arg, QonMgrCommandCallback callback) {
  QonMgrCommand* command = NewCommand(item, reqId, arg, callback);
  if (command == nullptr) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  return addSystemCommand(command, type, nullptr);
}

int32_t UserContextSystemCommands::BeginBind(int32_t reqId, const QuvQonBindingSessionId* session,
                                             const QuvQonLoginId* loginId,
                                             const QuvQonPassword* password, void* arg,
                                             QonMgrCommandCallback callback) {
  if (m_isSystemInit.load() == 0) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  QuvQonAllocator* heap = Heap();
  auto* item = heap ? new (*heap) BindWorkItem(reqId, session, loginId, password) : nullptr;
  return queue(item, UserContext::kBind, reqId, arg, callback);
}

int32_t UserContextSystemCommands::BeginBindGetWebAppToken(int32_t reqId, const char* redirectUri,
                                                           const char* scope, void* arg,
                                                           QonMgrCommandCallback callback) {
  if (m_isSystemInit.load() == 0) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  QuvQonAllocator* heap = Heap();
  auto* item = heap ? new (*heap) BindGetWebAppTokenWorkItem(reqId, redirectUri, scope) : nullptr;
  return queue(item, UserContext::kBindGetWebAppToken, reqId, arg, callback);
}

int32_t UserContextSystemCommands::BeginPfAuth(int32_t reqId, int32_t value, void* arg,
                                               QonMgrCommandCallback callback) {
  if (m_isSystemInit.load() == 0) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  QuvQonAllocator* heap = Heap();
  auto* item = heap ? new (*heap) PfAuthWorkItem(reqId, value) : nullptr;
  return queue(item, UserContext::kPfAuth, reqId, arg, callback);
}

int32_t UserContextSystemCommands::BeginLoginBindGetWebAccessTokenByClientId(
    int32_t reqId, const QuvQonClientId* clientId, const char* redirectUri, const char* scope,
    void* arg, QonMgrCommandCallback callback) {
  // The lambda captures by reference. That is sound because queueWithLoginSso calls it before
  // returning.
  return queueWithLoginSso(reqId, UserContext::kLoginBindGetWebAccessTokenByClientId, arg, callback,
                           [&](QuvQonAllocator& heap) -> QonManagerWorkItem* {
                             return new (heap) GetAccessTokenByClientIdWorkItem(reqId, clientId,
                                                                                redirectUri, scope);
                           });
}

int32_t UserContextSystemCommands::BeginLoginBindGetAuthorizationCode(
    int32_t reqId, const QuvQonClientId* clientId, const char* redirectUri, const char* scope,
    void* arg, QonMgrCommandCallback callback) {
  return queueWithLoginSso(reqId, UserContext::kLoginBindGetAuthorizationCode, arg, callback,
                           [&](QuvQonAllocator& heap) -> QonManagerWorkItem* {
                             return new (heap) GetAuthorizationCodeWorkItem(
                                 reqId, kSystemUserId, clientId, redirectUri, scope);
                           });
}

// Shared path for the two login-bind commands. It fetches the SSO token stored for reqId and fails
// with that code before any item is built. The token is then given to the item that make creates.
// The lambda runs only when a heap exists.
template <typename Make>
int32_t UserContextSystemCommands::queueWithLoginSso(int32_t reqId, int32_t type, void* arg,
                                                     QonMgrCommandCallback callback, Make make) {
  if (m_isSystemInit.load() == 0) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  // The LoginSso destructor zeroes this copy of the token on every return path, including the
  // early return when the token lookup fails.
  LoginSso sso;
  int32_t rc = _quvQonManagerRequestGetSsoToken(reqId, &sso.token);
  if (rc < 0) return rc;
  QuvQonAllocator* heap = Heap();
  QonManagerWorkItem* item = heap ? make(*heap) : nullptr;
  if (item != nullptr) item->SetSsoToken(&sso.token);
  return queue(item, type, reqId, arg, callback);
}

int32_t UserContextSystemCommands::SyncLocalUser() {
  if (m_isSystemInit.load() == 0) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  int32_t reqId;
  {
    quv::qon::MutexHold hold(m_pSystemMutex);
    // Wraps rather than overflows. After kUserSyncReqIdLast the next id is kUserSyncReqIdFirst,
    // otherwise it is the previous id plus one. The update happens under the mutex, so concurrent
    // calls get distinct ids.
    m_userSyncReqId =
        m_userSyncReqId >= kUserSyncReqIdLast ? kUserSyncReqIdFirst : m_userSyncReqId + 1;
    reqId = m_userSyncReqId;
  }
  QuvQonAllocator* heap = Heap();
  auto* item = heap ? new (*heap) SyncLocalUserWorkItem(reqId) : nullptr;
  // Sync commands have no caller callback, so SystemCommandFinished only cleans up.
  return queue(item, UserContext::kSyncLocalUser, reqId, nullptr, nullptr);
}

int32_t UserContextSystemCommands::addSystemCommand(QonMgrCommand* command, int32_t type,
                                                    QonMgrFinishCallback completion) {
  QonManagerWorkItem* item = command->m_pWorkItem;
  // The flag is checked again here, because queue reaches this function without checking it.
  // Before a command is queued, this function owns both the item and the command and must free
  // them on each early exit.
  if (m_isSystemInit.load() == 0) {
    delete item;
    delete command;
    return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  }
  auto* record = static_cast<QonMgrCommandRecord*>(
      _quvQonManagerDefaultMallocImpl(sizeof(QonMgrCommandRecord)));
  if (record == nullptr) {
    delete item;
    delete command;
    return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  }
  *record = {command, 0, type};
  // A caller-supplied completion replaces SystemCommandFinished. Either one receives the record as
  // its argument.
  item->SetFinish(completion != nullptr ? completion : SystemCommandFinished, record);

  int32_t rc = 0;
  QonMgrWorkerThread* worker =
      AppendCommand(m_pSystemMutex, &m_firstSystemCommand, &m_pSystemWorkerThread, kPurposeSystem,
                    kSystemUserId, command, &rc);
  int32_t reqId = command->m_reqId;
  // Only request ids below the sync range are tied to the worker's HTTP context. Id 0 and the ids
  // SyncLocalUser creates skip this step.
  if (rc >= 0 && reqId != 0 && reqId < kUserSyncReqIdFirst) {
    rc = _quvQonManagerRequestSetHttpCtxId(reqId, worker->httpCtxId(), worker->httpTemplateId());
  }
  // From a successful Enqueue on the item and the command belong to the worker.
  if (rc >= 0) rc = worker->Enqueue(command);
  // On failure the command is unlinked again, and the item and record are freed.
  if (rc < 0) {
    RemoveSystemCommand(command);
    delete item;
    _quvQonManagerDefaultFreeImpl(record);
    return rc;
  }
  return rc;
}

int32_t UserContextSystemCommands::RemoveSystemCommand(QonMgrCommand* command) {
  return RemoveCommand(m_pSystemMutex, &m_firstSystemCommand, &m_pSystemWorkerThread, kSystemUserId,
                       command);
}

int32_t UserContextSystemCommands::systemCommandCount() {
  return CountCommands(m_pSystemMutex, &m_firstSystemCommand);
}

QonMgrWorkerThread* UserContextSystemCommands::systemWorker() {
  // Returns nullptr before SystemInit or after SystemTerm, because the mutex pointer is null then.
  if (m_pSystemMutex == nullptr) return nullptr;
  quv::qon::MutexHold hold(m_pSystemMutex);
  return m_pSystemWorkerThread;
}

void SystemCommandFinished(int32_t reqId, int32_t result, void* arg) {
  auto* record = static_cast<QonMgrCommandRecord*>(arg);
  QonMgrCommand* command = record->command;
  int32_t type = record->type;
  QonMgrCommandCallback callback = command->m_callback;
  void* callbackArg = command->m_callbackArg;
  // Callback and type are read out first, because the record is freed here.
  _quvQonManagerDefaultFreeImpl(record);

  int32_t mapped = result;
  // Results of 0 or above from the bind-range commands map to 0. Since the callback receives the
  // mapped value only when it is negative, a non-negative result still reaches the callback
  // unchanged.
  if (type >= UserContext::kBind && type <= UserContext::kLoginBindGetAuthorizationCode &&
      result >= 0) {
    mapped = 0;
  }
  // For kBind, either of these two auth server results is reported as SIGNIN_REJECTED.
  if (type == UserContext::kBind &&
      (result == kQuvQonAuthServer20 || result == kQuvQonAuthServer4165)) {
    mapped = QUV_QON_MANAGER_ERROR_SIGNIN_REJECTED;
  }
  // The command is unlinked before the callback runs, so the callback sees the list without this
  // command.
  UserContextSystemCommands::RemoveSystemCommand(command);
  if (callback != nullptr) callback(reqId, mapped < 0 ? mapped : result, callbackArg);
}

}  // namespace QuvQonManager
