/*
 * Runs one server program at a time in the peer namespace, or in the current one when no NetNs is
 * given. It works from a private temporary folder that holds the generated configuration, the
 * document root and the output. Each Start method stores its inputs in shared fields and hands
 * Launch a member function that writes the config file and builds the command line. Launch picks a
 * port, spawns the program and waits until it is ready, retrying on fresh ports. The program is
 * ready when a TCP connect succeeds or when a given text appears in the folder's .log and .out
 * files.
 */
#include "tests/support/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/netns.h"
#include "tests/support/temp_root.h"

namespace quvtest {
namespace {

// A program is waited for until it is ready or has ended, however loaded the machine; one that
// is neither after this long has hung (the test fails instead of waiting for its own time-out,
// which would leave the program running).
constexpr int kHungAfterMs = 120000;
// Only freely chosen ports are retried. With a fixed port, or after a hang, the first failure ends
// the attempts.
constexpr int kStartAttempts = 3;

// A port that nothing listens on in this namespace right now.
uint16_t FreePort() {
  // With port 0 the kernel picks the port. The socket is closed at once, so another process may
  // take the port before the program binds it, which Launch's retries cover.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  socklen_t len = sizeof sin;
  uint16_t port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len) == 0)
    port = ntohs(sin.sin_port);
  close(s);
  return port;
}

bool Connects(const std::string& address, uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sin.sin_addr) != 1) return false;
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  close(s);
  return ok;
}

}  // namespace

Peer::Peer(NetNs* ns, std::string address) : ns_(ns), address_(std::move(address)) {}

Peer::~Peer() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool Peer::MakeDir() {
  // The folder is made once per Peer and reused by later launches.
  if (!dir_.empty()) return true;
  std::string tmpl = (std::filesystem::temp_directory_path() / "quvpeer.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    why_ = "no temporary folder";
    return false;
  }
  dir_ = tmpl;
  // apache2 serves as "nobody": the folder and the document root must be readable by others.
  chmod(dir_.c_str(), 0755);
  std::filesystem::create_directories(dir_ + "/www");
  chmod((dir_ + "/www").c_str(), 0755);
  return true;
}

std::string Peer::WriteFile(const std::string& relative, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(dir_) / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  chmod(p.c_str(), 0644);
  return p.string();
}

std::string Peer::Log() const {
  std::string text;
  if (dir_.empty()) return text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    std::string name = entry.path().filename().string();
    // Joins every .log and .out file in directory order, each after a "==> name" header line.
    if (entry.path().extension() == ".log" || entry.path().extension() == ".out")
      text += "==> " + name + "\n" + ReadHostFile(entry.path().string());
  }
  return text;
}

bool Peer::Spawn(const std::vector<std::string>& argv) {
  // The output file is opened for appending, so output from earlier attempts stays in it.
  std::string out = dir_ + "/" + std::filesystem::path(argv[0]).filename().string() + ".out";
  int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // Standard input is /dev/null so the program reads nothing from the test's terminal.
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int ns_fd = -1;
  if (ns_ != nullptr) {
    ns_fd = open(("/run/netns/" + ns_->peer_name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd < 0) {
      why_ = "cannot open the peer namespace";
      return false;
    }
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (ns_fd >= 0 && setns(ns_fd, CLONE_NEWNET) != 0) _exit(126);
    if (null_fd >= 0) dup2(null_fd, 0);
    if (out_fd >= 0) {
      dup2(out_fd, 1);
      dup2(out_fd, 2);
    }
    setpgid(0, 0);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The child holds its own copies, so the parent closes all three whether or not fork succeeded.
  for (int fd : {out_fd, null_fd, ns_fd}) {
    if (fd >= 0) close(fd);
  }
  if (pid < 0) {
    why_ = "fork failed";
    return false;
  }
  pid_ = pid;
  return true;
}

bool Peer::WaitReady(const std::string& ready_text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHungAfterMs);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // An exit is checked before readiness. pid_ is cleared because waitpid has already reaped the
    // child.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      why_ = "the program ended at once:\n" + Log();
      return false;
    }
    // With no ready text, readiness is a TCP connect to address_:port_ from the calling thread's
    // namespace.
    bool ready = ready_text.empty() ? Connects(address_, port_)
                                    : Log().find(ready_text) != std::string::npos;
    if (ready) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // 120000 ms is reported as "120 s". The hung program is stopped and timed_out_ is set so that
  // Launch does not retry.
  why_ = "neither ready nor ended in " + std::to_string(kHungAfterMs / 1000) + " s:\n" + Log();
  Stop();
  timed_out_ = true;
  return false;
}

bool Peer::Launch(const std::string& name, std::vector<std::string> (Peer::*build)(),
                  const std::string& ready_text) {
  // Any earlier program is stopped first, so a Peer runs at most one program.
  Stop();
  if (!MakeDir()) return false;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    // A nonzero fixed_port_ takes precedence over a free port.
    port_ = fixed_port_ ? fixed_port_ : FreePort();
    if (port_ == 0) {
      why_ = "no free port";
      return false;
    }
    std::vector<std::string> argv = (this->*build)();
    // An empty command line fails without setting why_.
    if (argv.empty()) return false;
    if (!Spawn(argv)) return false;
    // The flag is reset on each attempt, so only a time-out in this attempt's WaitReady sets it.
    timed_out_ = false;
    if (WaitReady(ready_text)) return true;
    // A program that ended at once may have lost its port to another process: try another.
    if (fixed_port_ || timed_out_) break;
  }
  // Prefixes the program name, e.g. "nginx: the program ended at once:" followed by the log.
  why_ = name + ": " + why_;
  return false;
}

void Peer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Polls up to 300 times, 10 ms apart (about three seconds), then sends SIGKILL and waits for the
  // child.
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// ---------------------------------------------------------------------------------------------
// nginx.

bool Peer::StartNginx(const std::string& server, const std::string& http,
                      const std::string& cert_file, const std::string& key_file) {
  text_a_ = server;
  text_b_ = http;
  cert_ = cert_file;
  key_ = key_file;
  return Launch("nginx", &Peer::NginxArgs);
}

std::vector<std::string> Peer::NginxArgs() {
  const std::string& d = dir_;
  std::ostringstream c;
  // One process, in the foreground, writing nothing outside its folder.
  c << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
    << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log info;\n"
    << "events { worker_connections 512; }\n"
    << "http {\n"
    << "  access_log " << d << "/access.log;\n";
  // Each temporary path points into the folder, e.g. client_body_temp_path <dir>/tmp_client_body.
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    c << "  " << t << "_temp_path " << d << "/tmp_" << t << ";\n";
  // text_b_ goes into the http block and text_a_ into the server block. ssl is added to the listen
  // line only when a certificate is given.
  c << "  default_type application/octet-stream;\n"
    << "  " << text_b_ << "\n"
    << "  server {\n"
    << "    listen " << address_ << ":" << port_ << (cert_.empty() ? "" : " ssl")
    << (listen_options_.empty() ? "" : " " + listen_options_) << ";\n"
    << "    server_name localhost;\n"
    << "    root " << d << "/www;\n";
  if (!cert_.empty())
    c << "    ssl_certificate " << cert_ << ";\n    ssl_certificate_key " << key_ << ";\n";
  c << "    " << text_a_ << "\n  }\n}\n";
  WriteFile("nginx.conf", c.str());
  // -p sets the prefix and -e the error log, so nginx writes no errors to its default locations.
  return {"nginx", "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"};
}

// ---------------------------------------------------------------------------------------------
// tinyproxy.

bool Peer::StartTinyproxy(const std::string& config) {
  text_a_ = config;
  return Launch("tinyproxy", &Peer::TinyproxyArgs);
}

std::vector<std::string> Peer::TinyproxyArgs() {
  std::ostringstream c;
  c << "Port " << port_ << "\nListen " << address_ << "\nTimeout 30\nMaxClients 64\n"
    << "LogLevel Info\nLogFile \"" << dir_ << "/tinyproxy.log\"\n"
    << "PidFile \"" << dir_ << "/tinyproxy.pid\"\n"
    << text_a_ << "\n";
  WriteFile("tinyproxy.conf", c.str());
  // -d keeps tinyproxy in the foreground, so the pid that Stop signals is the server itself.
  return {"tinyproxy", "-d", "-c", dir_ + "/tinyproxy.conf"};
}

// ---------------------------------------------------------------------------------------------
// apache2.

bool Peer::StartApache(const std::vector<std::string>& modules, const std::string& config) {
  list_ = modules;
  text_a_ = config;
  return Launch("apache2", &Peer::ApacheArgs);
}

std::vector<std::string> Peer::ApacheArgs() {
  const std::string& d = dir_;
  std::ostringstream c;
  c << "ServerRoot " << d << "\nServerName localhost\nDefaultRuntimeDir " << d << "\n"
    << "Listen " << address_ << ":" << port_ << "\n"
    << "PidFile " << d << "/apache2.pid\nErrorLog " << d << "/error.log\nLogLevel info\n"
    << "Mutex file:" << d << " default\n";
  // The prefork MPM and authz_core always load before the caller's modules. Each name m becomes
  // m_module from mod_m.so, so ssl gives ssl_module from mod_ssl.so.
  std::vector<std::string> modules = {"mpm_prefork", "authz_core"};
  modules.insert(modules.end(), list_.begin(), list_.end());
  for (const auto& m : modules)
    c << "LoadModule " << m << "_module /usr/lib/apache2/modules/mod_" << m << ".so\n";
  // User and Group are written only when running as root.
  if (geteuid() == 0) c << "User nobody\nGroup nogroup\n";
  c << "DocumentRoot " << d << "/www\n" << text_a_ << "\n";
  WriteFile("apache2.conf", c.str());
  // -X runs apache2 as a single process in the foreground.
  return {"apache2", "-X", "-f", d + "/apache2.conf"};
}

// ---------------------------------------------------------------------------------------------
// openssl s_server.

bool Peer::StartSServer(const std::vector<std::string>& args) {
  list_ = args;
  // s_server is ready when "ACCEPT" appears in its output, not when a connect succeeds.
  return Launch("openssl s_server", &Peer::SServerArgs, "ACCEPT");
}

std::vector<std::string> Peer::SServerArgs() {
  std::vector<std::string> argv = {"openssl", "s_server", "-accept",
                                   address_ + ":" + std::to_string(port_)};
  argv.insert(argv.end(), list_.begin(), list_.end());
  return argv;
}

// ---------------------------------------------------------------------------------------------
// python3 servers of tests/support.

bool Peer::StartPython(const std::string& script, const std::vector<std::string>& args) {
  text_a_ = script;
  list_ = args;
  // The servers print "READY" once they listen with their TLS context in place.
  return Launch(script, &Peer::PythonArgs, "READY");
}

std::vector<std::string> Peer::PythonArgs() {
  // Debian's interpreter, which sees the packages that scripts/setup installs; -B: the modules
  // that a script imports leave no compiled files in the source tree.
  const std::string path = std::string(QUV_SOURCE_ROOT) + "/tests/support/" + text_a_;
  // The script is found under the source tree. The chosen address and port are passed before the
  // caller's arguments.
  std::vector<std::string> argv = {
      "/usr/bin/python3", "-B", path, "--address", address_, "--port", std::to_string(port_)};
  argv.insert(argv.end(), list_.begin(), list_.end());
  return argv;
}

}  // namespace quvtest
