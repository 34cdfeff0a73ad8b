// Waits for the network to have an IPv4 address, polling connection control's state once a
// second of the daemon's clock, on the caller's thread and without holding any lock.
#pragma once

namespace mox::common::cancel_obj {
class CancelObj;
}

namespace obr::util {

class ObrNetCheck {
 public:
  using CancelObj = mox::common::cancel_obj::CancelObj;

  // 0 once the state is 3 (address obtained); kObrErrCanceled when cancel (may be null) reports
  // cancelled before a poll; a failing state query's error unchanged. No time limit.
  static int waitIpObtained(const CancelObj* cancel);
  // As above, with an allowance of `count` polls that find the network disconnected (state 0);
  // polls in states 1 and 2 wait without limit, and a negative count is never used up.
  // kObrErrNoIpAddress for count 0 or once the allowance is used up.
  static int waitIpObtained(int count, const CancelObj* cancel);
  // True when the state reached 3 within count + 1 polls (result 0). False at once when a poll
  // finds state 0 (result kObrErrNoIpAddress) or the query fails (result its error); false with
  // kObrErrNoIpAddress when the polls run out, after the last one's sleep. 0xFFFFFFFF polls
  // nothing.
  static bool isValid(unsigned count, int& result);
};

}  // namespace obr::util
