// A small rtnetlink client for the platform's interface, address, route and neighbour calls.
// Every Netlink object talks to the network namespace of the thread that opened it, so calls
// made on a thread inside a test namespace never reach the host's interfaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct nlmsghdr;
struct rtattr;

namespace platform::netlink {

class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Opens a NETLINK_ROUTE socket in the calling thread's namespace; groups to listen to (0 for
  // none). Returns 0 or a negated platform error.
  int Open(uint32_t groups = 0);
  void Close();
  int fd() const { return fd_; }

  // Sends one request built by `build` (which appends to the message after the header) with
  // NLM_F_ACK and waits for the kernel's answer. Returns 0 or the negated platform error.
  int Request(uint16_t type, uint16_t flags, const void* body, size_t body_size,
              const std::function<void(nlmsghdr*)>& add_attributes = nullptr);
  // Dumps `type` (RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE, RTM_GETNEIGH) with the given family
  // and calls `each` for every message. Returns 0 or a negated platform error.
  int Dump(uint16_t type, uint8_t family, const std::function<void(const nlmsghdr*)>& each);

 private:
  // Reads answers to the current sequence number until the acknowledgement or the dump's end,
  // handing every other message to `each` (when given).
  int Receive(const std::function<void(const nlmsghdr*)>* each);

  int fd_ = -1;
  std::vector<char> buffer_;
  uint32_t seq_ = 0;
};

// Appends an attribute to a message built in a buffer of at least 512 bytes beyond its length.
void AddAttribute(nlmsghdr* msg, uint16_t type, const void* data, size_t size);
// Walks the attributes of a message whose fixed part is `fixed` bytes; table[type] gets each
// attribute up to `max`.
void ParseAttributes(const nlmsghdr* msg, size_t fixed, const rtattr** table, int max);

// The namespace identity of the calling thread (inode of its net namespace), 0 when unknown.
uint64_t CurrentNamespace();

}  // namespace platform::netlink
