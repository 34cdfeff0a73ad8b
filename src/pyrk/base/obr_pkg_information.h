// What the transfer service reads from a game package's header: content id, kind, size, digest,
// the layout values that installs and disc copies use, and where the package keeps its Tesvin
// chunk tables.
#pragma once

#include <cstdint>

#include "pyrk/tasks/obr_task_content_id.h"

namespace obr {

// One entry of the package's table: where its data lies in the package.
struct ObrPkgTesvinInformation {
  bool m_present = false;
  uint64_t m_offset = 0;
  uint64_t m_size = 0;
};

struct ObrPkgInformation {
  // Kinds.
  static constexpr uint32_t kKindApplication = 1;
  static constexpr uint32_t kKindPatch = 2;
  static constexpr uint32_t kKindAdditionalContent = 3;
  static constexpr uint32_t kKindAdditionalContentData = 4;

  ObrTaskContentId m_contentId;
  uint32_t m_kind = 0;
  uint64_t m_packageSize = 0;
  uint64_t m_prepromoteSize = 0;
  uint32_t m_headerWord400 = 0;
  uint32_t m_headerWord404 = 0;
  uint64_t m_outerOffset = 0;
  uint64_t m_outerSize = 0;
  uint64_t m_innerOffset = 0;  // counted from m_outerOffset
  uint64_t m_innerSize = 0;
  ObrPkgTesvinInformation m_tesvinFirst;
  ObrPkgTesvinInformation m_tesvinSecond;
  unsigned char m_packageDigest[32] = {};
};

}  // namespace obr
