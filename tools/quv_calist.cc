// quv_calist: packs a device's built-in CA list (the list file and its table) from PEM files.
//
//   quv_calist LIST TABLE MAP [CERTDIR]
//
// MAP names the certificates, one a line: an issuer group's name and a PEM file (absolute, or
// relative to CERTDIR, default the map's folder), e.g. "QUV_SSLCERT_ISSUER_DIGICERT
// DigiCert_Global_Root_CA.crt". Each group's certificates take its mask's bits from 0x01 upwards,
// in the order of the map; a file that is missing is skipped (and said), so the bits stay
// contiguous. "#" starts a comment.
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ssl/ca_list_format.h"
#include "tools/calist_writer.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: %s LIST TABLE MAP [CERTDIR]\n", argv[0]);
    return 2;
  }
  std::string map_path = argv[3];
  std::string dir = argc == 5 ? argv[4] : map_path.substr(0, map_path.find_last_of('/') + 1);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  std::ifstream map(map_path);
  if (!map) {
    std::fprintf(stderr, "quv_calist: cannot read %s\n", map_path.c_str());
    return 1;
  }
  std::vector<quvtools::CaListCert> certs;
  std::map<int, uint32_t> next_bit;
  int line_number = 0;
  for (std::string line; std::getline(map, line);) {
    ++line_number;
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string group_name, file, extra;
    if (!(fields >> group_name)) continue;
    const quv::ssl::CaGroup* group = quv::ssl::FindCaGroupByName(group_name);
    if (group == nullptr || !(fields >> file) || (fields >> extra)) {
      std::fprintf(stderr, "quv_calist: %s:%d: expected a group name and a file\n",
                   map_path.c_str(), line_number);
      return 1;
    }
    std::ifstream in(file[0] == '/' ? file : dir + file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "quv_calist: skipped %s (not found)\n", file.c_str());
      continue;
    }
    std::stringstream text;
    text << in.rdbuf();
    uint32_t& bit = next_bit.try_emplace(group->group, 1).first->second;
    if ((bit & group->allowedMask) == 0) {
      std::fprintf(stderr, "quv_calist: %s:%d: %s holds no more certificates\n", map_path.c_str(),
                   line_number, group->name);
      return 1;
    }
    certs.push_back({group->group, bit, text.str()});
    bit <<= 1;
  }
  std::string error;
  if (!quvtools::WriteCaList(argv[1], argv[2], certs, &error)) {
    std::fprintf(stderr, "quv_calist: %s\n", error.c_str());
    return 1;
  }
  std::printf("quv_calist: %zu certificates\n", certs.size());
  return 0;
}
