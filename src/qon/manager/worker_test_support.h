// What the worker tests share: a journal of finished items (request id and result, in order, with
// a gate that holds gated items) and an item that waits at the gate until it opens or the item is
// cancelled, then answers its request id.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "qon/manager/work_items.h"

namespace quvtest::workers {

struct Journal {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<int32_t, int32_t>> finished;  // request id, result
  bool open = false;
  int running = 0;  // gated items waiting at the gate

  static void Finished(int32_t reqId, int32_t result, void* arg) {
    auto* j = static_cast<Journal*>(arg);
    std::lock_guard<std::mutex> hold(j->lock);
    j->finished.push_back({reqId, result});
    j->changed.notify_all();
  }
  void Open() {
    std::lock_guard<std::mutex> hold(lock);
    open = true;
    changed.notify_all();
  }
  // Waits (bounded, only as a guard against a hang) until `count` items have finished.
  bool WaitFinished(size_t count) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(120),
                            [&] { return finished.size() >= count; });
  }
  // The same for a gated item that has started.
  bool WaitRunning() {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(120), [&] { return running > 0; });
  }
};

class GatedItem : public QuvQonManager::QonManagerWorkItem {
 public:
  GatedItem(int32_t reqId, Journal* journal) : QonManagerWorkItem(reqId), journal_(journal) {
    SetFinish(Journal::Finished, journal);
  }
  int32_t Run() override {
    std::unique_lock<std::mutex> hold(journal_->lock);
    ++journal_->running;
    journal_->changed.notify_all();
    journal_->changed.wait(hold, [&] { return journal_->open || cancelled_; });
    --journal_->running;
    return m_reqId;
  }
  void Cancel(int32_t err) override {
    {
      std::lock_guard<std::mutex> hold(journal_->lock);
      cancelled_ = true;
      journal_->changed.notify_all();
    }
    QonManagerWorkItem::Cancel(err);
  }

 private:
  Journal* journal_;
  bool cancelled_ = false;  // under the journal's lock
};

}  // namespace quvtest::workers
