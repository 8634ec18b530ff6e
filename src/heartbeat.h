// What a long loop does between its steps, on the thread of the R call:
// look for Ctrl-C and report progress, each at a time interval, so that
// the loop itself never prints and never jumps out of its frames.
#ifndef MIRVO_HEARTBEAT_H
#define MIRVO_HEARTBEAT_H

#include <chrono>
#include <functional>

namespace mirvo_core {

class Heartbeat {
 public:
  // report(done) is called at most every `report_seconds` (never when
  // report_seconds <= 0 or report is empty); it returns false to stop the
  // loop, which then fails with "stopped by its caller".
  using Report = std::function<bool(long long done)>;
  explicit Heartbeat(Report report = nullptr, double report_seconds = 0.5);

  // Called after each step: throws Interrupted on Ctrl-C (looked for every
  // 250 ms), and a Failure when the report asks to stop.
  void beat(long long done);
  // A last report at the end of the loop.
  void finish(long long done);

 private:
  [[noreturn]] static void stopped();
  using Clock = std::chrono::steady_clock;
  Report report_;
  Clock::duration report_every_;
  Clock::time_point last_check_, last_report_;
};

}  // namespace mirvo_core

#endif
