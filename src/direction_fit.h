// A proposal of the projection direction drawn independently of the
// current one: a multivariate t on the tangent plane of the sphere at the
// burn-in's mean direction, fitted to the burn-in's directions.
//
// A direction u with m'u > 0 (m the mean direction, unit) has gnomonic
// coordinates z = E'u / (m'u), E an orthonormal basis of the plane
// orthogonal to m; the direction of z is (m + E z) / |m + E z|.  z is
// drawn from a t with kDegrees degrees of freedom, the burn-in's mean and
// covariance of z as its location and scale.  Its density on the sphere is
// the t density of z times (1 + |z|^2)^(p / 2), p the number of
// covariates.  Once fitted it is fixed, so the chain after the burn-in is
// a fixed Markov kernel.
#ifndef MIRVO_DIRECTION_FIT_H
#define MIRVO_DIRECTION_FIT_H

#include <vector>

namespace mirvo_core {

class DirectionFit {
 public:
  // Degrees of freedom of the proposal's t: heavier tails than the
  // posterior's keep the ratio of target to proposal bounded.
  static constexpr double kDegrees = 5;
  // The fewest directions a fit is made from.
  static constexpr int kFewest = 20;

  explicit DirectionFit(int nvar) : p_(nvar) {}

  // Collects one direction of the burn-in (unit length, nvar entries).
  void observe(const double *u);
  int observed() const { return static_cast<int>(seen_.size()) / p_; }
  // Fits the proposal to the collected directions on the side of their
  // mean direction; false (and no fit) with fewer than kFewest of them,
  // fewer than two covariates, or a covariance that is not positive
  // definite.
  bool fit();
  // Sets a fit stored by packed(); false when it does not describe one.
  bool set(const std::vector<double> &packed);
  // The fit as a vector: m (p), the mean of z (p - 1), the covariance of z
  // (p - 1 squared, row-major); empty without a fit.
  std::vector<double> packed() const;
  bool ready() const { return !m_.empty(); }

  // Draws a direction into u (nvar entries, unit length) with
  // R's generator: p - 1 normals, then one chi-squared.
  void draw(double *u) const;
  // The log density of the proposal at the unit direction u, up to a
  // constant; minus infinity where m'u <= 0.
  double log_density(const double *u) const;

 private:
  void make_basis();
  bool factor();
  void coordinates(const double *u, double *z, double *mu_dot) const;

  int p_;
  std::vector<double> seen_;  // the collected directions, one after another
  std::vector<double> m_;     // the mean direction (empty: no fit)
  std::vector<double> e_;     // the basis E, p rows of p - 1 (row-major)
  std::vector<double> mean_;  // the mean of z
  std::vector<double> cov_;   // the covariance of z
  std::vector<double> chol_;  // its lower Cholesky factor
  mutable std::vector<double> work_;
};

}  // namespace mirvo_core

#endif
