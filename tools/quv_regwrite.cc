// quv_regwrite: writes a settings-registry file from the writer's text form.
//
//   quv_regwrite [--scrambled] OUTPUT [INPUT]
//
// INPUT (default: standard input) holds one entry a line ("0x2FC37DA1 int 1", "0x51E6241D str
// name", "0xEB46E324 bin 0011223344556677", "version 0x80000"). The plain form is written unless
// --scrambled is given; that form takes its constants from the deployment settings
// ("/etc/yolcore.conf" under QUV_ROOT), the same ones the daemon reads.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "core/regmgr_format.h"
#include "tools/regwriter.h"

// A scrambled file's default version word: outside the plain window.
constexpr uint32_t kScrambledVersion = 0x01000000;

int main(int argc, char** argv) {
  bool scrambled = false;
  int i = 1;
  if (i < argc && std::strcmp(argv[i], "--scrambled") == 0) {
    scrambled = true;
    ++i;
  }
  if (i >= argc || argc - i > 2) {
    std::fprintf(stderr, "usage: %s [--scrambled] OUTPUT [INPUT]\n", argv[0]);
    return 2;
  }
  std::string output = argv[i];
  std::stringstream text;
  if (i + 1 < argc) {
    std::ifstream in(argv[i + 1], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "quv_regwrite: cannot read %s\n", argv[i + 1]);
      return 1;
    }
    text << in.rdbuf();
  } else {
    text << std::cin.rdbuf();
  }

  quvtools::RegImage image;
  std::string error;
  if (scrambled) {
    image.scramble = quv::regmgr::ConstantsFromDeploymentSettings();
    if (!image.scramble) {
      std::fprintf(stderr,
                   "quv_regwrite: the registry constants are not set in /etc/yolcore.conf\n");
      return 1;
    }
    image.version = kScrambledVersion;
  }
  if (!quvtools::ParseRegistryText(text.str(), &image, &error) ||
      !quvtools::WriteRegistry(output, image, &error)) {
    std::fprintf(stderr, "quv_regwrite: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
