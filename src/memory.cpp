// Handing the memory that was freed back to the system, for the R session
// between the passes of a fit's preparation over large data.
#include "memory.h"

#include <R.h>
#include <Rinternals.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace mirvo_core {

bool release_free_memory() {
#if defined(__GLIBC__)
  return malloc_trim(0) == 1;
#else
  return false;
#endif
}

}  // namespace mirvo_core

extern "C" {

// release_free_memory() for R: TRUE if pages were returned.
SEXP mirvo_release_memory() { return Rf_ScalarLogical(mirvo_core::release_free_memory()); }

}  // extern "C"
