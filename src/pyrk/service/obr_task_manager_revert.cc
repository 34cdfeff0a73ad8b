// The reverts of a title's progressive install: the install state rebuilt from the package's
// chunk table (as if only a scenario's initial chunks, or all its chunks, were installed) or from
// a status document, written as a new installed-block bitmap and then as the task's Tesvin keys.
//
// What a crash leaves: the bitmap is rewritten before the keys, and the keys change in one
// commit. A crash before the commit leaves the old keys (the task's act then finds blocks marked
// that its loci do not yet count, and skips them as installed) and a bitmap that opens (the
// bitmap module writes backup first); a crash after it leaves the new state whole.
#include <cstring>

#include "pyrk/acts/obr_tesvin_bitmap.h"
#include "pyrk/acts/obr_tesvin_chunk_resolver.h"
#include "pyrk/acts/obr_tesvin_state.h"
#include "pyrk/acts/obr_tesvin_status_xml_doc.h"
#include "pyrk/acts/obr_tesvin_ut.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_param_key.h"
#include "pyrk/base/obr_pkg_information.h"
#include "pyrk/base/obr_pkg_installer.h"
#include "pyrk/base/obr_qon_resolver.h"
#include "pyrk/base/obr_reader.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/quv_qon_drm_content.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk/tasks/obr_task_path_util.h"
#include "pyrk/tasks/obr_task_result.h"
#include "pyrk/tasks/obr_task_tesvin.h"

namespace obr {

namespace {

// Scenario types a selector names by its first two characters.
constexpr uint8_t kScenarioTypeSp = 1;
constexpr uint8_t kScenarioTypeMp = 2;

// How the target state is built.
struct Target {
  enum Kind { kInitial, kFull, kSnapshot };
  Kind kind;
  const char* argument;  // the scenario selector or the status document's path
  uint64_t languageMask;
};

int chooseScenario(const ObrTesvinChunkResolver& resolver, const char* selector, uint16_t& id) {
  if (std::strncmp(selector, "sp", 2) == 0)
    return resolver.getScenarioIdByType(kScenarioTypeSp, id);
  if (std::strncmp(selector, "mp", 2) == 0)
    return resolver.getScenarioIdByType(kScenarioTypeMp, id);
  return resolver.getDefaultScenarioId(id);
}

// Every pending to-do entry's chunk counts as installed at the entry's locus.
int markToDoInstalled(ObrTesvinState& state) {
  QuvTesvinToDo entry{};
  while (state.PeekToDo(entry)) {
    // A failed change would leave the entry pending for ever.
    if (int rc = state.setLocusValue(entry.chunkId, entry.locus); rc < 0) return rc;
  }
  return 0;
}

int buildScenarioState(const ObrTesvinChunkResolver& resolver, const Target& target,
                       ObrTesvinState& state) {
  uint16_t scenario = 0;
  if (int rc = chooseScenario(resolver, target.argument, scenario); rc < 0) return rc;
  obrvector<QuvTesvinToDo> todo;
  if (target.kind == Target::kInitial) {
    if (int rc = resolver.getScenarioForIniChunks(todo, scenario); rc < 0) return rc;
  } else {
    if (int rc = resolver.getScenario(todo, scenario); rc < 0) return rc;
  }
  if (int rc = state.setTodoList(todo); rc < 0) return rc;
  const uint64_t mask =
      target.kind == Target::kInitial ? ObrTesvinUT::getSystemLanguageBit() : target.languageMask;
  if (int rc = state.setLanguageMask(mask); rc < 0) return rc;
  if (int rc = state.assignChunkStatus(
          obrvector<int8_t>(state.getChunkCount(), OBR_TESVIN_LOCUS_NOT_DOWNLOADED));
      rc < 0) {
    return rc;
  }
  if (int rc = markToDoInstalled(state); rc < 0) return rc;
  if (target.kind == Target::kInitial) {
    todo.clear();
    if (int rc = resolver.getScenario(todo, scenario); rc < 0) return rc;
    return state.setTodoList(todo);
  }
  return state.setLanguageMask(ObrTesvinUT::getSystemLanguageBit());
}

int buildSnapshotState(const char* statusPath, ObrTesvinState& state) {
  const obrvector<ObrTesvinChunk> chunks = state.getRealChunkList();
  ObrTesvinStatusXmlDocHandler handler(chunks);
  ObrTesvinXmlParser parser;
  if (int rc = parser.parse(statusPath, handler); rc < 0) return rc;
  obrvector<QuvTesvinToDo> todo;
  obrvector<int8_t> loci;
  handler.getToDoList(todo);
  handler.getLoci(loci);
  if (int rc = state.setTodoList(todo); rc < 0) return rc;
  if (int rc = state.setLanguageMask(handler.getLanguageMask()); rc < 0) return rc;
  return state.assignChunkStatus(loci);
}

// A new bitmap beside the package with exactly the blocks of the chunks at locus 3.
int writeBitmap(const char* titleId, const obrstring& packagePath, const ObrPkgInformation& info,
                const ObrTesvinChunkResolver& resolver, const ObrTesvinState& state) {
  obrstring bitmapPath;
  if (int rc = ObrTaskPathUtil::ChangeExtensionForTesvinBitmap(packagePath, bitmapPath); rc < 0) {
    return rc;
  }
  ObrTesvinBitmap::CreateParam param;
  param.path = bitmapPath.c_str();
  std::strncpy(param.title_id, titleId, sizeof param.title_id - 1);
  param.block_size = ObrTesvinBitmapFormat::kBlockSize;
  param.package_size = info.m_packageSize;
  std::memcpy(param.digest, info.m_packageDigest, sizeof param.digest);
  if (int rc = ObrTesvinBitmap::Create(param); rc < 0) return rc;

  ObrTesvinBitmap bitmap;
  if (int rc = bitmap.open(bitmapPath.c_str()); rc < 0) return rc;
  const unsigned count = resolver.getChunkCount();
  for (unsigned id = 0; id < count; ++id) {
    if (state.getLocusValue(uint16_t(id)) != OBR_TESVIN_LOCUS_LOCAL_FAST) continue;
    obrvector<ObrTesvinMchunk> mchunks;
    if (int rc = resolver.getMchunkList(uint16_t(id), mchunks); rc < 0) return rc;
    for (const ObrTesvinMchunk& m : mchunks) {
      if (int rc = bitmap.enableBlock(m.offset, m.length); rc < 0) return rc;
    }
  }
  return bitmap.commit();
}

// The Tesvin keys of the rebuilt state, suspended, in one commit.
int storeKeys(int taskId, const ObrTesvinState& state) {
  ObrParamTransaction tx(taskId);
  if (int rc = tx.open(); rc < 0) return rc;
  const obrvector<int8_t> loci = state.getRealChunkStatus();
  const int suspended = 1;
  if (int rc = tx.set(kObrParamLanguageMask, state.getLanguageMask()); rc < 0) return rc;
  if (int rc = tx.set(kObrParamTesvinToDo, state.getRealToDoList()); rc < 0) return rc;
  if (int rc = tx.set(kObrParamChunkLoci, loci); rc < 0) return rc;
  if (int rc = tx.set(kObrParamInstalledLoci, loci); rc < 0) return rc;
  if (int rc = tx.set(kObrParamTesvinSuspended, suspended); rc < 0) return rc;
  return tx.commit();
}

// The steps between the suspension and the reset, on the task's database and package.
int rebuild(const char* titleId, int taskId, const Target& target) {
  obrstring packagePath;
  {
    ObrParamExtraction param(taskId);
    if (int rc = param.open(); rc < 0) return rc;
    if (int rc = param.get(ObrParamItemDestination(0), packagePath); rc < 0) return rc;
    // The scenario label is not used, but a database that cannot say whether it has one is
    // not one to rebuild.
    obrstring label;
    if (int rc = param.get(kObrParamScenarioId, label); rc < 0 && rc != kObrErrKeyAbsent) {
      return rc;
    }
  }
  ObrPkgInformation info;
  ObrTesvinChunkResolver resolver;
  {
    // The package lies in a folder its title's users can write: its open says why it cannot be
    // read (a link or a FIFO there is refused, never followed or waited on).
    ObrFileReader reader(nullptr);
    int rc = reader.open(packagePath.c_str(), 0);
    if (rc < 0) return rc;
    rc = ObrQonResolver::GetPkgInfo(reader, info);
    if (rc == kQuvQonDrmErrNoEntry || (rc == 0 && !info.m_tesvinFirst.m_present)) {
      return kObrErrNoChunkTable;
    }
    if (rc < 0) return rc;
    rc = resolver.Load(reader, info.m_tesvinFirst.m_offset, info.m_tesvinFirst.m_size);
    if (rc < 0) return rc;
  }
  if (resolver.getChunkCount() == 0) return kObrErrNoChunkTable;

  ObrTesvinState state;
  if (int rc = state.setChunkList(resolver.getChunkList()); rc < 0) return rc;
  int rc = target.kind == Target::kSnapshot ? buildSnapshotState(target.argument, state)
                                            : buildScenarioState(resolver, target, state);
  if (rc < 0) return rc;
  if (rc = writeBitmap(titleId, packagePath, info, resolver, state); rc < 0) return rc;
  return storeKeys(taskId, state);
}

int revert(const ObrTaskManager& manager, const char* titleId, const Target& target) {
  if (!titleId || !target.argument) return kTesvinErrInvalidArgument;
  int taskId = 0;
  if (int rc = manager.findTesvinTaskId(titleId, taskId); rc < 0) return rc;
  ObrTaskTesvin* task = nullptr;
  manager.findTesvinTask(taskId, task);

  const obrstring title(titleId);
  if (ObrPkgInstaller::ProhibitLaunchOfApplication(title) < 0) return kTesvinErrRefused;
  // Whether the task was running on before, so that a failed revert lets it go on.
  bool wasSuspended = false;
  const int suspendedRead =
      ObrParamExtraction::get(taskId, kObrParamTesvinSuspended, wasSuspended, false);
  if (task) task->Suspend();
  int rc = rebuild(titleId, taskId, target);
  if (task) {
    if (rc >= 0) {
      task->Reset();
    } else if (suspendedRead == 0 && !wasSuspended) {
      task->Resume();
    }
  }
  ObrPkgInstaller::AllowLaunchOfApplication(title);
  return rc < 0 ? rc : 0;
}

}  // namespace

int ObrTaskManager::tesvinRevertToInitialState(const char* titleId, const char* scenario) {
  return revert(*this, titleId, {Target::kInitial, scenario, 0});
}

int ObrTaskManager::tesvinRevertToFullState(const char* titleId, const char* scenario,
                                            uint64_t languageMask) {
  return revert(*this, titleId, {Target::kFull, scenario, languageMask});
}

int ObrTaskManager::tesvinRevertToSnapshot(const char* titleId, const char* statusPath) {
  return revert(*this, titleId, {Target::kSnapshot, statusPath, 0});
}

}  // namespace obr
