// Argument checks of registrations and queries. Each answers by its result only; the caller
// picks the error code.
#pragma once

#include "pyrk/tasks/quv_pyrk_task_types.h"

namespace obr {

class ObrTaskValueValidator {
 public:
  // Not null and exactly 9 characters (the characters themselves are not tested).
  static bool isValidTitleId(const char* titleId);
  // Not null and beginning with "http://" or "https://" (case-sensitive), or a path under
  // "/mnt/" that stays there once normalised ("/mnt/../etc" does not).
  static bool isValidContentUrl(const char* url);
  static bool isValidUserId(int userId) { return userId != -1; }
  // 0 network, 1 disc, 2 USB storage.
  static bool isValid(QuvPyrkDownloadSourceType type) { return unsigned(type) < 3; }
  // Two digits, '.', two digits and a NUL.
  static bool isValidVersionString(const unsigned char (&text)[6]);
};

}  // namespace obr
