// Base distributions of the model: the quantile function B through which
// the curves q0 and q1 enter the conditional quantile function,
//   Q(tau | x) = mu0 + x'beta + w0 B(q0(tau)) + w1 B(q1(tau)),
// with its lower tail written in terms of log v (v small), so that the
// outer cells of the likelihood can be scored by the base's own tail.
//
// The upper tail is the lower one of the mirrored base: B(1 - v) = -B'(v)
// with B' the quantile function of -X (the same base for the symmetric
// ones; for the lambda base, the two tail parameters swapped).
#ifndef MIRVO_BASE_H
#define MIRVO_BASE_H

#include <memory>

namespace mirvo_core {

// The bases, in the order of the base table (base.cpp), whose row index is
// the code R passes.
enum class BaseKind {
  cauchy_clamped,  // the original model: Cauchy quantile clamped to +-1e10, and
                   // outer cells scored as ordinary cells
  cauchy,
  logistic,
  normal,
  student,  // Student's t with df degrees of freedom
  lambda,   // the generalised lambda family, B(u) = (u^l0 - 1) / l0 -
            // ((1 - u)^l1 - 1) / l1 (log u and -log(1 - u) at l = 0),
            // whose tail weights l0 (lower) and l1 (upper) the sampler
            // moves: 0 is the logistic, about 0.14 the normal, -1/df a
            // Student t's tail, positive values a bounded tail
  laplace,  // the double exponential, the working likelihood of quantile regression
  count
};

struct Base {
  BaseKind kind = BaseKind::cauchy_clamped;
  double dof = 1;            // degrees of freedom of the Student t
  double lam[2] = {0, 0};    // tail weights of the lambda base (lower, upper)
  double lam_sd = 0.4;       // prior standard deviation of the tail weights
  // The likelihood runs the quantile function smoothly between the grid
  // levels (smooth.h) instead of linearly; only with a base that scores
  // its tails.
  bool smooth = false;
};

// A row of the base table: what R knows the base by, and its functions
// (see below).  A base without a distribution function (log_cdf and
// log_density null) has its outer cells' residuals found by bracketing.
struct BaseInfo {
  const char *name;   // the name R uses
  const char *about;  // what it is, for the user's list of bases
  bool offered;       // a choice of the user interface
  bool needs_df;      // has degrees of freedom
  int tail_weights;   // number of tail weights the sampler moves (0 or 2)
  bool scores_tails;  // the outer cells are scored by the base's tail
  double (*quantile)(const Base &, double u);
  double (*lower_quantile)(const Base &, double logv);
  double (*log_elasticity)(const Base &, double logv);
  double (*log_cdf)(const Base &, double x);
  double (*log_density)(const Base &, double x);
};

const BaseInfo &base_info(BaseKind kind);
inline const BaseInfo &base_info(const Base &b) { return base_info(b.kind); }
constexpr int kBaseCount = static_cast<int>(BaseKind::count);

// The base of -X.
Base mirrored(const Base &b);

// The range of the tail weights: from a tail heavier than the Cauchy's (-1;
// at -3 the density falls as |x|^(-4/3)) to a bounded one (positive weights)
// whose density vanishes at the bound.  A few gross outliers spread over
// several decades ask for the heavy end: with the Cauchy's as the heaviest
// tail, the chains bend the curves into extreme shapes to reach them, a
// mode they seldom leave.  Weights near 1 (a finite density at the bound)
// press the posterior against the wall of the support and the chains crawl
// along it, so the range stops at 0.7.
constexpr double kTailWeightMin = -3, kTailWeightMax = 0.7;

// Log prior density of the tail weights of the lambda base: independent
// normals of standard deviation b.lam_sd, truncated to the range above
// (constants left out).
double tail_weight_prior(const Base &b, const double *lam);

// Whether the base has tail weights of its own, which the sampler moves.
inline bool has_tail_weights(const Base &b) { return base_info(b).tail_weights > 0; }

// Whether the outer cells are scored by the base's tail.
inline bool scores_tails(const Base &b) { return base_info(b).scores_tails; }

// B(u) for u in [0, 1]: -Inf at 0 and +Inf at 1 (the clamped Cauchy gives
// -1e10 and 1e10 there).
double base_quantile(const Base &b, double u);

// The lower tail from log v: L(v) = B(v).
double lower_quantile(const Base &b, double logv);

// log of v B'(v), the elasticity of the quantile function at v (v B'(v) =
// v / f(B(v)), with f the base density).
double log_elasticity(const Base &b, double logv);

// log F(x), with F the base distribution function, and log f(x), with f
// its density (NaN for the lambda base, which is known by its quantile
// function only).
double log_cdf(const Base &b, double x);
double log_density(const Base &b, double x);

// Log density of the residual r in the lower outer cell of an observation.
// There the curves are linear in tau (q_j(tau) = k_j tau, tau in (0, incr],
// with k_j = q_j(incr) / incr), so the quantile function of the cell is
//   Q(tau) = w0 L(k0 tau) + w1 L(k1 tau),
// which reaches the first inner grid quantile at tau = incr and carries
// probability incr.  The density at r = Q(tau*) is 1 / Q'(tau*); tau* is
// found by a safeguarded Newton iteration on log tau (in closed form when
// only one curve has weight and the base has a distribution function).  r
// must not exceed Q(incr); below a bounded base's support the density is 0.
// The upper outer cell is the same with the mirrored base, -r and the
// curves' distances to 1.
//
// A memo (see TailMemo) keeps what the search of the cell computes alike
// for every response of one likelihood pass; `upper` says which of its two
// cells this one is.  With log_tau, tau* of tail_log_level too, from the
// same search.
class TailMemo;
double tail_log_density(const Base &b, double r, double w0, double w1, double k0, double k1,
                        double log_incr, TailMemo *memo = nullptr, bool upper = false,
                        double *log_tau = nullptr);

// log tau*, the level of r in the same cell (Q(tau*) = r, so its
// distribution function there): at most log_incr, -Inf below a bounded
// base's support.  The upper outer cell gives log(1 - tau*) with the
// mirrored base and -r, as above.
double tail_log_level(const Base &b, double r, double w0, double w1, double k0, double k1,
                      double log_incr, TailMemo *memo = nullptr, bool upper = false);

// Points of the outer cells' search kept per cell (lower, upper).
constexpr int kTailMemoPoints = 24;

// What the search of an outer cell computes at points that do not depend
// on the response: the base's lower quantile at the steps down from the
// top of the cell, and the quantile and its slope at the first Newton
// point after each step.  Kept for one base, one pair of slopes and one
// cell at a time per side (a change of any of them starts afresh), filled
// as the search reaches the points; the results are the same bits with or
// without it.  One memo per thread.
class TailMemo {
 public:
  struct Points;
  TailMemo();
  ~TailMemo();
  TailMemo(const TailMemo &) = delete;
  TailMemo &operator=(const TailMemo &) = delete;
  Points *points(bool upper, const Base &b, double k0, double k1, double log_incr);

 private:
  std::unique_ptr<Points[]> points_;
};

}  // namespace mirvo_core

#endif
