// libFuzzer target: the transfer service's readers of outside text. The input is up to three
// texts separated by NUL bytes: a header value, a URL and a header block. It goes to the file
// name, realm and media type readers, the Content-Range reader, the header mask, the URL decoder
// and encoder, and the URI split and join. A Content-Range read is a range inside its complete
// length that reads back the same when written plainly. Names to save a file under must not lead
// out of a folder or carry a character that the cleaning removes; decoding what was encoded gives
// the text back; a masked block shows no cookie or credential value.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_http.h"
#include "pyrk/base/obr_http_reader.h"
#include "pyrk/base/obr_http_url.h"

// The readers wait for the network's address through connection control, which the target does
// not link: connected.
extern "C" int32_t quvNetCtlGetStateHul(int* state) {
  *state = 3;
  return 0;
}

namespace {

using obr::ObrHttpTransaction;
using obr::obrstring;

void CheckName(const obrstring& name) {
  if (name.find_first_of(std::string_view("/\\:?*<>|\"\0", 10)) != obrstring::npos)
    __builtin_trap();
  if (!name.empty() && (name.front() == '.' || name.front() == ' ' || name.back() == ' '))
    __builtin_trap();
}

bool ContainsNoCase(std::string_view text, std::string_view word) {
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < word.size() && (text[i + k] | 0x20) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool heap = obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap") == 0;
  if (!heap || size > 4096) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string texts[3];
  for (size_t i = 0, at = 0; i < 3 && at <= input.size(); ++i) {
    size_t end = std::min(input.find('\0', at), input.size());
    texts[i] = input.substr(at, end - at);
    at = end + 1;
  }
  const std::string& value = texts[0];
  const std::string& url = texts[1];
  const std::string& block = texts[2];

  obrstring out;
  ObrHttpTransaction::fileNameOf(value.c_str(), url.c_str(), out);
  CheckName(out);
  if (ObrHttpTransaction::realmOf(value.c_str(), out) == 0) {
    if (out.empty()) __builtin_trap();
    CheckName(out);
  }
  if (ObrHttpTransaction::mimeTypeOf(value.c_str(), out) == 0) {
    if (out.find('/') == obrstring::npos || out.find_first_of("; ") != obrstring::npos)
      __builtin_trap();
  } else if (!out.empty()) {
    __builtin_trap();
  }

  int64_t first = 0, last = 0, complete = 0;
  if (obr::ObrHttpReader::parseContentRange(value.c_str(), first, last, complete)) {
    if (first < 0 || last < first || complete < -1 || (complete >= 0 && last >= complete))
      __builtin_trap();
    std::string plain = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                        (complete < 0 ? std::string("*") : std::to_string(complete));
    int64_t a = 0, b = 0, c = 0;
    if (!obr::ObrHttpReader::parseContentRange(plain.c_str(), a, b, c) || a != first || b != last ||
        c != complete)
      __builtin_trap();
  }

  // Every line of a masked field shows "(hidden)" and nothing of its value.
  obrstring masked = ObrHttpTransaction::maskedHeaders(block.c_str());
  std::string_view rest(masked.data(), masked.size());
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    if (line.front() == ' ' || line.front() == '\t') continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view after = line.substr(colon);
    if ((ContainsNoCase(name, "cookie") || ContainsNoCase(name, "authorization")) &&
        (after.substr(0, 10) != ": (hidden)" ||
         after.substr(10).find_first_not_of("\r\n") != std::string_view::npos))
      __builtin_trap();
  }

  obrstring decoded = obr::ObrHttpUrl::decode(url.c_str());
  if (decoded.size() > url.size()) __builtin_trap();
  obrstring encoded = obr::ObrHttpUrl::encode(value.c_str());
  if (obr::ObrHttpUrl::decode(encoded.c_str()) != value.c_str()) __builtin_trap();

  obr::ObrHttpUriElement element;
  if (obr::ObrHttpUri::Parse(url.c_str(), element) == 0) {
    if (!element.valid) __builtin_trap();
    obrstring built;
    obr::ObrHttpUri::Build(built, element);
  } else if (element.valid) {
    __builtin_trap();
  }
  return 0;
}
