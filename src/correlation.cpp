/*
 * Builds the node correlations and factors them in place, then refreshes the grid basis only if
 * that succeeded. Whitening reads the factor left in the same matrix, so it must follow a
 * successful correlation step.
 */
#include "correlation.h"

#include <cmath>

#include "utility.h"

namespace mirvo_core {

int correlation_step(const Model &m, const double *pnodes, const double *anodes,
                     const double *b2, double **cmat_node, double **basis, double *logdetR,
                     const PreviousBasis *prev) {
  const int nnode = m.nnode;
  for (int k = 0; k < nnode; k++) {
    // The excess over 1 keeps two coincident nodes, whose correlation is 1, from making the matrix
    // singular.
    cmat_node[k][k] = 1.0000000001;
    for (int k2 = 0; k2 < k; k2++) {
      const double dp = pnodes[k] - pnodes[k2];
      const double da = anodes[k] - anodes[k2];
      const double arg = (-b2[0]) * (dp * dp) - b2[1] * (da * da);
      // Pairs on one edge (da = 0) keep their correlation when b2[1] moves.
      const double v =
          (prev && same_bits(arg, (-prev->b2[0]) * (dp * dp) - prev->b2[1] * (da * da)))
              ? prev->node[k][k2]
              : std::exp(arg);
      cmat_node[k][k2] = v;
      // The factor overwrites this upper copy; the lower one survives for a later call to reuse as
      // prev->node.
      cmat_node[k2][k] = v;
    }
  }
  const int status = chfact_try(cmat_node, nnode);
  if (status != 0) return status;
  *logdetR = 0;
  for (int i = 0; i < nnode; i++) *logdetR += std::log(cmat_node[i][i]);
  fill_grid_basis(m, basis, pnodes, anodes, b2, prev);
  return 0;
}

void whitening_step(const Model &m, double **cmat_node, double *omega, double *rxi,
                    double *xi) {
  Usolve(cmat_node, m.nnode, omega, rxi, 1);
  Usolve(cmat_node, m.nnode, rxi, xi, 0);
}

}  // namespace mirvo_core
