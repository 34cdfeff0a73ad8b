// The Twitter REST API client of the Twitter back end: posts one tweet, a status text alone (a
// form POST to statuses/update.json) or with one picture (a multipart POST to
// statuses/update_with_media.json whose picture bytes the caller streams in pieces). Requests are
// signed by the client's own OAuth 1.0a signer and run on an HttpTransaction made when the
// request starts and ended when it is over. It never judges the status nor parses the answer:
// that is the caller's. The host is the setting "storage_twitter_api_host" of
// "/etc/yolcore.conf". One client serves one upload on its caller's thread.
#pragma once

#include <cstdint>

#include "storage/abs_alloc.h"
#include "storage/twitter/oauth10a.h"

namespace AbstractStorage {

class HttpTransaction;

class TwitterAPI {
 public:
  static constexpr char kBoundaryLine[] = "--ABS_TWITTER_API_MUTIPARTBOUNDARY\r\n";
  static constexpr char kClosingBoundary[] = "\r\n--ABS_TWITTER_API_MUTIPARTBOUNDARY--";

  TwitterAPI() = default;
  // Ends a transaction still held (a request that was not finished).
  ~TwitterAPI();
  TwitterAPI(const TwitterAPI&) = delete;
  TwitterAPI& operator=(const TwitterAPI&) = delete;

  int initHttp();
  int termHttp();

  // Gives the signer its credentials; always 0 (a signer that could not draw a nonce refuses
  // the next Start).
  int SetAuthParam(const string& consumerKey, const string& consumerSecret, const string& token,
                   const string& tokenSecret);
  // Opens the request: text only when mediaSize is below 1, else with a picture of mediaSize
  // bytes, whose multipart head is sent. Nothing is sent when the host setting is missing
  // (kStorageErrRequest), when the file name or status cannot be sent as they are
  // (kStorageErrBadArgument), or when the signature cannot be made (kStorageErrNoMemory).
  int Start(const string& status, const string& filename, const string& contentType,
            int32_t mediaSize);
  // The next picture bytes, unchanged: kStorageErrBadArgument past mediaSize, the HTTP layer's
  // code unchanged (also for an empty piece).
  int SendContent(const void* data, int32_t size);
  // Sends the closing boundary of a picture request, reads the answer and ends the transaction.
  // A picture request short of mediaSize is dropped (kStorageErrRequest).
  int Finish(int& status, string& body);

  // The multipart head of a picture request, byte for byte.
  static string MediaHead(const string& status, const string& filename);
  // kStorageErrBadArgument for a picture request that cannot be sent as it is: a file name that
  // would end its quoted header value or line, a status holding the boundary, a size outside
  // 0..2^31-1 or a total over it. 0 for a text-only request (mediaSize below 1).
  static int CheckMedia(const string& status, const string& filename, int64_t mediaSize);

  uint32_t content_length() const { return m_contentLength; }
  uint32_t sent_bytes() const { return m_sentBytes; }
  bool requesting() const { return m_transaction != nullptr; }

 private:
  // Term of a held transaction; kept when Term fails.
  void end();

  OAuth10A m_signer;
  HttpTransaction* m_transaction = nullptr;
  string m_requestUrl;
  uint32_t m_contentLength = 0;
  uint32_t m_sentBytes = 0;
  uint32_t m_mediaSize = 0;
};

}  // namespace AbstractStorage
