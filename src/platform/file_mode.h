// The platform's chmod and lstat on a device path. Permission and file-type bits are the same
// numbers on both systems.
#pragma once

namespace platform {

// 0, or -1 with errno in the platform's numbering (the path resolved under the root). The entry
// itself changes, reached as platform/beneath reaches it: a link at the name or on the way is
// refused, never followed, and in a shared folder only an entry of the daemon's own changes.
int Chmod(const char* device_path, unsigned mode);
// The mode (type and permission bits) of the entry itself: a symbolic link is reported as one,
// never followed. 0, or -1 with errno in the platform's numbering.
int LstatMode(const char* device_path, unsigned* mode);

}  // namespace platform
