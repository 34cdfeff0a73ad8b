// File-system statistics of a device path: the file system's block size and the blocks
// available to unprivileged users, as the platform's statfs reports them. Tests can replace the
// answer for every path (a free-space figure, or a failure).
#pragma once

#include <cstdint>

namespace platform {

struct StatFsInfo {
  uint64_t block_size;        // bytes per block that the available count is in
  uint64_t blocks_available;  // blocks free for unprivileged users
};

// 0 with *out filled, or the platform's error number (the path resolved under the root).
int StatFs(const char* device_path, StatFsInfo* out);

// Tests. Every later StatFs answers `info` (error 0) or fails with the platform's `error`.
void SetStatFsOverride(const StatFsInfo& info, int error = 0);
// Back to the real file system.
void ClearStatFsOverride();

}  // namespace platform
