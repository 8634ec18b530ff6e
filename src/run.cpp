#include "run.h"

#include <R.h>

#include <algorithm>

#include "adapt.h"

namespace mirvo_core {

long long kept_draws(const RunSettings &s) {
  return s.nsweep > s.burn ? (s.nsweep - s.burn) / s.thin : 0;
}

namespace {

// Counts of one phase: accepted and attempted, per move.
struct PhaseCounts {
  double acpt[5] = {0, 0, 0, 0, 0};
  double acpt_base[3] = {0, 0, 0};
  Counts counts{acpt, acpt_base};

  void totals(double *attempts, double *accepted) const {
    for (int k = 0; k < 5; k++) {
      attempts[k] = counts.attempts[k];
      accepted[k] = acpt[k];
    }
    for (int k = 0; k < 3; k++) {
      attempts[5 + k] = counts.attempts_base[k];
      accepted[5 + k] = acpt_base[k];
    }
  }
};

void print_progress(const RunSettings &s, int m, const Chain &chain) {
  if (s.verbose && (10LL * (m + 1)) % s.nsweep == 0)
    Rprintf("iter = %d, loglik = %5g logpost = %5g\n", m + 1, chain.loglik(), chain.logpost());
}

}  // namespace

void run_chain(Chain &chain, const Model &model, const RunSettings &s, Tuning &t,
               const Storage &kept, double *rates, Heartbeat &heartbeat) {
  int m = 0;
  if (s.burn > 0) {
    const int chunk = adaptation_chunk(s.burn);
    while (m < s.burn) {
      const int end = std::min(s.burn, m + chunk);
      PhaseCounts phase;
      for (; m < end; m++) {
        chain.sweep(t, phase.counts);
        print_progress(s, m, chain);
        heartbeat.beat(m + 1);
      }
      if (s.adapt) {
        double attempts[kMoves], accepted[kMoves];
        phase.totals(attempts, accepted);
        adapt_scales(t, attempts, accepted);
      }
    }
  }
  PhaseCounts sampling;
  long long stored = 0;
  for (; m < s.nsweep; m++) {
    chain.sweep(t, sampling.counts);
    if ((m - s.burn + 1) % s.thin == 0) store_sweep(model, chain.state(), kept, stored++);
    print_progress(s, m, chain);
    heartbeat.beat(m + 1);
  }
  double attempts[kMoves], accepted[kMoves];
  sampling.totals(attempts, accepted);
  for (int k = 0; k < kMoves; k++) rates[k] = accepted[k] / (attempts[k] + 1e-10);
  heartbeat.finish(s.nsweep);
}

}  // namespace mirvo_core
