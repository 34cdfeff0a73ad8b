/*
 * Sends one tweet as an HTTPS POST. Start checks the picture's size and name, builds the URL from
 * the host setting, makes the form body (status only) or the multipart head, signs the request
 * with the OAuth signer, opens a transaction and sends the head. SendContent then streams picture
 * bytes up to the announced size, and Finish adds the closing boundary, reads the answer and
 * closes the transaction. The calls run in that order and share the transaction, the byte counts
 * and the request URL; every copy of the Authorization header is wiped once it has been used.
 */
#include "storage/twitter/twitter_api.h"

#include <climits>
#include <map>
#include <optional>
#include <string>

#include "platform/log.h"
#include "platform/settings.h"
#include "storage/facebook/wipe.h"
#include "storage/http_transaction.h"
#include "storage/storage_result.h"

namespace AbstractStorage {

namespace {

// The method code that SendHttpRequest takes for a POST.
constexpr int kPost = 1;
constexpr char kHostSetting[] = "storage_twitter_api_host";
constexpr char kStatusPath[] = "/1.1/statuses/update.json";
constexpr char kMediaPath[] = "/1.1/statuses/update_with_media.json";
constexpr char kFormType[] = "application/x-www-form-urlencoded";
constexpr char kMultipartType[] = "multipart/form-data; boundary=ABS_TWITTER_API_MUTIPARTBOUNDARY";
// The boundary as it appears in the body, with its leading "--"; a status containing it is
// refused.
constexpr char kBoundary[] = "--ABS_TWITTER_API_MUTIPARTBOUNDARY";
// The closing boundary's length without its terminating NUL, pinned at 38.
constexpr size_t kClosingLength = sizeof TwitterAPI::kClosingBoundary - 1;
static_assert(kClosingLength == 38);

// "https://{host}{path}"; false when the host setting is missing.
bool BuildUrl(const char* path, string* url) {
  std::optional<std::string> host = platform::settings::Get(kHostSetting);
  if (!host || host->empty()) {
    platform::Printf("[TwitterAPI]setting %s missing\n", kHostSetting);
    return false;
  }
  url->assign("https://");
  url->append(host->data(), host->size());
  url->append(path);
  return true;
}

// A quote, CR, LF or NUL would end the quoted filename or the header line early.
bool BadHeaderText(const string& s) {
  for (char c : s) {
    if (c == '"' || c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

// Copies a std::string into the back end's own string type, which the body and headers use.
string Storage(const std::string& s) {
  return string(s.data(), s.size());
}

}  // namespace

TwitterAPI::~TwitterAPI() {
  termHttp();
  // A Term that failed twice leaves the object: it is the last chance to free it.
  delete m_transaction;
  m_transaction = nullptr;
  Wipe(m_requestUrl);
}

int TwitterAPI::initHttp() {
  return OpenTransaction(&m_transaction);
}

int TwitterAPI::termHttp() {
  return CloseTransaction(&m_transaction);
}

void TwitterAPI::end() {
  termHttp();
}

int TwitterAPI::SetAuthParam(const string& consumerKey, const string& consumerSecret,
                             const string& token, const string& tokenSecret) {
  m_signer.Init(consumerKey.c_str(), consumerSecret.c_str(), token.c_str(), tokenSecret.c_str());
  return 0;
}

string TwitterAPI::MediaHead(const string& status, const string& filename) {
  // The status part comes first, then the head of the picture part; the picture bytes and the
  // closing boundary follow it on the wire.
  string head = kBoundaryLine;
  head += "Content-Disposition: form-data; name=\"status\"\r\n";
  head += "\r\n";
  head += status;
  head += "\r\n";
  head += kBoundaryLine;
  head += "Content-Type: application/octet-stream\r\n";
  head += "Content-Disposition: form-data; name=\"media[]\"; filename=\"";
  head += filename;
  head += "\"\r\n";
  head += "\r\n";
  return head;
}

int TwitterAPI::CheckMedia(const string& status, const string& filename, int64_t mediaSize) {
  // Negative sizes are refused and zero means no picture, so nothing else is checked.
  if (mediaSize < 0) return kStorageErrBadArgument;
  if (mediaSize == 0) return 0;
  if (BadHeaderText(filename)) return kStorageErrBadArgument;
  if (status.find(kBoundary) != string::npos) return kStorageErrBadArgument;
  // Head, picture and the 38-byte closing boundary must fit a 32-bit length; for example, a
  // 200-byte head with a picture of 2,147,483,500 bytes comes to 2,147,483,738 and is refused.
  int64_t total = int64_t(MediaHead(status, filename).size()) + mediaSize + int64_t(kClosingLength);
  if (total > INT32_MAX) return kStorageErrBadArgument;
  return 0;
}

int TwitterAPI::Start(const string& status, const string& filename, const string&,
                      int32_t mediaSize) {
  // A transaction left by a request that failed half-way goes first.
  end();
  bool media = mediaSize >= 1;
  if (media) {
    int r = CheckMedia(status, filename, mediaSize);
    if (r != 0) return r;
  }
  string url;
  if (!BuildUrl(media ? kMediaPath : kStatusPath, &url)) return kStorageErrRequest;

  // Everything that is signed or encoded is made before a byte goes out.
  OAuth10A::Params params;
  string body;
  if (!media) {
    // Only the status request signs its status; a multipart body takes no part in the signature.
    params.emplace("status", std::string(status.data(), status.size()));
    for (const auto& [name, value] : params) {
      std::string encodedName, encodedValue;
      if (OAuth10A::FormEncode(name.c_str(), &encodedName) != 0 ||
          OAuth10A::FormEncode(value.c_str(), &encodedValue) != 0) {
        return kStorageErrNoMemory;
      }
      if (!body.empty()) body += '&';
      body += Storage(encodedName);
      body += '=';
      body += Storage(encodedValue);
    }
  } else {
    body = MediaHead(status, filename);
  }
  std::string authorization;
  int r = m_signer.GetAuthorizeHeader("POST", url.c_str(), params, &authorization);
  if (r != 0) return r;
  std::map<string, string> headers;
  // Only the status request asks for any answer type.
  if (!media) headers.emplace("Accept", "*/*");
  headers.emplace("Authorization", Storage(authorization));
  headers.emplace("Content-Type", media ? kMultipartType : kFormType);
  // The local copy goes once the map holds its own copy.
  Wipe(authorization);

  r = initHttp();
  if (r != 0) {
    Wipe(headers["Authorization"]);
    return r;
  }
  m_requestUrl = url;
  m_sentBytes = 0;
  m_mediaSize = media ? uint32_t(mediaSize) : 0;
  // The body plus the picture plus the closing boundary; CheckMedia has already kept this within
  // 32 bits.
  uint64_t length = body.size() + (media ? uint64_t(mediaSize) + kClosingLength : 0);
  m_contentLength = uint32_t(length);
  r = m_transaction->SendHttpRequest(url, kPost, headers, m_contentLength);
  Wipe(headers["Authorization"]);
  if (r == 0) {
    int sent = m_transaction->SendData(body.data(), unsigned(body.size()));
    // SendData answers a negative code on failure.
    if (sent < 0) r = sent;
  }
  if (r != 0) {
    // Closing the transaction on any failure lets the next Start begin afresh.
    end();
    return r;
  }
  return 0;
}

int TwitterAPI::SendContent(const void* data, int32_t size) {
  if (m_transaction == nullptr) return kStorageErrRequest;
  // More than announced would run past the declared length into the next request.
  if (size < 0 || uint64_t(m_sentBytes) + uint64_t(size) > m_mediaSize) {
    return kStorageErrBadArgument;
  }
  int r = m_transaction->SendData(data, unsigned(size));
  if (r < 0) {
    platform::Printf("[TwitterAPI]SendData() error: 0x%08X\n", unsigned(r));
    return r;
  }
  m_sentBytes += uint32_t(size);
  return 0;
}

int TwitterAPI::Finish(int& status, string& body) {
  if (m_transaction == nullptr) return kStorageErrRequest;
  // A status-only request has no picture part and no closing boundary.
  if (m_mediaSize != 0) {
    // Short of the announced length the closing boundary would be read as picture bytes.
    if (m_sentBytes != m_mediaSize) {
      end();
      return kStorageErrRequest;
    }
    if (m_transaction->SendData(kClosingBoundary, unsigned(kClosingLength)) < 0) return -1;
  }
  string headers;
  int r = m_transaction->ReceiveResponse(headers, status, body);
  if (r != 0) {
    platform::Printf("ERROR:[ReceiveResponse](0x%08x)\n", unsigned(r));
    end();
    return r;
  }
  // The status and body are already filled when closing the transaction fails, but the call still
  // answers kStorageErrRequest.
  return termHttp() != 0 ? kStorageErrRequest : 0;
}

}  // namespace AbstractStorage
