// The no-U-turn move of the extended sampler: a trajectory of Hamiltonian
// dynamics on the block coordinates of a chain (the node values, the
// intercept, the coefficients, the two log scales and the base's tail
// weights when it has them), with the bandwidths,
// the direction and the base held as they are, for the smooth likelihood,
// whose log density is continuously differentiable in all of them.  The
// bandwidths and the direction keep their Metropolis moves in the same
// sweep.  During the burn-in the move adapts its step size and its dense
// metric (nuts.h); afterwards both are fixed.
#ifndef MIRVO_NUTS_MOVE_H
#define MIRVO_NUTS_MOVE_H

#include <vector>

#include "gradient.h"
#include "nuts.h"
#include "sampler.h"
#include "smooth.h"

namespace mirvo_core {

// The block coordinates' conditional log posterior of a chain as a target:
// each evaluation writes the point into the chain's live parameters and its
// spare copies of the curves (the current copies stay the current state's).
//
// The target's coordinates are the block's (node values, intercept,
// coefficients, log scales), with two changes that take walls and ridges
// out of the trajectories' way:
//   - the tail weights, bounded to (kTailWeightMin, kTailWeightMax), as
//     u = logit((lambda - min) / (max - min)), with the log-Jacobian
//     log(max - min) + log s(u) + log(1 - s(u)) in the target (s the
//     logistic function), so that no trajectory meets the bound;
//   - with a pivot level (pivot >= 0, a grid index), the intercept and
//     coefficients of the quantile plane at that level in place of mu0 and
//     beta (the shift of Chain::pivot_state, whose Jacobian is 1), which
//     straightens the ridge of a tail that nears a bound.
class BlockTarget : public NutsTarget {
 public:
  explicit BlockTarget(Chain &chain, int pivot = -1);
  int dim() const override { return dim_; }
  double log_density(const double *x, double *grad) override;

  // The target's coordinates of the chain's current state.
  void coordinates(double *x) const;
  // Sets the chain's block parameters (and the curves in its spare copies)
  // from the coordinates x; false when the scales or tail weights are not
  // in their range (the parameters are then set, the curves not).
  bool set_chain(const double *x);
  // d x_i / d phi_i at the chain's current state, phi the block
  // coordinates: 1 except for the tail weights (the shift of the pivot
  // leaves the scale of the intercept and coefficients alone).
  void coordinate_slopes(double *slope) const;

  // Whether the chain's parameters are, bit for bit, those it had at the
  // last remember().
  void remember();
  void forget() { remembered_ = false; }
  bool unchanged() const;

 private:
  void chain_rule(const double *x, double *grad);

  Chain &c_;
  int dim_, pivot_;
  CurveGradient curves_;
  SmoothGradient lik_;
  std::vector<double> g_q_, g_bq_, prior_, phi_, state_;
  bool remembered_ = false;
};

// What a chain's nuts steps use: the sampler and, during the burn-in, its
// adaptation.
struct NutsLink {
  Nuts *nuts = nullptr;
  NutsAdaptation *adapt = nullptr;
  BlockTarget *target = nullptr;
  bool started = false;
  // keep the log density and gradient of the last trajectory's draw while
  // no other move changes the chain (false: evaluate them afresh)
  bool reuse = true;
  long long reused = 0;  // trajectories that started so
  // what the trajectories did (since the end of the burn-in, once it ended)
  NutsCounts counts;
};

// Owns the target, the sampler and its adaptation over `warmup` burn-in
// transitions, and attaches them to the chain for as long as it lives.
class NutsMove {
 public:
  // pivot: the grid index of the target's pivot level, or -1 (none);
  // warmup_mode (the sweep's warmup switch): 0 the default windows; 1 the
  // first slow window of the burn-in after 10 + 15 transitions instead of
  // 75 + 25, so that the rough first metric (from the single-site moves'
  // steps) is replaced sooner; 2 those windows with the metric from the
  // curvature (NutsAdaptSettings::curvature_metric), for posteriors far
  // narrower than that first metric.
  NutsMove(Chain &chain, int warmup, bool adapt, int pivot = -1, int warmup_mode = 0);
  ~NutsMove() { chain_.set_nuts(nullptr); }
  NutsMove(const NutsMove &) = delete;
  NutsMove &operator=(const NutsMove &) = delete;
  // From here on, the step size and metric stay as the burn-in left them.
  void end_burn_in() {
    link_.adapt = nullptr;
    link_.counts = NutsCounts();
  }
  const NutsCounts &counts() const { return link_.counts; }
  const Nuts &sampler() const { return nuts_; }
  // A step size and inverse metric learnt elsewhere (0 and empty: keep the
  // unit ones); false, changing nothing, when they do not fit.
  bool set_tuning(double step, const std::vector<double> &metric);
  // A first inverse metric, diagonal, from standard deviations of the block
  // coordinates (scaled to the target's coordinates at the current state):
  // sd_i^2 times `spread`.
  bool set_start_metric(const std::vector<double> &sd, double spread);
  // Whether a trajectory may start from the last one's draw without
  // evaluating it again when the chain has not changed since (the draws
  // are the same either way).
  void set_reuse(bool reuse) { link_.reuse = reuse; }
  long long reused() const { return link_.reused; }
  const BlockTarget &target() const { return target_; }

 private:
  Chain &chain_;
  BlockTarget target_;
  Nuts nuts_;
  NutsAdaptation adaptation_;
  NutsLink link_;
};

// Whether a chain of this model can make the move: the smooth likelihood
// (with a base that scores its tails).
bool nuts_applies(const Base &base);

}  // namespace mirvo_core

#endif
