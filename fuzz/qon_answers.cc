// libFuzzer target: the authentication client's answer readers on outside input. The first byte
// chooses: 0, the rest is a sign-on cookie text; 1, a Location query; 2, a response header block
// read by both 302 readers (the second byte gives the Location capacity); 3, a token answer's
// JSON read through the token members and the completion rule; 4, a response header block's
// "X-QON-Status"; 5, user-information JSON read as text; 6, a commerce answer (the second byte
// chooses member type or subscription check); 7, hexadecimal text (the second byte gives the
// buffer size). Every result must be one the
// reader documents, and every text it writes must stay within its field, terminated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/quv_http.h"
#include "qon/common/auth/auth_answer.h"
#include "qon/common/auth/quv_qon_auth_core.h"
#include "qon/common/auth/quv_qon_auth_token.h"
#include "qon/common/qon_result.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

bool Terminated(const char* text, size_t size) {
  return strnlen(text, size) < size;
}

void Cookie(const std::string& text) {
  char token[quv::qon::auth::kCookieTokenMax + 1];
  std::memset(token, 'x', sizeof token);
  uint64_t seconds = 0;
  int32_t rc = quv::qon::auth::ParseCookie(text.c_str(), token, &seconds);
  Check(rc == 0 || rc == kQuvQonAuthErrorBadAnswer);
  if (rc == 0) {
    Check(Terminated(token, sizeof token));
    Check(text.find('=') != std::string::npos && text.find(';') != std::string::npos);
    uint64_t again = 0;
    Check(_parseCookieMaxAge(text.c_str(), &again) == 0 || text.find(';') < text.find('='));
  }
}

void Query(const std::string& text) {
  QuvQonAuthCoreServerError e = {};
  bool isError = false;
  int32_t rc = quv::qon::auth::ScanLocationQuery(text.c_str(), &e, &isError);
  Check(rc == 0 || rc == QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY || rc < 0);
  Check(Terminated(e.message, sizeof e.message));
  if (rc < 0) Check(e.errorFlag == 0);
  if (rc == 0) Check(e.errorFlag == (isError ? 1 : 0));
}

void* Malloc(uint32_t size, void*) {
  return std::malloc(size);
}
void Free(void* block, void*) {
  std::free(block);
}

void Headers(uint8_t capacity, const std::string& header) {
  QuvQonAuthCoreAuthorizeResponse code = {};
  QuvQonAllocator allocator = {Malloc, nullptr, Free, nullptr};
  quv::qon::auth::ReadAuthorizeHeaders(allocator, header.data(), uint32_t(header.size()), &code);
  Check(Terminated(code.code.code, sizeof code.code.code));
  Check(Terminated(code.serverError.message, sizeof code.serverError.message));

  // The caller's buffer exactly as large as it says, on the heap so that an overrun shows.
  char* location = static_cast<char*>(std::malloc(capacity == 0 ? 1 : capacity));
  QuvQonAuthCoreAuthorizeRedirectResponse redirect = {};
  redirect.locationCapacity = capacity;
  redirect.location = location;
  int32_t rc =
      quv::qon::auth::ReadRedirectHeaders(header.data(), uint32_t(header.size()), &redirect);
  if (rc == 0) Check(Terminated(location, capacity));
  std::free(location);
}

void Token(const std::string& body) {
  QuvQonAuthCoreAuthenticateResponse r = {};
  JsonParseInfo json;
  quvQonJsonParseInit(&json, &authenticateJsonDef, parsecbAuthenticate, &r);
  int32_t rc = quvQonJsonParse(&json, body.data(), int64_t(body.size()));
  Check(rc >= 0 || rc == kQuvQonAuthErrorBadAnswer);
  Check(Terminated(r.serverError.message, sizeof r.serverError.message));
  rc = quv::qon::auth::Complete(
      *reinterpret_cast<quv::qon::auth::ResponseHead*>(&r),
      kQuvQonAuthCoreKeyTokenType | kQuvQonAuthCoreKeyScope | kQuvQonAuthCoreKeyQonssoToken, 0);
  Check(rc <= 0);
  if (r.serverError.errorFlag != 0) Check(rc < 0);
}

void TicketStatus(const std::string& header) {
  QuvQonAllocator allocator = {Malloc, nullptr, Free, nullptr};
  int32_t rc = quv::qon::auth::TicketStatus(allocator, header.data(), uint32_t(header.size()));
  bool refused = (rc & int32_t(0xFFFFFF00)) == kQuvQonTicketRefused;
  Check(rc == 0 || refused || rc == QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT ||
        rc == QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY ||
        (rc & int32_t(0xFFFF0000)) == int32_t(0x80430000));
}

void UserInfo(const std::string& json) {
  QuvQonFixedAccountInfo fixed;
  QuvQonVariableAccountInfo variable;
  QuvQonParentalControlInfo parental;
  std::memset(&fixed, 0x5A, sizeof fixed);
  std::memset(&variable, 0x5A, sizeof variable);
  std::memset(&parental, 0x5A, sizeof parental);
  int32_t rc = quvQonAuthCoreParseJsonUserInfo(json.c_str(), uint32_t(json.size()) + 1, &fixed,
                                               &variable, &parental);
  if (rc != 0) {
    Check(rc < 0 && fixed.accountId == 0x5A5A5A5A5A5A5A5Au && variable.age == 0x5A);
    return;
  }
  Check(Terminated(fixed.mAccountId, sizeof fixed.mAccountId));
  Check(fixed.id.handle.term == 0 && fixed.id.reserved[0] == kQuvQonIdComplete);
  Check(Terminated(variable.language, 6));
  Check(parental.chat <= 1 && parental.ugc <= 1 && parental.storeContent <= 1);
  Check(fixed.subAccount <= 1);
  for (char c : fixed.countryCode) Check(c < 'A' || c > 'Z');
}

void Commerce(uint8_t which, const std::string& body) {
  QuvQonAuthCoreGetGildMemberTypeResponse member = {};
  QuvQonAuthCoreCheckGildResponse check = {};
  JsonParseInfo json;
  if (which % 2 == 0) {
    quvQonJsonParseInit(&json, &gildMemberJsonDef, parsecbGildMember, &member);
  } else {
    quvQonJsonParseInit(&json, &checkGildJsonDef, parsecbCheckGild, &check);
  }
  Check(quvQonJsonParse(&json, body.data(), int64_t(body.size())) >= 0);
  Check(member.memberType >= 0 && member.memberType <= 2 && check.authorized <= 1);
  Check(Terminated(member.serverError.message, sizeof member.serverError.message));
  Check(Terminated(check.serverError.message, sizeof check.serverError.message));
}

void Hex(uint8_t size, const std::string& text) {
  // The buffer exactly as large as it says, on the heap so that an overrun shows.
  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
  hexStrToBin(text.c_str(), buffer, size);
  std::free(buffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      Cookie(rest);
      break;
    case 1:
      Query(rest);
      break;
    case 2:
      Headers(data[1], rest.substr(1));
      break;
    case 3:
      Token(rest);
      break;
    case 4:
      TicketStatus(rest);
      break;
    case 5:
      UserInfo(rest);
      break;
    case 6:
      Commerce(data[1], rest.substr(1));
      break;
    default:
      Hex(data[1], rest.substr(1));
      break;
  }
  return 0;
}
