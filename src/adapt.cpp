/*
 * Sets the burn-in chunk length and, from each chunk's acceptance counts, widens scales accepted
 * too often and narrows those accepted too rarely.
 */
#include "adapt.h"

#include <algorithm>
#include <cmath>

namespace mirvo_core {

int adaptation_chunk(int burn) {
  // Rounds up: burn 1001 gives 51.
  const int twentieth = (burn + 19) / 20;
  return std::max(25, std::min(200, twentieth));
}

void adapt_scales(Tuning &t, const Counts &c) {
  for (int k = 0; k < kMoveCount; k++) {
    // Without attempts the rate would be 0/0.
    if (!kMoves[k].tuned || !(c.attempts[k] > 0)) continue;
    const double r = c.accepted[k] / c.attempts[k];
    if (r >= 0.15 && r <= 0.5) continue;
    // Rate 1 gives exponent 2.1, cut to 1.2; rate 0 gives -0.9.
    const double f = std::exp(std::min(std::max(3 * (r - 0.3), -1.2), 1.2));
    double &s = t.scale[k];
    s = std::min(std::max(s * f, kMoves[k].lower), kMoves[k].upper);
  }
}

}  // namespace mirvo_core
