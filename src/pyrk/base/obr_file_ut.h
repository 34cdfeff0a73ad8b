// The transfer service's file and folder operations on the hard disk: copying, renaming,
// truncating and pre-allocating, removing whole trees, creating folder chains, and the
// free-space check against the service's reserve. All static, run on the caller's thread; the
// callers serialise access to a task's files (its reader/writer lock or the service lock).
//
// Operations that log print the service's error line with unit 0x1007 (obr_log.h).
#pragma once

#include <cstdint>

namespace obr {

class ObrFileUT {
 public:
  // Bytes of the hard disk that the service leaves free: 10^9.
  static constexpr uint64_t kFreeSpaceReserve = 1000000000ULL;
  // The folder whose file system the free-space checks measure.
  static constexpr const char* kFreeSpacePath = "/user/pyrk";

  // Copies src to dst (created or truncated) in 32 KiB blocks. 0 (also for an empty source,
  // when dst is not created); kObrErrInvalidArgument for a null path or a copy onto itself;
  // kObrErrFailed (logged) when src is missing; an open error (src is opened as ObrOpenBeneath
  // says: 0x8002003E for a link, 0x8002004F for a FIFO, a device or a folder); kObrErrNoMemory;
  // -1 when a read, write or close fails. dst is removed on every failure after its creation.
  // The bool is not used.
  static int copy(const char* src, const char* dst, bool unused = false);
  // Renames the entry at `from` (a link itself, never what it names) to `to`, no folder on either
  // way reached through a link (platform/beneath.h): 0 or -1 (another user's entry in a shared
  // folder, at either name, logged as EntryRefused does).
  static int rename(const char* from, const char* to);
  // Moves a regular file of one link, reached without following a link at its name or on either
  // way (platform/beneath.h), replacing what stands at `to`: 0, else 0x80020000 + the platform's
  // errno (0x8002003E a link, 0x8002004F a folder or any other kind of file, 0x80020001 another
  // user's entry in a shared folder, logged as EntryRefused does).
  static int moveFile(const char* from, const char* to);
  // Sets path's length on a descriptor, creating the file first when it does not exist; an
  // existing regular file of one link that is the daemon's own keeps its bytes up to the length,
  // and anything else at the name (a link, a FIFO, a second name of another file, someone else's
  // file) is replaced by a fresh file, but in a shared folder, where another user's entry is
  // 0x80020001 (logged as EntryRefused does). Folders on the way are never reached through a
  // link. 0 or the error.
  static int truncate(const char* path, unsigned long long size);
  // The same, then the file synced: when it answers 0 the length is on the disk (its name once
  // its folder is synced).
  static int truncateDurably(const char* path, unsigned long long size);
  // Creates path of `size` bytes by writing them (zeros) in 1 MiB blocks and prints the time it
  // took: 0, the error, kObrErrNoMemory or kObrErrStreamShortWrite.
  static int truncate2(const char* path, unsigned long long size);
  // Unlinks a file (a link itself), no folder on the way reached through a link: 0,
  // kObrErrInvalidArgument, 0x80020001 for another user's entry in a shared folder (logged as
  // EntryRefused does), or kObrErrFailed (logged with the error).
  static int remove(const char* path);
  static int DeleteFile(const char* path) { return remove(path); }
  static int removeDir(const char* path) { return removeDirUfs(path); }
  // Deletes a file, or a folder with everything under it, deepest first, through descriptors: no
  // folder on the way or in the tree is reached through a link, and a link is removed, never
  // entered (platform/beneath.h). 0, kObrErrInvalidArgument, kObrErrFailed (logged) when an
  // unlink fails, a missing path included, the framework's kMoxErrDirCannotOpen when a folder
  // cannot be listed, -1 when an emptied folder cannot be removed. Stops at the first failure,
  // which leaves that folder in place.
  static int removeDirUfs(const char* path);
  static int removeDirExfat(const char* path);
  static bool IsDirectoryExists(const char* path);
  static bool IsFileExists(const char* path);
  // Copies (or moves by rename without following a link, removing srcDir afterwards) the regular
  // files of srcDir into dstDir, created with its parents. 0x80020014 when srcDir is no folder;
  // dstDir's creation error unless it exists and allowExisting; the first failing entry's error.
  static int copyFiles(const char* srcDir, const char* dstDir, bool allowExisting);
  static int moveFiles(const char* srcDir, const char* dstDir, bool allowExisting);
  // Creates path (with every missing parent when recursive, their results ignored): 0, -1 (also
  // when path exists), kObrErrInvalidArgument for a null or empty path.
  static int createDir(const char* path, unsigned mode, bool recursive);
  // Creates every missing folder of an absolute path, mode 0770 (the daemon's own whatever the
  // folder above would hand it, platform/beneath.h MakeFolderAt), each folder made synced into
  // the folder above it before the answer, so it outlasts a power cut: 0 (also when it exists),
  // kObrErrInvalidArgument for a relative path, 0x80020001 when a folder on the way or the
  // folder itself is not the daemon's own (logged as CheckOwnFolder does), kObrErrFailed (logged
  // with the folder) for any other failure.
  static int CreateDirectory(const char* path);
  // Whether files may be kept in the folder at path: it and every folder on its way from the
  // root are the daemon's own (platform/beneath.h CheckOwnFolder: owned by the daemon's user or
  // root, writable by nobody else unless the sticky bit is set). 0x80020001 when one is not,
  // logged with that folder; else 0, also when the way cannot be judged to its end (a folder
  // missing, a link on the way): the step that follows meets that as it always does.
  // kObrErrInvalidArgument for null.
  static int CheckOwnFolder(const char* path);
  // Whether the entry at path may be changed (removed, renamed, replaced, truncated, written):
  // in a shared folder, one where others may make entries (as a sticky "/update" of mode 01777),
  // only the daemon's own entries are (platform/beneath.h). 0x80020001 for another user's entry
  // there, logged as EntryRefused does; else 0, also when the way to it cannot be judged (a
  // folder missing, a link on the way): the step that follows meets that as it always does.
  // kObrErrInvalidArgument for null.
  static int CheckOwnEntry(const char* path);
  // The refusal of another user's entry in a shared folder, which a file call met as 0x80020001
  // (kEPERM): the line "file <path> refused: another user owns it" and 0x80020001.
  static int EntryRefused(const char* path);
  // Creates an empty file that must not exist yet: 0, kObrErrInvalidArgument, kObrErrFailed
  // (logged with the error; an existing file is left unchanged).
  static int CreateFile(const char* path);
  // A regular file's size: 0; kObrErrFailed (logged) when its status cannot be read;
  // kObrErrInvalidArgument for null or anything but a regular file.
  static int GetFileLength(const char* path, unsigned long long& out);
  // rename's move: 0, kObrErrInvalidArgument, 0x80020001 for another user's entry in a shared
  // folder (logged as EntryRefused does), or kObrErrFailed (logged with the error).
  static int Move(const char* from, const char* to);
  // out = the free bytes above the reserve on the file system holding "/user/pyrk" (0 when no
  // more than the reserve is free): 0, or 0x80020000 + errno with out untouched.
  static int getAvailableFreeSpace(unsigned long long& out);
  // 0 when more than the reserve is free; kObrErrNoFreeSpace, or 0x80020000 + errno.
  static int CheckUserFreeSpace();
};

}  // namespace obr
