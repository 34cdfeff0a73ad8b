// The download act's double, until the transfer acts exist: what a plain download act does with
// a task's items, in the terms the task and the readers give it. For each item i from the
// current one (key 501) on: the source (key 5000 + 32 i) is read through an ObrHttpReader with
// the act's cancel object from the stored transferred count (key 5003 + 32 i) on, in 64 KiB
// pieces, into the destination (key 5001 + 32 i), which is pre-sized to the item's size (key
// 5002 + 32 i) and written at each piece's offset; the task hears of the progress through
// ObrTaskProgressUpdater, which stores it at the start, every 32 MiB and at the end (also when
// the transfer fails, so that the next run resumes where this one stopped). After each piece
// it passes the crash point "download piece" (tests/support/crash_child.h).
//
//   quvtest::ActScript::Set({{.run = quvtest::DownloadAct}});
#pragma once

#include <cstdint>

#include "mox/cancel.h"
#include "pyrk/tasks/obr_task.h"

namespace quvtest {

// 0 when every item is complete, else the first error (0x8099000B when cancelled; a failed
// open, size or write of the destination as the system's error, 0x80020000 + its errno).
int DownloadAct(obr::ObrTask& task, const mox::common::cancel_obj::CancelObj& cancel);

// The same, ending every item's transfer with kQuvHttpErrorBadResponse once `limit` bytes of
// it came in this run, as a dropped connection would.
int DownloadActCut(obr::ObrTask& task, const mox::common::cancel_obj::CancelObj& cancel,
                   uint64_t limit);

}  // namespace quvtest
