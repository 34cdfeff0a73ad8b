// The fields of the task param word (QuvPyrkTaskParam) and of the status word of the public
// progress record, with their reads and writes. A write keeps the other bits and cuts the value
// to the field's width.
#pragma once

#include <cstdint>

#include "pyrk/tasks/quv_pyrk_task_types.h"

namespace obr {

struct ObrTaskParamField {
  unsigned shift;
  unsigned width;

  constexpr uint32_t mask() const { return ((1u << width) - 1) << shift; }
  constexpr uint32_t get(uint32_t word) const { return (word & mask()) >> shift; }
  constexpr uint32_t set(uint32_t word, uint32_t value) const {
    return (word & ~mask()) | ((value << shift) & mask());
  }
};

// The param word.
inline constexpr ObrTaskParamField kObrParamWordKind{0, 4};  // 1 download, 2 upload, 3 Tesvin
inline constexpr ObrTaskParamField kObrParamWordSubType{4, 4};
inline constexpr ObrTaskParamField kObrParamWordState{8, 2};
inline constexpr ObrTaskParamField kObrParamWordRunStatus{14, 3};
inline constexpr ObrTaskParamField kObrParamWordHidden{21, 1};
inline constexpr ObrTaskParamField kObrParamWordPackage{22, 1};
inline constexpr ObrTaskParamField kObrParamWordBits23{23, 3};  // the stored three-bit value
inline constexpr ObrTaskParamField kObrParamWordError{26, 1};
// The download source type or the upload service type.
inline constexpr ObrTaskParamField kObrParamWordExt{27, 5};

// The status word of the progress record.
inline constexpr ObrTaskParamField kObrProgressWordState{0, 2};
inline constexpr ObrTaskParamField kObrProgressWordRunStatus{2, 3};
inline constexpr ObrTaskParamField kObrProgressWordSubType{5, 4};

}  // namespace obr
