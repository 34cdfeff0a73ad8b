/*
 * Fills the buffer from getrandom, looping over short reads and retrying any read that a signal
 * interrupted.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace platform::random {

bool Fill(void* out, size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= size_t(n);
  }
  return true;
}

}  // namespace platform::random
