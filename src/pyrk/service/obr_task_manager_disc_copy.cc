// The disc-copy registration: the disc package's header and chunk table read, the package's full
// size reserved on the hard disk, the two block bitmaps made, then the Tesvin task. A
// registration that fails after it made files removes them again; one cut short by a crash is
// undone at the next start, unless its task came back.
#include <cstdio>
#include <cstring>

#include "mox/dir.h"
#include "mox/file.h"
#include "platform/durable.h"
#include "pyrk/acts/obr_tesvin_bdcopy_bitmap.h"
#include "pyrk/acts/obr_tesvin_bitmap.h"
#include "pyrk/acts/obr_tesvin_chunk_resolver.h"
#include "pyrk/base/obr_file_ut.h"
#include "pyrk/base/obr_qon_resolver.h"
#include "pyrk/base/obr_reader.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/quv_qon_drm_content.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk/tasks/obr_task_context.h"
#include "pyrk/tasks/obr_task_path_util.h"

namespace obr {

namespace {

// The block size of both bitmaps.
constexpr uint32_t kDiscCopyBlockSize = 0x10000;
// mox::DirEnt's kind of a file.
constexpr int kDirEntFile = 1;
// The locus of every chunk of a new disc copy: registered, not yet copied.
constexpr int8_t kLocusRegistered = 2;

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

// The journal of one disc-copy registration: before its first change on the disk it records
// what stood there (an empty file in "/user/pyrk" whose name holds the title, which of the
// install folder, Tesvin folder and package file existed, and the package's length), so that
// what it made can be removed after a failure, or at the next start when a crash cut it short
// and no task of the title came back. Removed once the registration has its answer.
class DiscCopyJournal {
 public:
  static constexpr const char kPrefix[] = "bdcopy.";

  ~DiscCopyJournal() {
    if (!m_open) return;
    if (!m_keep) undo();
    finish();
  }

  // Notes what exists and makes the journal durable: 0 or the failure (nothing changed).
  int begin(const obrstring& titleId, const DiscCopyPaths& paths) {
    m_title = titleId;
    m_paths = paths;
    m_installExisted = ObrFileUT::IsDirectoryExists(paths.installFolder.c_str());
    m_tesvinExisted = ObrFileUT::IsDirectoryExists(paths.tesvinFolder.c_str());
    m_packageExisted = ObrFileUT::IsFileExists(paths.destination.c_str());
    if (m_packageExisted) {
      const int64_t length = mox::LocalFile::GetFileSize(paths.destination.c_str());
      if (length < 0) return kObrErrFailed;
      m_packageLength = uint64_t(length);
    }
    obrstring path = name();
    int rc = platform::durable::CreateEmpty(path.c_str(), kJournalMode);
    if (rc == 0) rc = platform::durable::SyncDir(ObrTaskManager::kRootDir);
    if (rc != 0) {
      platform::durable::Unlink(path.c_str());
      return kObrErrFailed;
    }
    m_open = true;
    return 0;
  }
  // The registration succeeded: its files stay.
  void keep() { m_keep = true; }

  // A journal left by a crash, read from its file name: false for another name.
  bool read(const char* fileName) {
    char title[16] = {};
    int install = 0, tesvin = 0, package = 0;
    unsigned long long length = 0;
    int end = 0;
    if (std::sscanf(fileName, "bdcopy.%9[^.].%1d%1d%1d.%16llx%n", title, &install, &tesvin,
                    &package, &length, &end) != 5 ||
        fileName[end] != '\0' || std::strlen(title) != kTitleLength) {
      return false;
    }
    m_title = title;
    if (m_paths.build(m_title) < 0) return false;
    m_installExisted = install != 0;
    m_tesvinExisted = tesvin != 0;
    m_packageExisted = package != 0;
    m_packageLength = length;
    m_open = true;
    return true;
  }
  const obrstring& title() const { return m_title; }

 private:
  static constexpr unsigned kJournalMode = 0600;
  static constexpr size_t kTitleLength = 9;

  obrstring name() const {
    char text[64];
    std::snprintf(text, sizeof text, "%s/%s%s.%d%d%d.%016llx", ObrTaskManager::kRootDir, kPrefix,
                  m_title.c_str(), m_installExisted ? 1 : 0, m_tesvinExisted ? 1 : 0,
                  m_packageExisted ? 1 : 0, (unsigned long long)m_packageLength);
    return text;
  }
  // A file the registration wrote, or began to write: never a folder that stood in its way.
  static void removeFile(const obrstring& path) {
    if (ObrFileUT::IsFileExists(path.c_str())) ObrFileUT::remove(path.c_str());
  }
  // The bitmaps are written anew by every registration: whatever stands at their paths goes.
  void undo() {
    removeFile(m_paths.copyBitmap);
    if (!m_tesvinExisted && ObrFileUT::IsDirectoryExists(m_paths.tesvinFolder.c_str())) {
      ObrFileUT::removeDir(m_paths.tesvinFolder.c_str());
    }
    obrstring backup;
    if (ObrTaskPathUtil::GetBackupPath(m_paths.bitmap.c_str(), backup) == 0) removeFile(backup);
    removeFile(m_paths.bitmap);
    if (m_packageExisted) {
      ObrFileUT::truncate(m_paths.destination.c_str(), m_packageLength);
    } else {
      removeFile(m_paths.destination);
    }
    if (!m_installExisted && ObrFileUT::IsDirectoryExists(m_paths.installFolder.c_str())) {
      ObrFileUT::removeDir(m_paths.installFolder.c_str());
    }
  }
  void finish() {
    // The removals above are on the disk before the journal that would repeat them goes.
    platform::durable::SyncDir(m_paths.installFolder.c_str());
    platform::durable::SyncDir(m_paths.tesvinFolder.c_str());
    platform::durable::Unlink(name().c_str());
    platform::durable::SyncDir(ObrTaskManager::kRootDir);
    m_open = false;
  }

  obrstring m_title;
  DiscCopyPaths m_paths;
  bool m_open = false, m_keep = false;
  bool m_installExisted = false, m_tesvinExisted = false, m_packageExisted = false;
  uint64_t m_packageLength = 0;
};

// Makes the folder unless it exists.
int makeFolder(const obrstring& path) {
  if (ObrFileUT::IsDirectoryExists(path.c_str())) return 0;
  return ObrFileUT::CreateDirectory(path.c_str());
}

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

int ObrTaskManager::register_copy_pkg_from_disc(const QuvPyrkDownloadParam& record,
                                                int& outTaskId) {
  return locked([&](ObrTaskManager& m) { return m.registerCopyPkgFromDisc(record, outTaskId); });
}

int ObrTaskManager::registerCopyPkgFromDisc(const QuvPyrkDownloadParam& record, int& outTaskId) {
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
  // A folder not made yet is made by the daemon below.
  for (const obrstring* folder : {&paths.installFolder, &paths.tesvinFolder}) {
    if ((rc = ObrFileUT::CheckOwnFolder(folder->c_str())) < 0) return rc;
  }
  DiscCopyJournal journal;
  if ((rc = journal.begin(titleId, paths)) < 0) return rc;
  if ((rc = makeFolder(paths.installFolder)) < 0) return rc;
  if ((rc = ObrFileUT::truncate(paths.destination.c_str(), info.m_packageSize)) < 0) return rc;
  ObrTesvinBitmap::CreateParam installed;
  installed.path = paths.bitmap.c_str();
  copyTitle(titleId, installed.title_id);
  installed.block_size = kDiscCopyBlockSize;
  installed.package_size = info.m_packageSize;
  std::memcpy(installed.digest, info.m_packageDigest, sizeof installed.digest);
  if ((rc = ObrTesvinBitmap::Create(installed)) < 0) return rc;
  context.m_size = info.m_packageSize;
  context.m_destinationPath = paths.destination;
  context.m_bitmapPath = paths.bitmap;

  if ((rc = makeFolder(paths.tesvinFolder)) < 0) return rc;
  ObrTesvinBdCopyBitmap::CreateParam copy;
  copy.path = paths.copyBitmap.c_str();
  copyTitle(titleId, copy.title_id);
  copy.block_size = kDiscCopyBlockSize;
  copy.package_size = info.m_packageSize;
  copy.range_offset = info.m_outerOffset + info.m_innerOffset;
  copy.range_length = info.m_innerSize;
  std::memcpy(copy.digest, info.m_packageDigest, sizeof copy.digest);
  if ((rc = ObrTesvinBdCopyBitmap::Create(copy)) < 0) return rc;
  context.m_bdCopyBitmapPath = paths.copyBitmap;

  ObrTask* task = nullptr;
  rc = m_factory.CreateNewTaskTesvinBdCopy(context, task);
  if ((rc = queueNewTask(rc, task, outTaskId)) < 0) return rc;
  journal.keep();
  return 0;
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
