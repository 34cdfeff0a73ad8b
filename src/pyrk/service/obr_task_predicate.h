// The tests by which the task manager picks tasks from its queues. The manager keeps no index:
// every lookup, registration check, unregistration and query walks an executor or a queue with
// one of these. A predicate keeps its arguments by value, but a content id by reference: the
// caller keeps the id for the walk. Each is called inside the walk's lock and calls nothing of
// the manager or the executors; `owner` reads the task's database under its reader lock.
#pragma once

#include <functional>

#include "pyrk/service/quv_pyrk.h"

namespace obr {

class ObrTask;
class ObrTaskContentId;

class ObrTaskPredicate {
 public:
  using Fn = std::function<bool(ObrTask*)>;

  // The task with that id (of that kind).
  static Fn taskId(int id);
  static Fn taskIdOfKind(int id, int kind);
  // A task of the kind whose content id equals (a download task only at sub types 6, 7, 8, 12).
  static Fn contentId(int kind, const ObrTaskContentId& id);
  // A download task of the sub type's family with the content id: 8 patches; 7 add-ons and
  // automatic packages (12); 6 game packages and automatic packages. Other sub types: none.
  static Fn downloadFamily(QuvPyrkTaskSubType subType, const ObrTaskContentId& id);
  // A task of the kind whose title id is exactly that text (never for a null title).
  static Fn titleId(int kind, const char* titleId);
  // An upload whose stored owner (key 117) is the user; an unreadable key does not match.
  static Fn owner(int userId);
  // Not hidden (bit 21 clear).
  static Fn visible();
  // Uploads listed by a query: sub type 0 or the task's, and visible when asked.
  static Fn uploadQuery(QuvPyrkTaskSubType subType, bool visibleOnly);
  // A download task (kind 1) of exactly the sub type with the content id.
  static Fn downloadQuery(QuvPyrkTaskSubType subType, const ObrTaskContentId& id);
  // State running.
  static Fn running();

  // What refuses a registration as already queued:
  // a package of the content id that is not a patch (sub type not 8);
  static Fn packageConflict(const ObrTaskContentId& id);
  // an unfinished patch (sub type 8) of the content id;
  static Fn patchConflict(const ObrTaskContentId& id);
  // any task of the content id;
  static Fn sameContent(const ObrTaskContentId& id);
  // an unfinished system-software image read from the network (source type 0), or from a disc
  // or USB storage (any other source type).
  static Fn imageConflict(bool network);
};

}  // namespace obr
