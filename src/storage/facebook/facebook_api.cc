/*
 * Runs the Graph client's requests, each on a transaction of its own. A one-shot request builds
 * its URL from a host setting and the escaped token, opens a transaction with initHttp, sends and
 * receives in exchange, then ends it with termHttp. An upload spans three calls: StartUpload
 * announces the full length and sends the multipart head, SendContent streams file bytes and
 * counts them down in m_remaining, and FinishUpload sends the tail and reads the answer. While
 * m_transaction is held, an upload is open and every new request is refused. URLs that carry the
 * token are wiped once sent.
 */
#include "storage/facebook/facebook_api.h"

#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <string>

#include "http/quv_http.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "storage/facebook/wipe.h"
#include "storage/http_transaction.h"
#include "storage/storage_result.h"

namespace AbstractStorage {

namespace {

constexpr int kGet = 0;
constexpr int kPost = 1;
constexpr char kGraphHostSetting[] = "storage_facebook_graph_host";
constexpr char kVideoHostSetting[] = "storage_facebook_video_host";
constexpr char kFormType[] = "application/x-www-form-urlencoded";
constexpr char kMultipartType[] = "multipart/form-data, boundary=AaB03x";
constexpr char kTypeHeader[] = "Content-type";
// sizeof counts the terminating null, so one is taken off; "\r\n--AaB03x--" is 2 + 2 + 6 + 2 = 12
// characters, which the assertion below checks.
constexpr size_t kTailLength = sizeof FacebookAPI::kTail - 1;
static_assert(kTailLength == 12);

// A value percent-encoded for a query or a form body.
string Escape(const string& value) {
  unsigned need = 0;
  // The first call only measures. `need` includes the terminator, so the text is need - 1
  // characters long; a failed or empty measure yields an empty string.
  if (quvHttpUriEscape(nullptr, &need, 0, value.c_str()) != 0 || need == 0) return string();
  string out(need - 1, '\0');
  quvHttpUriEscape(out.data(), nullptr, need, value.c_str());
  return out;
}

// "https://{host}/{path}?access_token={token}"; false when the host setting is missing.
bool BuildUrl(const char* setting, const string& path, const string& token, string* url) {
  std::optional<std::string> host = platform::settings::Get(setting);
  if (!host || host->empty()) {
    platform::Printf("[FacebookAPI]setting %s missing\n", setting);
    return false;
  }
  // The escaped token lives in this temporary only until it is appended, and is wiped then; the
  // caller wipes `url`, the other copy.
  string escaped = Escape(token);
  url->assign("https://");
  url->append(host->data(), host->size());
  url->append("/");
  url->append(path);
  url->append("?access_token=");
  url->append(escaped);
  Wipe(escaped);
  return true;
}

// A quote ends the quoted file name, and CR, LF or NUL ends the header line, so CheckUpload
// refuses any field holding one of them.
bool BadHeaderText(const string& s) {
  for (char c : s) {
    if (c == '"' || c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

}  // namespace

FacebookAPI::~FacebookAPI() {
  termHttp();
  // A Term that failed twice leaves the object: it is the last chance to free it.
  delete m_transaction;
  m_transaction = nullptr;
}

int FacebookAPI::initHttp() {
  return OpenTransaction(&m_transaction);
}

int FacebookAPI::termHttp() {
  if (m_transaction == nullptr) return 0;
  // Zeroed first, so remaining() reports nothing left once the transaction is gone, even when the
  // close fails.
  m_remaining = 0;
  return CloseTransaction(&m_transaction);
}

void FacebookAPI::end() {
  termHttp();
}

int FacebookAPI::exchange(const string& url, int method, const char* contentType,
                          const string& body, int& status, string& response) {
  // The content-type header is added only for a POST body; a GET sends no headers.
  std::map<string, string> headers;
  if (contentType != nullptr) headers.emplace(string(kTypeHeader), string(contentType));
  // A send or receive failure ends the transaction through end(). A failing close after a good
  // answer still returns kStorageErrRequest, with status and response already filled.
  if (m_transaction->SendHttpRequest(url, method, headers, unsigned(body.size())) != 0 ||
      m_transaction->SendData(body.empty() ? nullptr : body.data(), unsigned(body.size())) < 0) {
    end();
    return kStorageErrRequest;
  }
  string responseHeaders;
  if (m_transaction->ReceiveResponse(responseHeaders, status, response) != 0) {
    end();
    return kStorageErrRequest;
  }
  return termHttp() != 0 ? kStorageErrRequest : 0;
}

int FacebookAPI::GetObjectProperties(const string& accessToken, const string& objectId, int& status,
                                     string& body) {
  // The held transaction belongs to an open upload; a one-shot request must not reuse it.
  if (m_transaction != nullptr) return kStorageErrRequest;  // an upload is open
  string url;
  if (!BuildUrl(kGraphHostSetting, objectId, accessToken, &url)) return kStorageErrRequest;
  int r = initHttp();
  if (r == 0) r = exchange(url, kGet, nullptr, string(), status, body);
  Wipe(url);
  return r;
}

int FacebookAPI::CreateAlbum(const string& accessToken, const string& ownerId, const string& name,
                             const string& message, int& status, string& body) {
  if (m_transaction != nullptr) return kStorageErrRequest;
  string url;
  if (!BuildUrl(kGraphHostSetting, ownerId + "/albums", accessToken, &url)) {
    return kStorageErrRequest;
  }
  // Each value is escaped separately, so an '&' or '=' in a name cannot start another form field.
  string form = "name=" + Escape(name) + "&message=" + Escape(message);
  int r = initHttp();
  if (r == 0) r = exchange(url, kPost, kFormType, form, status, body);
  Wipe(url);
  return r;
}

string FacebookAPI::UploadHead(bool video, const string& contentType, const string& fileName,
                               const string& description) {
  // The head has the description part ("description" for a video, "message" for a photo), then the
  // header of the "source" part. The file bytes follow its blank line directly, and kTail closes
  // the body.
  string head = "--AaB03x\r\n";
  head += video ? "Content-Disposition: form-data; name=\"description\"\r\n"
                : "Content-Disposition: form-data; name=\"message\"\r\n";
  head += "\r\n";
  head += description;
  head += "\r\n--AaB03x\r\n";
  head += "Content-Disposition: form-data; name=\"source\"; filename=\"";
  head += fileName;
  head += "\"\r\nContent-Type: ";
  head += contentType;
  head += "\r\nContent-Transfer-Encoding: binary\r\n\r\n";
  return head;
}

int FacebookAPI::CheckUpload(bool video, const string& contentType, const string& fileName,
                             int64_t fileSize, const string& description, int32_t* total) {
  if (BadHeaderText(contentType) || BadHeaderText(fileName)) return kStorageErrBadArgument;
  if (description.find("--AaB03x") != string::npos) return kStorageErrBadArgument;
  if (fileSize < 0) return kStorageErrBadArgument;
  // Summed in 64 bits so a huge fileSize cannot wrap: a 200-byte head, a 1000-byte file and the
  // 12-byte tail give 1212. A sum over INT32_MAX is refused because the total is announced as a
  // 32-bit length.
  int64_t sum = int64_t(UploadHead(video, contentType, fileName, description).size()) + fileSize +
                int64_t(kTailLength);
  if (sum > INT32_MAX) return kStorageErrBadArgument;
  if (total != nullptr) *total = int32_t(sum);
  return 0;
}

int FacebookAPI::StartUpload(const string& accessToken, const string& target,
                             const string& contentType, const string& fileName, int64_t fileSize,
                             const string& title, const string& description,
                             uint64_t& contentLength) {
  if (m_transaction != nullptr) return kStorageErrRequest;
  // Only the exact target "me/videos" counts as a video. It picks the video host, the
  // "description" field and the title query.
  bool video = target == kVideoTarget;
  int r = CheckUpload(video, contentType, fileName, fileSize, description, nullptr);
  if (r != 0) return r;
  string url;
  if (!BuildUrl(video ? kVideoHostSetting : kGraphHostSetting, target, accessToken, &url)) {
    return kStorageErrRequest;
  }
  if (video) url += "&title=" + Escape(title);
  string head = UploadHead(video, contentType, fileName, description);
  // Computed exactly as in CheckUpload, which has bounded it, so the narrowing keeps the value.
  int32_t total = int32_t(int64_t(head.size()) + fileSize + int64_t(kTailLength));
  r = initHttp();
  if (r != 0) {
    Wipe(url);
    return r;
  }
  std::map<string, string> headers;
  headers.emplace(string(kTypeHeader), string(kMultipartType));
  // The announced length covers the whole body, though only the head goes out now.
  bool sent = m_transaction->SendHttpRequest(url, kPost, headers, unsigned(total)) == 0 &&
              m_transaction->SendData(head.data(), unsigned(head.size())) >= 0;
  Wipe(url);
  if (!sent) {
    end();
    return kStorageErrRequest;
  }
  m_totalLength = total;
  // A zero-byte file leaves nothing to send, so FinishUpload may follow at once.
  m_remaining = fileSize;
  contentLength = uint64_t(int64_t(total));
  return 0;
}

int FacebookAPI::SendContent(const void* data, int size) {
  if (m_transaction == nullptr) return kStorageErrRequest;
  // More than announced would run past the declared length into the next request.
  if (size < 0 || int64_t(size) > m_remaining) return kStorageErrBadArgument;
  // On a send error the transaction stays open and m_remaining is unchanged.
  int r = m_transaction->SendData(data, unsigned(size));
  if (r < 0) {
    platform::Printf("[FacebookAPI]SendData() error: 0x%08X\n", unsigned(r));
    return r;
  }
  m_remaining -= size;
  return 0;
}

int FacebookAPI::FinishUpload(int& status, string& body) {
  if (m_transaction == nullptr) return kStorageErrRequest;
  // Short of the announced length the tail would be read as file bytes: the request is dropped.
  if (m_remaining != 0 || m_transaction->SendData(kTail, unsigned(kTailLength)) < 0) {
    end();
    return kStorageErrRequest;
  }
  string headers;
  // The status is returned as received; judging it is the caller's.
  if (m_transaction->ReceiveResponse(headers, status, body) != 0) {
    end();
    return kStorageErrRequest;
  }
  return termHttp() != 0 ? kStorageErrRequest : 0;
}

}  // namespace AbstractStorage
