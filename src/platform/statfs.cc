/*
 * Answers free-space queries for a path with statvfs on the path as ResolvePath maps it. While a
 * test override is active, every call returns the stored figures or the stored error instead,
 * without touching the file system.
 */
#include "platform/statfs.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <mutex>

#include "platform/errno.h"
#include "platform/path.h"

namespace platform {
namespace {

struct Override {
  std::mutex mutex;
  bool active = false;
  StatFsInfo info{};
  int error = 0;
};

Override& O() {
  static Override* o = new Override();
  return *o;
}

}  // namespace

int StatFs(const char* device_path, StatFsInfo* out) {
  if (!device_path || !out) return kEFAULT;
  {
    Override& o = O();
    std::lock_guard<std::mutex> lock(o.mutex);
    if (o.active) {
      // When a nonzero error is stored, *out is left as it was.
      if (o.error == 0) *out = o.info;
      return o.error;
    }
  }
  // f_bsize is used only when f_frsize reads as zero.
  struct statvfs st;
  if (::statvfs(ResolvePath(device_path).c_str(), &st) != 0) return LastError();
  // Linux counts the available blocks in fragment-size units.
  out->block_size = uint64_t(st.f_frsize ? st.f_frsize : st.f_bsize);
  out->blocks_available = uint64_t(st.f_bavail);
  return 0;
}

void SetStatFsOverride(const StatFsInfo& info, int error) {
  Override& o = O();
  std::lock_guard<std::mutex> lock(o.mutex);
  o.active = true;
  o.info = info;
  o.error = error;
}

void ClearStatFsOverride() {
  Override& o = O();
  std::lock_guard<std::mutex> lock(o.mutex);
  o.active = false;
}

}  // namespace platform
