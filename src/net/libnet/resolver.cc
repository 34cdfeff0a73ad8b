// The DNS resolver: name to address and address to name over UDP (TCP after a truncated answer),
// against the kernel's two name servers or the library's override, blocking or one step per event
// wait, with the answer cache in front of the network.
#include "net/libnet/resolver.h"

#include <poll.h>

#include <cstdio>
#include <cstring>

#include "net/libnet/dns_cache.h"
#include "net/libnet/libnet_internal.h"
#include "platform/clock.h"
#include "platform/errno.h"
#include "platform/net_dnsrecord.h"
#include "platform/net_resolver_fd.h"

namespace pn = platform::net;

namespace {

// Holds the de-dotted name or reverse name, then the query, then the answer and its alias scratch;
// also advertised as the EDNS UDP payload size.
constexpr int kWorkSize = 768;
constexpr int kHostSize = 256;
constexpr int kNameSize = 32;
constexpr int kHeaderSize = 12;
constexpr int kOptRecordSize = 11;
constexpr int kMaxLabel = 63;    // a label's length byte: above 63 it reads as a pointer
constexpr int kMaxWireName = 255;  // a name's labels, length bytes and root byte
// Timeouts are in microseconds; this is used when the caller passes 0.
constexpr int kDefaultTimeout = 1000000;
constexpr int kMinTimeout = 1000000;
// The floor for base_timeout: a 1000000 timeout still gives a 2000000 base.
constexpr int kMinBaseTimeout = 2000000;
// Replaces the per-round time for every attempt over TCP.
constexpr int kTcpAttemptTimeout = 6000000;
// Shifting by 32 or more would overflow the per-round time, so such rounds get 0.
constexpr int kMaxRoundShift = 32;
constexpr uint16_t kDnsPort = 53;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeOpt = 41;
constexpr uint16_t kClassIn = 1;
constexpr uint16_t kFlagRd = 0x0100;
constexpr uint32_t kLoopback = 0x7F000001;
constexpr char kLocalhost[] = "localhost";
// The read size used to drain stale bytes from a TCP connection before each send.
constexpr int kDrainChunk = 32;
constexpr int kNtoaFlags = kQuvNetResolverNonBlocking | kQuvNetResolverAlwaysQuery;
constexpr int kAbortFlags = kQuvNetResolverAbortNextNtoa | kQuvNetResolverAbortNextAton;
constexpr int kOperationNtoa = 0;
constexpr int kOperationAton = 1;
constexpr int32_t kErrorAlready = QuvNetErrnoCode(platform::kEALREADY);

// Lookup state in Resolver::flags. kBusy runs from BeginLookup to End. kEnded is set by End,
// AnswerLocally and a parsed answer. kRunning covers one Step. kInWaitStep marks a Step run from
// the descriptor callback. kAnswerReady makes Transaction skip the send and receive again.
enum : uint32_t {
  kBusy = 1u << 0,
  kNonBlocking = 1u << 1,
  kTimeoutSet = 1u << 2,
  kAnswerReady = 1u << 3,
  kEnded = 1u << 4,
  kInWaitStep = 1u << 5,
  kRunning = 1u << 6,
  kAbortRequested = 1u << 7,
  kAbortNextNtoa = 1u << 8,
  kAbortNextAton = 1u << 9,
  kNeverStarted = 1u << 10,
  kAlwaysQuery = 1u << 11,
  kEdns = 1u << 12,
  kTcp = 1u << 13,
  kTcpConnected = 1u << 14,
  kTcpTried = 1u << 15,
  kConnectInProgress = 1u << 16,
  kRefusalSeen = 1u << 17,
  kCachedPending = 1u << 18,
  kConnectReady = 1u << 19,  // a wait step found the TCP connect finished
};

// One per resolver descriptor, allocated zeroed from a pool and found by its descriptor in the
// g_head/g_tail list.
struct Resolver {
  Resolver* next;
  Resolver* prev;
  char name[kNameSize];
  int32_t operation;
  int32_t server_count;
  uint16_t query_id;
  int32_t base_timeout;
  int32_t retries;
  int32_t dns_socket;
  int32_t error;
  int32_t round;
  int32_t server_index;
  // The caller's buffers, written when a lookup ends; BeginLookup nulls them and the Start call
  // sets them.
  QuvNetInAddr* out_address;
  char host[kHostSize];
  QuvNetInAddr address;
  char* out_name;
  int32_t out_name_size;
  LibnetPool* pool;
  int32_t descriptor;
  uint8_t* work;
  int32_t work_size;
  int32_t tcp_length;
  uint32_t flags;
  LibnetDnsCacheKey cache;
  uint8_t work_buffer[kWorkSize];
};

// Every live resolver, in creation order; Find walks it linearly.
Resolver* g_head = nullptr;
Resolver* g_tail = nullptr;
// Query IDs follow a random sequence that is seeded on the first query.
uint16_t g_next_query_id = 0;
bool g_query_id_drawn = false;
// The index of the server that last answered a fresh step. New lookups start there, and it goes
// back to 0 when every server has failed.
int g_current_server = 0;
// Set by quvNetSetDnsInfo; while its first address is non-zero it replaces the kernel's servers.
QuvNetInAddr g_override[2] = {};

// Big-endian reads and writes, as DNS headers and the TCP length prefix use.
uint16_t Word(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
void PutWord(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
// Rounds up to a multiple of 4, e.g. 13 to 16 and 12 to 12.
int Align4(int n) { return (n + 3) & ~3; }

Resolver* Find(int id) {
  for (Resolver* r = g_head; r; r = r->next) {
    if (r->descriptor == id) return r;
  }
  return nullptr;
}

bool NonBlocking(const Resolver* r) { return r->flags & kNonBlocking; }
bool InWaitStep(const Resolver* r) { return r->flags & kInWaitStep; }

// Detaches the socket from the resolver descriptor before closing it, and clears the flags that
// only mean something for an open socket.
void CloseDns(Resolver* r) {
  if (r->dns_socket < 0) return;
  pn::ResolverFdSetTimeout(r->descriptor, -1, -1);
  libnet_syscall_close(r->dns_socket);
  r->dns_socket = -1;
  r->flags &= ~(kTimeoutSet | kTcpConnected | kConnectInProgress);
}

// Passes result through, so callers write return End(r, rc).
int End(Resolver* r, int result) {
  r->flags = (r->flags | kEnded) & ~kBusy;
  CloseDns(r);
  return result;
}

// A stream socket once kTcp is set, otherwise datagram. A non-blocking lookup gets a non-blocking
// socket, and a failed setsockopt closes the socket so it is not leaked.
int OpenDns(Resolver* r) {
  int type = (r->flags & kTcp) ? pn::kSockStream : pn::kSockDgram;
  int s = libnet_syscall_socket(r->name, pn::kAfInet, type, 0);
  if (s < 0) return s;
  if (NonBlocking(r)) {
    int one = 1;
    int rc = libnet_syscall_setsockopt(s, pn::kLevelSocket, pn::kSoNonBlock, &one, sizeof one);
    if (rc < 0) {
      libnet_syscall_close(s);
      return rc;
    }
  }
  r->dns_socket = s;
  return 0;
}

// The kernel link: events on the resolver descriptor for the DNS socket with the time-out t
// (non-blocking lookups; a blocking one waits in its calls), and the socket's own time-outs.
void SetTimeout(Resolver* r, int64_t t) {
  // Only a non-blocking lookup has the kernel post an event after t; -1 asks for none.
  libnet_syscall([&] {
    return pn::ResolverFdSetTimeout(r->descriptor, r->dns_socket, NonBlocking(r) ? t : -1);
  });
  if (r->dns_socket >= 0) {
    // Clamps the socket time-outs to the int range; -1 passes through unchanged.
    int v = t > 0x7FFFFFFF ? 0x7FFFFFFF : int(t);
    libnet_syscall_setsockopt(r->dns_socket, pn::kLevelSocket, pn::kSoSndTimeoUs, &v, sizeof v);
    libnet_syscall_setsockopt(r->dns_socket, pn::kLevelSocket, pn::kSoRcvTimeoUs, &v, sizeof v);
  }
  r->flags |= kTimeoutSet;
}

// --- Messages --------------------------------------------------------------------------------

uint16_t QueryId(Resolver* r) {
  // One ID serves the whole lookup, retries included; 0 means none drawn yet, which BeginLookup
  // restores.
  if (r->query_id) return r->query_id;
  if (!g_query_id_drawn) {
    g_next_query_id = uint16_t(libnet_get_random());
    g_query_id_drawn = true;
  }
  uint16_t id;
  // Each ID is drawn ahead. A draw equal to the current ID is bumped by one so consecutive IDs
  // differ, and 0 is skipped because it means "none".
  do {
    id = g_next_query_id;
    uint16_t next = uint16_t(libnet_get_random());
    g_next_query_id = next == id ? uint16_t(id + 1) : next;
  } while (id == 0);
  r->query_id = id;
  return id;
}

// The query for `name` in m (size bytes): header, question, and the OPT record with EDNS.
// A name beyond the protocol's label or name limits does not fit a query: its length byte would
// wrap or read as a compression pointer.
int BuildQuery(Resolver* r, uint8_t* m, int size, const char* name) {
  if (size < kHeaderSize) return kQuvNetErrorResolverNoSpace;
  bool edns = r->flags & kEdns;
  std::memset(m, 0, kHeaderSize);
  PutWord(m, QueryId(r));
  PutWord(m + 2, kFlagRd);
  // One question; when EDNS is on, the additional count at offset 10 is one for the OPT record.
  PutWord(m + 4, 1);
  PutWord(m + 10, edns ? 1 : 0);
  int pos = kHeaderSize;
  const char* p = name;
  while (*p) {
    const char* dot = std::strchr(p, '.');
    int n = dot ? int(dot - p) : int(std::strlen(p));
    // pos - kHeaderSize is the wire name so far; adding a length byte, the label and the root byte
    // must stay within 255. After 250 bytes, a 4-byte label needs 256 and is refused.
    if (n > kMaxLabel || pos - kHeaderSize + 1 + n + 1 > kMaxWireName)
      return kQuvNetErrorResolverNoSpace;
    if (pos + 1 + n > size) return kQuvNetErrorResolverNoSpace;
    m[pos++] = uint8_t(n);
    std::memcpy(m + pos, p, size_t(n));
    pos += n;
    p += n;
    if (*p == '.') ++p;
  }
  // The root byte plus 2 bytes of type and 2 of class.
  if (pos + 5 > size) return kQuvNetErrorResolverNoSpace;
  m[pos++] = 0;
  PutWord(m + pos, r->operation == kOperationNtoa ? kTypeA : kTypePtr);
  PutWord(m + pos + 2, kClassIn);
  pos += 4;
  if (edns) {
    if (pos + kOptRecordSize > size) return kQuvNetErrorResolverNoSpace;
    // The OPT record has a root owner byte, the type at +1 and the class field at +3 carrying the
    // payload size; its TTL and data length stay zero.
    std::memset(m + pos, 0, kOptRecordSize);
    PutWord(m + pos + 1, kTypeOpt);
    PutWord(m + pos + 3, uint16_t(kWorkSize));  // the UDP payload size we can take
    pos += kOptRecordSize;
  }
  return pos;
}

// --- Exchange ----------------------------------------------------------------------------------

int Send(Resolver* r, const uint8_t* m, int length, uint32_t server, int* status) {
  bool tcp = r->flags & kTcp;
  if (!(r->flags & kTcpConnected)) {
    // A non-blocking TCP connect started in an earlier step; its result has to be read before
    // connecting again.
    if (tcp && (r->flags & kConnectInProgress)) {
      // A finished connect that failed leaves its error on the socket.
      int e = 0;
      unsigned elen = sizeof e;
      if (libnet_syscall_getsockopt(r->dns_socket, pn::kLevelSocket, pn::kSoError, &e, &elen) ==
              0 &&
          e != 0) {
        *status = kLibnetDnsStatusTcpFailed;
        return libnet_make_errno(QuvNetErrnoCode(e));
      }
    }
    QuvNetSockaddrIn to{};
    to.length = sizeof to;
    to.family = pn::kAfInet;
    to.port = quvNetHtons(kDnsPort);
    to.addr.s_addr = server;
    // The library lock is let go across a connect that may block.
    libnet_unlock();
    int rc = libnet_syscall([&] {
      return pn::Connect(r->dns_socket, reinterpret_cast<const QuvNetSockaddr*>(&to), sizeof to);
    });
    libnet_lock();
    // A second connect after a finished non-blocking one reports is-connected, which counts as
    // success.
    if (rc == kQuvNetErrorIsConnected) rc = 0;
    // A blocking lookup fails here. A non-blocking one marks the connect in progress on the first
    // report and returns 0 so Transaction watches it; a second report fails, and over TCP marks
    // the transport as failed.
    if (rc == kQuvNetErrorInProgress || rc == kErrorAlready) {
      if (!NonBlocking(r)) return rc;
      if (!(r->flags & kConnectInProgress)) {
        r->flags |= kConnectInProgress;
        return 0;
      }
      if (tcp) *status = kLibnetDnsStatusTcpFailed;
      return rc;
    }
    if (rc < 0) {
      if (tcp) *status = kLibnetDnsStatusTcpFailed;
      return rc;
    }
    r->flags &= ~kConnectInProgress;
    // Only TCP stays connected; UDP connects before every send, so each attempt goes to that
    // attempt's server.
    if (tcp) r->flags |= kTcpConnected;
  }
  int rc;
  libnet_unlock();
  if (tcp) {
    // Drains what is left from earlier answers on the connection, so the next 2-byte prefix read
    // belongs to this answer.
    uint8_t junk[kDrainChunk];
    while (libnet_syscall_recvfrom(r->dns_socket, junk, sizeof junk, pn::kMsgDontWait, nullptr,
                                   nullptr) > 0) {
    }
    r->tcp_length = 0;
    uint8_t prefix[2];
    // A TCP message goes out behind its 2-byte big-endian length, in one sendmsg.
    PutWord(prefix, uint16_t(length));
    QuvNetIovec iov[2] = {{prefix, sizeof prefix}, {const_cast<uint8_t*>(m), size_t(length)}};
    QuvNetMsghdr msg{};
    msg.iov = iov;
    msg.iovlen = 2;
    rc = quvNetSendmsg(r->dns_socket, &msg, 0);
  } else {
    rc = libnet_syscall_sendto(r->dns_socket, m, unsigned(length), 0, nullptr, 0);
  }
  libnet_lock();
  // A non-blocking send that would block counts as sent; the wait brings the answer.
  if (rc == kQuvNetErrorWouldBlock && NonBlocking(r)) rc = 0;
  return rc < 0 ? rc : 0;
}

int Receive(Resolver* r, uint8_t* m, int size, int* status) {
  // Read before the lock is let go: an abort from another thread writes the flags meanwhile.
  bool blocking = !NonBlocking(r);
  bool tcp = r->flags & kTcp;
  if (blocking) libnet_unlock();
  int rc;
  if (!tcp) {
    rc = libnet_syscall_recvfrom(r->dns_socket, m, unsigned(size), 0, nullptr, nullptr);
    // An empty datagram is no answer: keep receiving.
    if (rc == 0) *status = kLibnetDnsStatusBadAnswer;
  } else {
    rc = 1;
    // A zero tcp_length means the prefix is still to be read. A length already read lets a later
    // call read just the body.
    if (r->tcp_length == 0) {
      uint8_t prefix[2];
      rc = libnet_syscall_recvfrom(r->dns_socket, prefix, 2, pn::kMsgWaitAll, nullptr, nullptr);
      if (rc == 2) {
        r->tcp_length = Word(prefix);
        // An answer longer than the room after the query cannot be read at all, so TCP counts as
        // failed.
        if (r->tcp_length > size) {
          *status = kLibnetDnsStatusTcpFailed;
          rc = kQuvNetErrorResolverNoSpace;
        }
      } else if (rc >= 0) {
        // The server closed the connection without an answer.
        *status = kLibnetDnsStatusTcpFailed;
        rc = kQuvNetErrorResolverMalformed;
      }
    }
    // rc is 2 after a prefix read, or the preset 1 when the prefix was read earlier.
    if (rc > 0) {
      rc = libnet_syscall_recvfrom(r->dns_socket, m, unsigned(r->tcp_length), pn::kMsgWaitAll,
                                   nullptr, nullptr);
      if (rc >= 0 && rc != r->tcp_length) {
        *status = kLibnetDnsStatusTcpFailed;
        rc = kQuvNetErrorResolverMalformed;
      }
    }
  }
  if (blocking) libnet_lock();
  // The first refusal in a lookup moves on to the next server; later ones leave the status as it
  // is, so Query ends the lookup with the refusal.
  if (rc == kQuvNetErrorRefused) {
    if (!(r->flags & kRefusalSeen)) {
      r->flags |= kRefusalSeen;
      *status = kLibnetDnsStatusNextServer;
    }
    return rc;
  }
  // Non-blocking: nothing has arrived yet, 0. Blocking: the receive time-out expired, so the next
  // server is asked.
  if (rc == kQuvNetErrorWouldBlock) {
    if (!blocking) return 0;
    *status = kLibnetDnsStatusNextServer;
    return kQuvNetErrorResolverNoAnswer;
  }
  return rc;
}

// Reads the answer of `length` bytes at the front of `answer` (room bytes; what follows the
// answer holds alias names) against the question asked.
int ParseAnswer(Resolver* r, uint8_t* answer, int length, int room, const char* name,
                int* status) {
  LibnetDnsAnswer a{};
  a.message = answer;
  a.length = length;
  // The query ID is checked only over UDP.
  a.check_id = !(r->flags & kTcp);
  a.query_id = r->query_id;
  a.tcp_tried = r->flags & kTcpTried;
  a.name = name;
  a.address = r->out_address;
  a.hostname = r->operation == kOperationAton ? r->out_name : nullptr;
  a.hostname_size = r->out_name_size;
  // Alias names are written into the room left after the answer.
  a.scratch = reinterpret_cast<char*>(answer + length);
  a.scratch_size = room - length;
  int rc = libnet_dns_get_answer(&a);
  *status = a.status;
  if (rc == 0) r->flags |= kEnded;
  return rc;
}

// One exchange with a server. The query stays where it was built; the answer, from the cache or
// the network, lands after it (`answer`, room bytes), so that nothing received can change the
// question asked again or the key that the answer is cached under.
int Transaction(Resolver* r, const uint8_t* query, int query_length, uint8_t* answer, int room,
                const char* name, uint32_t server, int64_t timeout, int* status) {
  if (r->flags & kAbortRequested) return kQuvNetErrorInterrupted;
  // The cache key leaves out the OPT record, so the same question with and without EDNS shares
  // entries.
  int cache_length = query_length - ((r->flags & kEdns) ? kOptRecordSize : 0);
  int length = room;
  // A hit returns 1 and writes the stored answer into answer, setting length.
  if (libnet_dns_cache_send_qhook(&r->cache, server, query, cache_length, answer, &length) == 1) {
    if (NonBlocking(r) && !InWaitStep(r)) {
      // Served by the next wait, which the zero time-out starts at once.
      r->flags |= kCachedPending;
      SetTimeout(r, 0);
      return 0;
    }
    int rc = ParseAnswer(r, answer, length, room, name, status);
    if (*status != kLibnetDnsStatusBadAnswer) return rc;
    // A stored answer that does not serve this lookup (its aliases need more room than this one
    // has) would be served again at once: drop it and ask the server instead.
    libnet_dns_cache_drop(&r->cache, server);
    *status = kLibnetDnsStatusDone;
    r->flags &= ~kAnswerReady;
  }
  // The socket is opened here so that answers from the cache never need one.
  if (r->dns_socket < 0) {
    int rc = OpenDns(r);
    if (rc < 0) return rc;
    SetTimeout(r, timeout);
  }
  // Set by a wait step that found the socket readable, or after a bad answer: receive again
  // without resending.
  if (!(r->flags & kAnswerReady)) {
    int rc = Send(r, query, query_length, server, status);
    if (rc < 0) return rc;
    // The descriptor signals when the connect finishes; this step ends here.
    if (r->flags & kConnectInProgress) {
      pn::ResolverFdWatchConnect(r->descriptor);
      return 0;
    }
    // A non-blocking first pass ends after the send; the answer arrives in a wait step.
    if (NonBlocking(r) && !InWaitStep(r)) return 0;
  }
  r->flags &= ~kAnswerReady;
  length = Receive(r, answer, room, status);
  // 0 means nothing has arrived yet on a non-blocking socket.
  if (length <= 0) return length;
  int rc = ParseAnswer(r, answer, length, room, name, status);
  // Only answers that parsed go into the cache.
  if (rc == 0) libnet_dns_cache_send_rhook(&r->cache, server, answer, length);
  return rc;
}

// The lookup proper, over the servers and rounds from where the record stands.
int Query(Resolver* r, uint8_t* area, int size, const char* name) {
  // The DNS socket is opened by the first transaction that goes to the network: an answer from
  // the cache needs none.
  SetTimeout(r, -1);
  QuvNetInAddr servers[2];
  int n = libnet_get_dns_info(servers, 0);
  if (n < 0) return End(r, n);
  if (n == 0) return End(r, kQuvNetErrorResolverNoServer);
  r->server_count = n;
  // A step left pending recorded server_index as si + 1, so a wait step with data or a finished
  // connect steps back to the same server. A time-out step does not, and moves on to the next one.
  bool resumed = InWaitStep(r) && (r->flags & (kAnswerReady | kConnectReady));
  r->flags &= ~kConnectReady;
  if (resumed && r->server_index > 0) r->server_index--;
  int result = 0;
  int status = kLibnetDnsStatusDone;
  // Starting from the stored round and server lets a wait step resume where the last step stopped.
  for (int round = r->round; round <= r->retries; ++round) {
    for (int si = r->server_index; si < n; ++si) {
      r->round = round;
      r->server_index = si;
      for (;;) {  // one server, again after a move between UDP and TCP
        int length = BuildQuery(r, area, size, name);
        if (length < 0) return End(r, length);
        uint8_t* answer = area + length;
        int room = size - length;
        int64_t start = platform::clock::MonotonicUs();
        for (;;) {  // one attempt, receiving again after a bad answer
          // The base time doubles each round and is split among the servers from round 1 on. With
          // a base of 2000000 and 2 servers: 2000000, then 4000000 / 2 = 2000000, then 4000000.
          // Time spent on bad answers comes out of the same attempt.
          int64_t t = round >= kMaxRoundShift ? 0 : int64_t(r->base_timeout) << round;
          if (round >= 1) t /= n;
          t -= platform::clock::MonotonicUs() - start;
          if (r->flags & kTcp) {
            t = kTcpAttemptTimeout;
          } else if (t < 0) {
            // The attempt's time is used up: the server had its chance.
            if (status == kLibnetDnsStatusBadAnswer) status = kLibnetDnsStatusNextServer;
            break;
          }
          SetTimeout(r, t);
          status = kLibnetDnsStatusDone;
          result = Transaction(r, area, length, answer, room, name, servers[si].s_addr, t,
                               &status);
          // A bad answer is dropped and the socket read again, without resending.
          if (status != kLibnetDnsStatusBadAnswer) break;
          r->flags |= kAnswerReady;
        }
        if (status == kLibnetDnsStatusTruncated) {
          // Truncated again over TCP: asking the same server again would loop for ever.
          if (r->flags & (kTcpTried | kTcp)) return End(r, result);
          // Truncated over UDP: rebuild the query with EDNS and ask the same server over TCP.
          r->flags |= kEdns | kTcp;
        } else if (status == kLibnetDnsStatusTcpFailed) {
          // TCP failed: go back to plain UDP for the same server, and tell the parser that TCP was
          // tried.
          r->flags &= ~(kTcp | kEdns | kTcpConnected | kTcpTried);
          r->flags |= kTcpTried;
        } else {
          break;
        }
        // The socket type changes, so the socket is closed and reopened.
        r->flags &= ~(kTimeoutSet | kAnswerReady | kTcpConnected | kConnectInProgress);
        CloseDns(r);
        int rc = OpenDns(r);
        if (rc < 0) return End(r, rc);
      }
      // Done covers a parsed answer, an error and a non-blocking step left pending.
      if (status == kLibnetDnsStatusDone) {
        if (!resumed) g_current_server = si;
        r->server_index = si + 1;
        // Neither ended nor failed means pending: the resolver stays busy for the wait step.
        if (result < 0 || (r->flags & kEnded)) return End(r, result);
        return result;
      }
    }
    // Every round after the first starts again at server 0.
    r->server_index = 0;
  }
  // All rounds are used up: the last error if there was one, otherwise no answer.
  if (result < 0) return End(r, result);
  g_current_server = 0;
  return End(r, kQuvNetErrorResolverNoAnswer);
}

// An answer found without a query. A non-blocking caller still gets its event: at once from a
// zero time-out, or from the wait that runs this step.
int AnswerLocally(Resolver* r) {
  r->flags = (r->flags | kEnded) & ~kBusy;
  if (!NonBlocking(r)) return 0;
  // Outside a wait step, the socket is opened if needed so that the zero time-out can post the
  // event. Inside one, the wait itself reports the end.
  if (!InWaitStep(r)) {
    if (r->dns_socket < 0) {
      int rc = OpenDns(r);
      if (rc < 0) return rc;
    }
    SetTimeout(r, 0);
  } else {
    CloseDns(r);
  }
  return 0;
}

// kRunning marks the step, so Abort, Destroy and the wait callback leave it alone while it blocks.
int Step(Resolver* r) {
  r->flags |= kRunning;
  int rc;
  if (r->operation == kOperationNtoa) {
    const char* name = r->host;
    uint8_t* area = r->work;
    int size = r->work_size;
    int n = int(std::strlen(name));
    // A trailing dot is stripped into work, and the query area moves past the copy: "a.b." gives
    // "a.b" and an area starting at 4.
    if (n > 0 && name[n - 1] == '.') {
      std::memcpy(r->work, name, size_t(n - 1));
      r->work[n - 1] = 0;
      name = reinterpret_cast<const char*>(r->work);
      area = r->work + Align4(n);
      size = r->work_size - Align4(n);
    }
    QuvNetInAddr numeric;
    // "localhost" and numeric text are answered without a server; kAlwaysQuery sends numeric text
    // to the servers anyway.
    if (std::strcmp(name, kLocalhost) == 0) {
      r->out_address->s_addr = quvNetHtonl(kLoopback);
      rc = AnswerLocally(r);
    } else if (!(r->flags & kAlwaysQuery) && quvNetInetPton(pn::kAfInet, name, &numeric) == 1) {
      *r->out_address = numeric;
      rc = AnswerLocally(r);
    } else {
      rc = Query(r, area, size, name);
    }
  } else if (r->operation == kOperationAton) {
    if (r->address.s_addr == quvNetHtonl(kLoopback)) {
      // "localhost" needs 10 bytes with its terminator.
      if (r->out_name_size >= int(sizeof kLocalhost)) {
        std::memcpy(r->out_name, kLocalhost, sizeof kLocalhost);
        rc = AnswerLocally(r);
      } else {
        rc = End(r, kQuvNetErrorResolverNoSpace);
      }
    } else {
      const auto* b = reinterpret_cast<const uint8_t*>(&r->address.s_addr);
      int n = std::snprintf(reinterpret_cast<char*>(r->work), size_t(r->work_size),
                            "%u.%u.%u.%u.in-addr.arpa", b[3], b[2], b[1], b[0]);
      // The query area starts after the name and its terminator, aligned: n = 22 gives 24.
      int off = Align4(n + 1);
      rc = Query(r, r->work + off, r->work_size - off, reinterpret_cast<const char*>(r->work));
    }
  } else {
    rc = End(r, kQuvNetErrorResolverOperation);
  }
  r->flags &= ~kRunning;
  // An abort during the step overrides its result.
  if (r->flags & kAbortRequested) rc = kQuvNetErrorInterrupted;
  // Kept for quvNetResolverGetError and the wait callback.
  r->error = rc;
  return rc;
}

// Clears what a lookup leaves behind and takes the start flags.
void BeginLookup(Resolver* r, uint32_t flags, int operation, int timeout, int retries) {
  // Closes a socket left from an earlier lookup.
  CloseDns(r);
  r->operation = operation;
  r->server_count = 0;
  r->query_id = 0;
  r->round = 0;
  r->tcp_length = 0;
  r->error = 0;
  r->out_address = nullptr;
  r->out_name = nullptr;
  r->out_name_size = 0;
  std::memset(r->host, 0, sizeof r->host);
  r->address.s_addr = 0;
  // Replaces all flags, so kEnded, kNeverStarted and the transport flags of the last lookup are
  // gone.
  r->flags = flags | kBusy;
  r->base_timeout = timeout > kMinBaseTimeout ? timeout : kMinBaseTimeout;
  r->retries = retries;
  // Starts at the server that last answered.
  r->server_index = g_current_server;
}

// The time-out and retry defaults; kQuvNetErrorInvalid for values refused.
int Defaults(int* timeout, int* retries) {
  if (*timeout < 0 || *retries < 0) return kQuvNetErrorInvalid;
  if (*timeout == 0) *timeout = kDefaultTimeout;
  if (*timeout >= kMinBaseTimeout) {
    if (*retries == 0) *retries = 4;
  } else if (*retries == 0) {
    *retries = 3;
  } else if (*retries > 1) {
    *retries -= 1;
  }
  // A non-zero timeout below 1000000, e.g. 500000, is refused.
  return *timeout < kMinTimeout ? kQuvNetErrorInvalid : 0;
}

int StartNtoa(int id, const char* host, QuvNetInAddr* out, int timeout, int retries, int flags) {
  if (flags & ~kNtoaFlags) return kQuvNetErrorInvalid;
  if (int rc = Defaults(&timeout, &retries); rc < 0) return rc;
  Resolver* r = Find(id);
  if (!r) return kQuvNetErrorBadDescriptor;
  // The host must fit host with its terminator: 255 characters at most.
  if (!host || !out || !*host || std::strlen(host) > kHostSize - 1) return kQuvNetErrorInvalid;
  // A pending abort-next is used up here and the lookup never starts.
  if (r->flags & kAbortNextNtoa) {
    r->flags &= ~(kAbortNextNtoa | kAbortRequested);
    return kQuvNetErrorInterrupted;
  }
  if (r->flags & kBusy) return kQuvNetErrorResolverBusy;
  // Keeps the other operation's pending abort-next across BeginLookup's reset of the flags.
  uint32_t f = ((flags & kQuvNetResolverNonBlocking) ? uint32_t(kNonBlocking) : 0u) |
               (r->flags & kAbortNextAton) |
               ((flags & kQuvNetResolverAlwaysQuery) ? uint32_t(kAlwaysQuery) : 0u);
  BeginLookup(r, f, kOperationNtoa, timeout, retries);
  r->out_address = out;
  std::strncpy(r->host, host, kHostSize - 1);
  return Step(r);
}

int StartAton(int id, const QuvNetInAddr* address, char* name, int size, int timeout, int retries,
              int flags) {
  if (flags & ~kQuvNetResolverNonBlocking) return kQuvNetErrorInvalid;
  if (int rc = Defaults(&timeout, &retries); rc < 0) return rc;
  Resolver* r = Find(id);
  if (!r) return kQuvNetErrorBadDescriptor;
  if (!address || !name || size < 1) return kQuvNetErrorInvalid;
  if (r->flags & kAbortNextAton) {
    r->flags &= ~(kAbortNextAton | kAbortRequested);
    return kQuvNetErrorInterrupted;
  }
  if (r->flags & kBusy) return kQuvNetErrorResolverBusy;
  uint32_t f = ((flags & kQuvNetResolverNonBlocking) ? uint32_t(kNonBlocking) : 0u) |
               (r->flags & kAbortNextNtoa);
  BeginLookup(r, f, kOperationAton, timeout, retries);
  r->address = *address;
  r->out_name = name;
  r->out_name_size = size;
  return Step(r);
}

int CreateCtx(const char* name, int pool_id) {
  if (!name) return kQuvNetErrorInvalid;
  // The name must fit name with its terminator: 31 characters at most.
  if (std::strlen(name) > kNameSize - 1) return kQuvNetErrorNameTooLong;
  LibnetPool* pool = libnet_pool_get(pool_id);
  if (!pool) return kQuvNetErrorBadDescriptor;
  // The descriptor comes first and is closed again if the allocation fails.
  int fd = libnet_syscall([&] { return pn::ResolverFdCreate(name); });
  if (fd < 0) return fd;
  auto* r = static_cast<Resolver*>(libnet_malloc(pool, int(sizeof(Resolver)), kQuvNetMemZero));
  if (!r) {
    libnet_syscall([&] { return pn::ResolverFdClose(fd); });
    return kQuvNetErrorNoMemory;
  }
  r->dns_socket = -1;
  std::strcpy(r->name, name);
  r->flags = kNeverStarted;
  r->descriptor = fd;
  r->pool = pool;
  r->work = r->work_buffer;
  r->work_size = kWorkSize;
  // Appends to the tail of the list.
  r->prev = g_tail;
  (g_tail ? g_tail->next : g_head) = r;
  g_tail = r;
  return fd;
}

int Abort(int id, int flags) {
  if (flags & ~kAbortFlags) return kQuvNetErrorInvalid;
  Resolver* r = Find(id);
  if (!r) return kQuvNetErrorBadDescriptor;
  int rc = 0;
  if (!(r->flags & kEnded)) {
    // Aborting both the socket and the descriptor wakes a step blocked in another thread.
    if (r->dns_socket >= 0) {
      libnet_syscall_abort(r->dns_socket, pn::kAbortRead | pn::kAbortWrite);
      libnet_syscall_abort(r->descriptor, pn::kAbortRead | pn::kAbortWrite);
    }
    r->flags |= kAbortRequested;
    // The step blocked in another thread ends with the abort itself.
    if (r->flags & kRunning) return 0;
    // Nothing in progress gives kQuvNetErrorNotBusy, unless an abort-next is asked for below.
    if (!(r->flags & kBusy)) {
      rc = kQuvNetErrorNotBusy;
    } else {
      r->flags = (r->flags | kEnded) & ~kBusy;
      r->error = kQuvNetErrorInterrupted;
    }
  }
  // Abort-next flags are kept only once the resolver is idle or ended, and the call then returns
  // 0.
  if (rc < 0 || (r->flags & kEnded)) {
    if (flags & kQuvNetResolverAbortNextNtoa) {
      r->flags |= kAbortNextNtoa;
      rc = 0;
    }
    if (flags & kQuvNetResolverAbortNextAton) {
      r->flags |= kAbortNextAton;
      rc = 0;
    }
  }
  return rc;
}

int Destroy(int id) {
  Resolver* r = Find(id);
  if (!r) return kQuvNetErrorBadDescriptor;
  // Only a resolver never started, or ended and neither busy nor running, can be destroyed.
  if (!(r->flags & (kNeverStarted | kEnded)) || (r->flags & (kBusy | kRunning)))
    return kQuvNetErrorResolverBusy;
  (r->prev ? r->prev->next : g_head) = r->next;
  (r->next ? r->next->prev : g_tail) = r->prev;
  CloseDns(r);
  libnet_syscall([&] { return pn::ResolverFdClose(r->descriptor); });
  libnet_free(r->pool, r);
  return 0;
}

}  // namespace

// --- Wait step ---------------------------------------------------------------------------------

int libnet_resolver_descriptor_cb(QuvNetEpollEvent* event) {
  // The return value is 1 while the lookup goes on and 0 once it is over; r->error then holds the
  // result.
  libnet_enter();
  Resolver* r = Find(int(event->descriptor));
  if (!r) return libnet_leave(0);
  // An ended, running or idle resolver has nothing to do here.
  if ((r->flags & (kEnded | kRunning)) || !(r->flags & kBusy)) {
    r->error = 0;
    return libnet_leave(0);
  }
  // A time-out event: clearing kAnswerReady makes the step send to the next server instead of
  // receiving.
  if (event->events & kQuvNetEpollResolverTimeout) {
    r->flags &= ~kAnswerReady;
  } else {
    // Look without taking anything: a refusal stays on the socket for the receive.
    auto ready = [&](short events) {
      // A zero-time poll: it reports readiness without reading, so a refusal stays on the socket
      // for Receive.
      return r->dns_socket >= 0 &&
             pn::WaitReady(r->dns_socket, events, platform::clock::MonotonicUs(), 0) == 1;
    };
    // A finished connect takes precedence over readable data.
    if ((r->flags & kConnectInProgress) && ready(POLLOUT)) {
      r->flags |= kConnectReady;
    } else if (ready(POLLIN)) {
      r->flags |= kAnswerReady;
    } else if (!(r->flags & kCachedPending)) {
      return libnet_leave(1);  // spurious: the lookup goes on
    }
  }
  // A cached answer is treated as arrived data, so the step returns to the same server and serves
  // it from the cache.
  if (r->flags & kCachedPending) {
    r->flags = (r->flags & ~kCachedPending) | kAnswerReady;
  }
  r->flags |= kInWaitStep;
  int rc = Step(r);
  r->flags &= ~(kInWaitStep | kConnectReady);
  if (rc < 0) {
    r->error = rc;
    return libnet_leave(0);
  }
  if (r->flags & kEnded) {
    r->error = 0;
    return libnet_leave(0);
  }
  return libnet_leave(1);
}

// --- DNS server information -------------------------------------------------------------------

int libnet_get_dns_info(QuvNetInAddr servers[2], int flags) {
  if (!servers || flags != 0) return kQuvNetErrorInvalid;
  QuvNetDnsRecord record;
  int rc = libnet_syscall([&] { return pn::DnsRecordRead(&record); });
  if (rc < 0) return rc;
  // A changed kernel record means the servers may have changed, so every cached answer is dropped.
  if (record.flags & pn::kDnsRecordChanged) libnet_dns_cache_clear();
  if (g_override[0].s_addr != 0) {
    servers[0] = g_override[0];
    servers[1] = g_override[1];
  } else {
    servers[0] = record.primary;
    servers[1] = record.secondary;
  }
  // Counts the servers: a zero first address gives 0 even when the second is set.
  if (servers[0].s_addr == 0) return 0;
  return servers[1].s_addr == 0 ? 1 : 2;
}

int libnet_resolver_clear_dns_cache() { return libnet_dns_cache_clear(); }

// --- Public calls ------------------------------------------------------------------------------

int quvNetResolverCreate(const char* name, int pool_id, int flags) {
  return libnet_locked_call([&] {
    if (flags != 0) return kQuvNetErrorInvalid;
    return CreateCtx(name, pool_id);
  });
}

int quvNetResolverStartNtoa(int resolver, const char* hostname, QuvNetInAddr* address,
                            int timeout, int retries, int flags) {
  return libnet_locked_call(
      [&] { return StartNtoa(resolver, hostname, address, timeout, retries, flags); });
}

int quvNetResolverStartAton(int resolver, const QuvNetInAddr* address, char* hostname, int size,
                            int timeout, int retries, int flags) {
  return libnet_locked_call(
      [&] { return StartAton(resolver, address, hostname, size, timeout, retries, flags); });
}

// The IPv6 calls always fail with the family error.
int quvNetResolverStartNtoa6(int, const char*, void*, int, int, int) {
  return libnet_make_errno(kQuvNetErrorFamily);
}

int quvNetResolverStartAton6(int, const void*, char*, int, int, int, int) {
  return libnet_make_errno(kQuvNetErrorFamily);
}

int quvNetResolverGetError(int resolver, int* error) {
  return libnet_locked_call([&] {
    Resolver* r = Find(resolver);
    if (!r) return kQuvNetErrorBadDescriptor;
    if (!error) return kQuvNetErrorInvalid;
    *error = r->error;
    return 0;
  });
}

int quvNetResolverAbort(int resolver, int flags) {
  return libnet_locked_call([&] { return Abort(resolver, flags); });
}

int quvNetResolverDestroy(int resolver) {
  return libnet_locked_call([&] { return Destroy(resolver); });
}

int quvNetGetDnsInfo(QuvNetInAddr servers[2], int flags) {
  return libnet_locked_call([&] { return libnet_get_dns_info(servers, flags); });
}

int quvNetSetDnsInfo(const QuvNetInAddr servers[2], int flags) {
  return libnet_locked_call([&] {
    if (flags != 0) return kQuvNetErrorInvalid;
    // A null array removes the override, and the kernel's servers are used again.
    if (!servers) {
      g_override[0].s_addr = g_override[1].s_addr = 0;
      return 0;
    }
    if (servers[0].s_addr == 0) return kQuvNetErrorInvalid;
    g_override[0] = servers[0];
    g_override[1] = servers[1];
    return 0;
  });
}

int quvNetSetDnsInfoToKernel(const QuvNetInAddr servers[2], int flags) {
  return libnet_locked_call([&] {
    if (flags != 0 || !servers) return kQuvNetErrorInvalid;
    // A zeroed record, so its flags are 0 and only the two servers are set.
    QuvNetDnsRecord record{};
    record.primary = servers[0];
    record.secondary = servers[1];
    return libnet_syscall([&] { return pn::DnsRecordWrite(&record); });
  });
}

int quvNetClearDnsCache(void* reserved) {
  return libnet_locked_call([&] {
    if (reserved) return kQuvNetErrorInvalid;
    return libnet_dns_cache_clear();
  });
}
