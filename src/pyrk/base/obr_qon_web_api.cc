#include "pyrk/base/obr_qon_web_api.h"

#include <cstring>

#include "json/parser.h"
#include "json/result.h"
#include "platform/settings.h"
#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_http.h"
#include "pyrk/base/obr_http_url.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"

namespace obr {
namespace {

mox::thread::Mutex& JsonMutex() {
  static mox::thread::Mutex mutex("QuvPyrkQonJson", 0);
  return mutex;
}

// The service has no access token for the commerce API: the field carries the bare scheme.
constexpr const char* kAuthorization = "Bearer ";
constexpr const char* kJsonContentType = "application/json; charset=utf-8";
constexpr unsigned kBodyPiece = 512;
// An answer is parsed whole: past this many bytes (after inflation: a small gzip answer may
// inflate to gigabytes; real answers are a few KiB) it is refused with kObrErrHttpStatus.
constexpr uint64_t kAnswerMax = 4 * 1024 * 1024;

// Feeds the JSON parser one byte of the response body per call, refilling a 512-byte buffer.
class HttpDataProvider {
 public:
  HttpDataProvider(ObrQonWebApi::Receive receive, void* source)
      : m_receive(receive), m_source(source) {}

  int init() { return m_buffer.resize(kBodyPiece); }

  // The parser's callback. At the end of the body nothing is written, which the parser reads as
  // the end of the text.
  static int provide(char& c, void* self) { return static_cast<HttpDataProvider*>(self)->next(c); }

  // Whether anything but white space came from the body.
  bool sawValue() const { return m_sawValue; }

 private:
  int next(char& c) {
    if (m_position == m_count) {
      if (m_ended) return 0;
      uint32_t n = 0;
      int rc = m_receive(m_buffer.begin(), m_buffer.size(), &n, m_source);
      if (rc < 0) return rc;
      if (n == 0) {
        m_ended = true;
        return 0;
      }
      m_total += n;
      if (m_total > kAnswerMax) return kObrErrHttpStatus;
      m_count = n;
      m_position = 0;
    }
    c = char(m_buffer.begin()[m_position++]);
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') m_sawValue = true;
    return 0;
  }

  ObrQonWebApi::Receive m_receive;
  void* m_source;
  ObrBuffer m_buffer;
  uint32_t m_count = 0;
  uint32_t m_position = 0;
  uint64_t m_total = 0;
  bool m_ended = false;
  bool m_sawValue = false;
};

obrstring Text(const quv::Json::String& s) {
  return obrstring(s.data(), s.size());
}

// The query of a request object: its members in key order, key and value percent-encoded.
obrstring QueryOf(const quv::Json::Value& request) {
  obrstring query;
  if (request.getType() != quv::Json::kObject) return query;
  for (const quv::Json::Member& m : request.getObject()) {
    quv::Json::String value;
    m.second.toString(value);
    if (!query.empty()) query += '&';
    query += ObrHttpUrl::encode(Text(m.first).c_str());
    query += '=';
    query += ObrHttpUrl::encode(Text(value).c_str());
  }
  return query;
}

}  // namespace

ObrQonJsonLock::ObrQonJsonLock() {
  JsonMutex().Lock();
}

ObrQonJsonLock::~ObrQonJsonLock() {
  JsonMutex().Unlock();
}

ObrQonWebApi::CreateParam::CreateParam(ObrHttpClient* c, int32_t user, const CancelObj* cancelObj)
    : client(c ? c : ObrHttpClient::shared()), userId(user), cancel(cancelObj) {}

ObrQonWebApi::ObrQonWebApi(const CreateParam& param)
    : m_userId(param.userId), m_cancel(param.cancel) {
  if (param.client) m_transaction = new ObrHttpTransaction(*param.client);
}

ObrQonWebApi::~ObrQonWebApi() {
  delete m_transaction;
}

obrstring ObrQonWebApi::getBaseUrl() {
  std::string pattern = platform::settings::Get(kHostPatternSetting).value_or("");
  obrstring env = ObrUT::getQonEnv();
  // The one place for the name is replaced as text: the setting is never used as a format.
  size_t at = pattern.find("%s");
  obrstring host(pattern.c_str());
  if (at != std::string::npos) host.replace(at, 2, env);
  return "https://" + host;
}

int ObrQonWebApi::Get(quv::Json::Value& out, const obrstring& path,
                      const quv::Json::Value& request) {
  return Request(out, path, request, "GET");
}

int ObrQonWebApi::Post(quv::Json::Value& out, const obrstring& path,
                       const quv::Json::Value& request) {
  return Request(out, path, request, "POST");
}

int ObrQonWebApi::Request(quv::Json::Value& out, const obrstring& path,
                          const quv::Json::Value& request, const char* method) {
  if (!m_transaction) return kObrErrNotStarted;
  if (!method) method = "GET";
  obrstring url = getBaseUrl() + path;
  int rc = 0;
  if (std::strncmp(method, "POST", 4) == 0) {
    quv::Json::String body;
    {
      ObrQonJsonLock lock;
      quv::Json::Value copy;
      if (!copy.assign(request)) return quv::Json::kResultNoMemory;
      rc = copy.serialize(body);
    }
    if (rc != 0) return rc;
    rc = m_transaction->create(url.c_str(), method, body.size(), m_cancel);
    if (rc == 0) rc = m_transaction->setRequestHeader("Authorization", kAuthorization);
    if (rc == 0) rc = m_transaction->setRequestHeader("Content-Type", kJsonContentType);
    if (rc == 0) rc = m_transaction->sendRequest(body.data(), uint32_t(body.size()));
  } else {
    obrstring query;
    {
      ObrQonJsonLock lock;
      query = QueryOf(request);
    }
    if (!query.empty()) url += "?" + query;
    rc = m_transaction->create(url.c_str(), method, 0, m_cancel);
    if (rc == 0) rc = m_transaction->setRequestHeader("Authorization", kAuthorization);
    if (rc == 0) rc = m_transaction->sendRequest(nullptr, 0);
  }
  if (rc != 0) return rc;

  int status = 0;
  rc = m_transaction->getStatusCode(status);
  if (rc != 0) return rc;
  auto receive = [](void* buffer, uint32_t length, uint32_t* count, void* transaction) {
    return static_cast<ObrHttpTransaction*>(transaction)->receiveResponse(buffer, length, count);
  };
  return readAnswer(out, status, receive, m_transaction);
}

int ObrQonWebApi::readAnswer(quv::Json::Value& out, int status, Receive receive, void* source) {
  HttpDataProvider provider(receive, source);
  if (provider.init() != 0) return kObrErrNoMemory;
  int rc = 0;
  {
    ObrQonJsonLock lock;
    rc = quv::Json::Parser::parse(out, HttpDataProvider::provide, &provider);
  }
  // An empty answer (or white space only) is no answer, not a broken one.
  if (rc == quv::Json::kResultSyntaxError && !provider.sawValue()) rc = 0;
  if (rc != 0) return rc;
  return status >= 400 ? kObrErrHttpStatus : 0;
}

}  // namespace obr
