// What the HTTP library leaves in its contexts' memory (the tests of secrets left behind). While
// a probe is installed, every block a context frees is looked at just before it goes back to the
// context's heap (after its wipe, when it is wiped), and at each quvHttpTerm the block under the
// context's memory is looked at once everything in it is freed, before its wipe and after. A text
// looked for counts as held when any piece of it is, so that a copy part of which another block
// has taken since still shows. The marker is a text the library frees without wiping: finding it
// in the ended block shows that the block searched is the one the heap used. Build the test with
// the heap laid over its block (quv_mox_heap_in_block), so that every block of a context lies in
// that range.
//
//   httptest::MemoryProbe probe({"secret", ...}, "libhttp/");
//   ... requests, quvHttpTerm ...
//   EXPECT_EQ(probe.Found(), std::vector<std::string>{});
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "http/http_internal.h"

namespace httptest {

class MemoryProbe {
 public:
  MemoryProbe(std::vector<std::string> secrets, std::string marker) {
    State& s = Seen();
    s = State();
    s.secrets = std::move(secrets);
    s.marker = std::move(marker);
    _quvHttpSetMemoryHooksForTest(&kHooks);
  }
  ~MemoryProbe() { _quvHttpSetMemoryHooksForTest(nullptr); }
  MemoryProbe(const MemoryProbe&) = delete;
  MemoryProbe& operator=(const MemoryProbe&) = delete;

  int Ends() const { return Seen().ends; }
  // Ends whose block held the marker before its wipe.
  int EndsWithMarker() const { return Seen().withMarker; }
  // Where a secret was held: "freed: " or "ended: " and the secret's first characters, once per
  // block freed or context ended that held it.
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
  static void Search(const void* block, size_t size, const char* where) {
    State& s = Seen();
    for (const std::string& secret : s.secrets) {
      bool held = Holds(block, size, secret);
      for (size_t at = 0; !held && at + kPiece <= secret.size(); at += kPiece / 2)
        held = Holds(block, size, secret.substr(at, kPiece));
      if (held) s.found.push_back(where + secret.substr(0, 20));
    }
  }
  static void OnFreed(const void* block, size_t size) { Search(block, size, "freed: "); }
  static void OnEnded(const void* block, size_t size, bool wiped) {
    State& s = Seen();
    if (wiped) {
      const char* bytes = static_cast<const char*>(block);
      s.zeroAfter = s.zeroAfter && std::all_of(bytes, bytes + size, [](char c) { return c == 0; });
      return;
    }
    ++s.ends;
    if (Holds(block, size, s.marker)) ++s.withMarker;
    Search(block, size, "ended: ");
  }
  static constexpr QuvHttpMemoryHooks kHooks{OnFreed, OnEnded};
};

}  // namespace httptest
