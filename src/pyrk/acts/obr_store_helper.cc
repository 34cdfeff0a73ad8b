#include "pyrk/acts/obr_store_helper.h"

#include <cerrno>
#include <climits>

#include "platform/clock.h"
#include "platform/thread.h"
#include "pyrk/base/obr_result.h"

namespace obr {
namespace {

class Locked {
 public:
  explicit Locked(pthread_mutex_t& mutex) : m_mutex(mutex) { pthread_mutex_lock(&m_mutex); }
  ~Locked() { pthread_mutex_unlock(&m_mutex); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pthread_mutex_t& m_mutex;
};

std::atomic<int> g_threads{0};

}  // namespace

ObrStoreHelper::ObrStoreHelper(Store& store, uint64_t stored)
    : m_store(store), m_stored(stored), m_published(stored), m_kickAt(stored + kMaxBytes) {
  pthread_cond_init(&m_cond, nullptr);
  pthread_cond_init(&m_storeDone, nullptr);
}

ObrStoreHelper::~ObrStoreHelper() {
  Stop();
  pthread_cond_destroy(&m_storeDone);
  pthread_cond_destroy(&m_cond);
  pthread_mutex_destroy(&m_mutex);
}

int ObrStoreHelper::Threads() {
  return g_threads.load();
}

int ObrStoreHelper::Start() {
  if (m_running) return 0;
  g_threads.fetch_add(1);
  if (platform::thread::Create(&m_thread, nullptr, &ObrStoreHelper::Entry, this) != 0) {
    g_threads.fetch_sub(1);
    return kObrErrNoMemory;
  }
  platform::thread::SetName(m_thread, "ObrStoreHelper");
  m_running = true;
  return 0;
}

int ObrStoreHelper::Publish(uint64_t position) {
  m_published.store(position, std::memory_order_release);
  if (position >= m_kickAt.load(std::memory_order_relaxed)) {
    // Once per 64 MiB: the helper sets the next mark when it has stored.
    m_kickAt.store(UINT64_MAX, std::memory_order_relaxed);
    Locked lock(m_mutex);
    m_kick = true;
    pthread_cond_signal(&m_cond);
  }
  return m_error.load(std::memory_order_acquire);
}

int ObrStoreHelper::Finish() {
  if (m_finished) return m_error.load();
  m_finished = true;
  Stop();
  if (int rc = m_error.load(); rc < 0) return rc;
  const uint64_t position = m_published.load(std::memory_order_acquire);
  Locked lock(m_mutex);
  return position > m_stored ? StoreLocked(position) : 0;
}

int ObrStoreHelper::StoreNow() {
  if (m_finished) return m_error.load();
  const uint64_t position = m_published.load(std::memory_order_acquire);
  Locked lock(m_mutex);
  // A store of the helper in progress ends first; it may have covered the position already.
  if (int rc = StoreLocked(position); rc < 0) return rc;
  m_kickAt.store(m_stored + kMaxBytes, std::memory_order_relaxed);
  return 0;
}

uint64_t ObrStoreHelper::stored() const {
  Locked lock(m_mutex);
  return m_stored;
}

void* ObrStoreHelper::Entry(void* self) {
  static_cast<ObrStoreHelper*>(self)->Run();
  g_threads.fetch_sub(1);
  return nullptr;
}

bool ObrStoreHelper::Woken(void* self) {
  auto* helper = static_cast<ObrStoreHelper*>(self);
  return helper->m_stop || helper->m_kick;
}

void ObrStoreHelper::Run() {
  Locked lock(m_mutex);
  int64_t due = platform::clock::MonotonicUs() + kIntervalUs;
  for (;;) {
    while (!m_stop && !m_kick &&
           platform::clock::CondWaitUntil(&m_cond, &m_mutex, due, &ObrStoreHelper::Woken, this) !=
               ETIMEDOUT) {
    }
    // A store that the 64 MiB mark asked for is made even when the writer ends the helper
    // meanwhile: an item's stores do not depend on how fast its end came.
    if (m_stop && !m_kick) return;
    m_kick = false;
    const uint64_t position = m_published.load(std::memory_order_acquire);
    if (position > m_stored && StoreLocked(position) < 0) return;
    m_kickAt.store(m_stored + kMaxBytes, std::memory_order_relaxed);
    due = platform::clock::MonotonicUs() + kIntervalUs;
  }
}

int ObrStoreHelper::StoreLocked(uint64_t position) {
  // One store at a time: the helper's and the writer's StoreNow take turns.
  while (m_storing) pthread_cond_wait(&m_storeDone, &m_mutex);
  if (int rc = m_error.load(std::memory_order_acquire); rc < 0) return rc;
  if (position <= m_stored) return 0;
  // The disk work runs without the lock, so that a writer's wake-up never waits for it.
  m_storing = true;
  pthread_mutex_unlock(&m_mutex);
  int rc = m_store.Sync();
  if (rc >= 0) rc = m_store.Commit(position);
  pthread_mutex_lock(&m_mutex);
  m_storing = false;
  pthread_cond_broadcast(&m_storeDone);
  if (rc < 0) {
    m_error.store(rc, std::memory_order_release);
    return rc;
  }
  m_stored = position;
  return 0;
}

void ObrStoreHelper::Stop() {
  if (!m_running) return;
  {
    Locked lock(m_mutex);
    m_stop = true;
    pthread_cond_signal(&m_cond);
  }
  pthread_join(m_thread, nullptr);
  m_running = false;
}

}  // namespace obr
