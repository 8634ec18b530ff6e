#include "sampler.h"

#include <R.h>
#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "block.h"
#include "correlation.h"
#include "direction_fit.h"
#include "errors.h"
#include "likelihood.h"
#include "projection.h"
#include "threads.h"
#include "utility.h"

namespace mirvo_core {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Acceptance test: log(U) < delta, strict; a delta that is NaN rejects.
bool accept(double delta) { return std::log(Rf_runif(0, 1)) < delta; }

int largest_observation(const Data &d, int nobs) {
  int most = 0;
  for (int n = 0; n < nobs; n++) most = std::max(most, response_count(d, n));
  return most;
}

}  // namespace

void starting_scales(double sigmaCom, double rho, double *sigma0, double *sigma1) {
  *sigma0 = std::sqrt(rho + rho) * sigmaCom;
  *sigma1 = std::sqrt((1 - rho) + (1 - rho)) * sigmaCom;
}

void common_scale(double sigma0, double sigma1, double *sigmaCom, double *rho) {
  const double s0 = sigma0 * sigma0, s1 = sigma1 * sigma1;
  *sigmaCom = std::sqrt(0.5 * (s0 + s1));
  *rho = s0 / (s0 + s1);
}

Chain::Chain(const Model &model, const Data &data, const double *pnodes, const double *anodes,
             double ***cmat_node, double ***cmat_grid, const ChainParams &params)
    : m_(model), data_(data), pnodes_(pnodes), anodes_(anodes), cmat_node_(cmat_node),
      cmat_grid_(cmat_grid), b2_(params.b2), omega_(params.omega), proj_(params.proj),
      bet0_(params.bet0), scratch_(model.ngrid),
      loglik_(2, "the log-likelihood pair"), logpost_(2, "the log-posterior pair"),
      logdetR_(2, "the log-determinant pair"), xi_(2, model.nnode, "the coefficient pair"),
      rxi_(2, model.nnode, "the whitened value pair"), px_(model.nobs + 2, "the projections"),
      p0x_(model.nobs, "the linear predictor"), q_(2, 2, model.ngrid, "the curve pair"),
      bq_(2, quantile_cache_size(model.ngrid), "the curve quantile pair"),
      proj_hold_(model.nvar, "the projection scratch"),
      bet0_hold_(model.nvar, "the coefficient scratch"), hint_(data.total, 0) {
  if (use_threads(data.total))
    terms_.assign(std::min(data.total, std::max(kTermBlock, largest_observation(data, m_.nobs))),
                  0.0);
  mu0_ = params.mu0;
  rho_ = params.rho;
  base_ = model.base;
  sizes_ = model_sizes(model);
  starting_scales(params.sigmaCom, params.rho, &scale_[0], &scale_[1]);
}

// Scores a state: recomputes the flagged blocks into the given copies and
// writes the log-likelihood and log-posterior into element dst.  The
// projections and the linear predictor have one copy each, written in place
// by a proposal and recomputed from the restored parameters when it is
// rejected (the same computation on the same values, so the same bits);
// everything else is double-buffered.
void Chain::evaluate(int cB, int cBW, double mu0, double s0, double s1, unsigned recompute,
                     int dst, const PreviousBasis *prev) {
  const bool doMat = recompute & kCorrelation, doFun = recompute & kCurves,
             doProj = recompute & kProjection, doBet0 = recompute & kLinear;
  // Both products in one pass over the covariates, where a correlation that
  // cannot be factored cannot leave the projections as they were.
  const bool both = doBet0 && doProj && !doMat;
  if (both)
    linear_and_projection(data_.x, bet0_, proj_, m_.nobs, m_.nvar, p0x_.get(), px_.get());
  else if (doBet0)
    cprod_obs(data_.x, bet0_, m_.nvar, m_.nobs, p0x_.get());
  if (doMat) {
    if (correlation_step(m_, pnodes_, anodes_, b2_, cmat_node_[cB], cmat_grid_[cB],
                         &logdetR_[cB], prev) != 0) {
      loglik_[dst] = -kInf;
      logpost_[dst] = -kInf;
      return;
    }
  }
  if (doFun) refresh_curves(cB, cBW);
  if (doProj && !both) projection(data_.x, proj_, m_.nobs, m_.nvar, px_.get());
  loglik_[dst] = likelihood(lik_input(cBW, mu0, s0, s1), 0,
                            terms_.empty() ? nullptr : terms_.data());
  logpost_[dst] = log_posterior(m_, loglik_[dst], b2_, rxi_[cBW], logdetR_[cB], proj_);
}

// What the likelihood reads: the data, the curves of copy cBW, the
// projections and linear predictor as they are, and the given intercept
// and scales.
LikInput Chain::lik_input(int cBW, double mu0, double s0, double s1) {
  return {m_,       base_,     data_.y,   data_.start,
          m_.nobs,  mu0,       s0,
          s1,       px_.get(), p0x_.get(),
          q_[cBW],  (options().cache_quantiles || scores_tails(base_)) ? bq_[cBW] : nullptr,
          mono_[cBW], hint_.data(), data_.cens, data_.upper, data_.weight};
}

// The curves of the current node values and base into copy cBW.
void Chain::refresh_curves(int cB, int cBW) {
  whitening_step(m_, cmat_node_[cB], omega_, rxi_[cBW], xi_[cBW]);
  whitened_curves(cB, cBW);
}

// The curves of the whitened values in copy cBW on the grid basis of copy
// cB, and their base quantiles.
void Chain::whitened_curves(int cB, int cBW) {
  build_curves(m_, scratch_.work(), cmat_grid_[cB], xi_[cBW], q_[cBW]);
  normalise_curves(m_, q_[cBW]);
  mono_[cBW] = cache_quantiles(m_, base_, q_[cBW], bq_[cBW]);
}

void Chain::set_stored(const double *const *cols) {
  for (int p = 0; p < kParamCount; p++) {
    const ParamInfo &info = kParams[p];
    if (!cols[info.output]) continue;
    const double *v = cols[info.output] + output_offset(static_cast<Param>(p), sizes_);
    double *dst = value(static_cast<Param>(p));
    if (info.form == Form::common_scale)
      starting_scales(v[0], v[1], &dst[0], &dst[1]);
    else
      std::copy(v, v + dimension(info.dim, sizes_), dst);
  }
}

void Chain::stored_terms(const double *xi, double *terms) {
  fill_grid_basis(m_, cmat_grid_[holdB], pnodes_, anodes_, b2_);
  std::copy(xi, xi + m_.nnode, xi_[holdBW]);
  whitened_curves(holdB, holdBW);
  linear_and_projection(data_.x, bet0_, proj_, m_.nobs, m_.nvar, p0x_.get(), px_.get());
  likelihood_terms(lik_input(holdBW, mu0_, scale_[0], scale_[1]), terms);
}

// The proposal equals the current state bit for bit: its scores are the
// current ones, and the current copies stay valid for it.
void Chain::reuse_current() {
  loglik_[prop] = loglik_[hold];
  logpost_[prop] = logpost_[hold];
}

int Chain::score_start() {
  hold = holdB = holdBW = 0;
  const int status =
      correlation_step(m_, pnodes_, anodes_, b2_, cmat_node_[0], cmat_grid_[0], &logdetR_[0]);
  if (status != 0) {
    projection(data_.x, proj_, m_.nobs, m_.nvar, px_.get());
    loglik_[0] = logpost_[0] = -kInf;
    return status;
  }
  evaluate(0, 0, mu0_, scale_[0], scale_[1], kCurves | kProjection | kLinear, 0);
  return 0;
}

void Chain::start(bool require_finite) {
  if (score_start() != 0)
    fail("the node correlation matrix of the starting bandwidths 'b2' cannot be factored "
         "(a negative pivot); choose other nodes or bandwidths");
  if (!(px_[m_.nobs + 1] != 0))
    fail("the starting projection 'proj' gives every observation the same projection "
         "(zero width); choose another direction or check that the covariates vary");
  if (std::isnan(logpost_[0]))
    fail("the log posterior of the starting state is not a number (loglik = %g); check "
         "'theta', 'b2', 'omega', 'proj' and 'hpar'", loglik_[0]);
  if (require_finite && !(logpost_[0] > -kInf))
    fail("the starting state has probability zero (log posterior -Inf, loglik = %g): some "
         "response lies outside every cell of its quantile function, or a scale is zero at "
         "an end of the projection, and no move could ever be accepted; start nearer the "
         "data (wider scales, rho strictly inside (0, 1))", loglik_[0]);
}

void Chain::sweep(const Tuning &t, const SweepPlan &plan, BlockProposal *block, Counts &c,
                  double scale_gain, const BlockTrial *trial) {
  for (int s = 0; s < kStepCount; s++) {
    if (m_.nvar < kSteps[s].min_nvar) continue;
    for (int i = 0; i < plan.count[s]; i++) {
      if (s == kBlockStep && trial && i % 2 == 1) {
        const int own = pivot_;
        pivot_ = trial->pivot;
        step(kBlockStep, t, trial->proposal, c, scale_gain);
        pivot_ = own;
      } else if (s == kDirectionStep && dfit_ && i % 2 == 1) {
        direction_fit_move(c);
      } else {
        step(static_cast<Step>(s), t, block, c, scale_gain);
      }
      if (s == kDirectionStep && has_half_space()) to_half_space();
    }
  }
}

void Chain::step(Step s, const Tuning &t, BlockProposal *block, Counts &c, double scale_gain) {
  switch (s) {
    case kNodeStep:
      node_move(t, c);
      break;
    case kBandwidthStep:
      bandwidth_move(0, t, c);
      bandwidth_move(1, t, c);
      break;
    case kProjectionStep:
      projection_move(t, c);
      break;
    case kDirectionStep:
      direction_move(t, c);
      break;
    case kRhoStep:
      correlation_move(t, c);
      break;
    case kBaseStep:
      base_move(t, c);
      break;
    case kTailStep:
      tail_move(t, c);
      break;
    case kBlockStep:
      if (block) block_move(*block, c, scale_gain);
      break;
    case kNutsStep:
      if (nuts_) nuts_move(c);
      break;
    case kStepCount:
      break;
  }
}

void Chain::block_state(double *phi) const { pivot_state(pivot_, phi); }

int Chain::pivot_grid_index(bool upper) const {
  int g = static_cast<int>(std::floor(kPivotLevel * (m_.ngrid - 1) + 0.5));
  g = std::max(1, std::min(g, m_.ngrid - 2));
  return upper ? m_.ngrid - 1 - g : g;
}

// The shift of the intercept from mu0 to the plane at grid level g, for
// the curves in copy cBW and the current scales; *d_over_w receives D / w,
// the shift of the coefficients per unit of the direction.
double Chain::plane_shift(int g, int cBW, double *d_over_w) const {
  const double *bq = bq_[cBW];
  const double b0 = scale_[0] * bq[2 * g], b1 = scale_[1] * bq[2 * g + 1];
  const double centre = px_[m_.nobs], width = px_[m_.nobs + 1];
  const double d = b1 - b0;
  *d_over_w = d / width;
  return 0.5 * (b0 + b1) - centre * *d_over_w;
}

double *Chain::value(Param p) {
  return const_cast<double *>(static_cast<const Chain *>(this)->value(p));
}

const double *Chain::value(Param p) const {
  switch (p) {
    case kB2Param: return b2_;
    case kOmegaParam: return omega_;
    case kProjParam: return proj_;
    case kMu0Param: return &mu0_;
    case kBetaParam: return bet0_;
    case kScaleParam: return scale_;
    case kTailParam: return base_.lam;
    case kParamCount: break;
  }
  return nullptr;
}

void Chain::pivot_state(int g, double *phi) const {
  int i = 0;
  for (int p = 0; p < kParamCount; p++) {
    const ParamInfo &info = kParams[p];
    const double *v = value(static_cast<Param>(p));
    for (int k = 0, n = dimension(info.block, sizes_); k < n; k++)
      phi[i++] = to_unconstrained(info.transform, v[k]);
  }
  if (g >= 0) {
    double dw = 0;
    phi[block_offset(kMu0Param, sizes_)] += plane_shift(g, holdBW, &dw);
    double *beta = phi + block_offset(kBetaParam, sizes_);
    for (int k = 0; k < m_.nvar; k++) beta[k] += proj_[k] * dw;
  }
}

void Chain::set_block_state(const double *phi) {
  int i = 0;
  for (int p = 0; p < kParamCount; p++) {
    const ParamInfo &info = kParams[p];
    double *v = value(static_cast<Param>(p));
    for (int k = 0, n = dimension(info.block, sizes_); k < n; k++)
      v[k] = from_unconstrained(info.transform, phi[i++]);
  }
}

// The block's share of the priors (those the log posterior of the
// likelihood's state leaves out): the Cauchy priors of the intercept and
// coefficients, the gamma priors of the squared scales with the Jacobian of
// the log scales (d sigma^2 / d log sigma = 2 sigma^2), and the prior of
// the tail weights.
double Chain::block_prior() const {
  double lp = 0;
  for (int p = 0; p < kParamCount; p++) {
    const ParamInfo &info = kParams[p];
    const int n = dimension(info.block, sizes_);
    if (n == 0) continue;
    const double *v = value(static_cast<Param>(p));
    switch (info.prior) {
      case Prior::intercept:
        lp += coef_prior(v[0], m_.muBase);
        break;
      case Prior::coefficients:
        for (int k = 0; k < n; k++) lp += coef_prior(v[k], m_.betBase[k]);
        break;
      case Prior::scales:
        for (int k = 0; k < n; k++) lp += scale_prior(v[k]) + 2 * std::log(v[k]);
        break;
      case Prior::tails:
        lp += tail_weight_prior(m_.base, v);
        break;
      case Prior::bandwidth:
      case Prior::nodes:
      case Prior::direction:
        break;  // terms of the log posterior
    }
  }
  return lp;
}

// One step of the adaptive block proposal on all its parameters at once.
// Proposals are made in the log scales; the curves, projection and linear
// predictor are recomputed for the proposal, the node correlation and grid
// basis are not (the bandwidths do not move here).  With a pivot level the
// proposal's curves come first, since the intercept and coefficients follow
// from the plane through them.
void Chain::block_move(BlockProposal &b, Counts &c, double scale_gain) {
  const size_t d = static_cast<size_t>(b.dim());
  if (phi_.size() != d) {
    phi_.assign(d, 0.0);
    phi_new_.assign(d, 0.0);
  }
  std::vector<double> &phi = phi_, &phi_new = phi_new_;
  block_state(phi.data());
  const double prior_old = block_prior();
  const double sigma_hold[2] = {scale_[0], scale_[1]};  // exact, unlike exp(log(sigma))
  const double mu0_hold = mu0_;
  if (pivot_ >= 0)
    for (int k = 0; k < m_.nvar; k++) bet0_hold_[k] = bet0_[k];
  b.propose(phi.data(), phi_new.data());
  propBW = 1 - holdBW;
  prop = 1 - hold;
  set_block_state(phi_new.data());
  const bool scales_ok = std::isfinite(scale_[0]) && std::isfinite(scale_[1]) && scale_[0] > 0 &&
                        scale_[1] > 0;
  double prior_new = -kInf;
  if (scales_ok && pivot_ >= 0) {
    if (!has_tail_weights(base_) || tail_weight_prior(m_.base, base_.lam) > -kInf) {
      refresh_curves(holdB, propBW);
      double dw = 0;
      mu0_ = mu0_ - plane_shift(pivot_, propBW, &dw);
      for (int k = 0; k < m_.nvar; k++) bet0_[k] = bet0_[k] - proj_[k] * dw;
      prior_new = block_prior();
    }
  } else if (scales_ok) {
    prior_new = block_prior();
  }
  double delta = -kInf;
  if (prior_new > -kInf) {
    evaluate(holdB, propBW, mu0_, scale_[0], scale_[1], (pivot_ < 0 ? kCurves : kReuse) | kLinear,
             prop);
    delta = logpost_[prop] + prior_new - logpost_[hold] - prior_old;
  }
  c.attempts[kBlockMove] += 1;
  const bool accepted = accept(delta);
  if (accepted) {
    c.accepted[kBlockMove] += 1;
    hold = 1 - hold;
    holdBW = 1 - holdBW;
  } else {
    set_block_state(phi.data());
    scale_[0] = sigma_hold[0];
    scale_[1] = sigma_hold[1];
    mu0_ = mu0_hold;
    if (pivot_ >= 0)
      for (int k = 0; k < m_.nvar; k++) bet0_[k] = bet0_hold_[k];
    cprod_obs(data_.x, bet0_, m_.nvar, m_.nobs, p0x_.get());
  }
  if (scale_gain > 0) b.adapt_scale(accepted, scale_gain);
}

bool Chain::set_half_space(const double *ref) {
  const int nn = m_.nnode;
  std::vector<int> partner(nn, -1);
  for (int j = 0; j < nn; j++)
    for (int k = 0; k < nn; k++)
      if (same_bits(pnodes_[j], pnodes_[k]) && std::fabs(anodes_[k] - (1 - anodes_[j])) < 1e-12)
        partner[j] = k;
  partner_.clear();
  ref_.clear();
  for (int j = 0; j < nn; j++)
    if (partner[j] < 0) return false;
  partner_ = partner;
  ref_.assign(ref, ref + m_.nvar);
  omega_scratch_.assign(nn, 0.0);
  return true;
}

bool Chain::mirror() {
  const double sigma_hold[2] = {scale_[0], scale_[1]};
  for (int k = 0; k < m_.nvar; k++) proj_[k] = -proj_[k];
  std::swap(scale_[0], scale_[1]);
  for (int j = 0; j < m_.nnode; j++) omega_scratch_[j] = omega_[partner_[j]];
  for (int j = 0; j < m_.nnode; j++) std::swap(omega_[j], omega_scratch_[j]);
  propBW = 1 - holdBW;
  prop = 1 - hold;
  evaluate(holdB, propBW, mu0_, scale_[0], scale_[1], kCurves | kProjection, prop);
  if (logpost_[prop] > -kInf) {
    hold = prop;
    holdBW = propBW;
    return true;
  }
  for (int k = 0; k < m_.nvar; k++) proj_[k] = -proj_[k];
  for (int j = 0; j < m_.nnode; j++) omega_[j] = omega_scratch_[j];
  scale_[0] = sigma_hold[0];
  scale_[1] = sigma_hold[1];
  projection(data_.x, proj_, m_.nobs, m_.nvar, px_.get());
  return false;
}

void Chain::to_half_space() {
  double dot = 0;
  for (int k = 0; k < m_.nvar; k++) dot = dot + proj_[k] * ref_[k];
  if (dot < 0) mirror();
}

SweepState Chain::state() const {
  SweepState s;
  for (int p = 0; p < kParamCount; p++) s.param[p] = value(static_cast<Param>(p));
  s.xi = xi_[holdBW];
  s.centre = px_[m_.nobs];
  s.width = px_[m_.nobs + 1];
  s.loglik = loglik_[hold];
  s.logpost = logpost_[hold];
  s.logdetR = logdetR_[holdB];
  return s;
}

void Chain::node_move(const Tuning &t, Counts &c) {
  const int j = static_cast<int>(std::floor(Rf_runif(0, m_.nnode)));
  propBW = 1 - holdBW;
  prop = 1 - hold;
  const double omega_hold = omega_[j];
  omega_[j] = omega_hold + t.scale[kNodeMove] * Rf_rnorm(0, 1);
  const bool same = options().skip_unchanged && same_bits(omega_[j], omega_hold);
  if (same)
    reuse_current();
  else
    evaluate(holdB, propBW, mu0_, scale_[0], scale_[1], kCurves, prop);
  if (accept(logpost_[prop] - logpost_[hold])) {
    c.accepted[kNodeMove] += 1;
    if (!same) {
      hold = 1 - hold;
      holdBW = 1 - holdBW;
    }
  } else {
    omega_[j] = omega_hold;
  }
  c.attempts[kNodeMove] += 1;
}

void Chain::bandwidth_move(int which, const Tuning &t, Counts &c) {
  propB = 1 - holdB;
  propBW = 1 - holdBW;
  prop = 1 - hold;
  const double b2_hold = b2_[which];
  const Move move = which == 0 ? kB2pMove : kB2aMove;
  const double u = Rf_rnorm(0, t.scale[move]);
  b2_[which] = std::exp(u) * b2_[which];
  const bool same = options().skip_unchanged && same_bits(b2_[which], b2_hold);
  // The current state's basis, for the entries this move leaves unchanged.
  double b2_current[2] = {b2_[0], b2_[1]};
  b2_current[which] = b2_hold;
  const PreviousBasis current{b2_current, cmat_node_[holdB], cmat_grid_[holdB]};
  if (same)
    reuse_current();
  else
    evaluate(propB, propBW, mu0_, scale_[0], scale_[1], kCorrelation | kCurves, prop,
             options().skip_unchanged ? &current : nullptr);
  if (accept(logpost_[prop] - logpost_[hold] + u)) {
    c.accepted[move] += 1;
    if (!same) {
      hold = 1 - hold;
      holdBW = 1 - holdBW;
      holdB = 1 - holdB;
    }
  } else {
    b2_[which] = b2_hold;
  }
  c.attempts[move] += 1;
}

void Chain::projection_move(const Tuning &t, Counts &c) {
  c.attempts[kProjMove] += 1;
  prop = 1 - hold;
  bool same = options().skip_unchanged;
  for (int k = 0; k < m_.nvar; k++) {
    proj_hold_[k] = proj_[k];
    const double z = Rf_rnorm(0, 1);
    const double w = Rf_rbeta(0.5, 1);
    proj_[k] = proj_hold_[k] + t.scale[kProjMove] * z * w;
    same = same && same_bits(proj_[k], proj_hold_[k]);
  }
  if (same)
    reuse_current();
  else
    evaluate(holdB, holdBW, mu0_, scale_[0], scale_[1], kProjection, prop);
  if (accept(logpost_[prop] - logpost_[hold])) {
    c.accepted[kProjMove] += 1;
    if (!same) hold = 1 - hold;
  } else {
    for (int k = 0; k < m_.nvar; k++) proj_[k] = proj_hold_[k];
    if (!same) projection(data_.x, proj_, m_.nobs, m_.nvar, px_.get());
  }
}

// A random-walk step of the projection direction on the unit sphere: an
// isotropic normal step of its scale from the current unit vector,
// projected back onto the sphere.  The proposal is symmetric (its density
// depends on the angle between the two directions only) and the prior is
// uniform on the sphere, so the likelihood ratio decides.
void Chain::direction_move(const Tuning &t, Counts &c) {
  c.attempts[kDirectionMove] += 1;
  double norm = 0;
  for (int k = 0; k < m_.nvar; k++) {
    proj_hold_[k] = proj_[k];
    proj_[k] = proj_hold_[k] + t.scale[kDirectionMove] * Rf_rnorm(0, 1);
    norm += proj_[k] * proj_[k];
  }
  norm = std::sqrt(norm);
  const bool ok = norm > 0 && std::isfinite(norm);
  if (ok)
    for (int k = 0; k < m_.nvar; k++) proj_[k] /= norm;
  direction_outcome(kDirectionMove, ok, nullptr, c);
}

// An independence step of the direction: a draw from the burn-in's fit,
// accepted by the posterior ratio times the ratio of the fit's densities
// at the current and the drawn direction.  With a half-space a draw on
// the other side is rejected, so the move leaves the posterior restricted
// to the half-space invariant.
void Chain::direction_fit_move(Counts &c) {
  c.attempts[kDirectionFitMove] += 1;
  for (int k = 0; k < m_.nvar; k++) proj_hold_[k] = proj_[k];
  dfit_->draw(proj_);
  double dot = 0;
  if (has_half_space())
    for (int k = 0; k < m_.nvar; k++) dot = dot + proj_[k] * ref_[k];
  direction_outcome(kDirectionFitMove, dot >= 0, dfit_, c);
}

// Scores the proposed direction in proj_ (the current one in proj_hold_)
// and accepts or rejects it; a proposal that is not ok is rejected
// unscored.  With a fit, its densities enter the ratio.  With the spreads
// carried (set_carry_spreads), the scales follow the direction, so that
// the spread line over the current projection keeps its values where the
// proposal's projection has its ends:
//   sigma_j' = sigma0 (1/2 - r_j) + sigma1 (1/2 + r_j),
//   r_j = (c' -+ w'/2 - c) / w,
// c, w and c', w' the centre and width of the two projections.  The map
// back from the proposal is its inverse, its Jacobian w' / w; the ratio
// also has the scales' priors (on sigma: the gamma density of sigma^2
// times sigma).  A proposal with a scale that is not positive is rejected.
void Chain::direction_outcome(Move move, bool ok, const DirectionFit *fit, Counts &c) {
  prop = 1 - hold;
  double delta = -kInf;
  double s[2] = {scale_[0], scale_[1]};
  if (ok && carry_spreads_) {
    const double centre = px_[m_.nobs], width = px_[m_.nobs + 1];
    projection(data_.x, proj_, m_.nobs, m_.nvar, px_.get());
    const double centre_new = px_[m_.nobs], width_new = px_[m_.nobs + 1];
    for (int j = 0; j < 2; j++) {
      const double r = (centre_new + (j == 0 ? -0.5 : 0.5) * width_new - centre) / width;
      s[j] = scale_[0] * (0.5 - r) + scale_[1] * (0.5 + r);
    }
    if (s[0] > 0 && s[1] > 0 && std::isfinite(s[0]) && std::isfinite(s[1])) {
      evaluate(holdB, holdBW, mu0_, s[0], s[1], kReuse, prop);
      delta = logpost_[prop] - logpost_[hold] + std::log(width_new / width);
      for (int j = 0; j < 2; j++)
        delta += scale_prior(s[j]) + std::log(s[j]) - scale_prior(scale_[j]) -
                 std::log(scale_[j]);
    }
  } else if (ok) {
    evaluate(holdB, holdBW, mu0_, scale_[0], scale_[1], kProjection, prop);
    delta = logpost_[prop] - logpost_[hold];
  }
  if (fit && delta > -kInf) delta += fit->log_density(proj_hold_.get()) - fit->log_density(proj_);
  if (accept(delta)) {
    c.accepted[move] += 1;
    hold = 1 - hold;
    scale_[0] = s[0];
    scale_[1] = s[1];
  } else {
    for (int k = 0; k < m_.nvar; k++) proj_[k] = proj_hold_[k];
    if (ok) projection(data_.x, proj_, m_.nobs, m_.nvar, px_.get());
  }
}

// The correlation parameter feeds only its own prior ratio: the state the
// likelihood sees is unchanged, so its scores are the current ones.
void Chain::correlation_move(const Tuning &t, Counts &c) {
  c.attempts[kRhoMove] += 1;
  prop = 1 - hold;
  const double rho_hold = rho_;
  rho_ = fold(rho_ + Rf_rnorm(0, t.scale[kRhoMove]));
  const double d = Rf_dbeta(rho_, m_.nuS, m_.nuS, 1) - Rf_dbeta(rho_hold, m_.nuS, m_.nuS, 1);
  if (options().skip_unchanged)
    reuse_current();
  else
    evaluate(holdB, holdBW, mu0_, scale_[0], scale_[1], kReuse, prop);
  if (accept(logpost_[prop] - logpost_[hold] + d)) {
    c.accepted[kRhoMove] += 1;
    hold = 1 - hold;
  } else {
    rho_ = rho_hold;
  }
}

// A random-walk step of one of the base's two tail weights, chosen at
// random, with their truncated normal prior: the single-site sweep's move
// of the tail weights, which otherwise only the block move changes.  The
// curves' base quantiles are recomputed for the proposal.  A base without
// tail weights has nothing to move.
void Chain::tail_move(const Tuning &t, Counts &c) {
  if (!has_tail_weights(base_)) return;
  const int j = static_cast<int>(std::floor(Rf_runif(0, 2)));
  const double prior_old = tail_weight_prior(m_.base, base_.lam);
  const double lam_hold = base_.lam[j];
  base_.lam[j] = lam_hold + t.scale[kTailMove] * Rf_rnorm(0, 1);
  const double prior_new = tail_weight_prior(m_.base, base_.lam);
  propBW = 1 - holdBW;
  prop = 1 - hold;
  double delta = -kInf;
  if (prior_new > -kInf) {
    evaluate(holdB, propBW, mu0_, scale_[0], scale_[1], kCurves, prop);
    delta = logpost_[prop] + prior_new - logpost_[hold] - prior_old;
  }
  c.attempts[kTailMove] += 1;
  if (accept(delta)) {
    c.accepted[kTailMove] += 1;
    hold = 1 - hold;
    holdBW = 1 - holdBW;
  } else {
    base_.lam[j] = lam_hold;
  }
}

double Chain::coef_prior(double v, double centre) const {
  return Rf_dt(3 * (v - centre) / m_.sigmaBase, 1, 1);
}

double Chain::scale_prior(double s) const {
  return Rf_dgamma(s * s, m_.nuS, m_.sigmaBaseSq / m_.nuS, 1);
}

void Chain::base_move(const Tuning &t, Counts &c) {
  const int move = static_cast<int>(std::floor(Rf_runif(0, 3)));
  double u = 0;
  const double mu0_hold = mu0_;
  const double sigma_hold[2] = {scale_[0], scale_[1]};
  bool same = options().skip_unchanged;
  if (move == 0) {
    mu0_ = mu0_ + Rf_rnorm(0, t.scale[kMu0Move]);
    u = coef_prior(mu0_, m_.muBase) - coef_prior(mu0_hold, m_.muBase);
    same = same && same_bits(mu0_, mu0_hold);
  } else if (move == 1) {
    for (int k = 0; k < m_.nvar; k++) {
      bet0_hold_[k] = bet0_[k];
      const double z = Rf_rnorm(0, 1);
      const double w = Rf_rbeta(1, 2);
      bet0_[k] = bet0_hold_[k] + t.scale[kBetaMove] * z * w;
      u += coef_prior(bet0_[k], m_.betBase[k]) - coef_prior(bet0_hold_[k], m_.betBase[k]);
      same = same && same_bits(bet0_[k], bet0_hold_[k]);
    }
  } else {
    scale_[0] = scale_[0] * std::exp(Rf_rnorm(0, t.scale[kSigmaMove]));
    scale_[1] = scale_[1] * std::exp(Rf_rnorm(0, t.scale[kSigmaMove]));
    u = scale_prior(scale_[0]);
    u = u + 2 * std::log(scale_[0]);
    u = u - scale_prior(sigma_hold[0]);
    u = u - 2 * std::log(sigma_hold[0]);
    u = u + scale_prior(scale_[1]);
    u = u + 2 * std::log(scale_[1]);
    u = u - scale_prior(sigma_hold[1]);
    u = u - 2 * std::log(sigma_hold[1]);
    same = same && same_bits(scale_[0], sigma_hold[0]) && same_bits(scale_[1], sigma_hold[1]);
  }
  prop = 1 - hold;
  c.attempts[kMu0Move + move] += 1;
  if (same)
    reuse_current();
  else
    evaluate(holdB, holdBW, mu0_, scale_[0], scale_[1], (move == 1 ? kLinear : kReuse), prop);
  if (accept(logpost_[prop] - logpost_[hold] + u)) {
    c.accepted[kMu0Move + move] += 1;
    if (!same) hold = prop;
  } else if (move == 0) {
    mu0_ = mu0_hold;
  } else if (move == 1) {
    for (int k = 0; k < m_.nvar; k++) bet0_[k] = bet0_hold_[k];
    if (!same) cprod_obs(data_.x, bet0_, m_.nvar, m_.nobs, p0x_.get());
  } else {
    scale_[0] = sigma_hold[0];
    scale_[1] = sigma_hold[1];
  }
}

}  // namespace mirvo_core
