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

class BlockProposal;

// One sweep's state as the storage reads it.
struct SweepState {
  const double *b2, *xi, *omega, *proj, *bet0;
  double centre, width, mu0, sigma0, sigma1, loglik, logpost, logdetR;
  const double *lam;  // tail weights of the base (2)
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
  void sweep(const Tuning &t, const SweepPlan &plan, BlockProposal *block, Counts &counts,
             double scale_gain);

  // The parameters the block move walks on, in this order: the node values,
  // the intercept, the coefficients, log sigma0, log sigma1, and the base's
  // two tail weights when it has them.  (The extended sampler moves the
  // projection direction on its own, on the unit sphere.)
  int block_dim() const;
  void block_state(double *phi) const;

  SweepState state() const;
  double loglik() const { return loglik_[hold]; }
  double logpost() const { return logpost_[hold]; }
  double mu0() const { return mu0_; }
  double sigma0() const { return sigma0_; }
  double sigma1() const { return sigma1_; }

 private:
  void evaluate(int cB, int cBW, double mu0, double s0, double s1, bool doMat, bool doFun,
                bool doProj, bool doBet0, int dst, const PreviousBasis *prev = nullptr);
  void reuse_current();
  void step(Step s, const Tuning &t, BlockProposal *block, Counts &c, double scale_gain);
  void node_move(const Tuning &t, Counts &c);
  void bandwidth_move(int which, const Tuning &t, Counts &c);
  void projection_move(const Tuning &t, Counts &c);
  void direction_move(const Tuning &t, Counts &c);
  void correlation_move(const Tuning &t, Counts &c);
  void base_move(const Tuning &t, Counts &c);
  void block_move(BlockProposal &b, Counts &c, double scale_gain);
  void set_block_state(const double *phi);
  double block_prior() const;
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

  double mu0_ = 0, sigma0_ = 0, sigma1_ = 0, rho_ = 0;
  Base base_;  // the base with the current tail weights
  int hold = 0, prop = 1, holdB = 0, propB = 1, holdBW = 0, propBW = 1;
};

// The scales of the q0 and q1 terms implied by a common scale and a
// correlation: sqrt(2 rho) s and sqrt(2 (1 - rho)) s.
void starting_scales(double sigmaCom, double rho, double *sigma0, double *sigma1);

}  // namespace mirvo_core

#endif
