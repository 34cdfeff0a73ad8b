// The certificate side without a peer: PEM to DER against the openssl tool's DER, loading and
// its first failure, the built-in CA list (groups, masks, counting then filling, a damaged
// entry, the table's rules and its bytes), the root sequence behind quvSslGetCaList, the field
// getters, certificate names against hosts and the weak signature algorithms.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/quv_rtc.h"
#include "ssl/ssl_internal.h"
#include "ssl/ssl_test_support.h"

namespace {

using ssl_test::Der;
using ssl_test::Pem;

// Converts in two calls: the first, with no buffer, only reports the room needed in `size`. The
// second fills a string of that room and returns the real byte count in `length`. The string is
// then cut to that count, because the measured room is a few bytes larger than the DER.
std::string ToDer(const std::string& pem, int32_t* rc) {
  uint32_t size = 0;
  *rc = quvPemToDer(pem.c_str(), nullptr, &size, 0);
  if (*rc != 0) return "";
  std::string out(size, '\0');
  uint32_t length = 0;
  *rc = quvPemToDer(pem.c_str(), reinterpret_cast<uint8_t*>(out.data()), &length, size);
  out.resize(length);
  return out;
}

TEST(PemTest, ConvertsLikeTheOpensslTool) {
  ASSERT_TRUE(ssl_test::Certs().ok);
  // Each name is converted here and by the openssl tool (`Der`), and the byte strings must be
  // identical.
  for (const char* name : {"ca", "server", "ecdsa-server", "named"}) {
    std::string pem = Pem(std::string(name) + ".pem");
    int32_t rc;
    EXPECT_EQ(ToDer(pem, &rc), Der(std::string(name) + ".pem")) << name;
    EXPECT_EQ(rc, 0);
    // Lines ending in CR LF read the same.
    std::string crlf;
    // Every LF becomes CR LF, and the rest of the text is unchanged.
    for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(ToDer(crlf, &rc), Der(std::string(name) + ".pem")) << name;
  }
}

TEST(PemTest, SizesAndRefusals) {
  std::string pem = Pem("ca.pem");
  std::string der = Der("ca.pem");
  uint32_t size = 0;
  ASSERT_EQ(quvPemToDer(pem.c_str(), nullptr, &size, 0), 0);
  // The query measures whole lines (padding counted) plus one.
  EXPECT_GE(size, der.size() + 1);
  EXPECT_LE(size, der.size() + 3);
  std::vector<uint8_t> out(size);
  uint32_t length = 0;
  // `out` is large enough, but the call is told it has one byte less than the DER, so it must
  // refuse with no-space rather than write a partial result.
  EXPECT_EQ(quvPemToDer(pem.c_str(), out.data(), &length, uint32_t(der.size()) - 1),
            kQuvSslErrorNoSpace);
  // A buffer of exactly the lines' measure (no padding here): the decoder's NUL must not land
  // past it.
  std::vector<uint8_t> exact(6);
  // Two full lines of four base64 characters give 3+3 = 6 bytes and no padding, so a room of
  // exactly 6 has to be enough.
  ASSERT_EQ(
      quvPemToDer("-----BEGIN X-----\nQUJD\nREVG\n-----END X-----\n", exact.data(), &length, 6), 0);
  EXPECT_EQ(std::string(exact.begin(), exact.end()), "ABCDEF");

  struct Case {
    const char* text;
    int32_t expected;
  } cases[] = {
      {"MIIB\nAAAA\n", kQuvSslErrorInvalidArgument},               // no dash at all
      {"-----BEGIN X-----", kQuvSslErrorInvalidArgument},          // no end of the first line
      {"-----BEGIN X-----\nQUJD\n", kQuvSslErrorInvalidArgument},  // no second dash
      {"-----BEGIN X-----\nQUJD-----END X-----\n", kQuvSslErrorInvalidArgument},  // line without \n
      {"-----BEGIN X-----\nQUJD\n-----END X-----\n", 0},
  };
  // Only the size query is run, so the framing checks fail before any output buffer is needed.
  for (const Case& c : cases) {
    EXPECT_EQ(quvPemToDer(c.text, nullptr, &size, 0), c.expected) << c.text;
  }
  // The well-formed text from the last case is converted again, this time into a real buffer, and
  // `length` must report 6.
  ASSERT_EQ(quvPemToDer("-----BEGIN X-----\nQUJD\nREVG\n-----END X-----\n", out.data(), &length,
                        uint32_t(out.size())),
            0);
  EXPECT_EQ(std::string(out.begin(), out.begin() + length), "ABCDEF");
}

// Adds to the shared SSL fixture, which provides `ctx_`, `root_` and `InUse()`, a way to copy the
// whole CA list out.
class CertsTest : public ssl_test::SslTest {
 protected:
  // Copies each certificate's DER bytes into a string before the list is handed back, because
  // freeing the list ends the blobs.
  std::vector<std::string> CaListDer() {
    QuvSslCaCerts list{};
    EXPECT_EQ(quvSslGetCaList(ctx_, &list), 0);
    std::vector<std::string> out;
    for (int i = 0; i < list.count; ++i)
      out.emplace_back(reinterpret_cast<char*>(list.certs[i]->data), list.certs[i]->size);
    // An empty list is not freed: a free with no certificates is refused as an invalid argument,
    // as shown near the end of the next test.
    if (list.count > 0) {
      EXPECT_EQ(quvSslFreeCaList(ctx_, &list), 0);
    }
    return out;
  }
};

TEST_F(CertsTest, LoadingStopsAtTheFirstBadText) {
  // `bad` has a BEGIN line and base64 but never ends, so it cannot be converted.
  std::string ca = Pem("ca.pem"), bad = "-----BEGIN CERTIFICATE-----\nQUJD",
              inter = Pem("inter.pem"), notCert = "-----BEGIN X-----\nQUJD\n-----END X-----\n";
  QuvSslBlob b0 = ssl_test::Blob(ca), b1 = ssl_test::Blob(bad), b2 = ssl_test::Blob(inter),
             b3 = ssl_test::Blob(notCert);
  QuvSslBlob* roots[] = {&b0, &b1, &b2};
  // Roots are loaded in order, and loading stops at the bad second one: `ca` is kept and `inter`,
  // after it, is never reached.
  EXPECT_EQ(quvSslLoadCert(ctx_, 3, roots, nullptr, nullptr), kQuvSslErrorPemConversion);
  uint32_t length = 0;
  // A null buffer with zero room asks only for the length of root 0.
  EXPECT_EQ(_quvSslGetLoadedRootCACert(ctx_, 0, nullptr, 0, &length), 0);
  EXPECT_EQ(length, Der("ca.pem").size());
  // Index 1 does not exist, which shows `inter` was not loaded.
  EXPECT_EQ(_quvSslGetLoadedRootCACert(ctx_, 1, nullptr, 0, &length), kQuvSslErrorBadId);
  // Base64 that is no certificate is refused as well.
  QuvSslBlob* other[] = {&b3};
  // The PEM framing is valid here, but the decoded bytes are not a certificate.
  EXPECT_EQ(quvSslLoadCert(ctx_, 1, other, nullptr, nullptr), kQuvSslErrorPemConversion);

  // The loaded roots come first in the CA list, then the built-in list.
  EXPECT_EQ(CaListDer(), (std::vector<std::string>{Der("ca.pem"), Der("ca.pem")}));

  // A client certificate and its key; the key is kept as given.
  std::string client = Pem("client.pem"), key = Pem("client.key");
  QuvSslBlob c = ssl_test::Blob(client), k = ssl_test::Blob(key);
  // No roots this time, only the client certificate and its key.
  ASSERT_EQ(quvSslLoadCert(ctx_, 0, nullptr, &c, &k), 0);
  std::string got(key.size(), '\0');
  // The key comes back byte for byte as the PEM text given, not converted to DER.
  ASSERT_EQ(_quvSslGetLoadedPrivKey(ctx_, got.data(), uint32_t(got.size()), &length), 0);
  EXPECT_EQ(got, key);
  // The client certificate, by contrast, is reported at its DER size.
  ASSERT_EQ(_quvSslGetLoadedClientCert(ctx_, nullptr, 0, &length), 0);
  EXPECT_EQ(length, Der("client.pem").size());

  // Unloading must give memory back: the fixture's `InUse()` count has to fall.
  uint32_t before = InUse();
  ASSERT_EQ(quvSslUnloadCert(ctx_), 0);
  EXPECT_LT(InUse(), before);
  // After unloading, neither the client certificate nor root 0 can be read.
  EXPECT_EQ(_quvSslGetLoadedClientCert(ctx_, nullptr, 0, &length), kQuvSslErrorNoCertificate);
  EXPECT_EQ(_quvSslGetLoadedRootCACert(ctx_, 0, nullptr, 0, &length), kQuvSslErrorBadId);
  QuvSslCaCerts empty{nullptr, 0};
  // A list with no certificates and a count of 0 cannot be freed.
  EXPECT_EQ(quvSslFreeCaList(ctx_, &empty), kQuvSslErrorInvalidArgument);
  EXPECT_EQ(quvSslGetCaList(ctx_, nullptr), kQuvSslErrorInvalidArgument);
}

// A list of several groups: group 1 read with 0x10 first, group 2, 4 (three) and 14.
const std::vector<ssl_test::ListCert> kList = {
    {1, 0x10, "md5-inter"}, {1, 0x01, "ca"},          {1, 0x02, "inter"},  {1, 0x04, "other-ca"},
    {1, 0x08, "ecdsa-ca"},  {2, 0x01, "server-root"}, {4, 0x01, "client"}, {4, 0x02, "wronghost"},
    {4, 0x04, "wildcard"},  {14, 0x01, "named"},
};

// Installs `kList` as the built-in list. Group 0 stands for every group, and mask -1 for the
// group's default mask.
TEST_F(CertsTest, CaListGroupsAndMasks) {
  ssl_test::InstallCaList(root_, kList);
  const std::vector<std::string> kAllInReadingOrder = {
      "md5-inter",   "ca",     "inter",     "other-ca", "ecdsa-ca",
      "server-root", "client", "wronghost", "wildcard", "named"};
  struct Case {
    int group;
    int mask;
    int32_t expected;
    std::vector<std::string> names;  // in reading order
  } cases[] = {
      {1, -1, 5, {"md5-inter", "ca", "inter", "other-ca", "ecdsa-ca"}},
      {1, 0x06, 2, {"inter", "other-ca"}},
      {2, -1, 0, {}},  // the default mask of every other group is 0
      {2, 0x01, 1, {"server-root"}},
      {4, 0x07, 3, {"client", "wronghost", "wildcard"}},
      {4, 0x08, kQuvSslErrorNoCertificate, {}},  // outside the group's mask
      {1, 0x20, kQuvSslErrorNoCertificate, {}},
      {15, 0x01, kQuvSslErrorNoCertificate, {}},
      {-1, 0x01, kQuvSslErrorNoCertificate, {}},
      {3, 0x01, 0, {}},  // a bit the group allows, with no certificate in this list
      {0, 0x01, 4, {"ca", "server-root", "client", "named"}},  // bit 0x01 of every group
      {0, -1, 10, kAllInReadingOrder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.group) + "/" + std::to_string(c.mask));
    int used = -1;
    // Counting pass: there is no node list or buffer, and `used` receives the bytes that filling
    // will need.
    int32_t count = quvSslLoadRootCACert(c.group, c.mask, nullptr, nullptr, 0, &used);
    EXPECT_EQ(count, c.expected);
    if (count < 0) continue;
    // Filling with exactly the counted room succeeds; one byte less does not.
    std::vector<uint64_t> buffer(size_t(used) / 8 + 1);
    auto* bytes = reinterpret_cast<char*>(buffer.data());
    QuvSslPemNode* list = nullptr;
    int filled = -1;
    // The filling pass must return the same count and report exactly the counted bytes as used.
    ASSERT_EQ(quvSslLoadRootCACert(c.group, c.mask, &list, bytes, used, &filled), count);
    EXPECT_EQ(filled, used);
    std::vector<std::string> texts;
    for (QuvSslPemNode* n = list; n; n = n->next) {
      // Each node is placed after the NUL-terminated text it points to, inside the same buffer.
      EXPECT_GE(reinterpret_cast<char*>(n), n->text + std::strlen(n->text)) << "after its text";
      texts.push_back(n->text);
    }
    std::vector<std::string> expected;
    // The expected texts are only the first certificate block of each PEM file.
    for (const std::string& name : c.names)
      expected.push_back(quvtools::FirstCertificateBlock(Pem(name + ".pem")));
    EXPECT_EQ(texts, expected);
    // With nothing counted there is no byte to take away, so only non-empty cases check the
    // shortfall.
    if (count > 0) {
      EXPECT_EQ(quvSslLoadRootCACert(c.group, c.mask, &list, bytes, used - 1, &filled),
                kQuvSslErrorNoMemory);
    }
  }
  // The CA list walks every group in order, 0x01 upwards within each.
  std::vector<std::string> expected;
  // Here `md5-inter` comes after `ecdsa-ca`: its bit 0x10 is the highest in group 1, even though
  // it is first in `kList`.
  for (const char* name : {"ca", "inter", "other-ca", "ecdsa-ca", "md5-inter", "server-root",
                           "client", "wronghost", "wildcard", "named"})
    expected.push_back(Der(std::string(name) + ".pem"));
  EXPECT_EQ(CaListDer(), expected);
}

TEST_F(CertsTest, DamagedEntryIsRefused) {
  ssl_test::InstallCaList(root_, kList);
  // Reads the list and its table back so that one entry's text can be damaged at a known offset.
  std::string list = root_.ReadFile(quv::ssl::kCaListPath);
  quv::ssl::CaTable table;
  ASSERT_TRUE(quv::ssl::ParseCaTable(root_.ReadFile(quv::ssl::kCaTablePath), &table));
  // Entry 5 is the sixth in `kList`, `server-root`, the only certificate in group 2.
  const quv::ssl::CaEntry& server_root = table.entries[5];
  ASSERT_EQ(server_root.group, 2);
  // Flips one bit 40 bytes into that entry's text, so the text no longer matches its SHA-1.
  list[server_root.offset + 40] ^= 0x01;
  root_.WriteFile(quv::ssl::kCaListPath, list);
  int used = 0;
  EXPECT_EQ(quvSslLoadRootCACert(2, 0x01, nullptr, nullptr, 0, &used), 1)
      << "counting reads nothing";
  std::vector<uint64_t> buffer(size_t(used) / 8 + 1);
  QuvSslPemNode* nodes = nullptr;
  // Filling reads the text and checks its digest, so the damaged entry is refused.
  EXPECT_EQ(
      quvSslLoadRootCACert(2, 0x01, &nodes, reinterpret_cast<char*>(buffer.data()), used, &used),
      kQuvSslErrorInvalidArgument);
  // The damage stays local: counting group 1 still finds its five entries.
  EXPECT_EQ(quvSslLoadRootCACert(1, -1, nullptr, nullptr, 0, &used), 5) << "other groups read";
  QuvSslCaCerts all{};
  // The CA list walks every group, so it meets the damaged entry and fails, leaving no
  // certificates behind.
  EXPECT_EQ(quvSslGetCaList(ctx_, &all), kQuvSslErrorInvalidArgument);
  EXPECT_EQ(all.count, 0);

  // A list cut short leaves its last text short of its digest too.
  root_.WriteFile(quv::ssl::kCaListPath, list.substr(0, table.entries[9].offset + 10));
  // 4096 words give 32768 bytes, so a lack of room cannot be why this call fails.
  std::vector<uint64_t> big(4096);
  EXPECT_EQ(quvSslLoadRootCACert(14, 0x01, &nodes, reinterpret_cast<char*>(big.data()),
                                 int(big.size() * 8), &used),
            kQuvSslErrorInvalidArgument);
}

TEST(CaListFormatTest, TheWritersBytesAsTheTableSaysAndTheTablesRules) {
  ASSERT_TRUE(ssl_test::Certs().ok);
  // A temporary root of its own, with no SSL context needed.
  quvtest::TempRoot root;
  // Two entries in group 3, written with bit 0x04 before bit 0x01.
  ssl_test::InstallCaList(root, {{3, 0x04, "ca"}, {3, 0x01, "inter"}});
  std::string list = root.ReadFile(quv::ssl::kCaListPath);
  quv::ssl::CaTable table;
  ASSERT_TRUE(quv::ssl::ParseCaTable(root.ReadFile(quv::ssl::kCaTablePath), &table));
  ASSERT_EQ(table.count, 2);
  const char* names[] = {"ca", "inter"};
  // Each entry's offset and length must cut out exactly the first certificate block, and its
  // stored SHA-1 must match that slice.
  for (int i = 0; i < 2; ++i) {
    const quv::ssl::CaEntry& e = table.entries[i];
    std::string text = list.substr(e.offset, e.length);
    EXPECT_EQ(text, quvtools::FirstCertificateBlock(Pem(std::string(names[i]) + ".pem")));
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    EXPECT_EQ(std::memcmp(digest, e.sha1, sizeof digest), 0) << "OpenSSL's SHA-1 of the text";
  }
  // The table keeps the order the entries were written in, so entry 0 is the 0x04 one.
  EXPECT_EQ(table.entries[0].group, 3);
  EXPECT_EQ(table.entries[0].bit, 0x04u);

  // Forty hex digits, the length of a SHA-1 digest in hex. Each table line reads: group, bit,
  // offset, length, digest.
  const std::string digest(40, 'a');
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"# comment\n\n1 0x01 0 10 " + digest + "\n", true},
      {"1 0x01 0 10 " + digest + "\r\n14 0x01 5 1 " + digest, true},
      {"1 0x20 0 10 " + digest + "\n", false},   // outside group 1's mask
      {"1 0x03 0 10 " + digest + "\n", false},   // two bits
      {"15 0x01 0 10 " + digest + "\n", false},  // no such group
      {"0 0x01 0 10 " + digest + "\n", false},
      {"1 0x01 0 0 " + digest + "\n", false},  // empty text
      {"1 0x01 0 65537 " + digest + "\n", false},
      {"1 0x01 0 10 " + digest.substr(1) + "\n", false},
      {"1 0x01 0 10 " + digest + " x\n", false},
      {"1 1 0 10 " + digest + "\n", false},
      {"1 0x01 -1 10 " + digest + "\n", false},
      {"1 0x01 99999999999 10 " + digest + "\n", false},
      {"1 0x01 0 10 " + digest + "\n1 0x01 20 10 " + digest + "\n", false},  // twice
  };
  // Comment lines, blank lines, CR LF endings and a last line with no newline are accepted. Every
  // other case breaks exactly one rule.
  for (const Case& c : cases) EXPECT_EQ(quv::ssl::ParseCaTable(c.text, &table), c.ok) << c.text;
  std::string full;
  for (int i = 0; i < 49; ++i) full += "1 0x01 0 10 " + digest + "\n";
  EXPECT_FALSE(quv::ssl::ParseCaTable(full, &table)) << "more lines than certificates";
}

// The sandbox's list: the packer with the project's map over Debian's certificates.
TEST_F(CertsTest, PackedSandboxListReadsBack) {
  const std::string debian = "/usr/share/ca-certificates/mozilla";
  // Runs the packer with four arguments: list path, table path, the project's map and the
  // certificate directory. Its stderr is dropped and its summary line is parsed.
  std::string out =
      quvtest::Capture(std::string(QUV_CALIST_BINARY) + " '" + root_.Path(quv::ssl::kCaListPath) +
                       "' '" + root_.Path(quv::ssl::kCaTablePath) + "' '" + QUV_SOURCE_ROOT +
                       "/tools/ca-list.txt' " + debian + " 2>/dev/null");
  int packed = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "quv_calist: %d certificates", &packed), 1) << out;
  EXPECT_GT(packed, 20);
  int used = 0;
  // Every packed certificate is counted across all groups with their default masks.
  EXPECT_EQ(quvSslLoadRootCACert(0, -1, nullptr, nullptr, 0, &used), packed);
  // All five bits of group 1 (0x01 to 0x10) are taken.
  EXPECT_EQ(quvSslLoadRootCACert(1, -1, nullptr, nullptr, 0, &used), 5) << "group 1 is full";
  QuvSslCaCerts list{};
  ASSERT_EQ(quvSslGetCaList(ctx_, &list), 0);
  EXPECT_EQ(list.count, packed);
  // Every blob in the CA list must parse as an X.509 certificate.
  for (int i = 0; i < list.count; ++i) {
    const unsigned char* p = list.certs[i]->data;
    X509* x = d2i_X509(nullptr, &p, long(list.certs[i]->size));
    EXPECT_NE(x, nullptr) << i;
    X509_free(x);
  }
  EXPECT_EQ(quvSslFreeCaList(ctx_, &list), 0);
}

TEST_F(CertsTest, FieldGetters) {
  std::string der = Der("named.pem");
  QuvSslBlob cert = ssl_test::Blob(der);

  // The serial as the openssl tool prints it.
  std::string expectedSerial = quvtest::Capture("openssl x509 -noout -serial -in '" +
                                                ssl_test::Certs().Path("named.pem") + "'");
  uint32_t size = 0;
  // A null buffer asks only for the serial's byte count.
  ASSERT_EQ(quvSslGetSerialNumber(ctx_, &cert, nullptr, &size), 0);
  std::vector<uint8_t> serial(size);
  uint32_t room = size;
  ASSERT_EQ(quvSslGetSerialNumber(ctx_, &cert, serial.data(), &room), 0);
  std::string hex;
  // Renders each byte as two uppercase hex digits so the result can be compared with the tool's
  // output.
  for (uint8_t b : serial) {
    char h[3];
    std::snprintf(h, sizeof h, "%02X", b);
    hex += h;
  }
  EXPECT_EQ("serial=" + hex + "\n", expectedSerial);
  EXPECT_EQ(quvSslGetSerialNumber(ctx_, nullptr, nullptr, &size), kQuvSslErrorInvalidArgument);

  // The name object is the caller's to free with `quvSslFreeSslCertName`.
  QuvSslCertName* name = quvSslGetSubjectName(ctx_, &cert);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(quvSslGetNameEntryCount(ctx_, name), 7);
  struct Entry {
    const char* type;
    const char* value;
  } entries[] = {
      {"countryName", "JP"},
      {"stateOrProvinceName", "Tokyo"},
      {"localityName", "Minato"},
      {"organizationName", "Quv Test"},
      {"organizationalUnitName", "TLS"},
      {"commonName", "named.example.test"},
      {"pkcs9_emailAddress", "tls@example.test"},
  };
  for (int i = 0; i < 7; ++i) {
    char type[32];
    char value[64];
    uint32_t length = 0;
    // Entries come back in the certificate's order as a type name and a value. The value is not
    // NUL-terminated, so `length` gives its size.
    ASSERT_EQ(
        quvSslGetNameEntryInfo(ctx_, name, i, type, sizeof type, value, sizeof value, &length), 0);
    EXPECT_STREQ(type, entries[i].type);
    EXPECT_EQ(std::string(value, length), entries[i].value);
  }
  // Tiny buffers: the type is cut to "com" plus its NUL, and the value to "nam" with no
  // terminator. `length` still reports all 18 characters of the common name.
  char type[4];
  char value[3];
  uint32_t length = 0;
  ASSERT_EQ(quvSslGetNameEntryInfo(ctx_, name, 5, type, sizeof type, value, sizeof value, &length),
            0);
  EXPECT_STREQ(type, "com");
  EXPECT_EQ(std::string(value, 3), "nam");
  EXPECT_EQ(length, std::strlen("named.example.test"));
  // Only indexes 0 to 6 exist.
  EXPECT_EQ(quvSslGetNameEntryInfo(ctx_, name, 7, type, sizeof type, value, sizeof value, &length),
            kQuvSslErrorInvalidArgument);
  // A null type buffer is refused even though its size is given.
  EXPECT_EQ(quvSslGetNameEntryInfo(ctx_, name, 0, nullptr, 4, value, 3, &length),
            kQuvSslErrorInvalidArgument);
  EXPECT_EQ(quvSslFreeSslCertName(ctx_, name), 0);
  EXPECT_EQ(quvSslFreeSslCertName(ctx_, nullptr), kQuvSslErrorInvalidArgument);

  QuvSslCertName* issuer = quvSslGetIssuerName(ctx_, &cert);
  ASSERT_NE(issuer, nullptr);
  EXPECT_EQ(quvSslGetNameEntryCount(ctx_, issuer), 1);
  EXPECT_EQ(
      quvSslGetNameEntryInfo(ctx_, issuer, 0, type, sizeof type, value, sizeof value, &length), 0);
  // The issuer's single value is also cut to 3 bytes, while `length` gives the full 16.
  EXPECT_EQ(length, std::strlen("Quv Test Root CA"));
  EXPECT_EQ(quvSslFreeSslCertName(ctx_, issuer), 0);
  EXPECT_EQ(quvSslGetSubjectName(ctx_, nullptr), nullptr);

  // Validity limits as ticks: a UTCTime and the GeneralizedTime of year 9999.
  QuvRtcDateTime dt{9999, 12, 31, 23, 59, 59, 0};
  uint64_t expected = 0, tick = 0;
  // The expected tick comes from the RTC conversion of the same date and time.
  ASSERT_EQ(quvRtcGetTick(&dt, &expected), 0);
  EXPECT_EQ(quvSslGetNotAfter(ctx_, &cert, &tick), 0);
  EXPECT_EQ(tick, expected);
  std::string expiredDer = Der("expired.pem");
  QuvSslBlob expired = ssl_test::Blob(expiredDer);
  // The expired certificate's notBefore is 2010-01-01 00:00:00.
  dt = {2010, 1, 1, 0, 0, 0, 0};
  ASSERT_EQ(quvRtcGetTick(&dt, &expected), 0);
  EXPECT_EQ(quvSslGetNotBefore(ctx_, &expired, &tick), 0);
  EXPECT_EQ(tick, expected);
  EXPECT_EQ(quvSslGetNotBefore(ctx_, &expired, nullptr), kQuvSslErrorInvalidArgument);
  uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
  QuvSslBlob bad{junk, sizeof junk};
  // Five bytes that are not a certificate are refused with the engine's bad-certificate error.
  EXPECT_EQ(quvSslGetNotAfter(ctx_, &bad, &tick), kQuvSslEngineErrorBadCertificate);
}

TEST(CertTimeTest, TimeTexts) {
  struct Case {
    const char* text;
    int32_t expected;
  } cases[] = {
      {"99991231235959", 0},
      {"00010101000000", 0},
      {"20240229120000Z", 0},
      {"20101301000000", QUV_RTC_ERROR_INVALID_ARGUMENT},
      {"20100001000000", QUV_RTC_ERROR_INVALID_ARGUMENT},
      {"20100132000000", QUV_RTC_ERROR_INVALID_ARGUMENT},
      {"20100101240000", QUV_RTC_ERROR_INVALID_ARGUMENT},
      {"20100101006000", QUV_RTC_ERROR_INVALID_ARGUMENT},
      {"20100101000060", QUV_RTC_ERROR_INVALID_ARGUMENT},
      {"00000101000000", QUV_RTC_ERROR_INVALID_ARGUMENT},
      {"2010010100000x", QUV_RTC_ERROR_INVALID_ARGUMENT},
      {"2010", QUV_RTC_ERROR_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    uint64_t tick = 0;
    // The text is read as year, month, day, hour, minute and second in 14 digits, with an optional
    // trailing Z. Each bad case breaks one field's range, has a non-digit, or is too short.
    EXPECT_EQ(getTickFromCertDNTime(c.text, &tick), c.expected) << c.text;
  }
}

// A certificate that carries only names: a subject of common names and a subjectAltName of DNS
// names and IP addresses (no key, no signature: the host check reads nothing else).
struct Names {
  std::vector<std::string> cns;
  std::vector<std::string> dns;  // may hold a NUL
  std::vector<std::string> ips;  // textual addresses
};
// The caller owns the result and frees it with `X509_free`.
X509* MakeNamed(const Names& n) {
  X509* x = X509_new();
  X509_NAME* subject = X509_get_subject_name(x);
  // Each common name is appended to the end of the subject, in order.
  for (const std::string& cn : n.cns)
    X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.data()), int(cn.size()),
                               -1, 0);
  // With no DNS name and no address, the certificate gets no subjectAltName at all.
  if (!n.dns.empty() || !n.ips.empty()) {
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    for (const std::string& d : n.dns) {
      ASN1_IA5STRING* text = ASN1_IA5STRING_new();
      // The length is given explicitly, so a NUL inside the name is kept in the IA5String.
      ASN1_STRING_set(text, d.data(), int(d.size()));
      GENERAL_NAME* g = GENERAL_NAME_new();
      GENERAL_NAME_set0_value(g, GEN_DNS, text);
      sk_GENERAL_NAME_push(names, g);
    }
    for (const std::string& ip : n.ips) {
      // `a2i_IPADDRESS` turns the text into the 4 or 16 address bytes.
      ASN1_OCTET_STRING* address = a2i_IPADDRESS(ip.c_str());
      GENERAL_NAME* g = GENERAL_NAME_new();
      GENERAL_NAME_set0_value(g, GEN_IPADD, address);
      sk_GENERAL_NAME_push(names, g);
    }
    // The names are encoded into the extension, so the stack can be freed right after.
    X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(names);
  }
  return x;
}

TEST(HostNameTest, CertificateNamesAgainstHosts) {
  struct Case {
    Names names;
    const char* host;
    bool match;
  } cases[] = {
      {{{}, {"localhost"}, {}}, "localhost", true},
      {{{}, {"LocalHost"}, {}}, "localHOST", true},  // letter case is ignored
      {{{}, {"example.com"}, {}}, "example.com.evil", false},
      {{{}, {"example.com"}, {}}, "example.co", false},
      // A wildcard stands for exactly one whole leftmost label.
      {{{}, {"*.example.com"}, {}}, "a.example.com", true},
      {{{}, {"*.example.com"}, {}}, "example.com", false},
      {{{}, {"*.example.com"}, {}}, "a.b.example.com", false},
      // ... and for nothing in any other form.
      {{{}, {"*.com"}, {}}, "example.com", false},
      {{{}, {"a*.example.com"}, {}}, "ab.example.com", false},
      {{{}, {"*.*.example.com"}, {}}, "a.b.example.com", false},
      {{{}, {"a.*.example.com"}, {}}, "a.b.example.com", false},
      {{{}, {"*"}, {}}, "localhost", false},
      // The subject's common name counts only when there is no DNS name.
      {{{"localhost"}, {}, {}}, "localhost", true},
      {{{"localhost"}, {"other.example.test"}, {}}, "localhost", false},
      {{{"localhost"}, {}, {"127.0.0.1"}}, "localhost", true},
      // A NUL inside a name never matches the shorter name before it.
      {{{}, {std::string("localhost\0.evil.test", 20)}, {}}, "localhost", false},
      // An address is matched against the IP addresses only.
      {{{}, {}, {"127.0.0.1"}}, "127.0.0.1", true},
      {{{}, {"localhost"}, {"127.0.0.1"}}, "127.0.0.1", true},
      {{{}, {"127.0.0.1"}, {}}, "127.0.0.1", false},
      {{{"127.0.0.1"}, {}, {}}, "127.0.0.1", false},
      {{{}, {"*.0.0.1"}, {}}, "10.0.0.1", false},
      {{{}, {}, {"127.0.0.1"}}, "127.0.0.2", false},
      {{{}, {}, {"::1"}}, "::1", true},
      {{{}, {}, {"::1"}}, "0:0:0:0:0:0:0:1", true},
      {{{}, {"localhost"}, {}}, "", false},
  };
  for (const Case& c : cases) {
    X509* x = MakeNamed(c.names);
    std::string what = std::string(c.host) + " against DNS";
    // Each DNS name is cut at its first NUL so that the failure message stays printable.
    for (const std::string& d : c.names.dns) what += " " + d.substr(0, d.find('\0'));
    EXPECT_EQ(_quvSslCertMatchesHost(x, c.host), c.match) << what;
    X509_free(x);
  }
  // A null certificate never matches.
  EXPECT_FALSE(_quvSslCertMatchesHost(nullptr, "localhost"));
}

TEST(WeakSignatureTest, OnlyRsaUnderPkcs1WithoutMd5Passes) {
  ASSERT_TRUE(ssl_test::Certs().ok);
  struct Case {
    const char* name;
    bool weak;
  } cases[] = {{"server", false}, {"md5-inter", true}, {"ecdsa-server", true}, {"ca", false}};
  for (const Case& c : cases) {
    std::string der = Der(std::string(c.name) + ".pem");
    // `d2i_X509` moves `p`, so a separate pointer is used and `der` stays intact.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, long(der.size()));
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(_quvSslIsWeakSignature(x), c.weak) << c.name;
    // The subject found without reading the whole certificate is the subject.
    const uint8_t* at = nullptr;
    size_t length = 0;
    // `_quvSslDerSubject` points `at` and `length` at the subject's encoding inside the DER.
    // Parsing that span must give the same name as the full parse.
    ASSERT_TRUE(
        _quvSslDerSubject(reinterpret_cast<const uint8_t*>(der.data()), der.size(), &at, &length));
    X509_NAME* subject = d2i_X509_NAME(nullptr, &at, long(length));
    ASSERT_NE(subject, nullptr);
    EXPECT_EQ(X509_NAME_cmp(subject, X509_get_subject_name(x)), 0) << c.name;
    X509_NAME_free(subject);
    X509_free(x);
    // Empty, one-byte, three-byte and half-length prefixes must all be refused.
    for (size_t cut : {size_t(0), size_t(1), size_t(3), der.size() / 2})
      EXPECT_FALSE(
          _quvSslDerSubject(reinterpret_cast<const uint8_t*>(der.data()), cut, &at, &length))
          << c.name << " cut at " << cut;
  }
}

}  // namespace
