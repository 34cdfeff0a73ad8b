#include "pyrk/tasks/obr_task_value_validator.h"

#include <cstring>

#include "pyrk/base/obr_allocator.h"
#include "pyrk/base/obr_ut.h"

namespace obr {
namespace {

constexpr char kMountPrefix[] = "/mnt/";

bool StartsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool IsDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

bool ObrTaskValueValidator::isValidTitleId(const char* titleId) {
  return titleId && std::strlen(titleId) == 9;
}

bool ObrTaskValueValidator::isValidContentUrl(const char* url) {
  if (!url) return false;
  if (StartsWith(url, "http://") || StartsWith(url, "https://")) return true;
  if (!StartsWith(url, kMountPrefix)) return false;
  // A source on a mounted medium is read from the path as given: ".." must not lead out of it.
  obrstring path(url);
  return ObrUT::normalize(path) == 0 && StartsWith(path.c_str(), kMountPrefix);
}

bool ObrTaskValueValidator::isValidVersionString(const unsigned char (&text)[6]) {
  return IsDigit(text[0]) && IsDigit(text[1]) && text[2] == '.' && IsDigit(text[3]) &&
         IsDigit(text[4]) && text[5] == '\0';
}

}  // namespace obr
