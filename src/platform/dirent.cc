/*
 * Passes straight through to Linux getdents64 to read raw directory entries from a descriptor.
 */
#include "platform/dirent.h"

#include <dirent.h>
#include <unistd.h>

namespace platform {

ssize_t ReadDirEntries(int fd, void* buffer, size_t size) {
  return ::getdents64(fd, buffer, size);
}

}  // namespace platform
