// The commerce web API: JSON over HTTPS to the commerce host of the current online environment.
// One ObrQonWebApi serves one request: a GET with the request object as a query string, or a
// POST with it as a compact JSON body; the answer is parsed straight from the HTTP body through
// a 512-byte buffer, never held whole as text.
//
// The host comes from the setting "commerce_host_pattern" ("/etc/yolcore.conf"): a host name
// with one "%s" for the environment name (ObrUT::getQonEnv), and a ":port" when it needs one.
//
// The JSON library takes no locks, so every piece of JSON work of the web API and its helpers
// (building request objects, serialising, parsing, reading answers) runs under one process-wide
// mutex (ObrQonJsonLock). A parse holds it while it reads the body, so a slow answer holds up
// other parses until its receive time-out.
#pragma once

#include <cstdint>

#include "json/value.h"
#include "mox/thread.h"
#include "pyrk/base/obr_allocator.h"

namespace mox::common::cancel_obj {
class CancelObj;
}

namespace obr {

class ObrHttpClient;
class ObrHttpTransaction;

// Holds the web API's JSON mutex for its scope.
class ObrQonJsonLock {
 public:
  ObrQonJsonLock();
  ~ObrQonJsonLock();
  ObrQonJsonLock(const ObrQonJsonLock&) = delete;
  ObrQonJsonLock& operator=(const ObrQonJsonLock&) = delete;
};

class ObrQonWebApi {
 public:
  using CancelObj = mox::common::cancel_obj::CancelObj;

  // The setting that holds the commerce host pattern.
  static constexpr const char* kHostPatternSetting = "commerce_host_pattern";

  struct CreateParam {
    // A null client stands for the service's shared default client.
    CreateParam(ObrHttpClient* client, int32_t userId, const CancelObj* cancel);
    ObrHttpClient* client;
    int32_t userId;  // the local user; not sent
    const CancelObj* cancel;
  };

  explicit ObrQonWebApi(const CreateParam& param);
  ~ObrQonWebApi();
  ObrQonWebApi(const ObrQonWebApi&) = delete;
  ObrQonWebApi& operator=(const ObrQonWebApi&) = delete;

  int Get(quv::Json::Value& out, const obrstring& path, const quv::Json::Value& request);
  int Post(quv::Json::Value& out, const obrstring& path, const quv::Json::Value& request);
  // One request to base URL + path (see the file comment). 0; kObrErrHttpStatus for a status of
  // 400 or more (the answer parsed into out all the same); the JSON parser's syntax error for an
  // answer that is not JSON or ends inside a value (an empty answer is 0); kObrErrNotStarted
  // without an HTTP client; the HTTP layer's errors.
  int Request(quv::Json::Value& out, const obrstring& path, const quv::Json::Value& request,
              const char* method);
  // "https://" and the host of the current environment; no path, no closing "/".
  static obrstring getBaseUrl();

  // One read of an answer body: at most length bytes into buffer, 0 with *count the bytes (0 at
  // the body's end), or a negative error.
  using Receive = int (*)(void* buffer, uint32_t length, uint32_t* count, void* source);
  // The answer part of Request: the body read through receive (source handed on) and parsed
  // into out, under the JSON mutex; status is the answer's HTTP status. Request's results but
  // the request's own.
  static int readAnswer(quv::Json::Value& out, int status, Receive receive, void* source);

 private:
  ObrHttpTransaction* m_transaction = nullptr;  // service heap; null without a client
  int32_t m_userId;
  const CancelObj* m_cancel;
};

}  // namespace obr
