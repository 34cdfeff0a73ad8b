// The result classes of the account requests: one class per kind of request, each holding the
// records its request produces after the server error that every result carries. The copying
// getters copy a whole record out (a null output copies nothing); the accessors hand out a
// pointer to the record inside the object, through which a request's network steps write it, so
// that one flow serves every class that holds the records it produces. A class overrides the
// getter and the accessor of each record it holds, and no others: the base's getters copy nothing
// and its accessors answer null.
//
// A result is made with quv::qon::Object's allocator-recording new over the account manager's
// heap; every field starts at zero and the constructor sets the type. It has no lock: one thread
// fills it, and readers come after that step has ended.
#pragma once

#include <cstdint>

#include "qon/common/core/quv_qon_account_records.h"
#include "qon/common/object.h"

enum QuvQonManagerCoreResultType : int32_t {
  kQuvQonResultBind = 1,
  kQuvQonResultUpdateAccessToken = 2,
  kQuvQonResultUpdateAccessTokenAndTicket = 3,
  kQuvQonResultUpdateTicket = 4,
  kQuvQonResultValidateCredential = 5,
  kQuvQonResultValidateQrCodeSession = 6,
  kQuvQonResultCheckSignin = 7,
  kQuvQonResultGetAuthorizationCode = 8,
  kQuvQonResultGetAuthorizationCodeRedirect = 9,
  kQuvQonResultGetAppAccessToken = 10,
  kQuvQonResultGetGildMemberType = 11,
  kQuvQonResultCheckGild = 12,
  kQuvQonResultGetTitleToken = 13,
  kQuvQonResultCheckSystemUpdate = 14,
  kQuvQonResultCheckTitlePatch = 15,
  kQuvQonResultPfAuth = 16,
  kQuvQonResultLoginRequest = 17,
};

class QuvQonManagerCoreResult : public quv::qon::Object {
 public:
  virtual ~QuvQonManagerCoreResult() = default;
  QuvQonManagerCoreResult(const QuvQonManagerCoreResult&) = delete;
  QuvQonManagerCoreResult& operator=(const QuvQonManagerCoreResult&) = delete;

  virtual void GetSsoToken(QuvQonSsoToken* out) const;
  // (The name is the interface's own.)
  virtual void GeAccessToken(QuvQonAccessToken* out) const;
  virtual void GetIdToken(QuvQonIdToken* out) const;
  // Copies each record whose output is given.
  virtual void GetAccountInfo(QuvQonFixedAccountInfo* fixed, QuvQonVariableAccountInfo* variable,
                              QuvQonParentalControlInfo* parental) const;
  virtual void GetAuthCode(QuvQonAuthorizationCode* out) const;
  virtual QuvQonSsoToken* SsoToken();
  virtual QuvQonAccessToken* AccessToken();
  virtual QuvQonIdToken* IdToken();
  virtual QuvQonFixedAccountInfo* FixedAccountInfo();
  virtual QuvQonVariableAccountInfo* VariableAccountInfo();
  virtual QuvQonParentalControlInfo* ParentalControlInfo();
  virtual QuvQonAuthorizationCode* AuthCode();

  QuvQonManagerCoreResultType m_type;
  QuvQonManagerServerError m_serverError = {};

  // Results hold tokens, codes and tickets: the whole object is cleared before its memory goes
  // back to the allocator it came from (the size is the deleted object's own).
  static void operator delete(void* object, size_t size) noexcept;

 protected:
  explicit QuvQonManagerCoreResult(QuvQonManagerCoreResultType type) : m_type(type) {}
};

// Access, id token and the three account records (types 2, 3 and 7).
class QuvQonManagerCoreResultUpdateAccessToken : public QuvQonManagerCoreResult {
 public:
  QuvQonManagerCoreResultUpdateAccessToken()
      : QuvQonManagerCoreResultUpdateAccessToken(kQuvQonResultUpdateAccessToken) {}
  void GeAccessToken(QuvQonAccessToken* out) const override;
  void GetIdToken(QuvQonIdToken* out) const override;
  void GetAccountInfo(QuvQonFixedAccountInfo* fixed, QuvQonVariableAccountInfo* variable,
                      QuvQonParentalControlInfo* parental) const override;
  QuvQonAccessToken* AccessToken() override { return &m_accessToken; }
  QuvQonIdToken* IdToken() override { return &m_idToken; }
  QuvQonFixedAccountInfo* FixedAccountInfo() override { return &m_fixed; }
  QuvQonVariableAccountInfo* VariableAccountInfo() override { return &m_variable; }
  QuvQonParentalControlInfo* ParentalControlInfo() override { return &m_parental; }

  QuvQonAccessToken m_accessToken = {};
  QuvQonIdToken m_idToken = {};
  QuvQonFixedAccountInfo m_fixed = {};
  QuvQonVariableAccountInfo m_variable = {};
  QuvQonParentalControlInfo m_parental = {};

 protected:
  explicit QuvQonManagerCoreResultUpdateAccessToken(QuvQonManagerCoreResultType type)
      : QuvQonManagerCoreResult(type) {}
};

class QuvQonManagerCoreResultUpdateAccessTokenAndTicket
    : public QuvQonManagerCoreResultUpdateAccessToken {
 public:
  QuvQonManagerCoreResultUpdateAccessTokenAndTicket()
      : QuvQonManagerCoreResultUpdateAccessToken(kQuvQonResultUpdateAccessTokenAndTicket) {}
  QuvQonTicketArea m_ticket = {};
};

class QuvQonManagerCoreResultCheckSignin : public QuvQonManagerCoreResultUpdateAccessToken {
 public:
  QuvQonManagerCoreResultCheckSignin()
      : QuvQonManagerCoreResultUpdateAccessToken(kQuvQonResultCheckSignin) {}
};

// The single-sign-on token besides the records of type 2 (types 1, 5, 6 and 17).
class QuvQonManagerCoreResultBind : public QuvQonManagerCoreResultUpdateAccessToken {
 public:
  QuvQonManagerCoreResultBind() : QuvQonManagerCoreResultBind(kQuvQonResultBind) {}
  void GetSsoToken(QuvQonSsoToken* out) const override;
  QuvQonSsoToken* SsoToken() override { return &m_ssoToken; }

  QuvQonSsoToken m_ssoToken = {};

 protected:
  explicit QuvQonManagerCoreResultBind(QuvQonManagerCoreResultType type)
      : QuvQonManagerCoreResultUpdateAccessToken(type) {}
};

class QuvQonManagerCoreResultValidateCredential : public QuvQonManagerCoreResultBind {
 public:
  QuvQonManagerCoreResultValidateCredential()
      : QuvQonManagerCoreResultBind(kQuvQonResultValidateCredential) {}
};

class QuvQonManagerCoreResultValidateQrCodeSession : public QuvQonManagerCoreResultBind {
 public:
  QuvQonManagerCoreResultValidateQrCodeSession()
      : QuvQonManagerCoreResultBind(kQuvQonResultValidateQrCodeSession) {}
};

class QuvQonManagerCoreResultLoginRequest : public QuvQonManagerCoreResultBind {
 public:
  QuvQonManagerCoreResultLoginRequest() : QuvQonManagerCoreResultBind(kQuvQonResultLoginRequest) {}
  void GetAuthCode(QuvQonAuthorizationCode* out) const override;
  QuvQonAuthorizationCode* AuthCode() override { return &m_authCode; }

  QuvQonAuthorizationCode m_authCode = {};
  uint8_t m_hasLoginId = 0;
  QuvQonLoginId m_loginId = {};
};

class QuvQonManagerCoreResultUpdateTicket : public QuvQonManagerCoreResult {
 public:
  QuvQonManagerCoreResultUpdateTicket() : QuvQonManagerCoreResult(kQuvQonResultUpdateTicket) {}
  QuvQonTicketArea m_ticket = {};
};

class QuvQonManagerCoreResultGetAuthorizationCode : public QuvQonManagerCoreResult {
 public:
  QuvQonManagerCoreResultGetAuthorizationCode()
      : QuvQonManagerCoreResult(kQuvQonResultGetAuthorizationCode) {}
  void GetAuthCode(QuvQonAuthorizationCode* out) const override;
  QuvQonAuthorizationCode* AuthCode() override { return &m_authCode; }

  QuvQonAuthorizationCode m_authCode = {};
};

// The redirect text lies in a block of the account manager's heap, cleared and freed with the
// result.
class QuvQonManagerCoreResultGetAuthorizationCodeRedirect : public QuvQonManagerCoreResult {
 public:
  QuvQonManagerCoreResultGetAuthorizationCodeRedirect()
      : QuvQonManagerCoreResult(kQuvQonResultGetAuthorizationCodeRedirect) {}
  ~QuvQonManagerCoreResultGetAuthorizationCodeRedirect() override;

  char* m_redirect = nullptr;
  uint32_t m_redirectSize = 0;
};

class QuvQonManagerCoreResultGetAppAccessToken : public QuvQonManagerCoreResult {
 public:
  QuvQonManagerCoreResultGetAppAccessToken()
      : QuvQonManagerCoreResult(kQuvQonResultGetAppAccessToken) {}
  void GeAccessToken(QuvQonAccessToken* out) const override;
  void GetIdToken(QuvQonIdToken* out) const override;
  QuvQonAccessToken* AccessToken() override { return &m_accessToken; }
  QuvQonIdToken* IdToken() override { return &m_idToken; }

  QuvQonAccessToken m_accessToken = {};
  QuvQonIdToken m_idToken = {};
};

class QuvQonManagerCoreResultGetGildMemberType : public QuvQonManagerCoreResult {
 public:
  QuvQonManagerCoreResultGetGildMemberType()
      : QuvQonManagerCoreResult(kQuvQonResultGetGildMemberType) {}
  QuvQonGildMemberType m_memberType = 0;
};

class QuvQonManagerCoreResultCheckGild : public QuvQonManagerCoreResult {
 public:
  QuvQonManagerCoreResultCheckGild() : QuvQonManagerCoreResult(kQuvQonResultCheckGild) {}
  bool m_answer = false;
};

// No operation of this system makes one; the title-token reader expects this layout.
class QuvQonManagerCoreResultGetTitleToken : public QuvQonManagerCoreResult {
 public:
  QuvQonManagerCoreResultGetTitleToken() : QuvQonManagerCoreResult(kQuvQonResultGetTitleToken) {}
  QuvQonTitleToken m_titleToken = {};
};

class QuvQonManagerCoreResultCheckSystemUpdate : public QuvQonManagerCoreResult {
 public:
  QuvQonManagerCoreResultCheckSystemUpdate()
      : QuvQonManagerCoreResult(kQuvQonResultCheckSystemUpdate) {}
  bool m_needed = false;
  QuvQonManagerSystemUpdateLevel m_level = 0;
};

class QuvQonManagerCoreResultCheckTitlePatch : public QuvQonManagerCoreResult {
 public:
  QuvQonManagerCoreResultCheckTitlePatch()
      : QuvQonManagerCoreResult(kQuvQonResultCheckTitlePatch) {}
  bool m_answer1 = false;
  bool m_answer2 = false;
};

class QuvQonManagerCoreResultPfAuth : public QuvQonManagerCoreResult {
 public:
  static constexpr uint32_t kDataSize = 6144;
  QuvQonManagerCoreResultPfAuth() : QuvQonManagerCoreResult(kQuvQonResultPfAuth) {}
  uint8_t m_data[kDataSize] = {};
  uint32_t m_value = 0;
};
