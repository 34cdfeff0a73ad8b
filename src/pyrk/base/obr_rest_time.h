// The remaining-time estimate of a transfer, from the bytes moved since it started and the time
// that took on a cycle counter. This processor has no counter (ObrUT::readTsc is 0), so the
// estimate is always unknown there; a counter can be handed in (tests, other processors).
#pragma once

#include <cstdint>

namespace obr {

class ObrRestTime {
 public:
  // Where time comes from: a counter and its ticks per second.
  struct Counter {
    uint64_t (*read)();
    uint64_t (*frequency)();
  };
  // ObrUT::readTsc and ObrUT::getTscFrequency.
  static Counter TscCounter();

  explicit ObrRestTime(Counter counter = TscCounter()) : m_counter(counter) {}

  // Neither 0 nor all ones (both mean an unknown length).
  static bool isAvailableContentLength(uint64_t length) {
    return length != 0 && length != ~uint64_t(0);
  }

  void clean();
  void stop() { clean(); }
  // A new estimate; `reserved` is not used.
  void start(uint64_t total, uint64_t startPosition, uint64_t reserved, uint64_t interval);
  // Records the position; true when more than the report interval has passed since the last
  // report (which then becomes now).
  bool run(uint64_t position);
  // Bytes per second since the start; 0 when unknown.
  uint64_t getByteSec() const;
  // Remaining seconds; 0xFFFFFFFF when unknown.
  uint32_t getRestSec() const;

 private:
  bool Unknown() const;

  Counter m_counter;
  uint64_t m_total = 0;
  uint64_t m_position = 0;
  uint64_t m_startPosition = 0;
  uint64_t m_moved = 0;
  uint64_t m_startCounter = 0;
  uint64_t m_currentCounter = 0;
  uint64_t m_reportCounter = 0;
  uint64_t m_reportInterval = 0;
};

}  // namespace obr
