#include "adapt.h"

#include <algorithm>
#include <cmath>

namespace mirvo_core {

namespace {
// Limits of the adapted scales (on the internal scale of the data): wide
// log-scale steps of the bandwidths let a chain jump into regions of nearly
// singular node correlation, where it then sticks.
constexpr double kLower[kMoves] = {0.02, 0.02, 0.02, 1e-3, 1e-3, 1e-4, 1e-4, 1e-3};
constexpr double kUpper[kMoves] = {5, 1, 1, 5, 1, 2, 5, 2};
}  // namespace

int adaptation_chunk(int burn) {
  const int twentieth = (burn + 19) / 20;
  return std::max(25, std::min(200, twentieth));
}

double &scale_of(Tuning &t, int move) {
  return move < 5 ? t.tune[move] : t.tune_base[move - 5];
}

void adapt_scales(Tuning &t, const double *attempts, const double *accepted) {
  for (int k = 0; k < kMoves; k++) {
    if (!(attempts[k] > 0)) continue;
    const double r = accepted[k] / attempts[k];
    if (r >= 0.15 && r <= 0.5) continue;
    const double f = std::exp(std::min(std::max(3 * (r - 0.3), -1.2), 1.2));
    double &s = scale_of(t, k);
    s = std::min(std::max(s * f, kLower[k]), kUpper[k]);
  }
}

}  // namespace mirvo_core
