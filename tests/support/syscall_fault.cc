/*
 * Installs a seccomp filter that makes one system call fail with a chosen errno when its first
 * argument is at least a given descriptor. A six-instruction BPF program checks the call number
 * and then the first argument. Any other call is allowed. CanFailSyscalls tries this in a forked
 * child, so the probe's filter never reaches the caller.
 */
#include "tests/support/syscall_fault.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

namespace quvtest {

bool FailCloseFrom(int first_fd, int linux_errno) {
  return FailSyscallFrom(__NR_close, first_fd, linux_errno);
}

bool FailSyscallFrom(long linux_syscall, int first_fd, int linux_errno) {
  // The call with fd >= first_fd answers the errno; every other call is allowed.
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(linux_syscall), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, unsigned(first_fd), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (unsigned(linux_errno) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // The jump offsets count from the next instruction: another syscall skips 3 to ALLOW, and an
  // argument below first_fd skips 1 to ALLOW.
  sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  // Without no_new_privs set first, the kernel refuses a filter from a process that lacks
  // CAP_SYS_ADMIN.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

bool CanFailSyscalls() {
  pid_t pid = fork();
  // A first_fd this high means the probe's filter never fires. The child exits 0 only if
  // installing succeeded.
  if (pid == 0) _exit(FailCloseFrom(1000000, 5) ? 0 : 1);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

}  // namespace quvtest
