// The task model's value types that the service's callers see: the task param word and the
// source type of a download registration.
#pragma once

#include <cstdint>

// A task's state in one 32-bit word: bits 0-3 kind (1 download, 2 upload, 3 Tesvin), 4-7 sub
// type, 8-9 state, 14-16 run status, 21 hidden, 22 package flag, 23-25 a stored three-bit value,
// 26 error, 27-31 download source type or upload service type; the other bits 0.
struct QuvPyrkTaskParam {
  uint32_t value;
};
static_assert(sizeof(QuvPyrkTaskParam) == 4);

// Where a download registration takes its data from.
enum QuvPyrkDownloadSourceType : int32_t {
  QUV_PYRK_DOWNLOAD_SOURCE_NETWORK = 0,
  QUV_PYRK_DOWNLOAD_SOURCE_DISC = 1,
  QUV_PYRK_DOWNLOAD_SOURCE_USB = 2,
};
