// The service's JSON requests: ObrTaskJsonFacade::registerJson serves one request, an API id and a
// request text in, a result code out and the response object appended to the caller's text. The
// request's arguments are the object in its member "data"; the handler of the id (a constant
// table, one row per id) reads them, calls one operation of the task manager and may put an
// object "data" into the response; the facade adds "code", "stat" and "reason" and writes it.
//
// Handler rules, for every registerJson_* below:
// - members are read without inserting anything: an absent member reads as null; a text that is
//   absent, null or of another type as the empty text; an integer through ObrJsonUT (an absent
//   member, a null, a boolean, a real number such as 5.0 or a string as 0); a list that is not an
//   array as an empty list;
// - answers go into a separate object stored under "data" of the response, nothing else;
// - the JSON heap running out while an answer is built gives kJsonFull, and the facade then
//   writes no response; the service heap running out gives kObrErrNoHeap (or the progressive-
//   install family's kTesvinErrNoMemory for its lists), never the end of the process.
//
// Threads: a request runs on its caller's thread under the service lock (the manager's
// register_json takes it), so the handlers call the manager's members; no JSON value outlives
// the request.
#pragma once

#include <cstdint>
#include <string_view>

#include "json/json.h"
#include "pyrk/service/quv_pyrk.h"

namespace obr {

class ObrTaskManager;

using ObrJsonMap = quv::Json::Object;
using ObrJsonHandler = int (*)(ObrTaskManager& manager, const quv::Json::Value& data,
                               ObrJsonMap& response);

// The JSON heap could not hold the answer: the library's own code for it.
inline constexpr int32_t kJsonFull = quv::Json::kResultNoMemory;

class ObrTaskJsonFacade {
 public:
  struct Entry {
    uint32_t apiId;
    ObrJsonHandler handler;
  };
  static constexpr unsigned kEntryCount = 61;

  // The request's result. The caller holds the service lock. An empty request text gives
  // kObrErrInvalidArgument, a "data" that is absent or null (or a top level that is no object)
  // kObrErrNoData, an id without a row kObrErrNoHandler, each with a response; a text that does
  // not parse, or a response that cannot be built or written for want of JSON heap, gives the
  // library's code and leaves the response text as it was. For the progressive-install ids
  // (isTesvinId) the result is then converted to the 0x80B2 family, while "code" in the response
  // keeps the service's code.
  static int registerJson(ObrTaskManager& manager, QuvPyrkApiId apiId,
                          const quv::Json::String& request, quv::Json::String& response);

  static bool isTesvinId(uint32_t apiId);
  // The id's handler; null when no row has it.
  static ObrJsonHandler findHandler(uint32_t apiId);
  static const Entry kTable[kEntryCount];
};

// Answer helpers: false when the JSON heap cannot hold the member.
bool JsonPut(ObrJsonMap& map, std::string_view key, long long value);
bool JsonPutUnsigned(ObrJsonMap& map, std::string_view key, unsigned long long value);
bool JsonPutBool(ObrJsonMap& map, std::string_view key, bool value);
bool JsonPutText(ObrJsonMap& map, std::string_view key, std::string_view text);
// The map moved into an object stored as "data" of the response.
bool JsonPutData(ObrJsonMap& response, ObrJsonMap& data);
// An array of one-member objects {key: value} as "key" of map; each value signed or unsigned.
bool JsonPutObjectArray(ObrJsonMap& map, std::string_view arrayKey, quv::Json::Array& elements);
// Request readings: the member's text (empty unless a string), its presence (not null).
inline const char* JsonText(const quv::Json::Value& data, const char* key) {
  return data[key].getString().c_str();
}
inline bool JsonPresent(const quv::Json::Value& data, const char* key) {
  return data[key].getType() != quv::Json::kNull;
}
// A text field of a fixed-width record, up to its first zero byte or its end.
std::string_view FieldText(const char* field, size_t width);

// The twelve members of a progress record; false when the JSON heap cannot hold them.
bool createResponse_getProgress(ObrJsonMap& out, const QuvPyrkTaskProgress& progress);

// Downloads and uploads.
int registerJson_registerTaskGame(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_registerTaskMediaContent(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_registerTaskDak(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_registerTaskGamePatch(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_unregisterDownloadTask(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_unregisterDownloadTaskAll(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_updateDlList(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_startDownloadTask(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_startTaskAll(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_stopDownloadTask(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_stopTaskAll(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_getProgress(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_registerEventCallback(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_unregisterEventCallback(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_queryTask(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_queryTaskBySkuId(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_getTaskInfo(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_isFullQueue(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_changeTaskPriority(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_registerTaskGameAc(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_registerTaskByStorage(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_findTaskByContentId(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_registerUpload(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_unregisterUploadTask(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_unregisterUploadTaskAll(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_startUploadTask(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_startUploadAll(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_stopUploadTask(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_stopUploadAll(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_queryUploadTask(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_getUploadTaskInfo(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_isUploadFullQueue(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_registerUploadEventCallback(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_unregisterUploadEventCallback(ObrTaskManager&, const quv::Json::Value&,
                                               ObrJsonMap&);

// Progressive installs, by handle ("task_id") or by title ("title_id").
int registerJson_tesvinOpen(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_tesvinClose(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_tesvinGetLocus(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_tesvinSetToDoList(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_tesvinGetToDoList(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_tesvinPrefetch(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_tesvinGetEta(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_tesvinSetInstallSpeed(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_tesvinGetInstallSpeed(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_tesvinSetLanguageMask(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_tesvinGetLanguageMask(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_tesvinRequestNextChunk(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_tesvinSnapshot(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_tesvinRevertToInitialState(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_tesvinRevertToSnapshot(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_tesvinSuspend(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_tesvinResume(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_tesvinIsPaused(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_tesvinSnapshotByTitleId(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_tesvinRevertToFullState(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);

// Task information, progress and notification events.
int registerJson_tesvinGetProgress(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_getTaskInfoValueInt(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_getTaskInfoValueString(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_getTaskParam(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_getTaskProgressByContentId(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);
int registerJson_getNotificationEvent(ObrTaskManager&, const quv::Json::Value&, ObrJsonMap&);

// The dummy content id that an open uses in place of an empty launched content id.
inline constexpr const char* kTesvinDummyContentId = "AA0000-QUIB90000_00-TESVINDUMMY00000";

}  // namespace obr
