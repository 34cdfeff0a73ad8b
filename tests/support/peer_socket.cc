/*
 * Makes a UDP socket in a NetNs's peer namespace on a helper thread that enters that namespace,
 * then joins the thread before the constructor returns. The calling thread's namespace is never
 * changed. The descriptor is then used for sending and receiving from any thread.
 */
#include "tests/support/peer_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace quvtest {

PeerUdp::PeerUdp(const NetNs& ns, const std::string& address, uint16_t port) {
  // setns changes only the calling thread: a helper thread enters the peer namespace and makes
  // the socket, which stays in that namespace whichever thread uses it later.
  std::thread maker([&] {
    int ns_fd = open(("/run/netns/" + ns.peer_name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd < 0) return;
    if (setns(ns_fd, CLONE_NEWNET) == 0) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
      if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        socklen_t len = sizeof addr;
        // Reads back the bound port, so with port 0 port_ holds the port the kernel chose.
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        fd_ = fd;
      } else if (fd >= 0) {
        close(fd);
      }
    }
    close(ns_fd);
  });
  maker.join();
}

PeerUdp::~PeerUdp() {
  if (fd_ >= 0) close(fd_);
}

bool PeerUdp::SendTo(const std::string& address, uint16_t port, const std::string& data) const {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return false;
  return sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         ssize_t(data.size());
}

bool PeerUdp::Receive(std::string* data, int timeout_ms, std::string* from_address,
                      uint16_t* from_port) const {
  pollfd p{fd_, POLLIN, 0};
  // Any poll result other than one ready descriptor, whether an error or a time-out, gives false.
  if (poll(&p, 1, timeout_ms) != 1) return false;
  // This is large enough for any UDP datagram, so a message is not truncated.
  char buf[65536];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return false;
  data->assign(buf, size_t(n));
  if (from_address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    *from_address = text;
  }
  if (from_port) *from_port = ntohs(from.sin_port);
  return true;
}

}  // namespace quvtest
