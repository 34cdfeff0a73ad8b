// The result classes' getters.
#include <cstring>

#include "qon/common/core/quv_qon_manager_core_result.h"
#include "qon/common/quv_qon_manager_memory.h"

namespace {

// Copies the whole record byte for byte, padding included. A null destination is how a caller
// skips a record it does not want.
template <class Record>
void CopyOut(Record* out, const Record& record) {
  if (out != nullptr) std::memcpy(out, &record, sizeof record);
}

}  // namespace

// explicit_bzero zeroes the full object size before the memory goes back, and the compiler may not
// drop that call. This keeps tokens, codes and tickets held in a result from staying in freed
// memory.
void QuvQonManagerCoreResult::operator delete(void* object, size_t size) noexcept {
  if (object == nullptr) return;
  explicit_bzero(object, size);
  quv::qon::Object::operator delete(object);
}

// The base getters do nothing and the base accessors return null. A class that does not override
// one of them leaves the caller's record unchanged for that record.
void QuvQonManagerCoreResult::GetSsoToken(QuvQonSsoToken*) const {}
void QuvQonManagerCoreResult::GeAccessToken(QuvQonAccessToken*) const {}
void QuvQonManagerCoreResult::GetIdToken(QuvQonIdToken*) const {}
void QuvQonManagerCoreResult::GetAccountInfo(QuvQonFixedAccountInfo*, QuvQonVariableAccountInfo*,
                                             QuvQonParentalControlInfo*) const {}
void QuvQonManagerCoreResult::GetAuthCode(QuvQonAuthorizationCode*) const {}
QuvQonSsoToken* QuvQonManagerCoreResult::SsoToken() {
  return nullptr;
}
QuvQonAccessToken* QuvQonManagerCoreResult::AccessToken() {
  return nullptr;
}
QuvQonIdToken* QuvQonManagerCoreResult::IdToken() {
  return nullptr;
}
QuvQonFixedAccountInfo* QuvQonManagerCoreResult::FixedAccountInfo() {
  return nullptr;
}
QuvQonVariableAccountInfo* QuvQonManagerCoreResult::VariableAccountInfo() {
  return nullptr;
}
QuvQonParentalControlInfo* QuvQonManagerCoreResult::ParentalControlInfo() {
  return nullptr;
}
QuvQonAuthorizationCode* QuvQonManagerCoreResult::AuthCode() {
  return nullptr;
}

void QuvQonManagerCoreResultUpdateAccessToken::GeAccessToken(QuvQonAccessToken* out) const {
  CopyOut(out, m_accessToken);
}
void QuvQonManagerCoreResultUpdateAccessToken::GetIdToken(QuvQonIdToken* out) const {
  CopyOut(out, m_idToken);
}
void QuvQonManagerCoreResultUpdateAccessToken::GetAccountInfo(
    QuvQonFixedAccountInfo* fixed, QuvQonVariableAccountInfo* variable,
    QuvQonParentalControlInfo* parental) const {
  CopyOut(fixed, m_fixed);
  CopyOut(variable, m_variable);
  CopyOut(parental, m_parental);
}

void QuvQonManagerCoreResultBind::GetSsoToken(QuvQonSsoToken* out) const {
  CopyOut(out, m_ssoToken);
}

void QuvQonManagerCoreResultLoginRequest::GetAuthCode(QuvQonAuthorizationCode* out) const {
  CopyOut(out, m_authCode);
}

void QuvQonManagerCoreResultGetAuthorizationCode::GetAuthCode(QuvQonAuthorizationCode* out) const {
  CopyOut(out, m_authCode);
}

// The redirect block lives apart from the object. It is wiped over its recorded size and freed to
// the default memory type here. An unset block is skipped, and only the object itself goes through
// operator delete.
QuvQonManagerCoreResultGetAuthorizationCodeRedirect::
    ~QuvQonManagerCoreResultGetAuthorizationCodeRedirect() {
  if (m_redirect == nullptr) return;
  explicit_bzero(m_redirect, m_redirectSize);
  _quvQonManagerFreeImpl(kQuvQonManagerMemTypeDefault, m_redirect);
}

void QuvQonManagerCoreResultGetAppAccessToken::GeAccessToken(QuvQonAccessToken* out) const {
  CopyOut(out, m_accessToken);
}
void QuvQonManagerCoreResultGetAppAccessToken::GetIdToken(QuvQonIdToken* out) const {
  CopyOut(out, m_idToken);
}
