#include "platform/beneath.h"

#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/errno.h"
#include "platform/path.h"

namespace platform::beneath {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int Fail(int platform_errno) {
  errno = platform_errno;
  return -1;
}

int FailClosing(int fd, int platform_errno) {
  ::close(fd);
  return Fail(platform_errno);
}

// The Linux access bits (and the flags that keep their meaning) of the platform's flags, without
// creation, truncation and following.
int LinuxAccess(unsigned flags) {
  unsigned kept = flags & ~unsigned(kOpenCreate | kOpenTruncate | kOpenExclusive | kOpenNoFollow |
                                    kOpenDirectory);
  return ToLinuxOpenFlags(int(kept)) | O_NOFOLLOW | O_CLOEXEC;
}

bool Writes(unsigned flags) {
  return (flags & (kOpenWriteOnly | kOpenReadWrite)) != 0;
}

// Access lists, as Linux keeps them in the extended attributes "system.posix_acl_access" (who
// may use the entry) and "system.posix_acl_default" (what a folder hands to the entries made in
// it): a version word, then entries of a tag, permission bits and an id, all little-endian.
constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";
constexpr uint32_t kAclVersion = 2;
constexpr uint16_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08,
                   kAclMask = 0x10, kAclOther = 0x20;
constexpr uint16_t kAclWrite = 0x02;
// More entries than any list a folder of the daemon's carries; a longer one is judged as one
// that lets others write.
constexpr size_t kAclMaxEntries = 64;

struct AclEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
};

// Whether the descriptor's entry carries the access list `name` at all. A file system without
// access lists has none; a failure to tell counts as one.
bool HasAcl(int fd, const char* name) {
  if (::fgetxattr(fd, name, nullptr, 0) >= 0) return true;
  return errno != ENODATA && errno != EOPNOTSUPP;
}

// Removes the access list `name` from the descriptor's entry (none there is no failure): 0 or -1
// with the platform's errno.
int RemoveAcl(int fd, const char* name) {
  if (::fremovexattr(fd, name) == 0 || errno == ENODATA || errno == EOPNOTSUPP) return 0;
  return SetErrnoToPlatform();
}

// Whether anyone but this process's effective user, root and the process's effective group may
// write the entry, by its mode bits and its access list. With an access list the group bits of
// the mode are the list's mask, and each named user and group is limited by it.
bool OthersMayWrite(int fd, const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
  const bool foreign_group = st.st_gid != ::getegid();
  uint8_t raw[4 + kAclMaxEntries * 8];
  const ssize_t n = ::fgetxattr(fd, kAccessAcl, raw, sizeof raw);
  if (n < 0 && (errno == ENODATA || errno == EOPNOTSUPP))
    return (st.st_mode & S_IWGRP) != 0 && foreign_group;
  uint32_t version = 0;
  if (n < 4 || (n - 4) % 8 != 0) return true;
  std::memcpy(&version, raw, 4);
  if (le32toh(version) != kAclVersion) return true;
  std::vector<AclEntry> entries;
  uint16_t mask = 07;
  for (ssize_t at = 4; at < n; at += 8) {
    AclEntry e{};
    std::memcpy(&e.tag, raw + at, 2);
    std::memcpy(&e.perm, raw + at + 2, 2);
    std::memcpy(&e.id, raw + at + 4, 4);
    e.tag = le16toh(e.tag);
    e.perm = le16toh(e.perm);
    e.id = le32toh(e.id);
    if (e.tag == kAclMask) mask = e.perm;
    entries.push_back(e);
  }
  for (const AclEntry& e : entries) {
    const bool writes = (e.perm & kAclWrite) != 0;
    const bool masked_writes = writes && (mask & kAclWrite) != 0;
    switch (e.tag) {
      case kAclUser:
        if (masked_writes && e.id != ::geteuid() && e.id != 0) return true;
        break;
      case kAclGroupObj:
        if (masked_writes && foreign_group) return true;
        break;
      case kAclGroup:
        if (masked_writes && e.id != ::getegid()) return true;
        break;
      case kAclOther:
        if (writes) return true;
        break;
      case kAclUserObj:
      case kAclMask:
        break;
      default:
        return true;  // a tag this judgement does not know
    }
  }
  return false;
}

// A file the daemon may keep and write: its own (this process's effective user), writable by
// nobody else (group write only for the process's own group) and without an access list, which
// could let anyone write it whatever its mode says. Anyone else's file at a name the daemon
// writes was planted there, and whoever planted it could rewrite it afterwards.
bool IsOwnFile(int fd, const struct stat& st) {
  if (st.st_uid != ::geteuid() || (st.st_mode & S_IWOTH) != 0) return false;
  if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid()) return false;
  return !HasAcl(fd, kAccessAcl);
}

// A folder the daemon may keep files in: owned by this process's effective user or by root, and
// writable by nobody else, unless its sticky bit lets no one but an entry's owner rename or
// remove it.
bool IsOwnFolder(int fd, const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & S_ISVTX) != 0 || !OthersMayWrite(fd, st);
}

// Whether the folder is not the daemon's own: a folder of another user (even one only that user
// may write: its entries are theirs to rename and remove, not the daemon's), or one where users
// other than the daemon's may make entries (one trusted only for its sticky bit, as /tmp, or not
// trusted at all). A folder that cannot be judged counts as one.
bool Shared(int folder) {
  struct stat st {};
  if (::fstat(folder, &st) != 0) return true;
  return (st.st_uid != ::geteuid() && st.st_uid != 0) || OthersMayWrite(folder, st);
}

// What stands at a name the daemon is about to change.
enum class Standing { kNothing, kOwn, kChangeable };

// The rule of shared folders: there the daemon removes, renames, replaces, truncates, writes or
// adopts an existing entry only when it is its own (owned by this process's effective user), as
// the sticky bit binds every user but root, and as fs.protected_regular keeps a user from opening
// another's file with O_CREAT there. Another user's entry is refused with kEPERM. The answer
// holds until the change: in a sticky folder nobody else may remove or rename an entry of the
// daemon's, nor give it to another user, so an entry of its own stays its own; in a folder of
// another user only that user may, and whatever they swap in there is theirs to lose. A name
// that was free may not be: whoever makes an entry there first keeps it, so a caller that found
// nothing must change nothing at that name but make a new entry exclusively (kNothing). In a
// folder that is not shared every entry is changeable. 0, or -1 with errno (the platform's).
int JudgeEntry(int folder, const char* name, Standing* standing) {
  *standing = Standing::kChangeable;
  if (!Shared(folder)) return 0;
  struct stat st {};
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return SetErrnoToPlatform();
    *standing = Standing::kNothing;
    return 0;
  }
  if (st.st_uid != ::geteuid()) return Fail(kEPERM);
  *standing = Standing::kOwn;
  return 0;
}

// renameat(2) that never replaces an entry the rule keeps: the target is judged first, and a free
// name is taken only while it stays free (RENAME_NOREPLACE), judged again when someone took it
// meanwhile. 0 or -1 with errno (the platform's).
int RenameJudged(int from_folder, const char* from, int to_folder, const char* to) {
  Standing source = Standing::kNothing;
  if (JudgeEntry(from_folder, from, &source) != 0) return -1;
  if (source == Standing::kNothing) return Fail(kENOENT);
  for (int attempt = 0; attempt < 2; ++attempt) {
    Standing target = Standing::kNothing;
    if (JudgeEntry(to_folder, to, &target) != 0) return -1;
    if (target != Standing::kNothing) {
      return ::renameat(from_folder, from, to_folder, to) == 0 ? 0 : SetErrnoToPlatform();
    }
    if (::renameat2(from_folder, from, to_folder, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EEXIST) return SetErrnoToPlatform();
  }
  return Fail(kEEXIST);
}

// Makes a new entry of the daemon's, open on `fd`, its own whatever the folder that holds it
// handed it: the daemon's group (a set-group-id folder hands over its own), no access list (a
// folder's default list hands its entries to the users it names) and exactly `mode`. 0 or -1
// with the platform's errno.
int MakeOwn(int fd, unsigned mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SetErrnoToPlatform();
  if (st.st_gid != ::getegid() && ::fchown(fd, uid_t(-1), ::getegid()) != 0)
    return SetErrnoToPlatform();
  if (RemoveAcl(fd, kAccessAcl) != 0) return -1;
  if (S_ISDIR(st.st_mode) && RemoveAcl(fd, kDefaultAcl) != 0) return -1;
  return ::fchmod(fd, mode_t(mode & 07777)) == 0 ? 0 : SetErrnoToPlatform();
}

// Checks what an open descriptor holds: a regular file, with one link and the daemon's own when
// it is written.
int CheckOpened(int fd, unsigned flags) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FailClosing(fd, LastError());
  if (!S_ISREG(st.st_mode)) return FailClosing(fd, kEFTYPE);
  if (Writes(flags) && (st.st_nlink != 1 || !IsOwnFile(fd, st))) return FailClosing(fd, kEFTYPE);
  return fd;
}

// Opens the existing entry `name` as a regular file. A FIFO is never waited on: the open does not
// block, and only once the descriptor holds a regular file does it block again.
int OpenExisting(int folder, const char* name, unsigned flags) {
  int fd = ::openat(folder, name, LinuxAccess(flags) | O_NONBLOCK);
  if (fd < 0) {
    // A FIFO without a reader refuses a non-blocking writer.
    if (errno == ENXIO) return Fail(kEFTYPE);
    return SetErrnoToPlatform();
  }
  if (CheckOpened(fd, flags) < 0) return -1;
  if ((flags & kOpenNonBlock) == 0) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return FailClosing(fd, LastError());
  }
  return fd;
}

// Every component of a normalised device path ("/a/b" gives "a", "b"), handed to `step`; a
// false answer ends the walk.
template <class Step>
void ForEachComponent(const std::string& rel, Step step) {
  size_t i = 1;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    if (!step(rel.substr(i, j - i))) return;
    i = j + 1;
  }
}

// The device path normalised (platform/path.h), without the root: "" for "/", else "/a/b".
std::string Relative(std::string_view device_path) {
  std::string root = Root();
  std::string host = ResolvePath(device_path);
  if (host == (root.empty() ? "/" : root)) return std::string();
  return host.substr(root.size());
}

int OpenRoot() {
  const std::string& root = Root();
  int fd = ::open(root.empty() ? "/" : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd >= 0 ? fd : SetErrnoToPlatform();
}

// How a walk judges the folders it opens: not at all, or each (the start too) as the daemon's
// own, with the device path of the folder where the walk stopped for the caller.
struct Judge {
  bool own = false;
  std::string* stopped = nullptr;
};

// Opens the folders of `rel` (a normalised path) from `start` on; takes `start` over.
int Walk(int start, const std::string& rel, bool make, unsigned mode, const Judge& judge = {}) {
  int fd = start;
  int failure = 0;
  std::string at;  // the device path of fd, "" for the root
  const auto judged = [&](int folder) {
    struct stat st {};
    if (::fstat(folder, &st) != 0) {
      failure = LastError();
      return false;
    }
    if (!IsOwnFolder(folder, st)) failure = kEPERM;
    return failure == 0;
  };
  if (!judge.own || judged(fd)) {
    ForEachComponent(rel, [&](const std::string& name) {
      at += '/';
      at += name;
      int next = ::openat(fd, name.c_str(), kFolderFlags);
      if (next < 0 && errno == ENOENT && make) {
        if (MakeFolderAt(fd, name.c_str(), mode) != 0 && errno != kEEXIST) {
          failure = errno;
          return false;
        }
        next = ::openat(fd, name.c_str(), kFolderFlags);
      }
      if (next < 0) {
        failure = LastError();
        return false;
      }
      ::close(fd);
      fd = next;
      return !judge.own || judged(fd);
    });
  }
  if (judge.stopped) *judge.stopped = at.empty() ? "/" : at;
  if (failure != 0) return FailClosing(fd, failure);
  return fd;
}

// The folder and the last component of a device path.
struct Place {
  Folder folder;
  std::string name;
};

int Locate(std::string_view device_path, Place* place) {
  int fd = OpenParent(device_path, &place->name);
  if (fd < 0) return -1;
  place->folder = Folder(fd);
  return 0;
}

}  // namespace

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

int OpenFolder(std::string_view device_path, bool make, unsigned mode) {
  int root = OpenRoot();
  if (root < 0) return -1;
  return Walk(root, Relative(device_path), make, mode);
}

int OpenOwnFolder(std::string_view device_path, bool make, unsigned mode, std::string* stopped) {
  int root = OpenRoot();
  if (root < 0) {
    if (stopped) stopped->assign(1, '/');
    return -1;
  }
  return Walk(root, Relative(device_path), make, mode, Judge{true, stopped});
}

int CheckOwnFolder(std::string_view device_path, std::string* stopped) {
  int fd = OpenOwnFolder(device_path, false, 0, stopped);
  if (fd < 0) return -1;
  ::close(fd);
  return 0;
}

int MakeFolderAt(int folder, const char* name, unsigned mode) {
  if (name == nullptr) return Fail(kEFAULT);
  struct stat above {};
  if (::fstat(folder, &above) != 0) return SetErrnoToPlatform();
  if ((above.st_mode & S_ISGID) == 0 && !HasAcl(folder, kDefaultAcl)) {
    return ::mkdirat(folder, name, mode_t(mode & 07777)) == 0 ? 0 : SetErrnoToPlatform();
  }
  // The folder above hands its group or its default access list to what is made in it: the
  // folder is made with its owner's bits only, so that nobody else can use it before it is the
  // daemon's own.
  if (::mkdirat(folder, name, mode_t(mode & S_IRWXU)) != 0) return SetErrnoToPlatform();
  int fd = ::openat(folder, name, kFolderFlags);
  if (fd < 0) return SetErrnoToPlatform();
  struct stat made {};
  // Only the folder just made: one of somebody else's, put at the name meanwhile, is left as it
  // is (a walk that judges refuses it).
  int rc = 0;
  if (::fstat(fd, &made) != 0) {
    rc = SetErrnoToPlatform();
  } else if (made.st_uid == ::geteuid()) {
    rc = MakeOwn(fd, mode);
  }
  const int e = errno;
  ::close(fd);
  errno = e;
  return rc;
}

int OpenParent(std::string_view device_path, std::string* name) {
  std::string rel = Relative(device_path);
  size_t last = rel.rfind('/');
  if (rel.empty() || last == std::string::npos) return Fail(kEINVAL);
  if (name) *name = rel.substr(last + 1);
  int root = OpenRoot();
  if (root < 0) return -1;
  return Walk(root, rel.substr(0, last), false, 0);
}

int CreateExclusiveAt(int folder, const char* name, unsigned flags, unsigned mode) {
  if (name == nullptr) return Fail(kEFAULT);
  if (!Writes(flags)) return Fail(kEINVAL);
  // Made with its owner's bits only, then brought to its mode: in a folder with the set-group-id
  // bit the file takes the folder's group, and in one with a default access list the users and
  // groups that list names, and with the group bits of the mode they could open it for writing
  // before it is the daemon's own.
  int fd = ::openat(folder, name, LinuxAccess(flags) | O_CREAT | O_EXCL, mode_t(mode & S_IRWXU));
  if (fd < 0) return SetErrnoToPlatform();
  if (MakeOwn(fd, mode) != 0) return FailClosing(fd, errno);
  return CheckOpened(fd, flags);
}

int CreateAt(int folder, const char* name, unsigned flags, unsigned mode, unsigned long long size) {
  if (name == nullptr) return Fail(kEFAULT);
  Standing standing = Standing::kNothing;
  if (JudgeEntry(folder, name, &standing) != 0) return -1;
  if (standing != Standing::kNothing && ::unlinkat(folder, name, 0) != 0 && errno != ENOENT)
    return SetErrnoToPlatform();
  int fd = CreateExclusiveAt(folder, name, flags, mode);
  if (fd < 0) return -1;
  if (size != 0 && ::ftruncate(fd, off_t(size)) != 0) {
    int e = LastError();
    ::close(fd);
    ::unlinkat(folder, name, 0);
    return Fail(e);
  }
  return fd;
}

int OpenAt(int folder, const char* name, unsigned flags, unsigned mode) {
  if (name == nullptr) return Fail(kEFAULT);
  const bool create = (flags & kOpenCreate) != 0;
  if (create && (flags & kOpenExclusive) != 0) return CreateExclusiveAt(folder, name, flags, mode);
  if (create && (flags & kOpenTruncate) != 0) return CreateAt(folder, name, flags, mode, 0);
  // An existing entry written (CreateAt judges its own).
  if (Writes(flags)) {
    Standing standing = Standing::kNothing;
    if (JudgeEntry(folder, name, &standing) != 0) return -1;
  }
  int fd = OpenExisting(folder, name, flags);
  if (fd >= 0 || !create || errno != kENOENT) {
    if (fd >= 0 && (flags & kOpenTruncate) != 0 && Writes(flags) && ::ftruncate(fd, 0) != 0)
      return FailClosing(fd, LastError());
    return fd;
  }
  fd = CreateExclusiveAt(folder, name, flags, mode);
  // Made by someone else in between: what they made is judged like any existing file.
  if (fd < 0 && errno == kEEXIST) return OpenExisting(folder, name, flags);
  return fd;
}

int OpenBeneath(std::string_view device_path, unsigned flags, unsigned mode) {
  Place place;
  if (Locate(device_path, &place) != 0) return -1;
  return OpenAt(place.folder.fd(), place.name.c_str(), flags, mode);
}

int CreateBeneath(std::string_view device_path, unsigned flags, unsigned mode,
                  unsigned long long size) {
  Place place;
  if (Locate(device_path, &place) != 0) return -1;
  return CreateAt(place.folder.fd(), place.name.c_str(), flags, mode, size);
}

namespace {

int Stated(const struct stat& st, unsigned* mode, unsigned long long* size, unsigned* links) {
  if (mode) *mode = unsigned(st.st_mode);
  if (size) *size = static_cast<unsigned long long>(st.st_size);
  if (links) *links = unsigned(st.st_nlink);
  return 0;
}

}  // namespace

int StatBeneath(std::string_view device_path, unsigned* mode, unsigned long long* size,
                unsigned* links) {
  if (!Relative(device_path).empty()) {
    Place place;
    if (Locate(device_path, &place) != 0) return -1;
    return StatAt(place.folder.fd(), place.name.c_str(), mode, size, links);
  }
  struct stat st {};
  int root = OpenRoot();
  if (root < 0) return -1;
  int rc = ::fstat(root, &st);
  ::close(root);
  if (rc != 0) return SetErrnoToPlatform();
  return Stated(st, mode, size, links);
}

int StatAt(int folder, const char* name, unsigned* mode, unsigned long long* size,
           unsigned* links) {
  if (name == nullptr) return Fail(kEFAULT);
  struct stat st {};
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return SetErrnoToPlatform();
  return Stated(st, mode, size, links);
}

int CheckRegularBeneath(std::string_view device_path) {
  unsigned mode = 0, links = 0;
  if (StatBeneath(device_path, &mode, nullptr, &links) != 0) return -1;
  if (S_ISLNK(mode)) return Fail(kELOOP);
  if (!S_ISREG(mode) || links != 1) return Fail(kEFTYPE);
  return 0;
}

int RegularSizeBeneath(std::string_view device_path, unsigned long long* size) {
  unsigned mode = 0;
  unsigned long long length = 0;
  if (StatBeneath(device_path, &mode, &length, nullptr) != 0) return -1;
  if (S_ISLNK(mode)) return Fail(kELOOP);
  if (!S_ISREG(mode)) return Fail(kEFTYPE);
  if (size) *size = length;
  return 0;
}

int RemoveAt(int folder, const char* name) {
  if (name == nullptr) return Fail(kEFAULT);
  Standing standing = Standing::kNothing;
  if (JudgeEntry(folder, name, &standing) != 0) return -1;
  if (standing == Standing::kNothing) return Fail(kENOENT);
  return ::unlinkat(folder, name, 0) == 0 ? 0 : SetErrnoToPlatform();
}

int RemoveBeneath(std::string_view device_path) {
  Place place;
  if (Locate(device_path, &place) != 0) return -1;
  return RemoveAt(place.folder.fd(), place.name.c_str());
}

int RenameBeneath(std::string_view from, std::string_view to) {
  Place source, target;
  if (Locate(from, &source) != 0 || Locate(to, &target) != 0) return -1;
  return RenameJudged(source.folder.fd(), source.name.c_str(), target.folder.fd(),
                      target.name.c_str());
}

int RenameAt(int from_folder, const char* from, int to_folder, const char* to) {
  if (from == nullptr || to == nullptr) return Fail(kEFAULT);
  return RenameJudged(from_folder, from, to_folder, to);
}

namespace {

// The file is judged through a descriptor, then renamed; the rename is undone when the entry
// moved is not the one judged (swapped in between). With `own`, only the daemon's own file moves.
int MoveJudged(std::string_view from, std::string_view to, bool own) {
  Place source, target;
  if (Locate(from, &source) != 0 || Locate(to, &target) != 0) return -1;
  int fd = OpenExisting(source.folder.fd(), source.name.c_str(), kOpenReadOnly);
  if (fd < 0) return -1;
  struct stat judged {};
  if (::fstat(fd, &judged) != 0) return FailClosing(fd, LastError());
  // A second name of another file is not moved: its other name stays where it was.
  const bool movable = judged.st_nlink == 1 && (!own || IsOwnFile(fd, judged));
  ::close(fd);
  if (!movable) return Fail(kEFTYPE);
  if (RenameJudged(source.folder.fd(), source.name.c_str(), target.folder.fd(),
                   target.name.c_str()) != 0)
    return -1;
  struct stat moved {};
  if (::fstatat(target.folder.fd(), target.name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 ||
      moved.st_dev != judged.st_dev || moved.st_ino != judged.st_ino) {
    ::renameat(target.folder.fd(), target.name.c_str(), source.folder.fd(), source.name.c_str());
    return Fail(kEFTYPE);
  }
  return 0;
}

}  // namespace

int MoveFileBeneath(std::string_view from, std::string_view to) {
  return MoveJudged(from, to, false);
}

int MoveOwnFileBeneath(std::string_view from, std::string_view to) {
  return MoveJudged(from, to, true);
}

// ---------------------------------------------------------------------------------------------
// Removing trees.

namespace {

// How often a folder is listed again when it is not empty at the end of a pass (entries made,
// or missed by a listing that changed under it, meanwhile).
constexpr int kTreePasses = 3;

// The entries of a listing but "." and "..", the listing back at its start afterwards: -1 with
// errno when it cannot be read.
long CountEntries(DIR* listing) {
  ::rewinddir(listing);
  long count = 0;
  for (;;) {
    errno = 0;
    const struct dirent* d = ::readdir(listing);
    if (d == nullptr) break;
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) ++count;
  }
  if (errno != 0) return SetErrnoToPlatform();
  ::rewinddir(listing);
  return count;
}

bool SameIdentity(const struct stat& st, const Identity& identity) {
  return st.st_dev == identity.device && st.st_ino == identity.inode;
}

// The walk of a tree's removal: one open folder per level, each reached from the one above by
// its descriptor, never through a link. With an expected identity, the top must be that folder.
class TreeRemoval {
 public:
  TreeRemoval(int top_folder, const Identity* expected, TreeStep* failed, size_t max_depth = 0)
      : top_folder_(top_folder), expected_(expected), failed_(failed), max_depth_(max_depth) {}
  ~TreeRemoval() {
    for (Level& level : levels_) ::closedir(level.listing);
  }
  TreeRemoval(const TreeRemoval&) = delete;
  TreeRemoval& operator=(const TreeRemoval&) = delete;

  int Run(const char* name) {
    top_shared_ = Shared(top_folder_);
    if (expected_ ? TakeOwnTop(name) : Take(top_folder_, name, true, true)) return -1;
    while (!levels_.empty()) {
      Level& level = levels_.back();
      // The pass has taken what the folder held when it began: whatever came since waits for
      // the next one.
      if (level.left == 0) {
        if (Leave() != 0) return -1;
        continue;
      }
      errno = 0;
      struct dirent* d = ::readdir(level.listing);
      if (d == nullptr) {
        if (errno != 0) return Stop(TreeStep::kOpen, LastError());
        if (Leave() != 0) return -1;
        continue;
      }
      const std::string entry = d->d_name;
      if (entry == "." || entry == "..") continue;
      --level.left;
      const bool folder = d->d_type == DT_DIR || d->d_type == DT_UNKNOWN;
      if (Take(::dirfd(level.listing), entry.c_str(), folder, false) != 0) return -1;
    }
    if (failed_) *failed_ = TreeStep::kNone;
    return 0;
  }

 private:
  struct Level {
    DIR* listing;
    std::string name;  // in the folder above
    int passes;
    long left;    // the entries this pass of the folder may still take
    bool shared;  // others may make entries in it: only the daemon's own are taken
  };

  int Stop(TreeStep step, int platform_errno) {
    if (failed_) *failed_ = step;
    return Fail(platform_errno);
  }
  // The folder that holds the deepest open level.
  int Above() const {
    return levels_.size() < 2 ? top_folder_ : ::dirfd(levels_[levels_.size() - 2].listing);
  }

  // Removes the entry `name` of `folder`, or enters it when it is a folder (opened with
  // O_NOFOLLOW|O_DIRECTORY: a link is removed, never entered). `as_folder` says which to try
  // first; an entry swapped meanwhile for the other kind is tried the other way once. An entry
  // gone meanwhile is no failure, except the top.
  int Take(int folder, const char* name, bool as_folder, bool top) {
    // In a shared folder only an entry of the daemon's own is removed or entered (JudgeEntry).
    if (top ? top_shared_ : levels_.back().shared) {
      struct stat st {};
      if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT && !top) return 0;
        return Stop(errno == ENOENT ? TreeStep::kUnlink : TreeStep::kOpen, LastError());
      }
      if (st.st_uid != ::geteuid()) return Stop(TreeStep::kUnlink, kEPERM);
    }
    for (int attempt = 0; attempt < 2; ++attempt, as_folder = !as_folder) {
      if (as_folder) {
        int fd = ::openat(folder, name, kFolderFlags);
        if (fd >= 0) return Enter(fd, name);
        if (errno == ENOENT && !top) return 0;
        if (errno == ENOENT) return Stop(TreeStep::kUnlink, kENOENT);
        if (errno != ENOTDIR && errno != ELOOP) return Stop(TreeStep::kOpen, LastError());
      } else {
        if (::unlinkat(folder, name, 0) == 0 || (errno == ENOENT && !top)) return 0;
        int e = errno;
        struct stat st {};
        // Linux answers EISDIR for a folder, POSIX allows EPERM.
        bool is_folder = (e == EISDIR || e == EPERM) &&
                         ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISDIR(st.st_mode);
        if (!is_folder) return Stop(TreeStep::kUnlink, FromLinuxErrno(e));
      }
    }
    return Stop(TreeStep::kUnlink, kEFTYPE);
  }

  // The top of a tree that must be the expected folder: entered only when the folder opened at
  // the name is that one; nothing else there is touched.
  int TakeOwnTop(const char* name) {
    int fd = ::openat(top_folder_, name, kFolderFlags);
    if (fd < 0) {
      if (errno == ENOENT) return Stop(TreeStep::kUnlink, kENOENT);
      if (errno == ENOTDIR || errno == ELOOP) return Stop(TreeStep::kReplaced, kESTALE);
      return Stop(TreeStep::kOpen, LastError());
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int e = LastError();
      ::close(fd);
      return Stop(TreeStep::kOpen, e);
    }
    if (!SameIdentity(st, *expected_)) {
      ::close(fd);
      return Stop(TreeStep::kReplaced, kESTALE);
    }
    return Enter(fd, name);
  }

  int Enter(int fd, const char* name) {
    // Each level holds an open listing (a descriptor and the C library's buffer): a caller that
    // removes what others planted bounds how deep it follows.
    if (max_depth_ != 0 && levels_.size() >= max_depth_) {
      ::close(fd);
      return Stop(TreeStep::kOpen, kELOOP);
    }
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
      int e = LastError();
      ::close(fd);
      return Stop(TreeStep::kOpen, e);
    }
    const long left = CountEntries(listing);
    if (left < 0) {
      int e = errno;
      ::closedir(listing);
      return Stop(TreeStep::kOpen, e);
    }
    levels_.push_back({listing, name, 0, left, Shared(::dirfd(listing))});
    return 0;
  }

  // The deepest level's pass is over: it is removed from the folder above, or listed once more
  // when something is left in it.
  int Leave() {
    Level& level = levels_.back();
    if (expected_ && levels_.size() == 1) {
      // Emptied through its descriptor; its name may have been given to another folder since.
      struct stat st {};
      if (::fstatat(Above(), level.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !SameIdentity(st, *expected_)) {
        return Stop(TreeStep::kReplaced, kESTALE);
      }
    }
    if (::unlinkat(Above(), level.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      if ((errno == ENOTEMPTY || errno == EEXIST) && ++level.passes < kTreePasses) {
        level.left = CountEntries(level.listing);
        return level.left < 0 ? Stop(TreeStep::kOpen, errno) : 0;
      }
      return Stop(TreeStep::kRmdir, LastError());
    }
    ::closedir(level.listing);
    levels_.pop_back();
    return 0;
  }

  int top_folder_;
  bool top_shared_ = false;
  const Identity* expected_;
  TreeStep* failed_;
  size_t max_depth_;
  std::vector<Level> levels_;
};

}  // namespace

int IdentityOf(int fd, Identity* out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SetErrnoToPlatform();
  if (out)
    *out = {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
  return 0;
}

int MakeAndOpenFolderAt(int folder, const char* name, unsigned mode) {
  if (MakeFolderAt(folder, name, mode) != 0) return -1;
  int fd = ::openat(folder, name, kFolderFlags);
  if (fd < 0) return SetErrnoToPlatform();
  struct stat made {};
  if (::fstat(fd, &made) != 0) return FailClosing(fd, LastError());
  if (made.st_uid != ::geteuid()) return FailClosing(fd, kESTALE);
  // Listed through a descriptor of its own, so the one returned keeps its position.
  int listed = ::openat(fd, ".", kFolderFlags);
  DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
  if (listing == nullptr) {
    int e = LastError();
    if (listed >= 0) ::close(listed);
    return FailClosing(fd, e);
  }
  const long entries = CountEntries(listing);
  const int e = errno;
  ::closedir(listing);
  if (entries != 0) return FailClosing(fd, entries < 0 ? e : kESTALE);
  return fd;
}

int RemoveTreeAt(int folder, const char* name, TreeStep* failed, size_t max_depth) {
  if (failed) *failed = TreeStep::kUnlink;
  if (name == nullptr) return Fail(kEFAULT);
  return TreeRemoval(folder, nullptr, failed, max_depth).Run(name);
}

int RemoveTreeBeneath(std::string_view device_path, TreeStep* failed) {
  Place place;
  if (Locate(device_path, &place) != 0) {
    if (failed) *failed = TreeStep::kWay;
    return -1;
  }
  return RemoveTreeAt(place.folder.fd(), place.name.c_str(), failed);
}

int RemoveOwnTreeAt(int folder, const char* name, const Identity& expected, TreeStep* failed) {
  if (failed) *failed = TreeStep::kUnlink;
  if (name == nullptr) return Fail(kEFAULT);
  return TreeRemoval(folder, &expected, failed).Run(name);
}

int RemoveEmptyFolderAt(int folder, const char* name) {
  if (name == nullptr) return Fail(kEFAULT);
  Standing standing = Standing::kNothing;
  if (JudgeEntry(folder, name, &standing) != 0) return -1;
  if (standing == Standing::kNothing) return Fail(kENOENT);
  return ::unlinkat(folder, name, AT_REMOVEDIR) == 0 ? 0 : SetErrnoToPlatform();
}

bool SharedFolder(int folder) {
  return Shared(folder);
}

int CheckChangeableAt(int folder, const char* name) {
  if (name == nullptr) return Fail(kEFAULT);
  Standing standing = Standing::kNothing;
  return JudgeEntry(folder, name, &standing);
}

int CheckChangeableBeneath(std::string_view device_path) {
  Place place;
  if (Locate(device_path, &place) != 0) return -1;
  return CheckChangeableAt(place.folder.fd(), place.name.c_str());
}

int CheckOwnEntryAt(int folder, const char* name) {
  if (name == nullptr) return Fail(kEFAULT);
  struct stat st {};
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return SetErrnoToPlatform();
  return st.st_uid == ::geteuid() ? 0 : Fail(kEPERM);
}

int ListBeneath(std::string_view device_path,
                const std::function<bool(int folder, const char* name)>& visit) {
  const int fd = OpenFolder(device_path);
  if (fd < 0) return -1;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) return FailClosing(fd, LastError());
  int rc = 0;
  for (;;) {
    errno = 0;
    const struct dirent* d = ::readdir(listing);
    if (d == nullptr) {
      if (errno != 0) rc = SetErrnoToPlatform();
      break;
    }
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    if (!visit(fd, d->d_name)) break;
  }
  const int e = errno;
  ::closedir(listing);
  errno = e;
  return rc;
}

int RemoveEntryBeneath(std::string_view device_path) {
  Place place;
  if (Locate(device_path, &place) != 0) return -1;
  Standing standing = Standing::kNothing;
  if (JudgeEntry(place.folder.fd(), place.name.c_str(), &standing) != 0) return -1;
  if (standing == Standing::kNothing) return Fail(kENOENT);
  struct stat st {};
  if (::fstatat(place.folder.fd(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return SetErrnoToPlatform();
  const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  return ::unlinkat(place.folder.fd(), place.name.c_str(), flags) == 0 ? 0 : SetErrnoToPlatform();
}

int ChmodBeneath(std::string_view device_path, unsigned mode) {
  Place place;
  if (Locate(device_path, &place) != 0) return -1;
  Standing standing = Standing::kNothing;
  if (JudgeEntry(place.folder.fd(), place.name.c_str(), &standing) != 0) return -1;
  if (standing == Standing::kNothing) return Fail(kENOENT);
  // The C library changes the entry itself through a descriptor of its own, and refuses a link.
  if (::fchmodat(place.folder.fd(), place.name.c_str(), mode_t(mode & 07777),
                 AT_SYMLINK_NOFOLLOW) == 0) {
    return 0;
  }
  return errno == EOPNOTSUPP ? Fail(kELOOP) : SetErrnoToPlatform();
}

}  // namespace platform::beneath
