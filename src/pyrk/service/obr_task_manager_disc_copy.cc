// The disc-copy registration: the disc package's header and chunk table read, the package's full
// size reserved on the hard disk, the two block bitmaps made, then the Tesvin task. A
// registration that fails after it made files removes them again.
#include <cstring>

#include "mox/file.h"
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
// The locus of every chunk of a new disc copy: registered, not yet copied.
constexpr int8_t kLocusRegistered = 2;

// What a disc-copy registration made on the disk so far, undone unless kept.
class MadeFiles {
 public:
  ~MadeFiles() {
    if (!m_keep) undo();
  }
  void keep() { m_keep = true; }

  // Makes the folder unless it exists, remembering that it did.
  int folder(const obrstring& path, bool& made) {
    made = false;
    if (ObrFileUT::IsDirectoryExists(path.c_str())) return 0;
    int rc = ObrFileUT::CreateDirectory(path.c_str());
    if (rc < 0) return rc;
    made = true;
    return 0;
  }
  int installFolder(const obrstring& path) {
    m_installFolder = path;
    return folder(path, m_madeInstallFolder);
  }
  int tesvinFolder(const obrstring& path) {
    m_tesvinFolder = path;
    return folder(path, m_madeTesvinFolder);
  }
  // Gives the package file its size; an existing file's length is remembered.
  int package(const obrstring& path, uint64_t size) {
    m_package = path;
    m_packageExisted = ObrFileUT::IsFileExists(path.c_str());
    if (m_packageExisted) {
      const int64_t length = mox::LocalFile::GetFileSize(path.c_str());
      if (length < 0) return kObrErrFailed;
      m_packageLength = uint64_t(length);
    }
    m_packageTouched = true;
    return ObrFileUT::truncate(path.c_str(), size);
  }
  // The bitmaps are written whole: whatever stood at their paths is gone once they are made.
  void bitmap(const obrstring& path) { m_bitmap = path; }
  void bdCopyBitmap(const obrstring& path) { m_bdCopyBitmap = path; }

 private:
  void undo() {
    removeFile(m_bdCopyBitmap);
    if (m_madeTesvinFolder) ObrFileUT::removeDir(m_tesvinFolder.c_str());
    if (!m_bitmap.empty()) {
      obrstring backup;
      if (ObrTaskPathUtil::GetBackupPath(m_bitmap.c_str(), backup) == 0) removeFile(backup);
      removeFile(m_bitmap);
    }
    if (m_packageTouched) {
      if (m_packageExisted) {
        ObrFileUT::truncate(m_package.c_str(), m_packageLength);
      } else {
        ObrFileUT::remove(m_package.c_str());
      }
    }
    if (m_madeInstallFolder) ObrFileUT::removeDir(m_installFolder.c_str());
  }

  // A file the registration wrote, or began to write: never a folder that stood in its way.
  static void removeFile(const obrstring& path) {
    if (!path.empty() && ObrFileUT::IsFileExists(path.c_str())) ObrFileUT::remove(path.c_str());
  }

  bool m_keep = false;
  obrstring m_installFolder, m_tesvinFolder, m_package, m_bitmap, m_bdCopyBitmap;
  bool m_madeInstallFolder = false, m_madeTesvinFolder = false;
  bool m_packageTouched = false, m_packageExisted = false;
  uint64_t m_packageLength = 0;
};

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

  MadeFiles made;
  obrstring installFolder, destination, bitmap;
  if ((rc = ObrTaskPathUtil::GetAppDirectoryName(titleId, installFolder)) < 0) return rc;
  if ((rc = made.installFolder(installFolder)) < 0) return rc;
  rc = ObrTaskPathUtil::CombinePath(installFolder, ObrTaskPathUtil::GetAppPkgFileName(),
                                    destination);
  if (rc < 0) return rc;
  if ((rc = made.package(destination, info.m_packageSize)) < 0) return rc;
  if ((rc = ObrTaskPathUtil::ChangeExtensionForTesvinBitmap(destination, bitmap)) < 0) return rc;
  ObrTesvinBitmap::CreateParam installed;
  installed.path = bitmap.c_str();
  copyTitle(titleId, installed.title_id);
  installed.block_size = kDiscCopyBlockSize;
  installed.package_size = info.m_packageSize;
  std::memcpy(installed.digest, info.m_packageDigest, sizeof installed.digest);
  made.bitmap(bitmap);
  if ((rc = ObrTesvinBitmap::Create(installed)) < 0) return rc;
  context.m_size = info.m_packageSize;
  context.m_destinationPath = destination;
  context.m_bitmapPath = bitmap;

  obrstring tesvinFolder, copyBitmap;
  if ((rc = ObrTaskPathUtil::GetTesvinDirectoryName(titleId, tesvinFolder)) < 0) return rc;
  if ((rc = made.tesvinFolder(tesvinFolder)) < 0) return rc;
  rc = ObrTaskPathUtil::CombinePath(tesvinFolder, ObrTaskPathUtil::GetTesvinBdCopyBitmapFileName(),
                                    copyBitmap);
  if (rc < 0) return rc;
  ObrTesvinBdCopyBitmap::CreateParam copy;
  copy.path = copyBitmap.c_str();
  copyTitle(titleId, copy.title_id);
  copy.block_size = kDiscCopyBlockSize;
  copy.package_size = info.m_packageSize;
  copy.range_offset = info.m_outerOffset + info.m_innerOffset;
  copy.range_length = info.m_innerSize;
  std::memcpy(copy.digest, info.m_packageDigest, sizeof copy.digest);
  made.bdCopyBitmap(copyBitmap);
  if ((rc = ObrTesvinBdCopyBitmap::Create(copy)) < 0) return rc;
  context.m_bdCopyBitmapPath = copyBitmap;

  ObrTask* task = nullptr;
  rc = m_factory.CreateNewTaskTesvinBdCopy(context, task);
  if ((rc = queueNewTask(rc, task, outTaskId)) < 0) return rc;
  made.keep();
  return 0;
}

}  // namespace obr
