/*
 * Adds a posted-tweet answer to the Graph server and three OAuth helpers. OAuthParams parses a
 * request's Authorization header. CheckWithOauthlib sends a batch of signed requests to a Python
 * reference script and reads back one verdict per case. SortedHeaderParams turns a header into the
 * same sorted string as the script's `client` field, so the two compare as strings.
 */
#include "tests/support/twitter_server.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "tests/support/temp_root.h"

namespace quvtest {

void TwitterServer::AnswerTweet(const std::string& id, const std::string& createdAt,
                                const std::string& mediaUrl) {
  // The id goes in twice: bare as a JSON number under "id" and quoted under "id_str". The closing
  // brace is added at Answer so the media entities can come first.
  std::string body = R"({"created_at":")" + createdAt + R"(","id":)" + id + R"(,"id_str":")" + id +
                     R"(","text":"posted")";
  if (!mediaUrl.empty()) {
    body += R"(,"entities":{"hashtags":[],"media":[{"id_str":"1","media_url":")" + mediaUrl +
            R"(","type":"photo"}]})";
  }
  Answer(200, body + "}");
}

std::map<std::string, std::string> OAuthParams(const GraphRequest& request) {
  std::map<std::string, std::string> out;
  std::string header = request.Field("Authorization");
  // Pairs after the 6-character "OAuth " prefix are name="value" separated by ", ". A pair without
  // a closing quote empties the whole result.
  if (header.rfind("OAuth ", 0) != 0) return out;
  size_t at = 6;
  while (at < header.size()) {
    size_t eq = header.find("=\"", at);
    size_t close = eq == std::string::npos ? eq : header.find('"', eq + 2);
    if (close == std::string::npos) return {};
    std::string value;
    for (size_t i = eq + 2; i < close; ++i) {
      // An escape is decoded only when two characters follow it before the closing quote. For
      // example, "%2F" becomes '/', but a trailing "%2" is kept as is.
      if (header[i] == '%' && i + 2 < close) {
        value += char(strtol(header.substr(i + 1, 2).c_str(), nullptr, 16));
        i += 2;
      } else {
        value += header[i];
      }
    }
    out[header.substr(at, eq - at)] = value;
    at = close + 1;
    if (header.compare(at, 2, ", ") == 0) at += 2;
  }
  return out;
}

namespace {

std::string Json(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::vector<OAuthVerdict> CheckWithOauthlib(const std::vector<OAuthCase>& cases,
                                            std::string* error) {
  std::string input = "[";
  for (const OAuthCase& c : cases) {
    if (input.size() > 1) input += ",";
    input += "{\"method\":" + Json(c.method) + ",\"url\":" + Json(c.url) +
             ",\"body\":" + Json(c.body) + ",\"authorization\":" + Json(c.authorization) +
             ",\"consumer_key\":" + Json(c.consumer_key) +
             ",\"consumer_secret\":" + Json(c.consumer_secret) + ",\"token\":" + Json(c.token) +
             ",\"token_secret\":" + Json(c.token_secret) + "}";
  }
  input += "]";
  char path[] = "/tmp/quv-oauth-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, input.data(), input.size()) != ssize_t(input.size())) {
    if (fd >= 0) close(fd);
    *error = "cannot write the requests";
    return {};
  }
  close(fd);
  std::string out =
      Capture("/usr/bin/python3 " QUV_SOURCE_ROOT "/tests/support/oauth_reference.py < " +
              std::string(path));
  unlink(path);
  std::vector<OAuthVerdict> verdicts;
  std::istringstream lines(out);
  OAuthVerdict v;
  int verified = 0;
  // Reading stops at the first line that does not fit signature, 0 or 1, and client. A failing
  // script therefore yields fewer verdicts than cases.
  while (lines >> v.signature >> verified >> v.client) {
    v.verified = verified == 1;
    verdicts.push_back(v);
  }
  if (verdicts.size() != cases.size()) *error = "oauth_reference.py: " + out;
  return verdicts;
}

std::string SortedHeaderParams(const std::string& header) {
  std::vector<std::string> items;
  if (header.rfind("OAuth ", 0) != 0) return "";
  size_t at = 6;
  while (at < header.size()) {
    size_t eq = header.find("=\"", at);
    size_t close = eq == std::string::npos ? eq : header.find('"', eq + 2);
    if (close == std::string::npos) return "";
    // Unlike OAuthParams, values stay percent-encoded as they stand in the header.
    items.push_back(header.substr(at, eq - at) + "=" + header.substr(eq + 2, close - eq - 2));
    at = close + 1;
    if (header.compare(at, 2, ", ") == 0) at += 2;
  }
  std::sort(items.begin(), items.end());
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : "&") + item;
  return out;
}

}  // namespace quvtest
