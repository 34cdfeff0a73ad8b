// A stand-in for connection control's state query (quvNetCtlGetStateHul) in tests of the
// services that wait for the network, until connection control itself is linked. Each query
// takes the next answer of a script; the last answer repeats. Thread-safe.
#pragma once

#include <cstdint>
#include <vector>

namespace quvtest {

struct NetCtlAnswer {
  int state;           // 0 disconnected, 1 connecting, 2 obtaining an address, 3 obtained
  int32_t result = 0;  // the query's result; the state is written only when it is 0
};

// Replaces the script and clears the query count. An empty script answers state 0.
void SetNetCtlAnswers(std::vector<NetCtlAnswer> answers);
void SetNetCtlState(int state);
// Queries made since the script was set, and the daemon's monotonic time of each.
int NetCtlQueries();
std::vector<int64_t> NetCtlQueryTimes();

}  // namespace quvtest
