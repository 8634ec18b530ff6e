#include "smooth.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace mirvo_core {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The cell in relative terms: its secant slope s and the end slopes over s.
struct Relative {
  double s, a0, a1;
};

inline Relative relative(const SmoothCell &c) {
  const double s = (c.y1 - c.y0) / c.h;
  return {s, c.d0 / s, c.d1 / s};
}

// Slope of the tail through curve weights w and log slopes log k of the
// curves in the outer cell, at its inner end: sum of w_j k_j L'(k_j incr).
double tail_slope(const Base &b, const Model &m, double w0, double w1, const double *k) {
  const double w[2] = {w0, w1};
  double d = 0;
  for (int j = 0; j < 2; j++) {
    if (!(w[j] > 0)) continue;
    d = w[j] * std::exp(log_elasticity(b, std::log(k[j]) + m.lincr)) + d;
  }
  return d / m.incr;
}

// The tail's quantile at level v of its outer cell (v = tau below, 1 - tau
// above), without the sign of the upper one.
double tail_quantile(const Base &b, double w0, double w1, const double *k, double v) {
  const double w[2] = {w0, w1};
  double q = 0;
  for (int j = 0; j < 2; j++) {
    if (w[j] == 0) continue;
    q = w[j] * lower_quantile(b, std::log(k[j]) + std::log(v)) + q;
  }
  return q;
}

// Whether the cell's slopes give a proper interpolant; else the cell is
// scored as the grid likelihood scores it.
inline bool proper(const SmoothCell &c) {
  return c.d0 > 0 && c.d1 > 0 && std::isfinite(c.d0) && std::isfinite(c.d1) && c.y1 > c.y0;
}

}  // namespace

double cell_quantile(const SmoothCell &c, double xi) {
  const Relative r = relative(c);
  const double t = xi * (1 - xi);
  const double num = xi * xi + r.a0 * t;
  const double den = 1 + (r.a0 + r.a1 - 2) * t;
  return c.y0 + (c.y1 - c.y0) * (num / den);
}

double cell_slope(const SmoothCell &c, double xi) {
  const Relative r = relative(c);
  const double t = xi * (1 - xi);
  const double p = r.a1 * xi * xi + 2 * t + r.a0 * (1 - xi) * (1 - xi);
  const double den = 1 + (r.a0 + r.a1 - 2) * t;
  return r.s * p / (den * den);
}

double cell_level(const SmoothCell &c, double r) {
  const Relative rel = relative(c);
  const double Y = std::min(1.0, std::max(0.0, (r - c.y0) / (c.y1 - c.y0)));
  // Y (1 + c2 xi (1 - xi)) = xi^2 + a0 xi (1 - xi): A xi^2 + B xi - Y = 0
  const double c2 = rel.a0 + rel.a1 - 2;
  const double B = rel.a0 - Y * c2;
  const double A = 1 - B;
  const double root = std::sqrt(B * B + 4 * A * Y);
  double xi = B >= 0 ? 2 * Y / (B + root) : (root - B) / (2 * A);
  xi = std::min(1.0, std::max(0.0, xi));
  // One Newton step on the relative quantile mends what cancellation in B
  // loses when the end slopes are far apart.
  const double t = xi * (1 - xi);
  const double den = 1 + c2 * t;
  const double f = (xi * xi + rel.a0 * t) / den - Y;
  const double p = rel.a1 * xi * xi + 2 * t + rel.a0 * (1 - xi) * (1 - xi);
  const double next = xi - f * (den * den) / p;
  return p > 0 && next >= 0 && next <= 1 ? next : xi;
}

double knot_slope(const SmoothObs &o, int g) {
  const Model &m = o.model;
  const double *k = o.bq + 2 * m.ngrid;
  if (g == 1) return tail_slope(o.base, m, o.w0, o.w1, k);
  if (g == m.ngrid - 2) return tail_slope(mirrored(o.base), m, o.w0, o.w1, k + 2);
  return (o.quantile(g + 1) - o.quantile(g - 1)) / (2 * m.incr);
}

SmoothCell inner_cell(const SmoothObs &o, int g, double q_last, double q_curr) {
  return {q_last, q_curr, knot_slope(o, g - 1), knot_slope(o, g), o.model.incr};
}

double smooth_cell_term(const SmoothObs &o, double r, int g, double q_last, double q_curr) {
  const double width = q_curr - q_last;
  if (std::isnan(r) || std::isnan(width)) return kNaN;
  if (!(width > 0)) return -kInf;
  const SmoothCell c = inner_cell(o, g, q_last, q_curr);
  if (!proper(c)) return o.model.lincr - std::log(width);
  const double xi = cell_level(c, r);
  return -std::log(cell_slope(c, xi));
}

double smooth_cell_share(const SmoothObs &o, double r, int g, double q_last, double q_curr) {
  const double width = q_curr - q_last;
  if (!(width > 0)) return 1.0;
  const SmoothCell c = inner_cell(o, g, q_last, q_curr);
  if (!proper(c)) return (r - q_last) / width;
  return cell_level(c, r);
}

double smooth_quantile(const SmoothObs &o, double tau) {
  const Model &m = o.model;
  if (std::isnan(tau)) return kNaN;
  const int last = m.ngrid - 1;
  const double *k = o.bq + 2 * m.ngrid;
  int g = static_cast<int>(std::ceil(tau / m.incr));
  g = std::min(last, std::max(1, g));
  if (g == 1) return tail_quantile(o.base, o.w0, o.w1, k, tau);
  if (g == last) return -tail_quantile(mirrored(o.base), o.w0, o.w1, k + 2, 1 - tau);
  const SmoothCell c = inner_cell(o, g, o.quantile(g - 1), o.quantile(g));
  const double xi = std::min(1.0, std::max(0.0, tau / m.incr - (g - 1)));
  if (!proper(c)) return c.y0 + xi * (c.y1 - c.y0);
  return cell_quantile(c, xi);
}

}  // namespace mirvo_core
