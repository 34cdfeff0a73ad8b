// A scripted DHCP server for tests: it listens on one interface of the peer namespace at the link
// level (so it sees every client message as sent, with its addresses and timing), records what it
// receives with the daemon's clock, and answers what its script returns: unicast to the leased
// address and the client's hardware address, or broadcast when the client asked for it or for a
// NAK, as RFC 2131 servers do.
//
//   quvtest::ScriptedDhcpServer server(ns, "p-eth0", quvtest::Ipv4("10.77.0.2"));
//   server.SetScript([&](const quvtest::DhcpMessage& m) { ... return replies; });
//   server.WaitUntil([](auto& got) { return got.size() >= 2; }, 5000);
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/dhcp_wire.h"

namespace quvtest {

class ScriptedDhcpServer {
 public:
  struct Record {
    DhcpMessage message;
    UdpFrame frame;
  };
  // Answers to one client message (none: stay silent).
  using Script = std::function<std::vector<DhcpMessage>(const DhcpMessage& request)>;

  ScriptedDhcpServer(const NetNs& ns, const std::string& interface, uint32_t address);
  ~ScriptedDhcpServer();
  ScriptedDhcpServer(const ScriptedDhcpServer&) = delete;
  ScriptedDhcpServer& operator=(const ScriptedDhcpServer&) = delete;

  bool ok() const { return link_.ok(); }
  uint32_t address() const { return address_; }
  void SetScript(Script script);
  // Ends the server's thread (scripts run no more); the destructor does it too.
  void Stop();

  // A reply to request: op 2, its xid, chaddr and flags, option 53 = type, option 54 = this
  // server, yiaddr as given. Options follow in the order added.
  DhcpMessage Reply(const DhcpMessage& request, int type, uint32_t yiaddr) const;

  std::vector<Record> Received() const;
  // Waits up to timeout_ms real milliseconds until done(received) holds.
  bool WaitUntil(const std::function<bool(const std::vector<Record>&)>& done, int timeout_ms) const;

 private:
  void Run();
  void Send(const DhcpMessage& reply);

  LinkSocket link_;
  uint32_t address_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Script script_;
  std::vector<Record> received_;
  std::thread thread_;
};

// Records the ARP packets that one interface of the peer namespace receives, as they come, with
// the daemon's clock.
class ArpRecorder {
 public:
  ArpRecorder(const NetNs& ns, const std::string& interface);
  ~ArpRecorder();
  ArpRecorder(const ArpRecorder&) = delete;
  ArpRecorder& operator=(const ArpRecorder&) = delete;

  bool ok() const { return link_.ok(); }
  std::vector<ArpFrame> Frames() const;
  bool WaitUntil(const std::function<bool(const std::vector<ArpFrame>&)>& done,
                 int timeout_ms) const;

 private:
  LinkSocket link_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ArpFrame> frames_;
  std::thread thread_;
};

}  // namespace quvtest
