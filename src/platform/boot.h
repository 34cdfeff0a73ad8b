// The boot controller: this processor's reboot call. A real device would power this processor
// off, reboot it, or boot the main system with a wake-up cause; here the call is logged with its
// request and cause, standard output is flushed and the process ends with status 0. The host is
// never rebooted.
//
// Tests install a hook: the call is then recorded and returns instead of ending the process.
#pragma once

#include <functional>
#include <vector>

namespace platform::boot {

// Reboot flags of the platform.
constexpr int kHowtoReboot = 0;                  // reboot this processor
constexpr int kHowtoPowerOff = 0x4008;           // halt and power off
constexpr int kHowtoBootMain = 0x08004000;       // boot the main system, no wake-up cause
constexpr int kHowtoWakeLonvo = 0x00000080;      // ... woken by the lonvo feature
constexpr int kHowtoWakeCompanion = 0x00000100;  // ... woken by the companion application

// What a reboot call asked for: request 0 power off, 1 boot the main system, 2 reboot this
// processor; cause 0 none, 1 lonvo, 2 companion application; and the flags as given.
struct Record {
  int request = 0;
  int cause = 0;
  int flags = 0;
  bool operator==(const Record&) const = default;
};

// The reboot call. Unknown flags give EINVAL (platform number 22) and nothing happens. Accepted
// flags are logged as
//   "[yol boot] request=%d cause=%d flags=0x%08x\n"
// then, with a hook installed, the hook receives the record and 0 is returned; without one,
// standard output is flushed and the process ends with status 0 (the first caller wins; others
// block until the process has ended). Returns 0 or the platform's error number.
int Reboot(int howto);

// Decodes reboot flags; false for flags that are none of the above.
bool Decode(int howto, Record* out);

using Hook = std::function<void(const Record&)>;
// Installs (or, with nullptr, removes) the hook that receives accepted calls instead of ending
// the process.
void SetHook(Hook hook);

// Makes the next reboot call fail with the platform's error number (0 clears it). A failed call
// leaves no record and does not end the process.
void InjectFailure(int platform_errno);

// Installs a hook that collects every accepted call while it lives (tests).
class Recorder {
 public:
  Recorder();
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  std::vector<Record> Records() const;

 private:
  struct State;
  State* state_;
};

}  // namespace platform::boot
