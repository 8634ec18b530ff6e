#include "storage.h"

#include <cmath>

namespace mirvo_core {

void store_sweep(const Model &model, const SweepState &s, const Storage &st, long long m) {
  const int nnode = model.nnode, nvar = model.nvar;
  st.st_b2[2 * m] = s.b2[0];
  st.st_b2[2 * m + 1] = s.b2[1];
  for (int k = 0; k < nnode; k++) {
    st.st_xi[nnode * m + k] = s.xi[k];
    st.st_omega[nnode * m + k] = s.omega[k];
  }
  for (int k = 0; k < nvar; k++) st.st_proj[nvar * m + k] = s.proj[k];
  st.st_px[2 * m] = s.centre;
  st.st_px[2 * m + 1] = s.width;
  double *th = st.st_theta + (nvar + 3) * m;
  th[0] = s.mu0;
  for (int k = 0; k < nvar; k++) th[1 + k] = s.bet0[k];
  common_scale(s.sigma0, s.sigma1, &th[nvar + 1], &th[nvar + 2]);
  st.st_loglik[m] = s.loglik;
  st.st_logpost[m] = s.logpost;
  st.st_logdetR[m] = s.logdetR;
  if (st.st_lam) {
    st.st_lam[2 * m] = s.lam[0];
    st.st_lam[2 * m + 1] = s.lam[1];
  }
}

}  // namespace mirvo_core
