#include "platform/private_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/beneath.h"
#include "platform/durable.h"
#include "platform/errno.h"
#include "platform/path.h"

namespace platform::private_folder {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// How deep a planted folder may go before its removal gives up.
constexpr int kRemovalDepth = 16;

int Fail() {
  return SetErrnoToPlatform();
}

int Fail(int platform_errno) {
  errno = platform_errno;
  return -1;
}

// What stands at the name, without following a link: 0 with *st, or the Linux errno.
int Look(int parent, const char* name, struct stat* st) {
  return ::fstatat(parent, name, st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// Removes the folder `name` of `parent` with everything in it; links in it are removed, never
// followed. 0 or the Linux errno.
int RemoveTree(int parent, const char* name, int depth) {
  struct stat st {};
  int e = Look(parent, name, &st);
  if (e != 0) return e == ENOENT ? 0 : e;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent, name, 0) == 0 ? 0 : errno;
  if (depth > kRemovalDepth) return ELOOP;
  int fd = ::openat(parent, name, kFolderFlags);
  if (fd < 0) return errno;
  int listing = ::dup(fd);
  DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (dir == nullptr) {
    e = errno;
    if (listing >= 0) ::close(listing);
    ::close(fd);
    return e;
  }
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string n = entry->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(dir);
  for (const std::string& n : names) {
    if ((e = RemoveTree(fd, n.c_str(), depth + 1)) != 0) break;
  }
  ::close(fd);
  if (e != 0) return e;
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

// Makes the folder with its mode whatever the umask, opens it and syncs the parent.
int Make(int parent, const char* name, unsigned mode) {
  if (::mkdirat(parent, name, mode_t(mode & 07777)) != 0) return Fail();
  int fd = ::openat(parent, name, kFolderFlags);
  if (fd < 0) return Fail();
  if (::fchmod(fd, mode_t(mode & 07777)) != 0) {
    int e = LastError();
    ::close(fd);
    return Fail(e);
  }
  if (int e = durable::SyncOpenDir(parent); e != 0) {
    ::close(fd);
    return Fail(e);
  }
  return fd;
}

}  // namespace

int OpenPath(const char* device_path) {
  if (device_path == nullptr) return Fail(kEFAULT);
  int fd = ::open(ResolvePath(device_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd >= 0 ? fd : Fail();
}

int OpenChild(int parent, const char* name, unsigned mode, bool make) {
  if (name == nullptr) return Fail(kEFAULT);
  struct stat st {};
  int e = Look(parent, name, &st);
  if (e == 0 && S_ISLNK(st.st_mode)) {
    if (::unlinkat(parent, name, 0) != 0) return Fail();
    e = ENOENT;
  }
  if (e == ENOENT) return make ? Make(parent, name, mode) : Fail(kENOENT);
  if (e != 0) return Fail(FromLinuxErrno(e));
  int fd = ::openat(parent, name, kFolderFlags);
  return fd >= 0 ? fd : Fail();
}

int OpenOwnChild(int parent, const char* name, unsigned mode, bool make) {
  if (name == nullptr) return Fail(kEFAULT);
  struct stat st {};
  int e = Look(parent, name, &st);
  if (e == 0 && (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())) {
    e = S_ISDIR(st.st_mode) ? RemoveTree(parent, name, 0)
                            : (::unlinkat(parent, name, 0) == 0 ? 0 : errno);
    if (e != 0) return Fail(FromLinuxErrno(e));
    e = ENOENT;
  }
  if (e == ENOENT) return make ? Make(parent, name, mode) : Fail(kENOENT);
  if (e != 0) return Fail(FromLinuxErrno(e));
  int fd = ::openat(parent, name, kFolderFlags);
  if (fd < 0) return Fail();
  // Looked at again through the descriptor: the folder opened is the one judged (one swapped in
  // meanwhile is refused).
  int failure = 0;
  if (::fstat(fd, &st) != 0) {
    failure = LastError();
  } else if (st.st_uid != ::geteuid()) {
    failure = kEPERM;
  } else if ((st.st_mode & 07777) != (mode & 07777) && ::fchmod(fd, mode_t(mode & 07777)) != 0) {
    failure = LastError();
  }
  if (failure != 0) {
    ::close(fd);
    return Fail(failure);
  }
  return fd;
}

int OpenFileForRead(int folder, const char* name) {
  int fd = beneath::OpenAt(folder, name, kOpenReadOnly, 0);
  if (fd >= 0 || errno == kEFAULT) return fd;
  // A link is removed, never read through; a link or anything but a regular file counts as
  // missing.
  int e = errno;
  if (e == kELOOP) ::unlinkat(folder, name, 0);
  return Fail(e == kELOOP || e == kEFTYPE ? kENOENT : e);
}

int CreateFile(int folder, const char* name, unsigned mode) {
  return beneath::CreateExclusiveAt(folder, name, kOpenWriteOnly, mode);
}

int Remove(int folder, const char* name) {
  return beneath::RemoveAt(folder, name);
}

}  // namespace platform::private_folder
