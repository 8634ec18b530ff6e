// Base distributions of the model: the quantile function B through which
// the curves q0 and q1 enter the conditional quantile function,
//   Q(tau | x) = mu0 + x'beta + w0 B(q0(tau)) + w1 B(q1(tau)),
// with its lower tail written in terms of log v (v small), so that the
// outer cells of the likelihood can be scored by the base's own tail.
//
// Every base here is symmetric about 0, so the upper tail is the lower one
// mirrored: B(1 - v) = -B(v).
#ifndef MIRVO_BASE_H
#define MIRVO_BASE_H

namespace mirvo_core {

enum class BaseKind {
  cauchy_clamped = 0,  // the original model: Cauchy quantile clamped to +-1e10, and
                       // outer cells scored as ordinary cells
  cauchy = 1,
  logistic = 2,
  normal = 3,
  student = 4,  // Student's t with df degrees of freedom
};

struct Base {
  BaseKind kind = BaseKind::cauchy_clamped;
  double dof = 1;  // degrees of freedom of the Student t
};

// Whether the outer cells are scored by the base's tail.
inline bool scores_tails(const Base &b) { return b.kind != BaseKind::cauchy_clamped; }

// B(u) for u in [0, 1]: -Inf at 0 and +Inf at 1 (the clamped Cauchy gives
// -1e10 and 1e10 there).
double base_quantile(const Base &b, double u);

// The lower tail from log v: L(v) = B(v).
double lower_quantile(const Base &b, double logv);

// log of v B'(v), the elasticity of the quantile function at v (v B'(v) =
// v / f(B(v)), with f the base density).
double log_elasticity(const Base &b, double logv);

// log F(x), with F the base distribution function.
double log_cdf(const Base &b, double x);

// log f(x), with f the base density.
double log_density(const Base &b, double x);

// Log density of the residual r in the lower outer cell of an observation.
// There the curves are linear in tau (q_j(tau) = k_j tau, tau in (0, incr],
// with k_j = q_j(incr) / incr), so the quantile function of the cell is
//   Q(tau) = w0 L(k0 tau) + w1 L(k1 tau),
// which reaches the first inner grid quantile at tau = incr and carries
// probability incr.  The density at r = Q(tau*) is 1 / Q'(tau*); tau* is
// found by a safeguarded Newton iteration on log tau (in closed form when
// only one curve has weight).  r must not exceed Q(incr).  The upper outer
// cell is the same with r, and the curves' distances to 1, mirrored.
double tail_log_density(const Base &b, double r, double w0, double w1, double k0, double k1,
                        double log_incr);

}  // namespace mirvo_core

#endif
