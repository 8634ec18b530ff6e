// A chain of the extended model on simulated data, started from a random
// state: nvar covariates, nodes at the given p on both edges (a = 0, 1).
#ifndef MIRVO_TEST_SIMULATED_CHAIN_H
#define MIRVO_TEST_SIMULATED_CHAIN_H

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "base.h"
#include "buffers.h"
#include "model.h"
#include "sampler.h"

struct ChainShape {
  int nobs = 150, ngrid = 101;
  std::vector<double> ps = {0, 0.02, 0.1, 0.25, 0.5, 0.75, 0.9, 0.98, 1};
};

// Model and Data are handed raw pointers into the vectors held here (pgrid into grid, Data into
// rows and y, rows into x), so those vectors must not be resized once their addresses are taken.
struct SimulatedChain {
  int nobs, nvar, nnode, ngrid;
  std::vector<int> dims;
  std::vector<double> hpar, grid, x, y, pnodes, anodes, b2, omega, proj, bet0;
  std::vector<double *> rows;
  mirvo_core::Model model;
  mirvo_core::Data data;
  mirvo_core::Mat3 node_pair, grid_pair;
  std::unique_ptr<mirvo_core::Chain> chain;

  SimulatedChain(const mirvo_core::Base &base, int nv, unsigned seed,
                 const ChainShape &shape = ChainShape())
      : nobs(shape.nobs), nvar(nv), nnode(2 * static_cast<int>(shape.ps.size())),
        ngrid(shape.ngrid), node_pair(2, nnode, nnode, "nodes"),
        grid_pair(2, nnode, 2 * ngrid, "grid") {
    using namespace mirvo_core;
    // One generator feeds every random value in a fixed order, so an added or moved draw changes
    // all later values for the same seed.
    std::mt19937 gen(seed);
    std::normal_distribution<double> z(0, 1);
    dims = {nobs, nnode, ngrid, 0, nvar};
    hpar = {6, 1, 10, 1, 10, 0.2, 0};
    // hpar grows with the covariates: seven leading values, one zero per covariate, then the
    // closing 3, so nvar = 2 gives ten entries.
    for (int k = 0; k < nvar; k++) hpar.push_back(0);
    hpar.push_back(3);
    model = model_from_vectors(dims.data(), hpar.data());
    model.base = base;
    model.normal_projection_prior = true;
    grid = probability_grid(ngrid, model.incr);
    model.pgrid = grid.data();
    x.resize(static_cast<size_t>(nobs) * nvar);
    for (double &v : x) v = z(gen);
    for (int k = 0; k < nvar; k++) rows.push_back(x.data() + static_cast<size_t>(k) * nobs);
    // x is stored one covariate after another, so x[n] is the first covariate: it shifts the mean
    // and scales the noise. At x[n] = 2 the response has mean 3 and standard deviation 1.6.
    for (int n = 0; n < nobs; n++) y.push_back(1 + x[n] + (1 + 0.3 * x[n]) * z(gen));
    data = Data{rows.data(), y.data(), nullptr, nobs};
    for (int e = 0; e < 2; e++)
      for (double p : shape.ps) {
        pnodes.push_back(p);
        anodes.push_back(e);
      }
    b2 = {10, 2};
    for (int j = 0; j < nnode; j++) omega.push_back(0.5 * z(gen));
    double norm = 0;
    for (int k = 0; k < nvar; k++) {
      proj.push_back(z(gen));
      norm += proj[k] * proj[k];
      bet0.push_back(0.3 * z(gen));
    }
    // norm is the sum of squares, so the projection gets unit length: (3, 4) becomes (0.6, 0.8).
    for (double &v : proj) v /= std::sqrt(norm);
    const ChainParams params{b2.data(), omega.data(), proj.data(), bet0.data(),
                             1 + 0.1 * z(gen), 1.2, 0.3};
    chain.reset(new Chain(model, data, pnodes.data(), anodes.data(), node_pair.get(),
                          grid_pair.get(), params));
    chain->start(true);
  }
};

#endif
