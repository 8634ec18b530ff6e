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
class BlockTarget : public NutsTarget {
 public:
  explicit BlockTarget(Chain &chain);
  int dim() const override { return dim_; }
  double log_density(const double *x, double *grad) override;

 private:
  Chain &c_;
  int dim_;
  CurveGradient curves_;
  SmoothGradient lik_;
  std::vector<double> g_q_, prior_;
};

// What a chain's nuts steps use: the sampler and, during the burn-in, its
// adaptation.
struct NutsLink {
  Nuts *nuts = nullptr;
  NutsAdaptation *adapt = nullptr;
  bool started = false;
  // what the trajectories did (since the end of the burn-in, once it ended)
  NutsCounts counts;
};

// Owns the target, the sampler and its adaptation over `warmup` burn-in
// transitions, and attaches them to the chain for as long as it lives.
class NutsMove {
 public:
  NutsMove(Chain &chain, int warmup, bool adapt);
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
