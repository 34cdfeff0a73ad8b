// Which of a list of Facebook permissions a Facebook user granted: an FQL query of Facebook's REST
// endpoint, answered in XML.
#include "qon/manager/sns/sns_fb_query.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "http/quv_http.h"
#include "qon/common/qon_result.h"
#include "qon/manager/sns/quv_qon_sns.h"
#include "qon/manager/sns/sns_call.h"
#include "qon/manager/sns/sns_fb.h"
#include "qon/manager/sns/sns_internal.h"
#include "qon/manager/sns/sns_memory.h"
#include "xml/core/zqle_result.h"

namespace {

using quv::qon::sns::QuvQonSnsFbCompatMap;
using quv::qon::sns::QuvQonSnsFbCompatMapPair;
using quv::qon::sns::RequestRef;

// Size of the heap buffer that each quvHttpReadData call fills, so the parser gets the answer in
// pieces of at most 1,024 bytes.
constexpr uint32_t kXmlPiece = 1024;
// Capacity of PermQuery's local buffer for an error_msg text. A longer message is cut to 127
// characters and flagged as truncated before it reaches the caller's buffer.
constexpr uint32_t kErrorMessageSize = 128;
// The longest granted or denied list FillResult accepts, not counting the terminator. For example,
// a 1,024-character list makes the whole call return kQuvQonSnsErrorNoMemory, and the result is
// left untouched.
constexpr size_t kResultTextMax = 1023;
// The most markup the parser keeps at once (a start tag with its attributes, a reference's name,
// the open elements' names): the answer's names are short and its values are texts.
constexpr unsigned kMarkupLimit = 8 * 1024;

// Compares a parser name, which has an explicit length and no terminator, with a literal. A
// negative length never matches, and neither does a prefix: "error" against "error_code" fails the
// length test before memcmp runs.
bool Equal(const char* name, int length, const char* literal) {
  size_t n = std::strlen(literal);
  return length >= 0 && size_t(length) == n && std::memcmp(name, literal, n) == 0;
}

// The text read as an unsigned decimal (digits after optional blanks; saturated).
uint64_t Unsigned(const char* text) {
  // Conversion stops at the first non-digit, and a text with no digits gives 0. The permission
  // reader counts 0 as not granted.
  return std::strtoull(text, nullptr, 10);
}

// Separators of the caller's permission list are the comma and the C whitespace characters, so "a,
// b" and "a,,b" both give the names a and b.
bool IsSeparator(char c) {
  return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// ASCII letters, digits and underscore only; the locale has no effect.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The parser's loop over pieces that `next` hands out (a count of 0 is the end); the result as
// the FQL reader gives it.
template <class Next>
int32_t RunParser(Next next, QuvQonSnsFbCompatMap* map, QuvQonFbApiError_t* error) {
  // The processor and the user data live on this frame while the parser points at them. For that
  // reason every path after a successful Initialize reaches Terminate before returning.
  fbutil::perms_query::PermsQueryResponseProc processor(error);
  fbutil::perms_query::PermsQueryUserData user = {map};
  quv::zQle::SAX::Parser parser;
  // An Initialize failure is returned as it stands, before any handler is installed.
  int32_t rc = parser.Initialize(nullptr);
  if (rc < 0) return rc;
  parser.SetResolveEntity(true);
  // The core keeps a start tag, a reference's name and the open elements' names whole, on the
  // XML core's installed allocator (the transfer service's heap once it runs): an answer's markup
  // never needs more than this, whatever the server sends.
  parser.SetMarkupLimit(kMarkupLimit);
  parser.SetHandler(&processor);
  parser.SetUserData(&user);
  for (;;) {
    const unsigned char* bytes = nullptr;
    // next stores the piece's address and returns its byte count. A negative count ends the loop
    // with that code, and 0 ends the document.
    int32_t count = next(&bytes);
    if (count < 0) {
      rc = count;
      break;
    }
    rc = parser.Parse(bytes, uint32_t(count), count == 0);
    // The parser reports only kResultRefused, so the handler's own code replaces it. For example,
    // the caller then sees kQuvQonSnsErrorNoMemory for a permission text longer than 255 bytes.
    if (rc == quv::zQle::kResultRefused && processor.handlerError() != 0)
      rc = processor.handlerError();
    // The loop stops after the final piece, or on any result other than success or
    // kResultNeedMoreData. NeedMoreData on a piece that is not final just leads to the next read.
    if (count == 0 || (rc != 0 && rc != quv::zQle::kResultNeedMoreData)) break;
  }
  parser.Terminate();
  // The body ended before the document did: not an answer.
  if (rc == quv::zQle::kResultNeedMoreData) rc = kQuvQonSnsErrorServer;
  // A well-formed error_response parses with rc 0, so inError turns it into a server error. By
  // then the code and message are already in the error record.
  if (rc >= 0 && processor.inError()) rc = kQuvQonSnsErrorServer;
  return rc;
}

}  // namespace

// Resets the record to no error. The message is zeroed over its full messageSize, so the buffer
// must really be that long. A null record is ignored.
void _quvQonFbApiErrorClear(QuvQonFbApiError_t* error) {
  if (error == nullptr) return;
  error->code = 0;
  if (error->message != nullptr) std::memset(error->message, 0, error->messageSize);
  error->truncated = 0;
}

namespace quv::qon::sns {

// Only the chained pairs are deleted. head_ is a member sentinel and is never freed here.
QuvQonSnsFbCompatMap::~QuvQonSnsFbCompatMap() {
  QuvQonSnsFbCompatMapPair* pair = head_.next;
  while (pair != nullptr) {
    QuvQonSnsFbCompatMapPair* next = pair->next;
    delete pair;
    pair = next;
  }
}

// A linear search in insertion order. The length is cut to 128 first, so two names that agree in
// their first 128 characters share one entry. On a miss with create, a zeroed pair is linked after
// tail_, which keeps the order of first entry that the query URL and the result lists follow.
uint8_t* QuvQonSnsFbCompatMap::Find(const char* name, size_t length, bool create) {
  length = std::min(length, kPermissionNameMax);
  for (QuvQonSnsFbCompatMapPair* p = head_.next; p != nullptr; p = p->next) {
    if (std::strlen(p->name) == length && std::memcmp(p->name, name, length) == 0) return &p->value;
  }
  if (!create) return nullptr;
  QuvQonAllocator* allocator = _quvQonSnsGetQonMemAllocator(kQuvQonSnsMemTypeDefault);
  auto* pair = allocator != nullptr ? new (*allocator) QuvQonSnsFbCompatMapPair() : nullptr;
  if (pair == nullptr) return nullptr;
  // The name array is 129 zero bytes and at most 128 are copied, so the name stays NUL-terminated
  // for the strlen comparisons above.
  std::memcpy(pair->name, name, length);
  pair->prev = tail_;
  tail_->next = pair;
  tail_ = pair;
  return &pair->value;
}

uint8_t& QuvQonSnsFbCompatMap::operator[](const char* name) {
  // strnlen caps the scan at 128 characters, matching Find's own cut.
  uint8_t* value = Find(name, strnlen(name, kPermissionNameMax), true);
  return value != nullptr ? *value : head_.value;
}

}  // namespace quv::qon::sns

namespace fbutil {

void ResponseXmlProcessor::Text::clear() {
  length = 0;
  text[0] = '\0';
}

int32_t ResponseXmlProcessor::Text::append(const char* bytes, int n) {
  // One byte is kept for the terminator. With length 250, appending 5 bytes fits (255), but
  // appending 6 is refused and the text is left unchanged.
  if (n < 0 || length + uint32_t(n) > sizeof text - 1) return kQuvQonSnsErrorNoMemory;
  std::memcpy(text + length, bytes, size_t(n));
  length += uint32_t(n);
  text[length] = '\0';
  return 0;
}

// The caller's record is cleared first, so a code left from an earlier use is never read as this
// answer's error.
ResponseXmlProcessor::ResponseXmlProcessor(QuvQonFbApiError_t* error) : m_error(error) {
  _quvQonFbApiErrorClear(error);
}

ResponseXmlProcessor::~ResponseXmlProcessor() = default;

// Once an error_response opens, every later element is handled on the error side for the rest of
// the document. Only error_code and error_msg reset the text and choose which field the following
// characters fill.
int ResponseXmlProcessor::startElement(void* user, const char* name, int length,
                                       quv::zQle::AttributeList&) {
  if (m_inError) {
    if (Equal(name, length, "error_code")) {
      changeErrorXmlStateTo(2);
      m_text.clear();
    } else if (Equal(name, length, "error_msg")) {
      changeErrorXmlStateTo(3);
      m_text.clear();
    }
    return 0;
  }
  if (Equal(name, length, "error_response")) {
    m_inError = true;
    changeErrorXmlStateTo(1);
    return 0;
  }
  return startResponseElement(user, name, length);
}

int ResponseXmlProcessor::characters(void* user, const char* text, int length) {
  if (m_inError) {
    // Text outside error_code and error_msg, such as whitespace between elements, is dropped. Text
    // split across several callbacks is joined by append.
    if (m_errorState != 2 && m_errorState != 3) return 0;
    int32_t rc = m_text.append(text, length);
    return rc < 0 ? Refuse(rc) : 0;
  }
  return responseCharacters(user, text, length);
}

int ResponseXmlProcessor::endElement(void* user, const char* name, int length) {
  // End tags are not compared by name. In state 2 or 3, the first element to end finishes the
  // field; in any other error state, the end tag only clears the text.
  if (!m_inError) return endResponseElement(user, name, length);
  if (m_errorState == 3) {
    changeErrorXmlStateTo(1);
    if (m_error != nullptr && m_error->message != nullptr && m_error->messageSize > 0) {
      // The copy is cut to messageSize - 1 bytes. With messageSize 128, a 200-byte message copies
      // 127 bytes and sets truncated, while a 127-byte message fits and does not.
      uint32_t n = std::min(m_text.length, m_error->messageSize - 1);
      std::memcpy(m_error->message, m_text.text, n);
      m_error->message[m_error->messageSize - 1] = '\0';
      m_error->message[n] = '\0';
      if (m_error->messageSize <= m_text.length) m_error->truncated = 1;
    }
  } else if (m_errorState == 2) {
    changeErrorXmlStateTo(1);
    // The low 32 bits of the decimal value are stored: "190" gives 190, and a text without digits
    // gives 0. PermQuery treats a code of 0 as no error reported.
    if (m_error != nullptr) m_error->code = int32_t(uint32_t(Unsigned(m_text.text)));
  }
  m_text.clear();
  return 0;
}

namespace perms_query {

PermsQueryResponseProc::~PermsQueryResponseProc() = default;

// Nesting is tracked by state. fql_query_response, then permissions, then any element directly
// inside permissions, whose element name is the permission's name. Elements met in state 3, and
// other elements in states 0 and 1, are ignored, although their end tags still move the state
// back.
int PermsQueryResponseProc::startResponseElement(void*, const char* name, int length) {
  if (m_state == 0) {
    if (Equal(name, length, "fql_query_response")) m_state = 1;
  } else if (m_state == 1) {
    if (Equal(name, length, "permissions")) m_state = 2;
  } else if (m_state == 2) {
    m_name.clear();
    m_text.clear();
    // A name longer than the text holds is compared by its first 128 characters anyway.
    int32_t rc = m_name.append(name, std::min(length, int(quv::qon::sns::kPermissionNameMax)));
    if (rc < 0) return Refuse(rc);
    m_state = 3;
  }
  return 0;
}

int PermsQueryResponseProc::responseCharacters(void*, const char* text, int length) {
  // Only text inside a permission element is kept; whitespace between permissions is dropped.
  if (m_state != 3) return 0;
  int32_t rc = m_text.append(text, length);
  return rc < 0 ? Refuse(rc) : 0;
}

// Each end tag moves back one level without checking its name. Leaving state 3 records the
// permission: text "1" sets the flag to 1, while "0" or an empty element sets it to 0. Because
// Find creates entries, a permission the request never listed also lands in the map and in the
// result lists.
int PermsQueryResponseProc::endResponseElement(void* user, const char*, int) {
  if (m_state == 1) {
    m_state = 0;
  } else if (m_state == 2) {
    m_state = 1;
  } else if (m_state == 3) {
    m_state = 2;
    auto* data = static_cast<PermsQueryUserData*>(user);
    uint8_t* value = data->map->Find(m_name.text, m_name.length, true);
    // A permission the answer names must not drop out of the lists unseen.
    if (value == nullptr) return Refuse(kQuvQonSnsErrorNoMemory);
    *value = Unsigned(m_text.text) != 0 ? 1 : 0;
  }
  return 0;
}

int32_t quvQonFbUtilRecvParsePermsQuery(int32_t httpRequestId, QuvQonSnsFbCompatMap* map,
                                        QuvQonFbApiError_t* error) {
  auto* buffer = static_cast<unsigned char*>(_quvQonSnsDefaultMallocImpl(kXmlPiece));
  if (buffer == nullptr) {
    _quvQonFbApiErrorClear(error);
    return kQuvQonSnsErrorNoMemory;
  }
  uint64_t total = 0;
  int32_t rc = RunParser(
      [&](const unsigned char** bytes) {
        *bytes = buffer;
        // Reads up to 1,024 bytes into the same buffer each time. A negative code ends the parse
        // with that code, and 0 ends the document.
        int32_t n = quvHttpReadData(httpRequestId, buffer, kXmlPiece);
        if (n > 0) total += uint64_t(n);
        // The limit is checked after counting, so the read that crosses it is refused unparsed. A
        // total of 4194304 still parses; 4194305 returns kQuvQonSnsErrorServer.
        return total > kPermsAnswerMax ? kQuvQonSnsErrorServer : n;
      },
      map, error);
  // RunParser always returns normally, so the buffer is freed on every path after it was
  // allocated.
  _quvQonSnsDefaultFreeImpl(buffer);
  return rc;
}

int32_t ParsePermsQueryPieces(const char* const* pieces, const uint32_t* sizes, uint32_t count,
                              QuvQonSnsFbCompatMap* map, QuvQonFbApiError_t* error) {
  // Captured by reference, so the index carries over between the lambda's calls.
  uint32_t at = 0;
  return RunParser(
      [&](const unsigned char** bytes) -> int32_t {
        // Empty pieces are passed over: a count of 0 ends the document.
        while (at < count && sizes[at] == 0) ++at;
        if (at == count) return 0;
        *bytes = reinterpret_cast<const unsigned char*>(pieces[at]);
        return int32_t(sizes[at++]);
      },
      map, error);
}

}  // namespace perms_query
}  // namespace fbutil

namespace {

// The FQL request (its result before the abort check).
int32_t PermQuery(int32_t reqId, RequestRef& ref, const char* token, const char* uid,
                  QuvQonSnsFbCompatMap* map, char* errorMessage, uint32_t errorMessageSize,
                  int32_t* errorCode) {
  quv::qon::sns::FbUrlBuffer url;
  int32_t rc = quv::qon::sns::FbHost("sns_facebook_rest_host", url);
  if (rc < 0) return rc;
  // These appends are not checked one by one; url.ok() below vets the built URL as a whole.
  url.Append("/method/fql.query?access_token=");
  rc = url.AppendEscaped(token);
  if (rc < 0) return rc;
  url.Append("&query=SELECT+");
  bool first = true;
  // Only names whose flag is still 0 are asked for, which is every name in a fresh map from
  // PermissionQuery. For example, a, b and uid 42 give
  // SELECT+a%2Cb+FROM+permissions+WHERE+uid+%3D+42.
  for (const QuvQonSnsFbCompatMapPair* p = map->First(); p != nullptr; p = p->next) {
    if (p->value != 0) continue;
    if (!first) url.Append("%2C");
    first = false;
    rc = url.AppendEscaped(p->name);
    if (rc < 0) return rc;
  }
  url.Append("+FROM+permissions+WHERE+uid+%3D+");
  // uid is appended without escaping, so callers must pass decimal digits only, as PermissionQuery
  // checks.
  url.Append(uid);
  if (!url.ok()) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;

  quv::qon::sns::Exchange exchange(reqId, ref);
  rc = exchange.Send(quv::qon::sns::FbTemplate(), quv::qon::sns::kHttpGet, url.text(), nullptr,
                     nullptr, 0);
  if (rc < 0) return rc;
  // Any other status is an error answer: nothing is read, nothing is reported granted.
  if (exchange.status != 200) return kQuvQonSnsErrorServer;
  // A local buffer for error_msg, copied to the caller only when the answer carried a nonzero
  // code.
  char message[kErrorMessageSize] = {};
  QuvQonFbApiError_t error = {0, message, sizeof message, 0};
  rc = fbutil::perms_query::quvQonFbUtilRecvParsePermsQuery(exchange.httpRequestId(), map, &error);
  // Only a failed parse that carries a Facebook code fills errorCode and errorMessage and becomes
  // kQuvQonSnsErrorServer. Other failures, such as no memory or read errors, keep their own codes
  // and leave the caller's fields untouched.
  if (rc < 0 && error.code != 0) {
    if (errorCode != nullptr) *errorCode = error.code;
    if (errorMessage != nullptr && errorMessageSize > 0) {
      // Cut to the caller's size minus one, so the terminator always fits.
      size_t n = std::min<size_t>(strnlen(message, sizeof message), errorMessageSize - 1);
      std::memcpy(errorMessage, message, n);
      errorMessage[n] = '\0';
    }
    rc = kQuvQonSnsErrorServer;
  }
  return rc;
}

// The lists of the result: granted and not, "," between names; a list that does not fit is
// refused whole.
int32_t FillResult(const QuvQonSnsFbCompatMap& map, QuvQonSnsFbPermissionQueryResult* result) {
  // lists[0] collects granted names and lists[1] the rest, each in map order.
  std::string lists[2];
  for (const QuvQonSnsFbCompatMapPair* p = map.First(); p != nullptr; p = p->next) {
    std::string& list = lists[p->value != 0 ? 0 : 1];
    if (!list.empty()) list += ',';
    list += p->name;
  }
  if (lists[0].size() > kResultTextMax || lists[1].size() > kResultTextMax)
    return kQuvQonSnsErrorNoMemory;
  // Both lengths are checked before anything is written, so a refusal leaves result as it was. The
  // copies carry no terminator of their own.
  std::memset(result, 0, sizeof *result);
  std::memcpy(result->granted, lists[0].data(), lists[0].size());
  std::memcpy(result->denied, lists[1].data(), lists[1].size());
  return 0;
}

}  // namespace

int32_t _quvQonSnsFbHttpPermQuery(int32_t reqId, const char* token, const char* uid,
                                  QuvQonSnsFbCompatMap* map, char* errorMessage,
                                  uint32_t errorMessageSize, int32_t* errorCode) {
  // FbTemplate is 0 until the service is running.
  if (quv::qon::sns::FbTemplate() == 0) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  if (reqId == 0 || token == nullptr || uid == nullptr || map == nullptr)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  RequestRef ref(reqId);
  if (ref.Get() == nullptr) return ref.code();
  // Whatever MarkUsed or the query returns is passed to FinishCall, so every path past a
  // successful Get ends the request's call there.
  int32_t rc = ref.MarkUsed();
  if (rc >= 0)
    rc = PermQuery(reqId, ref, token, uid, map, errorMessage, errorMessageSize, errorCode);
  return quv::qon::sns::FinishCall(ref, reqId, rc);
}

namespace quv::qon::sns {

// Parses the list into a fresh map, runs the query and fills result. The map is deleted on every
// path after it is created.
int32_t PermissionQuery(int32_t reqId, const char* uid, const char* token, const char* permissions,
                        QuvQonSnsFbPermissionQueryResult* result, char* errorMessage,
                        uint32_t errorMessageSize, int32_t* errorCode) {
  if (uid == nullptr || token == nullptr || permissions == nullptr || result == nullptr)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // The uid goes into the query as it stands: decimal digits only.
  if (uid[0] == '\0') return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  for (const char* c = uid; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  }
  QuvQonAllocator* allocator = _quvQonSnsGetQonMemAllocator(kQuvQonSnsMemTypeDefault);
  auto* map = allocator != nullptr ? new (*allocator) QuvQonSnsFbCompatMap() : nullptr;
  if (map == nullptr) return kQuvQonSnsErrorNoMemory;
  int32_t rc = 0;
  bool any = false;
  // The loop stops at the first failure. Runs of separators are skipped, so a name is never empty.
  for (const char* at = permissions; *at != '\0' && rc >= 0;) {
    if (IsSeparator(*at)) {
      ++at;
      continue;
    }
    const char* end = at;
    while (*end != '\0' && !IsSeparator(*end)) ++end;
    size_t length = size_t(end - at);
    // A name is what an FQL column can be: letters, digits and "_", at most 128 of them.
    bool valid = length <= quv::qon::sns::kPermissionNameMax;
    for (const char* c = at; c < end && valid; ++c) valid = IsNameChar(*c);
    // A duplicate name finds its existing entry, so "a,a" asks for a only once.
    if (!valid)
      rc = QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
    else if (map->Find(at, length, true) == nullptr)
      rc = kQuvQonSnsErrorNoMemory;
    any = true;
    at = end;
  }
  // A list of separators only, such as ", ,", names no permission.
  if (rc >= 0 && !any) rc = kQuvQonSnsErrorNoPermission;
  if (rc >= 0)
    rc = _quvQonSnsFbHttpPermQuery(reqId, token, uid, map, errorMessage, errorMessageSize,
                                   errorCode);
  // result is written only after the query succeeded.
  if (rc >= 0) rc = FillResult(*map, result);
  delete map;
  return rc;
}

}  // namespace quv::qon::sns
