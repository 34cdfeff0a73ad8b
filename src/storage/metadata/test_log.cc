#include "storage/metadata/test_log.h"

#include <cctype>

namespace quvmetadatatest {

bool Logged(const quvtest::LogCapture& log, const std::string& level, const std::string& message,
            const std::string& signature) {
  const std::string text = log.Text();
  const std::string name = "MetadataReaderWriter(";
  const std::string tail = "):\n\t" + message;
  for (size_t at = text.find(tail); at != std::string::npos; at = text.find(tail, at + 1)) {
    // The prefix of this message: "<level> MetadataReaderWriter(<signature> <line>)". It need not
    // start a line: the one message without a line feed runs into the next prefix.
    size_t open = text.rfind(name, at);
    if (open == std::string::npos || open < level.size() + 1) continue;
    if (text.compare(open - level.size() - 1, level.size() + 1, level + " ") != 0) continue;
    size_t digits = at;
    while (digits > open && std::isdigit(static_cast<unsigned char>(text[digits - 1]))) --digits;
    if (digits == at || text[digits - 1] != ' ') continue;
    size_t begin = open + name.size();
    if (signature.empty() || (digits - 1 - begin == signature.size() &&
                              text.compare(begin, signature.size(), signature) == 0)) {
      return true;
    }
  }
  return false;
}

int PrefixCount(const quvtest::LogCapture& log) {
  const std::string text = log.Text();
  int n = 0;
  for (size_t at = text.find(" MetadataReaderWriter("); at != std::string::npos;
       at = text.find(" MetadataReaderWriter(", at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace quvmetadatatest
