/*
 * Dispatches one JSON request to a handler chosen by API id and appends the answer to the caller's
 * text. ObrTaskManager::register_json takes the service lock and reaches
 * ObrTaskJsonFacade::registerJson, which passes the request to Serve. Serve parses the text, finds
 * the row of kTable whose id matches, lets that handler fill a member map, adds the status members
 * and serializes the object. registerJson then converts the result for the progressive-install
 * ids. Handlers add members through the JsonPut* helpers, each false when the JSON heap runs out,
 * and trim fixed-width record fields with FieldText.
 */
#include "pyrk/service/obr_task_json_facade.h"

#include <cstring>
#include <utility>

#include "pyrk/base/obr_result.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk/tasks/obr_task_cnv.h"

namespace obr {

// Rows are searched in order and the first match wins, so a duplicated id would hide its later
// row. The upload progress id shares registerJson_getProgress with downloads. A new row needs
// kEntryCount raised: extra initializers do not compile, and missing ones would leave zeroed rows
// with a null handler.
const ObrTaskJsonFacade::Entry ObrTaskJsonFacade::kTable[kEntryCount] = {
    {QUV_PYRK_API_REGISTER_TASK_GAME, registerJson_registerTaskGame},
    {QUV_PYRK_API_REGISTER_TASK_MEDIA_CONTENT, registerJson_registerTaskMediaContent},
    {QUV_PYRK_API_REGISTER_TASK_DAK, registerJson_registerTaskDak},
    {QUV_PYRK_API_REGISTER_TASK_GAME_PATCH, registerJson_registerTaskGamePatch},
    {QUV_PYRK_API_UNREGISTER_DOWNLOAD_TASK, registerJson_unregisterDownloadTask},
    {QUV_PYRK_API_UNREGISTER_DOWNLOAD_TASK_ALL, registerJson_unregisterDownloadTaskAll},
    {QUV_PYRK_API_UPDATE_DL_LIST, registerJson_updateDlList},
    {QUV_PYRK_API_START_DOWNLOAD_TASK, registerJson_startDownloadTask},
    {QUV_PYRK_API_START_TASK_ALL, registerJson_startTaskAll},
    {QUV_PYRK_API_STOP_DOWNLOAD_TASK, registerJson_stopDownloadTask},
    {QUV_PYRK_API_STOP_TASK_ALL, registerJson_stopTaskAll},
    {QUV_PYRK_API_GET_PROGRESS, registerJson_getProgress},
    {QUV_PYRK_API_REGISTER_EVENT_CALLBACK, registerJson_registerEventCallback},
    {QUV_PYRK_API_UNREGISTER_EVENT_CALLBACK, registerJson_unregisterEventCallback},
    {QUV_PYRK_API_QUERY_TASK, registerJson_queryTask},
    {QUV_PYRK_API_QUERY_TASK_BY_SKU_ID, registerJson_queryTaskBySkuId},
    {QUV_PYRK_API_GET_TASK_INFO, registerJson_getTaskInfo},
    {QUV_PYRK_API_IS_FULL_QUEUE, registerJson_isFullQueue},
    {QUV_PYRK_API_CHANGE_TASK_PRIORITY, registerJson_changeTaskPriority},
    {QUV_PYRK_API_REGISTER_TASK_GAME_AC, registerJson_registerTaskGameAc},
    {QUV_PYRK_API_REGISTER_TASK_BY_STORAGE, registerJson_registerTaskByStorage},
    {QUV_PYRK_API_FIND_TASK_BY_CONTENT_ID, registerJson_findTaskByContentId},
    {QUV_PYRK_API_REGISTER_UPLOAD, registerJson_registerUpload},
    {QUV_PYRK_API_UNREGISTER_UPLOAD_TASK, registerJson_unregisterUploadTask},
    {QUV_PYRK_API_UNREGISTER_UPLOAD_TASK_ALL, registerJson_unregisterUploadTaskAll},
    {QUV_PYRK_API_START_UPLOAD_TASK, registerJson_startUploadTask},
    {QUV_PYRK_API_START_UPLOAD_ALL, registerJson_startUploadAll},
    {QUV_PYRK_API_STOP_UPLOAD_TASK, registerJson_stopUploadTask},
    {QUV_PYRK_API_STOP_UPLOAD_ALL, registerJson_stopUploadAll},
    {QUV_PYRK_API_QUERY_UPLOAD_TASK, registerJson_queryUploadTask},
    {QUV_PYRK_API_GET_UPLOAD_PROGRESS, registerJson_getProgress},
    {QUV_PYRK_API_GET_UPLOAD_TASK_INFO, registerJson_getUploadTaskInfo},
    {QUV_PYRK_API_IS_UPLOAD_FULL_QUEUE, registerJson_isUploadFullQueue},
    {QUV_PYRK_API_REGISTER_UPLOAD_EVENT_CALLBACK, registerJson_registerUploadEventCallback},
    {QUV_PYRK_API_UNREGISTER_UPLOAD_EVENT_CALLBACK, registerJson_unregisterUploadEventCallback},
    {QUV_PYRK_API_TESVIN_OPEN, registerJson_tesvinOpen},
    {QUV_PYRK_API_TESVIN_CLOSE, registerJson_tesvinClose},
    {QUV_PYRK_API_TESVIN_GET_LOCUS, registerJson_tesvinGetLocus},
    {QUV_PYRK_API_TESVIN_SET_TODO_LIST, registerJson_tesvinSetToDoList},
    {QUV_PYRK_API_TESVIN_GET_TODO_LIST, registerJson_tesvinGetToDoList},
    {QUV_PYRK_API_TESVIN_PREFETCH, registerJson_tesvinPrefetch},
    {QUV_PYRK_API_TESVIN_GET_ETA, registerJson_tesvinGetEta},
    {QUV_PYRK_API_TESVIN_SET_INSTALL_SPEED, registerJson_tesvinSetInstallSpeed},
    {QUV_PYRK_API_TESVIN_GET_INSTALL_SPEED, registerJson_tesvinGetInstallSpeed},
    {QUV_PYRK_API_TESVIN_SET_LANGUAGE_MASK, registerJson_tesvinSetLanguageMask},
    {QUV_PYRK_API_TESVIN_GET_LANGUAGE_MASK, registerJson_tesvinGetLanguageMask},
    {QUV_PYRK_API_TESVIN_REQUEST_NEXT_CHUNK, registerJson_tesvinRequestNextChunk},
    {QUV_PYRK_API_TESVIN_SNAPSHOT, registerJson_tesvinSnapshot},
    {QUV_PYRK_API_TESVIN_REVERT_TO_INITIAL_STATE, registerJson_tesvinRevertToInitialState},
    {QUV_PYRK_API_TESVIN_REVERT_TO_SNAPSHOT, registerJson_tesvinRevertToSnapshot},
    {QUV_PYRK_API_TESVIN_SUSPEND, registerJson_tesvinSuspend},
    {QUV_PYRK_API_TESVIN_RESUME, registerJson_tesvinResume},
    {QUV_PYRK_API_TESVIN_IS_PAUSED, registerJson_tesvinIsPaused},
    {QUV_PYRK_API_TESVIN_SNAPSHOT_BY_TITLE_ID, registerJson_tesvinSnapshotByTitleId},
    {QUV_PYRK_API_TESVIN_REVERT_TO_FULL_STATE, registerJson_tesvinRevertToFullState},
    {QUV_PYRK_API_TESVIN_GET_PROGRESS, registerJson_tesvinGetProgress},
    {QUV_PYRK_API_GET_TASK_INFO_VALUE_INT, registerJson_getTaskInfoValueInt},
    {QUV_PYRK_API_GET_TASK_INFO_VALUE_STRING, registerJson_getTaskInfoValueString},
    {QUV_PYRK_API_GET_TASK_PARAM, registerJson_getTaskParam},
    {QUV_PYRK_API_GET_TASK_PROGRESS_BY_CONTENT_ID, registerJson_getTaskProgressByContentId},
    {QUV_PYRK_API_GET_NOTIFICATION_EVENT, registerJson_getNotificationEvent},
};

// Selects the ids whose final result is converted in registerJson; the response's "code" member is
// not converted.
bool ObrTaskJsonFacade::isTesvinId(uint32_t apiId) {
  // 0x300 to 0x30B without 0x309, and 0x80000309, 0x8000030C to 0x80000313.
  if (apiId >= QUV_PYRK_API_TESVIN_OPEN && apiId <= QUV_PYRK_API_TESVIN_GET_LANGUAGE_MASK) {
    // The one id inside the first span that is not converted, so its result stays the service's
    // own code.
    return apiId != 0x309u;
  }
  // The next-chunk id lies outside the first span and is tested on its own; snapshot through
  // revert-to-full-state form a second span.
  return apiId == QUV_PYRK_API_TESVIN_REQUEST_NEXT_CHUNK ||
         (apiId >= QUV_PYRK_API_TESVIN_SNAPSHOT &&
          apiId <= QUV_PYRK_API_TESVIN_REVERT_TO_FULL_STATE);
}

// A linear scan of the 61 rows on every request; the table is small and constant.
ObrJsonHandler ObrTaskJsonFacade::findHandler(uint32_t apiId) {
  for (const Entry& entry : kTable) {
    if (entry.apiId == apiId) return entry.handler;
  }
  // Serve turns this into kObrErrNoHandler and still writes a response.
  return nullptr;
}

namespace {

// Steps up to the written response: the result, or a JSON library code when nothing was written.
int Serve(ObrTaskManager& manager, uint32_t apiId, const quv::Json::String& request,
          quv::Json::String& response) {
  // Collects the handler's "data" member and then the status members, in that order.
  ObrJsonMap members;
  int result;
  // An empty text is not parsed at all; it gets a response carrying kObrErrInvalidArgument.
  if (request.empty()) {
    result = kObrErrInvalidArgument;
  } else {
    quv::Json::Value parsed;
    // A parse failure returns the library's code before anything is written, so the response text
    // is unchanged.
    int rc = quv::Json::Parser::parse(parsed, request.data(), unsigned(request.size()));
    if (rc != quv::Json::kResultOk) return rc;
    // The member is read in place: the parsed tree outlives the handler.
    const quv::Json::Value& data = parsed["data"];
    // Covers an absent "data", an explicit null, and a top level that is not an object.
    if (data.getType() == quv::Json::kNull) {
      result = kObrErrNoData;
    } else {
      ObrJsonHandler handler = ObrTaskJsonFacade::findHandler(apiId);
      // A handler's negative result other than kJsonFull still reaches the response as its "code".
      result = handler != nullptr ? handler(manager, data, members) : kObrErrNoHandler;
      // The handler ran out of JSON heap, so whatever it put into members is dropped and no
      // response is written.
      if (result == kJsonFull) return result;
    }
  }
  // "code" carries the service's result before any conversion for the progressive-install ids;
  // "stat" and "reason" are fixed texts.
  if (!JsonPut(members, "code", result) || !JsonPutText(members, "stat", "stat") ||
      !JsonPutText(members, "reason", "reason")) {
    return kJsonFull;
  }
  // Creating the object can fail for want of JSON heap, which shows as a type other than object.
  quv::Json::Value object(quv::Json::kObject);
  if (object.getType() != quv::Json::kObject) return kJsonFull;
  // The swap moves the collected members into the object without copying them and leaves members
  // empty.
  object.referObject()->swap(members);
  // The writer appends in pieces: on failure the caller's text is restored.
  size_t before = response.size();
  int rc = object.serialize(response);
  if (rc < 0) {
    (void)response.resize(before);
    return rc;
  }
  // May be a handler's negative code even though a response was written.
  return result;
}

}  // namespace

// The caller already holds the service lock; register_json is the entry point that takes it.
int ObrTaskJsonFacade::registerJson(ObrTaskManager& manager, QuvPyrkApiId apiId,
                                    const quv::Json::String& request, quv::Json::String& response) {
  int result = Serve(manager, apiId, request, response);
  // Applies to every result, including library codes from parsing or writing and kJsonFull.
  if (isTesvinId(apiId)) result = ObrTaskErrorCnv::convertPyrkErrorToTesvinError(result);
  return result;
}

// Assigning through map[key] and converting the outcome to bool reports whether the JSON heap
// could hold the member.
bool JsonPut(ObrJsonMap& map, std::string_view key, long long value) {
  return map[key] = quv::Json::Value(value);
}

bool JsonPutUnsigned(ObrJsonMap& map, std::string_view key, unsigned long long value) {
  return map[key] = quv::Json::Value(value);
}

bool JsonPutBool(ObrJsonMap& map, std::string_view key, bool value) {
  return map[key] = quv::Json::Value(value);
}

// The string value is created empty and then filled; either step can fail on the JSON heap, and
// the value is then moved into the map.
bool JsonPutText(ObrJsonMap& map, std::string_view key, std::string_view text) {
  quv::Json::Value value(quv::Json::kString);
  quv::Json::String* s = value.referString();
  if (s == nullptr || !s->assign(text)) return false;
  return map[key] = std::move(value);
}

// Leaves data empty, because its members are swapped into the new object rather than copied.
bool JsonPutData(ObrJsonMap& response, ObrJsonMap& data) {
  quv::Json::Value value(quv::Json::kObject);
  if (value.getType() != quv::Json::kObject) return false;
  value.referObject()->swap(data);
  return response["data"] = std::move(value);
}

// Leaves elements empty, because the array is swapped into the value rather than copied.
bool JsonPutObjectArray(ObrJsonMap& map, std::string_view arrayKey, quv::Json::Array& elements) {
  quv::Json::Value value(quv::Json::kArray);
  if (value.getType() != quv::Json::kArray) return false;
  value.referArray()->swap(elements);
  return map[arrayKey] = std::move(value);
}

// Record fields need not end in a zero byte: for "AB\0xy" with width 5 this gives "AB", and with
// no zero byte it gives all 5 bytes.
std::string_view FieldText(const char* field, size_t width) {
  const void* end = std::memchr(field, 0, width);
  return std::string_view(field, end ? size_t(static_cast<const char*>(end) - field) : width);
}

// Takes the service lock around the whole request, so handlers can call the manager's members
// directly.
int ObrTaskManager::register_json(QuvPyrkApiId apiId, const quv::Json::String& request,
                                  quv::Json::String& response) {
  return locked([&](ObrTaskManager& m) { return m.registerJson(apiId, request, response); });
}

// Expects the lock to be held already; unlocked callers go through register_json.
int ObrTaskManager::registerJson(QuvPyrkApiId apiId, const quv::Json::String& request,
                                 quv::Json::String& response) {
  return ObrTaskJsonFacade::registerJson(*this, apiId, request, response);
}

}  // namespace obr
