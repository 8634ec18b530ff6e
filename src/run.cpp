#include "run.h"

#include <R.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "adapt.h"
#include "block.h"
#include "direction_fit.h"
#include "nuts_move.h"
#include "base.h"
#include "errors.h"

namespace mirvo_core {

long long kept_draws(const RunSettings &s) {
  return s.nsweep > s.burn ? (s.nsweep - s.burn) / s.thin : 0;
}

namespace {

void print_progress(const RunSettings &s, int m, const Chain &chain) {
  if (s.verbose && (10LL * (m + 1)) % s.nsweep == 0)
    Rprintf("iter = %d, loglik = %5g logpost = %5g\n", m + 1, chain.loglik(), chain.logpost());
}

}  // namespace

// The block proposal's starting steps: the single-site scales of the
// parameter layout, shared out over the dimensions it moves at once.
static std::vector<double> block_start_sd(const Chain &chain, const Tuning &t) {
  std::vector<double> sd;
  for (const ParamInfo &p : kParams) {
    const double step = p.start_move < kMoveCount ? t.scale[p.start_move] / p.start_factor
                                                  : p.start_factor;
    sd.insert(sd.end(), dimension(p.block, chain.sizes()), step);
  }
  const double shrink = 1 / std::sqrt(static_cast<double>(sd.size()));
  for (double &v : sd) v *= shrink;
  return sd;
}

// The block proposal learns from windows of the burn-in, each ending at one
// of these fractions of it: short windows first, while the chain still
// travels, then long ones.
constexpr double kWindowEnds[] = {0.1, 0.25, 0.5, 0.85};

// The pivot rules.  By the tail rule, at the end of the first learning
// window a tail weight whose mean over the window is above
// kPivotTailWeight (a tail pressing toward a bound, where the intercept,
// scales and that weight lie on a curved ridge) moves the block onto the
// plane at that tail's outer level, with the covariance learnt there over
// the same window.  By the trial, a tail weight above that bound decides
// in the same way; otherwise the level is that of the heavier tail, and
// during the second window half the block moves walk on its plane with
// a proposal of their own; each adapts its scale toward the same
// acceptance, and the one left with the larger scale (the longer steps for
// the same acceptance, against a covariance learnt in its own
// coordinates) walks on from then on.  Both candidates learn beside the
// block during the first window.
class PivotRule {
 public:
  PivotRule(const Chain &chain, const std::vector<double> &start_sd, bool trial)
      : levels_{chain.pivot_grid_index(false), chain.pivot_grid_index(true)},
        phi_(chain.block_dim()), by_trial_(trial) {
    for (auto &c : candidates_) c.reset(new BlockProposal(chain.block_dim(), start_sd));
  }
  void observe(const Chain &chain) {
    for (int j = 0; j < 2; j++)
      if (candidates_[j]) {
        chain.pivot_state(levels_[j], phi_.data());
        candidates_[j]->observe(phi_.data());
      }
  }
  // The trial under way, if any.
  const BlockTrial *trial() const { return trial_.proposal ? &trial_ : nullptr; }
  // Ends a learning window: refreshes the block, or replaces it by a
  // candidate.  Returns true once the rule has decided.
  bool end_window(Chain &chain, std::unique_ptr<BlockProposal> &block) {
    if (trial_.proposal) {
      std::unique_ptr<BlockProposal> &cand = candidates_[chosen_];
      if (cand->log_scale() > block->log_scale()) {
        block = std::move(cand);
        chain.set_pivot(levels_[chosen_]);
      }
      block->refresh();
      return true;
    }
    const double *lam = block->window_mean().data() + block_offset(kTailParam, chain.sizes());
    const double l0 = lam[0], l1 = lam[1];
    chosen_ = l0 >= l1 ? 0 : 1;
    std::unique_ptr<BlockProposal> &cand = candidates_[chosen_];
    candidates_[1 - chosen_].reset();
    cand->refresh();
    cand->set(cand->covariance(), block->log_scale());
    const bool bound = std::max(l0, l1) > kPivotTailWeight;
    if (by_trial_ && !bound) {
      block->refresh();
      trial_ = {cand.get(), levels_[chosen_]};
      return false;
    }
    if (bound) {
      block = std::move(cand);
      chain.set_pivot(levels_[chosen_]);
    } else {
      block->refresh();
    }
    return true;
  }

 private:
  int levels_[2];
  std::unique_ptr<BlockProposal> candidates_[2];
  std::vector<double> phi_;
  bool by_trial_;
  int chosen_ = 0;
  BlockTrial trial_{nullptr, -1};
};

void run_chain(Chain &chain, const Model &model, const RunSettings &s, Tuning &t,
               const Storage &kept, double *rates, Heartbeat &heartbeat,
               BlockState *block_out) {
  const bool with_block = s.plan.count[kBlockStep] > 0;
  std::unique_ptr<BlockProposal> block;
  std::unique_ptr<PivotRule> rule;
  std::vector<double> phi;
  if (with_block) {
    if (s.plan.option[kPivotSwitch] == kPivotLower || s.plan.option[kPivotSwitch] == kPivotUpper)
      chain.set_pivot(chain.pivot_grid_index(s.plan.option[kPivotSwitch] == kPivotUpper));
    const std::vector<double> start_sd = block_start_sd(chain, t);
    block.reset(new BlockProposal(chain.block_dim(), start_sd));
    if (!s.block_cov.empty() && !block->set(s.block_cov, s.block_log_scale))
      fail("the block proposal's covariance is not positive definite (or not %d x %d)",
           chain.block_dim(), chain.block_dim());
    phi.resize(chain.block_dim());
    if ((s.plan.option[kPivotSwitch] == kPivotRule || s.plan.option[kPivotSwitch] == kPivotTrial) && s.adapt && s.burn > 0 &&
        has_tail_weights(model.base))
      rule.reset(new PivotRule(chain, start_sd, s.plan.option[kPivotSwitch] == kPivotTrial));
  }
  std::unique_ptr<NutsMove> nuts;
  if (s.plan.count[kNutsStep] > 0) {
    if (!nuts_applies(model.base))
      fail("the nuts move needs the smooth likelihood");
    // On the quantile plane of an outer level when the plan fixes one (and
    // no block move has a pivot of its own, which a resumed run might change).
    const int pivot_switch = s.plan.option[kPivotSwitch];
    const int pivot = !with_block && (pivot_switch == kPivotLower || pivot_switch == kPivotUpper)
                          ? chain.pivot_grid_index(pivot_switch == kPivotUpper)
                          : -1;
    nuts.reset(new NutsMove(chain, s.burn * s.plan.count[kNutsStep], s.adapt, pivot,
                            s.plan.option[kWarmupSwitch]));
    // The first metric: the single-site moves' starting steps as standard
    // deviations, a rough scale of each coordinate until the first slow
    // window has learnt the covariance.
    const std::vector<double> sd = block_start_sd(chain, t);
    if (!nuts->set_start_metric(sd, chain.block_dim()) ||
        !nuts->set_tuning(s.nuts_step, s.nuts_metric))
      fail("the nuts move's step size must be positive and its metric a positive definite "
           "%d x %d matrix", chain.block_dim(), chain.block_dim());
  }
  // The direction's fitted proposal: from a run before, or from the
  // directions of the burn-in's last two thirds, fixed from its end on.
  std::unique_ptr<DirectionFit> dfit;
  if (s.plan.option[kDirectionFitSwitch] && s.plan.count[kDirectionStep] > 1 &&
      model.nvar >= kSteps[kDirectionStep].min_nvar) {
    dfit.reset(new DirectionFit(model.nvar));
    if (!s.direction_fit.empty()) {
      if (!dfit->set(s.direction_fit))
        fail("the direction's fitted proposal is not one of %d covariates", model.nvar);
      chain.set_direction_fit(dfit.get());
    }
  }
  chain.set_carry_spreads(s.plan.option[kSpreadSwitch] != 0);
  const bool learn_direction = dfit && !dfit->ready() && s.adapt;
  int m = 0;
  if (s.burn > 0) {
    const int chunk = adaptation_chunk(s.burn);
    int window = 0;
    while (m < s.burn) {
      const int end = std::min(s.burn, m + chunk);
      Counts phase;
      for (; m < end; m++) {
        const double gain = (with_block && s.adapt) ? std::pow(1.0 + m / 20.0, -0.6) : 0;
        chain.sweep(t, s.plan, block.get(), phase, gain, rule ? rule->trial() : nullptr);
        if (with_block && s.adapt) {
          chain.block_state(phi.data());
          block->observe(phi.data());
          if (rule) rule->observe(chain);
          if (window < 4 && m + 1 >= kWindowEnds[window] * s.burn) {
            if (rule) {
              if (rule->end_window(chain, block)) rule.reset();
            } else {
              block->refresh();
            }
            window++;
          }
        }
        if (learn_direction && 3 * m >= s.burn) dfit->observe(static_cast<const Chain &>(chain).value(kProjParam));
        print_progress(s, m, chain);
        heartbeat.beat(m + 1);
      }
      if (s.adapt) adapt_scales(t, phase);
    }
  }
  if (learn_direction && dfit->fit()) chain.set_direction_fit(dfit.get());
  NutsCounts burn_counts;
  if (nuts) {
    burn_counts = nuts->counts();
    nuts->end_burn_in();
  }
  Counts sampling;
  long long stored = 0;
  for (; m < s.nsweep; m++) {
    chain.sweep(t, s.plan, block.get(), sampling, 0);
    if ((m - s.burn + 1) % s.thin == 0) store_sweep(model, chain.state(), kept, stored++);
    print_progress(s, m, chain);
    heartbeat.beat(m + 1);
  }
  for (int k = 0; k < kMoveCount; k++)
    rates[k] = sampling.accepted[k] / (sampling.attempts[k] + 1e-10);
  if (block && block_out) {
    block_out->cov = block->covariance();
    block_out->log_scale = block->log_scale();
    block_out->pivot = chain.pivot_index() < 0                           ? kPivotOff
                       : chain.pivot_index() == chain.pivot_grid_index(false) ? kPivotLower
                                                                              : kPivotUpper;
  }
  if (dfit && block_out) block_out->direction_fit = dfit->packed();
  if (nuts && block_out) {
    block_out->nuts_step = nuts->sampler().step_size();
    block_out->nuts_metric = nuts->sampler().inverse_metric();
    const NutsCounts &nc = nuts->counts();
    const long long counts[4] = {nc.transitions, nc.leapfrogs, nc.divergences, nc.max_depth};
    const long long burn[4] = {burn_counts.transitions, burn_counts.leapfrogs,
                               burn_counts.divergences, burn_counts.max_depth};
    for (int k = 0; k < 4; k++) {
      block_out->nuts_counts[k] = static_cast<double>(counts[k]);
      block_out->nuts_burn_counts[k] = static_cast<double>(burn[k]);
    }
  }
  heartbeat.finish(s.nsweep);
}

}  // namespace mirvo_core
