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
//
// A complete resource is checked against its source at the cost of one small answer where the
// server allows it (`Check`): with a strong validator a request without a range on the condition
// that the resource changed (If-None-Match for an ETag, If-Modified-Since for a date), a 304 or
// the same validator again meaning unchanged (a 304 to a date only when it names that date: one
// without a date says no more than "not newer", which an older release put back is too, and has
// the item's end compared); without one the 64 KiB below its end asked for and compared. Only when
// that cannot decide (another validator over the resource's length and first bytes, a server that
// ignores or mishandles the range, or sends less of it than asked) are the whole bytes compared
// (`CheckWhole`), so a server that cannot answer a range never fails the check.
#pragma once

#include <cstdint>

#include "mox/cancel.h"
#include "pyrk/base/obr_allocator.h"

namespace obr {

class ObrHttpReader;
class ObrReader;

class ObrResumeRule {
 public:
  using CancelObj = mox::common::cancel_obj::CancelObj;

  // The bytes below its offset that a resume without a strong validator compares.
  static constexpr uint64_t kOverlap = 65536;

  // What a check of a complete resource found: the bytes the source serves, other bytes, or
  // nothing decided short of comparing them all.
  enum class Verdict { kSame, kChanged, kUndecided };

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
                             const CancelObj& cancel, bool& same);
  // The small check of the `length` bytes that fd holds of url, whose answer named `validator`
  // (a strong one, or empty): 0 with the verdict, or the request's error (kObrErrHttpStatus for
  // an answer that is neither the resource, a part of it nor "not modified"). The reader is
  // closed afterwards.
  static int Check(ObrHttpReader& http, const char* url, int fd, uint64_t length,
                   const obrstring& validator, const CancelObj& cancel, Verdict& out);
  // The whole resource asked for again and compared with the file's `length` bytes: kSame or
  // kChanged, or the request's error. The reader is closed afterwards.
  static int CheckWhole(ObrHttpReader& http, const char* url, int fd, uint64_t length,
                        const CancelObj& cancel, Verdict& out);
  // Whether a validator may be stored in a list of one per line: strong, and without a line end.
  static bool Storable(const obrstring& validator);
};

}  // namespace obr
