/*
 * A HangGuard starts a watcher thread that waits up to the given seconds for its destructor to set
 * done_, and aborts the process if that does not happen. A FifoSwapper first puts a hard link of
 * the kept file at the path. A background thread then loops: it renames a fresh FIFO over the
 * path, then a new link of the kept file, until the destructor sets stop_ and joins the thread.
 */
#include "tests/support/fifo_swap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace quvtest {

HangGuard::HangGuard(std::string what, int seconds)
    : what_(std::move(what)), thread_([this, seconds] {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate also covers a notify that came before the wait began. True means the scope
        // ended in time.
        if (cond_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) return;
        std::fprintf(stderr, "hang: %s did not return within %d s\n", what_.c_str(), seconds);
        std::abort();
      }) {}

HangGuard::~HangGuard() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  cond_.notify_all();
  thread_.join();
}

FifoSwapper::FifoSwapper(std::string path, std::string keep)
    : path_(std::move(path)), keep_(std::move(keep)) {
  // The file stands at the path before the first call that the test makes.
  PutFile();
  // The thread starts only after the first PutFile, so the two never race over that first
  // placement.
  thread_ = std::thread([this] { Run(); });
}

FifoSwapper::~FifoSwapper() {
  // stop_ is checked only at the top of the loop, after a PutFile, so the regular file stands at
  // the path once join returns.
  stop_ = true;
  thread_.join();
}

void FifoSwapper::PutFile() {
  const std::string file = path_ + ".file~";
  ::unlink(file.c_str());
  // A link fails if its name already exists, hence the unlink before it. The rename then replaces
  // the path in one step.
  if (::link(keep_.c_str(), file.c_str()) != 0 || ::rename(file.c_str(), path_.c_str()) != 0) {
    std::fprintf(stderr, "FifoSwapper: no file at %s\n", path_.c_str());
    std::abort();
  }
}

void FifoSwapper::Run() {
  const std::string fifo = path_ + ".fifo~";
  while (!stop_.load()) {
    ::unlink(fifo.c_str());
    if (::mkfifo(fifo.c_str(), 0666) != 0 || ::rename(fifo.c_str(), path_.c_str()) != 0) {
      std::fprintf(stderr, "FifoSwapper: no FIFO at %s\n", path_.c_str());
      std::abort();
    }
    // Counted only after the rename, so Fifos never counts a FIFO that is not yet in place.
    fifos_.fetch_add(1);
    PutFile();
  }
}

}  // namespace quvtest
