// What the tests of the service's HTTP layer share: a temporary root, the service heap, the
// network library, the service's HTTP stack (ObrHttp::init) and a network that has its address;
// helpers to peek at the HTTP client's records and to read the python3 servers' request log.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/quv_kernel.h"
#include "http/http_internal.h"
#include "net/libnet/quv_net.h"
#include "platform/clock.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_http.h"
#include "tests/support/netctl_info.h"
#include "tests/support/netctl_state.h"
#include "tests/support/peers.h"
#include "tests/support/temp_root.h"

namespace httplayertest {

class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
    ASSERT_EQ(quvNetInit(), 0);
    quvtest::SetNetCtlState(3);
    // The service's templates take the proxy from the system's settings: none here.
    quvtest::SetNetCtlProxy({});
    if (start_stack_) {
      ASSERT_EQ(obr::ObrHttp::init(-1, -1), 0);
    }
  }
  void TearDown() override {
    obr::ObrHttp::term();
    obr::ObrHeap::term();
    platform::clock::Reset();
  }

  // The record behind an HTTP client id (the test keeps no reference).
  template <typename T>
  static T* Peek(int id) {
    QuvHttpObject* o = nullptr;
    if (_quvHttpGetObjectOnCtx(id, _quvHttpWhichId(id), &o) != 0) return nullptr;
    --o->refCount;
    return reinterpret_cast<T*>(o);
  }

  quvtest::TempRoot root_;
  bool start_stack_ = true;
};

// The "REQ <method> <path> range=<value>" lines that http_faults.py printed so far.
inline std::vector<std::string> Requests(const quvtest::Peer& peer) {
  std::vector<std::string> out;
  std::istringstream log(peer.Log());
  for (std::string line; std::getline(log, line);) {
    if (line.rfind("REQ ", 0) == 0) out.push_back(line.substr(4));
  }
  return out;
}

// n bytes that differ at every offset that matters (no period below 2^24).
inline std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 0x12345678;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = char(x >> 24);
  }
  return s;
}

}  // namespace httplayertest
