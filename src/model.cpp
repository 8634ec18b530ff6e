/*
 * Turns the flat dimension and hyperparameter vectors, response counts and column-major covariates
 * into the sizes, offsets and row pointers that Model and Data hold.
 */
#include "model.h"

#include <cmath>

namespace mirvo_core {

Model model_from_vectors(const int *dims, const double *hpar) {
  Model m;
  m.nobs = dims[0];
  m.nnode = dims[1];
  m.ngrid = dims[2];
  m.nvar = dims[4];
  m.incr = 1.0 / (m.ngrid - 1.0);
  m.lincr = std::log(m.incr);
  m.nuL = hpar[0];
  // The second hyperparameter is relative to the first: 3 and 0.5 store muL = 1.5.
  m.muL = hpar[0] * hpar[1];
  m.nuBp = hpar[2];
  m.muBp = hpar[3];
  m.nuBa = hpar[4];
  m.muBa = hpar[5];
  m.muBase = hpar[6];
  // Borrowed, not copied, so hpar must outlive the model.
  m.betBase = hpar + 7;
  m.sigmaBase = hpar[7 + m.nvar];
  m.sigmaBaseSq = m.sigmaBase * m.sigmaBase;
  return m;
}

std::vector<double> probability_grid(int ngrid, double incr) {
  std::vector<double> p(ngrid > 0 ? ngrid : 0);
  for (int g = 1; g < ngrid; g++) p[g] = p[g - 1] + incr;
  return p;
}

std::vector<int> response_starts(const int *nrep, int nobs) {
  std::vector<int> start(nobs + 1);
  for (int n = 0; n < nobs; n++) start[n + 1] = start[n] + nrep[n];
  return start;
}

CovariateRows::CovariateRows(double *x, const int *nrep, int nobs, int nvar)
    : rows_(nvar > 0 ? nvar : 1, nullptr) {
  long long N = 0;
  for (int n = 0; n < nobs; n++) N += nrep[n];
  const bool one_each = (N == nobs);
  if (!one_each) owned_.assign(static_cast<size_t>(nvar) * nobs, 0.0);
  // One running offset over observations within covariates, never reset:
  // that is what steps through x with the column stride N.
  long long skip_x = 0;
  for (int k = 0; k < nvar; k++) {
    if (one_each) {
      rows_[k] = x + k * N;
      continue;
    }
    rows_[k] = owned_.data() + static_cast<long long>(k) * nobs;
    for (int i = 0; i < nobs; i++) {
      // With nrep {2, 1, 3}, N is 6 and covariate 0 reads x[0], x[2] and x[3]. The offset is then
      // 6, the start of the next column.
      rows_[k][i] = x[skip_x];
      skip_x += nrep[i];
    }
  }
}

}  // namespace mirvo_core
