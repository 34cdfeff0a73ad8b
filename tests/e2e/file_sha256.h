// The SHA-256 of a file at a host path by OpenSSL, as lower-case hex: what the end-to-end tests
// compare delivered files with.
#pragma once

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace e2e {

// "(unreadable)" when the file cannot be opened.
inline std::string Sha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "(unreadable)";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    EVP_DigestUpdate(ctx, buf.data(), size_t(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

}  // namespace e2e
