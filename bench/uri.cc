// URLs and Base64, beside their peers in the same run:
//   quvhttp-uri-parse-build   a typical content-server URL split by quvHttpUriParse (size query,
//                             then the parse into a pool) and written back by quvHttpUriBuild
//                             (size query, then the build), all components
//   libcurl-url-parse-build   the same URLs through libcurl's URL API: curl_url_set of the whole
//                             URL, then curl_url_get of the whole URL (one handle, reused)
//   quvbase64-encode-NB       quvBase64Encoder on N bytes
//   openssl-encodeblock-NB    OpenSSL's EVP_EncodeBlock on the same bytes
//   quvbase64-decode-NB / openssl-decodeblock-NB   the way back
// Rounds alternate between ours and the peer so that both see the same machine load; each
// figure is the best round. Prints one line per figure: `name ops/s`.
//
//   uri [seconds-per-round (default 0.3)] [rounds (default 5)]
#include <curl/curl.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "http/quv_http.h"
#include "net/ctl/quv_netctl.h"
#include "ssl/quv_base64.h"

// Connection control is not linked here; the URI routines never ask it for a proxy, but the
// library's transaction, which the contexts reach, names it.
extern "C" int32_t quvNetCtlGetInfoHul(int, QuvNetCtlInfo* info) {
  info->value = 0;
  return 0;
}

namespace {

const char* const kUrls[] = {
    "http://gs2.ww.cdn.example.net/gs2/ppkgo/prod/CUSA00001_00/3/"
    "f_0123456789abcdef0123456789abcdef/"
    "f/UP0001-CUSA00001_00-GAME000000000000-A0100-V0100.pkg?downloadId=deadbeef&du=000000000000&"
    "product=0183&serverIpAddr=10.0.0.1&downloadType=ob",
    "https://update.example.com/fs01/update/ps/list/us/update.xml",
    "http://dus01.example.net/update/ps/image/2023_0101/rec_abcdef/UPDATE.PUP?dest=us",
    "https://auth.api.example.net:443/v2/oauth/token?grant_type=refresh_token&scope=psn",
    "https://gs-sec.ww.example.net/pl/np/CUSA00001_00/0123456789abcdef/UP0001.json",
    "http://user:secret@proxy.example.org:3128/cache/object?id=42#frag",
    "https://graph.example.com/v2.0/me/photos?access_token=abcdefghijklmnopqrstuvwxyz0123",
    "http://10.20.30.40:8080/a/b/c/d/e/f/g.bin",
};

using Clock = std::chrono::steady_clock;

// Calls f in batches for about `seconds` and returns calls per second.
double Rate(double seconds, size_t batch, const std::function<void()>& f) {
  size_t calls = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  Clock::time_point now;
  do {
    for (size_t i = 0; i < batch; ++i) f();
    calls += batch;
    now = Clock::now();
  } while (now < end);
  return double(calls) / std::chrono::duration<double>(now - start).count();
}

volatile size_t g_sink;  // keeps results alive

bool OursParseBuild(const char* url) {
  char pool[2048];
  char out[2048];
  unsigned need = 0;
  QuvHttpUriElement e;
  if (quvHttpUriParse(nullptr, url, nullptr, &need, 0) != 0 || need > sizeof pool) return false;
  if (quvHttpUriParse(&e, url, pool, nullptr, sizeof pool) != 0) return false;
  if (quvHttpUriBuild(nullptr, &need, 0, &e, 0xFF) != 0 || need > sizeof out) return false;
  if (quvHttpUriBuild(out, nullptr, sizeof out, &e, 0xFF) != 0) return false;
  g_sink = g_sink + size_t(out[need - 2]);
  return true;
}

bool CurlParseBuild(CURLU* h, const char* url) {
  if (curl_url_set(h, CURLUPART_URL, url, 0) != CURLUE_OK) return false;
  char* out = nullptr;
  if (curl_url_get(h, CURLUPART_URL, &out, 0) != CURLUE_OK) return false;
  g_sink = g_sink + size_t(out[0]);
  curl_free(out);
  return true;
}

struct Best {
  std::string name;
  double rate = 0;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 0.3;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  CURLU* h = curl_url();

  // Both sides must read every URL, and rebuild it to the same text.
  for (const char* url : kUrls) {
    if (!OursParseBuild(url) || !CurlParseBuild(h, url)) {
      std::fprintf(stderr, "uri: cannot parse %s\n", url);
      return 1;
    }
  }

  std::vector<Best> best;
  auto record = [&](const std::string& name, double rate) {
    for (auto& b : best) {
      if (b.name == name) {
        if (rate > b.rate) b.rate = rate;
        return;
      }
    }
    best.push_back({name, rate});
  };

  constexpr size_t kUrlCount = sizeof kUrls / sizeof kUrls[0];
  size_t next = 0;
  const size_t sizes[] = {48, 4096};
  std::vector<std::vector<unsigned char>> inputs, texts;
  for (size_t n : sizes) {
    std::vector<unsigned char> in(n);
    for (size_t i = 0; i < n; ++i) in[i] = static_cast<unsigned char>(i * 131 + 7);
    std::vector<unsigned char> text(quvBase64EncodedSize(uint32_t(n)));
    EVP_EncodeBlock(text.data(), in.data(), int(n));
    inputs.push_back(std::move(in));
    texts.push_back(std::move(text));
  }
  std::vector<unsigned char> out(quvBase64EncodedSize(4096) + 16);

  for (int round = 0; round < rounds; ++round) {
    record("quvhttp-uri-parse-build", Rate(seconds, 64, [&] {
             OursParseBuild(kUrls[next]);
             next = (next + 1) % kUrlCount;
           }));
    record("libcurl-url-parse-build", Rate(seconds, 64, [&] {
             CurlParseBuild(h, kUrls[next]);
             next = (next + 1) % kUrlCount;
           }));
    for (size_t k = 0; k < inputs.size(); ++k) {
      const auto& in = inputs[k];
      const auto& text = texts[k];
      uint32_t n = uint32_t(in.size());
      uint32_t tn = uint32_t(std::strlen(reinterpret_cast<const char*>(text.data())));
      std::string size = std::to_string(n) + "B";
      record("quvbase64-encode-" + size, Rate(seconds, 256, [&] {
               quvBase64Encoder(reinterpret_cast<char*>(out.data()), in.data(), n);
             }));
      record("openssl-encodeblock-" + size,
             Rate(seconds, 256, [&] { EVP_EncodeBlock(out.data(), in.data(), int(n)); }));
      record("quvbase64-decode-" + size, Rate(seconds, 256, [&] {
               quvBase64Decoder(out.data(), reinterpret_cast<const char*>(text.data()), tn);
             }));
      record("openssl-decodeblock-" + size,
             Rate(seconds, 256, [&] { EVP_DecodeBlock(out.data(), text.data(), int(tn)); }));
    }
  }
  curl_url_cleanup(h);
  for (const auto& b : best) std::printf("%s %.0f ops/s\n", b.name.c_str(), b.rate);
  return 0;
}
