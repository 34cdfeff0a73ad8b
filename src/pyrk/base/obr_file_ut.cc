#include "pyrk/base/obr_file_ut.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/quv_kernel.h"
#include "mox/dir.h"
#include "mox/file.h"
#include "mox/mox_result.h"
#include "platform/beneath.h"
#include "platform/durable.h"
#include "platform/errno.h"
#include "platform/log.h"
#include "platform/statfs.h"
#include "pyrk/base/obr_allocator.h"
#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_file.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_log.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_timer.h"
#include "pyrk/base/obr_ut.h"

namespace obr {
namespace {

using FilePtr = mox::common::SharedPtr<mox::File>;

// Locations of the error lines.
constexpr int kLocCopySize = 531;
constexpr int kLocCreateDirectoryPrefix = 565;
constexpr int kLocCreateDirectoryPath = 572;
constexpr int kLocCreateFileOpen = 602;
constexpr int kLocCreateFileClose = 608;
constexpr int kLocUnlink = 624;
constexpr int kLocFileLength = 639;
constexpr int kLocMove = 660;
constexpr int kLocNotOwnFolder = 680;
constexpr int kLocNotOwnEntry = 681;

constexpr unsigned kCopyBlock = 32768;
constexpr unsigned kTruncate2Block = 1048576;

constexpr uint16_t kModeTypeMask = 0xF000;
constexpr uint16_t kModeDirectory = 0x4000;
constexpr uint16_t kModeRegular = 0x8000;

bool IsDot(const std::string& name) {
  return name == "." || name == "..";
}

obrstring Join(const char* dir, const std::string& name) {
  return ObrUT::formatString("%s%c%s", dir, '/', name.c_str());
}

bool HasType(const char* path, uint16_t type) {
  mox::LocalFileStat st;
  return path && mox::LocalFile::Getstat(path, &st) == 0 && (st.mode & kModeTypeMask) == type;
}

// A folder that is not the daemon's own is refused with a line that names it.
int NotOwnFolder(const std::string& folder) {
  ObrLogError(kObrUnitFileUT, kLocNotOwnFolder,
              "folder %s refused: another user owns it or others can write it\n", folder.c_str());
  return kQuvKernelErrorPerm;
}

// A failed unlink (the platform's errno) is logged with its code; another user's entry in a
// shared folder with its path.
int UnlinkFailed(int error, const char* path) {
  if (error == platform::kEPERM) return ObrFileUT::EntryRefused(path);
  ObrLogErrorCode(kObrUnitFileUT, kLocUnlink, quvKernelError(error));
  return kObrErrFailed;
}

// A rename or a move that failed with the platform's errno: another user's entry in a shared
// folder, at either name, is logged with its path. The errno is handed back.
int MoveFailed(int error, const char* from, const char* to) {
  if (error == platform::kEPERM) {
    const bool source =
        platform::beneath::CheckChangeableBeneath(from) != 0 && errno == platform::kEPERM;
    ObrFileUT::EntryRefused(source ? from : to);
  }
  return error;
}

// Removes a file, or a folder with everything under it, through descriptors: no folder on the way
// or in the tree is reached through a link, and a link is removed, never entered
// (platform/beneath.h). A file that cannot be removed (a missing path included) is the logged
// unlink failure; a folder that cannot be listed is the framework's open error; one that cannot
// be removed once empty is -1.
int RemoveTree(const char* path) {
  platform::beneath::TreeStep step = platform::beneath::TreeStep::kNone;
  if (platform::beneath::RemoveTreeBeneath(path, &step) == 0) return 0;
  const int error = errno;
  switch (step) {
    case platform::beneath::TreeStep::kOpen:
      return mox::kMoxErrDirCannotOpen;
    case platform::beneath::TreeStep::kRmdir:
      return -1;
    default:
      return UnlinkFailed(error, path);
  }
}

// Whether a path names the file of an open descriptor (a copy onto itself would truncate its
// source).
bool SameFile(const struct stat& opened, const char* path) {
  struct stat st;
  return quvKernelStat(path, &st) == 0 && st.st_dev == opened.st_dev && st.st_ino == opened.st_ino;
}

// A kernel descriptor closed at scope end.
struct FdCloser {
  int fd;
  ~FdCloser() { quvKernelClose(fd); }
};

// A block of the service heap on a page boundary: the kernel copies whole pages between it and
// the page cache, which costs measurably less processor time than a block at any 16 bytes.
class PageBlock {
 public:
  explicit PageBlock(unsigned size)
      : m_block(static_cast<unsigned char*>(ObrHeap::memalign(kPageSize, size))) {}
  ~PageBlock() { ObrHeap::free(m_block); }
  PageBlock(const PageBlock&) = delete;
  PageBlock& operator=(const PageBlock&) = delete;
  unsigned char* begin() const { return m_block; }

 private:
  static constexpr unsigned kPageSize = 4096;
  unsigned char* m_block;
};

// Copies size bytes from the descriptor in to out: 0; -1 when a read or write fails or yields
// nothing; kObrErrNoMemory without a block.
// Every byte read is written, however the writes split it.
int CopyBytes(int in, mox::File& out, uint64_t size) {
  PageBlock buffer(kCopyBlock);
  if (!buffer.begin()) return kObrErrNoMemory;
  uint64_t copied = 0;
  while (copied < size) {
    unsigned want = unsigned(std::min<uint64_t>(kCopyBlock, size - copied));
    int got = quvKernelRead(in, buffer.begin(), want);
    if (got <= 0) return -1;
    for (int written = 0; written < got;) {
      int n = out.Write(buffer.begin() + written, unsigned(got - written));
      if (n <= 0) return -1;
      written += n;
      copied += uint64_t(n);
    }
  }
  return 0;
}

// The pair of directory walks behind copyFiles and moveFiles.
template <class Transfer>
int TransferFiles(const char* srcDir, const char* dstDir, bool allowExisting, Transfer transfer) {
  if (!srcDir || !dstDir) return kObrErrInvalidArgument;
  if (!mox::Dir::IsDirectory(srcDir)) return quvKernelError(platform::kENOTDIR);
  int rc = ObrFileUT::createDir(dstDir, kObrFileMode, true);
  if (rc != 0 && !(allowExisting && mox::Dir::IsDirectory(dstDir))) return rc;
  mox::Dir dir;
  rc = dir.Open(srcDir);
  if (rc != 0) return rc;
  mox::DirEnt entry;
  while ((rc = dir.Read(&entry)) == 0) {
    if (IsDot(entry.name) || entry.kind != 1) continue;
    obrstring from = Join(srcDir, entry.name);
    obrstring to = Join(dstDir, entry.name);
    rc = transfer(from.c_str(), to.c_str());
    if (rc != 0) break;
  }
  dir.Close();
  return rc == mox::kMoxErrDirNoMoreEntries ? 0 : rc;
}

int StatFsFree(uint64_t* free_bytes) {
  platform::StatFsInfo info;
  int e = platform::StatFs(ObrFileUT::kFreeSpacePath, &info);
  if (e != 0) return quvKernelError(e);
  *free_bytes = info.block_size * info.blocks_available;
  return 0;
}

}  // namespace

int ObrFileUT::copy(const char* src, const char* dst, bool) {
  if (!src || !dst) return kObrErrInvalidArgument;
  // A source may lie where users plant entries: it is reached without following a link and
  // opened only as a regular file (a FIFO is never waited on), and its length and identity are
  // those of the descriptor read, not of whatever stood at the name a moment before.
  int fd = ObrOpenBeneath(src, kObrOpenReadOnly, 0);
  if (fd == kQuvKernelErrorNoent) {
    ObrLogError(kObrUnitFileUT, kLocCopySize, "%s\n", src);
    return kObrErrFailed;
  }
  if (fd < 0) return fd;
  FdCloser in{fd};
  struct stat st;
  if (int rc = quvKernelFstat(fd, &st); rc < 0) return rc;
  if (st.st_size == 0) return 0;
  if (SameFile(st, dst)) return kObrErrInvalidArgument;
  int status = 0;
  FilePtr out =
      mox::LocalFile::Open(dst, kObrOpenWriteNew | platform::kOpenNoFollow, kObrFileMode, &status);
  if (!out) {
    const int rc = ObrOpenError(status);
    if (rc == kQuvKernelErrorPerm) EntryRefused(dst);
    return rc;
  }
  int rc = CopyBytes(fd, *out, uint64_t(st.st_size));
  // A copy whose last bytes may not have reached the disk is no copy.
  if (out->Close() != 0 && rc == 0) rc = -1;
  if (rc != 0) platform::beneath::RemoveBeneath(dst);
  return rc;
}

int ObrFileUT::rename(const char* from, const char* to) {
  if (!from || !to) return -1;
  if (platform::beneath::RenameBeneath(from, to) == 0) return 0;
  MoveFailed(errno, from, to);
  return -1;
}

int ObrFileUT::moveFile(const char* from, const char* to) {
  if (!from || !to) return kObrErrInvalidArgument;
  if (platform::beneath::MoveFileBeneath(from, to) == 0) return 0;
  return quvKernelError(MoveFailed(errno, from, to));
}

namespace {

int Truncate(const char* path, unsigned long long size, bool durably) {
  if (!path) return kObrErrInvalidArgument;
  int fd = ObrOpenBeneath(path, kObrOpenReadWrite | platform::kOpenCreate, kObrFileMode);
  if (fd == quvKernelError(platform::kELOOP) || fd == quvKernelError(platform::kEFTYPE))
    fd = ObrCreateBeneath(path, kObrOpenReadWrite, 0);
  if (fd < 0) return fd;
  int rc = quvKernelFtruncate(fd, int64_t(size));
  if (rc == 0 && durably) rc = quvKernelError(platform::durable::SyncFile(fd));
  quvKernelClose(fd);
  return rc < 0 ? rc : 0;
}

}  // namespace

int ObrFileUT::truncate(const char* path, unsigned long long size) {
  return Truncate(path, size, false);
}

int ObrFileUT::truncateDurably(const char* path, unsigned long long size) {
  return Truncate(path, size, true);
}

int ObrFileUT::truncate2(const char* path, unsigned long long size) {
  int rc = truncate(path, size);
  if (rc != 0) return rc;
  ObrFileEx file;
  rc = file.Create(path);
  if (rc != 0) return rc;
  ObrBuffer scratch;
  if (scratch.resize(kTruncate2Block) != 0) return kObrErrNoMemory;
  std::memset(scratch.begin(), 0, scratch.size());
  ObrTimer timer;
  timer.start();
  unsigned long long remaining = size;
  while (remaining > 0) {
    unsigned long long chunk = std::min<unsigned long long>(remaining, kTruncate2Block);
    unsigned long long done = 0;
    rc = file.Write(scratch.begin(), chunk, &done);
    if (rc != 0) return rc;
    if (done < chunk) return kObrErrStreamShortWrite;
    remaining -= done;
  }
  timer.stop();
  platform::Printf("@@@@@@@@@@@@@ size = %lld, %lld sec\n", (long long)remaining,
                   (long long)timer.getElapsedSec());
  return 0;
}

int ObrFileUT::remove(const char* path) {
  if (!path) return kObrErrInvalidArgument;
  if (platform::beneath::RemoveBeneath(path) == 0) return 0;
  return UnlinkFailed(errno, path);
}

int ObrFileUT::removeDirUfs(const char* path) {
  if (!path) return kObrErrInvalidArgument;
  return RemoveTree(path);
}

int ObrFileUT::removeDirExfat(const char* path) {
  if (!path) return kObrErrInvalidArgument;
  return RemoveTree(path);
}

bool ObrFileUT::IsDirectoryExists(const char* path) {
  return HasType(path, kModeDirectory);
}

bool ObrFileUT::IsFileExists(const char* path) {
  return HasType(path, kModeRegular);
}

int ObrFileUT::copyFiles(const char* srcDir, const char* dstDir, bool allowExisting) {
  return TransferFiles(srcDir, dstDir, allowExisting,
                       [](const char* from, const char* to) { return copy(from, to); });
}

int ObrFileUT::moveFiles(const char* srcDir, const char* dstDir, bool allowExisting) {
  int rc = TransferFiles(srcDir, dstDir, allowExisting, [](const char* from, const char* to) {
    if (platform::beneath::RenameBeneath(from, to) == 0) return 0;
    return quvKernelError(MoveFailed(errno, from, to));
  });
  if (rc != 0) return rc;
  return mox::Dir::Remove(srcDir);
}

int ObrFileUT::createDir(const char* path, unsigned mode, bool recursive) {
  if (!path || !*path) return kObrErrInvalidArgument;
  if (path[0] != '/') {
    return recursive ? mox::Dir::CreateRecursive(path, mode) : mox::Dir::Create(path, mode);
  }
  // The folders on the way are reached (and, recursive, made) without following a link; as
  // mkdir, -1 when the folder is there already, with errno in the platform's numbering.
  std::string folder(path);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (recursive) {
    platform::beneath::Folder up(
        platform::beneath::OpenFolder(ObrUT::getDirName(folder.c_str()).c_str(), true, mode));
    if (!up.ok()) return -1;
  }
  std::string name;
  platform::beneath::Folder parent(platform::beneath::OpenParent(folder, &name));
  if (!parent.ok()) return -1;
  return platform::beneath::MakeFolderAt(parent.fd(), name.c_str(), mode) == 0 ? 0 : -1;
}

int ObrFileUT::CreateDirectory(const char* path) {
  if (!path || path[0] != '/') return kObrErrInvalidArgument;
  // Each folder on the way is reached, or made, without following a link, and judged as the
  // daemon's own, the folder itself too; one that exists by the time its creation fails (made
  // by another thread, or named again by a trailing "/") counts as made.
  std::string whole(path);
  while (whole.size() > 1 && whole.back() == '/') whole.pop_back();
  // The first folder on the way that is missing now: it and every folder below it are made here,
  // and each one's entry is synced in the folder above before anything is kept in it, or a power
  // cut could take a folder away with everything that was synced into it since.
  size_t missing = std::string::npos;
  for (size_t end = whole.find('/', 1);; end = whole.find('/', end + 1)) {
    const std::string prefix = whole.substr(0, end);
    if (platform::beneath::StatBeneath(prefix, nullptr, nullptr, nullptr) != 0 &&
        errno == platform::kENOENT) {
      missing = prefix.size();
      break;
    }
    if (end == std::string::npos) break;
  }
  std::string stopped;
  platform::beneath::Folder folder(
      platform::beneath::OpenOwnFolder(path, true, kObrFileMode, &stopped));
  if (folder.ok()) {
    for (size_t end = missing; end != std::string::npos;) {
      obrstring above = ObrUT::getDirName(whole.substr(0, end).c_str());
      if (above.empty()) above = "/";
      if (platform::durable::SyncDir(above.c_str()) != 0) {
        ObrLogError(kObrUnitFileUT, kLocCreateDirectoryPath, "%s\n", above.c_str());
        return kObrErrFailed;
      }
      if (end >= whole.size()) break;
      end = whole.find('/', end + 1);
      if (end == std::string::npos) end = whole.size();
    }
    return 0;
  }
  if (errno == platform::kEPERM) return NotOwnFolder(stopped);
  // The folder itself, or the folder on its way where the walk stopped.
  const bool itself = stopped == whole;
  ObrLogError(kObrUnitFileUT, itself ? kLocCreateDirectoryPath : kLocCreateDirectoryPrefix, "%s\n",
              itself ? path : stopped.c_str());
  return kObrErrFailed;
}

int ObrFileUT::CheckOwnFolder(const char* path) {
  if (!path) return kObrErrInvalidArgument;
  std::string stopped;
  if (platform::beneath::CheckOwnFolder(path, &stopped) == 0 || errno != platform::kEPERM) return 0;
  return NotOwnFolder(stopped);
}

int ObrFileUT::CheckOwnEntry(const char* path) {
  if (!path) return kObrErrInvalidArgument;
  if (platform::beneath::CheckChangeableBeneath(path) == 0 || errno != platform::kEPERM) return 0;
  return EntryRefused(path);
}

int ObrFileUT::EntryRefused(const char* path) {
  ObrLogError(kObrUnitFileUT, kLocNotOwnEntry, "file %s refused: another user owns it\n",
              path ? path : "");
  return kQuvKernelErrorPerm;
}

int ObrFileUT::CreateFile(const char* path) {
  if (!path) return kObrErrInvalidArgument;
  int status = 0;
  FilePtr file = mox::LocalFile::Open(path, kObrOpenWriteExclusive | platform::kOpenNoFollow,
                                      kObrFileMode, &status);
  if (!file) {
    ObrLogErrorCode(kObrUnitFileUT, kLocCreateFileOpen, ObrOpenError(status));
    return kObrErrFailed;
  }
  int rc = file->Close();
  if (rc != 0) {
    ObrLogErrorCode(kObrUnitFileUT, kLocCreateFileClose, ObrFileError(rc));
    return kObrErrFailed;
  }
  return 0;
}

int ObrFileUT::GetFileLength(const char* path, unsigned long long& out) {
  if (!path) return kObrErrInvalidArgument;
  mox::LocalFileStat st;
  if (mox::LocalFile::Getstat(path, &st) != 0) {
    ObrLogError(kObrUnitFileUT, kLocFileLength, "\n");
    return kObrErrFailed;
  }
  if ((st.mode & kModeTypeMask) != kModeRegular) return kObrErrInvalidArgument;
  out = (unsigned long long)st.size;
  return 0;
}

int ObrFileUT::Move(const char* from, const char* to) {
  if (!from || !to) return kObrErrInvalidArgument;
  if (platform::beneath::RenameBeneath(from, to) == 0) return 0;
  const int error = errno;
  if (error == platform::kEPERM) return quvKernelError(MoveFailed(error, from, to));
  ObrLogErrorCode(kObrUnitFileUT, kLocMove, quvKernelError(error));
  return kObrErrFailed;
}

int ObrFileUT::getAvailableFreeSpace(unsigned long long& out) {
  uint64_t free_bytes = 0;
  int rc = StatFsFree(&free_bytes);
  if (rc != 0) return rc;
  out = free_bytes > kFreeSpaceReserve ? free_bytes - kFreeSpaceReserve : 0;
  return 0;
}

int ObrFileUT::CheckUserFreeSpace() {
  uint64_t free_bytes = 0;
  int rc = StatFsFree(&free_bytes);
  if (rc != 0) return rc < 0 ? rc : kObrErrNoFreeSpace;
  return free_bytes > kFreeSpaceReserve ? 0 : kObrErrNoFreeSpace;
}

}  // namespace obr
