// quv::Json::Parser: reads the first JSON value of a text in memory, a file or the characters that
// a provider delivers, into a Value. Text after that first value is never read.
#pragma once

#include "json/value.h"

namespace quv::Json {

// Stores the next character in `c` (leaving it untouched at the end of the text, which reads as
// 0xFF) and returns 0 or more to go on, or a negative result that ends the parse with it.
using DataProvider = int (*)(char& c, void* userData);

// Nesting of arrays and objects deeper than this is refused as a syntax error.
inline constexpr int kMaxDepth = 128;

class Parser {
 public:
  // The results: 0; kResultNotInitialized; a provider's negative result (a file that cannot be
  // opened gives kResultFileOpen); kResultSyntaxError, also when the heap runs out part-way
  // (kResultNoMemory is the same code). On failure `out` keeps what was parsed up to the error,
  // a valid tree. Parsing into a value that holds something merges into it: arrays are extended,
  // strings appended to, objects merged (as are duplicate keys).
  static int parse(Value& out, const char* text, unsigned length);
  // `path` is a device path.
  static int parse(Value& out, const char* path);
  static int parse(Value& out, DataProvider provider, void* userData);
};

}  // namespace quv::Json
