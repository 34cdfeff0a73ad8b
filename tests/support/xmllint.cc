#include "tests/support/xmllint.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace quvtest {

bool XmllintAccepts(const std::string& text) {
  std::string path = (std::filesystem::temp_directory_path() / "quvxml.XXXXXX").string();
  int fd = mkstemp(path.data());
  if (fd < 0) return false;
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  bool accepted =
      written && std::system(("xmllint --noout " + path + " 2>/dev/null").c_str()) == 0;
  unlink(path.c_str());
  return accepted;
}

}  // namespace quvtest
