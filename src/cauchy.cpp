#include "cauchy.h"

#include <Rmath.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>


namespace mirvo_core {

namespace {

bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// splitmix64: a fixed stream of test arguments, independent of R's RNG.
struct Stream {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

// A double in (0, 1) from 64 random bits: alternately a multiple of 2^-53
// (uniform), a random bit pattern of a random binade down to the
// subnormals (log-uniform), and 1 minus such a value.
double random_argument(uint64_t r, int kind) {
  if (kind == 0) return static_cast<double>((r >> 11) | 1) * 0x1p-53;
  const int e = 1 + static_cast<int>((r >> 52) % 1074);  // binade 2^-e
  const uint64_t mant = r & ((1ULL << 52) - 1);
  double v = std::ldexp(1.0 + std::ldexp(static_cast<double>(mant), -52), -e);
  if (!(v > 0)) v = 0x1p-1074;
  if (v >= 1) v = 0.5;
  if (kind == 1) return v;
  const double w = 1 - v;
  return w < 1 ? w : 1 - 0x1p-53;
}

// The arguments every check covers: the ends of the range, the clamped
// range of the original model's base (below about 1 / (pi 1e10)), the
// subnormals, the neighbours of 1/4, 1/2 and 3/4, powers of two and the
// probability grids as the sampler accumulates them.
std::vector<double> edge_arguments() {
  std::vector<double> v;
  auto around = [&v](double x, int k) {
    double lo = x, hi = x;
    v.push_back(x);
    for (int i = 0; i < k; i++) {
      lo = std::nextafter(lo, 0.0);
      hi = std::nextafter(hi, 1.0);
      v.push_back(lo);
      v.push_back(hi);
    }
  };
  for (int e = 1; e <= 1074; e++) v.push_back(std::ldexp(1.0, -e));
  for (int e = 1; e <= 53; e++) v.push_back(1 - std::ldexp(1.0, -e));
  around(0x1p-1074, 8);
  around(0x1p-1022, 8);
  for (double x : {0.25, 0.5, 0.75}) around(x, 64);
  around(1.0, 64);
  const double clamp = 1 / (kPiR * 1e10);  // where |qt(p, 1)| reaches 1e10
  around(clamp, 64);
  around(1 - clamp, 64);
  for (int ngrid : {2, 3, 11, 101, 401, 1001}) {
    const double incr = 1.0 / (ngrid - 1.0);
    double p = 0;
    for (int g = 0; g < ngrid; g++) {
      v.push_back(p);
      p = p + incr;
    }
  }
  std::vector<double> inside;
  for (double x : v)
    if (x > 0 && x < 1) inside.push_back(x);
  return inside;
}

}  // namespace

double cauchy_qt_general(double p) { return Rf_qt(p, 1.0, 1, 0); }

long long cauchy_mismatches(long long count, unsigned long long seed) {
  long long bad = 0;
  auto check = [&bad](double p) {
    if (!same_double(cauchy_qt_inline(p), Rf_qt(p, 1.0, 1, 0))) bad++;
  };
  const std::vector<double> edges = edge_arguments();
  for (double p : edges) check(p);
  Stream s{seed};
  for (long long i = static_cast<long long>(edges.size()); i < count; i++)
    check(random_argument(s.next(), static_cast<int>(i % 3)));
  return bad;
}

bool check_cauchy_at_load() {
  if (cauchy_mismatches(30000, 20240611) != 0)
    edit_options([](Options &o) { o.inline_cauchy = false; });
  return options().inline_cauchy;
}

}  // namespace mirvo_core
