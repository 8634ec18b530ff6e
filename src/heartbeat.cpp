/*
 * Paces a loop's interrupt checks and reports by the steady clock, turning Ctrl-C or a refused
 * report into a C++ exception.
 */
#include "heartbeat.h"

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Utils.h>

#include "errors.h"

namespace mirvo_core {

namespace {
void check_interrupt_fn(void *) { R_CheckUserInterrupt(); }
}  // namespace

Heartbeat::Heartbeat(Report report, double report_seconds)
    : report_(report_seconds > 0 ? std::move(report) : nullptr),
      report_every_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(report_seconds > 0 ? report_seconds : 0))),
      last_check_(Clock::now()), last_report_(last_check_) {}

void Heartbeat::beat(long long done) {
  const auto now = Clock::now();
  // This gate also spaces the reports: with a 0.1 s report interval they still come at least 250
  // ms apart.
  if (now - last_check_ < std::chrono::milliseconds(250)) return;
  last_check_ = now;
  // R_ToplevelExec contains R's long jump and returns FALSE, so the throw can unwind the loop and
  // run its destructors.
  if (R_ToplevelExec(check_interrupt_fn, nullptr) == FALSE) throw Interrupted();
  if (report_ && now - last_report_ >= report_every_) {
    last_report_ = now;
    if (!report_(done)) stopped();
  }
}

void Heartbeat::stopped() { throw Failure("the chain was stopped by its caller"); }

void Heartbeat::finish(long long done) {
  if (report_ && !report_(done)) stopped();
}

}  // namespace mirvo_core
