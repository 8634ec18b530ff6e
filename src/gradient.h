// Gradients of the extended model's log posterior that are not the
// likelihood's, with respect to the block coordinates (the node values
// omega, the intercept, the coefficients, log sigma0, log sigma1 and, for a
// base that has them, its two tail weights):
//   - the priors of those coordinates;
//   - the chain rule from the base quantiles of the two curves at the grid
//     levels, B(q_r(tau_g)), back to the node values (and tail weights),
//     through the curves' construction and the whitening by the node
//     correlation's factor.
// A likelihood that gives its gradient with respect to mu0, beta, the log
// scales and the curves' base quantiles (and the curves themselves, for
// terms that read them, such as the slopes of the outer cells) gets the
// whole gradient from these.
#ifndef MIRVO_GRADIENT_H
#define MIRVO_GRADIENT_H

#include <vector>

#include "base.h"
#include "curves.h"
#include "model.h"
#include "params.h"

namespace mirvo_core {

// The gradient with respect to the block coordinates (in the order of the
// parameter layout, params.h) of the prior terms of the log posterior that
// these coordinates enter: the multivariate t of the node values, the
// Cauchy priors of the intercept and coefficients, the gamma priors of the
// squared scales as densities of the log scales, and the tail weights'
// prior (inside their range).  value[p] holds parameter p's current values
// (as Chain::value gives them), rxi and xi what the whitening of the node
// values gave (whitening_step: rxi = U'^-1 omega, xi = R^-1 omega); grad
// gets block_dim(s) values.
void block_prior_gradient(const Model &m, const Sizes &s, const double *const *value,
                          const double *rxi, const double *xi, double *grad);

// dB/du at u in (0, 1): 0 where the clamped Cauchy is clamped.
double base_quantile_slope(const Base &b, double u);

// dB(u)/d lambda_0 and dB(u)/d lambda_1 of the lambda base at u in (0, 1).
void base_quantile_tail_slopes(const Base &b, double u, double *d0, double *d1);

// The reverse pass from the curves' base quantiles to the node values.  It
// rebuilds the curves of xi on the grid basis (as the chain does) and
// keeps its own scratch.
class CurveGradient {
 public:
  explicit CurveGradient(const Model &m);

  // g_bq: dl/dB(q_r(tau_g)), interleaved as the cache of cache_quantiles
  // (2 g + r), or null; g_q: dl/dq_r(tau_g) in the same layout, or null.  The ends
  // of the grid are ignored: there the curves are 0 and 1 whatever omega is
  // (the likelihood's terms of the outer cells reach omega through g_q).
  // Writes dl/domega (nnode values) into g_omega and, for a base with tail
  // weights, the part of dl/dlambda that comes through the inner base
  // quantiles into g_lam (2 values; g_lam null or a base without them:
  // not written).
  // cmat_node holds the node correlation's factor (correlation_step),
  // basis the grid basis, xi = R^-1 omega.
  void backward(const Model &m, const Base &base, double **cmat_node, double **basis,
                const double *xi, const double *g_bq, const double *g_q, double *g_omega,
                double *g_lam);

 private:
  CurveScratch scratch_;
  Mat c_;
  std::vector<double> g_c_, g_xi_, tmp_;
};

}  // namespace mirvo_core

#endif
