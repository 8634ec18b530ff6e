// The Metropolis-within-Gibbs sampler of one chain: its state, the pairs of
// derived quantities kept for the current state and a proposal, and the
// moves of a sweep.  A chain owns everything it works in except the data,
// the nodes and the caller's parameter vectors, which it updates in place.
#ifndef MIRVO_SAMPLER_H
#define MIRVO_SAMPLER_H

#include <vector>

#include "buffers.h"
#include "curves.h"
#include "base.h"
#include "model.h"
#include "moves.h"
#include "params.h"

namespace mirvo_core {

// The live parameters.  b2, omega, proj and bet0 point at the caller's
// vectors, which the moves write proposals into and restore on rejection.
struct ChainParams {
  double *b2;     // 2 inverse squared bandwidths
  double *omega;  // nnode node values
  double *proj;   // nvar projection direction
  double *bet0;   // nvar coefficients
  double mu0, sigmaCom, rho;  // starting intercept, common scale and correlation
};

// When the block move takes the pivot coordinates (the plan's pivot
// switch): never, by the rule of the burn-in (a tail weight whose mean over
// the first learning window is above kPivotTailWeight, at the level of that
// tail), always at the lower or the upper outer level, or by the tail rule
// and, where it does not switch, a trial in the second learning window (half
// the block moves in each coordinate system, each with its own adapted
// scale; the one that keeps the larger step wins).
enum PivotMode {
  kPivotOff = 0,
  kPivotRule = 1,
  kPivotLower = 2,
  kPivotUpper = 3,
  kPivotTrial = 4
};
constexpr double kPivotTailWeight = 0.45;
// The outer levels of the pivot: tau_p = 0.05 and 0.95.
constexpr double kPivotLevel = 0.05;

class BlockProposal;
class DirectionFit;
struct LikInput;
struct NutsLink;

// A second block proposal tried beside the first, on the pivot of its own.
struct BlockTrial {
  BlockProposal *proposal;
  int pivot;
};

// One sweep's state as the storage reads it: the values of each parameter
// of the layout, and what the chain computed from them.
struct SweepState {
  const double *param[kParamCount];
  const double *xi;  // the whitened node values
  double centre, width, loglik, logpost, logdetR;
};

class Chain {
 public:
  // cmat_node and cmat_grid are pairs (2 x nnode x nnode, 2 x nnode x
  // 2 ngrid) owned by the caller; everything else is owned here.
  Chain(const Model &model, const Data &data, const double *pnodes, const double *anodes,
        double ***cmat_node, double ***cmat_grid, const ChainParams &params);
  Chain(const Chain &) = delete;
  Chain &operator=(const Chain &) = delete;

  // Scores the starting state with every derived quantity computed afresh.
  // Throws a Failure when the state cannot start a chain: a node
  // correlation that cannot be factored, a projection of zero width, a log
  // posterior that is not a number, or (with require_finite) one that is
  // minus infinity, from which no move could ever be accepted.
  void start(bool require_finite);
  // The same scoring without the checks (a failed factorisation scores
  // -Inf); returns the status of the factorisation.
  int score_start();

  // One sweep: the steps of the plan in the order of the step table, with
  // the given scales, counted in counts.  Block moves need a proposal
  // (none: they are skipped), whose scale adapts with scale_gain > 0.
  // With a trial, every second block move is the trial's.
  void sweep(const Tuning &t, const SweepPlan &plan, BlockProposal *block, Counts &counts,
             double scale_gain, const BlockTrial *trial = nullptr);

  // The parameters the block move walks on, as the parameter layout
  // (params.h) gives them: the node values, the intercept, the
  // coefficients, log sigma0, log sigma1, and the base's two tail weights
  // when it has them.  (The extended sampler moves the projection direction
  // on its own, on the unit sphere.)
  // With a pivot level (pivot_index() >= 0) the intercept and coefficients
  // are replaced by those of the quantile plane at that grid level,
  //   a = mu0 + (sigma0 B0 + sigma1 B1) / 2 - (c / w) D,  b = beta + (proj / w) D,
  // D = sigma1 B1 - sigma0 B0, B_j the base quantile of curve j there, c and
  // w the projection's centre and width: a shift of (mu0, beta) by a
  // function of the other coordinates, so the block's target density is
  // the posterior with no Jacobian.
  int block_dim() const { return mirvo_core::block_dim(sizes_); }
  void block_state(double *phi) const;
  // Sets the block's parameters from their coordinates.
  void set_block_state(const double *phi);
  // The prior terms of the block's parameters that the log posterior
  // leaves out, on the scale of the coordinates.
  double block_prior() const;
  // The block coordinates at grid level g (g < 0: the intercept and
  // coefficients themselves).
  void pivot_state(int g, double *phi) const;
  void set_pivot(int g) { pivot_ = g; }
  int pivot_index() const { return pivot_; }
  // The grid index of an outer level of the pivot, inside the grid.
  int pivot_grid_index(bool upper) const;

  // The posterior is invariant under the mirror map T: negate the
  // direction, swap sigma0 with sigma1 and the node values at (p, a) with
  // those at (p, 1 - a).  With a reference direction set, every direction
  // move is followed by T when the direction falls on the side proj.ref < 0,
  // so the chain stays on one half-space.  Returns false, and keeps
  // nothing, when some node has no mirror partner.
  bool set_half_space(const double *ref);
  bool has_half_space() const { return !ref_.empty(); }
  // Applies T and rescores the state; undone (returning false) when the
  // image does not score as a number above -Inf.
  bool mirror();

  // The no-U-turn move of the block coordinates (nuts_move.h) that a
  // sweep's nuts steps make; none (null): they are skipped.
  void set_nuts(NutsLink *link) { nuts_ = link; }

  // The proposal of the direction fitted to the burn-in (direction_fit.h):
  // with one set, every second direction step of a sweep draws from it
  // instead of stepping from the current direction; none (null): they all
  // step.
  void set_direction_fit(const DirectionFit *fit) { dfit_ = fit; }
  // With carry set, the direction moves carry the two scales along with
  // the direction (direction_outcome).
  void set_carry_spreads(bool carry) { carry_spreads_ = carry; }

  SweepState state() const;
  // Sets the parameters from one stored sweep: cols[o] points at its
  // column of the stored draws o (null: the parameters stored there keep
  // their values).  The two scales come back from the common scale and the
  // correlation as a chain starts from them.
  void set_stored(const double *const *cols);
  // The log-likelihood term of every response under the current
  // parameters, with the curves of the whitened node values xi (those of a
  // stored draw): the chain's own scoring, into its current copies, which
  // then no longer match its scores.  For a chain that scores stored draws.
  void stored_terms(const double *xi, double *terms);

  // The current values of a parameter of the layout.
  const double *value(Param p) const;
  const Sizes &sizes() const { return sizes_; }
  double loglik() const { return loglik_[hold]; }
  double logpost() const { return logpost_[hold]; }
  double mu0() const { return mu0_; }
  double sigma0() const { return scale_[0]; }
  double sigma1() const { return scale_[1]; }

 private:
  // What a scoring recomputes before the likelihood; the rest is reused.
  enum Recompute : unsigned {
    kReuse = 0,
    kCorrelation = 1,  // node correlation and grid basis (the bandwidths moved)
    kCurves = 2,       // whitened values, curves and their base quantiles
    kProjection = 4,   // projections of the observations
    kLinear = 8,       // linear predictor x'beta
  };
  void evaluate(int cB, int cBW, double mu0, double s0, double s1, unsigned recompute, int dst,
                const PreviousBasis *prev = nullptr);
  LikInput lik_input(int cBW, double mu0, double s0, double s1);
  void whitened_curves(int cB, int cBW);
  void reuse_current();
  void step(Step s, const Tuning &t, BlockProposal *block, Counts &c, double scale_gain);
  void node_move(const Tuning &t, Counts &c);
  void bandwidth_move(int which, const Tuning &t, Counts &c);
  void projection_move(const Tuning &t, Counts &c);
  void direction_move(const Tuning &t, Counts &c);
  void direction_fit_move(Counts &c);
  void direction_outcome(Move move, bool ok, const DirectionFit *fit, Counts &c);
  void correlation_move(const Tuning &t, Counts &c);
  void base_move(const Tuning &t, Counts &c);
  void tail_move(const Tuning &t, Counts &c);
  void block_move(BlockProposal &b, Counts &c, double scale_gain);
  void nuts_move(Counts &c);
  friend class BlockTarget;
  void to_half_space();
  void refresh_curves(int cB, int cBW);
  double plane_shift(int g, int cBW, double *d_over_w) const;
  double *value(Param p);
  double coef_prior(double v, double centre) const;
  double scale_prior(double s) const;

  const Model &m_;
  const Data &data_;
  const double *pnodes_, *anodes_;
  double ***cmat_node_, ***cmat_grid_;
  double *b2_, *omega_, *proj_, *bet0_;

  CurveScratch scratch_;
  Block<> loglik_, logpost_, logdetR_;
  Mat xi_, rxi_;
  Block<> px_, p0x_;
  Mat3 q_;
  Mat bq_;
  bool mono_[2] = {false, false};
  Block<> proj_hold_, bet0_hold_;
  std::vector<int> hint_;
  std::vector<double> terms_;
  std::vector<double> phi_, phi_new_;  // the block move's current and proposed points
  std::vector<int> partner_;           // the node at (p, 1 - a) of each node
  std::vector<double> ref_;            // reference direction of the half-space, or empty
  std::vector<double> omega_scratch_;
  int pivot_ = -1;                     // grid index of the pivot level, or -1
  NutsLink *nuts_ = nullptr;
  const DirectionFit *dfit_ = nullptr;
  bool carry_spreads_ = false;

  double mu0_ = 0, rho_ = 0;
  double scale_[2] = {0, 0};  // sigma0 and sigma1
  Sizes sizes_;
  Base base_;  // the base with the current tail weights
  int hold = 0, prop = 1, holdB = 0, propB = 1, holdBW = 0, propBW = 1;
};

// The scales of the q0 and q1 terms implied by a common scale and a
// correlation: sqrt(2 rho) s and sqrt(2 (1 - rho)) s.
void starting_scales(double sigmaCom, double rho, double *sigma0, double *sigma1);

// The other way: the common scale sqrt((s0^2 + s1^2) / 2) and the
// correlation s0^2 / (s0^2 + s1^2) of the two scales, as theta stores them.
void common_scale(double sigma0, double sigma1, double *sigmaCom, double *rho);

}  // namespace mirvo_core

#endif
