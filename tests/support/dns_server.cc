/*
 * Builds DNS queries and replies byte by byte and serves UDP, and TCP when asked, on port 53 from
 * one thread. Start binds the sockets and creates an eventfd before starting Run; Run polls the
 * eventfd and the sockets, reads one UDP datagram or serves one whole TCP connection at a time,
 * and passes each message to Serve. Serve parses it, records it under the mutex together with a
 * copy of the current handler, then calls the handler outside the lock and sends each reply it
 * returns, length-prefixed on TCP.
 */
#include "tests/support/dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/clock.h"

namespace quvtest {

namespace {

void Put16(Bytes* b, uint16_t v) {
  b->push_back(uint8_t(v >> 8));
  b->push_back(uint8_t(v));
}

uint16_t Get16(const Bytes& b, size_t at) { return uint16_t((b[at] << 8) | b[at + 1]); }

// Reads exactly n bytes, allowing two seconds for each wait; a timeout, error or closed connection
// returns false, which ends the TCP session in Run.
bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 2000) != 1) return false;
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

}  // namespace

// Each dot-separated label gets a one-byte length prefix and the name ends with a zero byte; e.g.
// "a.bc" becomes 1 'a' 2 'b' 'c' 0, and an empty string becomes the single zero byte.
Bytes DnsWireName(const std::string& dotted) {
  Bytes out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out.push_back(uint8_t(dot - start));
    out.insert(out.end(), dotted.begin() + long(start), dotted.begin() + long(dot));
    // Skipping past the dot means a trailing dot ends the loop without adding an empty label.
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

Bytes DnsQuery(const std::string& dotted, uint16_t id, uint16_t qtype) {
  // Header: the id, flags 0x0100 (RD only), QDCOUNT 1 and the other counts zero.
  Bytes m = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  Bytes n = DnsWireName(dotted);
  m.insert(m.end(), n.begin(), n.end());
  Put16(&m, qtype);
  Put16(&m, 1);
  return m;
}

Bytes DnsA(const std::string& dotted_quad) {
  in_addr a{};
  inet_pton(AF_INET, dotted_quad.c_str(), &a);
  // The four address bytes in network order, which is the rdata of an A record.
  const auto* p = reinterpret_cast<const uint8_t*>(&a.s_addr);
  return Bytes(p, p + 4);
}

Bytes DnsReply(const DnsRequest& q, const std::vector<DnsRr>& answers, int rcode, bool truncated) {
  Bytes out;
  Put16(&out, q.id);
  // QR, RD and RA are always set, TC only when truncated, and the low four bits carry the rcode,
  // e.g. 3 for NXDOMAIN.
  Put16(&out, uint16_t(0x8000 | 0x0100 | 0x0080 | (truncated ? 0x0200 : 0) | (rcode & 0xF)));
  Put16(&out, 1);
  Put16(&out, uint16_t(answers.size()));
  Put16(&out, 0);
  Put16(&out, 0);
  // The question is copied byte for byte from the request up to question_end, so its name sits at
  // offset 12 for the pointer below.
  out.insert(out.end(), q.bytes.begin() + 12, q.bytes.begin() + long(q.question_end));
  for (const DnsRr& rr : answers) {
    if (rr.owner.empty()) {
      // 0xC00C is a compression pointer to offset 12, the question's name.
      Put16(&out, 0xC00C);
    } else {
      Bytes n = DnsWireName(rr.owner);
      out.insert(out.end(), n.begin(), n.end());
    }
    Put16(&out, rr.type);
    Put16(&out, rr.klass);
    // The 32-bit TTL goes out as two big-endian halves.
    Put16(&out, uint16_t(rr.ttl >> 16));
    Put16(&out, uint16_t(rr.ttl));
    Put16(&out, uint16_t(rr.rdata.size()));
    out.insert(out.end(), rr.rdata.begin(), rr.rdata.end());
  }
  return out;
}

DnsServer::~DnsServer() { Stop(); }

bool DnsServer::Start(const std::string& address, bool tcp) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(53);
  // An address that inet_pton cannot parse fails before any socket is made.
  if (inet_pton(AF_INET, address.c_str(), &sin.sin_addr) != 1) return false;
  udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(udp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(udp_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return false;
  if (tcp) {
    tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(tcp_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(tcp_, 8) != 0)
      return false;
  }
  // Writing to this eventfd is what wakes Run out of its poll without a timeout.
  stop_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void DnsServer::Stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    // The write's result is ignored; Run returns on any event from the eventfd.
    if (write(stop_, &one, sizeof one) < 0) {
    }
    thread_.join();
  }
  // Sockets close only after the thread has joined, and are reset to -1 so a second Stop, such as
  // from the destructor, closes nothing twice.
  for (int* fd : {&udp_, &tcp_, &stop_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void DnsServer::OnUdp(Handler h) {
  std::lock_guard<std::mutex> lock(mutex_);
  udp_handler_ = std::move(h);
}

void DnsServer::OnTcp(Handler h) {
  std::lock_guard<std::mutex> lock(mutex_);
  tcp_handler_ = std::move(h);
}

std::vector<DnsRequest> DnsServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t DnsServer::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

bool DnsParseRequest(const Bytes& msg, bool tcp, DnsRequest* q) {
  if (msg.size() < 12) return false;
  q->bytes = msg;
  q->tcp = tcp;
  // The arrival time is read while parsing, before the handler runs.
  q->at_us = platform::clock::MonotonicUs();
  q->id = Get16(msg, 0);
  q->additional = Get16(msg, 10);
  size_t pos = 12;
  while (pos < msg.size() && msg[pos] != 0) {
    size_t n = msg[pos];
    // Each length byte is taken as a plain label length; a message that ends inside a label is
    // refused.
    if (pos + 1 + n > msg.size()) return false;
    if (!q->name.empty()) q->name += '.';
    q->name.append(reinterpret_cast<const char*>(&msg[pos + 1]), n);
    pos += 1 + n;
  }
  // After the terminating zero, four bytes must remain for QTYPE and QCLASS; e.g. a zero at pos 20
  // needs a size of at least 25 and sets question_end to 25.
  if (pos + 5 > msg.size()) return false;
  q->qtype = Get16(msg, pos + 1);
  q->question_end = pos + 5;
  return true;
}

bool DnsServer::SendUdp(const DnsRequest& to, const Bytes& message) const {
  // A TCP request, or one without a recorded peer, cannot be answered this way.
  if (to.tcp || to.peer.empty()) return false;
  return sendto(udp_, message.data(), message.size(), 0,
                reinterpret_cast<const sockaddr*>(to.peer.data()),
                socklen_t(to.peer.size())) == ssize_t(message.size());
}

void DnsServer::Serve(int fd, bool tcp, const Bytes& msg, const void* peer, unsigned peer_len) {
  DnsRequest q;
  if (!DnsParseRequest(msg, tcp, &q)) return;
  if (peer) {
    const auto* p = static_cast<const uint8_t*>(peer);
    q.peer.assign(p, p + peer_len);
  }
  Handler h;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(q);
    // The handler is copied under the lock, so OnUdp or OnTcp from another thread cannot change it
    // while it runs.
    h = tcp ? tcp_handler_ : udp_handler_;
  }
  // Without a handler the request is still recorded but left unanswered.
  if (!h) return;
  for (const Bytes& reply : h(q)) {
    if (tcp) {
      Bytes framed;
      Put16(&framed, uint16_t(reply.size()));
      framed.insert(framed.end(), reply.begin(), reply.end());
      // A failed TCP send abandons the remaining replies.
      if (send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) < 0) return;
    } else {
      sendto(fd, reply.data(), reply.size(), 0, static_cast<const sockaddr*>(peer), peer_len);
    }
  }
}

void DnsServer::Run() {
  for (;;) {
    pollfd p[3] = {{stop_, POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
    // A failed poll is simply retried; the TCP slot is polled only when a listener exists.
    if (poll(p, tcp_ >= 0 ? 3 : 2, -1) < 0) continue;
    // Any event on the eventfd ends the thread before pending datagrams are read.
    if (p[0].revents) return;
    if (p[1].revents & POLLIN) {
      uint8_t buf[4096];
      sockaddr_storage peer;
      socklen_t pl = sizeof peer;
      ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &pl);
      if (n > 0) Serve(udp_, false, Bytes(buf, buf + n), &peer, pl);
    }
    if (tcp_ >= 0 && (p[2].revents & POLLIN)) {
      int c = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      uint8_t len[2];
      // One connection is served until the client closes or stalls past ReadAll's timeout, and UDP
      // waits meanwhile; each message carries a two-byte big-endian length.
      while (ReadAll(c, len, 2)) {
        Bytes msg(size_t((len[0] << 8) | len[1]));
        if (!ReadAll(c, msg.data(), msg.size())) break;
        Serve(c, true, msg, nullptr, 0);
      }
      close(c);
    }
  }
}

}  // namespace quvtest
