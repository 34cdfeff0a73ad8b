// The framework's directories: a reader that lists one directory entry by entry, and static
// operations that create, remove and test paths and delete whole trees. Paths are device paths.
#pragma once

#include <dirent.h>

#include <string>

namespace mox {

// One entry: its kind (0 directory, 1 file or symbolic link, 2 character device, 3 other; derived
// from the type code's bits 4, 8 and 2 in that order) and its name without the directory.
struct DirEnt {
  int kind = 3;
  std::string name;
};

class Dir {
 public:
  Dir() = default;
  // Closes a directory still open.
  ~Dir();
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  // 0, or kMoxErrDirCannotOpen. A directory already open in this reader is closed first.
  int Open(const char* path);
  // 0 with the entry filled ("." and ".." included); kMoxErrDirNoMoreEntries at the end, again on
  // every later call; kMoxErrDirCannotOpen for a null entry or no directory open.
  int Read(DirEnt* entry);
  // Always 0.
  int Close();
  bool IsOpen() const { return m_stream != nullptr; }

  // mkdir with mode's low 16 bits: 0 or -1.
  static int Create(const char* path, unsigned mode);
  static int Create(const char* path) { return Create(path, 0700); }
  // Makes every leading directory of path (their results ignored), then path itself: the result
  // of that last mkdir (-1 also when path exists already).
  static int CreateRecursive(const char* path, unsigned mode);
  static int CreateRecursive(const char* path) { return CreateRecursive(path, 0700); }
  // kMoxErrDirCannotOpen for a null path; 0 when nothing is there; else 0 or -1 (a file, a
  // symbolic link or an empty directory; no folder on the way is reached through a link).
  static int Remove(const char* path);
  // Status readable, links followed.
  static bool IsExist(const char* path);
  static bool IsDirectory(const char* path);
  // Deletes path and, for a directory, everything under it, depth first without recursion,
  // through directory descriptors (platform/beneath.h). Symbolic links are removed themselves,
  // never followed (at the top, on the way to it or below it). 0 when nothing is there or
  // everything was removed; -1 when a removal failed; kMoxErrDirCannotOpen when a directory (or
  // one on the way) could not be opened. Stops at the first failure.
  static int RemoveRecursive(const char* path);

 private:
  DIR* m_stream = nullptr;
};

}  // namespace mox
