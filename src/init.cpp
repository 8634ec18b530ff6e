// Registration of the package's native routines.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include "mirvo_internal.h"
#include "utility.h"


namespace {

// One entry per argument of mirvo, in order: INTSXP marks the int pointers, which are dims (3rd),
// doRho (22nd) and doBase (23rd).
R_NativePrimitiveArgType mirvo_types[25] = {
    REALSXP, REALSXP, INTSXP,  REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP,
    REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP,
    REALSXP, REALSXP, REALSXP, INTSXP,  INTSXP,  REALSXP, REALSXP};
R_NativePrimitiveArgType fit_types[6] = {INTSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP};
R_NativePrimitiveArgType eval_types[11] = {REALSXP, REALSXP, INTSXP,  REALSXP,
                                           REALSXP, REALSXP, REALSXP, REALSXP,
                                           REALSXP, REALSXP, REALSXP};
R_NativePrimitiveArgType threads_types[1] = {INTSXP};

// Each count must equal both its type array's length and the function's parameter count, because
// .C checks calls against it. The null row ends the table.
const R_CMethodDef c_methods[] = {
    {"mirvo", (DL_FUNC)&mirvo, 25, mirvo_types},
    {"fit", (DL_FUNC)&fit, 6, fit_types},
    {"mirvo_eval", (DL_FUNC)&mirvo_eval, 11, eval_types},
    {"mirvo_threads", (DL_FUNC)&mirvo_threads, 1, threads_types},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

extern "C" void R_init_mirvo(DllInfo *dll) {
  R_registerRoutines(dll, c_methods, nullptr, nullptr, nullptr);
  // Together with R_forceSymbols, this makes R code call the routines through their registered
  // symbol objects rather than by name strings.
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
  mirvo_register_utility_callables();
}
