/*
 * Runs code as another user in forked children that drop their supplementary groups, then the
 * group, then the user, so the parent keeps root. RunAs and WriteOpenAs pass a result back only
 * through the exit status. UserLoop shares three counters with its child through an anonymous
 * shared mapping. The file helpers return errno values for use inside such a child, and SetRawAcl
 * encodes access-list entries as a binary attribute value and writes it directly.
 */
#include "tests/support/other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quvtest {
namespace {

bool BecomeUser(uid_t user) {
  // The order matters: the groups and the group id must be changed while still root, because after
  // setuid the process can no longer change them.
  return ::setgroups(0, nullptr) == 0 && ::setgid(gid_t(user)) == 0 && ::setuid(user) == 0;
}

constexpr int kCannotBecome = 255;

}  // namespace

int RunAs(uid_t user, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // The child exits with body's result, so only its low eight bits reach the parent, and a result
  // of 255 looks the same as a failed switch.
  if (pid == 0) _exit(BecomeUser(user) ? body() : kCannotBecome);
  if (pid < 0) return kCannotBecome;
  int status = 0;
  // Retries waitpid only when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : kCannotBecome;
}

int WriteOpenAs(uid_t user, const std::string& host_path) {
  const char* path = host_path.c_str();
  return RunAs(user, [path] {
    const int fd = ::open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
    // O_NONBLOCK keeps a FIFO from blocking the open, and O_NOFOLLOW makes a final symbolic link
    // fail with ELOOP. The child's exit closes the descriptor.
    return fd >= 0 ? 0 : errno;
  });
}

int MakeFolder(const std::string& host_path, unsigned mode) {
  return ::mkdir(host_path.c_str(), mode_t(mode)) == 0 ? 0 : errno;
}

int WriteNewFile(const std::string& host_path, const std::string& bytes, unsigned mode) {
  const int fd = ::open(host_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_t(mode));
  if (fd < 0) return errno;
  const ssize_t written = ::write(fd, bytes.data(), bytes.size());
  // A short write with no errno is reported as EIO, and a failing close takes precedence over
  // both.
  const int e = written < 0 ? errno : EIO;
  if (::close(fd) != 0) return errno;
  return written == ssize_t(bytes.size()) ? 0 : e;
}

int MakeLink(const std::string& target, const std::string& host_path) {
  return ::symlink(target.c_str(), host_path.c_str()) == 0 ? 0 : errno;
}

UserLoop::UserLoop(uid_t user, std::function<bool()> step) {
  // The mapping is shared rather than private, so the parent sees the child's count and the child
  // sees the stop flag.
  void* shared = ::mmap(nullptr, 3 * sizeof(uint64_t), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  // When the mapping fails no child is started: done() reads 0 and Stop() returns false.
  if (shared == MAP_FAILED) return;
  shared_ = static_cast<volatile uint64_t*>(shared);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (!BecomeUser(user)) {
      shared_[2] = 1;
      _exit(kCannotBecome);
    }
    while (shared_[1] == 0) {
      // The stop flag is checked only between steps, and each count is added atomically.
      if (step()) __atomic_add_fetch(&shared_[0], 1, __ATOMIC_RELAXED);
    }
    _exit(0);
  }
}

UserLoop::~UserLoop() {
  Stop();
  if (shared_) ::munmap(const_cast<uint64_t*>(shared_), 3 * sizeof(uint64_t));
}

uint64_t UserLoop::done() const {
  return shared_ ? __atomic_load_n(&shared_[0], __ATOMIC_RELAXED) : 0;
}

bool UserLoop::Stop() {
  if (pid_ > 0) {
    __atomic_store_n(&shared_[1], 1, __ATOMIC_RELAXED);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  return shared_ && shared_[2] == 0;
}

std::vector<AclEntry> AclGranting(uid_t user) {
  return {{0x01, 07, 0xFFFFFFFFu},
          {0x02, 07, uint32_t(user)},
          {0x04, 05, 0xFFFFFFFFu},
          {0x10, 07, 0xFFFFFFFFu},
          {0x20, 00, 0xFFFFFFFFu}};
}

int SetRawAcl(const std::string& host_path, const char* name,
              const std::vector<AclEntry>& entries) {
  // A version word (2), then per entry a 16-bit tag, 16-bit permissions and a 32-bit id, each
  // little-endian as on every machine these tests run on.
  std::string bytes(4 + 8 * entries.size(), '\0');
  const uint32_t version = 2;
  std::memcpy(&bytes[0], &version, 4);
  // Entries are copied in the order given. Three entries make 4 + 3 × 8 = 28 bytes.
  for (size_t i = 0; i < entries.size(); ++i) {
    std::memcpy(&bytes[4 + 8 * i], &entries[i].tag, 2);
    std::memcpy(&bytes[4 + 8 * i + 2], &entries[i].perm, 2);
    std::memcpy(&bytes[4 + 8 * i + 4], &entries[i].id, 4);
  }
  return ::setxattr(host_path.c_str(), name, bytes.data(), bytes.size(), 0) == 0 ? 0 : errno;
}

bool HasXattr(const std::string& host_path, const char* name) {
  // lgetxattr looks at a symbolic link itself, not its target. A null buffer of size 0 only asks
  // for the size.
  return ::lgetxattr(host_path.c_str(), name, nullptr, 0) >= 0;
}

}  // namespace quvtest
