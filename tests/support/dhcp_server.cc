/*
 * Runs a scripted DHCP server and an ARP recorder, each on its own thread, over a link opened on
 * the namespace's peer side of an interface. The server's loop waits up to 50 ms for UDP to port
 * 67, so it notices Stop. It keeps each parsed request with its frame, wakes WaitUntil callers and
 * sends whatever the current script returns. The script is copied under the lock and called
 * outside it, so SetScript can swap it while replies go out.
 */
#include "tests/support/dhcp_server.h"

#include <chrono>

namespace quvtest {
namespace {

constexpr uint16_t kServerPort = 67;
constexpr uint16_t kClientPort = 68;
constexpr int kNak = 6;
constexpr uint16_t kBroadcastFlag = 0x8000;

}  // namespace

ScriptedDhcpServer::ScriptedDhcpServer(const NetNs& ns, const std::string& interface,
                                       uint32_t address)
    : link_(ns.peer_name(), interface), address_(address) {
  // When the link failed, no thread starts and Stop has nothing to join.
  if (link_.ok()) thread_ = std::thread([this] { Run(); });
}

ScriptedDhcpServer::~ScriptedDhcpServer() { Stop(); }

void ScriptedDhcpServer::Stop() {
  // The loop notices this within one 50 ms receive.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void ScriptedDhcpServer::SetScript(Script script) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = std::move(script);
}

DhcpMessage ScriptedDhcpServer::Reply(const DhcpMessage& request, int type,
                                      uint32_t yiaddr) const {
  DhcpMessage r;
  // op 2 marks a reply; the xid, flags and chaddr are echoed so the client can match it to its
  // request.
  r.op = 2;
  r.xid = request.xid;
  r.flags = request.flags;
  r.chaddr = request.chaddr;
  r.yiaddr = yiaddr;
  // Option 53 holds the message type as one byte, and option 54 holds the server identifier.
  r.Add(53, std::string(1, char(type)));
  r.AddAddress(54, address_);
  return r;
}

std::vector<ScriptedDhcpServer::Record> ScriptedDhcpServer::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

bool ScriptedDhcpServer::WaitUntil(const std::function<bool(const std::vector<Record>&)>& done,
                                   int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate runs under mutex_, so `done` must not call Received.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return done(received_); });
}

void ScriptedDhcpServer::Send(const DhcpMessage& reply) {
  // Broadcast for the client's broadcast flag or a NAK; otherwise unicast to ciaddr, else yiaddr,
  // and broadcast when both are 0.
  bool broadcast = (reply.flags & kBroadcastFlag) || reply.Type() == kNak;
  uint32_t to = reply.ciaddr ? reply.ciaddr : reply.yiaddr;
  if (broadcast || to == 0) {
    link_.SendUdp(kBroadcastMac, address_, kServerPort, 0xFFFFFFFFu, kClientPort,
                  BuildDhcp(reply));
  } else {
    link_.SendUdp(reply.chaddr, address_, kServerPort, to, kClientPort, BuildDhcp(reply));
  }
}

void ScriptedDhcpServer::Run() {
  while (!stop_) {
    UdpFrame frame;
    if (!link_.ReceiveUdp(&frame, 50, kServerPort)) continue;
    DhcpMessage m;
    // Only parsed requests (op 1) are recorded; anything else is dropped.
    if (!ParseDhcp(frame.payload, &m) || m.op != 1) continue;
    Script script;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back({m, frame});
      script = script_;
    }
    changed_.notify_all();
    // An empty script records requests without answering them.
    if (!script) continue;
    for (const DhcpMessage& reply : script(m)) Send(reply);
  }
}

ArpRecorder::ArpRecorder(const NetNs& ns, const std::string& interface)
    : link_(ns.peer_name(), interface) {
  if (!link_.ok()) return;
  // The same 50 ms receive lets the destructor's stop_ be noticed.
  thread_ = std::thread([this] {
    while (!stop_) {
      ArpFrame a;
      if (!link_.ReceiveArp(&a, 50)) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.push_back(a);
      }
      changed_.notify_all();
    }
  });
}

ArpRecorder::~ArpRecorder() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<ArpFrame> ArpRecorder::Frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

bool ArpRecorder::WaitUntil(const std::function<bool(const std::vector<ArpFrame>&)>& done,
                            int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate runs under mutex_, so `done` must not call Frames.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return done(frames_); });
}

}  // namespace quvtest
