/*
 * Draws correlated Gaussian steps through a Cholesky factor and relearns that factor from the
 * states the chain has visited. The covariance and the log scale are the source and the factor is
 * derived from them, so a change of either is followed by set_factor, or undone together with it.
 * States gathered by observe become a new covariance in refresh, while propose uses whatever
 * factor stands. A NaN or non-positive pivot marks a failed factorisation, which refresh and set
 * answer by rolling back.
 */
#include "block.h"

#include <R.h>
#include <Rmath.h>

#include <cmath>

namespace mirvo_core {

BlockProposal::BlockProposal(int dim, const std::vector<double> &start_sd)
    : dim_(dim), cov_(static_cast<size_t>(dim) * dim, 0.0),
      chol_(static_cast<size_t>(dim) * dim, 0.0), moments_(dim), z_(dim, 0.0) {
  // The start: the given steps, undone of the 2.38^2 / d factor.
  const double f = dim > 0 ? 2.38 * 2.38 / dim : 1;
  // set_factor multiplies by f again, so the first steps have the requested size: with dim = 4, f
  // is 1.4161, a step of 0.5 is stored as variance 0.1765, and the pivot comes out as 0.5.
  for (int i = 0; i < dim; i++) cov_[i * dim + i] = start_sd[i] * start_sd[i] / f;
  set_factor();
}

void BlockProposal::propose(const double *x, double *x_new) {
  std::vector<double> &z = z_;
  for (int i = 0; i < dim_; i++) z[i] = Rf_rnorm(0, 1);
  for (int i = 0; i < dim_; i++) {
    double s = 0;
    const double *row = chol_.data() + static_cast<size_t>(i) * dim_;
    for (int j = 0; j <= i; j++) s = s + row[j] * z[j];
    x_new[i] = x[i] + s;
  }
}

void BlockProposal::observe(const double *x) { moments_.observe(x); }

void BlockProposal::refresh() {
  const long long count = moments_.count();
  if (count > 2L * dim_ + 10) {
    std::vector<double> saved = cov_;
    for (int i = 0; i < dim_; i++)
      for (int j = 0; j <= i; j++) {
        // a little shrinkage toward the diagonal keeps the factor stable
        const double c = moments_.comoment(i, j) / (count - 1);
        // Shrinking the off-diagonals alone mixes the sample covariance with its own diagonal, 95
        // to 5. The 1e-10 keeps the variance of a parameter that did not move above zero, without
        // which its pivot would fail.
        cov_[i * dim_ + j] = cov_[j * dim_ + i] = (i == j ? c + 1e-10 : 0.95 * c);
      }
    const std::vector<double> saved_chol = chol_;
    set_factor();
    bool ok = true;
    for (int i = 0; i < dim_; i++)
      if (!(chol_[i * dim_ + i] > 0) || !std::isfinite(chol_[i * dim_ + i])) ok = false;
    if (!ok) {
      cov_ = saved;
      chol_ = saved_chol;
    }
  }
  moments_.reset();
}

bool BlockProposal::set(const std::vector<double> &cov, double log_scale) {
  if (static_cast<int>(cov.size()) != dim_ * dim_) return false;
  const std::vector<double> saved_cov = cov_, saved_chol = chol_;
  const double saved_scale = log_scale_;
  cov_ = cov;
  log_scale_ = log_scale;
  set_factor();
  for (int i = 0; i < dim_; i++)
    if (!(chol_[i * dim_ + i] > 0) || !std::isfinite(chol_[i * dim_ + i])) {
      cov_ = saved_cov;
      chol_ = saved_chol;
      log_scale_ = saved_scale;
      return false;
    }
  return true;
}

void BlockProposal::adapt_scale(bool accepted, double gain) {
  // An acceptance adds 0.766 gain and a rejection takes off 0.234 gain, so the drift is zero when
  // 23.4% are accepted.
  log_scale_ += gain * ((accepted ? 1.0 : 0.0) - 0.234);
  if (log_scale_ > 5) log_scale_ = 5;
  if (log_scale_ < -10) log_scale_ = -10;
  set_factor();
}

// Lower Cholesky factor of s^2 2.38^2 / d cov (for a covariance that is
// not positive definite the factor has a non-positive or NaN pivot).
void BlockProposal::set_factor() {
  const int d = dim_;
  const double f = std::exp(2 * log_scale_) * 2.38 * 2.38 / (d > 0 ? d : 1);
  for (int i = 0; i < d; i++) {
    for (int j = 0; j <= i; j++) {
      double s = f * cov_[i * d + j];
      for (int k = 0; k < j; k++) s -= chol_[i * d + k] * chol_[j * d + k];
      // A NaN pivot spreads through the divisions below it, so every later pivot is NaN too.
      if (i == j)
        chol_[i * d + i] = s > 0 ? std::sqrt(s) : std::numeric_limits<double>::quiet_NaN();
      else
        chol_[i * d + j] = s / chol_[j * d + j];
    }
    for (int j = i + 1; j < d; j++) chol_[i * d + j] = 0;
  }
}

}  // namespace mirvo_core
