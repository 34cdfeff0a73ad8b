// A plain reading of UTF-8 for the fuzz targets to hold the JSON writer's text against. It works
// from code point values rather than from ranges of bytes: a sequence is read byte by byte, and a
// start stays good while some ending of it still makes a scalar value (U+0000 to U+10FFFF, not a
// surrogate) of the length its first byte gives and no shorter form would serve. Each maximal
// subpart of an ill-formed sequence (the longest good start, else one byte) is one U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quvfuzz {

// `text` with every ill-formed piece replaced by U+FFFD; `replaced` counts the pieces.
inline std::string Utf8Replaced(std::string_view text, size_t* replaced = nullptr) {
  std::string out;
  size_t count = 0;
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    int more;        // continuation bytes the first byte asks for
    uint32_t least;  // the smallest code point of that length
    uint32_t value;
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    } else if (b >= 0xC0 && b < 0xE0) {
      more = 1, least = 0x80, value = b & 0x1F;
    } else if (b >= 0xE0 && b < 0xF0) {
      more = 2, least = 0x800, value = b & 0x0F;
    } else if (b >= 0xF0 && b < 0xF8) {
      more = 3, least = 0x10000, value = b & 0x07;
    } else {
      more = -1, least = 0, value = 0;
    }
    // Whether the start read so far, `taken` continuation bytes in, can still end well.
    auto canEnd = [&](int taken) {
      const int open = 6 * (more - taken);
      const uint32_t low = value << open;
      const uint32_t high = low | ((uint32_t{1} << open) - 1);
      return high >= least && low <= 0x10FFFF && !(low >= 0xD800 && high <= 0xDFFF);
    };
    int taken = 0;
    bool good = more > 0 && canEnd(0);
    while (good && taken < more && i + 1 + taken < text.size()) {
      const auto c = static_cast<unsigned char>(text[i + 1 + taken]);
      if ((c & 0xC0) != 0x80) break;
      const uint32_t before = value;
      value = value << 6 | (c & 0x3F);
      if (!canEnd(taken + 1)) {
        value = before;
        break;
      }
      ++taken;
    }
    if (good && taken == more) {
      out.append(text.substr(i, 1 + taken));
    } else {
      out.append("\xEF\xBF\xBD");
      ++count;
    }
    i += good ? 1 + taken : 1;
  }
  if (replaced != nullptr) *replaced = count;
  return out;
}

inline bool IsUtf8(std::string_view text) {
  size_t replaced = 0;
  Utf8Replaced(text, &replaced);
  return replaced == 0;
}

}  // namespace quvfuzz
