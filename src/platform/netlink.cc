/*
 * Talks rtnetlink over a raw NETLINK_ROUTE socket. Open binds it to the given multicast groups.
 * Request sends one acknowledged message and Dump sends one dump request; both then read through
 * Receive, which matches replies against the sequence number kept in seq_. Failures of socket
 * calls and kernel error replies come back as negated platform errors via FromLinuxErrno.
 * AddAttribute and ParseAttributes write and read the rtattr lists after a message's fixed part.
 * Open must come first, or Request and Dump return -kEBADF.
 */
#include "platform/netlink.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errno.h"

namespace platform::netlink {

namespace {
constexpr size_t kBufferSize = 32768;
// Request builds its message in a zeroed stack buffer of this size, so the header, body and every
// added attribute must fit in it.
constexpr size_t kRequestSize = 1024;
}  // namespace

Socket::~Socket() { Close(); }

int Socket::Open(uint32_t groups) {
  // Reopening an open Socket releases its earlier descriptor first.
  Close();
  fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd_ < 0) return -FromLinuxErrno(errno);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    // The error is taken before Close, so close cannot overwrite errno.
    int e = -FromLinuxErrno(errno);
    Close();
    return e;
  }
  return 0;
}

void Socket::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

int Socket::Request(uint16_t type, uint16_t flags, const void* body, size_t body_size,
                    const std::function<void(nlmsghdr*)>& add_attributes) {
  if (fd_ < 0) return -kEBADF;
  alignas(nlmsghdr) char buffer[kRequestSize] = {};
  auto* msg = reinterpret_cast<nlmsghdr*>(buffer);
  msg->nlmsg_len = NLMSG_LENGTH(body_size);
  msg->nlmsg_type = type;
  msg->nlmsg_flags = uint16_t(NLM_F_REQUEST | NLM_F_ACK | flags);
  // Each request gets a new number, and Receive skips any reply carrying another one.
  msg->nlmsg_seq = ++seq_;
  std::memcpy(NLMSG_DATA(msg), body, body_size);
  // The callback appends attributes and grows nlmsg_len, so send uses the final length.
  if (add_attributes) add_attributes(msg);
  if (send(fd_, msg, msg->nlmsg_len, 0) < 0) return -FromLinuxErrno(errno);
  // With no callback, data replies are dropped and only the acknowledgement's result counts.
  return Receive(nullptr);
}

int Socket::Receive(const std::function<void(const nlmsghdr*)>* each) {
  buffer_.resize(kBufferSize);
  for (;;) {
    ssize_t n = recv(fd_, buffer_.data(), buffer_.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -FromLinuxErrno(errno);
    }
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer_.data()); NLMSG_OK(h, size_t(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_seq != seq_) continue;
      if (h->nlmsg_type == NLMSG_DONE) return 0;
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        // The kernel sends a negated Linux errno, and 0 marks a plain acknowledgement: -17 becomes
        // -FromLinuxErrno(17).
        return err->error == 0 ? 0 : -FromLinuxErrno(-err->error);
      }
      if (each) (*each)(h);
    }
  }
}

int Socket::Dump(uint16_t type, uint8_t family,
                 const std::function<void(const nlmsghdr*)>& each) {
  if (fd_ < 0) return -kEBADF;
  struct {
    nlmsghdr h;
    rtgenmsg g;
    char pad[16];
  } req{};
  // RTM_GETLINK/ADDR/ROUTE/NEIGH accept a generic family header of their own size: pad it with
  // zeros so that every kernel reads a clean request.
  size_t body = type == RTM_GETLINK ? sizeof(ifinfomsg)
                : type == RTM_GETADDR ? sizeof(ifaddrmsg)
                : type == RTM_GETROUTE ? sizeof(rtmsg)
                                       : sizeof(ndmsg);
  // Only rtgen_family is set, but the length covers the type's whole header: for RTM_GETLINK,
  // NLMSG_LENGTH(16) = 32 bytes go out.
  req.h.nlmsg_len = NLMSG_LENGTH(body);
  req.h.nlmsg_type = type;
  // Without NLM_F_ACK the dump ends with NLMSG_DONE, which Receive turns into 0.
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = ++seq_;
  req.g.rtgen_family = family;
  if (send(fd_, &req, req.h.nlmsg_len, 0) < 0) return -FromLinuxErrno(errno);
  return Receive(&each);
}

void AddAttribute(nlmsghdr* msg, uint16_t type, const void* data, size_t size) {
  // The attribute starts at the aligned end: for nlmsg_len 18 it starts at 20, and with 6 data
  // bytes rta_len is 10, so the message becomes 32.
  auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(msg) + NLMSG_ALIGN(msg->nlmsg_len));
  a->rta_type = type;
  a->rta_len = uint16_t(RTA_LENGTH(size));
  std::memcpy(RTA_DATA(a), data, size);
  msg->nlmsg_len = NLMSG_ALIGN(msg->nlmsg_len) + RTA_ALIGN(a->rta_len);
}

void ParseAttributes(const nlmsghdr* msg, size_t fixed, const rtattr** table, int max) {
  // The table needs max + 1 entries; absent types stay null.
  for (int i = 0; i <= max; ++i) table[i] = nullptr;
  // Signed, so a message shorter than its fixed part skips the walk.
  int len = int(msg->nlmsg_len) - int(NLMSG_LENGTH(fixed));
  auto* a = reinterpret_cast<const rtattr*>(static_cast<const char*>(NLMSG_DATA(msg)) +
                                            NLMSG_ALIGN(fixed));
  for (; len > 0 && RTA_OK(a, len); a = RTA_NEXT(a, len))
    if (a->rta_type <= max) table[a->rta_type] = a;
}

uint64_t CurrentNamespace() {
  struct stat st;
  // The inode of the thread's namespace link identifies the namespace.
  if (stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return uint64_t(st.st_ino);
}

}  // namespace platform::netlink
