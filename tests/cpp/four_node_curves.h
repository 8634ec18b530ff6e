// Curves of a fixed set of four nodes for tests of the likelihood.
#ifndef MIRVO_TEST_FOUR_NODE_CURVES_H
#define MIRVO_TEST_FOUR_NODE_CURVES_H

#include "buffers.h"
#include "curves.h"
#include "model.h"

// The normalised curves of node values xi (four) into c, on the grid of m,
// of nodes at p = 0.1, 0.6, 0.3, 0.9 and a = 0, 0, 1, 1 with bandwidths
// (8, 1).
inline void four_node_curves(const mirvo_core::Model &m, const double *xi, double **c) {
  using namespace mirvo_core;
  const double pn[4] = {0.1, 0.6, 0.3, 0.9}, an[4] = {0, 0, 1, 1}, b2[2] = {8, 1};
  Mat basis(4, 2 * m.ngrid, "basis");
  CurveScratch scratch(m.ngrid);
  fill_grid_basis(m, basis.get(), pn, an, b2);
  build_curves(m, scratch.work(), basis.get(), xi, c);
  normalise_curves(m, c);
}

#endif
