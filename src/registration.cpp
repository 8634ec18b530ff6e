// Registration of the package's native routines.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "cauchy.h"
#include "c_interface.h"
#include "threads.h"
#include "utility.h"

extern "C" {
// C linkage keeps these names unmangled. The cast to DL_FUNC in call_methods discards the
// signatures, so the compiler cannot catch a mismatch: a parameter added here must also change the
// definition and the count in the table. For example, mirvo_chain takes ten SEXPs and is
// registered with 10.
SEXP mirvo_chain(SEXP x, SEXP y, SEXP nrep, SEXP pnodes, SEXP anodes, SEXP ngrid, SEXP hpar,
                 SEXP start, SEXP control, SEXP progress);
SEXP mirvo_evaluate(SEXP x, SEXP y, SEXP nrep, SEXP pnodes, SEXP anodes, SEXP ngrid,
                    SEXP hpar, SEXP theta, SEXP b2, SEXP omega, SEXP proj, SEXP base);
SEXP mirvo_curves(SEXP pnodes, SEXP anodes, SEXP ngrid, SEXP b2, SEXP xi);
SEXP mirvo_pointwise(SEXP x, SEXP y, SEXP nrep, SEXP pnodes, SEXP anodes, SEXP ngrid,
                     SEXP hpar, SEXP base, SEXP draws);
SEXP mirvo_set_threads(SEXP n);
SEXP mirvo_corner_chain(SEXP x, SEXP y, SEXP nrep, SEXP pnodes, SEXP anodes, SEXP ngrid,
                        SEXP hpar, SEXP w, SEXP start, SEXP control, SEXP progress);
SEXP mirvo_corner_pointwise(SEXP x, SEXP y, SEXP nrep, SEXP pnodes, SEXP anodes, SEXP ngrid,
                            SEXP hpar, SEXP w, SEXP acorner, SEXP base, SEXP draws);
// An empty parameter list is registered with a count of 0, so .Call passes the symbol alone.
SEXP mirvo_move_table();
SEXP mirvo_draw_names(SEXP nvar);
SEXP mirvo_caller_alive(SEXP pid, SEXP parent);
SEXP mirvo_release_memory();
SEXP mirvo_column_distinct(SEXP x, SEXP j);
SEXP mirvo_base_table();
SEXP mirvo_base_eval(SEXP base, SEXP what, SEXP x, SEXP lam);
SEXP mirvo_smooth_quantile(SEXP base, SEXP q0, SEXP q1, SEXP w0, SEXP w1, SEXP u, SEXP lam);
}

namespace {

// One type per pointer argument, in order; arguments 3, 22 and 23 are integer and the rest double.
// R checks a .C call against this list and raises an error on a mismatch. The array is not const
// because R_CMethodDef holds a plain pointer to it.
R_NativePrimitiveArgType mirvo_types[25] = {
    REALSXP, REALSXP, INTSXP,  REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP,
    REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP,
    REALSXP, REALSXP, REALSXP, INTSXP,  INTSXP,  REALSXP, REALSXP};
R_NativePrimitiveArgType fit_types[6] = {INTSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP};

// The raw entries of the sampler and the curves, for callers that pass
// vectors of the right lengths themselves.
const R_CMethodDef c_methods[] = {{"mirvo", (DL_FUNC)&mirvo, 25, mirvo_types},
                                  {"fit", (DL_FUNC)&fit, 6, fit_types},
                                  {nullptr, nullptr, 0, nullptr}};

// The checked entries the package itself uses.
const R_CallMethodDef call_methods[] = {
    {"mirvo_chain", (DL_FUNC)&mirvo_chain, 10},
    {"mirvo_evaluate", (DL_FUNC)&mirvo_evaluate, 12},
    {"mirvo_curves", (DL_FUNC)&mirvo_curves, 5},
    {"mirvo_pointwise", (DL_FUNC)&mirvo_pointwise, 9},
    {"mirvo_set_threads", (DL_FUNC)&mirvo_set_threads, 1},
    {"mirvo_corner_chain", (DL_FUNC)&mirvo_corner_chain, 11},
    {"mirvo_corner_pointwise", (DL_FUNC)&mirvo_corner_pointwise, 11},
    {"mirvo_move_table", (DL_FUNC)&mirvo_move_table, 0},
    {"mirvo_draw_names", (DL_FUNC)&mirvo_draw_names, 1},
    {"mirvo_caller_alive", (DL_FUNC)&mirvo_caller_alive, 2},
    {"mirvo_release_memory", (DL_FUNC)&mirvo_release_memory, 0},
    {"mirvo_column_distinct", (DL_FUNC)&mirvo_column_distinct, 2},
    {"mirvo_base_table", (DL_FUNC)&mirvo_base_table, 0},
    {"mirvo_base_eval", (DL_FUNC)&mirvo_base_eval, 4},
    {"mirvo_smooth_quantile", (DL_FUNC)&mirvo_smooth_quantile, 7},
    {nullptr, nullptr, 0}};

}  // namespace

// R finds this hook by name when it loads the library, so the suffix must match the library's name
// and the symbol must stay exported.
extern "C" attribute_visible void R_init_mirvo(DllInfo *dll) {
  // The two null tables are for .Fortran and .External, which have no entries here.
  R_registerRoutines(dll, c_methods, call_methods, nullptr, nullptr);
  // Lookup is limited to the registered tables, so a new routine cannot be called until it has a
  // row there.
  R_useDynamicSymbols(dll, FALSE);
  // Calls must use the native symbol objects; a routine name given as a character string is
  // refused.
  R_forceSymbols(dll, TRUE);
  mirvo_register_utility_callables();
  mirvo_core::install_fork_handler();
  mirvo_core::check_cauchy_at_load();
}
