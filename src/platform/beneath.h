// Files reached without ever following a symbolic link. The daemon runs as root and writes into
// folders that others can plant entries in (links, FIFOs, hard links), so every file it creates,
// sizes, opens for writing, moves or removes by a device path goes through here:
// - a folder is reached from the root one component at a time, each opened relative to the one
//   before with O_NOFOLLOW|O_DIRECTORY: a link at any folder of the path is refused (ELOOP or
//   ENOTDIR), never followed, whatever is swapped in between two calls;
// - a file is opened relative to its folder's descriptor with O_NOFOLLOW and without waiting on
//   a FIFO, and used only when fstat shows a regular file; a file opened for writing also has one
//   link (a hard link to a file elsewhere is refused) and is the daemon's own: owned by this
//   process's effective user, writable by nobody else (group write only for the process's
//   effective group) and without an access list, so a file that someone else made in advance at
//   the name is never adopted;
// - a file is created fresh by removing whatever stands at the name, creating it with
//   O_CREAT|O_EXCL|O_NOFOLLOW and its owner's bits only, then giving it the process's group, no
//   access list (a folder's default list would hand it to the users it names) and its mode, and
//   sizing it with ftruncate on that descriptor;
// - a tree is removed through descriptors: each folder opened relative to the one above with
//   O_NOFOLLOW|O_DIRECTORY, listed from its descriptor, its entries removed relative to it; a
//   link is removed, never entered.
// The root itself (QUV_ROOT, platform/path.h) is opened by its host path.
//
// None of that helps in a folder where someone else may rename entries: a folder of another
// title, say, renamed in and out of the name of the folder the daemon works in needs no link. So
// the daemon keeps files only in folders of its own, as sshd's StrictModes keeps keys
// (OpenOwnFolder, CheckOwnFolder): every folder from the root down, judged through its
// descriptor, is owned by this process's effective user or by root, and writable by nobody else
// (not others, not a group other than the process's effective group, no user or group of its
// access list), unless its sticky bit is set: there, as in /tmp, nobody renames or removes
// another's entries, the calls above defend against what others plant, and the daemon changes
// only entries of its own (Shared folders, below).
//
// Results: a descriptor (close-on-exec) or 0, else -1 with errno in the platform's numbering:
// kELOOP for a link at the name, kEFTYPE for something that is not a regular file (a FIFO, a
// device, a file with more than one link or of someone else where it is written), kENOTDIR or
// kELOOP for a link at a folder on the way, kEPERM for a folder that is not the daemon's own or
// for another user's entry in a shared folder.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace platform::beneath {

// An open folder (or -1), closed with the object.
class Folder {
 public:
  Folder() = default;
  explicit Folder(int fd) : fd_(fd) {}
  ~Folder();
  Folder(Folder&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens the folder at a device path (the root for "/"). With `make`, missing folders are made
// with `mode` (less the umask) on the way (MakeFolderAt).
int OpenFolder(std::string_view device_path, bool make = false, unsigned mode = 0770);

// Opens the folder at a device path as OpenFolder does, judging the root and every folder on
// the way, the folder itself included, as the daemon's own (above). A folder that is not is
// kEPERM; one that is missing (without `make`) kENOENT, every folder above it judged. *stopped
// (may be null) receives the device path of the folder where the walk ended: the one refused,
// missing or not reached, or the folder itself.
int OpenOwnFolder(std::string_view device_path, bool make, unsigned mode, std::string* stopped);
// OpenOwnFolder without making anything: 0, or -1 with its errno.
int CheckOwnFolder(std::string_view device_path, std::string* stopped = nullptr);

// mkdirat(2) of `name` in `folder` with `mode` (less the umask). Where `folder` would hand the
// new folder to others (its set-group-id bit hands over its group, a default access list the
// users and groups it names), the folder is made with its owner's bits only, then given the
// process's group, no access lists and exactly `mode`. 0 or -1 with the platform's errno.
int MakeFolderAt(int folder, const char* name, unsigned mode);

// Opens the folder that holds the device path's last component; *name receives that component.
// The root has no folder above it: kEINVAL.
int OpenParent(std::string_view device_path, std::string* name);

// Opens the regular file `name` of `folder` with the platform's open flags (platform/errno.h).
// Without the create flag the file must exist; with create and truncate it is created fresh
// (CreateAt, size 0); with create alone a missing file is created and an existing one kept (when
// written, only the daemon's own: anything else is kEFTYPE, for the caller to create afresh).
// The exclusive flag makes an existing entry an error (kEEXIST). A file opened for writing must
// have one link.
int OpenAt(int folder, const char* name, unsigned flags, unsigned mode);
// The same by a device path.
int OpenBeneath(std::string_view device_path, unsigned flags, unsigned mode);

// Creates the file `name` of `folder` fresh: what stands at the name and is not a folder is
// removed, the file is created with O_CREAT|O_EXCL|O_NOFOLLOW, `mode` whatever the umask, the
// access of the platform's `flags` (write-only or read-write) and the length `size`.
int CreateAt(int folder, const char* name, unsigned flags, unsigned mode, unsigned long long size);
int CreateBeneath(std::string_view device_path, unsigned flags, unsigned mode,
                  unsigned long long size);
// The same without removing anything first: an existing entry is kEEXIST.
int CreateExclusiveAt(int folder, const char* name, unsigned flags, unsigned mode);

// What stands at the device path, not following a link at its name (lstat) nor anywhere on the
// way. *mode receives the file type and permission bits (struct stat's st_mode), *size the
// length, *links the link count (each may be null).
int StatBeneath(std::string_view device_path, unsigned* mode, unsigned long long* size,
                unsigned* links);
// The same for the entry `name` of an open folder.
int StatAt(int folder, const char* name, unsigned* mode, unsigned long long* size, unsigned* links);

// 0 when the device path names a regular file of one link, reached without a link at its name or
// on its way; else -1 with kENOENT (nothing there), kELOOP (a link), kEFTYPE (anything else) or
// the failure of the walk.
int CheckRegularBeneath(std::string_view device_path);

// The length of the regular file at the device path, judged as OpenBeneath judges a file it
// reads, without opening it: a link at its name or on its way is never followed, so the length of
// a file that a link leads to is never told. 0 with *size set; else -1 with kENOENT (nothing
// there), kELOOP (a link), kEFTYPE (anything but a regular file) or the failure of the walk.
int RegularSizeBeneath(std::string_view device_path, unsigned long long* size);

// Shared folders: a folder is the daemon's own only when it is owned by this process's effective
// user or by root and nobody else may make entries in it. In every other folder (one where users
// other than the daemon's may make entries: trusted only for its sticky bit, as /tmp, by its mode
// or its access list; or one owned by another user, whose entries are that user's to move and
// remove even where only they may write) the daemon changes only entries of its own, as the
// sticky bit binds every user but root (and fs.protected_regular keeps a user from opening
// another's file with O_CREAT there). Every call here that removes, renames, replaces, truncates
// or opens for writing an existing entry of such a folder refuses another user's entry with
// kEPERM, whatever it is (a file, a link, a FIFO, a folder), and leaves it as it stands: the
// daemon never does for one user what the sticky bit or a folder's owner forbids that user.
// The answer holds until the change: nobody else may remove, rename or give away an entry of the
// daemon's in a sticky folder, and only its owner in another user's folder. A name found free is
// taken only exclusively (O_EXCL, a rename that replaces nothing), so an entry someone makes
// there first is never replaced. In a folder of the daemon's own, every entry is changed as
// before. A tree's removal judges each folder of the tree the same way: it enters and removes
// only the daemon's own entries of a folder that is not its own.
//
// Whether the open folder is shared so (not the daemon's own); one that cannot be judged is.
bool SharedFolder(int folder);
// 0 when the entry `name` of `folder` may be changed so: missing, of the daemon's own, or in a
// folder that is not shared; else -1 with kEPERM (another user's in a shared folder) or the
// failure to tell.
int CheckChangeableAt(int folder, const char* name);
int CheckChangeableBeneath(std::string_view device_path);
// 0 when the entry `name` of `folder` (a link itself, never followed) is owned by this process's
// effective user; -1 with kEPERM when it is another's, or with the failure of the look (kENOENT).
int CheckOwnEntryAt(int folder, const char* name);

// Lists the folder at the device path (reached as OpenFolder reaches it) one entry at a time, as
// it is read, keeping nothing of it: a folder of any size costs the same memory. `visit` gets the
// open folder and each entry's name ("." and ".." left out); its false answer ends the listing. An
// entry that `visit` removes is not listed again; one made meanwhile may or may not be. 0, or -1
// with errno (a folder that cannot be opened or read).
int ListBeneath(std::string_view device_path,
                const std::function<bool(int folder, const char* name)>& visit);

// Removes the entry (not a folder) at the name; a link is removed, never followed.
int RemoveAt(int folder, const char* name);
int RemoveBeneath(std::string_view device_path);
// renameat(2) of two device paths, both folders reached without links; in a shared folder
// (below) only an entry of the daemon's own is moved or replaced.
int RenameBeneath(std::string_view from, std::string_view to);
// The same for two names of open folders.
int RenameAt(int from_folder, const char* from, int to_folder, const char* to);
// Moves the regular file at `from` (a link at its name or on its way is refused) to `to`, where
// whatever stands is replaced. kEFTYPE for anything but a regular file with one link.
int MoveFileBeneath(std::string_view from, std::string_view to);
// The same for a file the daemon keeps: it must also be the daemon's own (its user's, writable by
// nobody else), so that a file someone put at the name of a finished working file is never moved
// into place as the daemon's.
int MoveOwnFileBeneath(std::string_view from, std::string_view to);

// What a name stood for when it was judged: the device and inode numbers of a file or folder. A
// name can be given to something else later (renamed in from elsewhere); the identity tells
// whether it still gives the same one.
struct Identity {
  unsigned long long device = 0, inode = 0;
  bool known() const { return inode != 0; }
  bool operator==(const Identity&) const = default;
};
// The identity of an open file or folder: 0, or -1 with errno.
int IdentityOf(int fd, Identity* out);
// Makes the folder `name` of `folder` as MakeFolderAt does and opens it: the descriptor of the
// folder made, for the caller to note its identity. Something at the name already is kEEXIST. A
// folder made is empty and the daemon's, so one that is not when opened was renamed in at the
// name between the two calls and is not taken for it: kESTALE.
int MakeAndOpenFolderAt(int folder, const char* name, unsigned mode);

// ---------------------------------------------------------------------------------------------
// Removing trees.

// Where a tree's removal stopped.
enum class TreeStep {
  kNone,
  kWay,       // the folder that holds the tree could not be reached
  kOpen,      // a folder of the tree could not be opened or listed
  kUnlink,    // an entry that is not a folder could not be removed, or the top is missing
  kRmdir,     // an emptied folder could not be removed
  kReplaced,  // the name no longer gives the folder the caller asked for (RemoveOwnTreeAt)
};

// Removes the entry `name` of `folder` and, when it is a folder, everything under it, deepest
// first. Each folder is opened relative to the one above with O_NOFOLLOW|O_DIRECTORY and its
// entries are removed relative to its descriptor, so a link (at the top too) is removed, never
// entered, and a folder swapped for a link meanwhile is never followed. An entry that vanishes
// meanwhile is no failure. The work is bounded whatever others do meanwhile: one listing of a
// folder (a pass) takes at most as many entries as the folder held when the pass began, and a
// folder found not empty after its pass is listed again, three passes in all, so a tree that
// someone keeps filling ends with kENOTEMPTY (kRmdir) rather than never. Each level of the walk
// holds an open listing; with `max_depth` (0: no bound) a tree of more levels is not followed
// down (kELOOP, kOpen), for trees others may have planted. 0, or -1 with errno
// (the platform's) and *failed saying where it stopped; everything not yet removed stays.
int RemoveTreeAt(int folder, const char* name, TreeStep* failed = nullptr, size_t max_depth = 0);
int RemoveTreeBeneath(std::string_view device_path, TreeStep* failed = nullptr);
// The same for a tree that must be one folder, judged by its identity (one the caller made and
// noted): anything else at the name (another folder renamed in, a file, a link) is left as it
// stands, -1 with kESTALE and *failed kReplaced. The emptied folder is removed only while the
// name still gives it; otherwise it stays, empty, wherever it was moved to.
int RemoveOwnTreeAt(int folder, const char* name, const Identity& expected,
                    TreeStep* failed = nullptr);
// Removes the folder `name` of `folder` when it is an empty folder; anything else there stays
// (kENOTEMPTY, kENOTDIR, ...).
int RemoveEmptyFolderAt(int folder, const char* name);
// Removes what stands at the device path, a link itself, a folder only when it is empty.
int RemoveEntryBeneath(std::string_view device_path);
// Changes the permission bits of what stands at the device path, never through a link: a link at
// the name is kELOOP and keeps its target's mode; in a shared folder only an entry of the
// daemon's own changes.
int ChmodBeneath(std::string_view device_path, unsigned mode);

}  // namespace platform::beneath
