// The node correlation matrix of the latent surface, its upper triangular
// factor and half log-determinant, and the whitening of the node values.
#ifndef MIRVO_CORRELATION_H
#define MIRVO_CORRELATION_H

#include "curves.h"
#include "model.h"

namespace mirvo_core {

// Fills cmat_node with the correlations of the node pairs (strictly lower
// triangle) and its factor U, R = U'U (upper triangle); sets *logdetR to the
// sum of the logs of U's diagonal and refreshes the grid basis for b2.
// Returns the status of the factorisation (0: success); on failure the
// log-determinant and the basis are left alone.
int correlation_step(const Model &m, const double *pnodes, const double *anodes,
                     const double *b2, double **cmat_node, double **basis, double *logdetR,
                     const PreviousBasis *prev = nullptr);

// rxi solves U' rxi = omega, and xi solves U xi = rxi, so xi = R^-1 omega.
void whitening_step(const Model &m, double **cmat_node, double *omega, double *rxi,
                    double *xi);

}  // namespace mirvo_core

#endif
