// Server programs from Debian that the tests talk to: nginx, tinyproxy, apache2 and
// openssl s_server, and the python3 servers of tests/support. Each runs in the foreground with a
// configuration of its own in a private folder (nothing of the host's configuration or services is
// read or started), on a free port, is waited for until it accepts connections or prints the line
// that says so (however long a loaded machine takes; only a program that hangs fails the start),
// and is ended by its pid (TERM, then KILL).
//
//   quvtest::Peer web;
//   ASSERT_TRUE(web.StartNginx("location /r { return 302 /x; }")) << web.why();
//   web.WriteFile("www/x", "hello");  // served as /x
//   ... http://127.0.0.1:web.port()/r ...
//
// By default a peer runs in the calling thread's network namespace on 127.0.0.1. Given a
// quvtest::NetNs, it runs in the namespace's peer side on the address given (one of the peer's
// veth addresses), reached from the test namespace over the veth pair.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quvtest {

class NetNs;

class Peer {
 public:
  Peer() = default;
  Peer(NetNs* ns, std::string address);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Uses this port instead of a free one (0: a free one).
  void SetPort(uint16_t port) { fixed_port_ = port; }
  // Parameters added to nginx's listen directive (for example "sndbuf=64k").
  void SetListenOptions(const std::string& options) { listen_options_ = options; }

  // nginx, serving dir()/www. `server` goes inside its one server block (locations, return and
  // auth rules), `http` inside the http block. With a certificate (PEM chain file and key) it
  // listens with TLS.
  bool StartNginx(const std::string& server = "", const std::string& http = "",
                  const std::string& cert_file = "", const std::string& key_file = "");
  // tinyproxy; `config` lines are added to its configuration (BasicAuth, ConnectPort, ...).
  // Every client is allowed and CONNECT goes to any port unless the lines say otherwise.
  bool StartTinyproxy(const std::string& config = "");
  // apache2 in its one-process mode, serving dir()/www, with the modules named (for example
  // "auth_digest", "proxy", "proxy_connect") besides the few it always loads, and `config`
  // added to its configuration. Run as root, it serves as the user "nobody".
  bool StartApache(const std::vector<std::string>& modules, const std::string& config);
  // openssl s_server with the arguments given (certificate, key, -www, -Verify, ...); the accept
  // address is added. Ready once it prints "ACCEPT" (so -quiet, which silences that, cannot be
  // used); no connection is made to find out.
  bool StartSServer(const std::vector<std::string>& args);
  // A python3 server of tests/support (Debian's python3, with its packages) given as the
  // script's file name, started with "--address A --port P" and the arguments given.
  bool StartPython(const std::string& script, const std::vector<std::string>& args);

  // Ends the program (TERM, then KILL) and forgets it. The folder stays until destruction.
  void Stop();

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }
  // The private folder: configuration, logs, the document root "www".
  const std::string& dir() const { return dir_; }
  // Writes a file under dir() (folders made) and returns its path.
  std::string WriteFile(const std::string& relative, const std::string& content) const;
  // Everything the program wrote to its output and its log files.
  std::string Log() const;
  // Why the last start failed.
  const std::string& why() const { return why_; }

 private:
  bool MakeDir();
  bool PickPort();
  // Starts argv (searched in PATH) and waits until it is ready; retries on another free port
  // when the program ended at once (its port was taken meanwhile).
  bool Launch(const std::string& name, std::vector<std::string> (Peer::*build)(),
              const std::string& ready_text = "");
  bool Spawn(const std::vector<std::string>& argv);
  bool WaitReady(const std::string& ready_text);

  std::vector<std::string> NginxArgs();
  std::vector<std::string> TinyproxyArgs();
  std::vector<std::string> ApacheArgs();
  std::vector<std::string> SServerArgs();
  std::vector<std::string> PythonArgs();

  NetNs* ns_ = nullptr;
  std::string address_ = "127.0.0.1";
  uint16_t fixed_port_ = 0;
  std::string listen_options_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool timed_out_ = false;
  std::string dir_;
  std::string why_;
  // What the current start asks for.
  std::string text_a_, text_b_, cert_, key_;
  std::vector<std::string> list_;
};

}  // namespace quvtest
