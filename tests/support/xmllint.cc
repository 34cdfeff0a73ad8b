#include "tests/support/xmllint.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace quvtest {

namespace {

// Runs xmllint with `options` on the text, in a temporary file of its own; its standard output
// goes to *out when given. True when xmllint ends with status 0.
bool RunXmllint(const std::string& options, const std::string& text, std::string* out) {
  std::string path = (std::filesystem::temp_directory_path() / "quvxml.XXXXXX").string();
  int fd = mkstemp(path.data());
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  bool ok = false;
  if (written) {
    const std::string command = "xmllint " + options + " " + path + " 2>/dev/null";
    if (FILE* p = popen(command.c_str(), "r")) {
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) {
        if (out != nullptr) out->append(buffer, n);
      }
      const int status = pclose(p);
      ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
  }
  unlink(path.c_str());
  return ok;
}

}  // namespace

bool XmllintAccepts(const std::string& text) {
  return RunXmllint("--noout", text, nullptr);
}

bool XmllintCanonical(const std::string& text, std::string* canonical) {
  canonical->clear();
  return RunXmllint("--c14n", text, canonical);
}

}  // namespace quvtest
