// Result codes of the update tasks, their queue and their manager (family 0x8018): 0x801825xx for
// the tasks and the queue, 0x801826xx for the manager and the records. Codes of the transfer
// service (0x8099xxxx) are passed through unchanged.
#pragma once

#include <cstdint>

namespace quv::Updater::Update {

// A transfer task left by an earlier run that cannot become an update task again.
inline constexpr int32_t kTaskErrRestore = int32_t(0x80182500u);
inline constexpr int32_t kTaskErrNotInitialized = int32_t(0x80182502u);
inline constexpr int32_t kTaskErrCreate = int32_t(0x80182503u);  // no task object for a restore
inline constexpr int32_t kTaskErrNullArgument = int32_t(0x80182504u);  // or a phase out of range
inline constexpr int32_t kTaskErrPhase = int32_t(0x80182505u);         // not allowed in this phase
inline constexpr int32_t kTaskErrNotFound = int32_t(0x80182506u);      // no listed task of that id
inline constexpr int32_t kTaskErrCanceled = int32_t(0x80182507u);
inline constexpr int32_t kTaskErrAlreadyInitialized = int32_t(0x80182601u);
// A bad argument of the manager or the records, or a phase change that is not allowed.
inline constexpr int32_t kTaskErrInvalid = int32_t(0x80182602u);
inline constexpr int32_t kTaskErrNoObject = int32_t(0x80182603u);  // no queue or worker object

}  // namespace quv::Updater::Update
