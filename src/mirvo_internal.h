/* Declarations of the model and sampler functions and of the model state,
 * for the package's own compiled code and its C++ tests. */
#ifndef MIRVO_INTERNAL_H
#define MIRVO_INTERNAL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Model state, filled by initialize_tovak (sampler) or fit (curves). */
extern int nobs, nnode, ngrid, nsweep, nvar;
extern int *nrep;
extern double incr, lincr, nuL, muL, nuBp, muBp, nuBa, muBa, muBase;
extern double *betBase;
extern double sigmaBase, sigmaBaseSq, nuS;
extern double *pgrid;
extern double **eta;
extern double *eta_cond;
extern double **qd;
extern double **cmat_grid;
extern double **q;

void initialize_tovak(int *dims, double *hpar);
double bigQ(double x);
void getq(double *pnodes, double *anodes, double *b2, double *xi, double *q0, double *q1);
void get_proj(double **x, double *proj, int nobs, int nvar, double *px);
/* Returns 0, or the nonzero status of a node correlation that cannot be
 * factored (then *loglik and *logpost are minus infinity and the curves,
 * whitened values and grid basis are not recomputed). */
int lpost(double **xMat, double *y, double *pnodes, double *anodes, double mu0, double *bet0,
          double sigma0, double sigma1, double *b2, double *omega, double *proj, double *px,
          double **cmat_node, double **cmat_grid, double *logdetR, double *xi, double *rxi,
          double **q, double *p0x, double *loglik, double *logpost, int doMat, int doFun,
          int doProj, int doBet0, int toPrint);
void mcmc(double *x, double *y, double *pnodes, double *anodes, double *tune, double *b2,
          double *omega, double *proj, double *theta, double *st_b2, double *st_xi,
          double *st_omega, double *st_proj, double *st_px, double *st_theta, double *st_loglik,
          double *st_logpost, double *st_logdetR, double *acpt, int doRho, int doBase,
          double *tuneBase, double *acptBase);
void sweep(double **xMat, double *y, double *pnodes, double *anodes, double ***cmat_node,
           double ***cmat_grid, double *tune, double *b2, double *omega, double *proj,
           double *theta, double *st_b2, double *st_xi, double *st_omega, double *st_proj,
           double *st_px, double *st_theta, double *st_loglik, double *st_logpost,
           double *st_logdetR, double *acpt, int doRho, int doBase, double *tuneBase,
           double *acptBase);
void mirvo(double *x, double *y, int *dims, double *pnodes, double *anodes, double *hpar,
           double *tune, double *theta, double *b2, double *omega, double *proj,
           double *st_b2, double *st_xi, double *st_omega, double *st_proj, double *st_px,
           double *st_theta, double *st_loglik, double *st_logpost, double *st_logdetR,
           double *acpt, int *doRho, int *doBase, double *tuneBase, double *acptBase);
void fit(int *dims, double *pnodes, double *anodes, double *b2, double *xi, double *st_q);
void mirvo_eval(double *x, double *y, int *dims, double *pnodes, double *anodes,
                double *hpar, double *theta, double *b2, double *omega, double *proj,
                double *out);
void mirvo_threads(int *n);

#ifdef __cplusplus
}

namespace mirvo_internal {
/* Switches of the fast paths (all on by default) and the thread settings;
 * every combination gives the same bits. */
struct Options {
  bool cache_quantiles = true;  /* bigQ of each curve computed once per curve */
  bool fast_search = true;      /* brackets by bisection where quantiles are sorted */
  bool skip_unchanged = true;   /* no evaluation of a proposal equal to the state */
  int threads = 0;              /* 0: the default, at most 4 */
  long long parallel_min_work = 50000; /* responses before threads help */
};
extern Options options;
}  /* namespace mirvo_internal */
#endif

#endif
