// Hamiltonian Monte Carlo with the no-U-turn criterion, for any target
// known by its log density and gradient on R^d.
//
// A transition draws a momentum p ~ N(0, M) for the metric M (dense; its
// inverse is the covariance the adaptation learns), then builds a
// trajectory of leapfrog steps by repeated doubling, each doubling in a
// random direction, until the trajectory turns back on itself, a step
// diverges (its energy error exceeds a bound) or the tree reaches its
// largest depth.  The state is drawn from the trajectory with weights
// exp(-H): uniformly between the two halves of every subtree, and biased
// toward the newest half at the top (a new half replaces the current draw
// with probability min(1, w_new / w_old)).  The trajectory turns back when
// rho . p#_end <= 0 at either end, with rho the sum of the momenta and
// p# = M^-1 p; merged subtrees are checked as a whole and with the first
// point of the other half added to each half.
//
// The burn-in adapts the step size by dual averaging toward a mean
// acceptance statistic, and the metric in windows: a first fast window
// (step size only), slow windows doubling in length, after each of which
// the covariance of the window's states (shrunk toward a small multiple of
// the identity) becomes the metric and the step size restarts, and a last
// fast window.  Optionally the metric after the first fast window is the
// inverse of the target's curvature there, and the windows' covariances
// are shrunk toward that instead.
//
// Every random number comes from R's generator (norm_rand, unif_rand): the
// caller brackets the calls by GetRNGstate / PutRNGstate.  No module-level
// state; a sampler and its adaptation are objects.
#ifndef MIRVO_NUTS_H
#define MIRVO_NUTS_H

#include <vector>

#include "moments.h"

namespace mirvo_core {

// The target of the sampler.
class NutsTarget {
 public:
  virtual ~NutsTarget() = default;
  virtual int dim() const = 0;
  // log density at x (up to a constant), and its gradient into grad (dim
  // values).  -Inf or NaN outside the support (grad is then not read).
  virtual double log_density(const double *x, double *grad) = 0;
};

struct NutsSettings {
  int max_depth = 10;            // at most 2^max_depth leapfrog steps
  double max_energy_error = 1000;  // a step whose H - H0 exceeds this diverges
};

// What a transition did.
struct NutsStats {
  double step_size = 0;
  int depth = 0;
  int leapfrogs = 0;
  bool divergent = false;
  double accept_stat = 0;  // mean of min(1, exp(H0 - H)) over the new points
  double energy = 0;       // H of the drawn state
  double log_density = 0;  // at the drawn state
};

// Totals over transitions.
struct NutsCounts {
  long long transitions = 0, leapfrogs = 0, divergences = 0, max_depth = 0;  // at the cap
  void add(const NutsStats &st, int cap) {
    transitions++;
    leapfrogs += st.leapfrogs;
    divergences += st.divergent;
    max_depth += st.depth >= cap;
  }
};

class Nuts {
 public:
  Nuts(NutsTarget &target, const NutsSettings &settings = {});
  Nuts(const Nuts &) = delete;
  Nuts &operator=(const Nuts &) = delete;

  int dim() const { return d_; }
  int max_depth() const { return settings_.max_depth; }
  NutsTarget &target() { return target_; }

  // Moves the chain to x (evaluating the target there); returns its log
  // density.
  double set_position(const double *x);
  const std::vector<double> &position() const { return cur_.q; }
  double log_density() const { return cur_.logp; }

  // The inverse metric (the covariance of the momenta's velocities; dim x
  // dim, row-major, symmetric positive definite).  Returns false, changing
  // nothing, when it cannot be factored.
  bool set_inverse_metric(const std::vector<double> &cov);
  const std::vector<double> &inverse_metric() const { return cov_; }

  void set_step_size(double eps) { eps_ = eps; }
  double step_size() const { return eps_; }

  // One transition from the current position.
  NutsStats transition();

  // The step size heuristic: doubles or halves the step until one leapfrog
  // step from the current position with a fresh momentum crosses an
  // acceptance of 0.8.  Returns the step size it sets.
  double find_step_size();

  // One leapfrog step of size eps (negative: backward) on (q, p), with the
  // gradient grad at q; returns the log density at the new q.
  double leapfrog(double eps, double *q, double *p, double *grad);
  // The kinetic energy p' M^-1 p / 2.
  double kinetic(const double *p) const;

 private:
  struct State {
    std::vector<double> q, p, grad;
    double logp = 0;
  };
  // What a subtree reports to the one that merges it.
  struct Level {
    State sample;  // the draw of the subtree's second half
    std::vector<double> rho_init, rho_final, psharp_init_end, psharp_final_beg, p_init_end,
        p_final_beg;
  };
  bool build_tree(int depth, State &z, State &sample, double *rho, double *psharp_beg,
                  double *psharp_end, double *p_beg, double *p_end, double &log_weight);
  void sharp(const double *p, double *out) const;
  void draw_momentum(double *p);
  bool no_u_turn(const double *psharp_a, const double *psharp_b, const double *rho) const;
  void copy_point(const State &from, State &to) const;

  NutsTarget &target_;
  NutsSettings settings_;
  int d_;
  double eps_ = 1;
  std::vector<double> cov_, chol_;  // inverse metric and its lower factor
  State cur_;
  // scratch of a transition
  State fwd_, bck_, sample_new_;
  std::vector<double> rho_, rho_new_, psharp_fwd_, psharp_bck_, p_fwd_, p_bck_, psharp_new_beg_,
      psharp_new_end_, p_new_beg_, p_new_end_, ext_, z_;
  std::vector<Level> levels_;
  double h0_ = 0;
  double step_ = 0;  // the signed step of the doubling under way
  int leapfrogs_ = 0;
  double sum_accept_ = 0;
  bool divergent_ = false;
};

// The curvature -d^2 log p / dx dx' of the target at x (dim x dim,
// row-major), by central differences of its gradient with steps h (one a
// coordinate), made symmetric: 2 dim evaluations.  False, out then not
// set, when an evaluation is outside the support or a difference is not
// finite.
bool curvature(NutsTarget &target, const double *x, const double *h, std::vector<double> &out);

// Lower Cholesky factor of a d x d row-major matrix; false when a pivot is
// not positive (chol is then garbage).
bool lower_factor(const std::vector<double> &a, int d, std::vector<double> &chol);

// Makes a symmetric matrix with a positive diagonal positive definite by
// scaling its off-diagonal elements by the first of 1, 0.95, 0.9, 0.8,
// 0.6, 0.3 and 0 that does (toward its diagonal, in the same units); false,
// a unchanged, when its diagonal is not positive.
bool positive_definite_part(std::vector<double> &a, int d);

// The inverse of a symmetric positive definite d x d matrix (row-major);
// false, inv then not set, when it cannot be factored.
bool inverse_positive_definite(const std::vector<double> &a, int d, std::vector<double> &inv);

// The burn-in's adaptation of step size and metric.
struct NutsAdaptSettings {
  double target_accept = 0.8;
  double gamma = 0.05, t0 = 10, kappa = 0.75;  // dual averaging
  int init_buffer = 75, base_window = 25, term_buffer = 50;
  bool dense = true;  // learn the full covariance (else its diagonal)
  // After the first fast window, as soon as the chain's log density has
  // not risen by more than the dimension over three transitions (it has
  // reached the posterior's bulk), the metric becomes the inverse of the
  // curvature at the chain's state (its off-diagonal part shrunk until it
  // is positive definite, positive_definite_part), a Gaussian
  // approximation of a posterior far narrower than the first metric; at
  // the end of the first slow window it is taken (again) if it has not
  // been yet or the log density has risen by more than the dimension
  // since; each window's covariance of n states is shrunk toward the
  // latest, with weight dim / (n + dim), instead of toward 1e-3 times the
  // identity.
  // The curvature's steps: a tenth of the first metric's standard
  // deviations for its diagonal, then half the standard deviations that
  // diagonal gives.
  bool curvature_metric = false;
};

class NutsAdaptation {
 public:
  // For a burn-in of `warmup` transitions of a sampler of dimension dim.
  NutsAdaptation(int dim, int warmup, const NutsAdaptSettings &settings = {});

  // Call once, before the first transition: sets a first step size.
  void start(Nuts &nuts);
  // Call after each burn-in transition with its statistics: adapts the
  // sampler's step size and, at the end of a slow window, its metric.  After
  // the last burn-in transition the step size is the averaged one.
  void learn(Nuts &nuts, const NutsStats &stats);

  // The boundaries of the windows, for a look at the schedule: the
  // transitions (0-based) after which the metric is refreshed.
  std::vector<int> window_ends() const;

 private:
  void restart_step(double eps);
  bool curvature_anchor(Nuts &nuts);
  bool arrived() const;
  std::vector<double> window_covariance() const;
  bool in_slow_window() const;
  void next_window();

  int d_, warmup_;
  NutsAdaptSettings s_;
  int init_buffer_, base_window_, term_buffer_;
  int counter_ = 0, window_size_ = 0, window_end_ = 0, windows_ = 0;
  // dual averaging
  double mu_ = 0, s_bar_ = 0, x_bar_ = 0;
  int steps_ = 0;
  RunningMoments moments_;  // of the states of the current slow window
  std::vector<double> anchor_;  // the curvature's inverse, once it is the metric
  double anchor_log_density_ = 0;  // the log density where it was taken
  double recent_[4] = {0, 0, 0, 0};  // the last transitions' log densities
  bool tried_ = false;  // the curvature of the first slow window tried
};

}  // namespace mirvo_core

#endif
