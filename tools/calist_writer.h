// Writes the built-in CA list of a device root: the list file of PEM texts and its table (see
// ssl/ca_list_format.h). tools/quv_calist packs the sandbox's list from Debian's certificates;
// the tests write lists of their own test roots, and faults into them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quvtools {

struct CaListCert {
  int group = 1;     // 1..14
  uint32_t bit = 1;  // one bit of the group's mask
  std::string pem;   // its first certificate block is packed
};

// The first "-----BEGIN CERTIFICATE-----" ... "-----END CERTIFICATE-----" block of a text, with
// a line end after it; "" when there is none.
std::string FirstCertificateBlock(const std::string& text);

// Writes the list file and the table, certificates in the order given (which is each group's
// reading order). Folders are made. False, with a reason, for a text without a certificate, a
// group or bit the table cannot hold, or a file that cannot be written.
bool WriteCaList(const std::string& list_path, const std::string& table_path,
                 const std::vector<CaListCert>& certs, std::string* error);

}  // namespace quvtools
