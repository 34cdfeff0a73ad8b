// What the ends of HTTP contexts show of their memory (the tests of secrets left behind): while
// installed, each quvHttpTerm reports, before the context's block is wiped, which of the texts
// looked for the block held, in any of its blocks, freed or not (a text counts as held when any
// piece of it is: what the heap writes into a freed block, or a block cut from it for another,
// may leave only part of it), and whether it held the marker
// (a text the library frees without wiping, which shows that the block searched is the one the
// heap used); after the wipe, whether every byte was zero. Build the test with the heap laid over
// its block (quv_mox_heap_in_block), so that every block of a context lies in that range.
//
//   httptest::MemoryEndProbe probe({"secret", ...}, "libhttp/");
//   ... requests, quvHttpTerm ...
//   EXPECT_EQ(probe.Found(), std::vector<std::string>{});
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "http/http_internal.h"

namespace httptest {

class MemoryEndProbe {
 public:
  MemoryEndProbe(std::vector<std::string> secrets, std::string marker) {
    State& s = Seen();
    s = State();
    s.secrets = std::move(secrets);
    s.marker = std::move(marker);
    _quvHttpSetMemoryEndHookForTest(OnEnd);
  }
  ~MemoryEndProbe() { _quvHttpSetMemoryEndHookForTest(nullptr); }
  MemoryEndProbe(const MemoryEndProbe&) = delete;
  MemoryEndProbe& operator=(const MemoryEndProbe&) = delete;

  int Ends() const { return Seen().ends; }
  // Ends whose block held the marker before its wipe.
  int EndsWithMarker() const { return Seen().withMarker; }
  // The secrets found, once per end that held each.
  const std::vector<std::string>& Found() const { return Seen().found; }
  bool ZeroAfterWipe() const { return Seen().zeroAfter; }

 private:
  static constexpr size_t kPiece = 16;
  struct State {
    std::vector<std::string> secrets;
    std::string marker;
    int ends = 0;
    int withMarker = 0;
    std::vector<std::string> found;
    bool zeroAfter = true;
  };
  static State& Seen() {
    static State state;
    return state;
  }
  static bool Holds(const void* block, size_t size, const std::string& text) {
    const char* begin = static_cast<const char*>(block);
    return std::search(begin, begin + size, text.begin(), text.end()) != begin + size;
  }
  static void OnEnd(const void* block, size_t size, bool wiped) {
    State& s = Seen();
    if (wiped) {
      const char* bytes = static_cast<const char*>(block);
      s.zeroAfter = s.zeroAfter && std::all_of(bytes, bytes + size, [](char c) { return c == 0; });
      return;
    }
    ++s.ends;
    if (Holds(block, size, s.marker)) ++s.withMarker;
    for (const std::string& secret : s.secrets) {
      bool held = Holds(block, size, secret);
      for (size_t at = 0; !held && at + kPiece <= secret.size(); at += kPiece / 2)
        held = Holds(block, size, secret.substr(at, kPiece));
      if (held) s.found.push_back(secret);
    }
  }
};

}  // namespace httptest
