/*
 * A scripted TCP/TLS server for tests. Script's builders append Steps. Start binds and listens,
 * then runs AcceptLoop on a thread. Each accepted connection takes the next added script (or the
 * default), is appended to conns_, and gets a thread that runs Serve. Serve plays the steps
 * through local lambdas and writes the connection's record under mutex_. changed_ is notified on
 * each accept and each finished connection; WaitAccepted, WaitDone and stall steps wait on it. The
 * wake_ pipe ends every poll once Stop writes to it.
 */
#include "tests/support/scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace quvtest {

// ---------------------------------------------------------------------------------------------
// Script builders.

Script& Script::ReadRequest() {
  // Each builder appends a Step {op, data, n, pause_ms, tls} and returns *this so that calls
  // chain.
  steps_.push_back({Op::kReadRequest, {}, 0, 0, {}});
  return *this;
}
Script& Script::ReadUntil(std::string marker) {
  steps_.push_back({Op::kReadUntil, std::move(marker), 0, 0, {}});
  return *this;
}
Script& Script::ReadBytes(size_t n) {
  steps_.push_back({Op::kReadBytes, {}, n, 0, {}});
  return *this;
}
Script& Script::ReadToClose() {
  steps_.push_back({Op::kReadToClose, {}, 0, 0, {}});
  return *this;
}
Script& Script::Send(std::string bytes) {
  steps_.push_back({Op::kSend, std::move(bytes), 0, 0, {}});
  return *this;
}
Script& Script::SendPieces(std::string bytes, size_t piece, int pause_ms) {
  // A piece of 0 would never advance the send loop, so it becomes 1. For example,
  // SendPieces("abcde", 2, 10) sends "ab", "cd" and "e", with 10 ms pauses between them.
  steps_.push_back({Op::kSendPieces, std::move(bytes), piece ? piece : 1, pause_ms, {}});
  return *this;
}
Script& Script::Pause(int ms) {
  steps_.push_back({Op::kPause, {}, 0, ms, {}});
  return *this;
}
Script& Script::Stall() {
  steps_.push_back({Op::kStall, {}, 0, 0, {}});
  return *this;
}
Script& Script::Close() {
  steps_.push_back({Op::kClose, {}, 0, 0, {}});
  return *this;
}
Script& Script::Reset() {
  steps_.push_back({Op::kReset, {}, 0, 0, {}});
  return *this;
}
Script& Script::ShutdownWrite() {
  steps_.push_back({Op::kShutdownWrite, {}, 0, 0, {}});
  return *this;
}
Script& Script::StartTls(ServerTls tls) {
  steps_.push_back({Op::kStartTls, {}, 0, 0, std::move(tls)});
  return *this;
}

// ---------------------------------------------------------------------------------------------
// One connection.

struct ScriptedServer::Conn {
  int fd = -1;  // -1 once closed (under the server's mutex)
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  // Unlike record.received, steps erase what they consume from this buffer; bytes past a step's
  // end stay for the next step.
  std::string in;             // bytes read and not yet taken by a step
  ScriptedConnection record;  // under the server's mutex
};

namespace {

// Drains OpenSSL's per-thread error queue, joining the entries with "; ", so stale errors do not
// show up in a later step's message.
std::string SslError() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "TLS failure" : text;
}

// The value of a header field in a request header block ("" when absent).
std::string FieldValue(const std::string& header, const char* name) {
  // Walks the lines starting after the first CRLF, so the request line never matches. The name is
  // compared case-insensitively and must be followed directly by ':'. The first match wins.
  // Leading spaces and tabs are dropped, trailing ones kept: "Content-Length:  12" gives "12".
  size_t n = std::strlen(name);
  size_t pos = header.find("\r\n");
  while (pos != std::string::npos && pos + 2 < header.size()) {
    size_t start = pos + 2;
    size_t end = header.find("\r\n", start);
    if (end == std::string::npos) end = header.size();
    // end - start > n keeps header[start + n] inside the line before it is read.
    if (end - start > n && header[start + n] == ':' &&
        strncasecmp(header.data() + start, name, n) == 0) {
      size_t v = start + n + 1;
      while (v < end && (header[v] == ' ' || header[v] == '\t')) ++v;
      return header.substr(v, end - v);
    }
    pos = end;
  }
  return {};
}

}  // namespace

ScriptedServer::ScriptedServer() = default;

ScriptedServer::~ScriptedServer() {
  // Stop joins every thread before the members they use are destroyed.
  Stop();
}

void ScriptedServer::Add(Script script) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_.push_back(std::move(script));
}

void ScriptedServer::SetDefault(Script script) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_ = std::move(script);
  has_default_ = true;
}

bool ScriptedServer::Start(const std::string& address, uint16_t port) {
  // OpenSSL's socket writes carry no MSG_NOSIGNAL: a client that already hung up (for example
  // before the session tickets that follow a handshake) must not end the test process.
  signal(SIGPIPE, SIG_IGN);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  // Only a numeric IPv4 address is accepted; a host name fails here.
  if (inet_pton(AF_INET, address.c_str(), &sin.sin_addr) != 1) return false;
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // getsockname reads back the port the kernel picked when port was 0.
  socklen_t len = sizeof sin;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sin), &len) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  address_ = address;
  port_ = ntohs(sin.sin_port);
  // Cleared before the acceptor starts, because AcceptLoop returns as soon as it sees the flag
  // set.
  stopping_ = false;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void ScriptedServer::Stop() {
  // A negative listen_fd_ means the server was never started or is already stopped, so calling
  // Stop again (for example from the destructor) does nothing.
  if (listen_fd_ < 0) return;
  stopping_ = true;
  // The byte is never read, so wake_[0] stays readable and every later poll on it returns at once:
  // in the acceptor, in reads and in pauses.
  if (write(wake_[1], "x", 1) < 0) {
    // The pipe is ours and empty: a failed write only means the acceptor is already gone.
  }
  // The acceptor is joined first, so conns_ and threads_ no longer grow while they are walked and
  // joined.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Wakes reads and sends blocked in the connection threads; they close their own sockets.
    for (auto& c : conns_) {
      // shutdown rather than close: the connection thread still owns the descriptor and closes it
      // itself, so its number cannot be reused while that thread uses it.
      if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
    }
    stalls_released_ = true;
  }
  changed_.notify_all();
  // Joined outside the lock, because each thread takes mutex_ in its last steps.
  for (auto& t : threads_) t.join();
  threads_.clear();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
  listen_fd_ = wake_[0] = wake_[1] = -1;
}

void ScriptedServer::ReleaseStalls() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag stays set, so stall steps reached later also pass at once.
    stalls_released_ = true;
  }
  changed_.notify_all();
}

size_t ScriptedServer::Accepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return conns_.size();
}

bool ScriptedServer::WaitAccepted(size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return conns_.size() >= count; });
}

bool ScriptedServer::WaitDone(size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    // Failed connections count as done, and so do those closed for lack of a script.
    size_t done = 0;
    for (const auto& c : conns_) done += c->record.done ? 1 : 0;
    return done >= count;
  });
}

ScriptedConnection ScriptedServer::Connection(size_t i) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so the test reads it while connection threads keep updating. An index out of
  // range gives an empty record.
  return i < conns_.size() ? conns_[i]->record : ScriptedConnection{};
}

size_t ScriptedServer::ReceivedSize(size_t i) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return i < conns_.size() ? conns_[i]->record.received.size() : 0;
}

void ScriptedServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A signal interruption is retried; any other poll error ends the loop without a report.
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_ || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped, and the loop waits again.
    if (fd < 0) continue;
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    Script script;
    bool has_script = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Scripts are used in acceptance order. With two Add calls and a default, connections 0 and
      // 1 play the added scripts and every later one plays the default. Without a default, later
      // connections are closed at once.
      if (next_script_ < scripts_.size()) {
        script = scripts_[next_script_++];
      } else if (has_default_) {
        script = default_;
      } else {
        has_script = false;
      }
      // The Conn is pushed and its thread created under one lock, so index i in conns_ is the i-th
      // accepted connection and Stop joins every thread.
      conns_.push_back(conn);
      // The lambda holds its own copy of the script, and the shared_ptr keeps the Conn alive for
      // the thread.
      threads_.emplace_back([this, conn, script, has_script] {
        if (has_script) {
          Serve(conn, script);
        } else {
          std::lock_guard<std::mutex> lock(mutex_);
          close(conn->fd);
          conn->fd = -1;
          conn->record.done = true;
        }
        changed_.notify_all();
      });
    }
    changed_.notify_all();
  }
}

void ScriptedServer::Serve(std::shared_ptr<Conn> conn, Script script) {
  Conn& c = *conn;
  // Records the reason and returns false, so lambdas can end with return fail(...). A later
  // failure overwrites the earlier error.
  auto fail = [&](std::string why) {
    std::lock_guard<std::mutex> lock(mutex_);
    c.record.failed = true;
    c.record.error = std::move(why);
    return false;
  };
  // Reads what is there (waiting up to the read time-out); false at the client's close, a
  // time-out or Stop().
  auto read_some = [&]() -> bool {
    // Bytes OpenSSL has already decrypted do not make the socket readable, so poll is skipped
    // while SSL_pending reports some; otherwise poll would wait for data that is already there.
    if (c.ssl == nullptr || SSL_pending(c.ssl) == 0) {
      pollfd fds[2] = {{c.fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int rc = poll(fds, 2, read_timeout_ms_);
      if (rc == 0) return fail("read timed out");
      // After Stop the wake pipe is readable, and the step records "stopped".
      if (rc < 0 || stopping_) return fail("stopped");
    }
    char buf[16384];
    ssize_t n = c.ssl ? SSL_read(c.ssl, buf, sizeof buf) : recv(c.fd, buf, sizeof buf, 0);
    // Zero, a negative result or any SSL_read error counts as the client's close.
    if (n <= 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      c.record.client_closed = true;
      return false;
    }
    c.in.append(buf, size_t(n));
    std::lock_guard<std::mutex> lock(mutex_);
    c.record.received.append(buf, size_t(n));
    return true;
  };
  auto need = [&](size_t bytes) {
    while (c.in.size() < bytes) {
      if (!read_some()) return false;
    }
    return true;
  };
  // Searches c.in from `from` and sets *end just past the marker. On a miss it reads more and
  // searches again from the same place.
  auto until = [&](const std::string& marker, size_t from, size_t* end) {
    for (;;) {
      size_t at = c.in.find(marker, from);
      if (at != std::string::npos) {
        *end = at + marker.size();
        return true;
      }
      if (!read_some()) return false;
    }
  };
  auto send_all = [&](const char* data, size_t size) {
    while (size > 0) {
      // Loops over partial writes. Plain sends carry MSG_NOSIGNAL; TLS writes rely on the SIGPIPE
      // setting from Start.
      ssize_t n = c.ssl ? SSL_write(c.ssl, data, int(size)) : send(c.fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return fail("send failed");
      data += n;
      size -= size_t(n);
    }
    return true;
  };
  auto pause = [&](int ms) {
    // Waits on the wake pipe only, so Stop cuts a pause short.
    pollfd fd = {wake_[0], POLLIN, 0};
    poll(&fd, 1, ms);
  };
  // One HTTP request: the header block, then its body by Content-Length or chunks.
  auto read_request = [&]() {
    // For example, a header block ending "Content-Length: 5\r\n\r\n" sets end to the block's
    // length, then adds 5. need() reads until c.in holds that many bytes, and the erase keeps any
    // request pipelined after it.
    size_t end;
    if (!until("\r\n\r\n", 0, &end)) return false;
    std::string header = c.in.substr(0, end);
    // strcasestr matches "chunked" anywhere in the value, in any case.
    if (strcasestr(FieldValue(header, "Transfer-Encoding").c_str(), "chunked")) {
      size_t pos = end;
      for (;;) {
        size_t line_end;
        if (!until("\r\n", pos, &line_end)) return false;
        // The hex size is parsed from the start of the line and stops at a ';' extension or the
        // CR: "1a\r\n" gives 26, and then pos + 26 + 2 bytes are needed for the data and its CRLF.
        unsigned long size = std::strtoul(c.in.c_str() + pos, nullptr, 16);
        pos = line_end;
        if (size == 0) {
          // Trailer fields up to the empty line.
          for (;;) {
            if (!until("\r\n", pos, &line_end)) return false;
            bool empty = line_end == pos + 2;
            pos = line_end;
            if (empty) break;
          }
          break;
        }
        if (!need(pos + size + 2)) return false;
        pos += size + 2;
      }
      end = pos;
    } else {
      std::string length = FieldValue(header, "Content-Length");
      if (!length.empty()) {
        // A value that is not a number parses as 0, so only the header is consumed.
        end += std::strtoull(length.c_str(), nullptr, 10);
        if (!need(end)) return false;
      }
    }
    c.in.erase(0, end);
    std::lock_guard<std::mutex> lock(mutex_);
    ++c.record.requests;
    return true;
  };
  auto start_tls = [&](const ServerTls& tls) {
    // A fresh context for each connection. c.ctx and c.ssl live in the Conn, so the end of Serve
    // frees them even after a failed step.
    c.ctx = SSL_CTX_new(TLS_server_method());
    if (c.ctx == nullptr || SSL_CTX_use_certificate_chain_file(c.ctx, tls.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(c.ctx, tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      return fail("TLS set-up: " + SslError());
    if (tls.min_version) SSL_CTX_set_min_proto_version(c.ctx, tls.min_version);
    if (tls.max_version) SSL_CTX_set_max_proto_version(c.ctx, tls.max_version);
    if (!tls.client_ca_file.empty()) {
      if (SSL_CTX_load_verify_locations(c.ctx, tls.client_ca_file.c_str(), nullptr) != 1)
        return fail("TLS client CA: " + SslError());
      // No callback is set, so OpenSSL's own verification against the loaded CA applies. Without
      // the require flag, a client that sends no certificate is still accepted.
      SSL_CTX_set_verify(
          c.ctx, SSL_VERIFY_PEER | (tls.require_client_cert ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
          nullptr);
    }
    c.ssl = SSL_new(c.ctx);
    if (c.ssl == nullptr || SSL_set_fd(c.ssl, c.fd) != 1) return fail("TLS: " + SslError());
    if (SSL_accept(c.ssl) != 1) return fail("TLS handshake: " + SslError());
    // The get1 call returns a counted reference, hence the X509_free. The subject is in OpenSSL's
    // one-line form, cut to fit 512 bytes.
    if (X509* peer = SSL_get1_peer_certificate(c.ssl)) {
      char subject[512];
      X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof subject);
      X509_free(peer);
      std::lock_guard<std::mutex> lock(mutex_);
      c.record.tls_client_subject = subject;
    }
    return true;
  };

  bool closed = false;
  for (const Script::Step& step : script.steps()) {
    // Stop is checked between steps; a step already running ends through the wake pipe or the
    // shutdown.
    if (stopping_) break;
    bool ok = true;
    size_t end;
    switch (step.op) {
      case Script::Op::kReadRequest:
        ok = read_request();
        break;
      case Script::Op::kReadUntil:
        ok = until(step.data, 0, &end);
        if (ok) c.in.erase(0, end);
        break;
      case Script::Op::kReadBytes:
        ok = need(step.n);
        if (ok) c.in.erase(0, step.n);
        break;
      case Script::Op::kReadToClose:
        // read_some returns false on a close, a time-out or Stop. A time-out still marks the
        // record failed, but ok stays true, so the script goes on.
        while (read_some()) {
        }
        c.in.clear();
        break;
      case Script::Op::kSend:
        ok = send_all(step.data.data(), step.data.size());
        break;
      case Script::Op::kSendPieces:
        for (size_t at = 0; ok && at < step.data.size(); at += step.n) {
          if (at > 0) pause(step.pause_ms);
          ok = send_all(step.data.data() + at, std::min(step.n, step.data.size() - at));
        }
        break;
      case Script::Op::kPause:
        pause(step.pause_ms);
        break;
      case Script::Op::kStall: {
        std::unique_lock<std::mutex> lock(mutex_);
        // Waits on the server-wide condition until ReleaseStalls or Stop.
        changed_.wait(lock, [&] { return stalls_released_ || stopping_.load(); });
        break;
      }
      case Script::Op::kClose:
      case Script::Op::kReset:
        if (step.op == Script::Op::kReset) {
          // Linger on with a zero time makes the close below send a reset instead of a FIN,
          // dropping unsent data.
          linger l{1, 0};
          setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        } else if (c.ssl) {
          // An orderly close over TLS sends close_notify before the socket closes.
          SSL_shutdown(c.ssl);
        }
        closed = true;
        break;
      case Script::Op::kShutdownWrite:
        if (c.ssl) SSL_shutdown(c.ssl);
        // A half-close: the client sees end of stream, while later steps can still read.
        shutdown(c.fd, SHUT_WR);
        break;
      case Script::Op::kStartTls:
        ok = start_tls(step.tls);
        break;
    }
    if (!ok || closed) break;
  }
  // Both free functions accept null, so plain connections pass here too.
  SSL_free(c.ssl);
  SSL_CTX_free(c.ctx);
  c.ssl = nullptr;
  c.ctx = nullptr;
  // The descriptor is closed and set to -1 under the mutex, so Stop's shutdown loop never touches
  // a closed number.
  std::lock_guard<std::mutex> lock(mutex_);
  close(c.fd);
  c.fd = -1;
  c.record.done = true;
}

}  // namespace quvtest
