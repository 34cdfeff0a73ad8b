#include "mox/dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include "mox/mox_result.h"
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

namespace detail {

// The walk of RemoveRecursive: one open directory per level, bottom first. Every directory
// below the top is opened relative to its parent's descriptor without following a link, and
// every entry is examined and removed relative to it, so a directory swapped for a link while
// the walk runs is never followed.
class DirStack {
 public:
  explicit DirStack(std::string top) : m_top(std::move(top)) {}

  bool Empty() const { return m_elems.empty(); }
  Dir& Top() { return m_elems.back().dir; }
  int TopFd() { return dirfd(Top().m_stream); }

  // Opens the top directory (a device path already resolved; `name` null) or an entry of the
  // top element.
  int Push(const char* name) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = name == nullptr ? ::open(m_top.c_str(), kFlags) : ::openat(TopFd(), name, kFlags);
    if (fd < 0) return kMoxErrDirCannotOpen;
    DIR* stream = fdopendir(fd);
    if (!stream) {
      ::close(fd);
      return kMoxErrDirCannotOpen;
    }
    m_elems.emplace_back(name ? name : "");
    m_elems.back().dir.m_stream = stream;
    return 0;
  }

  // Closes the top directory and removes it (empty by now): 0, or -1.
  int RemoveAndPop() {
    if (m_elems.empty()) return 0;
    std::string name = m_elems.back().name;
    m_elems.back().dir.Close();
    m_elems.pop_back();
    struct stat st;
    if (m_elems.empty()) {
      if (::lstat(m_top.c_str(), &st) != 0) return 0;
      return ::rmdir(m_top.c_str());
    }
    if (::fstatat(TopFd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    return ::unlinkat(TopFd(), name.c_str(), AT_REMOVEDIR);
  }

 private:
  struct Elem {
    explicit Elem(std::string n) : name(std::move(n)) {}
    Dir dir;  // closed when the element goes
    std::string name;
  };

  std::string m_top;
  std::deque<Elem> m_elems;
};

}  // namespace detail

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
  std::string resolved = platform::ResolvePath(path);
  struct stat st;
  // The entry itself: a dangling symbolic link is there and is removed.
  if (::lstat(resolved.c_str(), &st) != 0) return 0;
  return std::remove(resolved.c_str());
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
  std::string resolved = platform::ResolvePath(path);
  struct stat st;
  if (::lstat(resolved.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return ::unlink(resolved.c_str());

  detail::DirStack stack(resolved);
  if (stack.Push(nullptr) != 0) return kMoxErrDirCannotOpen;
  DirEnt entry;
  while (!stack.Empty()) {
    int rc = stack.Top().Read(&entry);
    if (rc == kMoxErrDirNoMoreEntries) {
      rc = stack.RemoveAndPop();
      if (rc < 0) return rc;
      continue;
    }
    if (rc < 0) return rc;
    if (entry.name == "." || entry.name == "..") continue;
    if (::fstatat(stack.TopFd(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (stack.Push(entry.name.c_str()) != 0) return kMoxErrDirCannotOpen;
    } else if (::unlinkat(stack.TopFd(), entry.name.c_str(), 0) != 0) {
      return -1;
    }
  }
  return 0;
}

}  // namespace mox
