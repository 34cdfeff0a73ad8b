// What the answer readers of the authentication-server client share: the status rule, the JSON
// body loop, the completion rule, the OAuth error members and the sign-on cookie rules.
//
// Every response record starts with its key bits and its server error record (ResponseHead), so
// that the error members can be read into any of them. Keys are compared exactly (the tokenizer's
// table admits them without regard to case). Values that held a token go through Wipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qon/common/auth/auth_request.h"
#include "qon/common/auth/quv_qon_auth_core.h"
#include "qon/common/core/quv_qon_account_records.h"
#include "qon/common/quv_qon_json_parse.h"

namespace quv::qon::auth {

struct ResponseHead {
  uint32_t keyBits;
  QuvQonAuthCoreServerError serverError;
};

// The cookie: the characters of its name taken, of the token, of the Max-Age number read, and
// the last character at which an attribute may begin (so that "Max-Age=" ends within the first
// 1,025).
inline constexpr uint32_t kCookieNameMax = 31;
inline constexpr uint32_t kCookieTokenMax = 1024;
inline constexpr uint32_t kCookieNumberMax = 31;
inline constexpr uint32_t kCookieAttributeLimit = 1018;
// The characters of a server error description kept, and of an error text compared.
inline constexpr uint32_t kDescriptionMax = 256;
inline constexpr uint32_t kJsonErrorText = 1536;
// The lifetime of an "sso_cookie" value.
inline constexpr int32_t kSsoCookieHours = 24;

// Stores the status; a status outside 200 to 207 sets the error flag, unless it is 302 and
// `allow302`.
void ApplyStatus(QuvQonAuthCoreServerError* error, int32_t status, bool allow302);

// The answer of the exchange recorded on the object, as the exchange reported it.
Answer AnswerOf(const RequestObject* object, int32_t status, int32_t noLength,
                uint32_t contentLength);

// Reads a JSON body through the tokenizer bound to `def` and `callback` (with `user`), in pieces
// of at most kReadPiece bytes. A negative result ends the reader with it: an abort
// (kQuvQonAuthErrorAborted), the callback's error, or kQuvQonAuthErrorBadAnswer when an announced
// length was not read whole. Otherwise 0, with the last read's result (0 or a read error of an
// answer without a length) in *lastRead.
int32_t ReadJsonBody(RequestObject* object, const Answer& answer, const JsonDef* def,
                     JsonParseCallback callback, void* user, int32_t* lastRead);

// The completion rule: the mapped server error when the error flag is set; else, with every
// required key bit seen, a negative last read result or 0; else kQuvQonAuthErrorBadAnswer.
int32_t Complete(const ResponseHead& head, uint32_t required, int32_t lastRead);

// The sign-on cookie rules over a terminated text: the token (cleared, then at most
// kCookieTokenMax characters, terminated) in `token` (of kCookieTokenMax + 1 bytes, may be null)
// and the Max-Age seconds: 0 or kQuvQonAuthErrorBadAnswer.
int32_t ParseCookie(const char* cookie, char* token, uint64_t* seconds);

// The authorization redirect's "Location" query (with or without its "?"): the parameters
// "error=", "error_code=" and "error_description=" go to the server error record (the others are
// passed over); names count only at the query's start or after "&". 0, with *isError telling
// whether an error was named; a negative code of "error_code=" (the record untouched);
// QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY for a value of any of those or "code=" or "state=" longer
// than kQueryValueMax.
inline constexpr uint32_t kQueryValueMax = 255;
inline constexpr uint32_t kQueryErrorText = 257;
inline constexpr uint32_t kLocationMax = 8192;
inline constexpr uint32_t kGrantCodeMax = 128;
int32_t ScanLocationQuery(const char* query, QuvQonAuthCoreServerError* error, bool* isError);

// The header part of the 302 readers, over a response header block.
int32_t ReadAuthorizeHeaders(const QuvQonAllocator& allocator, const char* header,
                             uint32_t headerLength, QuvQonAuthCoreAuthorizeResponse* response);
int32_t ReadRedirectHeaders(const char* header, uint32_t headerLength,
                            QuvQonAuthCoreAuthorizeRedirectResponse* response);

// The ticket answer's "X-QON-Status" in a response header block: 0 when the body is to be read
// ("OK", another word, or a value over kTicketStatusMax characters); kQuvQonTicketRefused with the
// reason in the low byte, or kQuvQonTicketRefusedUnknown, for "NG"; the HTTP client's error for a
// missing field; QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for an empty value;
// QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY for a status word or a reason over kTicketWordMax
// characters, or when the copy cannot be taken from the allocator.
inline constexpr uint32_t kTicketStatusMax = 256;
inline constexpr uint32_t kTicketWordMax = 30;
int32_t TicketStatus(const QuvQonAllocator& allocator, const char* header, uint32_t headerLength);

// A block of the allocator, cleared, and wiped before it goes back; data() is null when the
// allocator failed.
class Block {
 public:
  Block(const QuvQonAllocator& allocator, uint32_t size);
  ~Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  char* data() const { return data_; }

 private:
  const QuvQonAllocator& allocator_;
  uint32_t size_;
  char* data_ = nullptr;
};

// The response header block of the object's exchange, owned by the HTTP request, and its length
// without the terminator: 0 or the HTTP client's error.
int32_t AllHeaders(RequestObject* object, char** header, uint32_t* length);
// The value of a header field (not terminated) and its length, 0 for an empty value: 0 or the
// HTTP client's error (field not found for none).
int32_t Field(const char* header, uint32_t headerLength, const char* name, const char** value,
              uint32_t* length);

// A terminated copy of a fixed-size text field, wiped when it goes.
template <size_t N>
class Text {
 public:
  explicit Text(const char (&field)[N]) : Text(field, N) {}
  // At most `max` characters of a text of at most N bytes.
  Text(const char* field, size_t max) {
    size_t n = strnlen(field, max < N ? max : N);
    std::memcpy(text_, field, n);
    text_[n] = '\0';
  }
  ~Text() { Wipe(text_, sizeof text_); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  const char* c_str() const { return text_; }

 private:
  char text_[N + 1];
};

inline uint32_t Length32(uint64_t length) {
  return length > UINT32_MAX ? UINT32_MAX : uint32_t(length);
}

// The server error output of an operation, written once the request was sent.
inline void CopyServerError(bool sent, const QuvQonAuthCoreServerError& from,
                            QuvQonAuthCoreServerError* to) {
  if (sent && to != nullptr) std::memcpy(to, &from, sizeof *to);
}

// The network clock's current tick advanced by seconds: 0 or the clock's error.
int32_t ExpiryAfterSeconds(uint64_t seconds, QuvQonTick* out);

}  // namespace quv::qon::auth

extern "C" {

// The definition tables of the token answer and of the OAuth error answer.
extern const JsonDef authenticateJsonDef;
extern const JsonDef authErrorJsonDef;

// Tokenizer callbacks: `user` is the response record (a QuvQonAuthCoreAuthenticateResponse for
// the first, any response record for the second); QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for a
// null user, else 0 to go on or the error that ends the parse.
int32_t parsecbAuthenticate(JsonParseInfo* info, int32_t event, uint32_t depth, int32_t entry,
                            const char* key, const JsonValueElm* value, int32_t arrayIndex,
                            void* user);
int32_t parsecbAuthError(JsonParseInfo* info, int32_t event, uint32_t depth, int32_t entry,
                         const char* key, const JsonValueElm* value, int32_t arrayIndex,
                         void* user);

// The definition tables and tokenizer callbacks of the user-information and commerce answers
// (`user` is the response record); parsecbWebApiError and parsecbCommerceError read the error
// members of a value event into any response record.
extern const JsonDef userInfoJsonDef;
extern const JsonDef gildMemberJsonDef;
extern const JsonDef checkGildJsonDef;
int32_t parsecbUserInfo(JsonParseInfo* info, int32_t event, uint32_t depth, int32_t entry,
                        const char* key, const JsonValueElm* value, int32_t arrayIndex, void* user);
int32_t parsecbGildMember(JsonParseInfo* info, int32_t event, uint32_t depth, int32_t entry,
                          const char* key, const JsonValueElm* value, int32_t arrayIndex,
                          void* user);
int32_t parsecbCheckGild(JsonParseInfo* info, int32_t event, uint32_t depth, int32_t entry,
                         const char* key, const JsonValueElm* value, int32_t arrayIndex,
                         void* user);
int32_t parsecbWebApiError(int32_t event, uint32_t depth, const char* key,
                           const JsonValueElm* value, void* user);
int32_t parsecbCommerceError(int32_t event, uint32_t depth, const char* key,
                             const JsonValueElm* value, void* user);

// The Max-Age seconds of a terminated cookie text, searched from its first ";": 0 or
// kQuvQonAuthErrorBadAnswer.
int32_t _parseCookieMaxAge(const char* cookie, uint64_t* seconds);

}  // extern "C"
