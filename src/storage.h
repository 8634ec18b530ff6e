// Where the draws of a chain go: one block per stored sweep in each of the
// storage vectors, in the layout of the sampler entry.
#ifndef MIRVO_STORAGE_H
#define MIRVO_STORAGE_H

#include "model.h"
#include "sampler.h"

namespace mirvo_core {

struct Storage {
  double *st_b2, *st_xi, *st_omega, *st_proj, *st_px, *st_theta, *st_loglik, *st_logpost,
      *st_logdetR;
  double *st_lam = nullptr;  // the base's tail weights (2 per sweep), if stored
};

// Writes block m: b2; xi; omega; proj; centre and width of the projection;
// intercept, coefficients, common scale sqrt((s0^2 + s1^2) / 2) and
// correlation s0^2 / (s0^2 + s1^2); loglik; logpost; logdetR; and the
// base's tail weights when st_lam is given.
void store_sweep(const Model &model, const SweepState &s, const Storage &st, long long m);

}  // namespace mirvo_core

#endif
