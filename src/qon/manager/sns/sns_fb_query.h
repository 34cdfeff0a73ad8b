// The Facebook permission query: the map of permission names to granted flags, and the handlers of
// Facebook's XML answers (an FQL answer, or an "error_response" with a code and a message).
#pragma once

#include <cstdint>

#include "qon/common/object.h"
#include "qon/manager/sns/quv_qon_sns.h"
#include "xml/core/zqle_sax.h"

// What an error answer said: Facebook's code and message (cut to the caller's buffer).
struct QuvQonFbApiError_t {
  int32_t code;
  char* message;  // may be null
  uint32_t messageSize;
  int32_t truncated;  // the message did not fit
};

extern "C" {

void _quvQonFbApiErrorClear(QuvQonFbApiError_t* error);

}  // extern "C"

namespace quv::qon::sns {

inline constexpr size_t kPermissionNameMax = 128;

struct QuvQonSnsFbCompatMapPair : quv::qon::Object {
  virtual ~QuvQonSnsFbCompatMapPair() = default;
  char name[kPermissionNameMax + 1] = {};
  uint8_t value = 0;  // granted
  QuvQonSnsFbCompatMapPair* prev = nullptr;
  QuvQonSnsFbCompatMapPair* next = nullptr;
};

// Permission names in the order they were first entered, each with its granted flag. Pairs come
// from the service heap; the map owns them.
class QuvQonSnsFbCompatMap : public quv::qon::Object {
 public:
  QuvQonSnsFbCompatMap() = default;
  virtual ~QuvQonSnsFbCompatMap();
  QuvQonSnsFbCompatMap(const QuvQonSnsFbCompatMap&) = delete;
  QuvQonSnsFbCompatMap& operator=(const QuvQonSnsFbCompatMap&) = delete;

  // The flag of the name (names compared over 128 characters), appended with 0 when new; null
  // when a new pair cannot be had (nothing recorded).
  uint8_t* Find(const char* name, size_t length, bool create);
  // As Find with create; when no pair can be had, the head's flag, which is never listed.
  uint8_t& operator[](const char* name);

  const QuvQonSnsFbCompatMapPair* First() const { return head_.next; }

 private:
  QuvQonSnsFbCompatMapPair head_;
  QuvQonSnsFbCompatMapPair* tail_ = &head_;
};

// The permission query behind quvQonSnsHulFbPermissionQuery.
int32_t PermissionQuery(int32_t reqId, const char* uid, const char* token, const char* permissions,
                        QuvQonSnsFbPermissionQueryResult* result, char* errorMessage,
                        uint32_t errorMessageSize, int32_t* errorCode);

}  // namespace quv::qon::sns

extern "C" {

int32_t _quvQonSnsFbHttpPermQuery(int32_t reqId, const char* token, const char* uid,
                                  quv::qon::sns::QuvQonSnsFbCompatMap* map, char* errorMessage,
                                  uint32_t errorMessageSize, int32_t* errorCode);

}  // extern "C"

namespace fbutil {

// The handler of Facebook's XML answers: an "error_response" fills the caller's error record;
// every other element goes to the subclass.
class ResponseXmlProcessor : public quv::zQle::SAX::DocumentHandler {
 public:
  // A text of at most 255 bytes.
  struct Text {
    uint32_t length = 0;
    char text[256] = {};
    void clear();
    // kQuvQonSnsErrorNoMemory when the total would exceed 255.
    int32_t append(const char* bytes, int length);
  };

  explicit ResponseXmlProcessor(QuvQonFbApiError_t* error);
  ~ResponseXmlProcessor() override;

  int startElement(void* user, const char* name, int length,
                   quv::zQle::AttributeList& attrs) override;
  int characters(void* user, const char* text, int length) override;
  int endElement(void* user, const char* name, int length) override;
  void fatalError(void*, int) override {}

  bool inError() const { return m_inError; }
  // The handler's own refusal (the parser reports only that a callback refused).
  int32_t handlerError() const { return m_handlerError; }

 protected:
  virtual int startResponseElement(void* user, const char* name, int length) = 0;
  virtual int responseCharacters(void* user, const char* text, int length) = 0;
  virtual int endResponseElement(void* user, const char* name, int length) = 0;
  void changeErrorXmlStateTo(int state) { m_errorState = state; }
  int Refuse(int32_t code) {
    m_handlerError = code;
    return 1;
  }

  Text m_text;

 private:
  bool m_inError = false;
  int m_errorState = 0;  // 0 none, 1 in "error_response", 2 in "error_code", 3 in "error_msg"
  QuvQonFbApiError_t* m_error;
  int32_t m_handlerError = 0;
};

namespace perms_query {

class PermsQueryResponseProc : public ResponseXmlProcessor {
 public:
  explicit PermsQueryResponseProc(QuvQonFbApiError_t* error) : ResponseXmlProcessor(error) {}
  ~PermsQueryResponseProc() override;

 protected:
  int startResponseElement(void* user, const char* name, int length) override;
  int responseCharacters(void* user, const char* text, int length) override;
  int endResponseElement(void* user, const char* name, int length) override;

 private:
  int m_state = 0;  // 0 outside, 1 in "fql_query_response", 2 in "permissions", 3 in a permission
  Text m_name;
};

// The user data handed to the parser: its first member is the map.
struct PermsQueryUserData {
  quv::qon::sns::QuvQonSnsFbCompatMap* map;
};

// An FQL answer is a few KiB. The parser holds a token that the end of a read cuts (a name, an
// attribute value) until the token ends, and counts a document's bytes in 32 bits, so an answer
// of any length could make it hold any amount or overflow its count: past kPermsAnswerMax bytes
// the reading ends with kQuvQonSnsErrorServer.
inline constexpr uint64_t kPermsAnswerMax = 4 * 1024 * 1024;

// Reads the FQL answer of an HTTP request into the map (1,024-byte pieces).
int32_t quvQonFbUtilRecvParsePermsQuery(int32_t httpRequestId,
                                        quv::qon::sns::QuvQonSnsFbCompatMap* map,
                                        QuvQonFbApiError_t* error);

// The same reading over pieces already in memory (the fuzz target's and the benchmark's feeder).
int32_t ParsePermsQueryPieces(const char* const* pieces, const uint32_t* sizes, uint32_t count,
                              quv::qon::sns::QuvQonSnsFbCompatMap* map, QuvQonFbApiError_t* error);

}  // namespace perms_query
}  // namespace fbutil
