// The platform's chmod on a device path. Permission bits are the same numbers on both systems.
#pragma once

namespace platform {

// 0, or -1 with errno in the platform's numbering (the path resolved under the root).
int Chmod(const char* device_path, unsigned mode);

}  // namespace platform
