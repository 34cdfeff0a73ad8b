/*
 * Builds two texts side by side. The list holds a header line, then each certificate's first PEM
 * block followed by a blank line. The table holds one entry per block with its group, bit, offset
 * and length in the list, and its SHA-1. The table is checked with the reader's own parser before
 * any file is written.
 */
#include "tools/calist_writer.h"

#include <filesystem>
#include <fstream>

#include "core/hash/quv_hash.h"
#include "ssl/ca_list_format.h"

namespace quvtools {
namespace {

bool WriteFile(const std::string& path, const std::string& content, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // Errors from making folders are ignored here; a missing folder shows up as the stream failing,
  // checked after close so flush errors count too.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace

std::string FirstCertificateBlock(const std::string& text) {
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
  static const std::string kEnd = "-----END CERTIFICATE-----";
  size_t begin = text.find(kBegin);
  if (begin == std::string::npos) return "";
  size_t end = text.find(kEnd, begin);
  if (end == std::string::npos) return "";
  return text.substr(begin, end + kEnd.size() - begin) + "\n";
}

bool WriteCaList(const std::string& list_path, const std::string& table_path,
                 const std::vector<CaListCert>& certs, std::string* error) {
  // What lies between the texts is never read; a line says what the file is.
  std::string list = "# CA list: PEM texts at the offsets of its table\n";
  std::string table = "# group bit offset length sha1\n";
  quv::ssl::CaTable check;
  for (const CaListCert& cert : certs) {
    std::string block = FirstCertificateBlock(cert.pem);
    if (block.empty()) {
      *error = "a text without a certificate";
      return false;
    }
    quv::ssl::CaEntry entry{};
    entry.group = cert.group;
    entry.bit = cert.bit;
    // Offsets include the list's 49-byte header line. For example, the first block starts at 49,
    // and after a 1200-byte block the next starts at 49 + 1200 + 1 = 1250 because of the extra
    // line end.
    entry.offset = uint32_t(list.size());
    entry.length = uint32_t(block.size());
    quvSha1Digest(block.data(), entry.length, entry.sha1);
    list += block;
    list += "\n";
    table += quv::ssl::FormatCaEntry(entry);
  }
  // The reader's own rules decide what the table may hold.
  if (!quv::ssl::ParseCaTable(table, &check)) {
    *error = "a group or bit the table cannot hold (or one given twice)";
    return false;
  }
  // The table is written only when the list was; a failed table write still leaves the new list on
  // disk.
  return WriteFile(list_path, list, error) && WriteFile(table_path, table, error);
}

}  // namespace quvtools
