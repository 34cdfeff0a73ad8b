#include "platform/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/beneath.h"
#include "platform/durable.h"
#include "platform/errno.h"
#include "platform/path.h"

namespace platform::private_folder {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// How deep a planted folder may go before its removal gives up (the folder and 16 levels below
// it): each level holds an open listing.
constexpr size_t kRemovalDepth = 17;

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
    // A planted folder goes with everything in it, walked through descriptors and removed as it
    // is listed: whatever was planted, nothing of it is kept in memory.
    if (S_ISDIR(st.st_mode)) {
      if (beneath::RemoveTreeAt(parent, name, nullptr, kRemovalDepth) != 0 && errno != kENOENT) {
        return -1;
      }
    } else if (beneath::RemoveAt(parent, name) != 0 && errno != kENOENT) {
      return -1;
    }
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
