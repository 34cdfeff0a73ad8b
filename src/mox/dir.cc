#include "mox/dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "mox/mox_result.h"
#include "platform/beneath.h"
#include "platform/errno.h"
#include "platform/path.h"

namespace mox {
namespace {

// Kind from the type code's bits, tested in this order.
int KindOf(unsigned type) {
  if (type & 4) return 0;
  if (type & 8) return 1;
  if (type & 2) return 2;
  return 3;
}

}  // namespace

Dir::~Dir() {
  Close();
}

int Dir::Open(const char* path) {
  if (!path) return kMoxErrDirCannotOpen;
  Close();  // a stream left open here would be lost
  m_stream = ::opendir(platform::ResolvePath(path).c_str());
  return m_stream ? 0 : kMoxErrDirCannotOpen;
}

int Dir::Read(DirEnt* entry) {
  if (!entry || !m_stream) return kMoxErrDirCannotOpen;
  struct dirent* d = ::readdir(m_stream);
  if (!d) return kMoxErrDirNoMoreEntries;
  unsigned type = d->d_type;
  if (type == DT_UNKNOWN) {
    // Some file systems report no type: ask the entry itself, without following a link.
    struct stat st;
    if (::fstatat(dirfd(m_stream), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      type = IFTODT(st.st_mode);
    }
  }
  entry->kind = KindOf(type);
  entry->name = d->d_name;
  return 0;
}

int Dir::Close() {
  if (m_stream) {
    ::closedir(m_stream);
    m_stream = nullptr;
  }
  return 0;
}

int Dir::Create(const char* path, unsigned mode) {
  if (!path) {
    errno = EFAULT;
    return -1;
  }
  return ::mkdir(platform::ResolvePath(path).c_str(), mode_t(mode & 0xFFFF));
}

int Dir::CreateRecursive(const char* path, unsigned mode) {
  if (path && *path) {
    for (const char* slash = std::strchr(path + 1, '/'); slash;
         slash = std::strchr(slash + 1, '/')) {
      std::string leading(path, size_t(slash - path));
      Create(leading.c_str(), mode);
    }
  }
  return Create(path, mode);
}

int Dir::Remove(const char* path) {
  if (!path) return kMoxErrDirCannotOpen;
  // The entry itself, reached without following a link: a dangling symbolic link is there and is
  // removed.
  if (platform::beneath::RemoveEntryBeneath(path) == 0) return 0;
  return errno == platform::kENOENT ? 0 : -1;
}

bool Dir::IsExist(const char* path) {
  struct stat st;
  return path && ::stat(platform::ResolvePath(path).c_str(), &st) == 0;
}

bool Dir::IsDirectory(const char* path) {
  struct stat st;
  return path && ::stat(platform::ResolvePath(path).c_str(), &st) == 0 &&
         (st.st_mode & S_IFMT) == S_IFDIR;
}

int Dir::RemoveRecursive(const char* path) {
  if (!path) return 0;
  using platform::beneath::TreeStep;
  TreeStep step = TreeStep::kNone;
  if (platform::beneath::RemoveTreeBeneath(path, &step) == 0) return 0;
  if (errno == platform::kENOENT && (step == TreeStep::kWay || step == TreeStep::kUnlink)) {
    return 0;  // nothing there
  }
  return step == TreeStep::kWay || step == TreeStep::kOpen ? kMoxErrDirCannotOpen : -1;
}

}  // namespace mox
