// Device paths: the daemon names files with the absolute paths of the device ("/user/pyrk/task",
// "/etc/resolv.conf", ...). Only at the system-call boundary are they resolved under one root
// directory: QUV_ROOT, else "/".
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The root directory (no trailing slash, "" for "/").
const std::string& Root();
// Replaces the root (tests). An empty text means "/".
void SetRoot(std::string_view root);

// Resolves a device path under the root. The path is normalised lexically: "." and empty
// components are dropped and ".." never climbs above the root, so nothing read from outside can
// make the result leave it. A relative path is taken as relative to the device's "/".
std::string ResolvePath(std::string_view device_path);

// True when a folder on the way to the device path (every component but the last, below the
// root) is a symbolic link. Components that do not exist end the walk.
bool FolderChainHasLink(std::string_view device_path);

}  // namespace platform
