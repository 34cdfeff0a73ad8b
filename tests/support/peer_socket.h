// UDP clients for tests that talk to a service from the peer side of a NetNs: the socket is made
// in the peer namespace (by a short-lived thread that enters it), then used from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/netns.h"

namespace quvtest {

class PeerUdp {
 public:
  // A UDP socket in the peer namespace bound to `address` (port 0: an ephemeral port).
  PeerUdp(const NetNs& ns, const std::string& address, uint16_t port = 0);
  ~PeerUdp();
  PeerUdp(const PeerUdp&) = delete;
  PeerUdp& operator=(const PeerUdp&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  // Sends `data` to address:port; false on failure.
  bool SendTo(const std::string& address, uint16_t port, const std::string& data) const;
  // Waits up to `timeout_ms` real milliseconds for one datagram; false on time-out. The sender's
  // address and port go to *from_address and *from_port when given.
  bool Receive(std::string* data, int timeout_ms, std::string* from_address = nullptr,
               uint16_t* from_port = nullptr) const;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace quvtest
