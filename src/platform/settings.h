// Deployment settings: the file "/etc/yolcore.conf" under the root, "name = value" lines, '#'
// comments. Keys and passwords that the device has built in live here instead of in the code.
// Values are never logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::settings {

// The value of a setting, or nothing when the file or the name is missing.
std::optional<std::string> Get(std::string_view name);
// Drops what was read so that the next Get reads the file again (tests, after writing it).
void Reload();

}  // namespace platform::settings
