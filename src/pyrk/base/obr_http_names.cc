// The readers of response header values: the file name to save a body under, the realm, the
// media type, and the masked header block for printing. They work on texts alone, so that the
// fuzz target reaches them without a server.
#include <cstring>
#include <string_view>

#include "pyrk/base/obr_http.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"

namespace obr {
namespace {

// The value of `token` in a header value: quoted, up to the next double quote (nothing without
// one); else up to the next ";" or the end. False when the token is absent.
bool TokenValue(std::string_view value, std::string_view token, obrstring& out) {
  out.clear();
  size_t at = value.find(token);
  if (at == std::string_view::npos) return false;
  std::string_view rest = value.substr(at + token.size());
  if (!rest.empty() && rest.front() == '"') {
    size_t close = rest.find('"', 1);
    if (close != std::string_view::npos) out.assign(rest.data() + 1, close - 1);
    return true;
  }
  out.assign(rest.data(), std::min(rest.find(';'), rest.size()));
  return true;
}

bool ContainsNoCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < word.size() && (text[i + k] | 0x20) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

}  // namespace

void ObrHttpTransaction::cleanName(obrstring& name) {
  name.resize(std::strlen(name.c_str()));  // up to the first NUL
  if (size_t slash = name.rfind('/'); slash != obrstring::npos) name.erase(0, slash + 1);
  size_t lead = name.find_first_not_of(". ");
  name.erase(0, lead == obrstring::npos ? name.size() : lead);
  size_t last = name.find_last_not_of(' ');
  name.resize(last == obrstring::npos ? 0 : last + 1);
  for (char& c : name) {
    if (std::strchr(":?*><|\\\"", c) != nullptr && c != '\0') c = '_';
  }
}

void ObrHttpTransaction::fileNameOf(const char* disposition, const char* url, obrstring& out) {
  out.clear();
  if (TokenValue(disposition ? disposition : "", "filename=", out)) cleanName(out);
  if (out.empty()) {
    out = ObrUT::getFileBaseName(url ? url : "");
    cleanName(out);
  }
}

int ObrHttpTransaction::realmOf(const char* authenticate, obrstring& out) {
  if (TokenValue(authenticate ? authenticate : "", "realm=", out)) cleanName(out);
  return out.empty() ? kObrErrNoHeaderValue : 0;
}

int ObrHttpTransaction::mimeTypeOf(const char* contentType, obrstring& out) {
  out.clear();
  std::string_view value(contentType ? contentType : "");
  value = value.substr(0, std::min(value.find_first_of("; "), value.size()));
  if (value.find('/') == std::string_view::npos) return kObrErrNoHeaderValue;
  out.assign(value.data(), value.size());
  return 0;
}

obrstring ObrHttpTransaction::maskedHeaders(const char* block) {
  obrstring out;
  std::string_view rest(block ? block : "");
  bool hiding = false;  // continuation lines of a hidden field are hidden with it
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    bool continuation = line.front() == ' ' || line.front() == '\t';
    if (continuation) {
      if (!hiding) out.append(line.data(), line.size());
      continue;
    }
    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon == std::string_view::npos ? 0 : colon);
    hiding = ContainsNoCase(name, "cookie") || ContainsNoCase(name, "authorization");
    if (!hiding) {
      out.append(line.data(), line.size());
      continue;
    }
    std::string_view ending = line.substr(line.find_last_not_of("\r\n") + 1);
    out.append(name.data(), name.size());
    out += ": (hidden)";
    out.append(ending.data(), ending.size());
  }
  return out;
}

}  // namespace obr
