/* The C interface of the model and the sampler: the module-level model
 * state and the functions other compiled code calls by name.  They are thin
 * adapters over the value-based core (namespace mirvo_core) and keep their
 * names, their C linkage and their behaviour; everything else in the
 * shared library is hidden. */
#ifndef MIRVO_C_INTERFACE_H
#define MIRVO_C_INTERFACE_H

#include <R_ext/Visibility.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Model state, filled by initialize_tovak (sampler) or fit (curves). */
extern attribute_visible int nobs, nnode, ngrid, nsweep, nvar;
extern attribute_visible int *nrep;
extern attribute_visible double incr, lincr, nuL, muL, nuBp, muBp, nuBa, muBa, muBase;
extern attribute_visible double *betBase;
extern attribute_visible double sigmaBase, sigmaBaseSq, nuS;
extern attribute_visible double *pgrid;
extern attribute_visible double **eta;
extern attribute_visible double *eta_cond;
extern attribute_visible double **qd;
extern attribute_visible double **cmat_grid;
extern attribute_visible double **q;

attribute_visible void initialize_tovak(int *dims, double *hpar);
attribute_visible double bigQ(double x);
attribute_visible void getq(double *pnodes, double *anodes, double *b2, double *xi, double *q0,
                            double *q1);
attribute_visible void get_proj(double **x, double *proj, int nobs, int nvar, double *px);
/* Returns 0, or the nonzero status of a node correlation that cannot be
 * factored (then *loglik and *logpost are minus infinity and the curves,
 * whitened values and grid basis are not recomputed). */
attribute_visible int lpost(double **xMat, double *y, double *pnodes, double *anodes,
                            double mu0, double *bet0, double sigma0, double sigma1, double *b2,
                            double *omega, double *proj, double *px, double **cmat_node,
                            double **cmat_grid, double *logdetR, double *xi, double *rxi,
                            double **q, double *p0x, double *loglik, double *logpost,
                            int doMat, int doFun, int doProj, int doBet0, int toPrint);
attribute_visible void mcmc(double *x, double *y, double *pnodes, double *anodes, double *tune,
                            double *b2, double *omega, double *proj, double *theta,
                            double *st_b2, double *st_xi, double *st_omega, double *st_proj,
                            double *st_px, double *st_theta, double *st_loglik,
                            double *st_logpost, double *st_logdetR, double *acpt, int doRho,
                            int doBase, double *tuneBase, double *acptBase);
attribute_visible void sweep(double **xMat, double *y, double *pnodes, double *anodes,
                             double ***cmat_node, double ***cmat_grid, double *tune, double *b2,
                             double *omega, double *proj, double *theta, double *st_b2,
                             double *st_xi, double *st_omega, double *st_proj, double *st_px,
                             double *st_theta, double *st_loglik, double *st_logpost,
                             double *st_logdetR, double *acpt, int doRho, int doBase,
                             double *tuneBase, double *acptBase);
/* The two entries R calls through .C.  They cannot know the lengths of
 * the vectors they are given: the caller guarantees them. */
attribute_visible void mirvo(double *x, double *y, int *dims, double *pnodes, double *anodes,
                             double *hpar, double *tune, double *theta, double *b2,
                             double *omega, double *proj, double *st_b2, double *st_xi,
                             double *st_omega, double *st_proj, double *st_px, double *st_theta,
                             double *st_loglik, double *st_logpost, double *st_logdetR,
                             double *acpt, int *doRho, int *doBase, double *tuneBase,
                             double *acptBase);
attribute_visible void fit(int *dims, double *pnodes, double *anodes, double *b2, double *xi,
                           double *st_q);

#ifdef __cplusplus
}
#endif

#endif
