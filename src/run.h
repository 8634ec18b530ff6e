// A whole chain in one call: the burn-in, with the proposal scales adapted
// in chunks, then the kept sweeps with the scales fixed, thinned as they
// are stored.
#ifndef MIRVO_RUN_H
#define MIRVO_RUN_H

#include "heartbeat.h"
#include "sampler.h"
#include "storage.h"

namespace mirvo_core {

struct RunSettings {
  int nsweep = 0;   // sweeps in all, burn-in included
  int burn = 0;     // burn-in sweeps, not stored
  int thin = 1;     // keep every thin-th sweep after the burn-in
  bool adapt = true;
  bool verbose = false;  // print the starting scores and ten progress lines
};

// Number of sweeps stored: (nsweep - burn) / thin.
long long kept_draws(const RunSettings &s);

// Runs the chain (already started) and stores the kept sweeps; t holds the
// starting scales and receives the adapted ones.  rates receives the
// acceptance rates of the eight moves over the kept phase, accepted /
// (attempts + 1e-10), so 0 for a move never attempted.
void run_chain(Chain &chain, const Model &model, const RunSettings &s, Tuning &t,
               const Storage &kept, double *rates, Heartbeat &heartbeat);

}  // namespace mirvo_core

#endif
