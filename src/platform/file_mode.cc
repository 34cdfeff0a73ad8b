#include "platform/file_mode.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/errno.h"
#include "platform/path.h"

namespace platform {

int Chmod(const char* device_path, unsigned mode) {
  if (device_path == nullptr) {
    errno = kEFAULT;
    return -1;
  }
  if (::chmod(ResolvePath(device_path).c_str(), mode_t(mode)) != 0) return SetErrnoToPlatform();
  return 0;
}

int LstatMode(const char* device_path, unsigned* mode) {
  if (device_path == nullptr || mode == nullptr) {
    errno = kEFAULT;
    return -1;
  }
  struct stat st {};
  if (::lstat(ResolvePath(device_path).c_str(), &st) != 0) return SetErrnoToPlatform();
  *mode = unsigned(st.st_mode);
  return 0;
}

}  // namespace platform
