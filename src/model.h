// The model as values: sizes, probability grid and hyperparameters (Model),
// and the data a chain is fitted to (Data).  A chain owns its own copies;
// nothing here is shared between chains.
#ifndef MIRVO_MODEL_H
#define MIRVO_MODEL_H

#include <vector>

#include "base.h"

namespace mirvo_core {

struct Model {
  int nobs = 0;   // observations (distinct covariate rows)
  int nnode = 0;  // nodes of the latent surface
  int ngrid = 0;  // points of the probability grid, at least 2
  int nvar = 0;   // covariates
  double incr = 0;   // grid step 1/(ngrid - 1)
  double lincr = 0;  // log(incr)
  // Priors: multivariate t of the node values (nuL, muL = nuL * scale),
  // gamma of the bandwidths (shape, scale), Cauchy of the intercept and
  // coefficients (centres muBase, betBase; scale sigmaBase / 3), gamma of
  // the squared scales and Beta of the correlation (nuS).
  double nuL = 0, muL = 0, nuBp = 0, muBp = 0, nuBa = 0, muBa = 0, muBase = 0;
  const double *betBase = nullptr;  // nvar centres
  double sigmaBase = 0, sigmaBaseSq = 0;
  double nuS = 2.0;
  const double *pgrid = nullptr;  // the probability grid, ngrid points
  Base base;  // the clamped Cauchy of the original model unless chosen
  // The extended model puts a standard normal prior on the projection
  // direction instead of the multivariate Cauchy.  The likelihood sees only
  // the direction, which both priors make uniform on the sphere, so the
  // posterior of everything else is the same; the normal's light tails let
  // the sampler move the direction's length freely.
  bool normal_projection_prior = false;
};

// Sizes and hyperparameters from the dimension vector (nobs, nnode, ngrid,
// nsweep, nvar, ...) and the hyperparameter vector (nuL, omega scale, nuBp,
// muBp, nuBa, muBa, muBase, betBase[nvar], sigmaBase); betBase points into
// hpar.  The grid is not set.
Model model_from_vectors(const int *dims, const double *hpar);

// The probability grid: 0, then each point the previous one plus incr,
// accumulated step by step.
std::vector<double> probability_grid(int ngrid, double incr);

// The data a chain is fitted to.
struct Data {
  double **x = nullptr;        // covariates: nvar rows of nobs values
  const double *y = nullptr;   // responses grouped by observation, sorted within each
  const int *start = nullptr;  // nobs + 1 offsets of each observation's responses, or
                               // null when every observation has one response
  int total = 0;               // number of responses
  // Per response, or null: the kind of censoring (CensorKind), the upper
  // end of an interval, the weight of the response's term.
  const int *cens = nullptr;
  const double *upper = nullptr;
  const double *weight = nullptr;
};

inline int first_response(const Data &d, int n) { return d.start ? d.start[n] : n; }
inline int response_count(const Data &d, int n) {
  return d.start ? d.start[n + 1] - d.start[n] : 1;
}

// Offsets of each observation's responses from their counts: start[0] = 0,
// start[n + 1] = start[n] + nrep[n].
std::vector<int> response_starts(const int *nrep, int nobs);

// The covariate rows of the sampler's input layout: x holds N rows (one per
// response, column-major, N = sum of nrep) and only the first row of each
// observation is read.  When every observation has one response the columns
// of x are used in place.
class CovariateRows {
 public:
  CovariateRows(double *x, const int *nrep, int nobs, int nvar);
  CovariateRows(const CovariateRows &) = delete;
  CovariateRows &operator=(const CovariateRows &) = delete;
  double **get() { return rows_.data(); }

 private:
  std::vector<double *> rows_;
  std::vector<double> owned_;
};

}  // namespace mirvo_core

#endif
