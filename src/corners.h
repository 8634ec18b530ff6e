// The model of several corner curves: the quantile function of an
// observation with covariates x is
//   Q(tau | x) = mu0 + x'beta + sum_k w_k(x) sigma_k B(q_k(tau)),
// k = 0 ... K, with w_k(x) >= 0 the barycentric coordinates of x in a
// simplex around the data (computed by the caller, summing to 1), and q_k
// the curve of the latent surface along a = a_k.  Each level is a linear
// quantile regression, and no two levels cross inside the simplex.  With
// K = 1 and the rescaled projection as the weights this is the two-curve
// model of the extended sampler.
//
// A chain of it: an adaptive random-walk block move on the node values, the
// intercept and coefficients (or those of the median plane), the log scales
// and the base's tail weights, and random-walk moves of the log bandwidths.
#ifndef MIRVO_CORNERS_H
#define MIRVO_CORNERS_H

#include <memory>
#include <vector>

#include "base.h"
#include "block.h"
#include "buffers.h"
#include "heartbeat.h"
#include "model.h"

namespace mirvo_core {

// The data of a corner chain.  x: nobs x nvar and w: nobs x ncorner, both
// column-major; y the responses grouped by observation (start: nobs + 1
// offsets), in any order within an observation.
struct CornerData {
  int nobs = 0, nvar = 0, ncorner = 0;
  const double *x = nullptr, *w = nullptr, *y = nullptr;
  const int *start = nullptr;
  const double *acorner = nullptr;  // the a coordinate of each corner's curve
  // Per response, or null: the kind of censoring (CensorKind of
  // likelihood.h), the upper end of an interval, the weight of its term.
  const int *cens = nullptr;
  const double *upper = nullptr;
  const double *weight = nullptr;
  // The lower ends and widths of the ranges of the coordinates that define
  // the weights (w_0 = 1 - sum z / K, w_k = z_k / K, z_k = (u_k - zlow_k) /
  // zrange_k, K = ncorner - 1), or null.  With them the block moves the
  // intercept and slopes of the median plane in place of mu0 and beta.
  const double *zlow = nullptr;
  const double *zrange = nullptr;
  // The directions (nvar x K, column-major) whose projections u = x'proj
  // are those coordinates, or null: the covariates themselves (K = nvar).
  const double *proj = nullptr;
};

// A state: the bandwidths, node values, intercept, coefficients, log
// scales of the corners and tail weights.
struct CornerState {
  double b2[2] = {0, 0};
  std::vector<double> omega, slope, logsig;
  double mu0 = 0;
  double lam[2] = {0, 0};
};

// The node correlation of a state's bandwidths: correlations (lower) and
// factor (upper), half log-determinant and the grid basis of every corner.
struct CornerCorr {
  CornerCorr(int nnode, int ngrid, int ncorner);
  Mat node;
  Mat basis2;  // the two-edge grid basis that the correlation step refreshes
  Mat basis;   // nnode x (ncorner ngrid): node-to-grid correlations on every corner's line
  double logdetR = 0;
  bool ok = false;  // the correlation factored
};

// What the likelihood of a state reads, computed from it, and its scores.
struct CornerFit {
  CornerFit(int nnode, int ngrid, int ncorner, int nobs);
  Mat q;   // ncorner x ngrid curves
  Mat bq;  // ncorner x ngrid base quantiles (ends +-kEndQuantile when tails score)
  std::vector<double> klow, kup;  // slopes of the curves in the outer cells
  std::vector<double> rxi, xi, p0x;
  double loglik = 0, logpost = 0;
  bool ok = false;  // the curves and their quantiles are finite
};

// Log density of the residual r in the lower outer cell of an observation
// with curve weights v_k = w_k sigma_k (n of them) and curve slopes k_k in
// that cell, where Q(tau) = sum_k v_k L(k_k tau) for tau in (0, incr]: the
// density 1 / Q'(tau*) at Q(tau*) = r, tau* found by a safeguarded Newton
// iteration on log tau.  r must not exceed Q(incr).  -Inf below a bounded
// base's support.  The upper cell is the same with the mirrored base, -r
// and the slopes of the distances to 1.
double corner_tail_log_density(const Base &b, double r, const double *v, const double *k, int n,
                               double log_incr);

// log F(r) in the lower outer cell, with F(r) = tau* the level of r there
// (as corner_tail_log_density finds it); the upper cell's log(1 - F) is the
// same with the mirrored base, -r and the distances' slopes.
double corner_tail_log_level(const Base &b, double r, const double *v, const double *k, int n,
                             double log_incr);

class CornerChain {
 public:
  CornerChain(const Model &m, const CornerData &d, const double *pnodes, const double *anodes,
              const CornerState &start);
  CornerChain(const CornerChain &) = delete;
  CornerChain &operator=(const CornerChain &) = delete;

  // Scores the starting state; throws a Failure when it has zero density.
  void start();

  // One sweep: nblock block moves and one move of each log bandwidth.
  // With gain > 0 the block's scale and the bandwidth moves' scales adapt.
  void sweep(int nblock, double gain);

  // The log-likelihood of a state, with the term of every response into
  // terms (response order; -Inf where the state's curves cannot be
  // evaluated).  The chain's own state is left as it is.
  double score(const CornerState &s, double *terms);

  int block_dim() const;
  void block_state(double *phi) const;
  BlockProposal &block() { return *block_; }

  const CornerState &state() const { return cur_; }
  const CornerCorr &corr() const { return *corr_[holdC_]; }
  const CornerFit &fit() const { return *fit_[holdF_]; }
  double b2_scale(int j) const { return b2_scale_[j]; }
  void set_b2_scales(const double *s) { b2_scale_[0] = s[0]; b2_scale_[1] = s[1]; }
  // Acceptance counts since the last reset: block, b2p, b2a.
  const long long *accepted() const { return accepted_; }
  const long long *attempts() const { return attempts_; }
  void reset_counts();

 private:
  bool correlate(const CornerState &s, CornerCorr &c) const;
  void evaluate(const CornerState &s, const CornerCorr &c, CornerFit &f) const;
  bool curves(const CornerState &s, const CornerCorr &c, CornerFit &f) const;
  void finish(const CornerState &s, const CornerCorr &c, CornerFit &f) const;
  bool pivot() const { return d_.zlow != nullptr; }
  void median_shifts(const CornerState &s, const CornerFit &f, double *m0, double *shift) const;
  double slope_shift(int j) const;
  void unpivot(CornerState &s, const CornerFit &f) const;
  double likelihood(const CornerState &s, const CornerFit &f, double *terms) const;
  double prior(const CornerState &s, const CornerCorr &c, const CornerFit &f) const;
  void set_block_state(const double *phi, CornerState &s) const;
  void block_move(double gain);
  void bandwidth_move(int j, double gain);

  const Model &m_;
  const CornerData &d_;
  const double *pnodes_, *anodes_;
  CornerState cur_, prop_;
  std::unique_ptr<CornerCorr> corr_[2];
  std::unique_ptr<CornerFit> fit_[2];
  int holdC_ = 0, holdF_ = 0;
  std::unique_ptr<BlockProposal> block_;
  std::vector<double> phi_, phi_new_;
  // scratch of the curves and the likelihood
  mutable std::vector<double> eta_, v_, sig_, shift_;
  double b2_scale_[2] = {0.4, 0.4};
  long long accepted_[3] = {0, 0, 0}, attempts_[3] = {0, 0, 0};
};

// The settings of a corner chain's run.
struct CornerRun {
  int nsweep = 0, burn = 0, thin = 1;
  int nblock = 8;  // block moves per sweep
  bool adapt = true;
};

// Where the kept sweeps go, each a column: b2 (2), omega (nnode), theta
// (mu0, beta, sigma_0 ... sigma_K), lam (2), loglik, logpost and the curves
// (ncorner x ngrid, corner by corner).
struct CornerStorage {
  double *b2, *omega, *theta, *lam, *loglik, *logpost, *q;
};

// Runs the chain (already started): the burn-in, in which the block learns
// its covariance (from two windows, then from the states since, pooled) and
// its scale and the bandwidth moves' scales adapt, then the kept sweeps; rates receives the acceptance rates of the
// block and bandwidth moves over the kept sweeps.
void run_corner_chain(CornerChain &c, const Model &m, const CornerRun &s,
                      const CornerStorage &st, double *rates, Heartbeat &heartbeat);

}  // namespace mirvo_core

#endif
