/*
 * Builds the service's on-disk names from a root and a task id or a title id, each joined and
 * normalised by CombinePath, and cuts names out of paths at their last '/' or '.'. The
 * work-directory part reads an image download task's database for its items' destinations and
 * their working files' suffix. It also makes, checks and removes the empty files that hold a
 * destination's name in a shared folder. Each of these judges the destination through its parent
 * folder as platform::beneath opens it, and removeWorkingFiles releases held names before it
 * unlinks working files.
 */
#include "pyrk/tasks/obr_task_path_util.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/quv_kernel.h"
#include "mox/file.h"
#include "platform/beneath.h"
#include "platform/durable.h"
#include "platform/log.h"
#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_file_ut.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_param_key.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_task_path.h"
#include "pyrk/base/obr_ut.h"
#include "pyrk/tasks/obr_task.h"

namespace obr {
namespace {

// Also true for the empty string, where find_first_not_of finds nothing; this is how CombinePath
// refuses empty parts.
bool OnlySlashes(const obrstring& s) {
  return s.find_first_not_of('/') == obrstring::npos;
}

// A single folder or file name: no "/", not "." or "..".
bool IsPlainName(const obrstring& name) {
  // A name like "ABCD12345" passes; "a/b", "." and ".." do not, so a built folder stays one level
  // under its root.
  return name.find('/') == obrstring::npos && name != "." && name != "..";
}

int TaskFolder(const char* root, int taskId, obrstring& out) {
  char id[9];
  // The id is printed as unsigned, so -1 gives "ffffffff"; any count other than eight written
  // characters counts as failure.
  if (std::snprintf(id, sizeof id, "%08x", unsigned(taskId)) != 8) {
    platform::Printf("Supplied buffer is too small.\n");
    return kObrErrFailed;
  }
  return ObrTaskPathUtil::CombinePath(root, id, out);
}

int NamedFolder(const char* root, const obrstring& name, obrstring& out) {
  if (!IsPlainName(name)) return kObrErrInvalidArgument;
  return ObrTaskPathUtil::CombinePath(root, name, out);
}

// Writes text to out, normalised: the normalisation's result (out emptied when it fails).
int Normalized(obrstring text, obrstring& out) {
  // The by-value copy lets normalize work in place, and the swap hands the copy to out even when
  // rc is negative.
  int rc = ObrUT::normalize(text);
  out.swap(text);
  return rc;
}

}  // namespace

int ObrTaskPathUtil::GetTaskWorkDirectoryName(int taskId, obrstring& out) {
  return TaskFolder(ObrTaskPath::kTaskRoot, taskId, out);
}

int ObrTaskPathUtil::GetTaskTrashDirectoryName(int taskId, obrstring& out) {
  return TaskFolder("/user/pyrk/trash", taskId, out);
}

int ObrTaskPathUtil::GetFullPath(int taskId, const obrstring& name, obrstring& out) {
  if (!IsPlainName(name)) return kObrErrInvalidArgument;
  ObrTaskPath folder;
  int rc = folder.initialize(taskId, ObrFolderType::kTask);
  if (rc != 0) return rc;
  return CombinePath(folder.getDir(), name, out);
}

int ObrTaskPathUtil::GetAppDirectoryName(const obrstring& titleId, obrstring& out) {
  return NamedFolder("/user/app", titleId, out);
}

int ObrTaskPathUtil::GetPatchDirectoryName(const obrstring& titleId, obrstring& out) {
  return NamedFolder("/user/patch", titleId, out);
}

int ObrTaskPathUtil::GetTesvinDirectoryName(const obrstring& titleId, obrstring& out) {
  return NamedFolder("/system_data/tesvin", titleId, out);
}

int ObrTaskPathUtil::GetAppDirectoryNameOnDisc(const obrstring& titleId, obrstring& out) {
  return NamedFolder("/mnt/disc/app", titleId, out);
}

int ObrTaskPathUtil::GetVuxBitmapFileName(unsigned n, obrstring& out) {
  // The first bitmap has no number: n = 1 gives "vux.pbm", n = 2 gives "vux2.pbm".
  if (n == 0) return kObrErrInvalidArgument;
  if (n == 1) {
    out = "vux.pbm";
    return 0;
  }
  ObrBuffer text;
  int rc = text.format("vux%u.pbm", n);
  if (rc != 0) return rc;
  // Everything except the buffer's last byte is copied, so n = 12 gives "vux12.pbm".
  out.assign(reinterpret_cast<const char*>(text.begin()), text.size() - 1);
  return 0;
}

int ObrTaskPathUtil::CombinePath(const obrstring& a, const obrstring& b, obrstring& out) {
  // Refused before any substr, since for these parts find_last_not_of and find_first_not_of give
  // npos. Example: "/user/app/" and "/X" join as "/user/app/X".
  if (OnlySlashes(a) || OnlySlashes(b)) return kObrErrInvalidArgument;
  obrstring joined = a.substr(0, a.find_last_not_of('/') + 1);
  joined += '/';
  joined += b.substr(b.find_first_not_of('/'));
  return Normalized(joined, out);
}

int ObrTaskPathUtil::GetExtension(const obrstring& path, obrstring& out) {
  size_t dot = path.rfind('.');
  // Only the part after the last dot is returned, dot included: "x.tar.gz" gives ".gz".
  out = dot == obrstring::npos ? obrstring() : path.substr(dot);
  return 0;
}

int ObrTaskPathUtil::GetFileName(const obrstring& path, obrstring& out) {
  size_t slash = path.rfind('/');
  out = slash == obrstring::npos ? path : path.substr(slash + 1);
  return 0;
}

int ObrTaskPathUtil::GetFileNameWithoutExtension(const obrstring& path, obrstring& out) {
  obrstring name;
  // GetFileName never fails, so its result is not checked here or in ChangeDirectoryName.
  GetFileName(path, name);
  size_t dot = name.rfind('.');
  // A name that is only an extension, such as ".pbm", becomes empty.
  if (dot != obrstring::npos) name.resize(dot);
  out.swap(name);
  return 0;
}

int ObrTaskPathUtil::ChangeExtension(const obrstring& path, const obrstring& ext, obrstring& out) {
  size_t dot = path.rfind('.');
  // The dot may lie in a folder name: "/a.b/c" with ".pbm" gives "/a.pbm".
  if (path.empty() || dot == obrstring::npos) return kObrErrInvalidArgument;
  return Normalized(path.substr(0, dot) + ext, out);
}

int ObrTaskPathUtil::ChangeExtensionForTesvinBitmap(const obrstring& path, obrstring& out) {
  return ChangeExtension(path, ".pbm", out);
}

int ObrTaskPathUtil::ChangeDirectoryName(const obrstring& path, const obrstring& dir,
                                         obrstring& out) {
  obrstring name;
  GetFileName(path, name);
  // The folder part of path is dropped: "/x/y/app.pkg" with "/user/app" gives "/user/app/app.pkg".
  // A path ending in '/' gives an empty name, which CombinePath refuses.
  return CombinePath(dir, name, out);
}

int ObrTaskPathUtil::GetBackupPath(const obrstring& path, obrstring& out) {
  return Normalized(path + ".backup", out);
}

bool ObrTaskPathUtil::GetAvContentsPath(const char* path, obrstring& out) {
  static constexpr char kUserFolder[] = "/user/av_contents/";
  static constexpr char kFolder[] = "/av_contents/";
  if (!path) return false;
  obrstring normalized(path);
  // The prefixes are tested against the normalised path, not the path as written.
  if (ObrUT::normalize(normalized) != 0) return false;
  // Something must follow the folder's name, so that a path never names the folder itself.
  auto inside = [&](const char* prefix, size_t n) {
    return normalized.size() > n && normalized.compare(0, n, prefix) == 0;
  };
  if (inside(kUserFolder, sizeof kUserFolder - 1)) {
    out = normalized;
    return true;
  }
  if (inside(kFolder, sizeof kFolder - 1)) {
    // For example, "/av_contents/a.jpg" becomes "/user/av_contents/a.jpg".
    out = "/user" + normalized;
    return true;
  }
  return false;
}

int ObrTaskWorkDirectory::getDeleteFlagFilePath(int taskId, obrstring& out) {
  // "delete" is a plain name, so GetFullPath's name check always lets it through.
  return ObrTaskPathUtil::GetFullPath(taskId, "delete", out);
}

namespace {
// isWorkingFileName tests for both suffixes; getWorkingFileSuffix picks one.
constexpr const char* kNetworkWorkingSuffix = ".net.temp";
constexpr const char* kStorageWorkingSuffix = ".bd.temp";

bool EndsWith(const char* text, const char* tail) {
  const size_t n = std::strlen(text), m = std::strlen(tail);
  return n >= m && std::strcmp(text + n - m, tail) == 0;
}
}  // namespace

const char* ObrTaskWorkDirectory::getWorkingFileSuffix(int sourceType) {
  // Any source type but the network, an unknown one included, gets ".bd.temp".
  return sourceType == QUV_PYRK_DOWNLOAD_SOURCE_NETWORK ? kNetworkWorkingSuffix
                                                        : kStorageWorkingSuffix;
}

bool ObrTaskWorkDirectory::isWorkingFileName(const char* name) {
  // Only the end of the name is compared: "a.net.temp" matches, "a.net.temp.x" does not.
  return name != nullptr &&
         (EndsWith(name, kNetworkWorkingSuffix) || EndsWith(name, kStorageWorkingSuffix));
}

namespace {

// The destinations of the items of an image task's database, and their working files' suffix:
// false (out untouched) when the database names no system-software image download.
bool ImageDestinations(int taskId, obrvector<obrstring>& out, const char*& suffix) {
  ObrParamExtraction ex(taskId);
  int kind = 0, subType = 0, sourceType = 0;
  unsigned count = 0;
  // The reads are chained with ||, so the first failed read, or a kind or sub type other than an
  // image download, ends the check before later keys are read.
  if (ex.open() != 0 || ex.get(kObrParamKind, kind) != 0 || kind != ObrTask::kTypeDownload ||
      ex.get(kObrParamSubType, subType) != 0 || subType != QUV_PYRK_TASK_SUB_TYPE_DAK ||
      ex.get(kObrParamSourceType, sourceType) != 0 || ex.get(kObrParamItemCount, count) != 0) {
    return false;
  }
  // suffix is written only on this path, so a caller reads it only after true.
  suffix = ObrTaskWorkDirectory::getWorkingFileSuffix(sourceType);
  for (unsigned i = 0; i < count; ++i) {
    obrstring destination;
    // An item whose destination cannot be read is skipped, so out may hold fewer names than count.
    if (ex.get(ObrParamItemDestination(i), destination) != 0) continue;
    out.push_back(destination);
  }
  return true;
}

// The mode of a file that holds a destination's name: no permission bits at all.
constexpr unsigned kHeldMode = 0;

}  // namespace

void ObrTaskWorkDirectory::getWorkingFiles(int taskId, obrvector<obrstring>& out) {
  obrvector<obrstring> destinations;
  const char* suffix = nullptr;
  // Nothing is appended for a task that is not an image download or whose database cannot be
  // opened.
  if (!ImageDestinations(taskId, destinations, suffix)) return;
  for (const obrstring& destination : destinations) out.push_back(destination + suffix);
}

void ObrTaskWorkDirectory::removeWorkingFiles(int taskId) {
  obrvector<obrstring> destinations;
  const char* suffix = nullptr;
  if (!ImageDestinations(taskId, destinations, suffix)) return;
  // The held names first: a working file that a crash leaves after them is a stray the next start
  // removes, a held name is not.
  for (const obrstring& destination : destinations) releaseDestination(destination.c_str());
  for (const obrstring& destination : destinations) {
    const obrstring working = destination + suffix;
    // The existence test skips a missing working file, so it is no failure.
    if (mox::LocalFile::Exists(working.c_str())) ObrFileUT::remove(working.c_str());
  }
}

int ObrTaskWorkDirectory::holdDestination(const char* destination) {
  if (destination == nullptr) return kObrErrInvalidArgument;
  // Only where others may make entries (a shared folder, platform/beneath.h) can a free name be
  // taken meanwhile; elsewhere no name needs holding. A folder that cannot be reached or judged
  // counts as shared: the exclusive create below answers for it.
  std::string name;
  // Opens the destination's parent folder; name receives the entry's name inside it.
  platform::beneath::Folder folder(platform::beneath::OpenParent(destination, &name));
  // Nothing is created only when the folder opened and is judged not shared; an open that fails
  // falls through to the exclusive create.
  if (folder.ok() && !platform::beneath::SharedFolder(folder.fd())) return 0;
  const int rc = platform::durable::CreateExclusive(destination, kHeldMode);
  // A nonzero platform result is turned into the kernel error family by quvKernelError.
  return rc == 0 ? 0 : quvKernelError(rc);
}

bool ObrTaskWorkDirectory::isHeldDestination(const char* destination) {
  if (destination == nullptr) return false;
  std::string name;
  platform::beneath::Folder folder(platform::beneath::OpenParent(destination, &name));
  unsigned mode = 0, links = 0;
  unsigned long long size = 0;
  // Each test rules something out: an image fails on its size and a working file on its mode, and
  // CheckOwnEntryAt must accept the entry.
  return folder.ok() &&
         platform::beneath::StatAt(folder.fd(), name.c_str(), &mode, &size, &links) == 0 &&
         S_ISREG(mode) && (mode & 07777) == kHeldMode && size == 0 && links == 1 &&
         platform::beneath::CheckOwnEntryAt(folder.fd(), name.c_str()) == 0;
}

bool ObrTaskWorkDirectory::releaseDestination(const char* destination) {
  // The unlink comes only after isHeldDestination agrees, so a real image at the name is never
  // removed here. The result is false both for a name that is not held and for a failed unlink.
  return isHeldDestination(destination) && platform::durable::Unlink(destination) == 0;
}

}  // namespace obr
