// Adaptation of the proposal scales during the burn-in: after each chunk of
// sweeps every move whose acceptance rate lies outside [0.15, 0.5] has its
// scale multiplied by exp(3 (rate - 0.3)), the factor held within
// [exp(-1.2), exp(1.2)] and the scale within the move's bounds.
#ifndef MIRVO_ADAPT_H
#define MIRVO_ADAPT_H

#include "sampler.h"

namespace mirvo_core {

// The eight moves in the order of Tuning: node, b2p, b2a, proj, rho, then
// mu0, beta, sigma.
constexpr int kMoves = 8;

// Sweeps per adaptation chunk for a burn-in of `burn` sweeps: about a
// twentieth of it, within 25 to 200.
int adaptation_chunk(int burn);

// Updates the scales of the moves that were attempted in the chunk.
// attempts and accepted hold, per move, the counts of that chunk.
void adapt_scales(Tuning &t, const double *attempts, const double *accepted);

double &scale_of(Tuning &t, int move);

}  // namespace mirvo_core

#endif
