// Plain, literal versions of the model's curve construction, log posterior
// and sampler, written without any fast path.  The differential tests (and
// the benchmarks) compare the optimised core against them bit for bit.
//
// They use the model state of c_interface.h (nobs, ngrid, pgrid, eta, ...)
// and the utility library, exactly as the core does, so set-up such as
// initialize_tovak and the grid must be in place before lpost is called.
#ifndef MIRVO_TEST_LITERAL_H
#define MIRVO_TEST_LITERAL_H

namespace literal {

// Fills the model state from dims and hpar (sampler layout).
void initialize_tovak(int *dims, double *hpar);

// Clamped Cauchy quantile.
double bigQ(double x);

// Curves of one draw, through the module-level cmat_grid, eta, eta_cond,
// qd and q (allocated by the caller, as fit does).
void getq(double *pnodes, double *anodes, double *b2, double *xi, double *q0, double *q1);

// The curve entry: allocates with calloc, runs getq per draw, frees.
void fit(int *dims, double *pnodes, double *anodes, double *b2, double *xi, double *st_q);

// Projection of the covariates, rescaled to [-0.5, 0.5], with centre and width.
void get_proj(double **x, double *proj, int nobs, int nvar, double *px);

// Log-likelihood and log-posterior; walks the grid one point at a time from
// g = 0 for every observation.  Returns nonzero (and sets both outputs to
// -Inf) when the node correlation cannot be factored.
int lpost(double **xMat, double *y, double *pnodes, double *anodes, double mu0, double *bet0,
          double sigma0, double sigma1, double *b2, double *omega, double *proj, double *px,
          double **cmat_node, double **cmat_grid, double *logdetR, double *xi, double *rxi,
          double **q, double *p0x, double *loglik, double *logpost, int doMat, int doFun,
          int doProj, int doBet0, int toPrint);

// The sampler entry with its 25 arguments; every move evaluates its proposal.
void mirvo(double *x, double *y, int *dims, double *pnodes, double *anodes, double *hpar,
           double *tune, double *theta, double *b2, double *omega, double *proj,
           double *st_b2, double *st_xi, double *st_omega, double *st_proj, double *st_px,
           double *st_theta, double *st_loglik, double *st_logpost, double *st_logdetR,
           double *acpt, int *doRho, int *doBase, double *tuneBase, double *acptBase);

}  // namespace literal

#endif
