// Where the transfer service keeps things on disk, and the path operations that build those
// names. Every path is built by CombinePath, which also normalises it. All static; no file is
// touched. An operation that returns int writes its output only on success, unless said.
//
//   /user/pyrk/task/<id>        a task's work folder: its parameter database, its own files
//   /user/pyrk/trash/<id>       a task's trash folder
//   /user/app/<title id>        install folder of an application
//   /user/patch/<title id>      folder of an application's patch
//   /system_data/tesvin/<title> Tesvin data folder of a title
//   /mnt/disc/app/<title id>    application folder on the inserted disc
// A task id is written as eight lower-case hexadecimal digits of its 32-bit value.
#pragma once

#include "pyrk/base/obr_allocator.h"

namespace obr {

class ObrTaskPathUtil {
 public:
  static int GetTaskWorkDirectoryName(int taskId, obrstring& out);
  static int GetTaskTrashDirectoryName(int taskId, obrstring& out);
  // The name inside the task's work folder. A name holding "/", or "." or "..", is refused
  // (kObrErrInvalidArgument), as by the folder builders below: a name never leaves its folder.
  static int GetFullPath(int taskId, const obrstring& name, obrstring& out);
  static int GetAppDirectoryName(const obrstring& titleId, obrstring& out);
  static int GetPatchDirectoryName(const obrstring& titleId, obrstring& out);
  static int GetTesvinDirectoryName(const obrstring& titleId, obrstring& out);
  static int GetAppDirectoryNameOnDisc(const obrstring& titleId, obrstring& out);

  static obrstring GetAppPkgFileName() { return "app.pkg"; }
  static obrstring GetGameAcPkgFileName() { return "ac.pkg"; }
  static obrstring GetGamePatchPkgFileName() { return "patch.pkg"; }
  static obrstring GetTesvinBdCopyBitmapFileName() { return "bdcopy.pbm"; }
  // n = 0: kObrErrInvalidArgument; 1: "vux.pbm"; else "vux<n>.pbm".
  static int GetVuxBitmapFileName(unsigned n, obrstring& out);

  // out = a without its trailing '/', one '/', b without its leading '/', normalised
  // (ObrUT::normalize). An empty or slash-only part: kObrErrInvalidArgument, out untouched. A ".."
  // that climbs above the root empties out and the result is negative.
  static int CombinePath(const obrstring& a, const obrstring& b, obrstring& out);
  // From the path's last '.' to its end (a '.' in a folder name counts); empty without one.
  static int GetExtension(const obrstring& path, obrstring& out);
  // After the last '/'; the whole path without one; empty when the path ends with '/'.
  static int GetFileName(const obrstring& path, obrstring& out);
  // The file name cut before its last '.'.
  static int GetFileNameWithoutExtension(const obrstring& path, obrstring& out);
  // The path cut before its last '.', ext appended, normalised; kObrErrInvalidArgument for an
  // empty path or one without '.'.
  static int ChangeExtension(const obrstring& path, const obrstring& ext, obrstring& out);
  // ChangeExtension(path, ".pbm"): a package's installed-block bitmap.
  static int ChangeExtensionForTesvinBitmap(const obrstring& path, obrstring& out);
  // CombinePath(dir, GetFileName(path)).
  static int ChangeDirectoryName(const obrstring& path, const obrstring& dir, obrstring& out);
  // path + ".backup", normalised.
  static int GetBackupPath(const obrstring& path, obrstring& out);
  // A photo or video to upload: the path normalised (ObrUT::normalize), then "/av_contents/x"
  // taken as "/user/av_contents/x". True, with out set, when the result names something inside
  // "/user/av_contents/"; false (out untouched) for anything else, a ".." above the root
  // included.
  static bool GetAvContentsPath(const char* path, obrstring& out);
};

class ObrTaskWorkDirectory {
 public:
  // The task folder's "delete" flag: a folder holding it is never restored.
  static int getDeleteFlagFilePath(int taskId, obrstring& out);
  // What a system-software image's item is written into until it is whole: its destination with
  // ".net.temp" (source type 0, the network) or ".bd.temp" (disc or USB storage) appended.
  static const char* getWorkingFileSuffix(int sourceType);
  // True for a file name that ends in one of those suffixes.
  static bool isWorkingFileName(const char* name);
  // Appends the working file of every item of the task's database to out, when the task is a
  // system-software image download; nothing for a database that cannot be read.
  static void getWorkingFiles(int taskId, obrvector<obrstring>& out);
  // Releases the items' held destinations (below), then unlinks those files; a file that is not
  // there is no failure.
  static void removeWorkingFiles(int taskId);

  // A destination's name held for its image while the working files move into place, where
  // others may make entries (a shared folder, platform/beneath.h; of the folders the daemon keeps
  // images in, only a sticky one): an empty file of the daemon's own without permission bits, made
  // only where nothing stands. Nobody else may then take, remove or rename it, so the rename of the
  // working file onto it cannot be refused. It is never an image: an item has a length, and its
  // working file the service's mode (0770). 0 (also in a folder where nobody else makes entries,
  // where nothing is made); 0x80020011 when something stands at the name already, whoever's (left
  // as it stands); or the error.
  static int holdDestination(const char* destination);
  // Whether a file so made holds the destination's name: a regular file of one link, empty,
  // without permission bits, the daemon's own.
  static bool isHeldDestination(const char* destination);
  // Removes the file that holds the destination's name, when one does (its folder not synced):
  // true when it removed one.
  static bool releaseDestination(const char* destination);
};

}  // namespace obr
