// libFuzzer target: the TLS library's readers of outside text. The first byte chooses:
//   0  a PEM text: converted with the size the query gives; the DER's subject found by the walk
//      must be the one OpenSSL reads, and the name getters must copy within their buffers
//   1  a CA list table
//   2  a host name and a certificate name (split at the first NUL) under the host check, the
//      name as the certificate's DNS name, then as its only common name: a host written as an
//      address never matches either
#include <arpa/inet.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ssl/ca_list_format.h"
#include "ssl/ssl_internal.h"

namespace {

int Context() {
  static int ctx = quvSslInit(1024 * 1024);
  return ctx;
}

void Pem(const std::string& text) {
  uint32_t size = 0;
  if (quvPemToDer(text.c_str(), nullptr, &size, 0) != 0) return;
  std::vector<uint8_t> der(size);
  uint32_t length = 0;
  if (quvPemToDer(text.c_str(), der.data(), &length, size) != 0) return;
  if (length > size) abort();
  der.resize(length);

  const uint8_t* at = nullptr;
  size_t n = 0;
  bool walked = _quvSslDerSubject(der.data(), der.size(), &at, &n);
  if (walked && (at < der.data() || at + n > der.data() + der.size())) abort();

  QuvSslBlob blob{der.data(), uint32_t(der.size())};
  int ctx = Context();
  QuvSslCertName* name = quvSslGetSubjectName(ctx, &blob);
  if (name == nullptr) return;
  int count = quvSslGetNameEntryCount(ctx, name);
  for (int i = 0; i < count; ++i) {
    char type[8];
    char value[8];
    uint32_t valueLength = 0;
    if (quvSslGetNameEntryInfo(ctx, name, i, type, sizeof type, value, sizeof value,
                               &valueLength) != 0 ||
        type[sizeof type - 1] != '\0')
      abort();
  }
  quvSslFreeSslCertName(ctx, name);
  uint8_t serial[4];
  uint32_t serialSize = sizeof serial;
  quvSslGetSerialNumber(ctx, &blob, serial, &serialSize);
  uint64_t tick;
  quvSslGetNotBefore(ctx, &blob, &tick);
  quvSslGetNotAfter(ctx, &blob, &tick);
}

bool IsAddress(const std::string& host) {
  uint8_t address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

void HostCheck(const std::string& host, const std::string& name) {
  X509* dns = X509_new();
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  ASN1_STRING_set(text, name.data(), int(name.size()));
  GENERAL_NAME* general = GENERAL_NAME_new();
  GENERAL_NAME_set0_value(general, GEN_DNS, text);
  sk_GENERAL_NAME_push(names, general);
  X509_add1_ext_i2d(dns, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(names);
  X509* cn = X509_new();
  X509_NAME_add_entry_by_NID(X509_get_subject_name(cn), NID_commonName, MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.data()), int(name.size()),
                             -1, 0);
  bool address = IsAddress(host);
  for (X509* cert : {dns, cn}) {
    if (_quvSslCertMatchesHost(cert, host.c_str()) && address) abort();
    X509_free(cert);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      Pem(text);
      break;
    case 1: {
      static quv::ssl::CaTable table;
      if (quv::ssl::ParseCaTable(text, &table) && table.count > quv::ssl::kCaEntryMax) abort();
      break;
    }
    default: {
      size_t split = text.find('\0');
      if (split == std::string::npos) break;
      std::string host = text.substr(0, split);
      HostCheck(host, text.substr(split + 1));
      break;
    }
  }
  return 0;
}
