// The JSON handlers of progressive installs: by handle (the Tesvin task's id, "task_id") and by
// title ("title_id"); the progress of a chunk list is among the information handlers.
#include "platform/log.h"
#include "pyrk/base/obr_app_ut.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_json_ut.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/service/obr_task_json_facade.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk/tasks/obr_task_result.h"

namespace obr {
namespace {

using quv::Json::Value;

// Room for n entries of the size in the service heap, asked for before a list is sized: the
// service's containers end the process when the heap runs out, a request must not.
bool HeapHasRoom(size_t n, size_t size) {
  // An empty list needs no heap, so a zero count returns true before any division or allocation
  // happens.
  if (n == 0) return true;
  // Dividing the heap size rather than multiplying n by size keeps the test from overflowing. For
  // example, with size 2 and a heap of 1000 bytes, n = 501 fails because 501 > 500.
  if (n > ObrHeap::getSize() / size) return false;
  void* probe = ObrHeap::malloc(unsigned(n * size));
  if (probe == nullptr) return false;
  // The probe is released at once, so the answer only says that a block this large could be had at
  // the time of the call.
  ObrHeap::free(probe);
  return true;
}

// Every handler that works by handle reads its task through this, as a 32-bit signed integer taken
// from "task_id".
int HandleOf(const Value& data) {
  return ObrJsonUT::ToInteger32(data["task_id"]);
}

// The chunk id list of "chunk_ids": each element's "chunk_id" cut to 16 bits (0 for an element
// without one); a null element stops the reading with nullCode, a list the service heap cannot
// hold with kTesvinErrNoMemory.
int ReadChunkIds(const Value& data, int nullCode, obrvector<uint16_t>& out) {
  const quv::Json::Array& list = data["chunk_ids"].getArray();
  if (!HeapHasRoom(list.size(), sizeof(uint16_t))) return kTesvinErrNoMemory;
  // The list is sized before the loop. When a null element stops the loop early, it returns with
  // the list part filled, and each caller returns that code without reading the list.
  out.resize(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    // Callers choose this code: tesvinGetLocus passes kTesvinErrInvalidArgument, while Prefetch,
    // GetEta and GetProgress pass kTesvinErrFailed.
    if (list[i].getType() == quv::Json::kNull) return nullCode;
    out[i] = ObrJsonUT::ToUInteger16(list[i]["chunk_id"]);
  }
  return 0;
}

}  // namespace

int registerJson_tesvinOpen(ObrTaskManager& manager, const Value&, ObrJsonMap& response) {
  obrstring contentId;
  // A failure to read the launched content id is returned as it stands, and no task is opened.
  int rc = ObrAppUT::GetApplicationLaunchedContentId(contentId);
  if (rc < 0) return rc;
  platform::Printf("Launched Tesvin : CONTENT_ID = [%s]\n", contentId.c_str());
  // An empty content id is replaced by kTesvinDummyContentId, so an open still reaches the manager
  // when no content id comes back.
  if (contentId.empty()) {
    contentId = kTesvinDummyContentId;
    platform::Printf("Host Emulation : CONTENT_ID = [%s]\n", contentId.c_str());
  }
  // This stays -1 unless tesvinOpen writes a handle into it.
  int handle = -1;
  int result = manager.tesvinOpen(handle, contentId.c_str());
  if (result < 0) return result;
  ObrJsonMap out;
  // The handle goes out as "task_id", the same key that HandleOf reads back on every later
  // request.
  if (!JsonPutUnsigned(out, "task_id", (unsigned long long)(long long)handle) ||
      !JsonPutData(response, out)) {
    return kJsonFull;
  }
  // The manager's own non-negative result is returned, not a plain zero.
  return result;
}

int registerJson_tesvinClose(ObrTaskManager& manager, const Value& data, ObrJsonMap&) {
  return manager.tesvinClose(HandleOf(data));
}

int registerJson_tesvinGetLocus(ObrTaskManager& manager, const Value& data, ObrJsonMap& response) {
  obrvector<uint16_t> chunkIds;
  int rc = ReadChunkIds(data, kTesvinErrInvalidArgument, chunkIds);
  if (rc < 0) return rc;
  obrvector<int8_t> loci;
  int result = manager.tesvinGetLocus(HandleOf(data), chunkIds, loci);
  if (result < 0) return result;
  quv::Json::Array list;
  // Room for all loci is asked for in one step before the loop. Each emplace_back is still
  // checked, and any failure gives kJsonFull.
  if (!list.reserve(loci.size())) return kJsonFull;
  for (int8_t locus : loci) {
    Value* element = list.emplace_back(quv::Json::kObject);
    if (element == nullptr || element->getType() != quv::Json::kObject ||
        !JsonPutUnsigned(*element->referObject(), "locus", (unsigned long long)(long long)locus)) {
      return kJsonFull;
    }
  }
  ObrJsonMap out;
  if (!JsonPutObjectArray(out, "locuses", list) || !JsonPutData(response, out)) return kJsonFull;
  return result;
}

int registerJson_tesvinSetToDoList(ObrTaskManager& manager, const Value& data, ObrJsonMap&) {
  const quv::Json::Array& list = data["todos"].getArray();
  // Heap room is checked before the vector is built, as in ReadChunkIds, because the vector's
  // allocation cannot report failure.
  if (!HeapHasRoom(list.size(), sizeof(QuvTesvinToDo))) return kTesvinErrNoMemory;
  obrvector<QuvTesvinToDo> todo(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].getType() == quv::Json::kNull) return kTesvinErrInvalidArgument;
    // The low 32 bits: chunk id, locus, the fourth byte.
    auto entry = uint32_t(ObrJsonUT::ToUInteger64(list[i]["todo"]));
    todo[i].chunkId = uint16_t(entry);
    // The byte passes through uint8_t first, so 0xFF reads as the locus -1.
    todo[i].locus = int8_t(uint8_t(entry >> 16));
    todo[i].pad = uint8_t(entry >> 24);
  }
  return manager.tesvinSetToDoList(HandleOf(data), todo);
}

int registerJson_tesvinGetToDoList(ObrTaskManager& manager, const Value& data,
                                   ObrJsonMap& response) {
  obrvector<QuvTesvinToDo> todo;
  int result = manager.tesvinGetToDoList(HandleOf(data), todo,
                                         ObrJsonUT::ToUInteger32(data["num_of_entries"]));
  if (result < 0) return result;
  quv::Json::Array list;
  if (!list.reserve(todo.size())) return kJsonFull;
  for (const QuvTesvinToDo& entry : todo) {
    uint32_t word =
        uint32_t(entry.chunkId) | uint32_t(uint8_t(entry.locus)) << 16 | uint32_t(entry.pad) << 24;
    Value* element = list.emplace_back(quv::Json::kObject);
    if (element == nullptr || element->getType() != quv::Json::kObject ||
        !JsonPut(*element->referObject(), "todo", (long long)word)) {
      return kJsonFull;
    }
  }
  ObrJsonMap out;
  if (!JsonPutObjectArray(out, "todos", list) ||
      !JsonPutUnsigned(out, "num_of_entries", todo.size()) || !JsonPutData(response, out)) {
    return kJsonFull;
  }
  return result;
}

int registerJson_tesvinPrefetch(ObrTaskManager& manager, const Value& data, ObrJsonMap&) {
  obrvector<uint16_t> chunkIds;
  int rc = ReadChunkIds(data, kTesvinErrFailed, chunkIds);
  if (rc < 0) return rc;
  return manager.tesvinPrefetch(HandleOf(data), chunkIds,
                                ObrJsonUT::ToInteger8(data["minimum_locus"]));
}

int registerJson_tesvinGetEta(ObrTaskManager& manager, const Value& data, ObrJsonMap& response) {
  obrvector<uint16_t> chunkIds;
  int rc = ReadChunkIds(data, kTesvinErrFailed, chunkIds);
  if (rc < 0) return rc;
  long long seconds = 0;
  // The estimate comes back in seconds for the chunk ids that were read.
  int result = manager.tesvinGetEta(HandleOf(data), chunkIds, seconds);
  if (result < 0) return result;
  ObrJsonMap out;
  if (!JsonPutUnsigned(out, "eta", (unsigned long long)seconds) || !JsonPutData(response, out)) {
    return kJsonFull;
  }
  return result;
}

int registerJson_tesvinSetInstallSpeed(ObrTaskManager& manager, const Value& data, ObrJsonMap&) {
  return manager.tesvinSetInstallSpeed(HandleOf(data),
                                       ObrJsonUT::ToInteger32(data["install_speed"]));
}

int registerJson_tesvinGetInstallSpeed(ObrTaskManager& manager, const Value& data,
                                       ObrJsonMap& response) {
  int speed = 0;
  int result = manager.tesvinGetInstallSpeed(HandleOf(data), speed);
  if (result < 0) return result;
  ObrJsonMap out;
  if (!JsonPutUnsigned(out, "install_speed", (unsigned long long)(long long)speed) ||
      !JsonPutData(response, out)) {
    return kJsonFull;
  }
  return result;
}

int registerJson_tesvinSetLanguageMask(ObrTaskManager& manager, const Value& data, ObrJsonMap&) {
  return manager.tesvinSetLanguageMask(HandleOf(data),
                                       ObrJsonUT::ToUInteger64(data["language_mask"]));
}

int registerJson_tesvinGetLanguageMask(ObrTaskManager& manager, const Value& data,
                                       ObrJsonMap& response) {
  unsigned long long mask = 0;
  int result = manager.tesvinGetLanguageMask(HandleOf(data), mask);
  if (result < 0) return result;
  ObrJsonMap out;
  if (!JsonPutUnsigned(out, "language_mask", mask) || !JsonPutData(response, out)) {
    return kJsonFull;
  }
  return result;
}

int registerJson_tesvinRequestNextChunk(ObrTaskManager& manager, const Value& data, ObrJsonMap&) {
  // The reply carries only the return code, and the manager gets null as its second argument.
  return manager.tesvinRequestNextChunk(HandleOf(data), nullptr);
}

int registerJson_tesvinSnapshot(ObrTaskManager& manager, const Value& data, ObrJsonMap&) {
  // This goes by handle. tesvinSnapshotByTitleId calls the same manager name with a title id
  // instead.
  return manager.tesvinSnapshot(HandleOf(data), JsonText(data, "filename"));
}

int registerJson_tesvinRevertToInitialState(ObrTaskManager& manager, const Value& data,
                                            ObrJsonMap&) {
  // Handlers from here on find the task by "title_id" rather than by handle.
  return manager.tesvinRevertToInitialState(JsonText(data, "title_id"),
                                            JsonText(data, "scenario_type"));
}

int registerJson_tesvinRevertToSnapshot(ObrTaskManager& manager, const Value& data, ObrJsonMap&) {
  return manager.tesvinRevertToSnapshot(JsonText(data, "title_id"), JsonText(data, "filename"));
}

int registerJson_tesvinSuspend(ObrTaskManager& manager, const Value& data, ObrJsonMap&) {
  return manager.tesvinSuspend(JsonText(data, "title_id"));
}

int registerJson_tesvinResume(ObrTaskManager& manager, const Value& data, ObrJsonMap&) {
  return manager.tesvinResume(JsonText(data, "title_id"));
}

int registerJson_tesvinIsPaused(ObrTaskManager& manager, const Value& data, ObrJsonMap& response) {
  bool paused = false;
  // The manager's suspended flag is reported to the caller under the key "is_paused".
  int result = manager.tesvinIsSuspended(JsonText(data, "title_id"), paused);
  if (result < 0) return result;
  ObrJsonMap out;
  if (!JsonPutBool(out, "is_paused", paused) || !JsonPutData(response, out)) return kJsonFull;
  return result;
}

int registerJson_tesvinSnapshotByTitleId(ObrTaskManager& manager, const Value& data, ObrJsonMap&) {
  return manager.tesvinSnapshot(JsonText(data, "title_id"), JsonText(data, "filename"));
}

int registerJson_tesvinRevertToFullState(ObrTaskManager& manager, const Value& data, ObrJsonMap&) {
  return manager.tesvinRevertToFullState(JsonText(data, "title_id"),
                                         JsonText(data, "scenario_type"),
                                         ObrJsonUT::ToUInteger64(data["language_mask"]));
}

int registerJson_tesvinGetProgress(ObrTaskManager& manager, const Value& data,
                                   ObrJsonMap& response) {
  obrvector<uint16_t> chunkIds;
  int rc = ReadChunkIds(data, kTesvinErrFailed, chunkIds);
  if (rc < 0) return rc;
  // Zero-initialised, so both fields are defined before the manager fills them.
  QuvTesvinProgress progress{};
  int result = manager.tesvinGetProgress(HandleOf(data), chunkIds, progress);
  if (result < 0) return result;
  ObrJsonMap out;
  // Both sizes are passed through as they are, and no ratio is computed here.
  if (!JsonPutUnsigned(out, "progress_size", progress.progressSize) ||
      !JsonPutUnsigned(out, "total_size", progress.totalSize) || !JsonPutData(response, out)) {
    return kJsonFull;
  }
  return result;
}

}  // namespace obr
