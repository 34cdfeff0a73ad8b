/*
 * Rejects a null path or result pointer with kEFAULT, then lets the beneath walker change the
 * mode, or runs lstat on the path resolved under the root and converts a Linux errno to the
 * platform's number.
 */
#include "platform/file_mode.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/beneath.h"
#include "platform/errno.h"
#include "platform/path.h"

namespace platform {

int Chmod(const char* device_path, unsigned mode) {
  if (device_path == nullptr) {
    errno = kEFAULT;
    return -1;
  }
  return beneath::ChmodBeneath(device_path, mode);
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
