// Thread settings: a forked child runs on one thread and never enters an
// OpenMP region, whatever the parent had set; the default is the cores
// available (two under R CMD check); a loop gets a thread per share of work.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "threads.h"

TEST(Threads, ForkedChildRunsOnOneThread) {
  using namespace mirvo_core;
  install_fork_handler();
  const Options saved = options();
  edit_options([&](mirvo_core::Options &o) { o.threads = available_cores() > 1 ? 2 : 1; });
  edit_options([&](mirvo_core::Options &o) { o.parallel_min_work = 1; });
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: report through the exit status only.
    const bool ok = in_forked_child() && thread_count() == 1 && !use_threads(1 << 30) &&
                    threads_for(1LL << 40) == 1 && default_threads() == 1;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_FALSE(in_forked_child());
  set_options(saved);
}

TEST(Threads, DefaultIsTheCoresAvailableAndCheckLimitsThemToTwo) {
  using namespace mirvo_core;
  EXPECT_GE(available_cores(), 1);
  EXPECT_EQ(default_threads(), available_cores());
  const char *old = std::getenv("_R_CHECK_LIMIT_CORES_");
  const std::string saved = old ? old : "";
  for (const char *v : {"TRUE", "true", "warn"}) {
    setenv("_R_CHECK_LIMIT_CORES_", v, 1);
    EXPECT_LE(available_cores(), 2) << v;
  }
  setenv("_R_CHECK_LIMIT_CORES_", "false", 1);
  const int free_cores = available_cores();
  unsetenv("_R_CHECK_LIMIT_CORES_");
  EXPECT_EQ(free_cores, available_cores());
  if (old) setenv("_R_CHECK_LIMIT_CORES_", saved.c_str(), 1);
}

TEST(Threads, ABatchJobGetsTheCoresItAskedFor) {
  using namespace mirvo_core;
  const char *names[] = {"SLURM_CPUS_PER_TASK", "NSLOTS", "PBS_NUM_PPN", "NCPUS",
                         "LSB_DJOB_NUMPROC"};
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char *name : names)
    if (const char *v = std::getenv(name)) saved.push_back({name, v});
  for (const char *name : names) unsetenv(name);
  const int all = available_cores();
  for (const char *name : names) {
    for (const char *v : {"", "0", "-3", "two", "4x"}) {  // not a count: ignored
      setenv(name, v, 1);
      EXPECT_EQ(all, available_cores()) << name << "=" << v;
    }
    setenv(name, "1", 1);
    EXPECT_EQ(1, available_cores()) << name;
    setenv(name, "100000", 1);
    EXPECT_EQ(all, available_cores()) << name;
    unsetenv(name);
  }
  for (const auto &kv : saved) setenv(kv.first.c_str(), kv.second.c_str(), 1);
}

TEST(Threads, ALoopGetsOneThreadPerShareOfWork) {
  using namespace mirvo_core;
  const Options saved = options();
  edit_options([&](mirvo_core::Options &o) { o.threads = 4; });
  edit_options([&](mirvo_core::Options &o) { o.parallel_min_work = kWorkPerThread; });
  struct Row {
    long long work;
    int threads;
  } rows[] = {{0, 1},     {1, 1},     {kWorkPerThread - 1, 1}, {2 * kWorkPerThread - 1, 1},
              {2 * kWorkPerThread, 2}, {3 * kWorkPerThread + 5, 3}, {1LL << 40, 4}};
  for (const Row &r : rows) {
    EXPECT_EQ(r.threads, threads_for(r.work)) << r.work;
    EXPECT_EQ(r.threads > 1, use_threads(r.work)) << r.work;
  }
  edit_options([&](mirvo_core::Options &o) { o.threads = 1; });
  EXPECT_EQ(1, threads_for(1LL << 40));
  // The default: within the cores available, no more than start promptly,
  // and the same team again until it is measured anew.
  edit_options([&](mirvo_core::Options &o) { o.threads = 0; });
  const int team = threads_for(1LL << 40);
  EXPECT_GE(team, 1);
  EXPECT_LE(team, available_cores());
  EXPECT_EQ(team, threads_for(1LL << 40));
  EXPECT_EQ(std::min(team, 2), threads_for(2 * kWorkPerThread));
  EXPECT_EQ(1, threads_for(kWorkPerThread));
  EXPECT_EQ(available_cores() > 1, use_threads(1LL << 40));
  set_options(saved);
}

// Within a run the default count is read once: a change of the environment
// shows only when the settings change or after the last scope has closed;
// a count set explicitly is used as it is throughout.
TEST(Threads, ARunHoldsTheDefaultUntilTheSettingsChange) {
  using namespace mirvo_core;
  const Options saved = options();
  const char *old = std::getenv("SLURM_CPUS_PER_TASK");
  const std::string old_value = old ? old : "";
  unsetenv("SLURM_CPUS_PER_TASK");
  edit_options([&](mirvo_core::Options &o) { o.threads = 0; });
  const int all = default_threads();
  {
    const ThreadCountScope outer;
    EXPECT_EQ(all, thread_count());
    setenv("SLURM_CPUS_PER_TASK", "1", 1);
    EXPECT_EQ(all, thread_count());
    {
      const ThreadCountScope inner;
      EXPECT_EQ(all, thread_count());
    }
    EXPECT_EQ(all, thread_count());
    edit_options([&](mirvo_core::Options &o) { o.threads = 3; });
    EXPECT_EQ(3, thread_count());
    edit_options([&](mirvo_core::Options &o) { o.threads = 0; });
    EXPECT_EQ(1, thread_count());  // read again when the settings changed
    unsetenv("SLURM_CPUS_PER_TASK");
    EXPECT_EQ(1, thread_count());
  }
  EXPECT_EQ(all, thread_count());
  setenv("SLURM_CPUS_PER_TASK", "1", 1);
  EXPECT_EQ(1, thread_count());
  if (old)
    setenv("SLURM_CPUS_PER_TASK", old_value.c_str(), 1);
  else
    unsetenv("SLURM_CPUS_PER_TASK");
  set_options(saved);
}
