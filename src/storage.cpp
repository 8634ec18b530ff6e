/*
 * Copies one sweep's state into block m of the storage vectors, table-driven for the parameters
 * and by fixed slots for the rest; m is not checked against their length.
 */
#include "storage.h"

namespace mirvo_core {

void store_sweep(const Model &model, const SweepState &s, const Storage &st, long long m) {
  const Sizes sz = model_sizes(model);
  for (int p = 0; p < kParamCount; p++) {
    const ParamInfo &info = kParams[p];
    double *out = st.out[info.output];
    if (!out) continue;
    // With 3 rows per block, offset 1 and m = 2, writing starts at element 7.
    double *col = out + output_rows(info.output, sz) * m + output_offset(static_cast<Param>(p), sz);
    const double *v = s.param[p];
    if (info.form == Form::common_scale) {
      common_scale(v[0], v[1], &col[0], &col[1]);
    } else {
      for (int k = 0, n = dimension(info.dim, sz); k < n; k++) col[k] = v[k];
    }
  }
  // From here on no vector is tested for null, so these must be present.
  const int nnode = model.nnode;
  for (int k = 0; k < nnode; k++) st.out[kXiOut][nnode * m + k] = s.xi[k];
  st.out[kPxOut][2 * m] = s.centre;
  st.out[kPxOut][2 * m + 1] = s.width;
  st.out[kLoglikOut][m] = s.loglik;
  st.out[kLogpostOut][m] = s.logpost;
  st.out[kLogdetROut][m] = s.logdetR;
}

}  // namespace mirvo_core
