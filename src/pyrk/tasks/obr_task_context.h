// Registration contexts: plain records that carry one accepted registration from the task
// manager to the task factory (obr_task_factory.h). The task manager fills one on its stack from
// the caller's public record after its own checks; the factory writes the new task's database
// from it; nothing keeps it after the registration call. Every field starts empty, 0 or false.
//
// System-image, media-content and upload registrations need no context: the factory reads their
// public records (pyrk/service/quv_pyrk.h) as they are. The comments name the key each field is
// stored in.
#pragma once

#include <cstdint>

#include "pyrk/base/obr_allocator.h"
#include "pyrk/base/obr_tesvin_todo.h"
#include "pyrk/tasks/obr_task_content_id.h"

namespace obr {

// A package download, or a game or add-on package copied from USB storage.
class ObrTaskContextPkg {
 public:
  ObrTaskContentId m_contentId;  // 116; its title id 124
  int32_t m_userId = 0;          // 117
  obrstring m_contentUrl;        // 5000: the URL, or the package's path on the USB storage
  obrstring m_contentName;       // 105
  obrstring m_iconPath;          // 106
  int32_t m_sourceType = 0;      // 112: 0 network, 2 USB storage
  uint64_t m_contextTick = 0;    // 119, a QuvRtcTick
  bool m_hidden = false;         // 120
  bool m_hasScenarioId = false;  // 127, stored negated
  bool m_packageFlag = false;    // 131
  bool m_skipCdnQuery = false;   // true: no key 133
  obrstring m_scenarioId;        // 402, only when not empty
  bool m_autoDelete = false;     // 130: not restored after a restart
  int32_t m_subType = 0;         // 107: 12 automatic package, 6 game package, 7 add-on content
};

// An add-on content download: the package context's first eleven fields; the factory stores sub
// type 7.
class ObrTaskContextGameAc {
 public:
  ObrTaskContentId m_contentId;
  int32_t m_userId = 0;
  obrstring m_contentUrl;
  obrstring m_contentName;
  obrstring m_iconPath;
  int32_t m_sourceType = 0;
  uint64_t m_contextTick = 0;
  bool m_hidden = false;
  bool m_hasScenarioId = false;
  bool m_packageFlag = false;
  bool m_skipCdnQuery = false;
};

// A game patch download, or a patch package copied from USB storage.
class ObrTaskContextGamePatch {
 public:
  ObrTaskContentId m_contentId;        // 116, 124
  obrstring m_contentName;             // 105
  obrstring m_iconPath;                // 106
  ObrTaskPatchVersion m_patchVersion;  // 132
  int32_t m_sourceType = 0;            // 112
  obrlist<obrstring> m_urls;           // 5000 + 32 i, one per item in item order; 500 the count
  bool m_hidden = false;               // 120
  bool m_hasScenarioId = false;        // 127, stored negated; never set for patches
  bool m_packageFlag = false;          // 131
  bool m_skipCdnQuery = false;         // true: no key 133
};

// The Tesvin task for the package of a download task. The factory builds it itself from the
// download task's database.
class ObrTaskContextTesvin {
 public:
  int32_t m_downloadTaskId = 0;
  int32_t m_tesvinType = 0;      // 410: 2 package from the network, 4 from a disc or USB storage
  ObrTaskContentId m_contentId;  // 116, 124
};

// A package copied from a disc while it is installed progressively.
class ObrTaskContextTesvinBdCopy {
 public:
  ObrTaskContentId m_contentId;              // 116, 124
  uint64_t m_size = 0;                       // 5002
  obrstring m_sourcePath;                    // 5000, on the disc
  obrstring m_destinationPath;               // 5001, the package being installed
  obrstring m_bitmapPath;                    // not stored
  obrstring m_bdCopyBitmapPath;              // 5009
  obrstring m_extraPath;                     // 5010; empty for a disc copy
  obrvector<signed char> m_locusList;        // 405, one locus per chunk
  obrvector<QuvTesvinToDo> m_scenarioToDos;  // 401, the default scenario's to-do list
};

// A Tesvin task over a host-emulated file system. The factory refuses every one of them.
class ObrTaskContextTesvinWithEmuFs {
 public:
  ObrTaskContentId m_contentId;
  const char* m_hostPath = nullptr;  // the registration record's content URL
  int32_t m_reserved = 0;
};

}  // namespace obr
