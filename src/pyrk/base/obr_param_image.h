// One copy of a task's parameter database as bytes: the chunk format, its lookup and the changes
// a transaction makes. The accessors hold a whole copy in memory and run these over it; nothing
// here touches a file.
//
// Layout (little-endian 32-bit words, no padding):
//   0   header word: 0 when a copy is started from nothing, copied unchanged afterwards, never read
//   4   chunks back to back, to the end of the copy: {key, capacity, length} and then `capacity`
//       data bytes, of which the first `length` hold the value. Key 0 marks a deleted chunk.
// The end of the copy ends the list. A live key has one chunk; the first chunk with a key wins.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pyrk/base/obr_param_key.h"

namespace obr {

class ObrBuffer;

struct ObrParamChunkHeader {
  uint32_t key;
  uint32_t capacity;  // data bytes after the header
  uint32_t length;    // bytes of the value, at most the capacity
};
static_assert(sizeof(ObrParamChunkHeader) == 12);
static_assert(offsetof(ObrParamChunkHeader, capacity) == 4 &&
              offsetof(ObrParamChunkHeader, length) == 8);

inline constexpr uint32_t kObrParamHeaderSize = 4;
inline constexpr uint32_t kObrParamChunkHeaderSize = 12;

// Where a lookup ended.
struct ObrParamSpot {
  uint64_t at;  // found: the chunk's header; absent: where a new chunk goes
  ObrParamChunkHeader header;
};

// Scans the chunks from offset 4 for `key` (0 finds the first deleted chunk). 0 with spot set;
// kObrErrKeyAbsent with spot.at where the scan stopped (4 for a copy of 4 bytes or fewer, else
// its end); kObrErrShortIo when a header is cut by the end of the copy or a chunk's capacity runs
// past it.
int ObrParamFind(const unsigned char* copy, uint64_t size, ObrParamKey key, ObrParamSpot& spot);

// Whether a copy reads whole: at least its header word, and chunks that run exactly to its end
// (no header or data cut by the end of the copy).
bool ObrParamWhole(const unsigned char* copy, uint64_t size);

// A copy held in memory, read by key: what a caller's own test of a whole copy looks at
// (ObrParamTransaction::repair). The bytes stay the caller's and must outlive the view.
class ObrParamView {
 public:
  ObrParamView(const unsigned char* copy, uint64_t size) : m_copy(copy), m_size(size) {}
  bool has(ObrParamKey key) const;
  // A 4-byte value: 0; kObrErrKeyAbsent; kObrErrSizeMismatch for a value of another length;
  // kObrErrShortIo for a cut chunk on the way.
  int get(ObrParamKey key, uint32_t& out) const;

 private:
  const unsigned char* m_copy;
  uint64_t m_size;
};

// Stores a value in a copy held in `image`: over the key's chunk when it has room (its capacity
// never shrinks; bytes after the new length keep their old contents), else the old chunk is
// marked deleted and a chunk of exactly len bytes goes to the end, as does a new key. 0,
// kObrErrShortIo (a cut chunk), or kObrErrNoMemory with the image unchanged.
int ObrParamStore(ObrBuffer& image, ObrParamKey key, const void* data, unsigned len);

}  // namespace obr
