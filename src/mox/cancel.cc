/*
 * Keeps one process-wide list of callbacks behind a recursive mutex and builds cancel watches on
 * it. A watch registers its Check when constructed, and each Update calls Check, which polls the
 * cancel object; once the object reports cancelled, Check unregisters the watch and then fires it.
 * Update records the entry it is calling, so that an Unregister made from inside a callback moves
 * past the erased entry instead of leaving Update with an iterator to it.
 */
#include "mox/cancel.h"

#include <list>

#include "mox/thread.h"

namespace mox::common {
namespace {

using Lock = thread::ScopedLock<thread::RMutex>;

struct CallList {
  struct Entry {
    MainThreadCallList::Function function;
    void* argument;
  };
  // Recursive because callbacks run under this lock and call Register and Unregister on the same
  // thread.
  thread::RMutex mutex{"QuvMoxMainThreadCallListMutex"};
  std::list<Entry> entries;
  // Initialised from entries, which is declared just above. It equals end() whenever Update is not
  // walking the list.
  std::list<Entry>::iterator running = entries.end();
  bool removedWhileRunning = false;
};

// Built on first use, so that watches created by other static initialisers find it.
CallList& List() {
  static CallList list;
  return list;
}

}  // namespace

namespace cancel_obj {

void CancelObj::Delay() const {
  thread::Sleep(10);
}

bool CancelObj::Attach(CancelCall&) const {
  return false;
}

void CancelObj::Detach(CancelCall&) const {}

CancelCall::CancelCall(const CancelObj& object, Function function, void* argument)
    : m_object(&object), m_function(function), m_argument(argument) {
  MainThreadCallList::Register(&CancelCall::Check, this);
  m_attached = object.Attach(*this);
}

CancelCall::~CancelCall() {
  if (m_attached) m_object->Detach(*this);
  MainThreadCallList::Unregister(&CancelCall::Check, this);
}

void CancelCall::Check(void* watch) {
  auto* self = static_cast<CancelCall*>(watch);
  if (!self->m_object->IsCanceled()) return;
  MainThreadCallList::Unregister(&CancelCall::Check, self);
  self->Fire();
}

void CancelCall::Fire() {
  // The exchange lets only the first caller run the function, whether that is the list's Check or
  // an object that took the watch through Attach.
  if (!m_fired.exchange(true)) m_function(m_argument);
}

}  // namespace cancel_obj

void MainThreadCallList::Register(Function function, void* argument) {
  CallList& l = List();
  Lock lock(l.mutex);
  l.entries.push_back({function, argument});
}

void MainThreadCallList::Unregister(Function function, void* argument) {
  CallList& l = List();
  Lock lock(l.mutex);
  for (auto it = l.entries.begin(); it != l.entries.end(); ++it) {
    if (it->function != function || it->argument != argument) continue;
    if (it == l.running) {
      // erase returns the entry that follows, so Update resumes there without incrementing and
      // skips nothing.
      l.running = l.entries.erase(it);
      l.removedWhileRunning = true;
    } else {
      l.entries.erase(it);
    }
    return;
  }
}

void MainThreadCallList::Update() {
  CallList& l = List();
  Lock lock(l.mutex);
  for (l.running = l.entries.begin(); l.running != l.entries.end();) {
    l.running->function(l.running->argument);
    if (l.removedWhileRunning) {
      l.removedWhileRunning = false;  // already on the following entry
    } else {
      ++l.running;
    }
  }
}

}  // namespace mox::common
