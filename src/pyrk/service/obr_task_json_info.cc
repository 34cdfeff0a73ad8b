// The JSON handlers of task information, progress records and notification events, and the
// queries of download and upload tasks.
#include <cstring>

#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_json_ut.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/service/obr_history_manager.h"
#include "pyrk/service/obr_task_json_facade.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk/tasks/obr_task.h"
#include "pyrk/tasks/obr_task_cnv.h"

namespace obr {
namespace {

using quv::Json::Value;

// The largest page of a query; a limit of 0 asks for it.
constexpr unsigned kQueryLimitMax = 128;
// Item kinds of a notification event.
constexpr int32_t kItemDownload = 1;
// Notification events of any other kind get no item type, setting target, title or icon path.
constexpr int32_t kItemUpload = 2;
// Task kinds of a progress request by content id.
constexpr uint32_t kTaskTypeDownload = 1;
// Only 1 and 3 are served; 2, 0 (also what an absent member reads as) and any other value give
// kObrErrInvalidArgument.
constexpr uint32_t kTaskTypeTesvin = 3;

// Builds the twelve progress members in a separate map and stores it as "data"; either step
// failing gives kJsonFull.
int AnswerProgress(ObrJsonMap& response, const QuvPyrkTaskProgress& progress) {
  ObrJsonMap out;
  if (!createResponse_getProgress(out, progress) || !JsonPutData(response, out)) return kJsonFull;
  return 0;
}

// A page of either side's queue as {"tasks": [{"task_id", "param"}, ...]}.
using QueryMember = int (ObrTaskManager::*)(unsigned, unsigned, QuvPyrkQueryTaskResult*, unsigned&,
                                            QuvPyrkTaskSubType, QuvPyrkTaskSortOrder,
                                            QuvPyrkTaskFilter) const;
// Shared by the download and upload queries; the member pointer picks the queue, and both get the
// same reading, paging and answer.
int Query(ObrTaskManager& manager, const Value& data, ObrJsonMap& response, QueryMember query) {
  unsigned offset = ObrJsonUT::ToUInteger32(data["offset"]);
  unsigned limit = ObrJsonUT::ToUInteger32(data["limit"]);
  auto subType = QuvPyrkTaskSubType(ObrJsonUT::ToUInteger32(data["sub_type"]));
  auto sortOrder = QuvPyrkTaskSortOrder(ObrJsonUT::ToUInteger32(data["sort_order"]));
  auto filter = QuvPyrkTaskFilter(ObrJsonUT::ToUInteger32(data["filter"]));
  // Checked before any allocation: a limit of 129 is rejected rather than cut to 128.
  if (limit > kQueryLimitMax) return kObrErrInvalidArgument;
  // At most 128 records are then allocated on the service heap.
  if (limit == 0) limit = kQueryLimitMax;
  auto* records =
      static_cast<QuvPyrkQueryTaskResult*>(ObrHeap::malloc(limit * sizeof(QuvPyrkQueryTaskResult)));
  if (records == nullptr) return kObrErrNoHeap;
  unsigned count = 0;
  // The manager writes up to limit records and sets count; a negative result skips the answer and
  // is returned with no "data".
  int result = (manager.*query)(offset, limit, records, count, subType, sortOrder, filter);
  if (result >= 0) {
    quv::Json::Array tasks;
    // One reservation for the whole page, so a failure shows before any element is added.
    bool ok = tasks.reserve(count);
    // The i < limit test keeps the loop inside the buffer even if count came back larger than the
    // page.
    for (unsigned i = 0; ok && i < count && i < limit; ++i) {
      Value* element = tasks.emplace_back(quv::Json::kObject);
      // The task id is sign-extended and then read as unsigned, so an id of -1 appears as
      // 18446744073709551615.
      ok = element != nullptr && element->getType() == quv::Json::kObject &&
           element->referObject()->reserve(2) &&
           JsonPutUnsigned(*element->referObject(), "param", records[i].param) &&
           JsonPutUnsigned(*element->referObject(), "task_id",
                           (unsigned long long)(long long)records[i].taskId);
    }
    ObrJsonMap out;
    // Any failed step, the array or the "data" object, reports kJsonFull, and the facade then
    // writes no response.
    if (!ok || !JsonPutObjectArray(out, "tasks", tasks) || !JsonPutData(response, out)) {
      result = kJsonFull;
    }
  }
  // Reached on every path after a successful allocation, whether the query succeeded or not.
  ObrHeap::free(records);
  return result;
}

}  // namespace

// The status word packs three fields: status 0x6D gives state 0x6D & 3 = 1, runstate (0x6D >> 2) &
// 7 = 3, and subtype (0x6D >> 5) & 0xF = 3.
bool createResponse_getProgress(ObrJsonMap& out, const QuvPyrkTaskProgress& p) {
  // In key order, so that each member is appended.
  constexpr unsigned kMembers = 12;
  // The reservation allows for members already present in out; a failed reservation gives false
  // before any member is added.
  return out.reserve(out.size() + kMembers) && JsonPut(out, "error_result", p.error_result) &&
         JsonPutUnsigned(out, "length", p.length) &&
         JsonPutUnsigned(out, "length_total", p.length_total) &&
         JsonPutUnsigned(out, "num_index", p.num_index) &&
         JsonPutUnsigned(out, "num_total", p.num_total) &&
         // The 32 bits as unsigned: no estimate (all bits set) reads 4294967295.
         JsonPut(out, "rest_sec", (long long)uint32_t(p.rest_sec)) &&
         JsonPut(out, "rest_sec_total", (long long)uint32_t(p.rest_sec_total)) &&
         JsonPut(out, "runstate", (p.status >> 2) & 0x7) && JsonPut(out, "state", p.status & 0x3) &&
         JsonPut(out, "subtype", (p.status >> 5) & 0xF) &&
         JsonPutUnsigned(out, "transferred", p.transferred) &&
         JsonPutUnsigned(out, "transferred_total", p.transferred_total);
}

// Also serves the upload progress id through the shared table row.
int registerJson_getProgress(ObrTaskManager& manager, const Value& data, ObrJsonMap& response) {
  QuvPyrkTaskProgress progress{};
  int result = manager.getProgress(ObrJsonUT::ToInteger32(data["task_id"]), progress);
  // A negative result adds no "data"; the facade still writes "code" with it.
  if (result < 0) return result;
  return AnswerProgress(response, progress);
}

int registerJson_queryTask(ObrTaskManager& manager, const Value& data, ObrJsonMap& response) {
  return Query(manager, data, response, &ObrTaskManager::downloadQueryTask);
}

int registerJson_queryUploadTask(ObrTaskManager& manager, const Value& data, ObrJsonMap& response) {
  return Query(manager, data, response, &ObrTaskManager::uploadQueryTask);
}

// The title and icon path are fixed-width fields, trimmed at their first zero byte.
int registerJson_getTaskInfo(ObrTaskManager& manager, const Value& data, ObrJsonMap& response) {
  QuvPyrkDownloadTaskInfo info{};
  int result = manager.getTaskInfo(ObrJsonUT::ToInteger32(data["task_id"]), info);
  if (result < 0) return result;
  ObrJsonMap out;
  if (!JsonPutText(out, "content_title", FieldText(info.title, sizeof(info.title))) ||
      !JsonPutText(out, "icon_path", FieldText(info.icon_path, sizeof(info.icon_path))) ||
      !JsonPutUnsigned(out, "registered_utc_tick", info.register_time) ||
      !JsonPutData(response, out)) {
    return kJsonFull;
  }
  return result;
}

// Every path after the allocation frees the record before returning.
int registerJson_getUploadTaskInfo(ObrTaskManager& manager, const Value& data,
                                   ObrJsonMap& response) {
  // The record is large for a stack: the service heap holds it.
  auto* info = static_cast<QuvPyrkUploadTaskInfo*>(ObrHeap::malloc(sizeof(QuvPyrkUploadTaskInfo)));
  if (info == nullptr) return kObrErrNoHeap;
  // Zeroing makes any field the manager leaves unfilled read as an empty text or 0.
  std::memset(info, 0, sizeof(*info));
  int result = manager.getTaskUploadInfo(ObrJsonUT::ToInteger32(data["task_id"]), *info);
  if (result >= 0) {
    ObrJsonMap out;
    if (!JsonPutText(out, "content_title", FieldText(info->title, sizeof(info->title))) ||
        !JsonPutText(out, "icon_path", FieldText(info->icon_path, sizeof(info->icon_path))) ||
        !JsonPutUnsigned(out, "registered_utc_tick", info->register_time) ||
        !JsonPutText(out, "uploaded_url", FieldText(info->text, sizeof(info->text))) ||
        !JsonPutUnsigned(out, "service_type", (unsigned long long)(long long)info->service_type) ||
        !JsonPutData(response, out)) {
      result = kJsonFull;
    }
  }
  ObrHeap::free(info);
  return result;
}

// The request's members are not read, yet Serve still rejects a request whose "data" is absent or
// null before reaching here.
int registerJson_isFullQueue(ObrTaskManager& manager, const Value&, ObrJsonMap& response) {
  ObrJsonMap out;
  if (!JsonPut(out, "is_full", manager.isFullTophQueue() ? 1 : 0) || !JsonPutData(response, out)) {
    return kJsonFull;
  }
  return 0;
}

// The task pointer is used only when the lookup reports success; otherwise the result is
// kObrErrNoSuchTask with no "data".
int registerJson_findTaskByContentId(ObrTaskManager& manager, const Value& data,
                                     ObrJsonMap& response) {
  ObrTask* task = nullptr;
  if (!manager.findDownloadTaskByContentId(
          JsonText(data, "content_id"),
          QuvPyrkTaskSubType(ObrJsonUT::ToUInteger32(data["sub_type"])), task)) {
    return kObrErrNoSuchTask;
  }
  ObrJsonMap out;
  if (!JsonPut(out, "task_id", task->getTaskId()) || !JsonPutData(response, out)) {
    return kJsonFull;
  }
  return 0;
}

// Returns the manager's own result, which may be positive, once the value is stored.
int registerJson_getTaskInfoValueInt(ObrTaskManager& manager, const Value& data,
                                     ObrJsonMap& response) {
  long long value = 0;
  int result = manager.getTaskInfoValueInt(
      ObrJsonUT::ToInteger32(data["task_id"]),
      QuvPyrkTaskInfoValueId(ObrJsonUT::ToUInteger32(data["value_id"])), value, 0);
  if (result < 0) return result;
  ObrJsonMap out;
  if (!JsonPut(out, "value", value) || !JsonPutData(response, out)) return kJsonFull;
  return result;
}

int registerJson_getTaskInfoValueString(ObrTaskManager& manager, const Value& data,
                                        ObrJsonMap& response) {
  // An empty value is still written as "value", as an empty text.
  obrstring value;
  int result = manager.getTaskInfoValueString(
      ObrJsonUT::ToInteger32(data["task_id"]),
      QuvPyrkTaskInfoValueId(ObrJsonUT::ToUInteger32(data["value_id"])), value, 0);
  if (result < 0) return result;
  ObrJsonMap out;
  if (!JsonPutText(out, "value", value.c_str()) || !JsonPutData(response, out)) return kJsonFull;
  return result;
}

int registerJson_getTaskParam(ObrTaskManager& manager, const Value& data, ObrJsonMap& response) {
  QuvPyrkTaskParam param{};
  int result = manager.getTaskParam(ObrJsonUT::ToInteger32(data["task_id"]), param);
  if (result < 0) return result;
  ObrJsonMap out;
  // The parameter record is stored as the single integer that cnvParam2Val packs it into.
  if (!JsonPutUnsigned(out, "param", ObrTaskParamCnv::cnvParam2Val(param)) ||
      !JsonPutData(response, out)) {
    return kJsonFull;
  }
  return result;
}

// The content id reads as the empty text when the member is absent or not a string.
int registerJson_getTaskProgressByContentId(ObrTaskManager& manager, const Value& data,
                                            ObrJsonMap& response) {
  const char* contentId = JsonText(data, "content_id");
  uint32_t type = ObrJsonUT::ToUInteger32(data["task_type"]);
  QuvPyrkTaskProgress progress{};
  int result;
  if (type == kTaskTypeDownload) {
    result = manager.getDownloadProgress(contentId, progress);
  } else if (type == kTaskTypeTesvin) {
    result = manager.getTesvinProgress(contentId, progress);
  } else {
    return kObrErrInvalidArgument;
  }
  if (result < 0) return result;
  return AnswerProgress(response, progress);
}

// Reads the static history queue and does not use the manager argument.
int registerJson_getNotificationEvent(ObrTaskManager&, const Value& data, ObrJsonMap& response) {
  // A negative limit, taken as unsigned, takes every queued event.
  auto limit = uint32_t(ObrJsonUT::ToInteger32(data["limit"]));
  obrvector<ObrHistoryEvent> events;
  // A negative result returns with no "data" and no items.
  int result = ObrHistoryManager::get_event(events, limit);
  if (result < 0) return result;
  quv::Json::Array items;
  // A failed reservation gives kJsonFull before any item is built.
  if (!items.reserve(events.size())) return kJsonFull;
  for (const ObrHistoryEvent& event : events) {
    // Each event gets one object; any failure while building it discards every item built so far.
    Value* element = items.emplace_back(quv::Json::kObject);
    if (element == nullptr || element->getType() != quv::Json::kObject) return kJsonFull;
    ObrJsonMap& item = *element->referObject();
    bool ok = true;
    // The task may be gone since the event was queued: what cannot be read is left out.
    if (event.itemKind == kItemUpload || event.itemKind == kItemDownload) {
      // The same text fills both "item_type" and "setting_target".
      const char* kind = event.itemKind == kItemUpload ? "UPLOAD" : "DOWNLOAD";
      ok = JsonPutText(item, "item_type", kind) && JsonPutText(item, "setting_target", kind);
      if (event.itemKind == kItemUpload) {
        // A fresh record is allocated for each upload event and freed before the next one; a
        // failed allocation ends the request with kObrErrNoHeap.
        auto* info =
            static_cast<QuvPyrkUploadTaskInfo*>(ObrHeap::malloc(sizeof(QuvPyrkUploadTaskInfo)));
        if (info == nullptr) return kObrErrNoHeap;
        std::memset(info, 0, sizeof(*info));
        // Only a result of exactly 0 counts as found; any other result leaves the title and icon
        // path out.
        if (ObrTaskManager::get_upload_info(event.taskId, *info) == 0) {
          ok = ok && JsonPutText(item, "title", FieldText(info->title, sizeof(info->title))) &&
               JsonPutText(item, "icon_path", FieldText(info->icon_path, sizeof(info->icon_path)));
        }
        ObrHeap::free(info);
      } else {
        QuvPyrkDownloadTaskInfo info{};
        if (ObrTaskManager::get_download_info(event.taskId, info) == 0) {
          ok = ok && JsonPutText(item, "title", FieldText(info.title, sizeof(info.title))) &&
               JsonPutText(item, "icon_path", FieldText(info.icon_path, sizeof(info.icon_path)));
        }
      }
    }
    // The title id is added only when the lookup returns 0 and the text is not empty.
    obrstring titleId;
    if (ObrTaskManager::get_task_info_value_string(event.taskId, QUV_PYRK_TASK_INFO_TITLE_ID,
                                                   titleId, 0) == 0 &&
        !titleId.empty()) {
      ok = ok && JsonPutText(item, "title_id", titleId.c_str());
    }
    QuvPyrkTaskProgress progress{};
    // Like the title and icon path, the error result is left out when the progress cannot be read.
    if (ObrTaskManager::get_progress(event.taskId, progress) == 0) {
      ok = ok && JsonPut(item, "error_result", progress.error_result);
    }
    QuvPyrkTaskParam param{};
    if (ObrTaskManager::get_task_param(event.taskId, param) == 0) {
      // Bits 4 to 7 of the packed parameter: a packed value of 0x35 gives sub_type 3.
      ok = ok && JsonPut(item, "sub_type", (ObrTaskParamCnv::cnvParam2Val(param) >> 4) & 0xF);
    }
    // A negative event type is reduced to its 32 bits and read as unsigned, so -1 appears as
    // 4294967295; these members are added whether or not the lookups above succeeded.
    ok = ok && JsonPut(item, "event_type", (long long)uint32_t(event.eventType)) &&
         JsonPut(item, "task_id", event.taskId) && JsonPut(item, "user_id", event.userId) &&
         JsonPutBool(item, "do_popup", event.popUp != 0) &&
         JsonPutBool(item, "read_flag", event.read != 0) &&
         JsonPutUnsigned(item, "utc_tick", event.tick);
    // Any failed member of this item gives kJsonFull, and the facade then writes no response.
    if (!ok) return kJsonFull;
  }
  ObrJsonMap out;
  // The items array is swapped into "data", which leaves items empty.
  if (!JsonPutObjectArray(out, "items", items) || !JsonPutData(response, out)) return kJsonFull;
  // Returns get_event's own result, which may be positive.
  return result;
}

}  // namespace obr
