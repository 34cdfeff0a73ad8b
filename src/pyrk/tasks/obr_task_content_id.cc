/*
 * Implements the character classes and the validating assignments of content ids and patch
 * versions. Each identifier has a table with one predicate per position. FirstMismatch walks that
 * table and the text side by side, so the table's length fixes how many bytes are checked, and any
 * bytes after them are neither checked nor kept. Both assign methods validate completely before
 * writing m_text, so a refused text leaves the previous value in place. GetTitleId only slices the
 * stored text.
 */
#include "pyrk/tasks/obr_task_content_id.h"

#include <cstring>

#include "pyrk/base/obr_log.h"
#include "pyrk/base/obr_result.h"

namespace obr {
namespace {

// Locations of the error lines.
constexpr int kLocContentIdLength = 62;
constexpr int kLocTitleId = 118;
constexpr int kLocPatchLength = 61;
constexpr int kLocPatchCharacter = 71;

// Explicit ranges are used rather than the locale-dependent library classes, so bytes from 0x80 up
// and lower-case letters never match.
int IsUpper(int c) {
  return c >= 'A' && c <= 'Z';
}

int IsDigit(int c) {
  return c >= '0' && c <= '9';
}

// The first failing position of text[0, n) against the predicates, or -1.
int FirstMismatch(const unsigned char* text, unsigned n, const ObrCharPredicate* predicates) {
  // The loop stops at the first failing position, so later characters are never looked at.
  for (unsigned i = 0; i < n; ++i) {
    if (!predicates[i](text[i])) return int(i);
  }
  return -1;
}

}  // namespace

int obrIsUpperOrDigit(int c) {
  return IsUpper(c) || IsDigit(c);
}

int obrIsHyphen(int c) {
  return c == '-';
}

int obrIsUnderscore(int c) {
  return c == '_';
}

int obrIsPeriod(int c) {
  return c == '.';
}

// ---------------------------------------------------------------------------------------------
// Content id.

// clang-format off
const ObrCharPredicate ObrTaskContentId::predicates[kLength] = {
    // 0-5
    obrIsUpperOrDigit, obrIsUpperOrDigit, obrIsUpperOrDigit, obrIsUpperOrDigit, obrIsUpperOrDigit,
    obrIsUpperOrDigit,
    obrIsHyphen,                                          // 6
    IsUpper, IsUpper, IsUpper, IsUpper,                   // 7-10
    IsDigit, IsDigit, IsDigit, IsDigit, IsDigit,          // 11-15
    obrIsUnderscore,                                      // 16
    IsDigit, IsDigit,                                     // 17-18
    obrIsHyphen,                                          // 19
    // 20-35
    obrIsUpperOrDigit, obrIsUpperOrDigit, obrIsUpperOrDigit, obrIsUpperOrDigit, obrIsUpperOrDigit,
    obrIsUpperOrDigit, obrIsUpperOrDigit, obrIsUpperOrDigit, obrIsUpperOrDigit, obrIsUpperOrDigit,
    obrIsUpperOrDigit, obrIsUpperOrDigit, obrIsUpperOrDigit, obrIsUpperOrDigit, obrIsUpperOrDigit,
    obrIsUpperOrDigit,
};
// clang-format on

int ObrTaskContentId::assign(const void* data, unsigned len) {
  // A null pointer with length 0 passes this test and fails the length check below, logged as a
  // too-short text.
  if (!data && len) return kObrErrInvalidArgument;
  if (len < kLength) {
    ObrLogError(kObrUnitContentId, kLocContentIdLength, "%lu %lu\n", (unsigned long)len,
                (unsigned long)kLength);
    return kObrErrFailed;
  }
  const auto* text = static_cast<const unsigned char*>(data);
  // Only the first kLength bytes are judged, so a 48-byte header form with any tail is accepted.
  if (FirstMismatch(text, kLength, predicates) >= 0) return kObrErrBadContentId;
  m_text.assign(reinterpret_cast<const char*>(text), kLength);
  return 0;
}

int ObrTaskContentId::GetTitleId(obrstring& out) const {
  // The stored text is either empty or exactly 36 characters long, so this check fails only for an
  // empty id.
  if (m_text.size() < 16) {
    ObrLogError(kObrUnitContentId, kLocTitleId, "\n");
    return kObrErrFailed;
  }
  // Positions 7 to 15 lie between the hyphen at 6 and the underscore at 16: four letters, then
  // five digits.
  out = m_text.substr(7, 9);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Patch version.

const ObrCharPredicate ObrTaskPatchVersion::predicates[kLength] = {IsDigit, IsDigit, obrIsPeriod,
                                                                   IsDigit, IsDigit};

int ObrTaskPatchVersion::assign(const void* data, unsigned len) {
  if (!data && len) return kObrErrInvalidArgument;
  if (len < kLength) {
    ObrLogError(kObrUnitPatchVersion, kLocPatchLength, "%lu %lu\n", (unsigned long)len,
                (unsigned long)kLength);
    return kObrErrFailed;
  }
  const auto* text = static_cast<const unsigned char*>(data);
  int at = FirstMismatch(text, kLength, predicates);
  if (at >= 0) {
    // The log names the first bad character and its position, so "1a.00" logs "a 1".
    ObrLogError(kObrUnitPatchVersion, kLocPatchCharacter, "%c %d\n", text[at], at);
    return kObrErrFailed;
  }
  m_text.assign(reinterpret_cast<const char*>(text), kLength);
  return 0;
}

}  // namespace obr
