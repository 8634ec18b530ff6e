// A whole chain in one call: the burn-in, with the proposal scales adapted
// in chunks, then the kept sweeps with the scales fixed, thinned as they
// are stored.
#ifndef MIRVO_RUN_H
#define MIRVO_RUN_H

#include <vector>

#include "heartbeat.h"
#include "sampler.h"
#include "storage.h"

namespace mirvo_core {

struct RunSettings {
  int nsweep = 0;   // sweeps in all, burn-in included
  int burn = 0;     // burn-in sweeps, not stored
  int thin = 1;     // keep every thin-th sweep after the burn-in
  bool adapt = true;
  bool verbose = false;  // print the starting scores and ten progress lines
  SweepPlan plan;        // the moves of a sweep
  // The block proposal's start, when learnt elsewhere: covariance (dim x
  // dim, row-major; empty for the default start) and log scale.
  std::vector<double> block_cov;
  double block_log_scale = 0;
  // The nuts move's step size and inverse metric (dim x dim), when learnt
  // elsewhere (0 and empty: a unit step and metric, for the burn-in to adapt).
  double nuts_step = 0;
  std::vector<double> nuts_metric;
  // The fit of the direction's proposal (DirectionFit::packed()), when
  // learnt elsewhere (empty: learnt in the burn-in, with the plan's
  // direction_fit switch).
  std::vector<double> direction_fit;
};

// The block proposal as a run leaves it.
struct BlockState {
  std::vector<double> cov;
  double log_scale = 0;
  int pivot = kPivotOff;  // the pivot it walks on: kPivotOff, kPivotLower or kPivotUpper
  // the nuts move's step size and inverse metric (0 and empty without one),
  // and its transitions, leapfrog steps, divergences and trajectories that
  // reached the largest tree depth over the kept sweeps
  double nuts_step = 0;
  std::vector<double> nuts_metric;
  double nuts_counts[4] = {0, 0, 0, 0};
  // the same counts over the burn-in
  double nuts_burn_counts[4] = {0, 0, 0, 0};
  // the fit of the direction's proposal (empty without one)
  std::vector<double> direction_fit;
};

// Number of sweeps stored: (nsweep - burn) / thin.
long long kept_draws(const RunSettings &s);

// Runs the chain (already started) and stores the kept sweeps; t holds the
// starting scales and receives the adapted ones.  rates receives the
// acceptance rates of the kMoveCount moves over the kept phase,
// accepted / (attempts + 1e-10), so 0 for a move never attempted.  With
// block moves in the plan, the block proposal learns its covariance and
// scale during the burn-in (when adapt is set) and is then fixed; by the
// pivot rule, the first learning window also decides whether it walks on
// the plane at an outer level from then on.
void run_chain(Chain &chain, const Model &model, const RunSettings &s, Tuning &t,
               const Storage &kept, double *rates, Heartbeat &heartbeat,
               BlockState *block_out = nullptr);

}  // namespace mirvo_core

#endif
