// Cancellation tokens for long operations, and the main-thread call list through which a cancel
// watch turns a token into a callback. Cancellation is cooperative: operations poll IsCanceled
// and pause with Delay between polls. A watch fires only from MainThreadCallList::Update, which
// the daemon itself never runs.
#pragma once

#include <atomic>

namespace mox::common {

namespace cancel_obj {

class CancelObj {
 public:
  virtual ~CancelObj() = default;
  // True once the operation is to stop; the base never says so. Implementations keep the flag
  // atomic or under their own lock: another thread sets it.
  virtual bool IsCanceled() const { return false; }
  // The pause between two polls: 10 ms of the daemon's clock in the base.
  virtual void Delay() const;
  // An object that can tell its watches itself, on the thread that cancels it, overrides these:
  // Attach takes the watch and answers true (firing it at once when already cancelled); Detach
  // gives it back and returns only when no call of it runs any more. The base takes none, and its
  // watches fire only from the main-thread call list.
  virtual bool Attach(class CancelCall& watch) const;
  virtual void Detach(class CancelCall& watch) const;
};

// Watches a cancel object from the main-thread call list, and from the object itself when it
// takes watches (Attach), and calls function(argument) once when the object reports cancelled;
// unregistered then, or when destroyed. The object outlives it.
class CancelCall {
 public:
  using Function = void (*)(void*);
  CancelCall(const CancelObj& object, Function function, void* argument);
  ~CancelCall();
  CancelCall(const CancelCall&) = delete;
  CancelCall& operator=(const CancelCall&) = delete;

  static void Check(void* watch);
  // Calls the function unless it was called before.
  void Fire();

 private:
  const CancelObj* m_object;
  Function m_function;
  void* m_argument;
  std::atomic<bool> m_fired{false};
  bool m_attached = false;
};

}  // namespace cancel_obj

// A process-wide list of (function, argument) pairs that Update calls in turn. Entries may
// register and unregister (themselves included) while Update runs: appended entries are called in
// the same pass, and an entry that removes itself makes Update skip nothing.
class MainThreadCallList {
 public:
  using Function = void (*)(void*);
  static void Register(Function function, void* argument);
  // Removes the first entry equal to the pair, if any.
  static void Unregister(Function function, void* argument);
  // Calls every entry once, in order, under the list's (recursive) mutex.
  static void Update();
};

}  // namespace mox::common
