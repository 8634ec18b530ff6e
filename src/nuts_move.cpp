#include "nuts_move.h"

#include <cmath>
#include <limits>

#include "correlation.h"
#include "errors.h"
#include "likelihood.h"
#include "projection.h"
#include "utility.h"

namespace mirvo_core {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

bool nuts_applies(const Base &base) { return base.smooth && scores_tails(base); }

BlockTarget::BlockTarget(Chain &chain)
    : c_(chain), dim_(chain.block_dim()), curves_(chain.m_), g_q_(2 * chain.m_.ngrid, 0.0),
      prior_(dim_, 0.0) {}

// The log posterior of the block coordinates x with everything else held:
// the smooth log-likelihood, the node values' prior and the block's prior
// terms; the gradient by the likelihood's own reverse pass, then through the
// curves to the node values and through x'beta to the coefficients.
double BlockTarget::log_density(const double *x, double *grad) {
  Chain &c = c_;
  const Model &m = c.m_;
  c.set_block_state(x);
  if (!(c.scale_[0] > 0 && c.scale_[1] > 0 && std::isfinite(c.scale_[0]) && std::isfinite(c.scale_[1])))
    return -kInf;
  const int cB = c.holdB, cBW = 1 - c.holdBW;
  c.refresh_curves(cB, cBW);
  if (!finite_inner_quantiles(m, c.bq_[cBW])) return -kInf;
  cprod_obs(c.data_.x, c.bet0_, m.nvar, m.nobs, c.p0x_.get());
  const LikInput in = c.lik_input(cBW, c.mu0_, c.scale_[0], c.scale_[1]);
  const double loglik = smooth_gradient(in, &lik_);
  const double lp = log_posterior(m, loglik, c.b2_, c.rxi_[cBW], c.logdetR_[cB], c.proj_) +
                    c.block_prior();
  if (!(lp > -kInf) || std::isnan(lp)) return lp;
  const Sizes &s = c.sizes_;
  for (int k = 0; k < dim_; k++) grad[k] = 0;
  for (int g = 0; g < m.ngrid; g++)
    for (int r = 0; r < 2; r++) g_q_[2 * g + r] = lik_.q[r][g];
  curves_.backward(m, c.base_, c.cmat_node_[cB], c.cmat_grid_[cB], c.xi_[cBW], nullptr,
                   g_q_.data(), grad + block_offset(kOmegaParam, s), nullptr);
  grad[block_offset(kMu0Param, s)] = lik_.mu0;
  double *beta = grad + block_offset(kBetaParam, s);
  for (int k = 0; k < m.nvar; k++) {
    double sum = 0;
    const double *xk = c.data_.x[k];
    for (int n = 0; n < m.nobs; n++) sum += xk[n] * lik_.p0x[n];
    beta[k] = sum;
  }
  double *log_scale = grad + block_offset(kScaleParam, s);
  log_scale[0] = lik_.log_sigma[0];
  log_scale[1] = lik_.log_sigma[1];
  if (s.ntail > 0) {
    double *lam = grad + block_offset(kTailParam, s);
    lam[0] = lik_.lam[0];
    lam[1] = lik_.lam[1];
  }
  const double *values[kParamCount];
  for (int p = 0; p < kParamCount; p++) values[p] = c.value(static_cast<Param>(p));
  block_prior_gradient(m, s, values, c.rxi_[cBW], c.xi_[cBW], prior_.data());
  for (int k = 0; k < dim_; k++) grad[k] += prior_[k];
  return lp;
}

NutsMove::NutsMove(Chain &chain, int warmup, bool adapt)
    : chain_(chain), target_(chain), nuts_(target_), adaptation_(target_.dim(), warmup) {
  link_.nuts = &nuts_;
  link_.adapt = adapt ? &adaptation_ : nullptr;
  chain_.set_nuts(&link_);
}

bool NutsMove::set_tuning(double step, const std::vector<double> &metric) {
  if (step < 0 || !std::isfinite(step)) return false;
  if (!metric.empty() && !nuts_.set_inverse_metric(metric)) return false;
  if (step > 0) nuts_.set_step_size(step);
  return true;
}

// One trajectory from the current block coordinates.  The drawn point is
// then scored as every other state is (Chain::evaluate), so the chain's
// scores and copies are those of its state.  Its rate counts the mean
// acceptance statistic of the trajectory.
void Chain::nuts_move(Counts &c) {
  NutsLink &link = *nuts_;
  Nuts &nuts = *link.nuts;
  const size_t d = static_cast<size_t>(block_dim());
  if (phi_.size() != d) {
    phi_.assign(d, 0.0);
    phi_new_.assign(d, 0.0);
  }
  pivot_state(-1, phi_.data());
  const double sigma_hold[2] = {scale_[0], scale_[1]};
  const double mu0_hold = mu0_;
  for (int k = 0; k < m_.nvar; k++) bet0_hold_[k] = bet0_[k];
  c.attempts[kNutsMove] += 1;
  bool moved = false;
  if (nuts.set_position(phi_.data()) > -kInf) {
    if (link.adapt && !link.started) {
      link.adapt->start(nuts);
      link.started = true;
    }
    const NutsStats st = nuts.transition();
    if (link.adapt) link.adapt->learn(nuts, st);
    link.counts.add(st, nuts.max_depth());
    c.accepted[kNutsMove] += st.accept_stat;
    set_block_state(nuts.position().data());
    propBW = 1 - holdBW;
    prop = 1 - hold;
    evaluate(holdB, propBW, mu0_, scale_[0], scale_[1], kCurves | kLinear, prop);
    moved = logpost_[prop] > -kInf;
  }
  if (moved) {
    hold = prop;
    holdBW = propBW;
    return;
  }
  // a state the likelihood does not score: the chain stays where it was
  for (int k = 0; k < m_.nnode; k++) omega_[k] = phi_[k];
  mu0_ = mu0_hold;
  for (int k = 0; k < m_.nvar; k++) bet0_[k] = bet0_hold_[k];
  scale_[0] = sigma_hold[0];
  scale_[1] = sigma_hold[1];
  cprod_obs(data_.x, bet0_, m_.nvar, m_.nobs, p0x_.get());
}

}  // namespace mirvo_core
