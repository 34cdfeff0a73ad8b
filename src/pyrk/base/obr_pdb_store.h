// The files of a two-copy store in one folder: the copies "d0.pdb" and "d1.pdb" and the empty
// flag "f0.pdb". "d1.pdb" is current while the flag exists, else "d0.pdb"; the other copy is the
// scratch copy that the next commit writes whole. Task parameter databases and the transfer
// history keep their files this way.
//
// A commit is made so that a crash or a power loss at any point leaves the old or the new copy
// current, never a torn one, whatever order the file system puts unsynced changes of the folder
// on the disk in:
//   1. the scratch copy is written, synced and closed. A scratch copy of ours (a regular file of
//      one link, owned by the daemon's user and writable by no one else, reached without a link)
//      is written over in place and cut to its new length, so its entry never changes; anything
//      else at its name is replaced by a fresh file;
//   2. when the scratch copy is a fresh file, the folder is synced, so that its entry is on the
//      disk before the flag can name it;
//   3. the flag is created or deleted: the scratch copy is current from here on, and the flag is
//      the folder's only change since its last sync;
//   4. the folder is synced, and so is its parent when asked (a folder whose first copy this
//      is, so that the folder itself survives).
// Every step goes through platform/durable, whose call log shows the order.
#pragma once

#include "pyrk/base/obr_buffer.h"

namespace obr {

class ObrPdbStore {
 public:
  // Longest folder path taken: longer ones fail every operation with kObrErrInvalidArgument.
  static constexpr unsigned kMaxFolder = 200;

  // folder: the store's folder as a device path; the text is copied.
  explicit ObrPdbStore(const char* folder);

  // Reads the flag: which copy is current from now on for this object. 0, or
  // kObrErrInvalidArgument for a null or too long folder.
  int probe();
  bool flag() const { return m_flag; }
  const char* folder() const { return m_folder; }
  const char* currentPath() { return path(m_flag ? "/d1.pdb" : "/d0.pdb"); }
  const char* scratchPath() { return path(m_flag ? "/d0.pdb" : "/d1.pdb"); }
  const char* flagPath() { return path("/f0.pdb"); }
  bool currentExists() { return exists(currentPath()); }
  bool scratchExists() { return exists(scratchPath()); }

  // Reads the current copy whole into image: 0; the open error (0x80020000 + errno);
  // kObrErrNoMemory; kObrErrShortIo when a read fails. image is replaced only on success.
  int readCurrent(ObrBuffer& image);
  // The same for the other copy.
  int readOther(ObrBuffer& image);
  // A repair for a current copy that no longer reads: the other copy, as it stands, becomes
  // current again. It is synced and the folder too (it may be a scratch copy that no commit
  // finished), then the flag changes and the folder is synced. 0, or the file system's
  // 0x80020000 + errno; a failure before the flag changed leaves the flag as it was.
  int restoreOther();
  // Opens the scratch copy for reading and writing (step 1 above), as it stands, at its start: a
  // descriptor, or the file system's 0x80020000 + errno. fresh tells whether its entry is new, so
  // that the commit syncs the folder before the flag.
  int openScratch(bool& fresh);
  // Makes image the current copy (steps 1 to 4 above; parent may be null). 0, or the first
  // failure: kObrErrShortIo for a short write, else the file system's 0x80020000 + errno. A
  // failure before the flag changed leaves the old copy current.
  int commit(const ObrBuffer& image, const char* parent);
  // Steps 1 to 4 for a scratch copy that the caller has written through fd (from openScratch,
  // with its fresh). The descriptor is closed in every case. Results as for commit.
  int commitWritten(int fd, bool fresh, const char* parent);

 private:
  const char* path(const char* name);
  static bool exists(const char* path);
  static int readCopy(const char* path, ObrBuffer& image);
  // Steps 3 and 4 without the parent: the flag changed, the folder synced.
  int switchCopies();

  char m_folder[kMaxFolder + 1];
  char m_path[kMaxFolder + 8];
  bool m_valid = false;
  bool m_flag = false;
};

}  // namespace obr
