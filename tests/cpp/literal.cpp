// Literal versions of the model and the sampler: one plain loop per step,
// no caches, no bisection, no threads, no skipped evaluations.
#include "literal.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <R.h>
#include <Rmath.h>

#include "c_interface.h"
#include "utility.h"

namespace literal {

namespace {

// Used with a minus sign for a log-density of zero. In sweep a proposal scoring -Inf against a
// finite current value gives a difference of -Inf, so it is rejected.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Grid basis of one bandwidth pair into basis (nnode x 2 ngrid).
void grid_basis(double **basis, double *pnodes, double *anodes, double *b2) {
  // Each node is a point (pnodes[j], anodes[j]). Columns 0 .. ngrid - 1 hold its Gaussian kernel
  // against the grid points with second coordinate 0, the next ngrid columns the same with second
  // coordinate 1, hence the distances anodes[j] and anodes[j] - 1. Reads pgrid, which must be
  // filled beforehand.
  for (int j = 0; j < nnode; j++) {
    double va0 = b2[1] * (anodes[j] * anodes[j]);
    double va1 = b2[1] * ((anodes[j] - 1) * (anodes[j] - 1));
    for (int g = 0; g < ngrid; g++) {
      double vp = -(b2[0] * ((pnodes[j] - pgrid[g]) * (pnodes[j] - pgrid[g])));
      basis[j][g] = std::exp(vp - va0);
      basis[j][ngrid + g] = std::exp(vp - va1);
    }
  }
}

// Steps 1-4 of the curve construction into c (unnormalised).
void curves(double **basis, double *xi, double **c) {
  for (int g = 0; g < ngrid; g++) {
    double s0 = 0, s1 = 0;
    for (int k = 0; k < nnode; k++) {
      s0 = s0 + xi[k] * basis[k][g];
      s1 = s1 + xi[k] * basis[k][ngrid + g];
    }
    eta[0][g] = s0;
    eta[1][g] = s1;
  }
  // Subtracting each curve's maximum makes the largest exponent 0, so exp cannot overflow. The
  // constant factor this removes cancels when the caller divides by the curve's last value.
  eta_cond[0] = f_max(eta[0], ngrid);
  eta_cond[1] = f_max(eta[1], ngrid);
  for (int g = 0; g < ngrid; g++) {
    qd[0][g] = std::exp(eta[0][g] - eta_cond[0]);
    qd[1][g] = std::exp(eta[1][g] - eta_cond[1]);
  }
  for (int r = 0; r < 2; r++) {
    // Cumulative trapezoid sum without the grid spacing, which also cancels in the later division.
    // Densities 1, 0.5, 0.25 give 0, 0.75, 1.125, and after division 0, 0.667, 1.
    c[r][0] = 0;
    for (int g = 1; g < ngrid; g++) c[r][g] = (qd[r][g - 1] + qd[r][g]) * 0.5 + c[r][g - 1];
  }
}

// Runs nsweep Metropolis sweeps. Each cached quantity has two slots: hold picks the current loglik
// and logpost, holdB the correlation factor, grid basis and logdetR, holdBW xi, rxi and the
// curves, holdP the projection, hold_base the linear predictor. A proposal writes only the
// opposite slot of what it changes; accepting flips those indices, rejecting leaves them and
// restores the parameter. A slot index that is not flipped together with its parameter would pair
// new values with stale caches.
void sweep(double **xMat, double *y, double *pnodes, double *anodes, double ***cmat_node,
           double ***cmat_grid, double *tune, double *b2, double *omega, double *proj,
           double *theta, double *st_b2, double *st_xi, double *st_omega, double *st_proj,
           double *st_px, double *st_theta, double *st_loglik, double *st_logpost,
           double *st_logdetR, double *acpt, int doRho, int doBase, double *tuneBase,
           double *acptBase) {
  double *loglik = (double *)setmem(1, 2);
  double *logpost = (double *)setmem(1, 2);
  double *logdetR = (double *)setmem(1, 2);
  double **xi = (double **)setmem(2, 2, nnode);
  double **rxi = (double **)setmem(2, 2, nnode);
  // Two extra entries hold the midpoint and width that get_proj appends after the nobs
  // standardised values.
  double **px = (double **)setmem(2, 2, nobs + 2);
  double **p0x = (double **)setmem(2, 2, nobs);
  double ***q = (double ***)setmem(3, 2, 2, ngrid);
  double *proj_hold = (double *)setmem(1, nvar);
  double *bet0_hold = (double *)setmem(1, nvar);
  double nacpt[5] = {0, 0, 0, 0, 0};
  double nacptBase[3] = {0, 0, 0};

  double mu0 = theta[0];
  // Points into the caller's theta, so slope proposals and their restoration write there directly,
  // while mu0, sigmaCom and rho are local copies. theta is laid out as mu0, nvar slopes, sigmaCom,
  // rho.
  double *bet0 = theta + 1;
  double sigmaCom = theta[nvar + 1];
  double rho = theta[nvar + 2];
  // Splits a common scale into two. With sigmaCom = 1 and rho = 0.32, sigma0 = sqrt(0.64) = 0.8
  // and sigma1 = sqrt(1.36) = 1.166; rho = 0.5 makes both equal to sigmaCom.
  double sigma0 = std::sqrt(rho + rho) * sigmaCom;
  double sigma1 = std::sqrt((1 - rho) + (1 - rho)) * sigmaCom;

  // The four build flags are all on here, because later calls reuse whatever slot 0 holds and
  // rebuild only the part their proposal touches.
  lpost(xMat, y, pnodes, anodes, mu0, bet0, sigma0, sigma1, b2, omega, proj, px[0],
        cmat_node[0], cmat_grid[0], &logdetR[0], xi[0], rxi[0], q[0], p0x[0], &loglik[0],
        &logpost[0], 1, 1, 1, 1, 0);
  Rprintf("Initialized at: loglik = %g\tlogpost = %g\n", loglik[0], logpost[0]);

  int hold = 0, holdB = 0, holdBW = 0, holdP = 0, hold_base = 0;
  int prop, propB, propBW, propP, prop_base;
  int skipB = 0, skip_xi = 0, skip_om = 0, skip_proj = 0, skip_px = 0, skip_theta = 0;

  for (int m = 0; m < nsweep; m++) {
    // node value
    int j = (int)std::floor(Rf_runif(0, nnode));
    propBW = 1 - holdBW;
    prop = 1 - hold;
    double omega_hold = omega[j];
    double z = Rf_rnorm(0, 1);
    omega[j] = omega_hold + tune[0] * z;
    // Only doFun is set: the factor and grid basis in slot holdB do not depend on omega, so they
    // are read as they are and new curves go to slot propBW.
    lpost(xMat, y, pnodes, anodes, mu0, bet0, sigma0, sigma1, b2, omega, proj, px[holdP],
          cmat_node[holdB], cmat_grid[holdB], &logdetR[holdB], xi[propBW], rxi[propBW],
          q[propBW], p0x[hold_base], &loglik[prop], &logpost[prop], 0, 1, 0, 0, 0);
    // The normal step is symmetric, so the log-posterior difference alone decides. A NaN
    // difference makes the comparison false and counts as a rejection.
    if (std::log(Rf_runif(0, 1)) < logpost[prop] - logpost[hold]) {
      acpt[0] += 1;
      hold = 1 - hold;
      holdBW = 1 - holdBW;
    } else {
      omega[j] = omega_hold;
    }
    nacpt[0] += 1;

    // b2[0], then b2[1]
    double b2_hold[2];
    for (int w = 0; w < 2; w++) {
      propB = 1 - holdB;
      propBW = 1 - holdBW;
      prop = 1 - hold;
      b2_hold[w] = b2[w];
      double u = Rf_rnorm(0, tune[1 + w]);
      // A multiplicative step keeps the bandwidth positive. It is symmetric on the log scale only,
      // so the acceptance test adds u as the Jacobian term: u = 0.1 takes 2 to about 2.21 and adds
      // 0.1.
      b2[w] = std::exp(u) * b2[w];
      // A bandwidth changes the correlation matrix, so both the matrix and the curves are rebuilt,
      // in slots propB and propBW. If the factorisation fails, logpost is -Inf.
      lpost(xMat, y, pnodes, anodes, mu0, bet0, sigma0, sigma1, b2, omega, proj, px[holdP],
            cmat_node[propB], cmat_grid[propB], &logdetR[propB], xi[propBW], rxi[propBW],
            q[propBW], p0x[hold_base], &loglik[prop], &logpost[prop], 1, 1, 0, 0, 0);
      if (std::log(Rf_runif(0, 1)) < logpost[prop] - logpost[hold] + u) {
        acpt[1 + w] += 1;
        hold = 1 - hold;
        holdBW = 1 - holdBW;
        holdB = 1 - holdB;
      } else {
        b2[w] = b2_hold[w];
      }
      nacpt[1 + w] += 1;
    }

    // projection
    if (nvar > 1) {
      nacpt[3] += 1;
      propP = 1 - holdP;
      prop = 1 - hold;
      for (int k = 0; k < nvar; k++) {
        proj_hold[k] = proj[k];
        double zk = Rf_rnorm(0, 1);
        double wk = Rf_rbeta(0.5, 1);
        // The product of a symmetric normal and an independent beta draw is still symmetric about
        // 0, so no correction enters the acceptance test. Swapping the two draws would change the
        // random stream.
        proj[k] = proj_hold[k] + tune[3] * zk * wk;
      }
      lpost(xMat, y, pnodes, anodes, mu0, bet0, sigma0, sigma1, b2, omega, proj, px[propP],
            cmat_node[holdB], cmat_grid[holdB], &logdetR[holdB], xi[holdBW], rxi[holdBW],
            q[holdBW], p0x[hold_base], &loglik[prop], &logpost[prop], 0, 0, 1, 0, 0);
      if (std::log(Rf_runif(0, 1)) < logpost[prop] - logpost[hold]) {
        acpt[3] += 1;
        hold = 1 - hold;
        holdP = 1 - holdP;
      } else {
        for (int k = 0; k < nvar; k++) proj[k] = proj_hold[k];
      }
    }

    // correlation
    if (doRho) {
      nacpt[4] += 1;
      prop = 1 - hold;
      double rho_hold = rho;
      // fold reflects the step back into [0, 1]: 0.9 + 0.3 = 1.2 lies 0.8 from the even integer 2,
      // so it becomes 0.8. Reflection keeps the proposal symmetric.
      rho = fold(rho + Rf_rnorm(0, tune[4]));
      double d = Rf_dbeta(rho, nuS, nuS, 1) - Rf_dbeta(rho_hold, nuS, nuS, 1);
      lpost(xMat, y, pnodes, anodes, mu0, bet0, sigma0, sigma1, b2, omega, proj, px[holdP],
            cmat_node[holdB], cmat_grid[holdB], &logdetR[holdB], xi[holdBW], rxi[holdBW],
            q[holdBW], p0x[hold_base], &loglik[prop], &logpost[prop], 0, 0, 0, 0, 0);
      if (std::log(Rf_runif(0, 1)) < logpost[prop] - logpost[hold] + d) {
        acpt[4] += 1;
        hold = 1 - hold;
      } else {
        rho = rho_hold;
      }
    }

    // one base move
    if (doBase) {
      // Picks 0, 1 or 2 with equal chance: intercept, slopes or the two scales. Exactly one of
      // them is proposed per sweep, and nacptBase counts them separately.
      int move = (int)std::floor(Rf_runif(0, 3));
      double u = 0, mu0_hold = 0, sigma_hold[2] = {0, 0};
      if (move == 0) {
        mu0_hold = mu0;
        mu0 = mu0 + Rf_rnorm(0, tuneBase[0]);
        // lpost has no prior term for mu0, so the prior ratio is added here through u: a t density
        // with one degree of freedom, centred at muBase with scale sigmaBase / 3. Its constant
        // cancels in the difference.
        u = Rf_dt(3 * (mu0 - muBase) / sigmaBase, 1, 1) -
            Rf_dt(3 * (mu0_hold - muBase) / sigmaBase, 1, 1);
      } else if (move == 1) {
        // All slopes are proposed jointly, so u accumulates the prior ratio over every coordinate
        // and a single test accepts or rejects the whole vector.
        u = 0;
        for (int k = 0; k < nvar; k++) {
          bet0_hold[k] = bet0[k];
          double zk = Rf_rnorm(0, 1);
          double wk = Rf_rbeta(1, 2);
          bet0[k] = bet0_hold[k] + tuneBase[1] * zk * wk;
          u += Rf_dt(3 * (bet0[k] - betBase[k]) / sigmaBase, 1, 1) -
               Rf_dt(3 * (bet0_hold[k] - betBase[k]) / sigmaBase, 1, 1);
        }
      } else {
        sigma_hold[0] = sigma0;
        sigma_hold[1] = sigma1;
        sigma0 = sigma0 * std::exp(Rf_rnorm(0, tuneBase[2]));
        sigma1 = sigma1 * std::exp(Rf_rnorm(0, tuneBase[2]));
        double sc = sigmaBaseSq / nuS;
        u = Rf_dgamma(sigma0 * sigma0, nuS, sc, 1);
        // The gamma prior is on sigma squared while the step is taken on log sigma, so the
        // Jacobian contributes log(sigma^2) = 2 log(sigma). Going from 1 to 2 adds 1.386 for this
        // term; the hold terms subtract the old value's share.
        u = u + 2 * std::log(sigma0);
        u = u - Rf_dgamma(sigma_hold[0] * sigma_hold[0], nuS, sc, 1);
        u = u - 2 * std::log(sigma_hold[0]);
        u = u + Rf_dgamma(sigma1 * sigma1, nuS, sc, 1);
        u = u + 2 * std::log(sigma1);
        u = u - Rf_dgamma(sigma_hold[1] * sigma_hold[1], nuS, sc, 1);
        u = u - 2 * std::log(sigma_hold[1]);
      }
      prop = 1 - hold;
      nacptBase[move] += 1;
      // Only the slopes alter the linear predictor, so only move 1 needs the spare p0x slot. For
      // the other moves prop_base equals hold_base and assigning it on acceptance changes nothing.
      prop_base = (move == 1) ? 1 - hold_base : hold_base;
      lpost(xMat, y, pnodes, anodes, mu0, bet0, sigma0, sigma1, b2, omega, proj, px[holdP],
            cmat_node[holdB], cmat_grid[holdB], &logdetR[holdB], xi[holdBW], rxi[holdBW],
            q[holdBW], p0x[prop_base], &loglik[prop], &logpost[prop], 0, 0, 0,
            move == 1 ? 1 : 0, 0);
      if (std::log(Rf_runif(0, 1)) < logpost[prop] - logpost[hold] + u) {
        acptBase[move] += 1;
        hold = prop;
        hold_base = prop_base;
      } else if (move == 0) {
        mu0 = mu0_hold;
      } else if (move == 1) {
        for (int k = 0; k < nvar; k++) bet0[k] = bet0_hold[k];
      } else {
        sigma0 = sigma_hold[0];
        sigma1 = sigma_hold[1];
      }
    }

    // storage
    st_b2[skipB] = b2[0];
    st_b2[skipB + 1] = b2[1];
    skipB += 2;
    // xi is derived from omega and the bandwidths, so it is taken from the current slot, not from
    // the last proposal's.
    for (int k = 0; k < nnode; k++) st_xi[skip_xi + k] = xi[holdBW][k];
    skip_xi += nnode;
    for (int k = 0; k < nnode; k++) st_omega[skip_om + k] = omega[k];
    skip_om += nnode;
    for (int k = 0; k < nvar; k++) st_proj[skip_proj + k] = proj[k];
    skip_proj += nvar;
    st_px[skip_px] = px[holdP][nobs];
    st_px[skip_px + 1] = px[holdP][nobs + 1];
    skip_px += 2;
    st_theta[skip_theta] = mu0;
    for (int k = 0; k < nvar; k++) st_theta[skip_theta + 1 + k] = bet0[k];
    // Inverts the split made at the start: 0.8 and 1.166 give sqrt(0.5 * (0.64 + 1.36)) = 1, and
    // the next line gives 0.64 / 2 = 0.32.
    st_theta[skip_theta + nvar + 1] = std::sqrt(0.5 * (sigma0 * sigma0 + sigma1 * sigma1));
    st_theta[skip_theta + nvar + 2] = sigma0 * sigma0 / (sigma0 * sigma0 + sigma1 * sigma1);
    skip_theta += nvar + 3;
    st_loglik[m] = loglik[hold];
    // This value leaves out the priors of the intercept, slopes and scales, which enter only
    // through u in the base move.
    st_logpost[m] = logpost[hold];
    st_logdetR[m] = logdetR[holdB];

    // Prints when nsweep divides 10 * (m + 1): every 10th sweep for nsweep = 100, sweeps 2 and 4
    // for nsweep = 4.
    if ((10 * (m + 1)) % nsweep == 0)
      Rprintf("iter = %d, loglik = %5g logpost = %5g\n", m + 1, loglik[hold], logpost[hold]);
  }

  // freemem takes the leading extents without the last one, since the innermost blocks need no
  // walking. One-dimensional blocks go to free directly.
  freemem(2, p0x, 2);
  freemem(3, q, 2, 2);
  freemem(2, px, 2);
  freemem(2, rxi, 2);
  freemem(2, xi, 2);
  std::free(logdetR);
  std::free(loglik);
  std::free(logpost);
  std::free(proj_hold);
  std::free(bet0_hold);

  // Turns counts into rates; the tiny term makes a move that was never tried give 0 instead of 0 /
  // 0. The counts were added to the caller's arrays without a reset, so those must arrive as
  // zeros.
  for (int k = 0; k < 5; k++) acpt[k] = acpt[k] / (nacpt[k] + 1e-10);
  for (int k = 0; k < 3; k++) acptBase[k] = acptBase[k] / (nacptBase[k] + 1e-10);
}

// Allocates the global work arrays that curves and grid_basis use, runs the sampler and releases
// them. The global sizes, nrep and incr must be set first, as initialize_tovak does.
void mcmc(double *x, double *y, double *pnodes, double *anodes, double *tune, double *b2,
          double *omega, double *proj, double *theta, double *st_b2, double *st_xi,
          double *st_omega, double *st_proj, double *st_px, double *st_theta, double *st_loglik,
          double *st_logpost, double *st_logdetR, double *acpt, int doRho, int doBase,
          double *tuneBase, double *acptBase) {
  double **xMat = (double **)setmem(2, nvar, nobs);
  int skip_x = 0;
  for (int k = 0; k < nvar; k++) {
    for (int i = 0; i < nobs; i++) {
      // x has one row per element of y, and the first row of each group is kept. With nrep = {2,
      // 3}, column 0 reads x[0] and x[2], and column 1 starts at x[5] and then reads x[7].
      xMat[k][i] = x[skip_x];
      skip_x += nrep[i];
    }
  }
  pgrid = (double *)setmem(1, ngrid);
  pgrid[0] = 0;
  for (int g = 1; g < ngrid; g++) pgrid[g] = pgrid[g - 1] + incr;
  double ***cmat_grid_pair = (double ***)setmem(3, 2, nnode, 2 * ngrid);
  double ***cmat_node_pair = (double ***)setmem(3, 2, nnode, nnode);
  eta = (double **)setmem(2, 2, ngrid);
  eta_cond = (double *)setmem(1, 2);
  qd = (double **)setmem(2, 2, ngrid);

  // The draws in sweep use R's generator, whose state has to be fetched before the first draw and
  // stored after the last.
  GetRNGstate();
  sweep(xMat, y, pnodes, anodes, cmat_node_pair, cmat_grid_pair, tune, b2, omega, proj, theta,
        st_b2, st_xi, st_omega, st_proj, st_px, st_theta, st_loglik, st_logpost, st_logdetR,
        acpt, doRho, doBase, tuneBase, acptBase);
  PutRNGstate();

  freemem(2, qd, 2);
  std::free(eta_cond);
  freemem(2, eta, 2);
  freemem(3, cmat_grid_pair, 2, nnode);
  freemem(3, cmat_node_pair, 2, nnode);
  std::free(pgrid);
  freemem(2, xMat, nvar);
  // The globals are cleared after release so that they do not keep pointing at freed memory
  // between calls.
  qd = nullptr;
  eta_cond = nullptr;
  eta = nullptr;
  pgrid = nullptr;
}

}  // namespace

// Unpacks sizes and hyperparameters into the globals. nrep and betBase point into dims and hpar,
// so both arrays must outlive the run. nvar has to be set before sigmaBase is read, because its
// position in hpar depends on it. ngrid must exceed 1: 101 gives incr = 0.01.
void initialize_tovak(int *dims, double *hpar) {
  nobs = dims[0];
  nnode = dims[1];
  ngrid = dims[2];
  nsweep = dims[3];
  nvar = dims[4];
  nrep = &dims[5];
  incr = 1.0 / (ngrid - 1.0);
  lincr = std::log(incr);
  nuL = hpar[0];
  muL = hpar[0] * hpar[1];
  nuBp = hpar[2];
  muBp = hpar[3];
  nuBa = hpar[4];
  muBa = hpar[5];
  muBase = hpar[6];
  betBase = &hpar[7];
  sigmaBase = hpar[7 + nvar];
  sigmaBaseSq = sigmaBase * sigmaBase;
}

// Cauchy quantile clipped to +/-1e10. The infinite values at 0 and 1 become finite, so a weight of
// 0 times an end value is 0 and not NaN. A NaN passes both comparisons and is returned.
double bigQ(double x) {
  double v = Rf_qt(x, 1.0, 1, 0);
  if (v < -1e10) return -1e10;
  if (v > 1e10) return 1e10;
  return v;
}

// Rebuilds both normalised curves from stored bandwidths and already solved weights xi, so no
// factorisation is needed. Uses the global work arrays, which fit allocates before calling it.
void getq(double *pnodes, double *anodes, double *b2, double *xi, double *q0, double *q1) {
  grid_basis(::cmat_grid, pnodes, anodes, b2);
  curves(::cmat_grid, xi, ::q);
  for (int g = 0; g < ngrid; g++) {
    q0[g] = ::q[0][g] / ::q[0][ngrid - 1];
    q1[g] = ::q[1][g] / ::q[1][ngrid - 1];
  }
}

// Recomputes the curves for every stored draw. Its dims is nnode, ngrid, nsweep, a different
// layout from the sampler's. Draw m fills 2 * ngrid values of st_q, first curve then second: with
// ngrid = 101, draw 1 starts at 202 and its second curve at 303.
void fit(int *dims, double *pnodes, double *anodes, double *b2, double *xi, double *st_q) {
  nnode = dims[0];
  ngrid = dims[1];
  nsweep = dims[2];
  incr = 1.0 / (ngrid - 1.0);
  pgrid = (double *)std::calloc(ngrid, sizeof(double));
  pgrid[0] = 0;
  for (int g = 1; g < ngrid; g++) pgrid[g] = pgrid[g - 1] + incr;
  ::cmat_grid = (double **)std::calloc(nnode > 0 ? nnode : 1, sizeof(double *));
  for (int j = 0; j < nnode; j++) ::cmat_grid[j] = (double *)std::calloc(2 * ngrid, sizeof(double));
  eta = (double **)std::calloc(2, sizeof(double *));
  qd = (double **)std::calloc(2, sizeof(double *));
  ::q = (double **)std::calloc(2, sizeof(double *));
  for (int r = 0; r < 2; r++) {
    eta[r] = (double *)std::calloc(ngrid, sizeof(double));
    qd[r] = (double *)std::calloc(ngrid, sizeof(double));
    ::q[r] = (double *)std::calloc(ngrid, sizeof(double));
  }
  eta_cond = (double *)std::calloc(2, sizeof(double));

  for (int m = 0; m < nsweep; m++)
    getq(pnodes, anodes, &b2[2 * m], &xi[m * nnode], &st_q[2 * m * ngrid],
         &st_q[2 * m * ngrid + ngrid]);

  for (int r = 0; r < 2; r++) {
    std::free(eta[r]);
    std::free(qd[r]);
    std::free(::q[r]);
  }
  std::free(eta);
  std::free(qd);
  std::free(::q);
  std::free(eta_cond);
  for (int j = 0; j < nnode; j++) std::free(::cmat_grid[j]);
  std::free(::cmat_grid);
  std::free(pgrid);
  eta = qd = ::q = ::cmat_grid = nullptr;
  eta_cond = pgrid = nullptr;
}

// Centres and scales the projected values to [-0.5, 0.5]: 1, 2, 5 have midpoint 3 and width 4 and
// become -0.5, -0.25, 0.5. px needs nobs + 2 entries. If all values are equal the width is 0 and
// the division gives NaN.
void get_proj(double **x, double *proj, int nobs, int nvar, double *px) {
  cprod(x, proj, nvar, nobs, px);
  double pmin = f_min(px, nobs);
  double pmax = f_max(px, nobs);
  double pmid = (pmin + pmax) * 0.5;
  double pwid = pmax - pmin;
  for (int i = 0; i < nobs; i++) px[i] = (px[i] - pmid) / pwid;
  px[nobs] = pmid;
  px[nobs + 1] = pwid;
}

// Evaluates the model, rebuilding only the parts whose flag is set; for the others the caller must
// pass arrays already matching the current parameters. Returns 0, or the status of chfact_try when
// the factorisation fails.
int lpost(double **xMat, double *y, double *pnodes, double *anodes, double mu0, double *bet0,
          double sigma0, double sigma1, double *b2, double *omega, double *proj, double *px,
          double **cmat_node, double **cmat_grid, double *logdetR, double *xi, double *rxi,
          double **q, double *p0x, double *loglik, double *logpost, int doMat, int doFun,
          int doProj, int doBet0, int toPrint) {
  // 1. linear predictor
  if (doBet0) cprod(xMat, bet0, nvar, nobs, p0x);

  // 2. node correlation, factor, log-determinant, grid basis
  if (doMat) {
    for (int k = 0; k < nnode; k++) {
      // The slight excess over 1 keeps pivots positive for coinciding nodes: with an off-diagonal
      // of 1 the second pivot is about 2e-10 instead of 0.
      cmat_node[k][k] = 1.0000000001;
      for (int k2 = 0; k2 < k; k2++) {
        double dp = pnodes[k] - pnodes[k2];
        double da = anodes[k] - anodes[k2];
        double v = std::exp((-b2[0]) * (dp * dp) - b2[1] * (da * da));
        cmat_node[k][k2] = v;
        cmat_node[k2][k] = v;
      }
    }
    // Overwrites the upper triangle with the factor U. A failed pivot comes back as a status, so a
    // bad proposal can be rejected without raising an R error.
    int status = chfact_try(cmat_node, nnode);
    if (status != 0) {
      // Even on this early exit a requested projection is filled in; the curves, xi, rxi and
      // logdetR keep their former contents.
      if (doProj) get_proj(xMat, proj, nobs, nvar, px);
      *loglik = -kInf;
      *logpost = -kInf;
      return status;
    }
    *logdetR = 0;
    // The sum of log diagonal entries of U is half the log-determinant of the correlation matrix,
    // which is why the posterior subtracts it without a factor 0.5.
    for (int i = 0; i < nnode; i++) *logdetR = *logdetR + std::log(cmat_node[i][i]);
    grid_basis(cmat_grid, pnodes, anodes, b2);
  }

  // 3. whitening and curves, normalised in place
  if (doFun) {
    // Solves U'rxi = omega, then U xi = rxi, so xi is the inverse correlation matrix times omega,
    // and the sum of squares of rxi is the quadratic form the prior term needs.
    Usolve(cmat_node, nnode, omega, rxi, 1);
    Usolve(cmat_node, nnode, rxi, xi, 0);
    curves(cmat_grid, xi, q);
    for (int r = 0; r < 2; r++) {
      double total = q[r][ngrid - 1];
      for (int g = 0; g < ngrid; g++) q[r][g] = q[r][g] / total;
    }
  }

  // 4. projection
  if (doProj) get_proj(xMat, proj, nobs, nvar, px);

  // 5. log-likelihood
  *loglik = 0;
  int skip = 0;
  for (int n = 0; n < nobs; n++) {
    // px in [-0.5, 0.5] makes alph run from 1 down to 0, so the two quantile curves are mixed with
    // weights alph and 1 - alph, each times its own scale.
    double alph = 0.5 - px[n];
    double w0 = sigma0 * alph;
    double w1 = sigma1 * (1 - alph);
    int g = 0;
    double q_curr = w0 * bigQ(q[0][0]) + w1 * bigQ(q[1][0]);
    // Not a real bracket end; the g == 0 test below keeps it from being used as one.
    double q_last = 0;
    // g is not reset within a group, so the search only moves forward and the y values of a group
    // must be in nondecreasing order.
    for (int j = 0; j < nrep[n]; j++) {
      double r = y[skip + j] - mu0 - p0x[n];
      while (r > q_curr && g < ngrid - 1) {
        g = g + 1;
        q_last = q_curr;
        q_curr = w0 * bigQ(q[0][g]) + w1 * bigQ(q[1][g]);
      }
      if (toPrint)
        Rprintf("x = %g, r = %g, g = %d, q_brack = [%g, %g]\n", px[n], r, g, q_last, q_curr);
      // The cell holds probability incr, so its density is incr / width: incr = 0.01 and width =
      // 0.5 give log(0.02) = -3.912. NaN is tested before the range checks, since !(width > 0)
      // would otherwise turn it into -Inf.
      double width = q_curr - q_last;
      double term;
      if (std::isnan(r) || std::isnan(width))
        term = kNaN;
      else if (g == 0 || r > q_curr || !(width > 0))
        term = -kInf;  // outside the grid's range, or a cell of no width
      else
        term = lincr - std::log(width);
      *loglik = term + *loglik;
    }
    skip = skip + nrep[n];
  }
  if (toPrint) Rprintf("skip = %d\n", skip);

  // 6. log-posterior, added from the left
  *logpost = *loglik + Rf_dgamma(b2[0], nuBp, muBp, 1) + Rf_dgamma(b2[1], nuBa, muBa, 1) -
             *logdetR - 0.5 * (nnode + nuL) * std::log(1 + ss(rxi, nnode) / muL) -
             0.5 * (nvar + 1) * std::log(1 + ss(proj, nvar));
  return 0;
}

// Entry point taking pointers throughout. The globals must be set before mcmc, which sizes its
// arrays from them. b2, omega, proj and the slopes in theta are updated in place and end at the
// last state of the chain.
void mirvo(double *x, double *y, int *dims, double *pnodes, double *anodes, double *hpar,
           double *tune, double *theta, double *b2, double *omega, double *proj,
           double *st_b2, double *st_xi, double *st_omega, double *st_proj, double *st_px,
           double *st_theta, double *st_loglik, double *st_logpost, double *st_logdetR,
           double *acpt, int *doRho, int *doBase, double *tuneBase, double *acptBase) {
  initialize_tovak(dims, hpar);
  Rprintf("Parameters: nuL = %g, muL = %g, nuBp = %g, muBp = %g, nuBa = %g, muBa = %g\n", nuL,
          muL, nuBp, muBp, nuBa, muBa);
  mcmc(x, y, pnodes, anodes, tune, b2, omega, proj, theta, st_b2, st_xi, st_omega, st_proj,
       st_px, st_theta, st_loglik, st_logpost, st_logdetR, acpt, *doRho, *doBase, tuneBase,
       acptBase);
}

}  // namespace literal
