// The adaptive block proposal of the extended sampler: a Gaussian random
// walk on all unconstrained parameters at once, with a covariance learnt
// from the chain's own history during the burn-in (adaptive Metropolis),
// scaled by 2.38^2 / d and by a factor adapted toward an acceptance rate of
// 0.234.  After the burn-in it is frozen, so the kept draws come from a
// fixed kernel.
#ifndef MIRVO_BLOCK_H
#define MIRVO_BLOCK_H

#include <vector>

#include "moments.h"

namespace mirvo_core {

class BlockProposal {
 public:
  // dim parameters, starting with independent steps of the given standard
  // deviations.
  BlockProposal(int dim, const std::vector<double> &start_sd);

  int dim() const { return dim_; }

  // x_new = x + L z, z standard normal from R's generator (dim draws).
  void propose(const double *x, double *x_new);

  // Adds a state to the moments of the current window.
  void observe(const double *x);
  // Replaces the covariance by the one of the current window (when it has
  // enough states and is positive definite) and starts a new window.
  void refresh();
  // Robbins-Monro step of the log scale toward the target acceptance.
  void adapt_scale(bool accepted, double gain);

  double log_scale() const { return log_scale_; }
  // The mean of the states of the current window.
  const std::vector<double> &window_mean() const { return moments_.mean(); }
  const std::vector<double> &factor() const { return chol_; }
  const std::vector<double> &covariance() const { return cov_; }
  // Starts from a covariance learnt elsewhere (dim x dim, row-major) and a
  // log scale; returns false, changing nothing, if it is not positive
  // definite.
  bool set(const std::vector<double> &cov, double log_scale);

 private:
  void set_factor();

  int dim_;
  std::vector<double> cov_;   // dim x dim, row-major
  std::vector<double> chol_;  // lower factor of scale^2 * 2.38^2 / dim * cov
  double log_scale_ = 0;
  RunningMoments moments_;  // of the current window
  std::vector<double> z_;    // scratch of propose
};

}  // namespace mirvo_core

#endif
