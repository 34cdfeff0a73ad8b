/*
 * Checks what comes from the upload server and from callers before it is used: a location must be
 * https on the configured host, a Range value yields the next byte to send, and video ids and
 * categories are held to small character sets. Each function only checks its arguments and keeps
 * no state.
 */
#include "storage/youtube/upload_answer.h"

#include <strings.h>

#include "json/json.h"
#include "storage/storage_result.h"

namespace AbstractStorage::youtube {

namespace {
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
}  // namespace

bool IsUploadLocation(std::string_view location, std::string_view host) {
  constexpr std::string_view kScheme = "https://";
  if (host.empty() || location.size() < kScheme.size() + host.size() + 1) return false;
  if (strncasecmp(location.data(), kScheme.data(), kScheme.size()) != 0) return false;
  std::string_view rest = location.substr(kScheme.size());
  if (strncasecmp(rest.data(), host.data(), host.size()) != 0) return false;
  // "host:1234.evil" or "host@evil" would name another server.
  if (rest[host.size()] != '/') return false;
  // Every byte after the scheme, host and path alike, must be printable and not a blank, so one
  // space, tab, line break or DEL anywhere rejects the whole location.
  for (char c : rest) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  return true;
}

bool ResumeOffset(std::string_view value, uint32_t contentLength, int64_t* offset) {
  // Example: "bytes=0-524287" gives the digits "524287", so last is 524287 and the offset is
  // 524288; with contentLength 524288 the check below rejects it instead.
  size_t dash = value.rfind('-');
  std::string_view digits = dash == std::string_view::npos ? value : value.substr(dash + 1);
  if (digits.empty()) return false;
  int64_t last = 0;
  for (char c : digits) {
    if (!IsDigit(c)) return false;
    last = last * 10 + (c - '0');
    // Checked after each digit, so the running value stays far inside int64 however many digits
    // follow.
    if (last > INT32_MAX) return false;
  }
  // A server that holds every byte has nothing left to receive: "bytes L-(L-1)/L" is no range.
  if (last + 1 >= int64_t(contentLength)) return false;
  *offset = last + 1;
  return true;
}

bool IsVideoId(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok =
        IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

int ReadUploadAnswer(const string& body, string* id) {
  quv::Json::Value answer;
  int r = quv::Json::Parser::parse(answer, body.data(), unsigned(body.size()));
  if (r != 0) return r;
  const quv::Json::Value& v = answer["id"];
  if (v.getType() != quv::Json::kString) return kStorageErrRequest;
  std::string_view text(v.getString().data(), v.getString().size());
  if (!IsVideoId(text)) return kStorageErrRequest;
  id->assign(text.data(), text.size());
  return 0;
}

bool IsCategory(std::string_view text) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

}  // namespace AbstractStorage::youtube
