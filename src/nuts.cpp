#include "nuts.h"

#include <R.h>
#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace mirvo_core {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Computes log(exp(a) + exp(b)) without overflow by factoring out the larger term: a = b = 0 gives
// log 2, about 0.693. The early returns keep two minus infinities from producing a NaN difference.
double log_sum_exp(double a, double b) {
  if (a == -kInf) return b;
  if (b == -kInf) return a;
  const double m = std::max(a, b);
  return m + std::log1p(std::exp(-std::fabs(a - b)));
}

// H = -log density + kinetic energy, +Inf where it is not a number.
double energy(double logp, double kinetic) {
  const double h = -logp + kinetic;
  return std::isnan(h) ? kInf : h;
}

}  // namespace

// Lower Cholesky factor of a d x d row-major matrix; false when a pivot is
// not positive (chol is then garbage).
bool lower_factor(const std::vector<double> &a, int d, std::vector<double> &chol) {
  chol.assign(static_cast<size_t>(d) * d, 0.0);
  for (int i = 0; i < d; i++)
    for (int j = 0; j <= i; j++) {
      double s = a[static_cast<size_t>(i) * d + j];
      for (int k = 0; k < j; k++) s -= chol[i * d + k] * chol[j * d + k];
      if (i == j) {
        // Written as a negation so that a NaN pivot is rejected too.
        if (!(s > 0) || !std::isfinite(s)) return false;
        chol[i * d + i] = std::sqrt(s);
      } else {
        chol[i * d + j] = s / chol[j * d + j];
      }
    }
  return true;
}


Nuts::Nuts(NutsTarget &target, const NutsSettings &settings)
    : target_(target), settings_(settings), d_(target.dim()) {
  const size_t d = static_cast<size_t>(d_);
  for (State *s : {&cur_, &fwd_, &bck_, &sample_new_}) {
    s->q.assign(d, 0.0);
    s->p.assign(d, 0.0);
    s->grad.assign(d, 0.0);
  }
  for (std::vector<double> *v : {&rho_, &rho_new_, &psharp_fwd_, &psharp_bck_, &p_fwd_, &p_bck_,
                                 &psharp_new_beg_, &psharp_new_end_, &p_new_beg_, &p_new_end_,
                                 &ext_, &z_})
    v->assign(d, 0.0);
  // One scratch level per depth. Transitions build subtrees of depth at most max_depth - 1, so
  // this size covers every index.
  levels_.resize(static_cast<size_t>(std::max(settings_.max_depth, 1)));
  for (Level &l : levels_) {
    l.sample.q.assign(d, 0.0);
    l.sample.p.assign(d, 0.0);
    l.sample.grad.assign(d, 0.0);
    for (std::vector<double> *v : {&l.rho_init, &l.rho_final, &l.psharp_init_end,
                                   &l.psharp_final_beg, &l.p_init_end, &l.p_final_beg})
      v->assign(d, 0.0);
  }
  std::vector<double> identity(d * d, 0.0);
  for (size_t i = 0; i < d; i++) identity[i * d + i] = 1;
  set_inverse_metric(identity);
}

// Fills the density and gradient that the next leapfrog step starts from, so call it again
// whenever the target itself changes.
double Nuts::set_position(const double *x) {
  std::copy(x, x + d_, cur_.q.begin());
  cur_.logp = target_.log_density(cur_.q.data(), cur_.grad.data());
  return cur_.logp;
}

// Factors into a local first, so a matrix that is refused leaves the previous metric in force. The
// factorization reads the lower triangle only, while the products use full rows, so cov must be
// symmetric.
bool Nuts::set_inverse_metric(const std::vector<double> &cov) {
  if (static_cast<int>(cov.size()) != d_ * d_) return false;
  std::vector<double> chol;
  if (!lower_factor(cov, d_, chol)) return false;
  cov_ = cov;
  chol_ = chol;
  return true;
}

// Multiplies by the inverse metric, turning a momentum into the velocity that moves the position
// and that the turning test compares.
void Nuts::sharp(const double *p, double *out) const {
  for (int i = 0; i < d_; i++) {
    const double *row = cov_.data() + static_cast<size_t>(i) * d_;
    double s = 0;
    for (int j = 0; j < d_; j++) s += row[j] * p[j];
    out[i] = s;
  }
}

double Nuts::kinetic(const double *p) const {
  double s = 0;
  for (int i = 0; i < d_; i++) {
    const double *row = cov_.data() + static_cast<size_t>(i) * d_;
    double t = 0;
    for (int j = 0; j < d_; j++) t += row[j] * p[j];
    s += p[i] * t;
  }
  return 0.5 * s;
}

// p = L^-T z with M^-1 = L L', so that p ~ N(0, M).
void Nuts::draw_momentum(double *p) {
  for (int i = 0; i < d_; i++) z_[i] = norm_rand();
  // Back substitution on L', last coordinate first, because p[i] needs the later entries already
  // solved. In one dimension a variance of 4 gives L = 2 and p = z / 2.
  for (int i = d_ - 1; i >= 0; i--) {
    double s = z_[i];
    for (int k = i + 1; k < d_; k++) s -= chol_[static_cast<size_t>(k) * d_ + i] * p[k];
    p[i] = s / chol_[static_cast<size_t>(i) * d_ + i];
  }
}

// Half step of momentum, full step of position, half step of momentum. On entry grad must belong
// to q; on return it belongs to the new q, so consecutive steps cost one density evaluation each.
// A negative eps runs backward in time. z_ is overwritten as scratch.
double Nuts::leapfrog(double eps, double *q, double *p, double *grad) {
  const double half = 0.5 * eps;
  for (int i = 0; i < d_; i++) p[i] += half * grad[i];
  sharp(p, z_.data());
  for (int i = 0; i < d_; i++) q[i] += eps * z_[i];
  const double logp = target_.log_density(q, grad);
  // Where the density is zero the gradient is not used and the momentum stays half updated;
  // callers give such a point infinite energy.
  if (logp > -kInf)
    for (int i = 0; i < d_; i++) p[i] += half * grad[i];
  return logp;
}

void Nuts::copy_point(const State &from, State &to) const {
  std::copy(from.q.begin(), from.q.end(), to.q.begin());
  std::copy(from.p.begin(), from.p.end(), to.p.begin());
  std::copy(from.grad.begin(), from.grad.end(), to.grad.begin());
  to.logp = from.logp;
}

// True while the velocities at both ends still point along the summed momentum rho. The strict
// comparisons make a zero or NaN product count as turned.
bool Nuts::no_u_turn(const double *psharp_a, const double *psharp_b, const double *rho) const {
  double a = 0, b = 0;
  for (int i = 0; i < d_; i++) {
    a += psharp_a[i] * rho[i];
    b += psharp_b[i] * rho[i];
  }
  return a > 0 && b > 0;
}

// Builds a subtree of 2^depth leapfrog steps from the edge z (moved to the
// subtree's far end) in the direction of step_: its draw into sample, the
// sum of its momenta added to rho, its end momenta and their sharps, and its
// log weight added to log_weight.  False when it diverged or turned back
// within (the caller then drops it).
bool Nuts::build_tree(int depth, State &z, State &sample, double *rho, double *psharp_beg,
                      double *psharp_end, double *p_beg, double *p_end, double &log_weight) {
  if (depth == 0) {
    z.logp = leapfrog(step_, z.q.data(), z.p.data(), z.grad.data());
    leapfrogs_++;
    const double h = z.logp > -kInf ? energy(z.logp, kinetic(z.p.data())) : kInf;
    // Energies are compared with the trajectory's start, not the previous step, so slowly
    // accumulated error also counts.
    if (h - h0_ > settings_.max_energy_error) divergent_ = true;
    const double lw = h0_ - h;
    log_weight = log_sum_exp(log_weight, lw);
    // Adds min(1, exp(H0 - H)): an energy 0.7 above the start contributes about 0.50, a lower one
    // exactly 1.
    sum_accept_ += lw > 0 ? 1 : std::exp(lw);
    copy_point(z, sample);
    sharp(z.p.data(), psharp_beg);
    std::copy(psharp_beg, psharp_beg + d_, psharp_end);
    std::copy(z.p.begin(), z.p.end(), p_beg);
    std::copy(z.p.begin(), z.p.end(), p_end);
    for (int i = 0; i < d_; i++) rho[i] += z.p[i];
    return !divergent_;
  }
  // Both halves recurse into the lower levels one after the other, so what must survive the second
  // call is kept in this depth's own level.
  Level &l = levels_[depth];
  std::fill(l.rho_init.begin(), l.rho_init.end(), 0.0);
  double lw_init = -kInf;
  // The first half leaves z at its far end, which is where the second half carries on.
  if (!build_tree(depth - 1, z, sample, l.rho_init.data(), psharp_beg, l.psharp_init_end.data(),
                  p_beg, l.p_init_end.data(), lw_init))
    return false;
  std::fill(l.rho_final.begin(), l.rho_final.end(), 0.0);
  double lw_final = -kInf;
  if (!build_tree(depth - 1, z, l.sample, l.rho_final.data(), l.psharp_final_beg.data(),
                  psharp_end, l.p_final_beg.data(), p_end, lw_final))
    return false;
  // The two halves' draws, in proportion to their weights.
  const double lw_sub = log_sum_exp(lw_init, lw_final);
  log_weight = log_sum_exp(log_weight, lw_sub);
  // Log weights of 0 for the first half and log 3 for the second pick the second draw with
  // probability 3/4.
  if (unif_rand() < std::exp(lw_final - lw_sub)) copy_point(l.sample, sample);
  // Each half with the first point of the other, then the whole.
  for (int i = 0; i < d_; i++) ext_[i] = l.rho_init[i] + l.p_final_beg[i];
  // These two checks span the seam between the halves and can catch a turn that the ends of the
  // whole subtree miss.
  bool go_on = no_u_turn(psharp_beg, l.psharp_final_beg.data(), ext_.data());
  for (int i = 0; i < d_; i++) ext_[i] = l.rho_final[i] + l.p_init_end[i];
  go_on = go_on && no_u_turn(l.psharp_init_end.data(), psharp_end, ext_.data());
  for (int i = 0; i < d_; i++) l.rho_init[i] += l.rho_final[i];
  go_on = go_on && no_u_turn(psharp_beg, psharp_end, l.rho_init.data());
  for (int i = 0; i < d_; i++) rho[i] += l.rho_init[i];
  return go_on;
}

NutsStats Nuts::transition() {
  NutsStats st;
  st.step_size = eps_;
  draw_momentum(cur_.p.data());
  h0_ = energy(cur_.logp, kinetic(cur_.p.data()));
  if (!std::isfinite(h0_)) {
    // no trajectory from a point outside the support
    st.divergent = true;
    st.log_density = cur_.logp;
    st.energy = h0_;
    return st;
  }
  // Both edges start at the current point, and only the edge chosen in a doubling moves, so the
  // trajectory stays contiguous.
  copy_point(cur_, fwd_);
  copy_point(cur_, bck_);
  sharp(cur_.p.data(), psharp_fwd_.data());
  psharp_bck_ = psharp_fwd_;
  p_fwd_ = cur_.p;
  p_bck_ = cur_.p;
  rho_ = cur_.p;
  double log_weight = 0;  // the starting point's, exp(H0 - H0)
  leapfrogs_ = 0;
  sum_accept_ = 0;
  divergent_ = false;
  int depth = 0;
  // A doubling at depth k adds 2^k steps, so three completed doublings make 1 + 2 + 4 = 7
  // leapfrogs.
  while (depth < settings_.max_depth) {
    std::fill(rho_new_.begin(), rho_new_.end(), 0.0);
    double lw_new = -kInf;
    const bool forward = unif_rand() > 0.5;
    step_ = forward ? eps_ : -eps_;
    // A failed subtree is dropped whole: its draw and weight are not merged and the depth is not
    // raised, though its leapfrogs still count in the acceptance statistic.
    if (!build_tree(depth, forward ? fwd_ : bck_, sample_new_, rho_new_.data(),
                    psharp_new_beg_.data(), psharp_new_end_.data(), p_new_beg_.data(),
                    p_new_end_.data(), lw_new))
      break;
    depth++;
    // The new half replaces the draw with probability min(1, w_new / w_old).
    if (lw_new > log_weight || unif_rand() < std::exp(lw_new - log_weight))
      copy_point(sample_new_, cur_);
    log_weight = log_sum_exp(log_weight, lw_new);
    // The old tree's end next to the new half (inner) and its far end.
    std::vector<double> &psharp_inner = forward ? psharp_fwd_ : psharp_bck_;
    const std::vector<double> &psharp_outer = forward ? psharp_bck_ : psharp_fwd_;
    std::vector<double> &p_inner = forward ? p_fwd_ : p_bck_;
    for (int i = 0; i < d_; i++) ext_[i] = rho_[i] + p_new_beg_[i];
    bool go_on = no_u_turn(psharp_outer.data(), psharp_new_beg_.data(), ext_.data());
    for (int i = 0; i < d_; i++) ext_[i] = rho_new_[i] + p_inner[i];
    go_on = go_on && no_u_turn(psharp_inner.data(), psharp_new_end_.data(), ext_.data());
    for (int i = 0; i < d_; i++) rho_[i] += rho_new_[i];
    go_on = go_on && no_u_turn(psharp_outer.data(), psharp_new_end_.data(), rho_.data());
    // The new far end becomes the edge on the side that grew. This must follow the tests above,
    // which need the old end through the same reference.
    psharp_inner = psharp_new_end_;
    p_inner = p_new_end_;
    if (!go_on) break;
  }
  st.depth = depth;
  st.leapfrogs = leapfrogs_;
  st.divergent = divergent_;
  st.accept_stat = leapfrogs_ > 0 ? sum_accept_ / leapfrogs_ : 0;
  st.log_density = cur_.logp;
  // The momentum was copied along with the chosen point, so this is the energy of the draw, not of
  // the start.
  st.energy = energy(cur_.logp, kinetic(cur_.p.data()));
  return st;
}

// Doubles or halves the step until the acceptance of a single leapfrog crosses 0.8, drawing a new
// momentum on each try. It works in fwd_, leaving the current position untouched.
double Nuts::find_step_size() {
  const double log_target = std::log(0.8);
  int direction = 0;
  for (int it = 0; it < 100; it++) {
    copy_point(cur_, fwd_);
    draw_momentum(fwd_.p.data());
    const double h0 = energy(cur_.logp, kinetic(fwd_.p.data()));
    const double logp = leapfrog(eps_, fwd_.q.data(), fwd_.p.data(), fwd_.grad.data());
    const double h = logp > -kInf ? energy(logp, kinetic(fwd_.p.data())) : kInf;
    const double delta = h0 - h;
    if (direction == 0) {
      // The first try fixes the direction for the whole search: an energy error of -0.05 exceeds
      // log 0.8, about -0.22, so the step keeps doubling until a try falls short.
      direction = delta > log_target ? 1 : -1;
    } else if ((direction == 1 && !(delta > log_target)) ||
               (direction == -1 && !(delta < log_target))) {
      break;
    }
    const double next = direction == 1 ? 2 * eps_ : 0.5 * eps_;
    if (!(next > 1e-12 && next < 1e7)) break;
    eps_ = next;
  }
  return eps_;
}

bool curvature(NutsTarget &target, const double *x, const double *h, std::vector<double> &out) {
  const int d = target.dim();
  const size_t dd = static_cast<size_t>(d);
  std::vector<double> y(x, x + d), up(dd), down(dd), c(dd * dd);
  for (int j = 0; j < d; j++) {
    y[j] = x[j] + h[j];
    const bool in_up = target.log_density(y.data(), up.data()) > -kInf;
    y[j] = x[j] - h[j];
    const bool in_down = target.log_density(y.data(), down.data()) > -kInf;
    y[j] = x[j];
    if (!in_up || !in_down) return false;
    for (int i = 0; i < d; i++) {
      c[i * dd + j] = -(up[i] - down[i]) / (2 * h[j]);
      if (!std::isfinite(c[i * dd + j])) return false;
    }
  }
  out.assign(dd * dd, 0.0);
  for (int i = 0; i < d; i++)
    for (int j = 0; j < d; j++) out[i * dd + j] = 0.5 * (c[i * dd + j] + c[j * dd + i]);
  return true;
}

bool positive_definite_part(std::vector<double> &a, int d) {
  const size_t dd = static_cast<size_t>(d);
  for (int i = 0; i < d; i++)
    if (!(a[i * dd + i] > 0)) return false;
  std::vector<double> b(a.size()), chol;
  for (double keep : {1.0, 0.95, 0.9, 0.8, 0.6, 0.3, 0.0}) {
    for (int i = 0; i < d; i++)
      for (int j = 0; j < d; j++) b[i * dd + j] = i == j ? a[i * dd + j] : keep * a[i * dd + j];
    if (lower_factor(b, d, chol)) {
      a = b;
      return true;
    }
  }
  return false;
}

bool inverse_positive_definite(const std::vector<double> &a, int d, std::vector<double> &inv) {
  std::vector<double> chol;
  if (static_cast<int>(a.size()) != d * d || !lower_factor(a, d, chol)) return false;
  const size_t dd = static_cast<size_t>(d);
  std::vector<double> out(dd * dd, 0.0), z(dd);
  for (int c = 0; c < d; c++) {
    // L z = e_c, then L' x = z
    for (int i = 0; i < d; i++) {
      double s = i == c ? 1 : 0;
      for (int k = 0; k < i; k++) s -= chol[i * dd + k] * z[k];
      z[i] = s / chol[i * dd + i];
    }
    for (int i = d - 1; i >= 0; i--) {
      double s = z[i];
      for (int k = i + 1; k < d; k++) s -= chol[k * dd + i] * out[k * dd + c];
      out[i * dd + c] = s / chol[i * dd + i];
    }
  }
  for (int i = 0; i < d; i++)
    for (int j = 0; j < i; j++) out[i * dd + j] = out[j * dd + i] = 0.5 * (out[i * dd + j] + out[j * dd + i]);
  inv = out;
  return true;
}

NutsAdaptation::NutsAdaptation(int dim, int warmup, const NutsAdaptSettings &settings)
    : d_(dim), warmup_(std::max(warmup, 0)), s_(settings), init_buffer_(settings.init_buffer),
      base_window_(settings.base_window), term_buffer_(settings.term_buffer),
      moments_(dim) {
  if (warmup_ < 20) {
    // too short for windows: the step size alone
    init_buffer_ = warmup_;
    base_window_ = 0;
    term_buffer_ = 0;
  } else if (init_buffer_ + base_window_ + term_buffer_ > warmup_) {
    // Buffers that do not fit are replaced by shares of the warmup: 100 iterations split into 15,
    // 75 and 10, with a single slow window ending at iteration 89.
    init_buffer_ = static_cast<int>(0.15 * warmup_);
    term_buffer_ = static_cast<int>(0.1 * warmup_);
    base_window_ = warmup_ - (init_buffer_ + term_buffer_);
  }
  window_size_ = base_window_;
  window_end_ = init_buffer_ + base_window_ - 1;
}

// Whether the chain has reached the posterior's bulk: its log density
// (this transition's, after those of the transitions before) has not
// risen by more than the dimension over the last three transitions.
bool NutsAdaptation::arrived() const {
  return counter_ >= 3 && !(recent_[counter_ % 4] > recent_[(counter_ + 1) % 4] + d_);
}

void NutsAdaptation::restart_step(double eps) {
  // The averaging is centred on ten times the found step, which favours trying larger steps early:
  // a step of 0.1 gives a centre of 0.
  mu_ = std::log(10 * eps);
  s_bar_ = 0;
  x_bar_ = 0;
  steps_ = 0;
}

// The search evaluates from the sampler's current point, so the position must be set first.
void NutsAdaptation::start(Nuts &nuts) { restart_step(nuts.find_step_size()); }

// The inverse of the curvature at the sampler's position, as the
// windows' anchor (NutsAdaptSettings::curvature_metric); false, changing
// nothing, where it cannot be had.
bool NutsAdaptation::curvature_anchor(Nuts &nuts) {
  const size_t d = static_cast<size_t>(d_);
  const std::vector<double> x = nuts.position();
  const std::vector<double> &metric = nuts.inverse_metric();
  std::vector<double> h(d), c, cov;
  for (size_t i = 0; i < d; i++) h[i] = 0.1 * std::sqrt(metric[i * d + i]);
  if (!curvature(nuts.target(), x.data(), h.data(), c)) return false;
  for (size_t i = 0; i < d; i++)
    if (c[i * d + i] > 0) h[i] = 0.5 / std::sqrt(c[i * d + i]);
  if (!curvature(nuts.target(), x.data(), h.data(), c) || !positive_definite_part(c, d_) ||
      !inverse_positive_definite(c, d_, cov))
    return false;
  anchor_ = cov;
  anchor_log_density_ = nuts.log_density();
  return true;
}

bool NutsAdaptation::in_slow_window() const {
  return base_window_ > 0 && counter_ >= init_buffer_ && counter_ < warmup_ - term_buffer_;
}

// After the end of a slow window: the next one is twice as long, and
// stretched to the end of the slow phase when the one after it would not
// fit.
void NutsAdaptation::next_window() {
  const int last = warmup_ - term_buffer_ - 1;
  if (window_end_ == last) return;
  window_size_ *= 2;
  // With a warmup of 1000, buffers of 75 and 50 and a base window of 25, the windows end at 99,
  // 149, 249, 449 and 949; the last would have ended at 849.
  window_end_ = counter_ + window_size_;
  if (window_end_ != last && window_end_ + 2 * window_size_ >= warmup_ - term_buffer_)
    window_end_ = last;
}

// The covariance of the window's states, shrunk toward 1e-3 times the
// identity, or toward the curvature's inverse once that has been the
// metric.
std::vector<double> NutsAdaptation::window_covariance() const {
  const double n = static_cast<double>(moments_.count());
  const double k = anchor_.empty() ? 5 : d_;
  std::vector<double> cov(static_cast<size_t>(d_) * d_, 0.0);
  for (int i = 0; i < d_; i++)
    for (int j = 0; j <= i; j++) {
      double c = n > 1 ? moments_.comoment(i, j) / (n - 1) : 0;
      c = (n / (n + k)) * c;
      if (!anchor_.empty()) c += (k / (n + k)) * anchor_[i * d_ + j];
      else if (i == j) c += 1e-3 * (5 / (n + 5));
      if (i != j && !s_.dense) c = 0;
      cov[i * d_ + j] = cov[j * d_ + i] = c;
    }
  return cov;
}

std::vector<int> NutsAdaptation::window_ends() const {
  // Replays the schedule on a copy, leaving this object's counter and windows alone.
  NutsAdaptation a(*this);
  std::vector<int> ends;
  for (a.counter_ = 0; a.counter_ < a.warmup_; a.counter_++)
    if (a.in_slow_window() && a.counter_ == a.window_end_) {
      ends.push_back(a.counter_);
      a.next_window();
    }
  return ends;
}

void NutsAdaptation::learn(Nuts &nuts, const NutsStats &stats) {
  if (counter_ >= warmup_) return;
  if (s_.curvature_metric) recent_[counter_ % 4] = nuts.log_density();
  // dual averaging of the log step size
  steps_++;
  const double a = std::min(1.0, stats.accept_stat);
  const double eta = 1 / (steps_ + s_.t0);
  s_bar_ = (1 - eta) * s_bar_ + eta * (s_.target_accept - a);
  const double x = mu_ - s_bar_ * std::sqrt(static_cast<double>(steps_)) / s_.gamma;
  const double w = std::pow(static_cast<double>(steps_), -s_.kappa);
  x_bar_ = (1 - w) * x_bar_ + w * x;
  nuts.set_step_size(std::exp(x));

  bool refreshed = false;
  if (in_slow_window()) {
    moments_.observe(nuts.position().data());
    if (counter_ == window_end_) {
      next_window();
      // the curvature now if it was not taken (or could not be) in the
      // first slow window, or again if the chain was still on its way to
      // the bulk where it was (its log density has risen by more than the
      // dimension since)
      if (s_.curvature_metric && windows_ == 0 &&
          (anchor_.empty() || nuts.log_density() > anchor_log_density_ + d_))
        curvature_anchor(nuts);
      nuts.set_inverse_metric(window_covariance());
      windows_++;
      moments_.reset();
      refreshed = true;
    }
  }
  if (s_.curvature_metric && base_window_ > 0 && !tried_ && windows_ == 0 &&
      counter_ >= init_buffer_ - 1 && arrived()) {
    tried_ = true;
    refreshed = curvature_anchor(nuts) && nuts.set_inverse_metric(anchor_);
  }
  counter_++;
  if (refreshed) restart_step(nuts.find_step_size());
  if (counter_ == warmup_) nuts.set_step_size(std::exp(x_bar_));
}

}  // namespace mirvo_core
