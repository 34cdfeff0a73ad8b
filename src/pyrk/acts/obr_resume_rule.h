// The rule of a resumed HTTP(S) download, shared by the image act (per item) and the package act
// (per piece of a package): bytes of a resource already in a file are joined to more of the same
// resource only while the server still serves the bytes they came from.
//
// - The first answer's strong validator (ObrHttpReader::getValidator) is stored with the bytes it
//   vouches for, never before them, and sent as If-Range when the resource is asked for again
//   from an offset; a 200 to that request means the resource changed.
// - Without a strong validator, a resume asks for the 64 KiB below its offset again (`Overlap`)
//   and compares them with the file's (`CompareWithFile`); other bytes mean the resource changed.
// - Every answer whose resource length is known must have the length the bytes were asked for
//   with (`CheckLength`), else 0x80990027 before a byte of it is written.
// On a change the caller starts the resource over from byte 0; it never writes the new bytes
// beside the old ones.
#pragma once

#include <cstdint>

#include "mox/cancel.h"
#include "pyrk/base/obr_allocator.h"

namespace obr {

class ObrHttpReader;
class ObrReader;

class ObrResumeRule {
 public:
  // The bytes below its offset that a resume without a strong validator compares.
  static constexpr uint64_t kOverlap = 65536;

  // The bytes below offset that a resume asks for again: none at 0 or with a strong validator.
  static uint64_t Overlap(uint64_t offset, const obrstring& validator);
  // The condition of an open at offset - overlap: the validator as If-Range when the open
  // resumes at offset > 0 without an overlap, else none.
  static void SetCondition(ObrHttpReader& http, uint64_t offset, uint64_t overlap,
                           const obrstring& validator);
  // After an open at `asked`: true when the answer delivers the resource from byte 0 instead (a
  // 200 to an If-Range): the resource changed.
  static bool StartsOver(const ObrHttpReader& http, uint64_t asked);
  // 0 when the answer's resource length is `length` (or either is unknown, or length is 0),
  // else kObrErrHttpStatus.
  static int CheckLength(const ObrReader& reader, uint64_t length);
  // Reads `count` bytes from the reader (where it stands) and compares them with the file's
  // bytes at `at` (fd, positioned reads): 0 with `same` set, or the read's error
  // (kObrErrCanceled when the cancel object fires between reads). A source that ends before
  // `count` bytes, or a file that holds fewer, is not the same.
  static int CompareWithFile(ObrReader& reader, int fd, uint64_t at, uint64_t count,
                             const mox::common::cancel_obj::CancelObj& cancel, bool& same);
  // Whether a validator may be stored in a list of one per line: strong, and without a line end.
  static bool Storable(const obrstring& validator);
};

}  // namespace obr
