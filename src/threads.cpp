#include "threads.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace mirvo_core {

namespace {

Options settings;

std::atomic<bool> forked{false};

// The default thread count held by the open scopes (see ThreadCountScope).
std::atomic<int> scopes{0};
std::atomic<int> held_default{0};

// Runs in the child of every fork (from parallel, future or the user's own
// code): from now on everything runs on the calling thread.
void after_fork_in_child() {
  forked = true;
  settings.threads = 1;
}

}  // namespace

const Options &options() { return settings; }
void set_options(const Options &o) {
  settings = o;
  if (scopes > 0) held_default = default_threads();
}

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
  if (options().threads > 0) return options().threads;
  if (scopes > 0) return held_default;
  return default_threads();
}

ThreadCountScope::ThreadCountScope() {
  if (scopes == 0) held_default = default_threads();
  ++scopes;
}

ThreadCountScope::~ThreadCountScope() { --scopes; }

namespace {

// Threads wanted for `work` responses by the size rule alone.
int threads_by_size(long long work) {
  const int t = thread_count();
  if (t <= 1) return 1;
  const long long per = std::max(1LL, options().parallel_min_work);
  return static_cast<int>(std::max(1LL, std::min<long long>(t, work / per)));
}

#ifdef _OPENMP
double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The largest team that last kept up, and when that was measured.
int prompt_team = 0;
double prompt_measured = 0;

// A fixed piece of arithmetic, some tens of microseconds on one core.
double probe_work(double seed) {
  double x = seed;
  for (int i = 0; i < kProbeSteps; i++) x = x * 0.9999999 + 1e-9;
  return x;
}

// Seconds of a parallel region in which each of t threads does probe_work
// (t = 1: on this thread alone); the best of two, after one that may start
// the threads.
volatile double probe_sink = 0;

double probe_seconds(int t) {
  double best = 1e300;
  for (int i = 0; i < 3; i++) {
    const double t0 = seconds_now();
    double sum = 0;
    if (t == 1) {
      sum = probe_work(i);
    } else {
#pragma omp parallel num_threads(t) reduction(+ : sum)
      sum += probe_work(omp_get_thread_num());
    }
    probe_sink = probe_sink + sum;
    if (i > 0) best = std::min(best, seconds_now() - t0);
  }
  return best;
}

// Threads, up to `most`, that keep up with one thread: the largest team
// in which every thread does the same small piece of work in at most
// twice the time one thread alone takes (a thread that has to wait for a
// core takes a scheduler's time slice instead), trying all the cores and
// then a quarter fewer each time.  Measured again after kRecheckSeconds.
int prompt_threads(int most) {
  const double now = seconds_now();
  if (prompt_team > 0 && now - prompt_measured < kRecheckSeconds) return std::min(most, prompt_team);
  const double alone = probe_seconds(1);
  int t = default_threads();
  while (t > 1 && probe_seconds(t) > 2 * alone + 20e-6) t -= std::max(1, t / 4);
  prompt_team = t;
  prompt_measured = seconds_now();
  return std::min(most, prompt_team);
}
#endif

}  // namespace

int threads_for(long long work) {
#ifdef _OPENMP
  const int t = threads_by_size(work);
  if (t <= 1 || options().threads > 0) return t;
  return prompt_threads(t);
#else
  (void)work;
  return 1;
#endif
}

bool use_threads(long long work) { return threads_by_size(work) > 1; }

bool in_forked_child() { return forked; }

void install_fork_handler() {
  static bool installed = false;
  if (installed) return;
  installed = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
}

}  // namespace mirvo_core
