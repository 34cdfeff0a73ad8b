/*
 * Runs each durability step through Take. When nothing watches, Take just does the step. When
 * g_watching is set, Take calls the hook and the watcher before and after the step and appends a
 * Call to the log if logging is on. g_watching is recomputed whenever logging starts or stops or a
 * hook or watcher is set, so the unwatched path reads only one relaxed atomic. Paths for the
 * record are built only while watching. A descriptor's path comes from /proc/self/fd with the root
 * prefix stripped. Results are 0 or an error number: Result maps a failed Linux call through
 * LastError, and the beneath helpers' errno is returned as it stands.
 */
#include "platform/durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>

#include "platform/beneath.h"
#include "platform/errno.h"
#include "platform/path.h"

namespace platform::durable {
namespace {

struct Log {
  std::mutex mutex;
  bool on = false;
  std::vector<Call> calls;
};

Log& TheLog() {
  // The log is allocated once and never deleted, so it stays valid for steps taken while other
  // static objects are being destroyed.
  static Log* log = new Log();
  return *log;
}

// Set while a log, a hook or a watcher wants the steps; the common case reads one atomic and goes
// on.
std::atomic<bool> g_watching{false};
std::atomic<StepHook> g_hook{nullptr};
std::atomic<StepWatcher> g_watcher{nullptr};

void UpdateWatching() {
  Log& log = TheLog();
  std::lock_guard<std::mutex> lock(log.mutex);
  // The flag is recomputed from all three sources each time, under the log mutex, so it is true
  // whenever any one of them wants steps.
  g_watching.store(log.on || g_hook.load() != nullptr || g_watcher.load() != nullptr);
}

// The device path of an open descriptor, from the host path the kernel keeps for it.
std::string DescriptorPath(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char host[PATH_MAX];
  // readlink adds no terminator, so the string is built from its n bytes. If the link can't be
  // read, for example for descriptor -1, the path is empty.
  ssize_t n = ::readlink(link, host, sizeof host - 1);
  if (n < 0) return std::string();
  std::string path(host, size_t(n));
  const std::string& root = Root();
  // The root is stripped only at a path-component boundary. With root /tmp/r, /tmp/r/user/a
  // becomes /user/a and /tmp/r itself becomes /, while /tmp/rx is returned whole.
  if (!root.empty() && path.compare(0, root.size(), root) == 0 &&
      (path.size() == root.size() || path[root.size()] == '/')) {
    std::string rest = path.substr(root.size());
    return rest.empty() ? std::string(1, '/') : rest;
  }
  return path;
}

// Runs one step, telling the hook, the watcher and the log about it when someone watches. fd is
// the descriptor the step syncs (-1 for none).
template <class Action>
int Take(Step step, const std::string& path, int fd, Action action) {
  // Unwatched, the action runs alone. Its path argument is empty, because PathOf builds nothing in
  // this case.
  if (!g_watching.load(std::memory_order_relaxed)) return action();
  // The hook and the watcher are loaded once, so the before and after calls of one step go to the
  // same functions even if a setter runs during the step.
  StepHook hook = g_hook.load();
  StepWatcher watcher = g_watcher.load();
  // The order is hook before, watcher before, action, log, watcher after, hook after, so the
  // watcher's two calls nest inside the hook's.
  if (hook) hook(step, path, false, 0);
  if (watcher) watcher(step, path, fd, false, 0);
  int rc = action();
  {
    Log& log = TheLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    // log.on is checked again here because g_watching may be set for a hook or a watcher alone.
    if (log.on) log.calls.push_back(Call{step, path, rc});
  }
  if (watcher) watcher(step, path, fd, true, rc);
  if (hook) hook(step, path, true, rc);
  return rc;
}

int Result(int linux_rc) {
  // A Linux call returns 0 or -1; a -1 becomes the platform's error number through LastError.
  return linux_rc == 0 ? 0 : LastError();
}

std::string PathOf(int fd) {
  // The path is looked up only while watching, so the readlink costs nothing otherwise.
  return g_watching.load(std::memory_order_relaxed) ? DescriptorPath(fd) : std::string();
}

std::string PathOf(const char* device_path) {
  return g_watching.load(std::memory_order_relaxed) && device_path ? device_path : std::string();
}

}  // namespace

const char* StepName(Step step) {
  switch (step) {
    case Step::kSyncFile:
      return "sync";
    case Step::kClose:
      return "close";
    case Step::kSyncDir:
      return "syncdir";
    case Step::kCreate:
      return "create";
    case Step::kUnlink:
      return "unlink";
    case Step::kDataSync:
      return "datasync";
    case Step::kRename:
      return "rename";
    case Step::kSyncAll:
      return "syncall";
  }
  return "?";
}

int SyncFile(int fd) {
  return Take(Step::kSyncFile, PathOf(fd), fd, [fd] { return Result(::fsync(fd)); });
}

int DataSync(int fd) {
  return Take(Step::kDataSync, PathOf(fd), fd, [fd] { return Result(::fdatasync(fd)); });
}

int Close(int fd) {
  // The path is looked up before the close, while the descriptor still names the file. The watcher
  // gets -1 because the step itself closes the descriptor.
  return Take(Step::kClose, PathOf(fd), -1, [fd] { return Result(::close(fd)); });
}

int SyncDir(const char* device_path) {
  if (!device_path) return kEFAULT;
  // Opened before the step, so that a watcher sees the folder it syncs.
  const int fd = beneath::OpenFolder(device_path);
  // errno is saved at once, before the hook or the watcher can change it. A failed open then
  // becomes the logged result of the step, and its fd of -1 is what the watcher sees.
  const int open_error = fd < 0 ? errno : 0;
  int rc = Take(Step::kSyncDir, PathOf(device_path), fd,
                [fd, open_error] { return fd < 0 ? open_error : Result(::fsync(fd)); });
  // The folder is closed only after Take returns, so the watcher's after-call can still read
  // through the descriptor.
  if (fd >= 0) ::close(fd);
  return rc;
}

int CreateEmpty(const char* device_path, unsigned mode) {
  if (!device_path) return kEFAULT;
  return Take(Step::kCreate, PathOf(device_path), -1, [device_path, mode] {
    int fd = beneath::CreateBeneath(device_path, kOpenWriteOnly, mode, 0);
    // A failed create returns its errno. Otherwise the file is closed at once, and a close failure
    // becomes the result.
    if (fd < 0) return errno;
    return Result(::close(fd));
  });
}

int Unlink(const char* device_path) {
  if (!device_path) return kEFAULT;
  return Take(Step::kUnlink, PathOf(device_path), -1,
              [device_path] { return beneath::RemoveBeneath(device_path) == 0 ? 0 : errno; });
}

int Rename(const char* from, const char* to) {
  if (!from || !to) return kEFAULT;
  std::string path;
  // "from -> to" is built only while watching; otherwise the path stays empty.
  if (g_watching.load(std::memory_order_relaxed)) path = std::string(from) + " -> " + to;
  return Take(Step::kRename, path, -1,
              [from, to] { return beneath::MoveOwnFileBeneath(from, to) == 0 ? 0 : errno; });
}

int CreateExclusive(const char* device_path, unsigned mode) {
  if (!device_path) return kEFAULT;
  return Take(Step::kCreate, PathOf(device_path), -1, [device_path, mode] {
    int fd = beneath::OpenBeneath(device_path, kOpenWriteOnly | kOpenCreate | kOpenExclusive, mode);
    if (fd < 0) return errno;
    return Result(::close(fd));
  });
}

namespace {

// Whether the entry `name` of `folder` is the file of the identity (a link at the name is not).
// 0, or the platform's errno: kEFTYPE for anything else.
int IsJudged(int folder, const char* name, const beneath::Identity& judged) {
  const int fd = beneath::OpenAt(folder, name, kOpenReadOnly, 0);
  if (fd < 0) return errno;
  beneath::Identity found;
  // A failure to read the identity counts as a mismatch, giving kEFTYPE just as a different file
  // does.
  const bool same = beneath::IdentityOf(fd, &found) == 0 && found == judged;
  ::close(fd);
  return same ? 0 : kEFTYPE;
}

}  // namespace

int MoveJudgedFile(const char* from, const char* to, const beneath::Identity& judged) {
  if (!from || !to) return kEFAULT;
  std::string path;
  if (g_watching.load(std::memory_order_relaxed)) path = std::string(from) + " -> " + to;
  return Take(Step::kRename, path, -1, [from, to, &judged]() -> int {
    std::string from_name, to_name;
    // Both parent folders are opened before anything moves, so a failure here leaves both names as
    // they were.
    beneath::Folder source(beneath::OpenParent(from, &from_name));
    if (!source.ok()) return errno;
    beneath::Folder target(beneath::OpenParent(to, &to_name));
    if (!target.ok()) return errno;
    // The source is checked against the judged identity before the rename, so a different file or
    // a link at `from` is never moved.
    if (int rc = IsJudged(source.fd(), from_name.c_str(), judged); rc != 0) return rc;
    if (beneath::RenameAt(source.fd(), from_name.c_str(), target.fd(), to_name.c_str()) != 0)
      return errno;
    // Swapped in between the look and the rename: it goes back where it came from.
    if (IsJudged(target.fd(), to_name.c_str(), judged) == 0) return 0;
    ::renameat2(target.fd(), to_name.c_str(), source.fd(), from_name.c_str(), RENAME_NOREPLACE);
    return kEFTYPE;
  });
}

int SyncOpenDir(int dir_fd) {
  return Take(Step::kSyncDir, PathOf(dir_fd), dir_fd, [dir_fd] { return Result(::fsync(dir_fd)); });
}

int RenameIn(int dir_fd, const char* from, const char* to) {
  if (!from || !to) return kEFAULT;
  std::string path;
  if (g_watching.load(std::memory_order_relaxed)) {
    // The folder path is looked up once and used for both names. For example, /user/a with flag
    // and g gives "/user/a/flag -> /user/a/g".
    std::string dir = DescriptorPath(dir_fd);
    path = dir + "/" + from + " -> " + dir + "/" + to;
  }
  return Take(Step::kRename, path, -1, [dir_fd, from, to] {
    return beneath::RenameAt(dir_fd, from, dir_fd, to) == 0 ? 0 : errno;
  });
}

void SyncAll() {
  Take(Step::kSyncAll, PathOf("/"), -1, [] {
    ::sync();
    // sync(2) reports nothing, so this step always records 0.
    return 0;
  });
}

void StartLog() {
  Log& log = TheLog();
  {
    std::lock_guard<std::mutex> lock(log.mutex);
    // The old records are cleared before logging is switched on, so the new log starts empty.
    log.calls.clear();
    log.on = true;
  }
  UpdateWatching();
}

std::vector<Call> StopLog() {
  Log& log = TheLog();
  std::vector<Call> calls;
  {
    std::lock_guard<std::mutex> lock(log.mutex);
    log.on = false;
    // The swap hands back the records and leaves the log empty, ready for the next StartLog.
    calls.swap(log.calls);
  }
  UpdateWatching();
  return calls;
}

void SetStepHook(StepHook hook) {
  // Stored before UpdateWatching, so the recomputed flag sees the new hook; null switches it off.
  g_hook.store(hook);
  UpdateWatching();
}

void SetStepWatcher(StepWatcher watcher) {
  g_watcher.store(watcher);
  UpdateWatching();
}

}  // namespace platform::durable
