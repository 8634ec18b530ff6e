#include "threads.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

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

// Whether R CMD check asks packages to use at most two cores.
bool check_limits_cores() {
  const char *v = std::getenv("_R_CHECK_LIMIT_CORES_");
  return v && *v && std::strcmp(v, "false") != 0 && std::strcmp(v, "FALSE") != 0;
}

// The cores a batch scheduler gave this job, or 0 outside a job: Slurm
// (--cpus-per-task), SGE, PBS/Torque and LSF.
int scheduler_cores() {
  for (const char *name :
       {"SLURM_CPUS_PER_TASK", "NSLOTS", "PBS_NUM_PPN", "NCPUS", "LSB_DJOB_NUMPROC"}) {
    const char *v = std::getenv(name);
    if (!v || !*v) continue;
    char *end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (*end == '\0' && n >= 1 && n <= 1 << 20) return static_cast<int>(n);
  }
  return 0;
}

int available_cores() {
#ifdef _OPENMP
  int n = std::max(1, std::min(omp_get_num_procs(), omp_get_thread_limit()));
  const int job = scheduler_cores();
  if (job > 0) n = std::min(n, job);
  if (check_limits_cores()) n = std::min(n, 2);
  return n;
#else
  return 1;
#endif
}

int default_threads() {
  if (forked) return 1;
  return available_cores();
}

int thread_count() {
  if (forked) return 1;
  if (options.threads <= 0) options.threads = default_threads();
  return options.threads;
}

int threads_for(long long work) {
#ifdef _OPENMP
  const int t = thread_count();
  if (t <= 1) return 1;
  const long long per = std::max(1LL, options.parallel_min_work);
  return static_cast<int>(std::max(1LL, std::min<long long>(t, work / per)));
#else
  (void)work;
  return 1;
#endif
}

bool use_threads(long long work) { return threads_for(work) > 1; }

bool in_forked_child() { return forked; }

void install_fork_handler() {
  static bool installed = false;
  if (installed) return;
  installed = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
}

}  // namespace mirvo_core
