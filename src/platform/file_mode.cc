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

}  // namespace platform
