// Clearing a string that held a secret (an access token, a URL carrying one) before its memory
// goes back to the heap.
#pragma once

#include <cstddef>

namespace AbstractStorage {

template <class S>
void Wipe(S& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

}  // namespace AbstractStorage
