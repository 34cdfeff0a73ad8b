// What another user can do to the daemon's files: processes that have dropped root for a user
// that is nobody on the machine, and access lists written as the raw extended attributes that
// Linux keeps them in ("system.posix_acl_access", "system.posix_acl_default"), so that a test
// needs no tool to grant that user a folder or a file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quvtest {

// A user id with no account and no group of its own.
inline constexpr uid_t kOtherUser = 4242;

// Runs `body` in a child process that has become `user` (its group `user`, no other groups) and
// returns the child's exit status: body's answer, or 255 when the child could not become the
// user.
int RunAs(uid_t user, const std::function<int()>& body);
// Opens a host path for writing as `user`: 0, or the errno of the refusal.
int WriteOpenAs(uid_t user, const std::string& host_path);

// Steps for a body run as another user, each 0 or the errno of its failure: a folder made with
// `mode` (less the umask), a file made exclusively with `bytes`, a symbolic link to `target`.
int MakeFolder(const std::string& host_path, unsigned mode = 0755);
int WriteNewFile(const std::string& host_path, const std::string& bytes, unsigned mode = 0644);
int MakeLink(const std::string& target, const std::string& host_path);

// A child process that has become `user` and calls `step` again and again until stopped,
// counting the calls that answered true.
class UserLoop {
 public:
  UserLoop(uid_t user, std::function<bool()> step);
  ~UserLoop();  // Stop
  UserLoop(const UserLoop&) = delete;
  UserLoop& operator=(const UserLoop&) = delete;

  // The steps that answered true so far.
  uint64_t done() const;
  // Ends the child (after the step it is in) and waits for it; true when it never failed to
  // become the user.
  bool Stop();

 private:
  pid_t pid_ = -1;
  volatile uint64_t* shared_ = nullptr;  // [0] steps done, [1] stop asked, [2] set-up failed
};

// One entry of an access list: a tag (1 the owner, 2 a user, 4 the group, 8 a group, 0x10 the
// mask, 0x20 others), permission bits (4 read, 2 write, 1 search) and a user or group id.
struct AclEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
};
inline constexpr char kAccessAcl[] = "system.posix_acl_access";
inline constexpr char kDefaultAcl[] = "system.posix_acl_default";

// The list that gives `user` read, write and search besides the owner's rwx, the group's r-x and
// nothing for others (the mask rwx, so the user's write counts).
std::vector<AclEntry> AclGranting(uid_t user);
// Writes the access list `name` of a host path: 0 or errno.
int SetRawAcl(const std::string& host_path, const char* name, const std::vector<AclEntry>& entries);
// Whether the entry at a host path carries the extended attribute `name`.
bool HasXattr(const std::string& host_path, const char* name);

}  // namespace quvtest
