// Base64 of the online-service libraries beside OpenSSL's block codec, in one run:
//   qonbase64-encode-N / openssl-encodeblock-N   the standard alphabet on the same N bytes
//   qonbase64-decode-N / openssl-decodeblock-N   the way back, from the same text
//   qonbase64url-encode-N / qonbase64url-decode-N the URL alphabet (no peer)
// for N = 64 B, 1 KiB and 1 MiB. Figures are megabytes of binary data per second (10^6 bytes);
// rounds alternate between ours and the peer so that both see the same machine load, and each
// figure is the best round. Prints one line per figure: `name MB/s`.
//
//   qon_base64 [seconds-per-round (default 0.2)] [rounds (default 5)]
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qon/common/quv_qon_base64.h"

namespace {

using Clock = std::chrono::steady_clock;

// Calls f in batches for about `seconds`; returns calls per second.
template <typename F>
double Rate(double seconds, size_t batch, F&& f) {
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

volatile int g_sink;  // keeps results alive

struct Best {
  std::string name;
  double rate = 0;
};

std::string SizeName(size_t n) {
  if (n >= (1u << 20)) return std::to_string(n >> 20) + "MiB";
  if (n >= 1024) return std::to_string(n >> 10) + "KiB";
  return std::to_string(n) + "B";
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 0.2;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  std::vector<Best> best;
  auto record = [&](const std::string& name, double calls_per_second, size_t bytes) {
    double mbs = calls_per_second * double(bytes) / 1e6;
    for (auto& b : best) {
      if (b.name == name) {
        if (mbs > b.rate) b.rate = mbs;
        return;
      }
    }
    best.push_back({name, mbs});
  };

  const size_t sizes[] = {64, 1024, 1 << 20};
  struct Input {
    std::vector<uint8_t> bytes;
    std::string text, url;
  };
  std::vector<Input> inputs;
  for (size_t n : sizes) {
    Input in;
    in.bytes.resize(n);
    uint32_t x = 0x9E3779B9u;
    for (auto& b : in.bytes) b = uint8_t((x = x * 1664525u + 1013904223u) >> 24);
    in.text.resize(4 * ((n + 2) / 3));
    in.url.resize(in.text.size());
    in.text.resize(size_t(quvQonBase64Encoder(in.bytes.data(), in.text.data(), uint32_t(n))));
    in.url.resize(size_t(quvQonBase64UrlEncoder(in.bytes.data(), in.url.data(), uint32_t(n))));
    // Both sides must write the same text and read it back to the same bytes.
    std::vector<unsigned char> peer(in.text.size() + 1);
    int written = EVP_EncodeBlock(peer.data(), in.bytes.data(), int(n));
    std::vector<uint8_t> back(n + 3);
    if (std::string(reinterpret_cast<char*>(peer.data()), size_t(written)) != in.text ||
        quvQonBase64Decoder(in.text.data(), uint32_t(in.text.size()), back.data(),
                            uint32_t(back.size())) != int32_t(n) ||
        std::memcmp(back.data(), in.bytes.data(), n) != 0 ||
        quvQonBase64UrlDecoder(in.url.data(), uint32_t(in.url.size()), back.data(),
                               uint32_t(back.size())) != int32_t(n) ||
        std::memcmp(back.data(), in.bytes.data(), n) != 0) {
      std::fprintf(stderr, "qon_base64: the codecs disagree on %zu bytes\n", n);
      return 1;
    }
    inputs.push_back(std::move(in));
  }
  std::vector<unsigned char> out(4 * (((1u << 20) + 2) / 3) + 16);
  char* text_out = reinterpret_cast<char*>(out.data());

  for (int round = 0; round < rounds; ++round) {
    for (const Input& in : inputs) {
      const size_t n = in.bytes.size();
      const uint32_t tn = uint32_t(in.text.size());
      const size_t batch = n >= (1u << 20) ? 1 : (1u << 16) / n;
      const std::string size = SizeName(n);
      record("qonbase64-encode-" + size,
             Rate(seconds, batch,
                  [&] { g_sink = quvQonBase64Encoder(in.bytes.data(), text_out, uint32_t(n)); }),
             n);
      record("openssl-encodeblock-" + size,
             Rate(seconds, batch,
                  [&] { g_sink = EVP_EncodeBlock(out.data(), in.bytes.data(), int(n)); }),
             n);
      record("qonbase64-decode-" + size,
             Rate(seconds, batch,
                  [&] {
                    g_sink =
                        quvQonBase64Decoder(in.text.data(), tn, out.data(), uint32_t(out.size()));
                  }),
             n);
      record("openssl-decodeblock-" + size,
             Rate(seconds, batch,
                  [&] {
                    g_sink = EVP_DecodeBlock(out.data(),
                                             reinterpret_cast<const unsigned char*>(in.text.data()),
                                             int(tn));
                  }),
             n);
      record("qonbase64url-encode-" + size,
             Rate(seconds, batch,
                  [&] { g_sink = quvQonBase64UrlEncoder(in.bytes.data(), text_out, uint32_t(n)); }),
             n);
      record("qonbase64url-decode-" + size,
             Rate(seconds, batch,
                  [&] {
                    g_sink = quvQonBase64UrlDecoder(in.url.data(), uint32_t(in.url.size()),
                                                    out.data(), uint32_t(out.size()));
                  }),
             n);
    }
  }
  for (const auto& b : best) std::printf("%s %.0f MB/s\n", b.name.c_str(), b.rate);
  return 0;
}
