// Many GETs at once through the HTTP client's non-blocking mode: PARALLEL kept-alive connections
// to one server, each running its requests one after the other, all on one event handle that a
// single thread waits on. bench/http_parallel runs it beside curl --parallel.
//
//   http_parallel_get [--parallel P] [--total N] URL
//
// Exits with 0 only when every body arrived whole with status 200. Prints
// "http_parallel requests <n>", "http_parallel bytes <b>" and "http_parallel ops/s <x>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "http/quv_http.h"
#include "net/ctl/quv_netctl.h"
#include "net/libnet/quv_net.h"

// Connection control is not part of this program: it reads no system proxy.
extern "C" int32_t quvNetCtlGetInfoHul(int, QuvNetCtlInfo* info) {
  info->value = 0;
  return 0;
}

namespace {

int Usage() {
  std::fprintf(stderr, "usage: http_parallel_get [--parallel P] [--total N] URL\n");
  return 2;
}

struct Slot {
  int conn = -1;
  int req = -1;
  bool reading = false;
};

struct Run {
  const char* url;
  QuvHttpEpoll* eh;
  long total;
  long started = 0;
  long done = 0;
  long long bytes = 0;
  bool failed = false;
  std::vector<char> buf = std::vector<char>(16 * 1024);
};

bool Start(Run& run, Slot& slot) {
  slot.req = quvHttpCreateRequestWithURL(slot.conn, kQuvHttpMethodGet, run.url, 0);
  if (slot.req < 0 || quvHttpSetEpoll(slot.req, run.eh, &slot) != 0) {
    std::fprintf(stderr, "http_parallel_get: request: 0x%08x\n", unsigned(slot.req));
    return false;
  }
  slot.reading = false;
  ++run.started;
  return true;
}

// Takes a slot's request as far as it goes without waiting, and starts the next when it ends.
void Step(Run& run, Slot& slot) {
  while (slot.req > 0 && !run.failed) {
    if (!slot.reading) {
      int32_t rc = quvHttpSendRequest(slot.req, nullptr, 0);
      if (rc == kQuvHttpErrorWouldBlock) return;
      int status = 0;
      if (rc == 0) rc = quvHttpGetStatusCode(slot.req, &status);
      if (rc != 0 || status != 200) {
        std::fprintf(stderr, "http_parallel_get: send: 0x%08x status %d\n", unsigned(rc), status);
        run.failed = true;
        return;
      }
      slot.reading = true;
    }
    int32_t n;
    while ((n = quvHttpReadData(slot.req, run.buf.data(), unsigned(run.buf.size()))) > 0)
      run.bytes += n;
    if (n == kQuvHttpErrorWouldBlock) return;
    if (n < 0) {
      std::fprintf(stderr, "http_parallel_get: read: 0x%08x\n", unsigned(n));
      run.failed = true;
      return;
    }
    quvHttpDeleteRequest(slot.req);
    slot.req = -1;
    ++run.done;
    if (run.started < run.total && !Start(run, slot)) run.failed = true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  long parallel = 100, total = 10000;
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-' && argv[i][1] == '-'; i += 2) {
    long v = std::strtol(argv[i + 1], nullptr, 10);
    if (v < 1) return Usage();
    if (std::strcmp(argv[i], "--parallel") == 0) {
      parallel = v;
    } else if (std::strcmp(argv[i], "--total") == 0) {
      total = v;
    } else {
      return Usage();
    }
  }
  if (argc - i != 1) return Usage();
  Run run{argv[i], nullptr, total};

  if (quvNetInit() != 0) return 1;
  int pool = quvNetPoolCreate("http_parallel", 16 * 1024, 0);
  int ctx = quvHttpInit(pool, 0, unsigned(64 * 1024 + parallel * 16 * 1024));
  int tmpl = ctx > 0 ? quvHttpCreateTemplate(ctx, "http_parallel", kQuvHttpVersion11, 0) : ctx;
  if (pool < 0 || tmpl < 0 || quvHttpSetNonblock(tmpl, 1) != 0 ||
      quvHttpCreateEpoll(ctx, &run.eh) != 0) {
    std::fprintf(stderr, "http_parallel_get: set-up: 0x%08x\n", unsigned(pool < 0 ? pool : tmpl));
    return 1;
  }
  std::vector<Slot> slots(size_t(std::min(parallel, total)));
  for (Slot& s : slots) {
    s.conn = quvHttpCreateConnectionWithURL(tmpl, run.url, 1);
    if (s.conn < 0) {
      std::fprintf(stderr, "http_parallel_get: connection: 0x%08x\n", unsigned(s.conn));
      return 1;
    }
  }

  auto begin = std::chrono::steady_clock::now();
  for (Slot& s : slots) {
    if (!Start(run, s)) return 1;
    Step(run, s);
  }
  std::vector<QuvHttpWaitEvent> events(slots.size());
  while (run.done < run.total && !run.failed) {
    int n = quvHttpWaitRequest(run.eh, events.data(), int(events.size()), 10 * 1000 * 1000);
    if (n <= 0) {
      std::fprintf(stderr, "http_parallel_get: wait: 0x%08x\n", unsigned(n));
      run.failed = true;
      break;
    }
    for (int k = 0; k < n; ++k) Step(run, *static_cast<Slot*>(events[size_t(k)].userArg));
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  quvHttpTerm(ctx);
  std::printf("http_parallel requests %ld\n", run.done);
  std::printf("http_parallel bytes %lld\n", run.bytes);
  std::printf("http_parallel ops/s %.0f\n", double(run.done) / seconds);
  return run.failed ? 1 : 0;
}
