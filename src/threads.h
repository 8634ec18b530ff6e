// Threads of the likelihood and the switches of the fast paths.  These are
// settings of the process, not of a chain: every combination gives the
// same bits.
#ifndef MIRVO_THREADS_H
#define MIRVO_THREADS_H

namespace mirvo_core {

struct Options {
  bool cache_quantiles = true;  // base quantiles of each curve computed once per curve
  bool fast_search = true;      // brackets by bisection where quantiles are sorted
  bool skip_unchanged = true;   // no evaluation of a proposal equal to the state
  bool reuse_basis = true;      // a grid-basis entry whose exponent is bit for bit that of
                                // an entry already computed is copied, not recomputed
  bool inline_cauchy = true;    // R's Cauchy branch of qt inlined (off for good when the
                                // check at load time finds a difference from Rf_qt)
  int threads = 0;              // 0: the default (see default_threads)
  long long parallel_min_work = 50000;  // responses before threads help
};
extern Options options;

// Cores this process may use: the processors OpenMP sees, within OpenMP's
// thread limit; 1 without OpenMP.
int available_cores();

// At most four threads unless set otherwise: beyond that the likelihood is
// bound by memory and gains little on a shared machine.  One in a process
// forked from the one that loaded the package.
int default_threads();

// The thread count in force (the default until one is set).
int thread_count();

// Whether a loop over `work` responses should run on threads.
bool use_threads(long long work);

// True in a process forked after the package was loaded.  A forked child
// never enters an OpenMP region: the parent's thread pool does not exist
// there, and libgomp would wait for it forever.
bool in_forked_child();

// Registers the fork handler; called once when the package is loaded.
void install_fork_handler();

}  // namespace mirvo_core

#endif
