// The moves of the sampler, one row each: its name, the step of a sweep
// that makes it, and its proposal scale (the default start and the bounds
// the burn-in keeps it within).  A sweep makes its steps in the order of
// the step table, each as many times as the sweep plan says.  The names
// are the ones R sees (the counts of a sweep, the scales and the
// acceptance rates); R reads both tables from here.
#ifndef MIRVO_MOVES_H
#define MIRVO_MOVES_H

namespace mirvo_core {

// The steps of a sweep, in the order a sweep makes them.
enum Step : int {
  kNodeStep,        // one node value
  kBandwidthStep,   // both bandwidths, one after the other
  kProjectionStep,  // the projection vector, off the unit sphere
  kDirectionStep,   // the projection direction on the unit sphere
  kRhoStep,         // the correlation (it feeds its own prior only)
  kBaseStep,        // intercept, coefficients or scales, one of the three at random
  kTailStep,        // one tail weight of the base (bases with tail weights)
  kBlockStep,       // the adaptive block move
  kNutsStep,        // a no-U-turn trajectory of the block coordinates (smooth likelihood)
  kStepCount
};

struct StepInfo {
  const char *name;
  int count;     // default number a sweep makes (the extended sampler's sweep)
  int min_nvar;  // made only with at least this many covariates
};

inline constexpr StepInfo kSteps[kStepCount] = {
    {"node", 0, 1},      {"bandwidth", 1, 1}, {"projection", 0, 2}, {"direction", 2, 2},
    {"rho", 0, 1},       {"base", 0, 1},      {"tail", 0, 1},       {"block", 8, 1},
    {"nuts", 0, 1}};

// The moves, each with a proposal scale and acceptance counts of its own.
enum Move : int {
  kNodeMove,
  kB2pMove,  // log b2[0]
  kB2aMove,  // log b2[1]
  kProjMove,
  kRhoMove,
  kMu0Move,
  kBetaMove,
  kSigmaMove,  // both log scales
  kDirectionMove,
  kTailMove,
  kBlockMove,  // scales itself (its covariance and log scale)
  kNutsMove,   // adapts its own step size and metric; its rate is the mean acceptance statistic
  kDirectionFitMove,  // the direction drawn from the burn-in's fit (direction_fit.h)
  kMoveCount
};

// The base step picks one of its three moves by its offset from kMu0Move.
static_assert(kBetaMove == kMu0Move + 1 && kSigmaMove == kMu0Move + 2,
              "the base step's moves are consecutive");

struct MoveInfo {
  const char *name;
  Step step;
  bool tuned;    // has a scale of the table (the block move adapts its own)
  double scale;  // default starting scale
  // Limits of the adapted scale (on the internal scale of the data): wide
  // log-scale steps of the bandwidths let a chain jump into regions of
  // nearly singular node correlation, where it then sticks.
  double lower, upper;
};

inline constexpr MoveInfo kMoves[kMoveCount] = {
    {"node", kNodeStep, true, 0.5, 0.02, 5},
    {"b2p", kBandwidthStep, true, 0.5, 0.02, 1},
    {"b2a", kBandwidthStep, true, 0.5, 0.02, 1},
    {"proj", kProjectionStep, true, 0.3, 1e-3, 5},
    {"rho", kRhoStep, true, 0.1, 1e-3, 1},
    {"mu0", kBaseStep, true, 0.05, 1e-4, 2},
    {"beta", kBaseStep, true, 0.1, 1e-4, 5},
    {"sigma", kBaseStep, true, 0.05, 1e-3, 2},
    {"direction", kDirectionStep, true, 0.3, 1e-3, 5},
    {"tail", kTailStep, true, 0.05, 1e-3, 0.5},
    {"block", kBlockStep, false, 0, 0, 0},
    {"nuts", kNutsStep, false, 0, 0, 0},
    {"direction_fit", kDirectionStep, false, 0, 0, 0}};

// Proposal scales, one per move (unused for a move that is not tuned).
struct Tuning {
  double scale[kMoveCount] = {};
};

// Accepted and attempted proposals per move.
struct Counts {
  double accepted[kMoveCount] = {};
  double attempts[kMoveCount] = {};
};

// Switches of a sweep that are no moves of their own: their names, the
// extended sampler's defaults and their largest values.  The original
// sampler's sweep has them all 0.
enum Switch : int {
  kFlipSwitch,   // keep the chain on one half-space of the direction (0 or 1)
  kPivotSwitch,  // where the block move walks (a PivotMode of sampler.h)
  kWarmupSwitch, // the nuts move's burn-in windows (0: the first after 75 + 25
                 // burn-in sweeps, 1: after 10 + 15, 2: those, the metric
                 // from the curvature)
  kDirectionFitSwitch,  // 1: after the burn-in every second direction move
                        // draws from the burn-in's fit of the direction
  kSpreadSwitch,        // 1: the direction moves carry the two scales along
  kSwitchCount
};

struct SwitchInfo {
  const char *name;
  int value;  // default of the extended sampler
  int max;
};

inline constexpr SwitchInfo kSwitches[kSwitchCount] = {{"flip", 1, 1}, {"pivot", 1, 4}, {"warmup", 0, 2},
                                                 {"direction_fit", 0, 1}, {"spread", 0, 1}};

// How many times a sweep makes each step, and its switches.  The default
// is the original sampler's sweep: one node-value move, the two bandwidth
// moves, the projection move (with more than one covariate) and one base
// move.
struct SweepPlan {
  int count[kStepCount] = {1, 1, 1, 0, 0, 1, 0, 0, 0};
  int option[kSwitchCount] = {0, 0, 0, 0, 0};
};

}  // namespace mirvo_core

#endif
