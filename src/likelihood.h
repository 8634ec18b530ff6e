// The log-likelihood of the responses and the log-posterior of a state.
//
// Each response lies in one cell between consecutive grid quantiles
// Q_{g-1} < Q_g of its observation, Q_g = w0 bigQ(q0[g]) + w1 bigQ(q1[g]),
// with the cell's probability incr spread evenly over it.  The terms are
// added in response order onto a running total, whatever path finds the
// cells: the walk of the grid, a bisection where the grid quantiles are
// sorted, or blocks of observations on threads.
#ifndef MIRVO_LIKELIHOOD_H
#define MIRVO_LIKELIHOOD_H

#include "base.h"
#include "model.h"

namespace mirvo_core {

// Everything the likelihood of one state reads.
struct LikInput {
  const Model &model;
  const Base &base;  // the base with the state's tail weights
  const double *y;
  const int *start;  // first response of each observation (nobs + 1), or
                     // null when every observation has one response
  int nobs;
  double mu0, sigma0, sigma1;
  const double *px;   // rescaled projections
  const double *p0x;  // linear predictor x'beta, without mu0
  double **qc;        // the curves q0, q1
  const double *bq;   // bigQ of the curves, interleaved (q0, q1) per grid
                      // point, or null to evaluate bigQ on the fly
  bool mono;          // both cached rows nondecreasing
  int *hint;          // per response, where its bracket was last found (a
                      // starting guess only), or null
  // Censoring and weights, per response (null: every response observed,
  // every weight 1).  cens: 0 observed at y, 1 right-censored at y (the
  // response exceeds y), 2 left-censored at y (it is at most y), 3 in the
  // interval (y, upper].  A censored response scores the probability of
  // its range, and every term is multiplied by its weight (0 for a weight
  // of 0, whatever the term).
  const int *cens = nullptr;
  const double *upper = nullptr;
  const double *weight = nullptr;
};

// The kinds of response in LikInput::cens.
enum CensorKind { kObserved = 0, kRight = 1, kLeft = 2, kInterval = 3 };

// Responses per block of the threaded likelihood.  Each block ends at a
// barrier of every thread, where one thread that has lost its core to
// another process holds up all the others: few, large blocks keep that rare.
constexpr int kTermBlock = 1 << 20;

// The log-likelihood.  With toPrint, the bracket of every response and the
// closing count are printed.  With threads in use, `terms` (room for
// min(total, max(kTermBlock, largest observation)) values) holds the terms
// of one block at a time.  A base that scores its tails gives -Inf when an
// inner base quantile is not finite (see finite_inner_quantiles).
double likelihood(const LikInput &in, int toPrint, double *terms = nullptr);

// The term of every response, in response order, into terms (one per
// response); of observations n0 .. n1 - 1 only (n1 < 0: to the last), from
// terms[0] for the first response of observation n0.
void likelihood_terms(const LikInput &in, double *terms, int n0 = 0, int n1 = -1);

// Adds the terms of observation n onto *loglik, in response order, with
// the bracket lines when toPrint is set (but not the closing count).
void add_observation_terms(const LikInput &in, int n, int toPrint, double *loglik);

// The cell of every response as the likelihood finds it: the grid index g
// of its bracket, the first g with r <= Q_g (or the last grid point), into
// cells (one per response); with upper_cells, the cell of the upper end of
// every interval-censored response there too.  Of observations n0 .. n1 - 1
// only (n1 < 0: to the last), from cells[0] for the first response of n0.
// With in.hint, the stored cells of the responses searched in groups are
// checked first and then replaced by the cells found (which they never
// change).
void response_cells(const LikInput &in, int *cells, int *upper_cells = nullptr, int n0 = 0,
                    int n1 = -1);

// The prior terms, added from the left onto the log-likelihood: gamma
// priors of both bandwidths, the multivariate t of the node values through
// their whitened values rxi and the half log-determinant, and the
// multivariate Cauchy of proj (or its standard normal, in the extended
// model).
double log_posterior(const Model &m, double loglik, const double *b2, const double *rxi,
                     double logdetR, const double *proj);

}  // namespace mirvo_core

#endif
