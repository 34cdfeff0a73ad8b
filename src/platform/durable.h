// The file-system steps whose order decides what survives a power loss: syncing a file (whole, or
// only its data), closing it, syncing a folder, creating an empty flag file, unlinking one and
// renaming a file. Paths are reached without following a link (platform/beneath.h): a link at a
// folder on the way is an error, a link at the name is what is created over, removed or renamed.
// Stores that commit by
// writing a whole copy and then flipping a flag take these steps through here, so that tests can
// read the order in which they happened (the call log) and stop a process at any of them (the
// step hook). Paths are device paths; results are 0 or the platform's error number.
//
// The log and the hook cost nothing until a test switches them on: only then is the path of a
// descriptor looked up for the record.
#pragma once

#include <string>
#include <vector>

#include "platform/beneath.h"

namespace platform::durable {

enum class Step { kSyncFile, kClose, kSyncDir, kCreate, kUnlink, kDataSync, kRename, kSyncAll };

// "sync", "close", "syncdir", "create", "unlink", "datasync", "rename", "syncall".
const char* StepName(Step step);

// fsync(2) of an open descriptor.
int SyncFile(int fd);
// fdatasync(2): the data written so far (and the size) on the disk, other metadata not forced.
int DataSync(int fd);
// close(2). The descriptor is gone afterwards whatever the result.
int Close(int fd);
// Opens the folder and syncs it, so that the entries created, renamed or removed in it so far are
// on the disk.
int SyncDir(const char* device_path);
// Creates an empty file with the mode (whatever stood at the name is removed first) and closes it.
int CreateEmpty(const char* device_path, unsigned mode);
int Unlink(const char* device_path);
// Moves the daemon's own regular file of one link to a new name (beneath::MoveOwnFileBeneath:
// anything else at `from` is kEFTYPE and stays). Logged with the path "<from> -> <to>". The new
// name is durable only once its folder is synced.
int Rename(const char* from_device_path, const char* to_device_path);
// Creates an empty file of the daemon's own with the mode where nothing stands
// (beneath::CreateExclusiveAt): an entry already at the name, whoever made it, is kEEXIST and
// stays. Logged as a "create".
int CreateExclusive(const char* device_path, unsigned mode);
// Moves the file at `from`, judged earlier through a descriptor whose identity is `judged`
// (beneath::IdentityOf), to `to`, replacing what stands there, as beneath::RenameAt moves it (in a
// shared folder only an entry of the daemon's own is moved or replaced). What was judged holds: a
// second name given to the file since changes nothing, but anything else at `from` (another
// file, a link) is not moved: kEFTYPE (kELOOP for a link), `to` untouched. One swapped in between
// that look and the rename is moved back (kEFTYPE), having replaced what stood at `to`. Logged as
// Rename.
int MoveJudgedFile(const char* from_device_path, const char* to_device_path,
                   const beneath::Identity& judged);
// The same two steps on an open folder: fsync(2) of its descriptor (logged as a folder sync), and
// renameat(2) of two names in it, as beneath::RenameAt (logged as "<folder>/<from> ->
// <folder>/<to>").
int SyncOpenDir(int dir_fd);
int RenameIn(int dir_fd, const char* from, const char* to);
// sync(2): every file system's data and entries on their disks. Logged with the path "/".
void SyncAll();

// ---------------------------------------------------------------------------------------------
// Tests.

struct Call {
  Step step;
  std::string path;  // the device path (for a descriptor, the path it was opened with)
  int result;        // 0 or the platform's error number
  bool operator==(const Call& other) const = default;
};

// Starts a fresh log of every step taken by any thread.
void StartLog();
// Stops logging and hands back the steps taken since StartLog, in order.
std::vector<Call> StopLog();

// Called on the stepping thread right before each step (done false) and right after it (done
// true, with its result). A hook may end the process; it must not take steps itself. Null
// removes it.
using StepHook = void (*)(Step step, const std::string& path, bool done, int result);
void SetStepHook(StepHook hook);

// Beside the hook, a watcher that also sees the descriptor a sync works on: the file of a "sync"
// or "datasync", the folder of a "syncdir" (-1 for the other steps, and where the folder could
// not be opened). Called on the stepping thread before and after each step, after the hook
// before it and before the hook after it; it may read through the descriptor (not move its
// offset) but must not take steps itself. Null removes it.
using StepWatcher = void (*)(Step step, const std::string& path, int fd, bool done, int result);
void SetStepWatcher(StepWatcher watcher);

}  // namespace platform::durable
