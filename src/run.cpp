#include "run.h"

#include <R.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "adapt.h"
#include "block.h"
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

// The block proposal's starting steps: the single-site scales, shared out
// over the dimensions it moves at once.
static std::vector<double> block_start_sd(const Chain &chain, const Model &m, const Tuning &t) {
  std::vector<double> sd;
  for (int k = 0; k < m.nnode; k++) sd.push_back(t.scale[kNodeMove]);
  sd.push_back(t.scale[kMu0Move]);
  for (int k = 0; k < m.nvar; k++) sd.push_back(t.scale[kBetaMove] / 3);
  sd.push_back(t.scale[kSigmaMove]);
  sd.push_back(t.scale[kSigmaMove]);
  // the base's tail weights, if it has them
  while (static_cast<int>(sd.size()) < chain.block_dim()) sd.push_back(0.05);
  const double shrink = 1 / std::sqrt(static_cast<double>(sd.size()));
  for (double &v : sd) v *= shrink;
  return sd;
}

// The block proposal learns from windows of the burn-in, each ending at one
// of these fractions of it: short windows first, while the chain still
// travels, then long ones.
constexpr double kWindowEnds[] = {0.1, 0.25, 0.5, 0.85};

void run_chain(Chain &chain, const Model &model, const RunSettings &s, Tuning &t,
               const Storage &kept, double *rates, Heartbeat &heartbeat,
               BlockState *block_out) {
  const bool with_block = s.plan.count[kBlockStep] > 0;
  std::unique_ptr<BlockProposal> block;
  std::vector<double> phi;
  if (with_block) {
    block.reset(new BlockProposal(chain.block_dim(), block_start_sd(chain, model, t)));
    if (!s.block_cov.empty() && !block->set(s.block_cov, s.block_log_scale))
      fail("the block proposal's covariance is not positive definite (or not %d x %d)",
           chain.block_dim(), chain.block_dim());
    phi.resize(chain.block_dim());
  }
  int m = 0;
  if (s.burn > 0) {
    const int chunk = adaptation_chunk(s.burn);
    int window = 0;
    while (m < s.burn) {
      const int end = std::min(s.burn, m + chunk);
      Counts phase;
      for (; m < end; m++) {
        const double gain = (with_block && s.adapt) ? std::pow(1.0 + m / 20.0, -0.6) : 0;
        chain.sweep(t, s.plan, block.get(), phase, gain);
        if (with_block && s.adapt) {
          chain.block_state(phi.data());
          block->observe(phi.data());
          if (window < 4 && m + 1 >= kWindowEnds[window] * s.burn) {
            block->refresh();
            window++;
          }
        }
        print_progress(s, m, chain);
        heartbeat.beat(m + 1);
      }
      if (s.adapt) adapt_scales(t, phase);
    }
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
  }
  heartbeat.finish(s.nsweep);
}

}  // namespace mirvo_core
