// One entry of a play-while-installing to-do list: a chunk and the locus it is wanted at. The
// parameter database stores a list of them as 4 bytes per entry, in list order.
#pragma once

#include <cstddef>
#include <cstdint>

struct QuvTesvinToDo {
  uint16_t chunkId;
  int8_t locus;  // the requested locus
  uint8_t pad;   // written as 0
};
static_assert(sizeof(QuvTesvinToDo) == 4);
static_assert(offsetof(QuvTesvinToDo, chunkId) == 0 && offsetof(QuvTesvinToDo, locus) == 2 &&
              offsetof(QuvTesvinToDo, pad) == 3);

// The progress of a set of chunks: bytes brought and bytes in all.
struct QuvTesvinProgress {
  uint64_t progressSize;
  uint64_t totalSize;
};
static_assert(sizeof(QuvTesvinProgress) == 16 && offsetof(QuvTesvinProgress, totalSize) == 8);
