// Folders that keep secrets, reached without following a symbolic link. A store that keeps its
// files in "<home>/<folder>/" opens the home's parent by its device path (the system's own
// folders: links on the way are followed), then the home and the folder one at a time, each
// relative to the descriptor of the one before and with O_NOFOLLOW|O_DIRECTORY, and reaches its
// files relative to the folder's descriptor. A link planted at the home, the folder or a file is
// thus never followed, whatever is swapped in between two calls.
//
// Secrets are kept only in folders of the daemon's own, the home included: owned by this
// process's effective user (or, for a home, by root) and where nobody else may make entries, not
// even a sticky folder shared with others (beneath::SharedFolder), each judged through its
// descriptor once opened. Every change of an entry at a name goes through the shared-folder rule
// (platform/beneath.h): in a parent that is not the daemon's own (a shared "/user/home", or a
// folder of another user) only the daemon's own entries are removed, and whoever makes an entry
// at a free name first keeps it. Another user's entry is never removed, entered or adopted as a
// folder that keeps secrets: it stays as it stands, and the open fails with kEPERM.
//
// Results: a descriptor (close-on-exec) or 0, else -1 with errno in the platform's numbering.
#pragma once

namespace platform::private_folder {

// Opens the folder at a device path.
int OpenPath(const char* device_path);

// Opens the folder `name` (a home) in the open folder `parent` without following a link, as a
// folder of the daemon's own (above), whoever owns the parent. What stands at the name:
// - a link is removed by the shared-folder rule (beneath::RemoveAt) and counts as missing: in a
//   parent of the daemon's own any link (only root could have put it there), in a shared parent
//   only the daemon's own; another user's link there stays (kEPERM);
// - a folder that is not the daemon's own (another user's, or one others may make entries in,
//   sticky or not) stays as it is, with everything in it (kEPERM); it is not brought to `mode`;
// - anything else (a file, a FIFO) stays: kEPERM when it is another user's, else kENOTDIR.
// With `make`, a missing folder is made exclusively as the daemon's own (beneath::MakeFolderAt:
// whatever the parent's set-group-id bit or default access list would hand over) with `mode`
// whatever the umask, and the parent synced. Without it, a missing folder is kENOENT.
int OpenChild(int parent, const char* name, unsigned mode, bool make);

// The same for a folder that must be this process's own, in a folder of its own (the home's
// "qon"): anything of another user's at the name (a folder, a link, a file) stays, with
// everything in it (kEPERM); what is this process's user's and is not a folder (a link, a file,
// a FIFO) is removed (beneath::RemoveAt) and counts as missing; a folder of this process's user
// is brought to `mode`. With `make`, the folder is then made when missing as OpenChild makes it.
// Without it, a missing folder is kENOENT.
int OpenOwnChild(int parent, const char* name, unsigned mode, bool make);

// Opens the file `name` in `folder` for reading, without following a link and without waiting
// on a FIFO. A link at the name is removed (beneath::RemoveAt); ENOENT when nothing is there or
// what is there is not a regular file.
int OpenFileForRead(int folder, const char* name);

// Creates the file `name` in `folder` for writing: exclusive, not through a link, with `mode`
// whatever the umask.
int CreateFile(int folder, const char* name, unsigned mode);

// Removes the entry `name` (not a folder) from `folder`, by the shared-folder rule.
int Remove(int folder, const char* name);

}  // namespace platform::private_folder
