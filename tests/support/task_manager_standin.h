// What the transfer service's start-up does for the task manager, as far as tests need it until
// the start-up exists: the manager published as the instance that the static wrappers reach, and
// the stored tasks restored into its queues.
//
//   auto manager = std::make_unique<obr::ObrTaskManager>();
//   quvtest::TaskManagerStandIn::RestoreAtStartup(*manager);
//   quvtest::TaskManagerStandIn::Publish(manager.get());
//   ...
//   quvtest::TaskManagerStandIn::Publish(nullptr);   // before the manager goes
#pragma once

namespace obr {
class ObrTaskManager;
}

namespace quvtest {

class TaskManagerStandIn {
 public:
  // The manager (null: none) becomes the instance, under the service lock.
  static void Publish(obr::ObrTaskManager* manager);
  // Every task folder under "/user/pyrk/task", in id order, that is not set to delete itself
  // (key 130) is restored with obr::restoreTask (an interrupted task comes back waiting), raises
  // the priority counter to its priority and is queued by the dispatcher. Tasks that cannot be
  // restored or queued are left on disk and released. The number of tasks queued.
  static int RestoreAtStartup(obr::ObrTaskManager& manager);
};

}  // namespace quvtest
