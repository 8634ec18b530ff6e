// Adaptation of the proposal scales during the burn-in: after each chunk of
// sweeps every tuned move whose acceptance rate lies outside [0.15, 0.5]
// has its scale multiplied by exp(3 (rate - 0.3)), the factor held within
// [exp(-1.2), exp(1.2)] and the scale within the move's bounds (the move
// table).
#ifndef MIRVO_ADAPT_H
#define MIRVO_ADAPT_H

#include "moves.h"

namespace mirvo_core {

// Sweeps per adaptation chunk for a burn-in of `burn` sweeps: about a
// twentieth of it, within 25 to 200.
int adaptation_chunk(int burn);

// Updates the scales of the tuned moves that were attempted in the chunk,
// whose counts c holds.
void adapt_scales(Tuning &t, const Counts &c);

}  // namespace mirvo_core

#endif
