// Fork and kill: runs a piece of work in a child process and ends it with SIGKILL at a chosen
// moment, to show what a crash leaves on disk. The parent then checks the files against what
// the child had acknowledged before it died.
//
//   auto r = quvtest::CrashChild::KillAfter([&] {
//     for (uint64_t g = 1;; ++g) {
//       Commit(g);                        // the durable step
//       quvtest::CrashChild::Ack(g);      // only once it returned
//     }
//   }, delay_us);
//   // Every generation up to r.LastAck() must be on disk; r.LastAck() + 1 may be.
//
// Two ways to pick the moment:
// - KillAfter: a delay of real time after the fork (tests draw it from a seeded generator and
//   print the seed);
// - KillAt: the nth time the child reaches a named point. The work marks its points with
//   CrashChild::Point("name") (directly, or from a hook such as platform/durable's step hook); the
//   child stops there and is killed before it takes another step.
//
// In the child the body runs on the forking thread, so fork from a test that has no other
// threads of its own. The child never returns into the test: it ends with _exit when the body
// returns (finished), when it calls Fail (its text comes back as `failure`), or by the kill.
// GoogleTest assertions made in the child are lost; report with Fail instead. Records (acks and
// failures) of up to 4000 bytes each travel over a pipe and arrive whole and in order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quvtest {

struct CrashResult {
  bool killed = false;    // ended by the SIGKILL
  bool finished = false;  // the body returned
  int status = 0;         // as waitpid reports it
  bool reached = false;   // KillAt: the point was reached (and the child stopped there)
  std::vector<std::string> acks;
  std::string failure;  // the text of Fail, when the child called it

  // The last ack read as a decimal number; `none` when there is no ack.
  uint64_t LastAck(uint64_t none = 0) const;
  // Whether the child ended as a test expects: killed, with no failure reported.
  bool Crashed() const { return killed && failure.empty(); }
};

class CrashChild {
 public:
  using Body = std::function<void()>;

  // Kills the child delay_us microseconds of real time after the fork, unless it ended before.
  static CrashResult KillAfter(const Body& body, int64_t delay_us);
  // Kills the child when it reaches `point` for the nth time (from 1). A child that neither gets
  // there nor ends within timeout_us of real time is killed all the same (reached false).
  static CrashResult KillAt(const Body& body, const std::string& point, int nth = 1,
                            int64_t timeout_us = 30000000);

  // In the child. Outside a child started here they do nothing (Fail aborts).
  static void Ack(std::string_view record);
  static void Ack(uint64_t value);
  static void Point(std::string_view name);
  [[noreturn]] static void Fail(const std::string& why);
  static bool InChild();

  // The seed of a test's random kills: QUV_CRASH_SEED when set (to replay a run), else a new one.
  static unsigned Seed();
};

}  // namespace quvtest
