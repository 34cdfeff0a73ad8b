/*
 * Runs the upload client's phases over an HttpTransaction: GetUploadLocation posts the snippet and
 * keeps the Location answer, Start or Resume opens the PUT of the video, SendContent streams its
 * bytes and Finish reads the answer. Each phase first passes checkPhase, so at most one
 * transaction is open, and ends it through end() or termHttp() when it fails or is over.
 * GetUploadLocation records the content type and length that Start reuses, and m_sentBytes counts
 * bytes against that length for SendContent and Finish.
 */
#include "storage/youtube/youtube_api.h"

#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "http/quv_http.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "storage/facebook/wipe.h"
#include "storage/http_transaction.h"
#include "storage/storage_result.h"
#include "storage/youtube/upload_answer.h"

namespace AbstractStorage {

namespace {

// Method codes for SendHttpRequest; 308 is the status the server gives for an upload it holds only
// in part.
constexpr int kPost = 1;
constexpr int kPut = 4;
constexpr int kResumeIncomplete = 308;
using Headers = std::map<string, string>;

// The upload host, or nothing (with a line naming the setting) when it is not set.
std::optional<std::string> UploadHost() {
  // Read again on each call, so a changed setting applies from the next phase; an empty value
  // counts as unset.
  std::optional<std::string> host = platform::settings::Get(YoutubeAPI::kHostSetting);
  if (!host || host->empty()) {
    platform::Printf("[YoutubeAPI]setting %s missing\n", YoutubeAPI::kHostSetting);
    return std::nullopt;
  }
  return host;
}

string Decimal(long long value) {
  // 24 bytes hold any long long in decimal (at most 20 characters with the sign) plus the NUL, so
  // n never runs past the buffer.
  char text[24];
  int n = snprintf(text, sizeof text, "%lld", value);
  return string(text, size_t(n));
}

// The text as the contents of a JSON string.
void AppendJsonText(string& out, const string& text) {
  static const char kHex[] = "0123456789abcdef";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
    }
  }
}

void WipeHeaders(Headers& headers) {
  // Only values are wiped; the Authorization value holds a copy of the token.
  for (auto& [name, value] : headers) Wipe(value);
}

}  // namespace

YoutubeAPI::~YoutubeAPI() {
  termHttp();
  // A Term that failed twice leaves the object: it is the last chance to free it.
  delete m_transaction;
  m_transaction = nullptr;
  Wipe(m_accessToken);
}

int YoutubeAPI::initHttp() {
  return OpenTransaction(&m_transaction);
}

int YoutubeAPI::termHttp() {
  return CloseTransaction(&m_transaction);
}

int YoutubeAPI::checkPhase(const string* location, std::string* host) const {
  // A second transaction would replace the open one, which nothing could end any more.
  if (m_transaction != nullptr) return kStorageErrRequest;
  std::optional<std::string> h = UploadHost();
  if (!h) return kStorageErrRequest;
  if (location != nullptr &&
      !youtube::IsUploadLocation(std::string_view(location->data(), location->size()), *h)) {
    return kStorageErrBadArgument;
  }
  if (host != nullptr) *host = std::move(*h);
  return 0;
}

int YoutubeAPI::SetAccessToken(const string& token) {
  Wipe(m_accessToken);
  m_accessToken = token;
  return 0;
}

string YoutubeAPI::authorization() const {
  string value("Bearer ");
  value += m_accessToken;
  return value;
}

int YoutubeAPI::createUploadParamJson(const string& title, const string& description,
                                      const string& categoryId, const string& tags, string& out) {
  out.assign("{\"snippet\": {\"title\": \"");
  AppendJsonText(out, title);
  out += "\",\"description\": \"";
  AppendJsonText(out, description);
  out += "\",\"tags\": [\"";
  // All tags go into one JSON string, the single element of the array.
  AppendJsonText(out, tags);
  out += "\"],\"categoryId\":";
  // categoryId goes in without quotes or escaping, as a JSON number; the 1 to 10 digits that
  // IsCategory accepts keep the body valid JSON.
  out += categoryId;
  out += "}}";
  return 0;
}

int YoutubeAPI::GetUploadLocation(const string& contentType, uint32_t contentLength,
                                  const string& title, const string& description,
                                  const string& categoryId, const string& tags, string& location) {
  std::string host;
  int r = checkPhase(nullptr, &host);
  if (r != 0) return r;
  // Kept for the later Start, which opens its PUT with this type and length; they stay stored even
  // when this call then fails.
  m_contentLength = contentLength;
  m_contentType = contentType;
  Headers headers;
  headers.emplace(string("Authorization"), authorization());
  headers.emplace(string("Content-Type"), string("application/json"));
  headers.emplace(string("X-Upload-Content-Length"), Decimal(int32_t(contentLength)));
  headers.emplace(string("X-Upload-Content-Type"), contentType);
  string body;
  createUploadParamJson(title, description, categoryId, tags, body);
  string url("https://");
  url.append(host.data(), host.size());
  url += kLocationPath;

  r = initHttp();
  if (r != 0) {
    platform::Printf("%s:%d[%d]\n", "GetUploadLocation", 116, r);
    WipeHeaders(headers);
    return kStorageErrRequest;
  }
  r = m_transaction->SendHttpRequest(url, kPost, headers, unsigned(body.size()));
  // Wiped on every path once the request is handed over or abandoned, since the Authorization
  // value carries the token.
  WipeHeaders(headers);
  if (r != 0) {
    platform::Printf("%s:%d[%d]\n", "GetUploadLocation", 123, r);
    end();
    return kStorageErrRequest;
  }
  r = m_transaction->SendData(body.data(), unsigned(body.size()));
  if (r < 0) {
    platform::Printf("%s:%d[%d]\n", "GetUploadLocation", 131, r);
    end();
    return kStorageErrRequest;
  }
  string responseHeaders, answer;
  int status = 0;
  r = m_transaction->ReceiveResponse(responseHeaders, status, answer);
  // Any status but 200 fails the phase; the answer body is logged to show why.
  if (r != 0 || status != 200) {
    platform::Printf("%s:%d[%d][%d]\n[\n%s\n]\n", "GetUploadLocation", 142, r, status,
                     answer.c_str());
    end();
    return kStorageErrRequest;
  }
  const char* value = nullptr;
  unsigned valueLength = 0;
  r = quvHttpParseResponseHeader(responseHeaders.data(), unsigned(responseHeaders.size()),
                                 "Location", &value, &valueLength);
  // The token follows the location: one off the upload host counts as none.
  if (r < 0 || value == nullptr || valueLength == 0 ||
      !youtube::IsUploadLocation(std::string_view(value, valueLength), host)) {
    platform::Printf("%s:%d[%d]\n", "GetUploadLocation", 152, r < 0 ? r : -1);
    end();
    return -1;
  }
  // Only a location that passed IsUploadLocation reaches the caller; the transaction ends here
  // too, so Start can open a new one.
  location.assign(value, valueLength);
  end();
  return 0;
}

int YoutubeAPI::openPut(const string& location, const char* name1, const string& value1,
                        const char* name2, const string& value2, uint32_t bodyLength) {
  Headers headers;
  headers.emplace(string("Authorization"), authorization());
  headers.emplace(string(name1), value1);
  if (name2 != nullptr) headers.emplace(string(name2), value2);
  int r = m_transaction->SendHttpRequest(location, kPut, headers, bodyLength);
  WipeHeaders(headers);
  // Set on each open so Finish knows to send an empty body when no SendContent has succeeded
  // since.
  m_nothingSent = true;
  return r;
}

int YoutubeAPI::Start(const string& location) {
  int r = checkPhase(&location, nullptr);
  if (r == 0) r = initHttp();
  if (r != 0) return r;
  // Depends on GetUploadLocation having run on this object: type and length come from it, and
  // without it they are empty and 0.
  if (openPut(location, "Content-Type", m_contentType, nullptr, string(), m_contentLength) != 0) {
    end();
    return kStorageErrRequest;
  }
  m_sentBytes = 0;
  return 0;
}

int YoutubeAPI::Resume(const string& location, int64_t& offset, uint32_t contentLength) {
  int r = checkPhase(&location, nullptr);
  if (r == 0) r = initHttp();
  if (r != 0) return r;
  m_contentLength = contentLength;
  int32_t length = int32_t(contentLength);

  if (openPut(location, "Content-Range", "bytes */" + Decimal(length), nullptr, string(), 0) != 0) {
    end();
    return kStorageErrRequest;
  }
  r = m_transaction->SendData(nullptr, 0);
  if (r < 0) {
    platform::Printf("[YoutubeAPI]SendData() error: 0x%08X\n", unsigned(r));
    end();
    return kStorageErrRequest;
  }
  string responseHeaders, answer;
  int status = 0;
  if (m_transaction->ReceiveResponse(responseHeaders, status, answer) != 0) {
    end();
    return kStorageErrRequest;
  }
  offset = -1;
  // Any other status ends the phase with kStorageErrAlready and offset left at -1.
  if (status != kResumeIncomplete) {
    platform::Printf("[YOUTUBE UPLOAD RESUME]Stattus Can't Update --- httpres(%d)\n", status);
    end();
    return kStorageErrAlready;
  }
  const char* value = nullptr;
  unsigned valueLength = 0;
  int64_t next = 0;
  r = quvHttpParseResponseHeader(responseHeaders.data(), unsigned(responseHeaders.size()), "Range",
                                 &value, &valueLength);
  // A missing or empty Range leaves next at 0, so the upload restarts from its first byte; only a
  // Range that is present but unusable fails.
  if (r >= 0 && value != nullptr && valueLength > 0 &&
      !youtube::ResumeOffset(std::string_view(value, valueLength), contentLength, &next)) {
    end();
    return kStorageErrRequest;
  }
  offset = next;

  // Example: contentLength 1000000 and Range "bytes=0-524287" give offset 524288, the header
  // "bytes 524288-999999/1000000" and a body length of 475712.
  string range = "bytes " + Decimal(offset) + "-" + Decimal(length - 1) + "/" + Decimal(length);
  // The same transaction carries the second PUT; its Content-Type is always kResumeType, not the
  // type given to GetUploadLocation.
  if (openPut(location, "Content-Range", range, "Content-Type", string(kResumeType),
              uint32_t(int64_t(contentLength) - offset)) != 0) {
    end();
    return kStorageErrRequest;
  }
  m_sentBytes = uint32_t(offset);
  return 0;
}

int YoutubeAPI::SendContent(const void* data, int size) {
  if (m_transaction == nullptr) return kStorageErrRequest;
  // More than announced would run past the declared length into whatever follows.
  if (size < 0 || uint64_t(m_sentBytes) + uint64_t(size) > m_contentLength) {
    return kStorageErrBadArgument;
  }
  int r = m_transaction->SendData(data, unsigned(size));
  if (r < 0) {
    platform::Printf("[YoutubeAPI]SendData() error: 0x%08X\n", unsigned(r));
    return r;
  }
  // Only a successful send counts: a failed one leaves m_sentBytes and m_nothingSent as they were
  // and keeps the transaction open.
  m_nothingSent = false;
  m_sentBytes += uint32_t(size);
  return 0;
}

int YoutubeAPI::Finish(int& status, string& body) {
  if (m_transaction == nullptr) return kStorageErrRequest;
  // Short of the announced length the answer would never come: the request is dropped.
  if (m_sentBytes < m_contentLength) {
    end();
    return kStorageErrRequest;
  }
  if (m_nothingSent) {
    // When nothing was sent, as for an empty video, this zero-length send completes the request
    // before the answer is read.
    int r = m_transaction->SendData(nullptr, 0);
    if (r < 0) {
      end();
      return r;
    }
  }
  string headers;
  int r = m_transaction->ReceiveResponse(headers, status, body);
  if (r != 0) {
    platform::Printf("ERROR:[ReceiveResponse](0x%08x)\n", unsigned(r));
    end();
    return r;
  }
  // The status and body go back whatever the status; only a failure to end the transaction turns
  // the result into an error.
  return termHttp() != 0 ? kStorageErrRequest : 0;
}

}  // namespace AbstractStorage
