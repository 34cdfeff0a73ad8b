// UTF-8 helpers of the online-service libraries: reading one character whose bytes may be cut by
// the end of a piece (the JSON and XML tokenizers collect text with it), and a bounded copy.
// Neither decodes escapes or entities, and neither allocates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qon/common/qon_result.h"  // kQuvQonUtilErrorInvalidArgument, kQuvQonUtilErrorNoSpace

extern "C" {

// The longest source that quvQonUtilUtf8GetOneChar reads: callers hand it at most this many
// bytes from the current position.
inline constexpr size_t QUV_QON_UTF8_SOURCE_MAX = 6;

// Reads the character at the start of `src` (`srcLen` bytes, at most QUV_QON_UTF8_SOURCE_MAX).
// Its length comes from the lead byte: below 0x80 one byte; 0xC2-0xDF, 0xE0-0xEF and 0xF0-0xF7
// followed by one, two or three continuation bytes (0x80-0xBF) two, three or four bytes. Any
// other byte, and a lead byte followed by a byte that is not a continuation, is a character of
// one byte; control characters are characters like any other.
// - A lead byte whose continuations are all there as far as the source goes but which announces
//   more bytes than the source holds: kQuvQonUtilErrorNoSpace, *outLen 0 and *seqLen the
//   announced length (the character is cut; the caller carries its bytes over).
// - With a destination, a character longer than `dstSize`: kQuvQonUtilErrorNoSpace, both
//   lengths set to the character's length.
// - A source longer than QUV_QON_UTF8_SOURCE_MAX: kQuvQonUtilErrorNoSpace.
// - Otherwise 0: the character's bytes are copied to `dst` (when given, without terminator) and
//   both lengths are set to its length.
// A null source, an empty source, or neither a destination nor `outLen`:
// kQuvQonUtilErrorInvalidArgument. `outLen` and `seqLen` may be null.
int32_t quvQonUtilUtf8GetOneChar(char* dst, size_t dstSize, const char* src, size_t srcLen,
                                 size_t* outLen, size_t* seqLen);

// Copies `srcLen` bytes unchanged and a terminator into `dst`. When a byte or the terminator
// would not fit into `dstSize`: kQuvQonUtilErrorNoSpace, with the bytes copied so far left in
// place and no terminator. A null source or destination, or an empty source:
// kQuvQonUtilErrorInvalidArgument. Otherwise 0.
int32_t quvQonUtilUtf8Unescape(char* dst, size_t dstSize, const char* src, size_t srcLen);

}  // extern "C"
