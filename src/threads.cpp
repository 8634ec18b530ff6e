#include "threads.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace mirvo_core {

Options options;

namespace {

std::atomic<bool> forked{false};

// Runs in the child of every fork (from parallel, future or the user's own
// code): from now on everything runs on the calling thread.
void after_fork_in_child() {
  forked = true;
  options.threads = 1;
}

}  // namespace

int available_cores() {
#ifdef _OPENMP
  return std::max(1, std::min(omp_get_num_procs(), omp_get_thread_limit()));
#else
  return 1;
#endif
}

int default_threads() {
  if (forked) return 1;
#ifdef _OPENMP
  return std::max(1, std::min({omp_get_max_threads(), available_cores(), 4}));
#else
  return 1;
#endif
}

int thread_count() {
  if (forked) return 1;
  if (options.threads <= 0) options.threads = default_threads();
  return options.threads;
}

bool use_threads(long long work) {
#ifdef _OPENMP
  return thread_count() > 1 && work >= options.parallel_min_work;
#else
  (void)work;
  return false;
#endif
}

bool in_forked_child() { return forked; }

void install_fork_handler() {
  static bool installed = false;
  if (installed) return;
  installed = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
}

}  // namespace mirvo_core
