// The JSON handlers of download and upload tasks: registrations, unregistrations, starts and
// stops, and the ids that the service does not support.
#include <cstring>

#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_json_ut.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/service/obr_task_json_facade.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk/tasks/obr_task_result.h"

namespace obr {
namespace {

using quv::Json::Value;

// Zeroed blocks of the service heap for the registration records, given back on every path.
class HeapBlock {
 public:
  // A size of 0 skips the allocation and leaves the block null; the memset runs only on a block
  // that was actually obtained, so every field the handler does not fill stays zero.
  explicit HeapBlock(size_t size) : m_block(size ? ObrHeap::malloc(unsigned(size)) : nullptr) {
    if (m_block != nullptr) std::memset(m_block, 0, size);
  }
  // Runs on every return path, including the early error returns after the allocation, so a
  // handler never has to free its records by hand.
  ~HeapBlock() { ObrHeap::free(m_block); }
  // A copy would share m_block, and both destructors would then free the same block.
  HeapBlock(const HeapBlock&) = delete;
  HeapBlock& operator=(const HeapBlock&) = delete;
  // No size check is made: T must fit the size given to the constructor, and a null block yields a
  // null T*.
  template <class T>
  T* as() const {
    return static_cast<T*>(m_block);
  }

 private:
  // Null when the requested size was 0 or the service heap could not supply it.
  void* m_block;
};

// A failure to write task_id or to attach the data map replaces the manager's result with
// kJsonFull; otherwise the manager's result is passed through, even when it is an error and
// task_id is still -1.
int AnswerTaskId(ObrJsonMap& response, int result, int taskId) {
  ObrJsonMap data;
  if (!JsonPut(data, "task_id", taskId) || !JsonPutData(response, data)) return kJsonFull;
  return result;
}

// The package registrations: a record of zeros filled from the members of the same names.
int RegisterPackage(const Value& data, ObrJsonMap& response,
                    int (ObrTaskManager::*operation)(const QuvPyrkDownloadParam&, int&),
                    ObrTaskManager& manager) {
  // Value-initialised, so members that are not read below stay zero.
  QuvPyrkDownloadParam record{};
  record.userId = ObrJsonUT::ToInteger32(data["user_id"]);
  record.entitlementType = ObrJsonUT::ToInteger32(data["entitlement_type"]);
  record.option = ObrJsonUT::ToInteger32(data["option"]);
  record.id = JsonText(data, "id");
  record.contentUrl = JsonText(data, "content_url");
  record.contentName = JsonText(data, "content_name");
  record.iconPath = JsonText(data, "icon_path");
  record.skuId = JsonText(data, "sku_id");
  // This is the one member whose JSON key ("tesvin_scenario_id") differs from the field name.
  record.scenarioId = JsonText(data, "tesvin_scenario_id");
  int taskId = -1;
  // The operation is chosen by the caller through a member pointer; taskId keeps -1 unless the
  // operation writes it.
  int result = (manager.*operation)(record, taskId);
  return AnswerTaskId(response, result, taskId);
}

}  // namespace

// Shares RegisterPackage with the two handlers below; only the manager operation differs.
int registerJson_registerTaskGame(ObrTaskManager& manager, const Value& data,
                                  ObrJsonMap& response) {
  return RegisterPackage(data, response, &ObrTaskManager::registerDownloadPkg, manager);
}

int registerJson_registerTaskByStorage(ObrTaskManager& manager, const Value& data,
                                       ObrJsonMap& response) {
  return RegisterPackage(data, response, &ObrTaskManager::registerCopyPkgFromStorage, manager);
}

int registerJson_registerTaskGameAc(ObrTaskManager& manager, const Value& data,
                                    ObrJsonMap& response) {
  return RegisterPackage(data, response, &ObrTaskManager::registerDownloadGameAc, manager);
}

// The heap check comes before the member check, so with no heap left the answer is kObrErrNoHeap
// even for a request that lacks its members.
int registerJson_registerTaskDak(ObrTaskManager& manager, const Value& data, ObrJsonMap& response) {
  HeapBlock block(sizeof(QuvPyrkDownloadDakParam));
  auto* record = block.as<QuvPyrkDownloadDakParam>();
  if (record == nullptr) return kObrErrNoHeap;
  // Only these three members are required; icon_path, title, option and items are read whether or
  // not they are present.
  if (!JsonPresent(data, "sub_type") || !JsonPresent(data, "source_type") ||
      !JsonPresent(data, "total_size")) {
    return kObrErrInvalidArgument;
  }
  record->subType = ObrJsonUT::ToUInteger32(data["sub_type"]);
  // Read as unsigned and then reinterpreted as signed, so a value above INT32_MAX becomes
  // negative.
  record->sourceType = int32_t(ObrJsonUT::ToUInteger32(data["source_type"]));
  record->totalSize = ObrJsonUT::ToUInteger64(data["total_size"]);
  record->iconPath = JsonText(data, "icon_path");
  record->title = JsonText(data, "title");
  record->option = uint32_t(ObrJsonUT::ToInteger32(data["option"]));
  const quv::Json::Array& list = data["items"].getArray();
  HeapBlock itemBlock(list.size() * sizeof(QuvPyrkDownloadItemParam));
  auto* items = itemBlock.as<QuvPyrkDownloadItemParam>();
  // An empty list gives a null block, which is accepted: items is null and itemCount is 0. Only a
  // non-empty list that cannot be allocated fails.
  if (!list.empty() && items == nullptr) return kObrErrNoHeap;
  for (size_t i = 0; i < list.size(); ++i) {
    const Value& element = list[i];
    // A single null element rejects the whole request; the items filled so far are freed with the
    // block and nothing is registered.
    if (element.getType() == quv::Json::kNull) return kObrErrInvalidArgument;
    items[i].source = JsonText(element, "url");
    items[i].destination = JsonText(element, "save_path");
    items[i].size = ObrJsonUT::ToUInteger64(element["size"]);
    items[i].version = ObrJsonUT::ToUInteger32(element["version"]);
    items[i].sdkVersion = ObrJsonUT::ToUInteger32(element["sdk_version"]);
  }
  // The item array lives in itemBlock and is freed when the handler returns, so it is valid only
  // for the duration of the registerDak call.
  record->items = items;
  record->itemCount = uint32_t(list.size());
  int taskId = -1;
  int result = manager.registerDak(*record, taskId);
  return AnswerTaskId(response, result, taskId);
}

int registerJson_registerTaskGamePatch(ObrTaskManager& manager, const Value&,
                                       ObrJsonMap& response) {
  // Nothing is read: the registration refuses the empty record.
  QuvPyrkDownloadPatchParam record{};
  int taskId = -1;
  int result = manager.registerDownloadGamePatch(record, taskId);
  return AnswerTaskId(response, result, taskId);
}

// Same pattern as the DAK handler, but the required members differ: total_size is optional here
// and user_id is mandatory.
int registerJson_registerUpload(ObrTaskManager& manager, const Value& data, ObrJsonMap& response) {
  HeapBlock block(sizeof(QuvPyrkUploadParam));
  auto* record = block.as<QuvPyrkUploadParam>();
  if (record == nullptr) return kObrErrNoHeap;
  if (!JsonPresent(data, "sub_type") || !JsonPresent(data, "service_type") ||
      !JsonPresent(data, "user_id")) {
    return kObrErrInvalidArgument;
  }
  record->subType = ObrJsonUT::ToUInteger32(data["sub_type"]);
  // Read as unsigned and cast to signed, in the same way as sourceType in the DAK handler.
  record->serviceType = int32_t(ObrJsonUT::ToUInteger32(data["service_type"]));
  record->userId = ObrJsonUT::ToInteger32(data["user_id"]);
  record->totalSize = ObrJsonUT::ToUInteger64(data["total_size"]);
  record->iconPath = JsonText(data, "icon_path");
  record->title = JsonText(data, "title");
  record->metadataPath = JsonText(data, "metadata_path");
  record->mimeType = JsonText(data, "mime_type");
  record->option = ObrJsonUT::ToInteger32(data["option"]);
  const quv::Json::Array& list = data["items"].getArray();
  HeapBlock itemBlock(list.size() * sizeof(QuvPyrkUploadItemParam));
  auto* items = itemBlock.as<QuvPyrkUploadItemParam>();
  if (!list.empty() && items == nullptr) return kObrErrNoHeap;
  for (size_t i = 0; i < list.size(); ++i) {
    const Value& element = list[i];
    if (element.getType() == quv::Json::kNull) return kObrErrInvalidArgument;
    items[i].path = JsonText(element, "path");
    items[i].size = ObrJsonUT::ToUInteger64(element["size"]);
  }
  // As with the DAK handler, items points into itemBlock and is valid only during registerUpload.
  record->items = items;
  record->itemCount = uint32_t(list.size());
  int taskId = -1;
  int result = manager.registerUpload(*record, taskId);
  return AnswerTaskId(response, result, taskId);
}

// task_id is converted without a presence check; the manager's result is the answer, and no
// response data is added.
int registerJson_unregisterDownloadTask(ObrTaskManager& manager, const Value& data, ObrJsonMap&) {
  return manager.unregisterDownloadTask(ObrJsonUT::ToInteger32(data["task_id"]));
}

// Passes null to the manager and reads nothing from the request.
int registerJson_unregisterDownloadTaskAll(ObrTaskManager& manager, const Value&, ObrJsonMap&) {
  return manager.unregisterAllDownloadTask(nullptr);
}

int registerJson_startDownloadTask(ObrTaskManager& manager, const Value& data, ObrJsonMap&) {
  return manager.startDownloadTask(ObrJsonUT::ToInteger32(data["task_id"]));
}

int registerJson_startTaskAll(ObrTaskManager& manager, const Value&, ObrJsonMap&) {
  return manager.startAllDownloadTask();
}

int registerJson_stopDownloadTask(ObrTaskManager& manager, const Value& data, ObrJsonMap&) {
  return manager.stopDownloadTask(ObrJsonUT::ToInteger32(data["task_id"]));
}

int registerJson_stopTaskAll(ObrTaskManager& manager, const Value&, ObrJsonMap&) {
  return manager.stopAllDownloadTask();
}

// No priority value is read: the only change available is setHighestPriority on the given task_id.
int registerJson_changeTaskPriority(ObrTaskManager& manager, const Value& data, ObrJsonMap&) {
  return manager.setHighestPriority(ObrJsonUT::ToInteger32(data["task_id"]));
}

int registerJson_unregisterUploadTask(ObrTaskManager& manager, const Value& data, ObrJsonMap&) {
  return manager.unregisterUploadTask(ObrJsonUT::ToInteger32(data["task_id"]));
}

int registerJson_unregisterUploadTaskAll(ObrTaskManager& manager, const Value& data, ObrJsonMap&) {
  // This one request answers a missing member in the progressive-install family.
  if (!JsonPresent(data, "user_id")) return kTesvinErrInvalidArgument;
  // The presence check above applies only here; the task-id handlers convert their key whatever
  // the request holds.
  return manager.unregisterAllUploadTask(ObrJsonUT::ToInteger32(data["user_id"]));
}

int registerJson_startUploadTask(ObrTaskManager& manager, const Value& data, ObrJsonMap&) {
  return manager.startUploadTask(ObrJsonUT::ToInteger32(data["task_id"]));
}

int registerJson_startUploadAll(ObrTaskManager& manager, const Value&, ObrJsonMap&) {
  return manager.startAllUploadTask();
}

int registerJson_stopUploadTask(ObrTaskManager& manager, const Value& data, ObrJsonMap&) {
  return manager.stopUploadTask(ObrJsonUT::ToInteger32(data["task_id"]));
}

int registerJson_stopUploadAll(ObrTaskManager& manager, const Value&, ObrJsonMap&) {
  return manager.stopAllUploadTask();
}

// The ids the service answers without doing anything.
int registerJson_registerTaskMediaContent(ObrTaskManager&, const Value&, ObrJsonMap&) {
  // None of these touches the manager or the response; each answers kObrErrNotSupported whatever
  // the request contains.
  return kObrErrNotSupported;
}
int registerJson_updateDlList(ObrTaskManager&, const Value&, ObrJsonMap&) {
  return kObrErrNotSupported;
}
int registerJson_registerEventCallback(ObrTaskManager&, const Value&, ObrJsonMap&) {
  return kObrErrNotSupported;
}
int registerJson_unregisterEventCallback(ObrTaskManager&, const Value&, ObrJsonMap&) {
  return kObrErrNotSupported;
}
int registerJson_queryTaskBySkuId(ObrTaskManager&, const Value&, ObrJsonMap&) {
  return kObrErrNotSupported;
}
int registerJson_isUploadFullQueue(ObrTaskManager&, const Value&, ObrJsonMap&) {
  return kObrErrNotSupported;
}
int registerJson_registerUploadEventCallback(ObrTaskManager&, const Value&, ObrJsonMap&) {
  return kObrErrNotSupported;
}
int registerJson_unregisterUploadEventCallback(ObrTaskManager&, const Value&, ObrJsonMap&) {
  return kObrErrNotSupported;
}

}  // namespace obr
