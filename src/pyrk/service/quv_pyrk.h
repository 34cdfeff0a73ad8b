// The transfer service's public C interface: the records and values that cross it. Callers get
// these records copied out byte for byte, so their layouts are fixed and checked below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pyrk/tasks/quv_pyrk_task_types.h"

// The service's life: brings it up (its foundations, the task manager with the stored tasks,
// the workers, the history recorder): 0, kObrErrAlreadyStarted while the task manager exists,
// or the first failing step's result (the steps before it stay up).
int32_t quvPyrkInit();
// Takes everything down in reverse: 0; kObrErrNotStarted without the task manager.
int32_t quvPyrkTerm();
// Stops all work and waits up to 2 s of the daemon's clock for running tasks to end: 0;
// kObrErrNotStarted without the task manager.
int32_t quvPyrkAbortAllTask();

// Bits 8-9 of the task param word.
enum QuvPyrkTaskState : int32_t {
  QUV_PYRK_TASK_STATE_STOPPED = 0,  // cancelled, stopped, or ended with an error result
  QUV_PYRK_TASK_STATE_WAITING = 1,
  QUV_PYRK_TASK_STATE_RUNNING = 2,
  QUV_PYRK_TASK_STATE_FINISHED = 3,
};

// Bits 14-16 of the task param word: the phase of the task's work.
enum QuvPyrkTaskRunState : int32_t {
  QUV_PYRK_TASK_RUN_STATE_INITIAL = 0,
  QUV_PYRK_TASK_RUN_STATE_TRANSFERRING = 2,
  QUV_PYRK_TASK_RUN_STATE_TRANSFERRED = 3,  // installing, or an image waiting to be taken
  QUV_PYRK_TASK_RUN_STATE_DONE = 4,
  QUV_PYRK_TASK_RUN_STATE_UPLOADING = 5,
  QUV_PYRK_TASK_RUN_STATE_UPLOADED = 6,
  QUV_PYRK_TASK_RUN_STATE_IMAGE_READY = 7,  // a system-software image ready for the update
};

// Bits 4-7 of the task param word.
enum QuvPyrkTaskSubType : int32_t {
  QUV_PYRK_TASK_SUB_TYPE_ANY = 0,       // queries only
  QUV_PYRK_TASK_SUB_TYPE_UPLOAD_1 = 1,  // a media file
  QUV_PYRK_TASK_SUB_TYPE_UPLOAD_3 = 3,  // a media file
  QUV_PYRK_TASK_SUB_TYPE_DAK = 5,       // system-software image
  QUV_PYRK_TASK_SUB_TYPE_GAME = 6,      // game package; also every Tesvin task
  QUV_PYRK_TASK_SUB_TYPE_GAME_AC = 7,   // add-on content
  QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH = 8,
  QUV_PYRK_TASK_SUB_TYPE_UPLOAD_SAVEDATA = 10,
  QUV_PYRK_TASK_SUB_TYPE_UPLOAD_CRASHREPORT = 11,
  QUV_PYRK_TASK_SUB_TYPE_AUTO = 12,  // a package whose kind its header decides
};

// Task events. 2 and 3 are never sent.
enum QuvPyrkTaskEventMsg : int32_t {
  QUV_PYRK_TASK_EVENT_ADDED = 0,    // the task entered a queue
  QUV_PYRK_TASK_EVENT_REMOVED = 1,  // the task left its queue
  QUV_PYRK_TASK_EVENT_CHANGED = 4,  // its state, error result or run status changed
};

// The record handed to an event callback; it lives for the duration of the call.
struct QuvPyrkTaskEventParam {
  int32_t taskId;
  uint32_t param;  // the task param word at the moment of the call
};
static_assert(sizeof(QuvPyrkTaskEventParam) == 8);
static_assert(offsetof(QuvPyrkTaskEventParam, param) == 4);

// An event callback; its result is not used.
using QuvPyrkTaskEventCallback = int (*)(QuvPyrkTaskEventMsg msg,
                                         const QuvPyrkTaskEventParam* param, void* user);

// The service an upload goes to.
enum QuvPyrkUploadServiceType : int32_t {
  QUV_PYRK_UPLOAD_SERVICE_FACEBOOK = 1,
  QUV_PYRK_UPLOAD_SERVICE_YOUTUBE = 2,
  QUV_PYRK_UPLOAD_SERVICE_TWITTER = 3,
};

// What the update service tells a system-software image task.
enum QuvPyrkNotifyEvent : int32_t {
  QUV_PYRK_NOTIFY_EVENT_COMPLETED = 0,
  QUV_PYRK_NOTIFY_EVENT_IMAGE_READY = 1,
  QUV_PYRK_NOTIFY_EVENT_IGNORED = 2,
};

// How a game boots, given with the game notifications; 1 is the boot from a disc, for which the
// disc copy is driven.
enum QuvPyrkGameBootType : int32_t {
  QUV_PYRK_GAME_BOOT_TYPE_DISC = 1,
  QUV_PYRK_GAME_BOOT_TYPE_2 = 2,
  QUV_PYRK_GAME_BOOT_TYPE_3 = 3,
  QUV_PYRK_GAME_BOOT_TYPE_4 = 4,
};

// Selectors of the single task values. Integers: 3, 5, 6, 7, 9, 12, 13, 14; texts: 0, 1, 2, 4,
// 8, 10, 11. Ids 10 to 14 take an item index from 0 to 31.
enum QuvPyrkTaskInfoValueId : int32_t {
  QUV_PYRK_TASK_INFO_TITLE_ID = 0,
  QUV_PYRK_TASK_INFO_UPLOADED_ITEM = 1,
  QUV_PYRK_TASK_INFO_UPLOAD_TEXT = 2,
  QUV_PYRK_TASK_INFO_ITEM_COUNT = 3,
  QUV_PYRK_TASK_INFO_FIRST_SOURCE = 4,
  QUV_PYRK_TASK_INFO_TOTAL_SIZE = 5,
  QUV_PYRK_TASK_INFO_FREE_SPACE = 6,
  QUV_PYRK_TASK_INFO_FORCED_UPDATE = 7,
  QUV_PYRK_TASK_INFO_PATCH_VERSION = 8,
  QUV_PYRK_TASK_INFO_SOURCE_TYPE = 9,
  QUV_PYRK_TASK_INFO_ITEM_SOURCE = 10,
  QUV_PYRK_TASK_INFO_ITEM_DESTINATION = 11,
  QUV_PYRK_TASK_INFO_ITEM_SIZE = 12,
  QUV_PYRK_TASK_INFO_ITEM_WORD1 = 13,
  QUV_PYRK_TASK_INFO_ITEM_WORD2 = 14,
};

// The order of a paged query: 1 reverses the queue order, any other value keeps it.
enum QuvPyrkTaskSortOrder : int32_t {
  QUV_PYRK_TASK_SORT_ORDER_QUEUE = 0,
  QUV_PYRK_TASK_SORT_ORDER_REVERSE = 1,
};

// Which tasks a paged query lists. Downloads: 1 the visible ones only, any other value all of
// them. Uploads: bit 0 set the visible ones only.
enum QuvPyrkTaskFilter : int32_t {
  QUV_PYRK_TASK_FILTER_ALL = 0,
  QUV_PYRK_TASK_FILTER_VISIBLE = 1,
};

// How a game patch comes: types below 2 in one file only.
enum QuvPyrkTaskPatchType : uint32_t {
  QUV_PYRK_TASK_PATCH_TYPE_0 = 0,
  QUV_PYRK_TASK_PATCH_TYPE_1 = 1,
  QUV_PYRK_TASK_PATCH_TYPE_MULTI = 2,  // and above: several files
};

// One task of a paged query.
struct QuvPyrkQueryTaskResult {
  int32_t taskId;
  uint32_t param;  // the task param word, bit 26 set exactly when its error result is negative
};
static_assert(sizeof(QuvPyrkQueryTaskResult) == 8);
static_assert(offsetof(QuvPyrkQueryTaskResult, param) == 4);

// A task's progress. Counts in bytes; little-endian on the device.
struct QuvPyrkTaskProgress {
  // Bits 0-1 state, 2-4 run status, 5-8 sub type, the rest 0.
  uint32_t status;
  int32_t error_result;  // the task's result while it is stopped, else 0
  uint64_t length;       // of the current item
  uint64_t transferred;  // of the current item
  uint64_t length_total;
  uint64_t transferred_total;
  uint32_t num_index;  // the current item, counted from 1
  uint32_t num_total;  // items
  int32_t rest_sec;    // left for the current item; -1 without an estimate
  int32_t rest_sec_total;
};
static_assert(sizeof(QuvPyrkTaskProgress) == 56);
static_assert(offsetof(QuvPyrkTaskProgress, error_result) == 4);
static_assert(offsetof(QuvPyrkTaskProgress, length) == 8);
static_assert(offsetof(QuvPyrkTaskProgress, transferred) == 16);
static_assert(offsetof(QuvPyrkTaskProgress, length_total) == 24);
static_assert(offsetof(QuvPyrkTaskProgress, transferred_total) == 32);
static_assert(offsetof(QuvPyrkTaskProgress, num_index) == 40);
static_assert(offsetof(QuvPyrkTaskProgress, num_total) == 44);
static_assert(offsetof(QuvPyrkTaskProgress, rest_sec) == 48);
static_assert(offsetof(QuvPyrkTaskProgress, rest_sec_total) == 52);

// Text fields hold at most their width; a text that long or longer has no terminator.
inline constexpr size_t QUV_PYRK_TASK_INFO_TEXT_SIZE = 256;
inline constexpr size_t QUV_PYRK_UPLOAD_INFO_TEXT_SIZE = 2128;

struct QuvPyrkDownloadTaskInfo {
  char title[QUV_PYRK_TASK_INFO_TEXT_SIZE];
  char icon_path[QUV_PYRK_TASK_INFO_TEXT_SIZE];
  uint64_t register_time;  // a QuvRtcTick
};
static_assert(sizeof(QuvPyrkDownloadTaskInfo) == 520);
static_assert(offsetof(QuvPyrkDownloadTaskInfo, icon_path) == 256);
static_assert(offsetof(QuvPyrkDownloadTaskInfo, register_time) == 512);

struct QuvPyrkUploadTaskInfo {
  char title[QUV_PYRK_TASK_INFO_TEXT_SIZE];
  char icon_path[QUV_PYRK_TASK_INFO_TEXT_SIZE];
  uint64_t register_time;  // a QuvRtcTick
  char text[QUV_PYRK_UPLOAD_INFO_TEXT_SIZE];
  int32_t service_type;  // 1 when the task has none stored
  uint8_t reserved[4];   // 0
};
static_assert(sizeof(QuvPyrkUploadTaskInfo) == 2656);
static_assert(offsetof(QuvPyrkUploadTaskInfo, icon_path) == 256);
static_assert(offsetof(QuvPyrkUploadTaskInfo, register_time) == 512);
static_assert(offsetof(QuvPyrkUploadTaskInfo, text) == 520);
static_assert(offsetof(QuvPyrkUploadTaskInfo, service_type) == 2648);
static_assert(offsetof(QuvPyrkUploadTaskInfo, reserved) == 2652);

// ---------------------------------------------------------------------------------------------
// Registration records. Callers pass them by pointer and keep them for the duration of the call;
// the service copies what it keeps. Pointers are real pointers: the offsets below are the
// device's on a 32-bit processor and follow the pointer size elsewhere.

// Option bits of the registration records.
inline constexpr uint32_t QUV_PYRK_OPTION_UPLOAD_FLAG = 1u << 0;    // uploads: stored as key 115
inline constexpr uint32_t QUV_PYRK_OPTION_HIDDEN = 1u << 1;         // a hidden task
inline constexpr uint32_t QUV_PYRK_OPTION_SCENARIO_ID = 1u << 2;    // a Tesvin scenario id is given
inline constexpr uint32_t QUV_PYRK_OPTION_FORCED_UPDATE = 1u << 3;  // system images
inline constexpr uint32_t QUV_PYRK_OPTION_PACKAGE_FLAG = 1u << 4;   // bit 22 of the param word
inline constexpr uint32_t QUV_PYRK_OPTION_NO_CDN_QUERY = 1u << 16;  // no content-server query

// One item of a system-software image: 24 bytes on the device.
struct QuvPyrkDownloadItemParam {
  const char* source;       // a URL, or a path under "/mnt/disc" or "/mnt/usb" by the source type
  const char* destination;  // under "/update/"
  uint64_t size;            // 1 to 2^31 bytes
  uint32_t version;
  uint32_t sdkVersion;
};
static_assert(offsetof(QuvPyrkDownloadItemParam, destination) == sizeof(void*));
static_assert(offsetof(QuvPyrkDownloadItemParam, size) == 2 * sizeof(void*));
static_assert(offsetof(QuvPyrkDownloadItemParam, version) == 2 * sizeof(void*) + 8);
static_assert(offsetof(QuvPyrkDownloadItemParam, sdkVersion) == 2 * sizeof(void*) + 12);
static_assert(sizeof(QuvPyrkDownloadItemParam) == 2 * sizeof(void*) + 16);

// A system-software image download.
struct QuvPyrkDownloadDakParam {
  uint32_t subType;      // must be 5
  int32_t sourceType;    // QuvPyrkDownloadSourceType
  uint64_t totalSize;    // not 0
  const char* iconPath;  // may be null
  const char* title;     // may be null or empty
  const QuvPyrkDownloadItemParam* items;
  uint32_t itemCount;  // not 0
  uint32_t option;     // QUV_PYRK_OPTION_HIDDEN, QUV_PYRK_OPTION_FORCED_UPDATE
};
static_assert(offsetof(QuvPyrkDownloadDakParam, sourceType) == 4);
static_assert(offsetof(QuvPyrkDownloadDakParam, totalSize) == 8);
static_assert(offsetof(QuvPyrkDownloadDakParam, iconPath) == 16);
static_assert(offsetof(QuvPyrkDownloadDakParam, title) == 16 + sizeof(void*));
static_assert(offsetof(QuvPyrkDownloadDakParam, items) == 16 + 2 * sizeof(void*));
static_assert(offsetof(QuvPyrkDownloadDakParam, itemCount) == 16 + 3 * sizeof(void*));
static_assert(offsetof(QuvPyrkDownloadDakParam, option) == 20 + 3 * sizeof(void*));

// A game patch download: 56 bytes on the device. It begins with the fields of
// QuvPyrkDownloadDakParam (sub type 8, the items' sources are the patch URLs), but the patch
// versions follow its 36th byte directly, so the fields are spelt out rather than nested.
struct QuvPyrkDownloadPatchParam {
  uint32_t subType;
  int32_t sourceType;
  uint64_t totalSize;
  const char* iconPath;
  const char* title;
  const QuvPyrkDownloadItemParam* items;
  uint32_t itemCount;
  uint32_t option;
  char patchVersion1[6];
  char patchVersion2[6];  // the one stored for the task
  uint32_t patchType;
  const char* contentId;
};
static_assert(offsetof(QuvPyrkDownloadPatchParam, option) == 20 + 3 * sizeof(void*));
static_assert(offsetof(QuvPyrkDownloadPatchParam, patchVersion1) == 24 + 3 * sizeof(void*));
static_assert(offsetof(QuvPyrkDownloadPatchParam, patchVersion2) == 30 + 3 * sizeof(void*));
static_assert(offsetof(QuvPyrkDownloadPatchParam, patchType) == 36 + 3 * sizeof(void*));
static_assert(offsetof(QuvPyrkDownloadPatchParam, contentId) == 40 + 3 * sizeof(void*));
static_assert(sizeof(void*) != 4 || sizeof(QuvPyrkDownloadPatchParam) == 56);

// Game packages, add-on content, copies and Tesvin host tasks: 36 bytes on the device.
struct QuvPyrkDownloadParam {
  int32_t userId;
  int32_t entitlementType;
  const char* id;          // the content id
  const char* contentUrl;  // or a package path on USB storage, for a copy
  const char* contentName;
  const char* iconPath;
  const char* skuId;
  int32_t option;  // QUV_PYRK_OPTION_HIDDEN, _SCENARIO_ID, _PACKAGE_FLAG, _NO_CDN_QUERY
  const char* scenarioId;
};
static_assert(offsetof(QuvPyrkDownloadParam, id) == 8);
static_assert(offsetof(QuvPyrkDownloadParam, skuId) == 8 + 4 * sizeof(void*));
static_assert(offsetof(QuvPyrkDownloadParam, option) == 8 + 5 * sizeof(void*));
static_assert(offsetof(QuvPyrkDownloadParam, scenarioId) == 8 + 6 * sizeof(void*));
static_assert(sizeof(void*) != 4 || sizeof(QuvPyrkDownloadParam) == 36);

// A media content download.
struct QuvPyrkDownloadMediaContentParam {
  const char* source;  // required; the item's source
  const char* text2;   // stored as key 200 when not empty
  const char* text3;   // key 201
  const char* text4;   // key 209
  const char* text5;   // required; not stored
};
static_assert(sizeof(QuvPyrkDownloadMediaContentParam) == 5 * sizeof(void*));

// One upload item: 16 bytes on the device.
struct QuvPyrkUploadItemParam {
  const char* path;
  uint32_t reserved;  // not read
  uint64_t size;      // 0: the file's size
};
static_assert(offsetof(QuvPyrkUploadItemParam, reserved) == sizeof(void*));
static_assert(offsetof(QuvPyrkUploadItemParam, size) == 2 * sizeof(void*));
static_assert(sizeof(void*) != 4 || sizeof(QuvPyrkUploadItemParam) == 16);

// An upload.
struct QuvPyrkUploadParam {
  uint32_t subType;     // 1, 3, 10 or 11
  int32_t serviceType;  // 1 to 3 for sub types 1 and 3
  uint64_t totalSize;   // 0: the item's size
  const char* iconPath;
  const char* title;
  const QuvPyrkUploadItemParam* items;
  uint32_t itemCount;  // must be 1
  int32_t userId;
  const char* metadataPath;  // required
  const char* mimeType;
  int32_t option;  // QUV_PYRK_OPTION_UPLOAD_FLAG, QUV_PYRK_OPTION_HIDDEN
};
static_assert(offsetof(QuvPyrkUploadParam, iconPath) == 16);
static_assert(offsetof(QuvPyrkUploadParam, itemCount) == 16 + 3 * sizeof(void*));
static_assert(offsetof(QuvPyrkUploadParam, userId) == 20 + 3 * sizeof(void*));
static_assert(offsetof(QuvPyrkUploadParam, metadataPath) == 24 + 3 * sizeof(void*));
static_assert(offsetof(QuvPyrkUploadParam, mimeType) == 24 + 4 * sizeof(void*));
static_assert(offsetof(QuvPyrkUploadParam, option) == 24 + 5 * sizeof(void*));

// What the unregister-all entry removes, by kind: 0 every task; 1 the title's download tasks
// (with a null title every task of the download executor); 2 the user's uploads (-1 every
// upload); 3 the title's Tesvin tasks (with a null title every task of the download executor).
struct QuvPyrkUnregisterParam {
  uint32_t kind;
  const char* titleId;
  int32_t userId;
};
static_assert(offsetof(QuvPyrkUnregisterParam, titleId) == sizeof(void*));
static_assert(offsetof(QuvPyrkUnregisterParam, userId) == 2 * sizeof(void*));

// What a disc copy's bitmap says of the copy: 156 bytes, 4-byte aligned as on the device. Bytes
// 4 to 7 are never written by the service.
#pragma pack(push, 4)
struct QuvPyrkTesvinVuxBitmapInfo {
  uint32_t range_word;         // the bitmap header's word at 0xB0 (1 for a created file)
  uint8_t reserved[4];         // not written
  uint64_t range_bits_offset;  // the file offset of the bits byte where the copied range starts
  uint64_t range_length;       // the low 32 bits of the copied range's length
  uint32_t block_size;
  char path[128];  // the bitmap's path; a path of 128 characters or more fills it unterminated
};
#pragma pack(pop)
static_assert(sizeof(QuvPyrkTesvinVuxBitmapInfo) == 156);
static_assert(alignof(QuvPyrkTesvinVuxBitmapInfo) == 4);
static_assert(offsetof(QuvPyrkTesvinVuxBitmapInfo, reserved) == 4);
static_assert(offsetof(QuvPyrkTesvinVuxBitmapInfo, range_bits_offset) == 8);
static_assert(offsetof(QuvPyrkTesvinVuxBitmapInfo, range_length) == 16);
static_assert(offsetof(QuvPyrkTesvinVuxBitmapInfo, block_size) == 24);
static_assert(offsetof(QuvPyrkTesvinVuxBitmapInfo, path) == 28);

// ---------------------------------------------------------------------------------------------
// The download interface. Each call checks its pointers (kObrErrInvalidArgument for a null one)
// and runs one operation of the task manager under the service lock; kObrErrNotStarted while
// the service is down. Start, stop and unregister act on the download side (download and Tesvin
// queues); progress and information find a task on either side. A task id is written only when
// the call succeeds.

int32_t quvPyrkDownloadRegisterTask(const QuvPyrkDownloadParam* param, int32_t* taskId);
int32_t quvPyrkDownloadRegisterTaskByStorage(const QuvPyrkDownloadParam* param, int32_t* taskId);
int32_t quvPyrkDownloadRegisterTaskBDCopy(const QuvPyrkDownloadParam* param, int32_t* taskId);
int32_t quvPyrkDownloadRegisterTaskAddcont(const QuvPyrkDownloadParam* param, int32_t* taskId);
int32_t quvPyrkDownloadRegisterTaskDak(const QuvPyrkDownloadDakParam* param, int32_t* taskId);
int32_t quvPyrkDownloadRegisterTaskPatch(const QuvPyrkDownloadPatchParam* param, int32_t* taskId);
// Not supported: kObrErrNotSupported with the service up.
int32_t quvPyrkDownloadRegisterTaskMediaContent(const QuvPyrkDownloadMediaContentParam* param,
                                                int32_t* taskId);
// The task leaves its queue and is killed; 0 also when no task has the id.
int32_t quvPyrkDownloadUnregisterTask(int32_t taskId);
int32_t quvPyrkDownloadUnregisterTaskAll();
// Not implemented: a line saying so, and kObrErrNotSupported.
int32_t quvPyrkDownloadUpdateDLList();
int32_t quvPyrkDownloadStartTask(int32_t taskId);
int32_t quvPyrkDownloadStartTaskAll();
int32_t quvPyrkDownloadStopTask(int32_t taskId);
int32_t quvPyrkDownloadStopTaskAll();
// On any failure out is left as it was.
int32_t quvPyrkDownloadGetProgress(int32_t taskId, QuvPyrkTaskProgress* out);
// At most kQuvPyrkDownloadQueryMax records (else kObrErrInvalidArgument); on failure nothing is
// written.
inline constexpr uint32_t kQuvPyrkDownloadQueryMax = 128;
int32_t quvPyrkDownloadQueryTask(uint32_t offset, uint32_t count, QuvPyrkTaskSubType subType,
                                 QuvPyrkTaskSortOrder sortOrder, QuvPyrkTaskFilter filter,
                                 uint32_t* outCount, QuvPyrkQueryTaskResult* results);
int32_t quvPyrkDownloadGetTaskInfo(int32_t taskId, QuvPyrkDownloadTaskInfo* out);
// kObrErrQueueRefused when the download queue holds 64 unfinished tasks or more, else 0.
int32_t quvPyrkDownloadIsFullQueue();
int32_t quvPyrkDownloadRegisterEventCallback(QuvPyrkTaskEventCallback callback, void* user);
int32_t quvPyrkDownloadUnregisterEventCallback(QuvPyrkTaskEventCallback callback, void* user);
// Patches only: a null content id kObrErrInvalidArgument, then a sub type other than 8
// kObrErrNotSupported, then a null task id kObrErrInvalidArgument.
int32_t quvPyrkDownloadFindTaskByContentId(const char* contentId, QuvPyrkTaskSubType subType,
                                           int32_t* taskId);
// Accepted; nothing to recover here: 0.
int32_t quvPyrkDownloadRecoveryTesvinTask(const char* titleId);

// ---------------------------------------------------------------------------------------------
// The service's general calls (quv_pyrk_api.cc). Each forwards to one operation of the task
// manager under the service lock and returns its result (kObrErrNotStarted while the service is
// down); the pointers named below are checked first (kObrErrInvalidArgument, nothing written).

namespace quv::Json {
class String;
}

// The JSON requests: the id selects the operation, whose arguments come in the member "data" of
// the request object. Ids 0x3xx and 0x800003xx address progressive installs.
enum QuvPyrkApiId : uint32_t {
  QUV_PYRK_API_REGISTER_TASK_GAME = 0x40000100u,
  QUV_PYRK_API_REGISTER_TASK_MEDIA_CONTENT = 0x40000101u,
  QUV_PYRK_API_REGISTER_TASK_DAK = 0x40000102u,
  QUV_PYRK_API_REGISTER_TASK_GAME_PATCH = 0x40000103u,
  QUV_PYRK_API_UNREGISTER_DOWNLOAD_TASK = 0x40000105u,
  QUV_PYRK_API_UNREGISTER_DOWNLOAD_TASK_ALL = 0x40000106u,
  QUV_PYRK_API_UPDATE_DL_LIST = 0x40000107u,
  QUV_PYRK_API_START_DOWNLOAD_TASK = 0x40000108u,
  QUV_PYRK_API_START_TASK_ALL = 0x40000109u,
  QUV_PYRK_API_STOP_DOWNLOAD_TASK = 0x4000010Au,
  QUV_PYRK_API_STOP_TASK_ALL = 0x4000010Bu,
  QUV_PYRK_API_GET_PROGRESS = 0x4000010Cu,
  QUV_PYRK_API_REGISTER_EVENT_CALLBACK = 0x4000010Du,
  QUV_PYRK_API_UNREGISTER_EVENT_CALLBACK = 0x4000010Eu,
  QUV_PYRK_API_QUERY_TASK = 0x4000010Fu,
  QUV_PYRK_API_QUERY_TASK_BY_SKU_ID = 0x40000110u,
  QUV_PYRK_API_GET_TASK_INFO = 0x40000111u,
  QUV_PYRK_API_IS_FULL_QUEUE = 0x40000112u,
  QUV_PYRK_API_CHANGE_TASK_PRIORITY = 0x40000113u,
  QUV_PYRK_API_REGISTER_TASK_GAME_AC = 0x40000114u,
  QUV_PYRK_API_REGISTER_TASK_BY_STORAGE = 0x40000115u,
  QUV_PYRK_API_FIND_TASK_BY_CONTENT_ID = 0x40000116u,
  QUV_PYRK_API_REGISTER_UPLOAD = 0x40000200u,
  QUV_PYRK_API_UNREGISTER_UPLOAD_TASK = 0x40000201u,
  QUV_PYRK_API_UNREGISTER_UPLOAD_TASK_ALL = 0x40000202u,
  QUV_PYRK_API_START_UPLOAD_TASK = 0x40000203u,
  QUV_PYRK_API_START_UPLOAD_ALL = 0x40000204u,
  QUV_PYRK_API_STOP_UPLOAD_TASK = 0x40000205u,
  QUV_PYRK_API_STOP_UPLOAD_ALL = 0x40000206u,
  QUV_PYRK_API_QUERY_UPLOAD_TASK = 0x40000207u,
  QUV_PYRK_API_GET_UPLOAD_PROGRESS = 0x40000208u,
  QUV_PYRK_API_GET_UPLOAD_TASK_INFO = 0x40000209u,
  QUV_PYRK_API_IS_UPLOAD_FULL_QUEUE = 0x4000020Au,
  QUV_PYRK_API_REGISTER_UPLOAD_EVENT_CALLBACK = 0x4000020Bu,
  QUV_PYRK_API_UNREGISTER_UPLOAD_EVENT_CALLBACK = 0x4000020Cu,
  QUV_PYRK_API_TESVIN_OPEN = 0x300u,
  QUV_PYRK_API_TESVIN_CLOSE = 0x301u,
  QUV_PYRK_API_TESVIN_GET_LOCUS = 0x302u,
  QUV_PYRK_API_TESVIN_SET_TODO_LIST = 0x303u,
  QUV_PYRK_API_TESVIN_GET_TODO_LIST = 0x304u,
  QUV_PYRK_API_TESVIN_PREFETCH = 0x305u,
  QUV_PYRK_API_TESVIN_GET_ETA = 0x306u,
  QUV_PYRK_API_TESVIN_SET_INSTALL_SPEED = 0x307u,
  QUV_PYRK_API_TESVIN_GET_INSTALL_SPEED = 0x308u,
  QUV_PYRK_API_TESVIN_SET_LANGUAGE_MASK = 0x30Au,
  QUV_PYRK_API_TESVIN_GET_LANGUAGE_MASK = 0x30Bu,
  QUV_PYRK_API_TESVIN_GET_PROGRESS = 0x314u,
  QUV_PYRK_API_TESVIN_REQUEST_NEXT_CHUNK = 0x80000309u,
  QUV_PYRK_API_TESVIN_SNAPSHOT = 0x8000030Cu,
  QUV_PYRK_API_TESVIN_REVERT_TO_INITIAL_STATE = 0x8000030Du,
  QUV_PYRK_API_TESVIN_REVERT_TO_SNAPSHOT = 0x8000030Eu,
  QUV_PYRK_API_TESVIN_SUSPEND = 0x8000030Fu,
  QUV_PYRK_API_TESVIN_RESUME = 0x80000310u,
  QUV_PYRK_API_TESVIN_IS_PAUSED = 0x80000311u,
  QUV_PYRK_API_TESVIN_SNAPSHOT_BY_TITLE_ID = 0x80000312u,
  QUV_PYRK_API_TESVIN_REVERT_TO_FULL_STATE = 0x80000313u,
  QUV_PYRK_API_GET_TASK_INFO_VALUE_INT = 0x40000500u,
  QUV_PYRK_API_GET_TASK_INFO_VALUE_STRING = 0x40000501u,
  QUV_PYRK_API_GET_TASK_PARAM = 0x40000502u,
  QUV_PYRK_API_GET_TASK_PROGRESS_BY_CONTENT_ID = 0x40000503u,
  QUV_PYRK_API_GET_NOTIFICATION_EVENT = 0x40000600u,
};

// A JSON request: the result, with the response object appended to response (left as it was
// when the request text does not parse or the response cannot be written).
int32_t quvPyrkSyncCall(QuvPyrkApiId apiId, const quv::Json::String& request,
                        quv::Json::String& response);

int32_t quvPyrkGetActiveTaskCount(int32_t* count);

// Progressive installs. The three bitmap readings answer nothing here: each non-null record is
// cleared (bytes 4 to 7 excepted) and the result is 0.
int32_t quvPyrkTesvinSetupChunkInfo(const char* first, const char* second);
int32_t quvPyrkTesvinGetVuxBitmapInfo(const char* titleId, QuvPyrkTesvinVuxBitmapInfo* info0,
                                      QuvPyrkTesvinVuxBitmapInfo* info1,
                                      QuvPyrkTesvinVuxBitmapInfo* info2,
                                      QuvPyrkTesvinVuxBitmapInfo* info3);
int32_t quvPyrkTesvinGetVuxBitmapInfoToMountHdd(const char* unused,
                                                QuvPyrkTesvinVuxBitmapInfo* info0,
                                                QuvPyrkTesvinVuxBitmapInfo* info1,
                                                QuvPyrkTesvinVuxBitmapInfo* info2,
                                                QuvPyrkTesvinVuxBitmapInfo* info3);
int32_t quvPyrkTesvinGetVuxBitmapInfoToMountDisc(const char* unused1, const char* unused2,
                                                 QuvPyrkTesvinVuxBitmapInfo* info0,
                                                 QuvPyrkTesvinVuxBitmapInfo* info1,
                                                 QuvPyrkTesvinVuxBitmapInfo* info2,
                                                 QuvPyrkTesvinVuxBitmapInfo* info3);
int32_t quvPyrkTesvinRegisterTaskHost(const QuvPyrkDownloadParam* param, int32_t* taskId);
int32_t quvPyrkTesvinSnapshotByTitleId(const char* titleId, const char* destination);

// Notifications.
int32_t quvPyrkNotifyEvent(QuvPyrkNotifyEvent event, int32_t taskId, int32_t arg);
int32_t quvPyrkNotifyGameDiscInserted(const char* titleId);
int32_t quvPyrkNotifyGameDiscEjected(const char* titleId);
int32_t quvPyrkNotifyGameStartBoot(const char* titleId, QuvPyrkGameBootType bootType);
int32_t quvPyrkNotifyGameStopBoot(const char* titleId, QuvPyrkGameBootType bootType);
int32_t quvPyrkNotifyGameWillStart(const char* titleId, QuvPyrkGameBootType bootType);
int32_t quvPyrkNotifyGameStopped(const char* titleId, QuvPyrkGameBootType bootType);
int32_t quvPyrkNotifyGameWillResume(const char* titleId, QuvPyrkGameBootType bootType);
int32_t quvPyrkNotifyGameSuspended(const char* titleId, QuvPyrkGameBootType bootType);
int32_t quvPyrkNotifyGameWillDelete(const char* titleId);
int32_t quvPyrkNotifySystemReady();

// Tasks of either side.
int32_t quvPyrkStartTask(int32_t taskId);
int32_t quvPyrkStartTaskAll();
int32_t quvPyrkStopTask(int32_t taskId);
int32_t quvPyrkStopTaskAll();
int32_t quvPyrkUnregisterTask(int32_t taskId);
// param may be null.
int32_t quvPyrkUnregisterTaskAll(const QuvPyrkUnregisterParam* param);
int32_t quvPyrkRequestTaskLock(int32_t taskId);
int32_t quvPyrkRequestTaskUnlock(int32_t taskId);

// The getters below write their output only when the result is exactly 0; their output pointers
// are the caller's to make valid and are not checked.
int32_t quvPyrkGetTaskParam(int32_t taskId, QuvPyrkTaskParam* param);
int32_t quvPyrkGetTaskInfoValueInt(int32_t taskId, QuvPyrkTaskInfoValueId id, long long* value);
int32_t quvPyrkGetTaskInfoValueIntIndex(int32_t taskId, uint32_t index, QuvPyrkTaskInfoValueId id,
                                        long long* value);
// The text goes into the buffer as a bounded copy: n = min(text length, size) bytes (a zero byte
// in the text ends it, the rest of the n bytes zero-filled), n in length. A text shorter than the
// buffer is followed by one zero byte; one as long or longer fills it without a terminator.
// A null buffer or length, or a size of 0: kObrErrInvalidArgument.
int32_t quvPyrkGetTaskInfoValueString(int32_t taskId, QuvPyrkTaskInfoValueId id, char* buffer,
                                      size_t size, size_t* length);
int32_t quvPyrkGetTaskInfoValueStringIndex(int32_t taskId, uint32_t index,
                                           QuvPyrkTaskInfoValueId id, char* buffer, size_t size,
                                           size_t* length);
int32_t quvPyrkGetTaskUserId(int32_t taskId, int32_t* userId);
int32_t quvPyrkGetTaskProgress(int32_t taskId, QuvPyrkTaskProgress* progress);
int32_t quvPyrkGetTaskProgressByContentId(const char* contentId, QuvPyrkTaskProgress* progress);

// File utilities: a file brought to a length on the service's job thread. The job lives while the
// job manager or a handle holds it; the callback is called once when a job that ran ends.
struct QuvPyrkFsUtilTruncateParam {
  const char* path;
  uint64_t size;
  void (*callback)(int result, void* argument);
  void* argument;
};
using QuvPyrkFsUtilHandle = struct QuvPyrkFsUtilJob*;

// kObrErrNotStarted while the service is down; a null request, path or handle pointer:
// kObrErrInvalidArgument; so is a path that is not a regular file of one link inside
// "/user/app/", "/user/patch/" or "/update/" reached without following a link (credential files,
// the settings, links: nothing else is emptied); no memory for the handle: kObrErrNoMemory; the job
// manager's refusal (kObrErrFailed with 10 jobs waiting), the handle pointer then left as it was.
// Otherwise the handle is stored and the manager's result returned.
int32_t quvPyrkFsUtilTruncate(const QuvPyrkFsUtilTruncateParam* param, QuvPyrkFsUtilHandle* handle);
// Takes the job out of the queue, or breaks it off while it runs; the handle stays valid. 0, also
// for a null handle.
int32_t quvPyrkFsUtilCancel(QuvPyrkFsUtilHandle handle);
// Lets go of the handle and its hold on the job. 0, also for a null handle.
int32_t quvPyrkFsUtilClose(QuvPyrkFsUtilHandle handle);
