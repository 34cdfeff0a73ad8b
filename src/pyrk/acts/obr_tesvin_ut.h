// Helpers of progressive installs that the registrations use too.
#pragma once

#include <cstdint>

#include "pyrk/base/obr_ut.h"

namespace obr {

class ObrTesvinUT {
 public:
  // The language mask of the system language: bit (63 - language code) set. 0 when the code is
  // above 63, which includes a failed registry read (a negative result taken as unsigned).
  static uint64_t getSystemLanguageBit() {
    unsigned code = unsigned(ObrUT::getSystemLanguage());
    if (code > 63) return 0;
    return uint64_t(1) << (63 - code);
  }
};

}  // namespace obr
