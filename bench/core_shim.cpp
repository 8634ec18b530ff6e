// Compiled into each of the two shared cores of `bench_mirvo --pair` (this
// tree's sources and an earlier tree's), so that one process can time both
// side by side: what the package does when it is loaded, and the thread
// count, behind one visible C function.
#include <R_ext/Visibility.h>

// The C interface (named mirvo_internal.h in older trees).
#if __has_include("c_interface.h")
#include "c_interface.h"
#else
#include "mirvo_internal.h"
#endif
#include "threads.h"
#if __has_include("cauchy.h")
#include "cauchy.h"
#endif

extern "C" attribute_visible void mirvo_bench_setup(int threads) {
#if __has_include("cauchy.h")
  mirvo_core::check_cauchy_at_load();
#endif
  mirvo_core::edit_options([&](mirvo_core::Options &o) { o.threads = threads; });
}
