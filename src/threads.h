// Threads of the likelihood and the switches of the fast paths.  These are
// settings of the process, not of a chain: every combination gives the
// same bits.
#ifndef MIRVO_THREADS_H
#define MIRVO_THREADS_H

namespace mirvo_core {

// Responses each thread of the likelihood must have (see threads_for).
constexpr long long kWorkPerThread = 10000;

struct Options {
  bool cache_quantiles = true;  // base quantiles of each curve computed once per curve
  bool fast_search = true;      // brackets by bisection where quantiles are sorted
  bool skip_unchanged = true;   // no evaluation of a proposal equal to the state
  bool reuse_basis = true;      // a grid-basis entry whose exponent is bit for bit that of
                                // an entry already computed is copied, not recomputed
  bool inline_cauchy = true;    // R's Cauchy branch of qt inlined (off for good when the
                                // check at load time finds a difference from Rf_qt)
  bool batch_cells = true;      // the gradient pass scores its proper inner cells side by
                                // side (several per instruction where the processor can)
  int threads = 0;              // 0: the default, all cores available (see
                                // default_threads) that start promptly (see
                                // threads_for); else exactly this many
  long long parallel_min_work = kWorkPerThread;  // responses each thread must have
};
// The settings in force, kept in threads.cpp: read through options(),
// changed through set_options() (or edit_options()).
const Options &options();
void set_options(const Options &o);
template <class F>
void edit_options(F change) {
  Options o = options();
  change(o);
  set_options(o);
}

// Cores this process may use: the processors OpenMP sees (those of the
// process's CPU affinity, so a scheduler's binding counts), within OpenMP's
// thread limit, within the cores a batch scheduler gave the job
// (SLURM_CPUS_PER_TASK, NSLOTS, PBS_NUM_PPN, NCPUS, LSB_DJOB_NUMPROC), and
// at most two while R CMD check limits the cores (_R_CHECK_LIMIT_CORES_);
// 1 without OpenMP.
int available_cores();

// All the cores available.  One in a process forked from the one that
// loaded the package.
int default_threads();

// The thread count in force: the one set, or the default.
int thread_count();

// Holds the default thread count for the length of a run, so that a pass
// over the responses does not ask the system for its cores again (the
// process's affinity and the environment, some microseconds, a few percent
// of a pass at 1,000 responses): read when the outermost scope opens, and
// again whenever the settings change (set_options).  Outside every scope
// the count is read on each call, so a change of the environment between
// runs takes effect at once.
class ThreadCountScope {
 public:
  ThreadCountScope();
  ~ThreadCountScope();
  ThreadCountScope(const ThreadCountScope &) = delete;
  ThreadCountScope &operator=(const ThreadCountScope &) = delete;
};

// Threads for a loop over `work` responses: one for every
// options().parallel_min_work responses (kWorkPerThread by default), within
// the thread count in force.  A thread costs the start and the join of its
// share, a few microseconds when the cores are idle; with 10,000 responses
// each (about 0.4 ms of likelihood) that is a few percent at worst.
//
// With the default thread count, also no more threads than keep up: on a
// machine where other processes keep cores busy, a team larger than the
// idle cores waits at every join for a thread that has lost its core, a
// scheduler's time slice each time, and runs many times slower than one
// thread (bench/README.md).  The largest team whose threads each do a small
// piece of work (kProbeSteps steps) in at most twice the time of one thread
// alone is measured when threads are first wanted and again every
// kRecheckSeconds.  A count set explicitly (mirvo_threads()) is used as it
// is.
int threads_for(long long work);

constexpr int kProbeSteps = 50000;
constexpr double kRecheckSeconds = 30;

// Whether a loop over `work` responses is large enough for threads (the
// size rule alone): the likelihood then keeps a buffer for their terms.
bool use_threads(long long work);

// True in a process forked after the package was loaded.  A forked child
// never enters an OpenMP region: the parent's thread pool does not exist
// there, and libgomp would wait for it forever.
bool in_forked_child();

// Registers the fork handler; called once when the package is loaded.
void install_fork_handler();

}  // namespace mirvo_core

#endif
