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

int Fail() {
  return SetErrnoToPlatform();
}

int Fail(int platform_errno) {
  errno = platform_errno;
  return -1;
}

int FailClosing(int fd, int platform_errno) {
  ::close(fd);
  return Fail(platform_errno);
}

// What stands at the name, without following a link: 0 with *st, or the Linux errno.
int Look(int parent, const char* name, struct stat* st) {
  return ::fstatat(parent, name, st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// Whether the entry is another user's: never removed, entered or adopted here.
bool Foreign(const struct stat& st) {
  return st.st_uid != ::geteuid();
}

// The failure for what stands at the name and is not a folder that opens: kEPERM for another
// user's entry, else the open's (Linux) errno.
int Refuse(int parent, const char* name, int open_errno) {
  struct stat st {};
  if (Look(parent, name, &st) == 0 && Foreign(st)) return Fail(kEPERM);
  return Fail(FromLinuxErrno(open_errno));
}

// Opens the folder at the name as one that keeps secrets: the home's rule (OpenChild), or with
// `own` the rule of a folder that must be this process's own (OpenOwnChild).
int OpenKeeping(int parent, const char* name, unsigned mode, bool make, bool own) {
  if (name == nullptr) return Fail(kEFAULT);
  struct stat st {};
  int e = Look(parent, name, &st);
  if (e != 0 && e != ENOENT) return Fail(FromLinuxErrno(e));
  if (e == 0 && !S_ISDIR(st.st_mode)) {
    if (own ? Foreign(st) : !S_ISLNK(st.st_mode)) return Fail(Foreign(st) ? kEPERM : kENOTDIR);
    // Whether it may go is the shared-folder rule's to say.
    if (beneath::RemoveAt(parent, name) != 0 && errno != kENOENT) return -1;
    e = ENOENT;
  }
  bool made = false;
  if (e == ENOENT) {
    if (!make) return Fail(kENOENT);
    if (beneath::MakeFolderAt(parent, name, mode) == 0) {
      made = true;
    } else if (errno != kEEXIST) {
      return -1;  // kEEXIST: someone made an entry there first, judged below as found
    }
  }
  int fd = ::openat(parent, name, kFolderFlags);
  if (fd < 0) return Refuse(parent, name, errno);
  // Judged through the descriptor: the folder opened is the one judged, whatever was swapped in
  // at the name meanwhile.
  if (::fstat(fd, &st) != 0) return FailClosing(fd, LastError());
  if ((made || own) && Foreign(st)) return FailClosing(fd, kEPERM);
  // Brought to its mode whatever the umask: one made here, or this process's own.
  if ((made || own) && (st.st_mode & 07777) != (mode & 07777) &&
      ::fchmod(fd, mode_t(mode & 07777)) != 0) {
    return FailClosing(fd, LastError());
  }
  if (beneath::SharedFolder(fd)) return FailClosing(fd, kEPERM);
  if (made) {
    if (int failure = durable::SyncOpenDir(parent); failure != 0) return FailClosing(fd, failure);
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
  return OpenKeeping(parent, name, mode, make, false);
}

int OpenOwnChild(int parent, const char* name, unsigned mode, bool make) {
  return OpenKeeping(parent, name, mode, make, true);
}

int OpenFileForRead(int folder, const char* name) {
  int fd = beneath::OpenAt(folder, name, kOpenReadOnly, 0);
  if (fd >= 0 || errno == kEFAULT) return fd;
  // A link is removed, never read through; a link or anything but a regular file counts as
  // missing.
  int e = errno;
  if (e == kELOOP) beneath::RemoveAt(folder, name);
  return Fail(e == kELOOP || e == kEFTYPE ? kENOENT : e);
}

int CreateFile(int folder, const char* name, unsigned mode) {
  return beneath::CreateExclusiveAt(folder, name, kOpenWriteOnly, mode);
}

int Remove(int folder, const char* name) {
  return beneath::RemoveAt(folder, name);
}

}  // namespace platform::private_folder
