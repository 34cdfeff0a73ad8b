/*
 * Builds the tests the task manager hands to executor and queue walks to pick tasks; each factory
 * returns a std::function over an ObrTask pointer and captures plain arguments by value. Content
 * ids are captured by reference, so a returned test must be run only while the caller's id still
 * exists. The registration conflict tests combine type, sub type and content id with the shared
 * unfinished check.
 */
#include "pyrk/service/obr_task_predicate.h"

#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_param_key.h"
#include "pyrk/tasks/obr_task.h"

namespace obr {
namespace {

// Every state except finished counts, so stopped, waiting and running tasks all match.
bool Unfinished(const ObrTask* task) {
  return task->getState() != QUV_PYRK_TASK_STATE_FINISHED;
}

}  // namespace

ObrTaskPredicate::Fn ObrTaskPredicate::taskId(int id) {
  return [id](ObrTask* task) { return task->getTaskId() == id; };
}

ObrTaskPredicate::Fn ObrTaskPredicate::taskIdOfKind(int id, int kind) {
  return [id, kind](ObrTask* task) { return task->getTaskId() == id && task->getType() == kind; };
}

ObrTaskPredicate::Fn ObrTaskPredicate::contentId(int kind, const ObrTaskContentId& id) {
  return
      [kind, &id](ObrTask* task) { return task->getType() == kind && task->IsEqualContentID(id); };
}

ObrTaskPredicate::Fn ObrTaskPredicate::downloadFamily(QuvPyrkTaskSubType subType,
                                                      const ObrTaskContentId& id) {
  return [subType, &id](ObrTask* task) {
    if (task->getType() != ObrTask::kTypeDownload) return false;
    QuvPyrkTaskSubType own = task->getSubType();
    bool family = false;
    // For example, asking for 7 matches tasks of sub type 7 or 12, asking for 8 matches only 8,
    // and asking for any other value such as 5 leaves family false and matches nothing.
    switch (subType) {
      case QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH:
        family = own == QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH;
        break;
      case QUV_PYRK_TASK_SUB_TYPE_GAME_AC:
      case QUV_PYRK_TASK_SUB_TYPE_GAME:
        family = own == subType || own == QUV_PYRK_TASK_SUB_TYPE_AUTO;
        break;
      default:
        break;
    }
    return family && task->IsEqualContentID(id);
  };
}

ObrTaskPredicate::Fn ObrTaskPredicate::titleId(int kind, const char* titleId) {
  // Only the pointer is captured, not the text, so the caller's string must outlive the walk.
  return [kind, titleId](ObrTask* task) {
    return task->getType() == kind && task->IsEqualTitleID(titleId);
  };
}

ObrTaskPredicate::Fn ObrTaskPredicate::owner(int userId) {
  return [userId](ObrTask* task) {
    int stored = 0;
    // The read must return 0 before the comparison counts, so a task whose key cannot be read
    // never matches, even for user 0.
    return ObrParamExtraction::get(task->getTaskId(), kObrParamUserId, stored) == 0 &&
           stored == userId;
  };
}

ObrTaskPredicate::Fn ObrTaskPredicate::visible() {
  return [](ObrTask* task) { return task->isVisible(); };
}

ObrTaskPredicate::Fn ObrTaskPredicate::uploadQuery(QuvPyrkTaskSubType subType, bool visibleOnly) {
  return [subType, visibleOnly](ObrTask* task) {
    // Sub type 0 lets every sub type through, and with visibleOnly false hidden tasks pass too.
    if (subType != QUV_PYRK_TASK_SUB_TYPE_ANY && task->getSubType() != subType) return false;
    return !visibleOnly || task->isVisible();
  };
}

ObrTaskPredicate::Fn ObrTaskPredicate::downloadQuery(QuvPyrkTaskSubType subType,
                                                     const ObrTaskContentId& id) {
  return [subType, &id](ObrTask* task) {
    return task->getType() == ObrTask::kTypeDownload && task->getSubType() == subType &&
           task->IsEqualContentID(id);
  };
}

ObrTaskPredicate::Fn ObrTaskPredicate::running() {
  return [](ObrTask* task) { return task->getState() == QUV_PYRK_TASK_STATE_RUNNING; };
}

ObrTaskPredicate::Fn ObrTaskPredicate::packageConflict(const ObrTaskContentId& id) {
  // No kind check here, so a task of any kind with the content id and a sub type other than 8
  // conflicts.
  return [&id](ObrTask* task) {
    return task->getSubType() != QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH && task->IsEqualContentID(id);
  };
}

ObrTaskPredicate::Fn ObrTaskPredicate::patchConflict(const ObrTaskContentId& id) {
  return [&id](ObrTask* task) {
    return task->getSubType() == QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH && task->IsEqualContentID(id) &&
           Unfinished(task);
  };
}

ObrTaskPredicate::Fn ObrTaskPredicate::sameContent(const ObrTaskContentId& id) {
  return [&id](ObrTask* task) { return task->IsEqualContentID(id); };
}

ObrTaskPredicate::Fn ObrTaskPredicate::imageConflict(bool network) {
  // With network true only an ext param of 0 matches; with network false any nonzero ext param
  // matches.
  return [network](ObrTask* task) {
    return task->getType() == ObrTask::kTypeDownload &&
           task->getSubType() == QUV_PYRK_TASK_SUB_TYPE_DAK &&
           (task->getExtParam() == 0) == network && Unfinished(task);
  };
}

}  // namespace obr
