// A scripted TCP server for the tests of network clients (HTTP, TLS, the storage back ends, the
// transfer service): it listens on an address of the test's network, accepts connections on a
// thread of its own, and plays one script per connection, in the order they are accepted. A
// script reads what the client sends (every byte received is recorded), sends canned bytes,
// closes, resets, stalls until released, or switches the connection to TLS through OpenSSL.
//
//   quvtest::ScriptedServer server;
//   server.Add(quvtest::Script()
//                  .ReadRequest()
//                  .Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi")
//                  .Close());
//   ASSERT_TRUE(server.Start());            // 127.0.0.1, a free port
//   ... the client connects to 127.0.0.1:server.port() ...
//   ASSERT_TRUE(server.WaitDone(1));
//   EXPECT_EQ(server.Received(0).substr(0, 14), "GET / HTTP/1.1");
//
// Connections beyond the scripts added play the default script (SetDefault), or are closed at
// once. Start the server after entering a test's network namespace (quvtest::NetNs) to serve
// inside it. Reads give up after a few seconds of real time so that a client that never sends
// cannot hang a test; Stop() (or the destructor) ends every connection, stalled ones included.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quvtest {

// TLS as the server side of a connection.
struct ServerTls {
  std::string cert_file;  // PEM: the certificate, then the intermediates to present
  std::string key_file;
  std::string client_ca_file;        // when set, a client certificate is asked for...
  bool require_client_cert = false;  // ...and with this, demanded
  int min_version = 0;               // OpenSSL's TLS1_x_VERSION numbers; 0: OpenSSL's default
  int max_version = 0;
};

class Script {
 public:
  enum class Op {
    kReadRequest,  // one HTTP request: header, then a Content-Length or chunked body
    kReadUntil,    // up to and including a marker
    kReadBytes,    // exactly n bytes
    kReadToClose,  // until the client closes (or the read time-out)
    kSend,
    kSendPieces,  // in pieces of n bytes with a pause between them
    kPause,       // real milliseconds
    kStall,       // holds the connection, reading nothing, until ReleaseStalls() or Stop()
    kClose,       // orderly close
    kReset,       // close with a reset (SO_LINGER 0)
    kShutdownWrite,
    kStartTls,
  };
  struct Step {
    Op op;
    std::string data;  // bytes to send, or the marker
    size_t n = 0;      // bytes to read, piece size, or milliseconds
    int pause_ms = 0;
    ServerTls tls;
  };

  Script& ReadRequest();
  Script& ReadUntil(std::string marker);
  Script& ReadBytes(size_t n);
  Script& ReadToClose();
  Script& Send(std::string bytes);
  Script& SendPieces(std::string bytes, size_t piece, int pause_ms);
  Script& Pause(int ms);
  Script& Stall();
  Script& Close();
  Script& Reset();
  Script& ShutdownWrite();
  Script& StartTls(ServerTls tls);

  const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

// What became of one connection.
struct ScriptedConnection {
  std::string received;        // every byte read, in order (after TLS: the plain text)
  bool done = false;           // the script ran to its end, or failed
  bool client_closed = false;  // a read saw the client's close
  bool failed = false;         // a step could not be carried out (reason in `error`)
  std::string error;
  std::string tls_client_subject;  // the client certificate's subject, when one was presented
  int requests = 0;                // ReadRequest steps completed
};

class ScriptedServer {
 public:
  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // Scripts for the next connections, in order of acceptance.
  void Add(Script script);
  // The script of every connection after those added (none: such connections are closed).
  void SetDefault(Script script);
  // Real-time limit of one read step (default 5000 ms).
  void SetReadTimeoutMs(int ms) { read_timeout_ms_ = ms; }

  // Listens on address:port (port 0: a free one). False when it cannot.
  bool Start(const std::string& address = "127.0.0.1", uint16_t port = 0);
  void Stop();
  // Lets every stalled connection go on with its script.
  void ReleaseStalls();

  uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }
  size_t Accepted() const;
  // Waits (real time) until `count` connections were accepted / finished their scripts.
  bool WaitAccepted(size_t count, int timeout_ms = 5000) const;
  bool WaitDone(size_t count, int timeout_ms = 5000) const;
  // A copy of what became of connection i (in order of acceptance).
  ScriptedConnection Connection(size_t i) const;
  std::string Received(size_t i) const { return Connection(i).received; }
  // How many bytes connection i has read so far, without copying them: a test that waits on the
  // server's pace measures its progress by it.
  size_t ReceivedSize(size_t i) const;

 private:
  struct Conn;
  void AcceptLoop();
  void Serve(std::shared_ptr<Conn> conn, Script script);

  std::string address_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // a pipe that ends every wait
  int read_timeout_ms_ = 5000;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Script> scripts_;
  size_t next_script_ = 0;
  bool has_default_ = false;
  Script default_;
  bool stalls_released_ = false;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
};

}  // namespace quvtest
