// FIFOs planted where the daemon reads: a swapper that keeps replacing a file by a FIFO and back,
// and a guard that turns a call blocked on a FIFO into a failed test.
//
//   quvtest::HangGuard guard("a package swapped for a FIFO");
//   quvtest::FifoSwapper swapper(root.Path("/mnt/usb/a.pkg"), root.Path("/mnt/usb/a.keep"));
//   for (int n = 0; n < kCalls || !fifoMet || !fileMet; ++n) ...call, note what it met...
//
// Nobody ever opens a planted FIFO's other end: a call that waits on one never returns, and the
// guard ends the process instead of freeing it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace quvtest {

// Ends the process (a failed test, with `what` on standard error) when its scope has not ended
// within `seconds` of real time. A bound only against a hang: a test never waits for it.
class HangGuard {
 public:
  explicit HangGuard(std::string what, int seconds = 120);
  ~HangGuard();
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;

 private:
  std::string what_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool done_ = false;
  std::thread thread_;
};

// Replaces what stands at the host path `path` as fast as it can until destroyed: a new name of
// the regular file `keep` (a host path in the same folder) from the start, then a fresh FIFO, the
// file again, and so on. Each replacement is one rename, so the name never goes missing. The
// regular file stands at the path when the swapper is gone.
class FifoSwapper {
 public:
  FifoSwapper(std::string path, std::string keep);
  ~FifoSwapper();
  FifoSwapper(const FifoSwapper&) = delete;
  FifoSwapper& operator=(const FifoSwapper&) = delete;

  // How many FIFOs it has put in place so far.
  uint64_t Fifos() const { return fifos_.load(); }

 private:
  void PutFile();
  void Run();

  std::string path_, keep_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> fifos_{0};
  std::thread thread_;
};

}  // namespace quvtest
