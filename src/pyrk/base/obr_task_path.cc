/*
 * Builds a task's folder path once with initialize, then rewrites only the text from character 24
 * on for each name. join, getDir and format all go through reserve, which grows the buffer while
 * keeping the folder part. The existence and removal helpers act on the current text.
 */
#include "pyrk/base/obr_task_path.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "mox/dir.h"
#include "pyrk/base/obr_allocator.h"
#include "pyrk/base/obr_file_ut.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_vformat.h"

namespace obr {

int ObrTaskPath::initialize(int taskId, unsigned capacity) {
  if (resize(capacity) != 0) return kObrErrNoMemory;
  // For task id 0x1A this writes "/user/pyrk/task/0000001a", 24 characters. A capacity under 25
  // cuts it short, and a capacity of 0 writes nothing.
  if (capacity > 0) std::snprintf(text(), capacity, "%s/%08x", kTaskRoot, unsigned(taskId));
  return 0;
}

int ObrTaskPath::initialize(int taskId, ObrFolderType) {
  return initialize(taskId, kFolderLength + 1);
}

int ObrTaskPath::reserve(unsigned n) {
  // Room for the folder, the name and a terminator: a 3-character name needs 28 bytes.
  unsigned need = kFolderLength + n + 1;
  unsigned old = size();
  if (old >= need) return 0;
  if (resize(need) != 0) return kObrErrNoMemory;
  // A buffer cut short of the folder keeps its text; the bytes up to the name are zeros.
  if (old < kFolderLength) std::memset(begin() + old, 0, kFolderLength - old);
  return 0;
}

char* ObrTaskPath::join(const char* name) {
  if (!name) name = "";
  size_t n = std::strlen(name);
  // A name over 65535 characters is refused before the buffer grows.
  if (n > 0xFFFF || reserve(unsigned(n)) != 0) return nullptr;
  // Copying n + 1 bytes brings the terminator along.
  std::memcpy(text() + kFolderLength, name, n + 1);
  return text();
}

char* ObrTaskPath::getDir() {
  if (reserve(0) != 0) return nullptr;
  text()[kFolderLength] = '\0';
  return text();
}

int ObrTaskPath::format(const char* fmt, ...) {
  obrstring name;
  va_list args;
  va_start(args, fmt);
  // The name is formatted into a separate string, so a format error leaves the buffer as it was.
  int n = AppendVFormat(name, fmt, args);
  va_end(args);
  if (n < 0) return n;
  return join(name.c_str()) ? 0 : kObrErrNoMemory;
}

bool ObrTaskPath::isExist(const char* path) const {
  return path && !empty() && mox::Dir::IsExist(path);
}

bool ObrTaskPath::isExist() const {
  return !empty() && mox::Dir::IsExist(text());
}

int ObrTaskPath::unlink(const char* path) const {
  if (!path) return kObrErrInvalidArgument;
  // The path may be this buffer's own text, which the removal must not see change.
  obrstring copy(path);
  if (!mox::Dir::IsExist(copy.c_str())) return 0;
  return ObrFileUT::removeDir(copy.c_str());
}

int ObrTaskPath::unlink() {
  // An empty buffer holds no path, so nothing is removed.
  if (empty()) return 0;
  return unlink(text());
}

}  // namespace obr
