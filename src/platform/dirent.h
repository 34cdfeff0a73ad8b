// Reading directory entries from a descriptor: the one Linux-only file call that the kernel
// wrappers need. The entries are the host's records (inode, offset, record length, type, name).
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace platform {

// Reads as many whole entries as fit in `size` bytes from the descriptor's position: the bytes
// read (0 at the end), or -1 with errno (Linux) set.
ssize_t ReadDirEntries(int fd, void* buffer, size_t size);

}  // namespace platform
