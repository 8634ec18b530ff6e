// The parameter layout of the extended model: one row per continuous
// parameter with its name, its dimension as a function of the model's
// sizes, the transform to the unconstrained scale the block move walks on,
// its prior, and where its draws are stored.  The chain's block
// coordinates (in the order of the rows), the block's starting steps and
// prior terms, the storage of a sweep, the result vectors of the chain
// entry and R's names for their rows all follow from this table and from
// kOutputs, the table of the stored draws.
#ifndef MIRVO_PARAMS_H
#define MIRVO_PARAMS_H

#include <cmath>

#include "base.h"
#include "model.h"
#include "moves.h"

namespace mirvo_core {

// The sizes a dimension depends on.
struct Sizes {
  int nnode = 0;   // nodes of the latent surface
  int nvar = 0;    // covariates
  int ncurve = 2;  // curves of the quantile function (q0 and q1), each with its scale
  int ntail = 0;   // tail weights of the base that the sampler moves (0 or 2)
};

inline Sizes sizes_of(int nnode, int nvar, const Base &base) {
  Sizes s;
  s.nnode = nnode;
  s.nvar = nvar;
  s.ntail = base_info(base).tail_weights;
  return s;
}
inline Sizes model_sizes(const Model &m) { return sizes_of(m.nnode, m.nvar, m.base); }

enum class Dim { none, one, pair, nodes, covariates, curves, tails };

constexpr int dimension(Dim d, const Sizes &s) {
  switch (d) {
    case Dim::none: return 0;
    case Dim::one: return 1;
    case Dim::pair: return 2;
    case Dim::nodes: return s.nnode;
    case Dim::covariates: return s.nvar;
    case Dim::curves: return s.ncurve;
    case Dim::tails: return s.ntail;
  }
  return 0;
}

// The map from a parameter to the coordinates of the block move.
enum class Transform {
  identity,
  log,     // a positive parameter
  sphere,  // a direction, whose length the likelihood does not see: the extended
           // sampler moves it on the unit sphere by moves of its own (never a block
           // coordinate)
};

inline double to_unconstrained(Transform t, double v) {
  return t == Transform::log ? std::log(v) : v;
}
inline double from_unconstrained(Transform t, double u) {
  return t == Transform::log ? std::exp(u) : u;
}

// The priors.  Those of the bandwidths, node values and direction are
// terms of the log posterior of the likelihood's state (log_posterior);
// the others are added by the moves of the sampler (for the block move,
// Chain::block_prior), on the scale the move proposes on.
enum class Prior {
  bandwidth,     // gamma of each inverse squared bandwidth (nuBp, muBp; nuBa, muBa)
  nodes,         // multivariate t of the node values, through their whitened values
  direction,     // uniform on the sphere (a Cauchy, or with the extended model a normal,
                 // of the projection vector)
  intercept,     // Cauchy centred at muBase, of scale sigmaBase / 3
  coefficients,  // Cauchy centred at betBase[k], of scale sigmaBase / 3
  scales,        // gamma of each squared scale (nuS, sigmaBaseSq / nuS), as a density
                 // of the log scale: the Jacobian 2 s^2 included, its constant left out
  tails,         // truncated normal of the tail weights (tail_weight_prior)
};

// The stored draws of a chain: one matrix (a vector for a single row) with
// a column per kept sweep.  Parameters' draws hold the rows of their
// parameters, in the order of the parameter table; the others hold a
// quantity computed from the parameters.
enum Output : int {
  kB2Out,
  kXiOut,
  kOmegaOut,
  kProjOut,
  kPxOut,
  kThetaOut,
  kLoglikOut,
  kLogpostOut,
  kLogdetROut,
  kLamOut,
  kOutputCount
};

struct OutputInfo {
  const char *name;    // R's name
  Dim derived;         // rows of a computed quantity (none: the rows of its parameters)
  const char *labels;  // R's names of a computed quantity's rows, space separated
};

inline constexpr OutputInfo kOutputs[kOutputCount] = {
    {"b2", Dim::none, ""},
    {"xi", Dim::nodes, ""},       // the whitened node values
    {"omega", Dim::none, ""},
    {"proj", Dim::none, ""},
    {"px", Dim::pair, "centre width"},  // centre and width of the projections
    {"theta", Dim::none, ""},
    {"loglik", Dim::one, ""},
    {"logpost", Dim::one, ""},
    {"logdetR", Dim::one, ""},    // log-determinant of the node correlation
    {"lam", Dim::none, ""}};

// How a parameter's values are stored.
enum class Form {
  values,
  common_scale,  // two scales as sqrt((s0^2 + s1^2) / 2) and s0^2 / (s0^2 + s1^2)
};

enum Param : int {
  kB2Param,
  kOmegaParam,
  kProjParam,
  kMu0Param,
  kBetaParam,
  kScaleParam,
  kTailParam,
  kParamCount
};

struct ParamInfo {
  const char *name;
  Dim dim;              // values in the chain's state and its stored draws
  Dim block;            // coordinates of the block move (none: it does not move it)
  Transform transform;  // to the block's coordinates
  Prior prior;
  // The block's starting step of each coordinate: the scale of start_move
  // divided by start_factor, or start_factor itself when start_move is
  // kMoveCount.
  Move start_move;
  double start_factor;
  Output output;        // the stored draws that hold it
  Form form;
  const char *labels;   // R's names of its rows there, space separated: "*" stands for
                        // the covariates' names, "" leaves the rows unnamed
};

inline constexpr ParamInfo kParams[kParamCount] = {
    {"b2", Dim::pair, Dim::none, Transform::log, Prior::bandwidth, kMoveCount, 0, kB2Out,
     Form::values, "p a"},
    {"omega", Dim::nodes, Dim::nodes, Transform::identity, Prior::nodes, kNodeMove, 1,
     kOmegaOut, Form::values, ""},
    {"proj", Dim::covariates, Dim::none, Transform::sphere, Prior::direction, kMoveCount, 0,
     kProjOut, Form::values, "*"},
    {"mu0", Dim::one, Dim::one, Transform::identity, Prior::intercept, kMu0Move, 1, kThetaOut,
     Form::values, "mu0"},
    {"beta", Dim::covariates, Dim::covariates, Transform::identity, Prior::coefficients,
     kBetaMove, 3, kThetaOut, Form::values, "*"},
    {"sigma", Dim::curves, Dim::curves, Transform::log, Prior::scales, kSigmaMove, 1, kThetaOut,
     Form::common_scale, "sigma rho"},
    // the base's two tail weights: 0 and fixed for a base without them
    {"lam", Dim::pair, Dim::tails, Transform::identity, Prior::tails, kMoveCount, 0.05, kLamOut,
     Form::values, ""}};

constexpr bool block_coordinates_unconstrained() {
  for (const ParamInfo &p : kParams)
    if (p.block != Dim::none && p.transform == Transform::sphere) return false;
  return true;
}
static_assert(block_coordinates_unconstrained(), "a unit vector cannot be a block coordinate");

// Coordinates of the block move.
constexpr int block_dim(const Sizes &s) {
  int d = 0;
  for (const ParamInfo &p : kParams) d += dimension(p.block, s);
  return d;
}

// The first block coordinate of a parameter.
constexpr int block_offset(Param p, const Sizes &s) {
  int d = 0;
  for (int k = 0; k < p; k++) d += dimension(kParams[k].block, s);
  return d;
}

// Rows of a stored draw.
constexpr int output_rows(Output o, const Sizes &s) {
  if (kOutputs[o].derived != Dim::none) return dimension(kOutputs[o].derived, s);
  int rows = 0;
  for (const ParamInfo &p : kParams)
    if (p.output == o) rows += dimension(p.dim, s);
  return rows;
}

// The first row of a parameter in its stored draws.
constexpr int output_offset(Param p, const Sizes &s) {
  int row = 0;
  for (int k = 0; k < p; k++)
    if (kParams[k].output == kParams[p].output) row += dimension(kParams[k].dim, s);
  return row;
}

}  // namespace mirvo_core

#endif
