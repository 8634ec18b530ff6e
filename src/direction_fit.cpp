/*
 * Builds a random proposal for unit directions by working in flat coordinates around a mean
 * direction. Either fitting to collected directions or loading a packed vector sets the centre,
 * rebuilds the basis, and factors the covariance; drawing and density evaluation then read that
 * shared state. A nonempty m_ is the sole sign that a fit exists, so a failure after m_ is filled
 * clears it, whatever remains in the other vectors. Drawing and scoring both need a fit first, and
 * both overwrite work_, so calls on one object must not overlap.
 */
#include "direction_fit.h"

#include <R.h>
#include <Rmath.h>

#include <cmath>
#include <limits>

#include "nuts.h"

namespace mirvo_core {

void DirectionFit::observe(const double *u) { seen_.insert(seen_.end(), u, u + p_); }

// E: the coordinate axes orthogonalised against m and each other (modified
// Gram-Schmidt), leaving out the axis on which m is largest.
void DirectionFit::make_basis() {
  const int p = p_, q = p_ - 1;
  int skip = 0;
  // The skipped axis has a nonzero component along m, so m and the remaining axes are linearly
  // independent and no norm below is zero in exact arithmetic. For m = (0.6, 0.8) axis 1 is
  // skipped, and axis 0 becomes (0.64, -0.48) / 0.8 = (0.8, -0.6).
  for (int k = 1; k < p; k++)
    if (std::fabs(m_[k]) > std::fabs(m_[skip])) skip = k;
  std::vector<std::vector<double>> cols;
  cols.push_back(m_);
  for (int a = 0; a < p; a++) {
    if (a == skip) continue;
    std::vector<double> v(p, 0.0);
    v[a] = 1;
    for (const std::vector<double> &c : cols) {
      double dot = 0;
      for (int k = 0; k < p; k++) dot += c[k] * v[k];
      for (int k = 0; k < p; k++) v[k] -= dot * c[k];
    }
    double norm = 0;
    for (int k = 0; k < p; k++) norm += v[k] * v[k];
    norm = std::sqrt(norm);
    for (int k = 0; k < p; k++) v[k] /= norm;
    cols.push_back(v);
  }
  e_.assign(static_cast<size_t>(p) * q, 0.0);
  // Column 0 of cols is m itself, hence the offset of one.
  for (int k = 0; k < p; k++)
    for (int j = 0; j < q; j++) e_[k * q + j] = cols[j + 1][k];
}

void DirectionFit::coordinates(const double *u, double *z, double *m_dot) const {
  const int q = p_ - 1;
  double d = 0;
  for (int k = 0; k < p_; k++) d += m_[k] * u[k];
  *m_dot = d;
  for (int j = 0; j < q; j++) {
    double s = 0;
    for (int k = 0; k < p_; k++) s += e_[k * q + j] * u[k];
    // The length of u cancels here. The division comes before any check of d, so callers must
    // discard z unless m_dot is positive.
    z[j] = s / d;
  }
}

bool DirectionFit::factor() { return lower_factor(cov_, p_ - 1, chol_); }

bool DirectionFit::fit() {
  const int n = observed(), p = p_, q = p_ - 1;
  // Returning here leaves an earlier fit in place, since m_ has not been touched yet.
  if (p < 2 || n < kFewest) return false;
  m_.assign(p, 0.0);
  for (int i = 0; i < n; i++)
    for (int k = 0; k < p; k++) m_[k] += seen_[i * p + k];
  double norm = 0;
  for (int k = 0; k < p; k++) norm += m_[k] * m_[k];
  norm = std::sqrt(norm);
  if (!(norm > 0) || !std::isfinite(norm)) {
    m_.clear();
    return false;
  }
  for (int k = 0; k < p; k++) m_[k] /= norm;
  make_basis();
  // the coordinates of the directions on m's side (a diffuse posterior
  // may have some beyond it, which the fit leaves out)
  std::vector<double> z(static_cast<size_t>(n) * q);
  int used = 0;
  mean_.assign(q, 0.0);
  for (int i = 0; i < n; i++) {
    double d = 0;
    // A rejected direction does not advance used, so the next one overwrites its slot and the
    // accepted coordinates stay contiguous.
    coordinates(&seen_[i * p], &z[used * q], &d);
    if (!(d > 0)) continue;
    for (int j = 0; j < q; j++) mean_[j] += z[used * q + j];
    used++;
  }
  for (int j = 0; j < q; j++) mean_[j] /= used;
  cov_.assign(static_cast<size_t>(q) * q, 0.0);
  for (int i = 0; i < used; i++)
    for (int a = 0; a < q; a++)
      for (int b = 0; b < q; b++)
        cov_[a * q + b] += (z[i * q + a] - mean_[a]) * (z[i * q + b] - mean_[b]);
  for (double &c : cov_) c /= used - 1;
  // The count is checked again because directions with d <= 0 were dropped; this also rejects
  // means or covariances divided by zero when used is 0 or 1.
  if (used < kFewest || !factor()) {
    m_.clear();
    return false;
  }
  return true;
}

bool DirectionFit::set(const std::vector<double> &packed) {
  const int p = p_, q = p_ - 1;
  m_.clear();
  // With p = 3 the vector holds 3 + 2 + 4 = 9 values.
  if (p < 2 || packed.size() != static_cast<size_t>(p + q + q * q)) return false;
  for (double v : packed)
    if (!std::isfinite(v)) return false;
  m_.assign(packed.begin(), packed.begin() + p);
  double norm = 0;
  for (int k = 0; k < p; k++) norm += m_[k] * m_[k];
  if (std::fabs(norm - 1) > 1e-8) {
    m_.clear();
    return false;
  }
  // E is not stored in the packed form: make_basis depends on m_ alone, so the same m_ gives the
  // basis that mean_ and cov_ refer to.
  make_basis();
  mean_.assign(packed.begin() + p, packed.begin() + p + q);
  cov_.assign(packed.begin() + p + q, packed.end());
  if (!factor()) {
    m_.clear();
    return false;
  }
  return true;
}

std::vector<double> DirectionFit::packed() const {
  std::vector<double> out;
  if (!ready()) return out;
  out.insert(out.end(), m_.begin(), m_.end());
  out.insert(out.end(), mean_.begin(), mean_.end());
  out.insert(out.end(), cov_.begin(), cov_.end());
  return out;
}

void DirectionFit::draw(double *u) const {
  const int p = p_, q = p_ - 1;
  work_.assign(q, 0.0);
  for (int j = 0; j < q; j++) work_[j] = Rf_rnorm(0, 1);
  // One w divides every normal, which makes the coordinates jointly t rather than separately t.
  // Moving this draw before the normals would change the results for a given seed.
  const double w = std::sqrt(Rf_rchisq(kDegrees) / kDegrees);
  double norm = 0;
  for (int k = 0; k < p; k++) {
    double v = m_[k];
    for (int j = 0; j < q; j++) {
      double zj = mean_[j];
      for (int i = 0; i <= j; i++) zj += chol_[j * q + i] * work_[i] / w;
      v += e_[k * q + j] * zj;
    }
    u[k] = v;
    norm += v * v;
  }
  // Since E is orthogonal to m, this is sqrt(1 + |z|^2), at least 1.
  norm = std::sqrt(norm);
  for (int k = 0; k < p; k++) u[k] /= norm;
}

double DirectionFit::log_density(const double *u) const {
  const int q = p_ - 1;
  std::vector<double> z(q);
  double d = 0;
  coordinates(u, z.data(), &d);
  if (!(d > 0)) return -std::numeric_limits<double>::infinity();
  // Q = (z - mean)' cov^-1 (z - mean) by forward substitution in L.
  double quad = 0, zz = 0;
  work_.assign(q, 0.0);
  for (int j = 0; j < q; j++) {
    double s = z[j] - mean_[j];
    for (int i = 0; i < j; i++) s -= chol_[j * q + i] * work_[i];
    work_[j] = s / chol_[j * q + j];
    quad += work_[j] * work_[j];
    zz += z[j] * z[j];
  }
  // With p = 3, quad = 5 and zz = 1 this is -3.5 log 2 + 1.5 log 2 = -1.386. The omitted constant
  // includes the determinant of cov_, so values compare only under the same fit.
  return -0.5 * (kDegrees + q) * std::log1p(quad / kDegrees) + 0.5 * p_ * std::log1p(zz);
}

}  // namespace mirvo_core
