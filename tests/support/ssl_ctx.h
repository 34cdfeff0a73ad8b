// A stand-in for the TLS library's context calls (quvSslInit, quvSslTerm) in tests of the
// services that make a TLS context beside their HTTP context, until the TLS library is linked.
// It hands out ids 1..128 like the library and records every call; a test can make the next
// inits fail. Thread-safe.
#pragma once

#include <cstdint>

namespace quvtest {

// The next `count` quvSslInit calls return `result` (a negative code) instead of an id.
void FailSslInit(int32_t result, int count = 1);
// Contexts in use, and the calls made since the process started.
int SslContextsInUse();
int SslInitCalls();
int SslTermCalls();

}  // namespace quvtest
