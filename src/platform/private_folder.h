// Folders that keep secrets, reached without following a symbolic link. A store that keeps its
// files in "<home>/<folder>/" opens the home's parent by its device path (the system's own
// folders: links on the way are followed), then the home and the folder one at a time, each
// relative to the descriptor of the one before and with O_NOFOLLOW|O_DIRECTORY, and reaches its
// files relative to the folder's descriptor. A link planted at the home, the folder or a file is
// thus never followed, whatever is swapped in between two calls.
//
// Results: a descriptor (close-on-exec) or 0, else -1 with errno in the platform's numbering.
#pragma once

namespace platform::private_folder {

// Opens the folder at a device path.
int OpenPath(const char* device_path);

// Opens the folder `name` in the open folder `parent` without following a link. A link at the
// name is removed and counts as missing. With `make`, a missing folder is made with `mode`
// (whatever the umask) and the parent synced. Anything else at the name (a file) is an error.
int OpenChild(int parent, const char* name, unsigned mode, bool make);

// The same for a folder that must be this process's own: what is at the name and is not a folder
// (a link, a file, a FIFO) is removed, and so is a folder of another user, with everything in it,
// as beneath::RemoveTreeAt removes a tree (through descriptors, never following a link in it,
// keeping nothing of its listings, in bounded passes; in a parent others may write, another
// user's folder is refused with kEPERM and stays); a folder of this process's user is brought to
// `mode`. With `make`, the folder is then made when missing. Without it, a missing folder is
// ENOENT.
int OpenOwnChild(int parent, const char* name, unsigned mode, bool make);

// Opens the file `name` in `folder` for reading, without following a link and without waiting
// on a FIFO. A link at the name is removed; ENOENT when nothing is there or what is there is not
// a regular file.
int OpenFileForRead(int folder, const char* name);

// Creates the file `name` in `folder` for writing: exclusive, not through a link, with `mode`
// whatever the umask.
int CreateFile(int folder, const char* name, unsigned mode);

// Removes the entry `name` (not a folder) from `folder`.
int Remove(int folder, const char* name);

}  // namespace platform::private_folder
