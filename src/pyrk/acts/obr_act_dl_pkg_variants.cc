// The package act's variants: what depends on the package's kind.
#include <cstdio>
#include <new>

#include "pyrk/acts/obr_act_dl_pkg.h"
#include "pyrk/acts/obr_job_patch_checker.h"
#include "pyrk/acts/obr_tesvin_chunk_resolver.h"
#include "pyrk/base/obr_app_ut.h"
#include "pyrk/base/obr_file_ut.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_param_key.h"
#include "pyrk/base/obr_pkg_information.h"
#include "pyrk/base/obr_pkg_installer.h"
#include "pyrk/base/obr_qon_resolver.h"
#include "pyrk/base/obr_reader.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk/tasks/obr_task_path_util.h"

namespace obr {
namespace {

// The data source value that makes onPkgInformationFixed request a patch check; any other source
// skips it.
constexpr int kSourceNetwork = 0;
// The value of kObrParamNoScenarioId for which Game preInstall records the chunks the bitmap
// already holds; with any other value it returns 0 once the bitmap opens.
constexpr int kNoScenario = 1;
// stage appends this to both the copied bitmap's name and the moved patch package's name in the
// patch folder.
constexpr const char kBitmapCopySuffix[] = ".new";

// The package header of the file at path, and its first chunk table when resolver is given.
int ReadHeader(const obrstring& path, const ObrActCancel& cancel, ObrPkgInformation& info) {
  ObrFileReader file(&cancel);
  if (int rc = file.open(path.c_str(), 0); rc < 0) return rc;
  return ObrQonResolver::GetPkgInfo(file, info);
}

// An absent table gives kObrErrNoChunkTable before any file is opened; each call opens its own
// reader, so stage reads the patch file once per table.
int LoadTable(const obrstring& path, const ObrActCancel& cancel,
              const ObrPkgTesvinInformation& entry, ObrTesvinChunkResolver& resolver) {
  if (!entry.m_present) return kObrErrNoChunkTable;
  ObrFileReader file(&cancel);
  if (int rc = file.open(path.c_str(), 0); rc < 0) return rc;
  return resolver.Load(file, entry.m_offset, entry.m_size);
}

// The name is resolved inside the folder belonging to this task's id.
int TaskFile(const ObrTask& task, const obrstring& name, obrstring& out) {
  return ObrTaskPathUtil::GetFullPath(task.getTaskId(), name, out);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Automatic: the header decides the sub type, then a new act runs.

int ObrActDlPkgAuto::validatePkgInformation(unsigned, const ObrPkgInformation& info) {
  // Both additional-content kinds lead to the same sub type.
  QuvPyrkTaskSubType subType;
  switch (info.m_kind) {
    case ObrPkgInformation::kKindAdditionalContent:
    case ObrPkgInformation::kKindAdditionalContentData:
      subType = QUV_PYRK_TASK_SUB_TYPE_GAME_AC;
      break;
    case ObrPkgInformation::kKindPatch:
      subType = QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH;
      break;
    case ObrPkgInformation::kKindApplication:
      subType = QUV_PYRK_TASK_SUB_TYPE_GAME;
      break;
    default:
      // An unknown kind leaves the task's sub type untouched.
      return kObrErrNoAct;
  }
  m_task.setSubType(subType);
  // The sub type is stored on the task first, so the act run on retry is chosen by it.
  return kObrActRetry;
}

int ObrActDlPkgAuto::preInstall(const obrstring&, const obrstring&) {
  // This act only picks a sub type, so install, postInstall and getOutputPath all refuse with
  // kObrErrNotSupported.
  return kObrErrNotSupported;
}

int ObrActDlPkgAuto::postInstall(const obrstring&, const obrstring&) {
  return kObrErrNotSupported;
}

int ObrActDlPkgAuto::getOutputPath(obrstring&) {
  return kObrErrNotSupported;
}

// ---------------------------------------------------------------------------------------------
// Game.

int ObrActDlPkgGame::validatePkgInformation(unsigned, const ObrPkgInformation& info) {
  if (info.m_kind != ObrPkgInformation::kKindApplication) return kObrErrNotSupported;
  // A first table that is present but has size zero is refused; a package with no first table
  // passes.
  if (info.m_tesvinFirst.m_present && info.m_tesvinFirst.m_size == 0) return kObrErrNotSupported;
  return 0;
}

int ObrActDlPkgGame::onPkgInformationFixed(unsigned item, const ObrPkgInformation& info) {
  {
    // Both values go through one transaction, and a failed set skips the commit, so neither is
    // committed unless both are.
    ObrParamTransaction tx(m_task.getTaskId());
    if (int rc = tx.open(); rc < 0) return rc;
    int rc = 0;
    // A zero prepromote size writes nothing for this item.
    if (info.m_prepromoteSize != 0) {
      rc = tx.set(ObrParamItemPrepromoteThreshold(item),
                  (unsigned long long)info.m_prepromoteSize);
    }
    const ObrPkgTesvinInformation& t = info.m_tesvinFirst;
    // The stored start is the end of the first table, e.g. offset 4096 and size 512 give 4608; a
    // table ending at 0 writes nothing.
    if (rc == 0 && t.m_present && t.m_offset + t.m_size != 0) {
      rc = tx.set(ObrParamItemTesvinStart(item), (unsigned long long)(t.m_offset + t.m_size));
    }
    if (rc == 0) rc = tx.commit();
    if (rc < 0) return rc;
  }
  // The transaction's scope has closed by here, before the data source is read.
  int source = 0;
  if (int rc = getDataSource(source); rc < 0) return rc;
  if (source == kSourceNetwork) RequestPatchCheck(info.m_contentId.str());
  return 0;
}

int ObrActDlPkgGame::preInstall(const obrstring&, const obrstring& path) {
  ObrPkgInformation info;
  // The header, the table and the bitmap are all required before the scenario value is read, so a
  // failure among them fails preInstall whatever that value is.
  if (int rc = ReadHeader(path, cancelObject(), info); rc < 0) return rc;
  ObrTesvinChunkResolver resolver;
  if (int rc = LoadTable(path, cancelObject(), info.m_tesvinFirst, resolver); rc < 0) return rc;
  obrstring bitmapPath;
  if (int rc = ObrTaskPathUtil::ChangeExtensionForTesvinBitmap(path, bitmapPath); rc < 0) {
    return rc;
  }
  ObrTesvinBitmap bitmap;
  if (int rc = bitmap.open(bitmapPath.c_str()); rc < 0) return rc;
  int noScenario = 0;
  if (int rc = getValue(kObrParamNoScenarioId, noScenario); rc < 0) return rc;
  if (noScenario != kNoScenario) return 0;

  // An empty table cannot be mapped to loci and fails the install.
  const unsigned count = resolver.getChunkCount();
  if (count == 0) return kObrErrNoChunkTable;
  // Every chunk starts as not downloaded and is raised only when all of its mchunks are in the
  // bitmap; a chunk with no mchunks counts as installed. E.g. three chunks where one block of
  // chunk 1 is missing give {LOCAL_FAST, NOT_DOWNLOADED, LOCAL_FAST}.
  obrvector<int8_t> loci(count, OBR_TESVIN_LOCUS_NOT_DOWNLOADED);
  obrvector<ObrTesvinMchunk> mchunks, inner;
  for (const ObrTesvinChunk& chunk : resolver.getChunkList()) {
    mchunks.clear();
    if (int rc = resolver.getMchunkList(chunk.id, mchunks); rc < 0) return rc;
    bool installed = true;
    for (const ObrTesvinMchunk& m : mchunks) {
      if (!bitmap.isBlockInstalled(m.offset, m.length, nullptr)) {
        installed = false;
        break;
      }
    }
    if (!installed) continue;
    if (resolver.IsNested()) {
      inner.clear();
      if (int rc = resolver.getInnerMchunkList(chunk.id, inner); rc < 0) return rc;
    }
    std::printf("chunk #%u enable\n", unsigned(chunk.id));
    // An id at or past the count is left out, so the write stays inside the vector.
    if (chunk.id < count) loci[chunk.id] = OBR_TESVIN_LOCUS_LOCAL_FAST;
  }
  // The whole vector replaces kObrParamInstalledLoci; a positive result folds to 0.
  int rc = setValue(kObrParamInstalledLoci, loci);
  return rc < 0 ? rc : 0;
}

int ObrActDlPkgGame::postInstall(const obrstring& titleId, const obrstring& path) {
  obrstring bitmapPath, folder, name, target;
  // The bitmap sits next to the package under a changed extension and is copied into the title's
  // app folder under the same file name.
  if (int rc = ObrTaskPathUtil::ChangeExtensionForTesvinBitmap(path, bitmapPath); rc < 0) {
    return rc;
  }
  if (int rc = ObrTaskPathUtil::GetAppDirectoryName(titleId, folder); rc < 0) return rc;
  if (int rc = ObrTaskPathUtil::GetFileName(bitmapPath, name); rc < 0) return rc;
  if (int rc = ObrTaskPathUtil::CombinePath(folder, name, target); rc < 0) return rc;
  // The target's folder is checked before the copy that needs it.
  if (int rc = checkFolderOf(target); rc < 0) return rc;
  if (int rc = ObrFileUT::copy(bitmapPath.c_str(), target.c_str(), false); rc < 0) return rc;
  // Without a task manager the copy still counts as success; otherwise a Tesvin task is created
  // for this task's id.
  if (ObrTaskManager* manager = ObrTaskManager::getInstance()) {
    manager->createTesvinTask(m_task.getTaskId());
  }
  return 0;
}

int ObrActDlPkgGame::getOutputPath(obrstring& out) {
  return TaskFile(m_task, ObrTaskPathUtil::GetAppPkgFileName(), out);
}

// ---------------------------------------------------------------------------------------------
// Add-on content.

int ObrActDlPkgGameAc::validatePkgInformation(unsigned, const ObrPkgInformation& info) {
  // Both kinds that Auto maps to GAME_AC are accepted here.
  if (info.m_kind != ObrPkgInformation::kKindAdditionalContent &&
      info.m_kind != ObrPkgInformation::kKindAdditionalContentData) {
    return kObrErrNotSupported;
  }
  return 0;
}

bool ObrActDlPkgGameAc::canInstall(const obrstring&, const obrstring&) {
  obrstring contentId;
  // A missing content id, or a failed check, means no install.
  if (getValue(kObrParamContentId, contentId) < 0) return false;
  bool can = false;
  // True only when the check succeeds and reports that the content can be installed.
  return ObrPkgInstaller::CanInstallGameAc(contentId, can) >= 0 && can;
}

int ObrActDlPkgGameAc::getOutputPath(obrstring& out) {
  return TaskFile(m_task, ObrTaskPathUtil::GetGameAcPkgFileName(), out);
}

// ---------------------------------------------------------------------------------------------
// Game patch.

int ObrActDlPkgGamePatch::validatePkgInformation(unsigned, const ObrPkgInformation& info) {
  return info.m_kind == ObrPkgInformation::kKindPatch ? 0 : kObrErrNotSupported;
}

bool ObrActDlPkgGamePatch::canInstall(const obrstring& titleId, const obrstring&) {
  bool running = false;
  // A failed running check counts as not running, so the install may go ahead.
  return ObrAppUT::IsApplicationRunning(titleId, running) < 0 || !running;
}

int ObrActDlPkgGamePatch::preInstall(const obrstring& titleId, const obrstring& path) {
  bool installed = false;
  if (int rc = ObrAppUT::IsApplicationInstalled(titleId, installed); rc < 0) return rc;
  // A title that is not installed ends the act quietly, before launching is prohibited.
  if (!installed) return kObrActStopQuietly;
  // Launch stays prohibited after a successful stage until postInstall or a failed install allows
  // it again.
  if (int rc = ObrPkgInstaller::ProhibitLaunchOfApplication(titleId); rc < 0) return rc;
  int rc = stage(titleId, path);
  // The title may be launched again whenever the staging did not finish.
  if (rc < 0) ObrPkgInstaller::AllowLaunchOfApplication(titleId);
  return rc;
}

int ObrActDlPkgGamePatch::stage(const obrstring& titleId, const obrstring& path) {
  obrstring appFolder, installedPath;
  if (int rc = ObrTaskPathUtil::GetAppDirectoryName(titleId, appFolder); rc < 0) return rc;
  if (int rc = ObrTaskPathUtil::CombinePath(appFolder, ObrTaskPathUtil::GetAppPkgFileName(),
                                            installedPath);
      rc < 0) {
    return rc;
  }
  ObrPkgInformation patchInfo, appInfo;
  if (int rc = ReadHeader(path, cancelObject(), patchInfo); rc < 0) return rc;
  if (int rc = ReadHeader(installedPath, cancelObject(), appInfo); rc < 0) return rc;
  // Patch and installed application must agree on this header word, or the act has nothing to do.
  if (patchInfo.m_headerWord400 != appInfo.m_headerWord400) return kObrErrNoAct;
  ObrTesvinChunkResolver first, second;
  // Both tables are read from the patch file, and both must be present.
  if (int rc = LoadTable(path, cancelObject(), patchInfo.m_tesvinFirst, first); rc < 0) return rc;
  if (int rc = LoadTable(path, cancelObject(), patchInfo.m_tesvinSecond, second); rc < 0) {
    return rc;
  }

  obrstring patchFolder;
  if (int rc = ObrTaskPathUtil::GetPatchDirectoryName(titleId, patchFolder); rc < 0) return rc;
  // Made when missing, and in any case the daemon's own with every folder on its way.
  if (int rc = ObrFileUT::CreateDirectory(patchFolder.c_str()); rc < 0) return rc;
  obrstring bitmapPath, bitmapTarget, patchTarget;
  if (int rc = ObrTaskPathUtil::ChangeExtensionForTesvinBitmap(path, bitmapPath); rc < 0) {
    return rc;
  }
  if (int rc = ObrTaskPathUtil::ChangeDirectoryName(bitmapPath, patchFolder, bitmapTarget);
      rc < 0) {
    return rc;
  }
  if (int rc = ObrTaskPathUtil::ChangeDirectoryName(path, patchFolder, patchTarget); rc < 0) {
    return rc;
  }
  bitmapTarget += kBitmapCopySuffix;
  patchTarget += kBitmapCopySuffix;
  // The bitmap is copied, while the package itself is renamed away, so path no longer exists after
  // this step.
  if (int rc = ObrFileUT::copy(bitmapPath.c_str(), bitmapTarget.c_str(), true); rc < 0) return rc;
  if (int rc = ObrFileUT::rename(path.c_str(), patchTarget.c_str()); rc < 0) return rc;

  ObrTaskManager* manager = ObrTaskManager::getInstance();
  int tesvinTask = 0;
  // Without a Tesvin task for the title, the patch stays staged and success is returned, with no
  // loci written.
  if (!manager || manager->findTesvinTaskId(titleId.c_str(), tesvinTask) < 0) {
    std::printf("Tesvin task for %s not found.\n", titleId.c_str());
    return 0;
  }
  // The loci are sized by the second table; e.g. three chunks give three LOCAL_FAST entries,
  // written to the Tesvin task's parameters rather than this task's.
  const unsigned count = second.getChunkCount();
  if (count == 0) return kObrErrNoChunkTable;
  obrvector<int8_t> loci(count, OBR_TESVIN_LOCUS_LOCAL_FAST);
  ObrParamTransaction tx(tesvinTask);
  if (int rc = tx.open(); rc < 0) return rc;
  if (int rc = tx.set(kObrParamPatchLoci, loci.data(), unsigned(loci.size())); rc < 0) return rc;
  int rc = tx.commit();
  return rc < 0 ? rc : 0;
}

int ObrActDlPkgGamePatch::install(const obrstring& titleId, const obrstring&) {
  int rc = ObrPkgInstaller::ApplyPatch(titleId);
  if (rc >= 0) return 0;
  // No postInstall follows: the title may be launched again.
  ObrPkgInstaller::AllowLaunchOfApplication(titleId);
  return rc;
}

int ObrActDlPkgGamePatch::postInstall(const obrstring& titleId, const obrstring&) {
  // Ends the prohibition set in preInstall; a positive result folds to 0.
  int rc = ObrPkgInstaller::AllowLaunchOfApplication(titleId);
  return rc < 0 ? rc : 0;
}

int ObrActDlPkgGamePatch::getOutputPath(obrstring& out) {
  // Each variant names its own package file inside the task's folder.
  return TaskFile(m_task, ObrTaskPathUtil::GetGamePatchPkgFileName(), out);
}

// ---------------------------------------------------------------------------------------------
// Creation calls.

ObrAct* NewObrActDlPkgGame(ObrTask& task) {
  // Each creation call pairs a sub type's act with the given task; the caller receives the act as
  // an ObrAct pointer.
  return new ObrActDlPkgGame(task);
}
ObrAct* NewObrActDlPkgGameAc(ObrTask& task) {
  return new ObrActDlPkgGameAc(task);
}
ObrAct* NewObrActDlPkgGamePatch(ObrTask& task) {
  return new ObrActDlPkgGamePatch(task);
}
ObrAct* NewObrActDlPkgAuto(ObrTask& task) {
  return new ObrActDlPkgAuto(task);
}

}  // namespace obr
