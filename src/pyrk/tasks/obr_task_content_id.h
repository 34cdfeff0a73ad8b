// The fixed-form identifiers of games and their packages, each held as a service string that is
// empty or exactly of its form. A refused assignment keeps the previous value.
//
// Content id, 36 characters, for example XY0001-ABCD12345_00-0123456789ABCDEF:
//   0-5 upper-case letter or digit, 6 '-', 7-10 upper-case letter, 11-15 digit, 16 '_',
//   17-18 digit, 19 '-', 20-35 upper-case letter or digit.
// Its title id is the 9 characters at 7 to 15 (ABCD12345).
// Patch version, 5 characters: digit, digit, '.', digit, digit.
//
// Character classes are those of the C locale: lower-case letters and bytes from 0x80 up fit
// neither letters nor digits.
#pragma once

#include <cstring>

#include "pyrk/base/obr_allocator.h"
#include "pyrk/base/obr_result.h"

namespace obr {

// Each takes a byte value (0-255) and answers non-zero when it fits.
int obrIsUpperOrDigit(int c);
int obrIsHyphen(int c);
int obrIsUnderscore(int c);
int obrIsPeriod(int c);
using ObrCharPredicate = int (*)(int);

// What both identifiers share: the text, empty or of the form, and its assignment from texts.
template <class Derived, unsigned N>
class ObrTaskFixedText {
 public:
  static constexpr unsigned kLength = N;

  // The raw assignment of the text's characters (its length, not up to a NUL).
  int Assign(const obrstring& text) {
    return static_cast<Derived*>(this)->assign(text.data(), unsigned(text.size()));
  }
  // Null: kObrErrInvalidArgument; else the raw assignment of its strlen characters.
  int Assign(const char* text) {
    if (!text) return kObrErrInvalidArgument;
    return static_cast<Derived*>(this)->assign(text, unsigned(std::strlen(text)));
  }
  // Equal over the first (at most) N characters; two empty values are equal.
  bool IsEqual(const Derived& other) const {
    // In place: the lookups compare every queued task's id, and a copy would take the service
    // heap's lock twice per task.
    return m_text.compare(0, N, other.m_text, 0, N) == 0;
  }

  const obrstring& str() const { return m_text; }
  bool empty() const { return m_text.empty(); }

 protected:
  obrstring m_text;
};

class ObrTaskContentId : public ObrTaskFixedText<ObrTaskContentId, 36> {
 public:
  static const ObrCharPredicate predicates[kLength];

  ObrTaskContentId() = default;
  // An unfit text leaves the id empty, without a word.
  explicit ObrTaskContentId(const obrstring& text) { Assign(text); }

  using ObrTaskFixedText::Assign;
  // The form stored in a package header: the first 36 bytes are checked and kept.
  int Assign(const unsigned char (&bytes)[48]) { return assign(bytes, sizeof bytes); }
  // Fewer than 36 bytes: kObrErrFailed, logged with both lengths; a character outside the form:
  // kObrErrBadContentId (not logged); else the first 36 bytes are kept and 0.
  int assign(const void* data, unsigned len);

  // out = characters 7 to 15; kObrErrFailed (logged) for an id shorter than 16 characters.
  int GetTitleId(obrstring& out) const;
};

class ObrTaskPatchVersion : public ObrTaskFixedText<ObrTaskPatchVersion, 5> {
 public:
  static const ObrCharPredicate predicates[kLength];

  ObrTaskPatchVersion() = default;
  explicit ObrTaskPatchVersion(const obrstring& text) { Assign(text); }

  using ObrTaskFixedText::Assign;
  // The 6-byte form: the first 5 bytes.
  int Assign(const unsigned char (&bytes)[6]) { return assign(bytes, sizeof bytes); }
  // Fewer than 5 bytes, or a character outside the form: kObrErrFailed, logged with the lengths
  // ("%lu %lu") or with the character and its position ("%c %d"). Else 0.
  int assign(const void* data, unsigned len);
};

}  // namespace obr
