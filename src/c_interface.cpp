// The C interface of the model and the sampler: the module-level model
// state and the functions other compiled code calls by name, each a thin
// adapter over the value-based core.  The model state is filled by
// initialize_tovak (a sampler run) and by fit (a curve run), as before; the
// core itself never reads it.
#include <R.h>
#include <Rinternals.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "buffers.h"
#include "correlation.h"
#include "curves.h"
#include "errors.h"
#include "heartbeat.h"
#include "inputs.h"
#include "likelihood.h"
#include "c_interface.h"
#include "model.h"
#include "projection.h"
#include "sampler.h"
#include "storage.h"
#include "threads.h"

// Connects R's vectors and the module-level model state to the core. The state is copied into a
// Model, the core works on that copy, and results go back through the caller's arrays. The sampler
// entries converge on sweep_chain, with run_mcmc supplying the buffers, while a curve run calls
// getq once per draw. Dimensions must be set before StateBuffers is built, because it sizes its
// blocks from them. Entries that run the core under guarded raise R errors only after it has
// returned and the C++ owners are gone.
extern "C" void Rf_onintr(void);

extern "C" {
int nobs = 0;
int nnode = 0;
int ngrid = 0;
int nsweep = 0;
int nvar = 0;
// Not owned: initialize_tovak points it into the caller's dims vector, which must stay alive as
// long as the state is used.
int *nrep = nullptr;
double incr = 0.0;
double lincr = 0.0;
double nuL = 0.0;
double muL = 0.0;
double nuBp = 0.0;
double muBp = 0.0;
double nuBa = 0.0;
double muBa = 0.0;
double muBase = 0.0;
double *betBase = nullptr;
double sigmaBase = 0.0;
double sigmaBaseSq = 0.0;
// Not set by initialize_tovak, so it keeps this value unless other compiled code assigns it.
double nuS = 2.0;
// This pointer and the curve buffers below are borrowed: an entry that builds a StateBuffers
// points them at its blocks and leaves them null on exit.
double *pgrid = nullptr;
double **eta = nullptr;
double *eta_cond = nullptr;
double **qd = nullptr;
double **cmat_grid = nullptr;
double **q = nullptr;
}

namespace {

using namespace mirvo_core;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The model state as a value for the core.
Model model_state() {
  // A snapshot: later changes to the module-level numbers don't reach a chain already built from
  // it. betBase and pgrid are copied as pointers, so their targets must outlive the Model. The
  // base has no module-level counterpart and stays as Model's default construction leaves it.
  Model m;
  m.nobs = nobs;
  m.nnode = nnode;
  m.ngrid = ngrid;
  m.nvar = nvar;
  m.incr = incr;
  m.lincr = lincr;
  m.nuL = nuL;
  m.muL = muL;
  m.nuBp = nuBp;
  m.muBp = muBp;
  m.nuBa = nuBa;
  m.muBa = muBa;
  m.muBase = muBase;
  m.betBase = betBase;
  m.sigmaBase = sigmaBase;
  m.sigmaBaseSq = sigmaBaseSq;
  m.nuS = nuS;
  m.pgrid = pgrid;
  return m;
}

CurveWork state_work() { return {eta, eta_cond, qd}; }

// Points a module-level buffer at a block for the lifetime of a call and
// clears it again, so no dangling pointer outlives the entry.
template <class T>
class StateView {
 public:
  // The destructor writes null, not the earlier value, so views of one slot must not be nested.
  // Copying is deleted because a copy's destructor would clear the slot while the first view is
  // still in use.
  StateView(T &slot, T value) : slot_(slot) { slot_ = value; }
  ~StateView() { slot_ = nullptr; }
  StateView(const StateView &) = delete;
  StateView &operator=(const StateView &) = delete;

 private:
  T &slot_;
};

// The module-level grid and curve scratch (`pgrid`, `eta`, `eta_cond`,
// `qd`, and for a curve run `cmat_grid` and `q`) for the length of an entry.
class StateBuffers {
 public:
  // Reads ngrid, nnode and incr, which must already be set. Without for_getq the basis and curve
  // matrices have size zero and their slots are set to null, as the sampler brings its own.
  explicit StateBuffers(bool for_getq)
      : pgrid_(ngrid, "the probability grid"), eta_(2, ngrid, "the latent values"),
        eta_cond_(2, "the row maxima"), qd_(2, ngrid, "the densities"),
        grid_(for_getq ? nnode : 0, for_getq ? 2 * ngrid : 0, "the grid basis"),
        q_(for_getq ? 2 : 0, for_getq ? ngrid : 0, "the curves"),
        v_pgrid_(pgrid, pgrid_.get()), v_eta_(eta, eta_.get()),
        v_eta_cond_(eta_cond, eta_cond_.get()), v_qd_(qd, qd_.get()),
        v_grid_(cmat_grid, for_getq ? grid_.get() : nullptr),
        v_q_(q, for_getq ? q_.get() : nullptr) {
    // Runs after the views are set, so pgrid already points at the new block.
    const std::vector<double> p = probability_grid(ngrid, incr);
    for (int g = 0; g < ngrid; g++) pgrid[g] = p[g];
  }

 private:
  // Declaration order matters: members are built top to bottom and destroyed in reverse, so the
  // views clear the module-level pointers before the blocks behind them are freed. If an
  // allocation fails, the members already built are released.
  Block<> pgrid_;
  Mat eta_;
  Block<> eta_cond_;
  Mat qd_;
  Mat grid_;
  Mat q_;
  StateView<double *> v_pgrid_;
  StateView<double **> v_eta_;
  StateView<double *> v_eta_cond_;
  StateView<double **> v_qd_;
  StateView<double **> v_grid_;
  StateView<double **> v_q_;
};

// Hands an interrupt or a failure to R, once the caller's owners are gone.
void raise_outcome(Outcome outcome, const char *msg) {
  // Both R calls leave by a long jump that skips C++ destructors, so no frame being jumped over
  // may still hold an owner. The message goes through "%s" so that a percent sign in it isn't read
  // as a format.
  if (outcome == Outcome::interrupted) Rf_onintr();
  if (outcome == Outcome::error) Rf_error("mirvo: %s", msg);
}

// Summed in 64 bits, so many large counts can't overflow int before the total is compared with
// nobs.
long long total_responses() {
  long long t = 0;
  for (int n = 0; n < nobs; n++) t += nrep[n];
  return t;
}

void sweep_chain(double **xMat, double *y, double *pnodes, double *anodes, double ***cmat_node,
           double ***cmat_grid, double *tune, double *b2, double *omega, double *proj,
           double *theta, double *st_b2, double *st_xi, double *st_omega, double *st_proj,
           double *st_px, double *st_theta, double *st_loglik, double *st_logpost,
           double *st_logdetR, double *acpt, int doRho, int doBase, double *tuneBase,
           double *acptBase) {
  const Model m = model_state();
  // Relies on every count being at least 1: then the sum equals nobs only if each observation has
  // one response, and no offsets are needed.
  const bool one_each = total_responses() == nobs;
  // Data keeps a bare pointer into this vector, so it must live as long as the chain.
  const std::vector<int> start = one_each ? std::vector<int>() : response_starts(nrep, nobs);
  const Data data{xMat, y, one_each ? nullptr : start.data(), static_cast<int>(total_responses())};
  // theta holds nvar + 3 values. With nvar = 2, theta[0] is the intercept, theta[1] and theta[2]
  // the slopes, and theta[3] and theta[4] the two scales.
  const ChainParams params{b2, omega, proj, theta + 1, theta[0], theta[nvar + 1], theta[nvar + 2]};
  Chain chain(m, data, pnodes, anodes, cmat_node, cmat_grid, params);
  chain.start(false);
  Rprintf("Initialized at: loglik = %g\tlogpost = %g\n", chain.loglik(), chain.logpost());
  SweepPlan plan;
  plan.count[kRhoStep] = doRho != 0;
  plan.count[kBaseStep] = doBase != 0;
  // The moves of acpt and tune, then those of acptBase and tuneBase; the
  // counts go on from what the caller's vectors held.
  constexpr Move kFirst[5] = {kNodeMove, kB2pMove, kB2aMove, kProjMove, kRhoMove};
  constexpr Move kBase[3] = {kMu0Move, kBetaMove, kSigmaMove};
  Tuning t;
  Counts counts;
  // acpt is both input and output: it comes in as a starting count of acceptances and is
  // overwritten with a rate at the end. Passing a previous run's rates back in would add them to
  // the new counts.
  for (int k = 0; k < 5; k++) {
    t.scale[kFirst[k]] = tune[k];
    counts.accepted[kFirst[k]] = acpt[k];
  }
  for (int k = 0; k < 3; k++) {
    t.scale[kBase[k]] = tuneBase[k];
    counts.accepted[kBase[k]] = acptBase[k];
  }
  Storage st;  // every stored draw but the tail weights
  st.out[kB2Out] = st_b2;
  st.out[kXiOut] = st_xi;
  st.out[kOmegaOut] = st_omega;
  st.out[kProjOut] = st_proj;
  st.out[kPxOut] = st_px;
  st.out[kThetaOut] = st_theta;
  st.out[kLoglikOut] = st_loglik;
  st.out[kLogpostOut] = st_logpost;
  st.out[kLogdetROut] = st_logdetR;
  Heartbeat heartbeat;
  for (int sw = 0; sw < nsweep; sw++) {
    // The sweep comes before the store, so slot 0 holds the state after the first sweep and the
    // starting state is not stored.
    chain.sweep(t, plan, nullptr, counts, 0);
    store_sweep(m, chain.state(), st, sw);
    // Prints when sw + 1 is a multiple of a tenth of the run: every 100 sweeps for nsweep = 1000,
    // but only at the last one for nsweep = 7. The long long factor keeps the product from
    // overflowing.
    if ((10LL * (sw + 1)) % nsweep == 0)
      Rprintf("iter = %d, loglik = %5g logpost = %5g\n", sw + 1, chain.loglik(), chain.logpost());
    heartbeat.beat(sw + 1);
  }
  // The small term avoids 0/0: a move never attempted, with a starting count of 0, reports a rate
  // of 0. With 25 acceptances in 100 attempts the rate is 0.25 to within rounding.
  for (int k = 0; k < 5; k++)
    acpt[k] = counts.accepted[kFirst[k]] / (counts.attempts[kFirst[k]] + 1e-10);
  for (int k = 0; k < 3; k++)
    acptBase[k] = counts.accepted[kBase[k]] / (counts.attempts[kBase[k]] + 1e-10);
}

void run_mcmc(double *x, double *y, double *pnodes, double *anodes, double *tune, double *b2,
          double *omega, double *proj, double *theta, double *st_b2, double *st_xi,
          double *st_omega, double *st_proj, double *st_px, double *st_theta, double *st_loglik,
          double *st_logpost, double *st_logdetR, double *acpt, int doRho, int doBase,
          double *tuneBase, double *acptBase) {
  // These owners live in this frame, so a failure thrown below releases them on its way to the
  // guarded call. StateBuffers must exist before sweep_chain copies the pgrid pointer into its
  // Model.
  CovariateRows xMat(x, nrep, nobs, nvar);
  const StateBuffers state(false);
  const Mat3 grid_pair(2, nnode, 2 * ngrid, "the grid basis pair");
  const Mat3 node_pair(2, nnode, nnode, "the node correlation pair");
  sweep_chain(xMat.get(), y, pnodes, anodes, node_pair.get(), grid_pair.get(), tune, b2, omega, proj,
        theta, st_b2, st_xi, st_omega, st_proj, st_px, st_theta, st_loglik, st_logpost,
        st_logdetR, acpt, doRho, doBase, tuneBase, acptBase);
}

}  // namespace

extern "C" {

// The model state keeps pointers into both arguments: the response counts start at dims[5] and the
// base slopes at hpar[7]. The caller must keep both vectors alive and unchanged while the state is
// in use. The number of sweeps is read straight from dims[3], as it is not taken from the Model.
void initialize_tovak(int *dims, double *hpar) {
  const Model m = model_from_vectors(dims, hpar);
  nobs = m.nobs;
  nnode = m.nnode;
  ngrid = m.ngrid;
  nsweep = dims[3];
  nvar = m.nvar;
  nrep = dims + 5;
  incr = m.incr;
  lincr = m.lincr;
  nuL = m.nuL;
  muL = m.muL;
  nuBp = m.nuBp;
  muBp = m.muBp;
  nuBa = m.nuBa;
  muBa = m.muBa;
  muBase = m.muBase;
  betBase = hpar + 7;
  sigmaBase = m.sigmaBase;
  sigmaBaseSq = m.sigmaBaseSq;
}

double bigQ(double x) { return cauchy_quantile(x); }

// Needs the module-level basis, curve and scratch buffers in place, as StateBuffers(true)
// provides. The basis must be filled before the curves are built from it. Each output receives
// ngrid values.
void getq(double *pnodes, double *anodes, double *b2, double *xi, double *q0, double *q1) {
  const Model m = model_state();
  fill_grid_basis(m, cmat_grid, pnodes, anodes, b2);
  build_curves(m, state_work(), cmat_grid, xi, q);
  copy_normalised(m, q, q0, q1);
}

void get_proj(double **x, double *proj, int nobs_, int nvar_, double *px) {
  projection(x, proj, nobs_, nvar_, px);
}

// Recomputes only the parts whose flags are set; for the others the caller's arrays must still
// hold results that match the current parameters. Returns 0, or the nonzero correlation status
// with both log values at -Inf. With doFun the module-level curve scratch must point at live
// buffers.
int lpost(double **xMat, double *y, double *pnodes, double *anodes, double mu0, double *bet0,
          double sigma0, double sigma1, double *b2, double *omega, double *proj, double *px,
          double **cmat_node, double **cmat_grid, double *logdetR, double *xi, double *rxi,
          double **q, double *p0x, double *loglik, double *logpost, int doMat, int doFun,
          int doProj, int doBet0, int toPrint) {
  const Model m = model_state();
  // the projections are computed whatever the correlation gives
  const bool both = doBet0 && doProj;
  // When both are wanted, one call fills p0x and px together, and the separate projection below is
  // skipped.
  if (both)
    linear_and_projection(xMat, bet0, proj, nobs, nvar, p0x, px);
  else if (doBet0)
    cprod_obs(xMat, bet0, nvar, nobs, p0x);
  if (doMat) {
    const int status = correlation_step(m, pnodes, anodes, b2, cmat_node, cmat_grid, logdetR);
    if (status != 0) {
      if (doProj && !both) projection(xMat, proj, nobs, nvar, px);
      *loglik = -kInf;
      *logpost = -kInf;
      return status;
    }
  }
  if (doFun) {
    // Uses the node matrix, so it must follow the correlation step; the curves are then built from
    // xi and normalised before the likelihood reads them.
    whitening_step(m, cmat_node, omega, rxi, xi);
    build_curves(m, state_work(), cmat_grid, xi, q);
    normalise_curves(m, q);
  }
  if (doProj && !both) projection(xMat, proj, nobs, nvar, px);

  // This entry keeps nothing between calls.  It scores each observation on
  // its own with a running offset, and sets up the curve quantiles per
  // call; without room for them it evaluates them on the fly, with the same
  // result.
  double *bq = (options().cache_quantiles && !toPrint)
                   ? static_cast<double *>(std::malloc(sizeof(double) * quantile_cache_size(ngrid)))
                   : nullptr;
  const bool mono = bq ? cache_quantiles(m, q, bq) : false;
  double ll = 0;
  int skip = 0;
  for (int n = 0; n < nobs; n++) {
    // Each observation is presented as a data set of one, with px, p0x and y shifted to it and
    // index 0 passed. With counts 2 and 3, the first reads y[0] and y[1], then skip becomes 2 and
    // the second reads y[2] to y[4].
    const int two[2] = {0, nrep[n]};
    const LikInput one{m,      m.base, y + skip, two, 1, mu0, sigma0, sigma1, px + n,
                       p0x + n, q,      bq,       mono, nullptr};
    add_observation_terms(one, 0, toPrint, &ll);
    skip += nrep[n];
  }
  if (toPrint) Rprintf("skip = %d\n", skip);
  std::free(bq);
  *loglik = ll;
  *logpost = log_posterior(m, *loglik, b2, rxi, *logdetR, proj);
  return 0;
}

// Other compiled code may call the sampler below the entry: each level
// releases what it made and only then raises the R error.
void sweep(double **xMat, double *y, double *pnodes, double *anodes, double ***cmat_node,
           double ***cmat_grid, double *tune, double *b2, double *omega, double *proj,
           double *theta, double *st_b2, double *st_xi, double *st_omega, double *st_proj,
           double *st_px, double *st_theta, double *st_loglik, double *st_logpost,
           double *st_logdetR, double *acpt, int doRho, int doBase, double *tuneBase,
           double *acptBase) {
  // A plain array outside the lambda: it outlives the guarded call, and the jump out of
  // raise_outcome skips no destructor for it.
  char msg[640];
  // Unlike mcmc, this neither loads nor saves R's generator state and sets up no buffers; the
  // caller must have done both, along with the model state.
  const Outcome outcome = guarded(
      [&] {
        sweep_chain(xMat, y, pnodes, anodes, cmat_node, cmat_grid, tune, b2, omega, proj, theta,
                    st_b2, st_xi, st_omega, st_proj, st_px, st_theta, st_loglik, st_logpost,
                    st_logdetR, acpt, doRho, doBase, tuneBase, acptBase);
      },
      msg, sizeof msg);
  raise_outcome(outcome, msg);
}

void mcmc(double *x, double *y, double *pnodes, double *anodes, double *tune, double *b2,
          double *omega, double *proj, double *theta, double *st_b2, double *st_xi,
          double *st_omega, double *st_proj, double *st_px, double *st_theta, double *st_loglik,
          double *st_logpost, double *st_logdetR, double *acpt, int doRho, int doBase,
          double *tuneBase, double *acptBase) {
  char msg[640];
  GetRNGstate();
  const Outcome outcome = guarded(
      [&] {
        run_mcmc(x, y, pnodes, anodes, tune, b2, omega, proj, theta, st_b2, st_xi, st_omega,
                 st_proj, st_px, st_theta, st_loglik, st_logpost, st_logdetR, acpt, doRho,
                 doBase, tuneBase, acptBase);
      },
      msg, sizeof msg);
  // Saved whatever the outcome, and before raise_outcome, which may not return.
  PutRNGstate();
  raise_outcome(outcome, msg);
}

void mirvo(double *x, double *y, int *dims, double *pnodes, double *anodes, double *hpar,
           double *tune, double *theta, double *b2, double *omega, double *proj, double *st_b2,
           double *st_xi, double *st_omega, double *st_proj, double *st_px, double *st_theta,
           double *st_loglik, double *st_logpost, double *st_logdetR, double *acpt, int *doRho,
           int *doBase, double *tuneBase, double *acptBase) {
  char msg[640];
  // Checked before initialize_tovak, so rejected input leaves the model state as it was. Raising
  // directly is possible here because no C++ owner exists yet.
  if (!sampler_inputs_ok(dims, x, y, b2, theta, false, msg, sizeof msg))
    Rf_error("mirvo: %s", msg);
  initialize_tovak(dims, hpar);
  Rprintf("Parameters: nuL = %g, muL = %g, nuBp = %g, muBp = %g, nuBa = %g, muBa = %g\n", nuL,
          muL, nuBp, muBp, nuBa, muBa);
  GetRNGstate();
  const Outcome outcome = guarded(
      [&] {
        // The argument order differs from this entry's own: theta comes after proj here but before
        // b2 there. All are double pointers, so the compiler would not notice a swap.
        run_mcmc(x, y, pnodes, anodes, tune, b2, omega, proj, theta, st_b2, st_xi, st_omega,
                 st_proj, st_px, st_theta, st_loglik, st_logpost, st_logdetR, acpt, *doRho,
                 *doBase, tuneBase, acptBase);
      },
      msg, sizeof msg);
  PutRNGstate();
  raise_outcome(outcome, msg);
}

void fit(int *dims, double *pnodes, double *anodes, double *b2, double *xi, double *st_q) {
  // At least two levels are needed, since incr divides by ngrid - 1; 101 levels give 0.01.
  if (dims[1] < 2) Rf_error("fit: 'ngrid' must be >= 2 (got %d)", dims[1]);
  if (dims[0] < 0) Rf_error("fit: 'nnode' must be >= 0 (got %d)", dims[0]);
  // Keeps 2 * ngrid, the column count of the grid basis, within int.
  if (dims[1] > (std::numeric_limits<int>::max() - 1) / 2)
    Rf_error("fit: 'ngrid' is too large (got %d)", dims[1]);
  nnode = dims[0];
  ngrid = dims[1];
  nsweep = dims[2];
  incr = 1.0 / (ngrid - 1.0);
  char msg[640];
  const Outcome outcome = guarded(
      [&] {
        const StateBuffers state(true);
        // The 64-bit index keeps the offsets from overflowing. Each draw takes 2 * ngrid values of
        // st_q, first curve then second: with ngrid = 101, draw 3 writes them from 606 and 707.
        for (long long m = 0; m < nsweep; m++)
          getq(pnodes, anodes, b2 + 2 * m, xi + m * nnode, st_q + 2 * m * ngrid,
               st_q + 2 * m * ngrid + ngrid);
      },
      msg, sizeof msg);
  if (outcome != Outcome::done) Rf_error("fit: %s", msg);
}

}  // extern "C"
