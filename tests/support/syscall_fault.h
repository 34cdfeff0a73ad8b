// Makes a system call fail in the calling thread for the rest of its life, to reach failure
// paths that a real file system never takes (a close that reports an I/O error). There is no way
// back: use it in a child process (a death test).
#pragma once

namespace quvtest {

// Every later close(2) of a descriptor >= first_fd on this thread fails with the Linux errno
// without closing anything. False when the filter cannot be installed.
bool FailCloseFrom(int first_fd, int linux_errno);
// The same for any system call whose first argument is a descriptor (its Linux number: for
// example __NR_pread64).
bool FailSyscallFrom(long linux_syscall, int first_fd, int linux_errno);
// Whether this system lets a process install such a filter (tried in a child).
bool CanFailSyscalls();

}  // namespace quvtest
