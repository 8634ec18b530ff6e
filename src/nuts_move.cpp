#include "nuts_move.h"

#include <algorithm>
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
constexpr double kTailSpan = kTailWeightMax - kTailWeightMin;

// log(1 + exp(z)) without overflow.
double softplus(double z) { return z > 0 ? z + std::log1p(std::exp(-z)) : std::log1p(std::exp(z)); }

// The logistic function 1 / (1 + exp(-u)).
double logistic(double u) {
  if (u >= 0) return 1 / (1 + std::exp(-u));
  const double e = std::exp(u);
  return e / (1 + e);
}

// The tail weight of a target coordinate, and back.
double tail_weight(double u) { return kTailWeightMin + kTailSpan * logistic(u); }
double tail_coordinate(double lam) {
  return std::log((lam - kTailWeightMin) / (kTailWeightMax - lam));
}

}  // namespace

bool nuts_applies(const Base &base) { return base.smooth && scores_tails(base); }

BlockTarget::BlockTarget(Chain &chain, int pivot)
    : c_(chain), dim_(chain.block_dim()), pivot_(pivot), curves_(chain.m_),
      g_q_(2 * chain.m_.ngrid, 0.0), g_bq_(2 * chain.m_.ngrid, 0.0), prior_(dim_, 0.0),
      phi_(dim_, 0.0) {
  // the gradient in beta summed as the responses are scored
  lik_.x = chain.data_.x;
  lik_.nvar = chain.m_.nvar;
}

void BlockTarget::coordinates(double *x) const {
  c_.pivot_state(pivot_, x);
  const Sizes &s = c_.sizes_;
  if (s.ntail > 0) {
    double *u = x + block_offset(kTailParam, s);
    for (int j = 0; j < 2; j++) u[j] = tail_coordinate(u[j]);
  }
}

void BlockTarget::coordinate_slopes(double *slope) const {
  for (int k = 0; k < dim_; k++) slope[k] = 1;
  const Sizes &s = c_.sizes_;
  if (s.ntail > 0) {
    const double *lam = c_.base_.lam;
    double *du = slope + block_offset(kTailParam, s);
    for (int j = 0; j < 2; j++)
      du[j] = kTailSpan / ((lam[j] - kTailWeightMin) * (kTailWeightMax - lam[j]));
  }
}

bool BlockTarget::set_chain(const double *x) {
  Chain &c = c_;
  const Sizes &s = c.sizes_;
  std::copy(x, x + dim_, phi_.begin());
  if (s.ntail > 0) {
    double *lam = phi_.data() + block_offset(kTailParam, s);
    for (int j = 0; j < 2; j++) lam[j] = tail_weight(lam[j]);
  }
  c.set_block_state(phi_.data());
  if (!(c.scale_[0] > 0 && c.scale_[1] > 0 && std::isfinite(c.scale_[0]) && std::isfinite(c.scale_[1])))
    return false;
  if (s.ntail > 0 && !(tail_weight_prior(c.m_.base, c.base_.lam) > -kInf)) return false;
  const int cBW = 1 - c.holdBW;
  c.refresh_curves(c.holdB, cBW);
  if (pivot_ >= 0) {
    double dw = 0;
    c.mu0_ = c.mu0_ - c.plane_shift(pivot_, cBW, &dw);
    for (int k = 0; k < c.m_.nvar; k++) c.bet0_[k] = c.bet0_[k] - c.proj_[k] * dw;
  }
  return true;
}

// The log posterior of the block coordinates x with everything else held:
// the smooth log-likelihood, the node values' prior, the block's prior
// terms and the log-Jacobian of the tail weights' coordinates; the
// gradient by the likelihood's own reverse pass, then through the curves
// to the node values and through x'beta to the coefficients.
double BlockTarget::log_density(const double *x, double *grad) {
  Chain &c = c_;
  const Model &m = c.m_;
  if (!set_chain(x)) return -kInf;
  const int cB = c.holdB, cBW = 1 - c.holdBW;
  if (!finite_inner_quantiles(m, c.bq_[cBW])) return -kInf;
  cprod_obs(c.data_.x, c.bet0_, m.nvar, m.nobs, c.p0x_.get());
  const LikInput in = c.lik_input(cBW, c.mu0_, c.scale_[0], c.scale_[1]);
  const double loglik = smooth_gradient(in, &lik_);
  double lp = log_posterior(m, loglik, c.b2_, c.rxi_[cBW], c.logdetR_[cB], c.proj_) +
              c.block_prior();
  const Sizes &s = c.sizes_;
  if (s.ntail > 0) {
    const double *u = x + block_offset(kTailParam, s);
    for (int j = 0; j < 2; j++) lp += std::log(kTailSpan) - softplus(-u[j]) - softplus(u[j]);
  }
  if (!(lp > -kInf) || std::isnan(lp)) return lp;
  chain_rule(x, grad);
  return lp;
}

// The gradient in the block coordinates (mu0 and beta themselves, the tail
// weights themselves), then in the target's: with a pivot, mu0 = a - S and
// beta = b - proj (D / w) with S and D / w functions of the scales and the
// curves' base quantiles at the pivot level, so those get
// -(dl/dmu0 dS + proj'dl/dbeta d(D / w)); the tail weights' slope d lambda / du.
void BlockTarget::chain_rule(const double *x, double *grad) {
  Chain &c = c_;
  const Model &m = c.m_;
  const Sizes &s = c.sizes_;
  const int cB = c.holdB, cBW = 1 - c.holdBW;
  const double *values[kParamCount];
  for (int p = 0; p < kParamCount; p++) values[p] = c.value(static_cast<Param>(p));
  block_prior_gradient(m, s, values, c.rxi_[cBW], c.xi_[cBW], prior_.data());
  const int i_mu0 = block_offset(kMu0Param, s), i_beta = block_offset(kBetaParam, s),
            i_scale = block_offset(kScaleParam, s), i_omega = block_offset(kOmegaParam, s);
  grad[i_mu0] = lik_.mu0 + prior_[i_mu0];
  double *beta = grad + i_beta;
  for (int k = 0; k < m.nvar; k++) beta[k] = lik_.beta[k] + prior_[i_beta + k];
  double *log_scale = grad + i_scale;
  log_scale[0] = lik_.log_sigma[0] + prior_[i_scale];
  log_scale[1] = lik_.log_sigma[1] + prior_[i_scale + 1];
  double g_lam[2] = {0, 0};
  const double *g_bq = nullptr;
  if (pivot_ >= 0) {
    // S = (b0 + b1) / 2 - (c / w) (b1 - b0) and D / w = (b1 - b0) / w, with
    // b_j = sigma_j B(q_j) at the pivot level
    double g_b = 0;
    for (int k = 0; k < m.nvar; k++) g_b += c.proj_[k] * beta[k];
    const double g_mu = grad[i_mu0];
    const double centre = c.px_[m.nobs], width = c.px_[m.nobs + 1];
    const double g0 = -(g_mu * (0.5 + centre / width) - g_b / width);
    const double g1 = -(g_mu * (0.5 - centre / width) + g_b / width);
    const double *bq = c.bq_[cBW];
    const int g = pivot_;
    std::fill(g_bq_.begin(), g_bq_.end(), 0.0);
    g_bq_[2 * g] = g0 * c.scale_[0];
    g_bq_[2 * g + 1] = g1 * c.scale_[1];
    log_scale[0] += g0 * c.scale_[0] * bq[2 * g];
    log_scale[1] += g1 * c.scale_[1] * bq[2 * g + 1];
    g_bq = g_bq_.data();
  }
  for (int gi = 0; gi < m.ngrid; gi++)
    for (int r = 0; r < 2; r++) g_q_[2 * gi + r] = lik_.q[r][gi];
  curves_.backward(m, c.base_, c.cmat_node_[cB], c.cmat_grid_[cB], c.xi_[cBW], g_bq,
                   g_q_.data(), grad + i_omega, s.ntail > 0 ? g_lam : nullptr);
  for (int k = 0; k < m.nnode; k++) grad[i_omega + k] += prior_[i_omega + k];
  if (s.ntail > 0) {
    const int i_tail = block_offset(kTailParam, s);
    const double *u = x + i_tail;
    for (int j = 0; j < 2; j++) {
      const double sj = logistic(u[j]);
      const double g = lik_.lam[j] + g_lam[j] + prior_[i_tail + j];
      grad[i_tail + j] = g * (kTailSpan * sj * (1 - sj)) + (1 - 2 * sj);
    }
  }
}

void BlockTarget::remember() {
  state_.clear();
  for (int p = 0; p < kParamCount; p++) {
    const double *v = c_.value(static_cast<Param>(p));
    state_.insert(state_.end(), v, v + dimension(kParams[p].dim, c_.sizes_));
  }
  remembered_ = true;
}

bool BlockTarget::unchanged() const {
  if (!remembered_) return false;
  size_t i = 0;
  for (int p = 0; p < kParamCount; p++) {
    const double *v = c_.value(static_cast<Param>(p));
    for (int k = 0, n = dimension(kParams[p].dim, c_.sizes_); k < n; k++)
      if (!same_bits(v[k], state_[i++])) return false;
  }
  return true;
}

namespace {

NutsAdaptSettings adapt_settings(int warmup_mode) {
  NutsAdaptSettings s;
  if (warmup_mode >= 1) {
    s.init_buffer = 10;
    s.base_window = 15;
  }
  s.curvature_metric = warmup_mode == 2;
  return s;
}

}  // namespace

NutsMove::NutsMove(Chain &chain, int warmup, bool adapt, int pivot, int warmup_mode)
    : chain_(chain), target_(chain, pivot), nuts_(target_),
      adaptation_(target_.dim(), warmup, adapt_settings(warmup_mode)) {
  link_.nuts = &nuts_;
  link_.target = &target_;
  link_.adapt = adapt ? &adaptation_ : nullptr;
  chain_.set_nuts(&link_);
}

bool NutsMove::set_tuning(double step, const std::vector<double> &metric) {
  if (step < 0 || !std::isfinite(step)) return false;
  if (!metric.empty() && !nuts_.set_inverse_metric(metric)) return false;
  if (step > 0) nuts_.set_step_size(step);
  return true;
}

bool NutsMove::set_start_metric(const std::vector<double> &sd, double spread) {
  const int d = target_.dim();
  if (static_cast<int>(sd.size()) != d) return false;
  std::vector<double> slope(d), cov(static_cast<size_t>(d) * d, 0.0);
  target_.coordinate_slopes(slope.data());
  for (int i = 0; i < d; i++) {
    const double v = sd[i] * slope[i];
    cov[static_cast<size_t>(i) * d + i] = v * v * spread;
  }
  return nuts_.set_inverse_metric(cov);
}

// One trajectory from the current block coordinates, or from the last
// trajectory's draw, with its log density and gradient, while the chain
// has not changed since.  The drawn point is then scored as every other
// state is (Chain::evaluate), so the chain's scores and copies are those of
// its state.  Its rate counts the mean acceptance statistic of the
// trajectory.
void Chain::nuts_move(Counts &c) {
  NutsLink &link = *nuts_;
  Nuts &nuts = *link.nuts;
  BlockTarget &target = *link.target;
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
  double start;
  if (target.unchanged()) {
    std::copy(nuts.position().begin(), nuts.position().end(), phi_new_.begin());
    start = link.reuse ? nuts.log_density() : nuts.set_position(phi_new_.data());
    link.reused += link.reuse;
  } else {
    target.coordinates(phi_new_.data());
    start = nuts.set_position(phi_new_.data());
  }
  if (start > -kInf) {
    if (link.adapt && !link.started) {
      link.adapt->start(nuts);
      link.started = true;
    }
    const NutsStats st = nuts.transition();
    if (link.adapt) link.adapt->learn(nuts, st);
    link.counts.add(st, nuts.max_depth());
    c.accepted[kNutsMove] += st.accept_stat;
    propBW = 1 - holdBW;
    prop = 1 - hold;
    if (target.set_chain(nuts.position().data())) {
      evaluate(holdB, propBW, mu0_, scale_[0], scale_[1], kReuse | kLinear, prop);
      moved = logpost_[prop] > -kInf;
    }
  }
  if (moved) {
    hold = prop;
    holdBW = propBW;
    target.remember();
    return;
  }
  // a state the likelihood does not score: the chain stays where it was
  target.forget();
  set_block_state(phi_.data());
  mu0_ = mu0_hold;
  for (int k = 0; k < m_.nvar; k++) bet0_[k] = bet0_hold_[k];
  scale_[0] = sigma_hold[0];
  scale_[1] = sigma_hold[1];
  cprod_obs(data_.x, bet0_, m_.nvar, m_.nobs, p0x_.get());
}

}  // namespace mirvo_core
