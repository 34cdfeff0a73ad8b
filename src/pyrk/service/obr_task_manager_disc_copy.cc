// The disc-copy registration: the disc package's header and chunk table read, the package's full
// size reserved on the hard disk, the two block bitmaps made, then the Tesvin task. Everything
// the task needs is on the disk before the commit that registers it, so a power cut leaves the
// task with its files or no task at all. A registration that fails after it made files removes
// them again, after the service lock is released; one cut short by a crash is undone at the next
// start, unless its task came back. An undo removes only what its registration made: a folder by
// the identity it had when the registration made it, never whatever stands at its name later.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/quv_kernel.h"
#include "mox/dir.h"
#include "mox/file.h"
#include "platform/beneath.h"
#include "platform/durable.h"
#include "platform/errno.h"
#include "pyrk/acts/obr_tesvin_bdcopy_bitmap.h"
#include "pyrk/acts/obr_tesvin_bitmap.h"
#include "pyrk/acts/obr_tesvin_chunk_resolver.h"
#include "pyrk/base/obr_file.h"
#include "pyrk/base/obr_file_ut.h"
#include "pyrk/base/obr_log.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_param_key.h"
#include "pyrk/base/obr_qon_resolver.h"
#include "pyrk/base/obr_reader.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/quv_qon_drm_content.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk/tasks/obr_task_context.h"
#include "pyrk/tasks/obr_task_path_util.h"

namespace obr {

namespace beneath = platform::beneath;

namespace {

// The block size of both bitmaps.
constexpr uint32_t kDiscCopyBlockSize = 0x10000;
// mox::DirEnt's kind of a file.
constexpr int kDirEntFile = 1;
// The locus of every chunk of a new disc copy: registered, not yet copied.
constexpr int8_t kLocusRegistered = 2;

// Locations of the lines, each followed by a path: a folder that could not be made, or that is
// no longer the one the registration saw or made; a folder an undo left (its name gives another
// one now, or its removal did not end); a restored disc copy dropped because one of its files is
// missing.
constexpr int kLocFolderNotMade = 360;
constexpr int kLocFolderChanged = 361;
constexpr int kLocUndoLeft = 362;
constexpr int kLocFileMissing = 363;

// Built before main, like the service lock, and never destroyed.
mox::thread::RMutex& DiscCopyLock() {
  static mox::thread::RMutex& lock = *new mox::thread::RMutex("QuvPyrkDiscCopyMutex");
  return lock;
}
[[maybe_unused]] const bool kDiscCopyLockBuilt = (DiscCopyLock(), true);

// Where a disc copy of one title puts its files.
struct DiscCopyPaths {
  obrstring installFolder, destination, bitmap, tesvinFolder, copyBitmap;

  int build(const obrstring& titleId) {
    int rc = 0;
    if ((rc = ObrTaskPathUtil::GetAppDirectoryName(titleId, installFolder)) < 0) return rc;
    rc = ObrTaskPathUtil::CombinePath(installFolder, ObrTaskPathUtil::GetAppPkgFileName(),
                                      destination);
    if (rc < 0) return rc;
    if ((rc = ObrTaskPathUtil::ChangeExtensionForTesvinBitmap(destination, bitmap)) < 0) return rc;
    if ((rc = ObrTaskPathUtil::GetTesvinDirectoryName(titleId, tesvinFolder)) < 0) return rc;
    return ObrTaskPathUtil::CombinePath(
        tesvinFolder, ObrTaskPathUtil::GetTesvinBdCopyBitmapFileName(), copyBitmap);
  }
};

// The folder that holds a path's last entry ("/" for one at the top).
obrstring ParentOf(const obrstring& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == obrstring::npos ? obrstring("/") : path.substr(0, slash);
}

// The last entry's name of a path.
const char* NameOf(const obrstring& path) {
  return path.c_str() + path.rfind('/') + 1;
}

// The folder at the path, reached without a link: its identity, unknown when there is none.
beneath::Identity FolderIdentity(const obrstring& path) {
  beneath::Identity identity;
  beneath::Folder folder(beneath::OpenFolder(path.c_str()));
  if (!folder.ok() || beneath::IdentityOf(folder.fd(), &identity) != 0) return {};
  return identity;
}

// Syncs the folder that holds the path's entry, so that the entry is on the disk.
int SyncParent(const obrstring& path) {
  return quvKernelError(platform::durable::SyncDir(ParentOf(path).c_str()));
}

// Makes each missing folder above the path ("/user" and "/user/app" above an install folder),
// each made one's entry synced in the folder above it.
int MakeParents(const obrstring& path) {
  for (size_t slash = path.find('/', 1); slash != obrstring::npos;
       slash = path.find('/', slash + 1)) {
    const obrstring folder = path.substr(0, slash);
    if (ObrFileUT::createDir(folder.c_str(), kObrFileMode, false) == 0) {
      if (int rc = SyncParent(folder); rc < 0) return rc;
    } else if (!ObrFileUT::IsDirectoryExists(folder.c_str())) {
      ObrLogError(kObrUnitTask, kLocFolderNotMade, "%s\n", folder.c_str());
      return kObrErrFailed;
    }
  }
  return 0;
}

// Whether a regular file stands at the path (no link followed), and its length.
bool FileStands(const obrstring& path, unsigned long long* length = nullptr) {
  unsigned mode = 0;
  return beneath::StatBeneath(path.c_str(), &mode, length, nullptr) == 0 && S_ISREG(mode);
}

}  // namespace

// The journal of one disc-copy registration: before its first change on the disk it records
// what stood there, in the name of an empty file in "/user/pyrk" (atomic as a name is):
// "bdcopy.<title>.<i><t><p>.<package length>.<install folder>.<Tesvin folder>", with i, t and p
// saying whether the install folder, the Tesvin folder and the package file existed, the
// package's length in 16 hexadecimal digits, and each folder's identity ("<device>-<inode>" in
// hexadecimal, "0-0" while unknown): the one seen at the start, or the one the registration made,
// noted (the journal renamed) as soon as it is made. So what the registration made can be removed
// after a failure, or at the next start when a crash cut it short and no task of the title came
// back, and nothing else. Removed once the registration has its answer.
class DiscCopyJournal {
 public:
  static constexpr const char kPrefix[] = "bdcopy.";
  enum Folder { kInstall, kTesvin, kFolders };

  DiscCopyJournal() = default;
  ~DiscCopyJournal() {
    if (!m_open) return;
    if (!m_keep) {
      undo(kTesvin);
      undo(kInstall);
    }
    // The undo is on the disk (its folders synced) before the journal that would repeat it goes.
    platform::durable::Unlink(m_name.c_str());
    platform::durable::SyncDir(ObrTaskManager::kRootDir);
  }
  DiscCopyJournal(const DiscCopyJournal&) = delete;
  DiscCopyJournal& operator=(const DiscCopyJournal&) = delete;

  // Notes what exists and makes the journal durable: 0 or the failure (nothing changed).
  int begin(const obrstring& titleId, const DiscCopyPaths& paths) {
    m_title = titleId;
    m_paths = paths;
    for (Folder which : {kInstall, kTesvin}) {
      // Judged through the descriptor whose identity is noted: a folder that is not the daemon's
      // own (or one on its way) is refused, whatever stood at the name a moment before.
      beneath::Folder folder(beneath::OpenOwnFolder(path(which).c_str(), false, 0, nullptr));
      if (!folder.ok() && errno == platform::kEPERM) {
        const int rc = ObrFileUT::CheckOwnFolder(path(which).c_str());
        return rc < 0 ? rc : kObrErrFailed;
      }
      Noted& noted = m_folders[which];
      noted.existed = folder.ok() && beneath::IdentityOf(folder.fd(), &noted.identity) == 0;
      if (!noted.existed) noted.identity = {};
      // The package is judged in the folder just identified, not at a name that may give
      // another folder by now.
      unsigned mode = 0;
      unsigned long long length = 0;
      if (which == kInstall && noted.existed &&
          beneath::StatAt(folder.fd(), NameOf(paths.destination), &mode, &length, nullptr) == 0 &&
          S_ISREG(mode)) {
        m_packageExisted = true;
        m_packageLength = length;
      }
    }
    m_name = name();
    int rc = platform::durable::CreateEmpty(m_name.c_str(), kJournalMode);
    if (rc == 0) rc = platform::durable::SyncDir(ObrTaskManager::kRootDir);
    if (rc != 0) {
      platform::durable::Unlink(m_name.c_str());
      return kObrErrFailed;
    }
    m_open = true;
    return 0;
  }

  // The folder ready for the registration's files, its entry on the disk: made (with the folders
  // above it) when the journal saw none at its name, else checked to be still the one it saw.
  // kObrErrFailed (logged with the folder) when its name gives another folder now, or a folder
  // that the registration did not make appeared there.
  int prepare(Folder which) {
    const obrstring& folder = path(which);
    Noted& noted = m_folders[which];
    if (noted.existed) {
      if (!(FolderIdentity(folder) == noted.identity)) {
        ObrLogError(kObrUnitTask, kLocFolderChanged, "%s\n", folder.c_str());
        return kObrErrFailed;
      }
      return SyncParent(folder);
    }
    int rc = MakeParents(folder);
    if (rc < 0) return rc;
    std::string name;
    beneath::Folder parent(beneath::OpenParent(folder.c_str(), &name));
    // Exclusive: a folder made by anyone else since the journal looked is not the registration's,
    // nor is one renamed in over the one it made.
    beneath::Folder made(
        parent.ok() ? beneath::MakeAndOpenFolderAt(parent.fd(), name.c_str(), kObrFileMode) : -1);
    beneath::Identity identity;
    if (!made.ok() || beneath::IdentityOf(made.fd(), &identity) != 0) {
      noted.made = parent.ok() && errno != platform::kEEXIST;
      ObrLogError(kObrUnitTask, kLocFolderNotMade, "%s\n", folder.c_str());
      return kObrErrFailed;
    }
    noted.made = true;
    if ((rc = note(which, identity)) < 0) return rc;
    return quvKernelError(platform::durable::SyncOpenDir(parent.fd()));
  }

  // The registration succeeded: its files stay.
  void keep() { m_keep = true; }

  // A journal left by a crash, read from its file name: false for another name. A journal
  // written before folders were noted by identity names none.
  bool read(const char* fileName) {
    char title[16] = {};
    int existed[3] = {};
    unsigned long long length = 0, ids[4] = {};
    int end = 0;
    const int fields = std::sscanf(
        fileName, "bdcopy.%9[^.].%1d%1d%1d.%16llx%n.%llx-%llx.%llx-%llx%n", title, &existed[0],
        &existed[1], &existed[2], &length, &end, &ids[0], &ids[1], &ids[2], &ids[3], &end);
    if ((fields != 5 && fields != 9) || fileName[end] != '\0' ||
        std::strlen(title) != kTitleLength) {
      return false;
    }
    m_title = title;
    if (m_paths.build(m_title) < 0) return false;
    for (Folder which : {kInstall, kTesvin}) {
      Noted& noted = m_folders[which];
      noted.existed = existed[which] != 0;
      // Whether the registration got to make it is not known: an undo of a folder it may have
      // made removes it only by its noted identity, or while it is empty.
      noted.made = !noted.existed;
      noted.identity = {ids[2 * which], ids[2 * which + 1]};
    }
    m_packageExisted = existed[2] != 0;
    m_packageLength = length;
    m_name = obrstring(ObrTaskManager::kRootDir) + "/" + fileName;
    m_open = true;
    return true;
  }
  const obrstring& title() const { return m_title; }

 private:
  static constexpr unsigned kJournalMode = 0600;
  static constexpr size_t kTitleLength = 9;

  // What the journal knows of one folder.
  struct Noted {
    bool existed = false;  // a folder stood at the name when the registration began
    bool made = false;     // the registration made it (or, read back after a crash, may have)
    beneath::Identity identity;
  };

  const obrstring& path(Folder which) const {
    return which == kInstall ? m_paths.installFolder : m_paths.tesvinFolder;
  }

  obrstring name() const {
    char text[160];
    std::snprintf(text, sizeof text, "%s/%s%s.%d%d%d.%016llx.%llx-%llx.%llx-%llx",
                  ObrTaskManager::kRootDir, kPrefix, m_title.c_str(),
                  m_folders[kInstall].existed ? 1 : 0, m_folders[kTesvin].existed ? 1 : 0,
                  m_packageExisted ? 1 : 0, (unsigned long long)m_packageLength,
                  m_folders[kInstall].identity.device, m_folders[kInstall].identity.inode,
                  m_folders[kTesvin].identity.device, m_folders[kTesvin].identity.inode);
    return text;
  }

  // The identity of a folder the registration made goes into the journal's name before anything
  // is put into the folder.
  int note(Folder which, const beneath::Identity& identity) {
    m_folders[which].identity = identity;
    const obrstring renamed = name();
    int rc = platform::durable::Rename(m_name.c_str(), renamed.c_str());
    if (rc != 0) return quvKernelError(rc);
    m_name = renamed;
    return quvKernelError(platform::durable::SyncDir(ObrTaskManager::kRootDir));
  }

  // Undoes the registration's work in one folder: a folder it made goes with everything in it,
  // a folder that stood before keeps everything but the registration's files (the bitmaps are
  // written anew by every registration, so those at their names go; the package file goes, or
  // gets its old length back when it stood before). Nothing is done through a name that gives
  // another folder now than the one the registration made or saw.
  void undo(Folder which) {
    const obrstring& folder = path(which);
    const Noted& noted = m_folders[which];
    std::string name;
    beneath::Folder parent(beneath::OpenParent(folder.c_str(), &name));
    if (!parent.ok()) return;  // nothing of the registration's can be there
    if (!noted.existed) {
      if (noted.identity.known()) {
        if (beneath::RemoveOwnTreeAt(parent.fd(), name.c_str(), noted.identity) != 0 &&
            errno != platform::kENOENT) {
          ObrLogError(kObrUnitTask, kLocUndoLeft, "%s\n", folder.c_str());
        }
      } else if (noted.made) {
        // Made right before a crash, which kept its identity from the journal: nothing was put
        // into it yet.
        beneath::RemoveEmptyFolderAt(parent.fd(), name.c_str());
      }
      platform::durable::SyncOpenDir(parent.fd());
      return;
    }
    beneath::Folder opened(beneath::OpenFolder(folder.c_str()));
    beneath::Identity identity;
    if (!opened.ok() || beneath::IdentityOf(opened.fd(), &identity) != 0) return;
    if (!noted.identity.known() || !(identity == noted.identity)) {
      ObrLogError(kObrUnitTask, kLocUndoLeft, "%s\n", folder.c_str());
      return;
    }
    if (which == kTesvin) {
      beneath::RemoveAt(opened.fd(), NameOf(m_paths.copyBitmap));
    } else {
      obrstring backup;
      if (ObrTaskPathUtil::GetBackupPath(m_paths.bitmap, backup) == 0) {
        beneath::RemoveAt(opened.fd(), NameOf(backup));
      }
      beneath::RemoveAt(opened.fd(), NameOf(m_paths.bitmap));
      restorePackage(opened.fd());
    }
    platform::durable::SyncOpenDir(opened.fd());
  }

  // The package file in its folder: removed when the registration made it, else cut back to its
  // old length (its bytes up to that length stay).
  void restorePackage(int folder) {
    const char* package = NameOf(m_paths.destination);
    if (!m_packageExisted) {
      beneath::RemoveAt(folder, package);
      return;
    }
    const int fd = beneath::OpenAt(folder, package, kObrOpenReadWrite, kObrFileMode);
    if (fd < 0) return;
    if (quvKernelFtruncate(fd, int64_t(m_packageLength)) == 0) platform::durable::SyncFile(fd);
    platform::durable::Close(fd);
  }

  obrstring m_title;
  obrstring m_name;  // the journal's path
  DiscCopyPaths m_paths;
  bool m_open = false, m_keep = false;
  Noted m_folders[kFolders];
  bool m_packageExisted = false;
  uint64_t m_packageLength = 0;
};

namespace {

// The header and the chunk table of the disc package into the context: its size, its loci (each
// registered) and the default scenario's to-do list.
int readDiscPackage(const obrstring& path, ObrPkgInformation& info,
                    ObrTaskContextTesvinBdCopy& context) {
  ObrFileReader reader(nullptr);
  int rc = reader.open(path.c_str(), 0);
  if (rc < 0) return rc;
  rc = ObrQonResolver::GetPkgInfo(reader, info);
  // A header without the chunk table's entry, or without entries at all.
  if (rc == kQuvQonDrmErrNoEntry || (rc == 0 && !info.m_tesvinFirst.m_present)) {
    return kObrErrNoChunkTable;
  }
  if (rc < 0) return rc;
  ObrTesvinChunkResolver resolver;
  rc = resolver.Load(reader, info.m_tesvinFirst.m_offset, info.m_tesvinFirst.m_size);
  if (rc < 0) return rc;
  if (resolver.getChunkCount() == 0) return kObrErrNoChunkTable;
  context.m_locusList.assign(resolver.getChunkCount(), kLocusRegistered);
  uint16_t scenario = 0;
  rc = resolver.getDefaultScenarioId(scenario);
  if (rc < 0) return rc;
  return resolver.getScenario(context.m_scenarioToDos, scenario);
}

void copyTitle(const obrstring& titleId, char (&out)[ObrTesvinBitmapFormat::kTitleIdSize]) {
  std::strncpy(out, titleId.c_str(), sizeof out - 1);
  out[sizeof out - 1] = '\0';
}

}  // namespace

mox::thread::RMutex& ObrTaskManager::discCopyLock() {
  return DiscCopyLock();
}

int ObrTaskManager::register_copy_pkg_from_disc(const QuvPyrkDownloadParam& record,
                                                int& outTaskId) {
  // One disc-copy registration at a time, its undo included: a second registration of the title
  // must not begin in the files that the first one's undo is removing.
  mox::thread::ScopedLock<mox::thread::RMutex> one(DiscCopyLock());
  // Destroyed after the service lock is released: the undo of a failed registration (a tree that
  // may be large) keeps no other caller waiting.
  DiscCopyJournal journal;
  return locked(
      [&](ObrTaskManager& m) { return m.registerCopyPkgFromDisc(record, outTaskId, journal); });
}

int ObrTaskManager::registerCopyPkgFromDisc(const QuvPyrkDownloadParam& record, int& outTaskId) {
  DiscCopyJournal journal;
  return registerCopyPkgFromDisc(record, outTaskId, journal);
}

int ObrTaskManager::registerCopyPkgFromDisc(const QuvPyrkDownloadParam& record, int& outTaskId,
                                            DiscCopyJournal& journal) {
  ObrTaskContextTesvinBdCopy context;
  int rc = context.m_contentId.Assign(record.id);
  if (rc < 0) return rc;
  obrstring titleId;
  rc = context.m_contentId.GetTitleId(titleId);
  if (rc < 0) return rc;
  int existing = 0;
  if (findTesvinTaskId(titleId.c_str(), existing) == 0) {
    outTaskId = existing;
    return kObrErrAlreadyQueued;
  }

  obrstring discFolder, source;
  if ((rc = ObrTaskPathUtil::GetAppDirectoryNameOnDisc(titleId, discFolder)) < 0) return rc;
  rc = ObrTaskPathUtil::CombinePath(discFolder, ObrTaskPathUtil::GetAppPkgFileName(), source);
  if (rc < 0) return rc;
  ObrPkgInformation info;
  if ((rc = readDiscPackage(source, info, context)) < 0) return rc;
  context.m_sourcePath = source;
  if (!context.m_contentId.IsEqual(info.m_contentId)) return kObrErrOtherContent;
  unsigned long long free = 0;
  if ((rc = ObrFileUT::getAvailableFreeSpace(free)) < 0) return rc;
  if (info.m_packageSize > free) return kObrErrNoFreeSpace;

  // Nothing is made for a task the Tesvin queue would refuse.
  if ((rc = roomIn(m_tesvinQueue)) < 0) return rc;
  DiscCopyPaths paths;
  if ((rc = paths.build(titleId)) < 0) return rc;
  // Files are kept only in folders of the daemon's own: where others may rename entries, what
  // stands at the install folder's name could be anybody's by the time it is written or undone.
  // A folder not made yet is made by the daemon below; the journal judges again the folders it
  // notes, so the one judged is the one used.
  for (const obrstring* folder : {&paths.installFolder, &paths.tesvinFolder}) {
    if ((rc = ObrFileUT::CheckOwnFolder(folder->c_str())) < 0) return rc;
  }
  if ((rc = journal.begin(titleId, paths)) < 0) return rc;
  // Each folder's entry, the package's length and both bitmaps reach the disk before the
  // factory's commit: a task that a power cut leaves has all of them.
  if ((rc = journal.prepare(DiscCopyJournal::kInstall)) < 0) return rc;
  rc = ObrFileUT::truncateDurably(paths.destination.c_str(), info.m_packageSize);
  if (rc < 0) return rc;
  ObrTesvinBitmap::CreateParam installed;
  installed.path = paths.bitmap.c_str();
  copyTitle(titleId, installed.title_id);
  installed.block_size = kDiscCopyBlockSize;
  installed.package_size = info.m_packageSize;
  std::memcpy(installed.digest, info.m_packageDigest, sizeof installed.digest);
  // Syncs the bitmap and the install folder, the package's entry with them.
  if ((rc = ObrTesvinBitmap::Create(installed)) < 0) return rc;
  context.m_size = info.m_packageSize;
  context.m_destinationPath = paths.destination;
  context.m_bitmapPath = paths.bitmap;

  if ((rc = journal.prepare(DiscCopyJournal::kTesvin)) < 0) return rc;
  ObrTesvinBdCopyBitmap::CreateParam copy;
  copy.path = paths.copyBitmap.c_str();
  copyTitle(titleId, copy.title_id);
  copy.block_size = kDiscCopyBlockSize;
  copy.package_size = info.m_packageSize;
  copy.range_offset = info.m_outerOffset + info.m_innerOffset;
  copy.range_length = info.m_innerSize;
  std::memcpy(copy.digest, info.m_packageDigest, sizeof copy.digest);
  // Syncs the bitmap and the Tesvin folder.
  if ((rc = ObrTesvinBdCopyBitmap::Create(copy)) < 0) return rc;
  context.m_bdCopyBitmapPath = paths.copyBitmap;

  ObrTask* task = nullptr;
  rc = m_factory.CreateNewTaskTesvinBdCopy(context, task);
  if ((rc = queueNewTask(rc, task, outTaskId)) < 0) return rc;
  journal.keep();
  return 0;
}

bool ObrTaskManager::DiscCopyFilesStand(int taskId, const ObrParamExtraction& param) {
  obrstring destination, bitmap, backup, copyBitmap;
  unsigned long long size = 0, length = 0;
  if (param.get(ObrParamItemDestination(0), destination) != 0 ||
      param.get(ObrParamItemSize(0), size) != 0 ||
      param.get(ObrParamItemBitmapPath(0), copyBitmap) != 0 ||
      ObrTaskPathUtil::ChangeExtensionForTesvinBitmap(destination, bitmap) != 0 ||
      ObrTaskPathUtil::GetBackupPath(bitmap, backup) != 0) {
    return true;  // the task's own restore judges a database without them
  }
  const obrstring* missing = nullptr;
  if (!FileStands(destination, &length) || length != size) {
    missing = &destination;
  } else if (!FileStands(bitmap) && !FileStands(backup)) {
    missing = &bitmap;
  } else if (!FileStands(copyBitmap)) {
    missing = &copyBitmap;
  }
  if (missing) {
    ObrLogError(kObrUnitTask, kLocFileMissing, "task %08x dropped: %s missing\n", unsigned(taskId),
                missing->c_str());
  }
  return missing == nullptr;
}

void ObrTaskManager::finishDiscCopies() {
  mox::Dir dir;
  if (dir.Open(kRootDir) != 0) return;
  mox::DirEnt entry;
  obrvector<obrstring> names;
  while (dir.Read(&entry) == 0) {
    if (entry.kind == kDirEntFile && std::strncmp(entry.name.c_str(), DiscCopyJournal::kPrefix,
                                                  std::strlen(DiscCopyJournal::kPrefix)) == 0) {
      names.push_back(entry.name.c_str());
    }
  }
  dir.Close();
  for (const obrstring& name : names) {
    DiscCopyJournal journal;
    if (!journal.read(name.c_str())) continue;
    int existing = 0;
    // The task of the registration came back: its files are its own.
    if (findTesvinTaskId(journal.title().c_str(), existing) == 0) journal.keep();
  }
}

}  // namespace obr
