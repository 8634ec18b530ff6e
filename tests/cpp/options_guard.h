// Switches the core's fast paths and threads for a test, and restores them.
#ifndef MIRVO_TEST_OPTIONS_GUARD_H
#define MIRVO_TEST_OPTIONS_GUARD_H

#include <gtest/gtest.h>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "c_interface.h"
#include "threads.h"

struct Config {
  bool cache, fast, skip;
  int threads;
  bool basis = true;   // copies of duplicate grid-basis entries
  bool cauchy = true;  // R's Cauchy branch of qt inlined
  bool batch = true;   // the gradient's inner cells scored side by side
};

class OptionsGuard {
 public:
  OptionsGuard() : saved_(mirvo_core::options()) {}
  ~OptionsGuard() { mirvo_core::set_options(saved_); }
  // Threads, when asked for, are used however small the problem.  A test
  // run on fewer threads than it asks for would not test them: ctest gives
  // such a test more (THREAD_TESTS in CMakeLists.txt).
  void set(const Config &c) {
#ifdef _OPENMP
    if (c.threads > omp_get_thread_limit())
      ADD_FAILURE() << "asks for " << c.threads << " threads, OMP_THREAD_LIMIT allows "
                    << omp_get_thread_limit() << ": add the test to THREAD_TESTS";
#endif
    mirvo_core::edit_options([&](mirvo_core::Options &o) {
      o.cache_quantiles = c.cache;
      o.fast_search = c.fast;
      o.skip_unchanged = c.skip;
      o.threads = c.threads;
      o.reuse_basis = c.basis;
      o.inline_cauchy = c.cauchy;
      o.batch_cells = c.batch;
      o.parallel_min_work = 1;
    });
  }

 private:
  mirvo_core::Options saved_;
};

#endif
