// A scripted DNS server for the resolver's tests: it listens on <address>:53 over UDP (and TCP
// when asked) from its own thread, records every request with the daemon-clock time it arrived,
// and answers with whatever the test's handler returns (nothing, one message, or several - a wrong
// one first, say); a test may also answer a UDP request later, from its own thread. Builders make
// the canned queries and answers: rcodes, truncation, CNAME chains, PTR names, compression loops.
//
// Port 53 needs the test's own network namespace (quvtest::NetNs); start the server after the
// namespace so that its thread lives there.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quvtest {

using Bytes = std::vector<uint8_t>;

struct DnsRequest {
  Bytes bytes;  // the message (a TCP request without its length prefix)
  bool tcp = false;
  int64_t at_us = 0;  // platform::clock::MonotonicUs() at arrival
  uint16_t id = 0;
  std::string name;  // the question's name, dotted
  uint16_t qtype = 0;
  size_t question_end = 0;  // offset after the question
  int additional = 0;       // ARCOUNT
  Bytes peer;               // the sender's address (a sockaddr), for a later UDP answer
};

// One resource record of an answer. An empty owner points at the question's name.
struct DnsRr {
  std::string owner;
  uint16_t type = 1;
  uint32_t ttl = 60;
  Bytes rdata;
  uint16_t klass = 1;
};

// Reads the header and question of a request (false when it is not one).
bool DnsParseRequest(const Bytes& msg, bool tcp, DnsRequest* out);
Bytes DnsWireName(const std::string& dotted);
// A query as a stub resolver sends it: RD set, one question of `qtype`, class IN.
Bytes DnsQuery(const std::string& dotted, uint16_t id, uint16_t qtype = 1);
Bytes DnsA(const std::string& dotted_quad);
// The header and question of q (flags QR, RD, RA, the rcode and TC), then the records.
Bytes DnsReply(const DnsRequest& q, const std::vector<DnsRr>& answers, int rcode = 0,
               bool truncated = false);

class DnsServer {
 public:
  using Handler = std::function<std::vector<Bytes>(const DnsRequest&)>;
  DnsServer() = default;
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  // Binds address:53 (UDP; with tcp also a TCP listener) and starts serving. False on failure.
  bool Start(const std::string& address, bool tcp);
  void Stop();
  void OnUdp(Handler h);
  void OnTcp(Handler h);
  std::vector<DnsRequest> Requests() const;
  size_t Count() const;
  // Sends `message` to the sender of the UDP request `to`. False when it could not be sent.
  bool SendUdp(const DnsRequest& to, const Bytes& message) const;

 private:
  void Run();
  void Serve(int fd, bool tcp, const Bytes& msg, const void* peer, unsigned peer_len);

  int udp_ = -1, tcp_ = -1, stop_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  Handler udp_handler_, tcp_handler_;
  std::vector<DnsRequest> requests_;
};

}  // namespace quvtest
