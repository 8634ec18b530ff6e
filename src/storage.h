// Where the draws of a chain go: one block per stored sweep in each of the
// stored draws of the parameter layout (params.h), in the layout of the
// sampler entry.
#ifndef MIRVO_STORAGE_H
#define MIRVO_STORAGE_H

#include "model.h"
#include "params.h"
#include "sampler.h"

namespace mirvo_core {

// The storage vectors, one per stored draw of kOutputs (null: not stored).
struct Storage {
  double *out[kOutputCount] = {};
};

// Writes block m of every storage vector: the rows of each parameter in its
// stored draws (the two scales as the common scale sqrt((s0^2 + s1^2) / 2)
// and the correlation s0^2 / (s0^2 + s1^2)); xi; the centre and width of
// the projection; loglik; logpost; logdetR.
void store_sweep(const Model &model, const SweepState &s, const Storage &st, long long m);

}  // namespace mirvo_core

#endif
