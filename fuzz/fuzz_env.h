// What a fuzz target asks of its machine, the same under libFuzzer and in a test build's replay:
// a network namespace of the process's own, a device root that goes when the program ends, and
// files in it that hold the input.
#pragma once

#include <ftw.h>
#include <sched.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/path.h"

namespace quvfuzz {

// Enters a network namespace of the process's own. Without the right to (not root) the target
// says so and ends with the status that the replay's test reads as a skip.
inline void OwnNetwork(const char* target) {
  if (unshare(CLONE_NEWNET) == 0) return;
  int error = errno;
  fprintf(stderr, "%s: needs a network namespace of its own (run as root)\n", target);
  if (error == EPERM) exit(QUV_FUZZ_SKIP_STATUS);
  abort();
}

namespace internal {
inline std::string& RootToRemove() {
  static std::string root;
  return root;
}
inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}
inline void RemoveRoot() {
  const std::string& root = RootToRemove();
  if (!root.empty()) nftw(root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}
}  // namespace internal

// A fresh folder under the temporary folder as the device root; it is removed at exit.
inline void TempRoot(const char* target) {
  const char* tmp = getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/quvfuzz-" + target + ".XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) {
    perror("mkdtemp");
    abort();
  }
  internal::RootToRemove() = folder;
  atexit(internal::RemoveRoot);
  platform::SetRoot(folder);
}

// The bytes as the whole file at a device path (under the root of TempRoot), its folder made
// when missing. Anything that goes wrong ends the program: the target cannot go on without it.
inline void PutFile(const char* devicePath, const uint8_t* data, size_t size) {
  const std::string path = platform::ResolvePath(devicePath);
  const std::string folder = path.substr(0, path.rfind('/'));
  if (!folder.empty() && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) abort();
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0) abort();
}

}  // namespace quvfuzz
