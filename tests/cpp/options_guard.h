// Switches the core's fast paths and threads for a test, and restores them.
#ifndef MIRVO_TEST_OPTIONS_GUARD_H
#define MIRVO_TEST_OPTIONS_GUARD_H

#include <gtest/gtest.h>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "mirvo_internal.h"

struct Config {
  bool cache, fast, skip;
  int threads;
  bool basis = true;   // copies of duplicate grid-basis entries
  bool cauchy = true;  // R's Cauchy branch of qt inlined
};

class OptionsGuard {
 public:
  OptionsGuard() : saved_(mirvo_internal::options) {}
  ~OptionsGuard() { mirvo_internal::options = saved_; }
  // Threads, when asked for, are used however small the problem.  A test
  // run on fewer threads than it asks for would not test them: ctest gives
  // such a test more (THREAD_TESTS in CMakeLists.txt).
  void set(const Config &c) {
#ifdef _OPENMP
    if (c.threads > omp_get_thread_limit())
      ADD_FAILURE() << "asks for " << c.threads << " threads, OMP_THREAD_LIMIT allows "
                    << omp_get_thread_limit() << ": add the test to THREAD_TESTS";
#endif
    mirvo_internal::options.cache_quantiles = c.cache;
    mirvo_internal::options.fast_search = c.fast;
    mirvo_internal::options.skip_unchanged = c.skip;
    mirvo_internal::options.threads = c.threads;
    mirvo_internal::options.reuse_basis = c.basis;
    mirvo_internal::options.inline_cauchy = c.cauchy;
    mirvo_internal::options.parallel_min_work = 1;
  }

 private:
  mirvo_internal::Options saved_;
};

#endif
