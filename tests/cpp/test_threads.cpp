// Thread settings across a fork: a forked child runs on one thread and
// never enters an OpenMP region, whatever the parent had set.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "threads.h"

TEST(Threads, ForkedChildRunsOnOneThread) {
  using namespace mirvo_core;
  install_fork_handler();
  const Options saved = options;
  options.threads = available_cores() > 1 ? 2 : 1;
  options.parallel_min_work = 1;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: report through the exit status only.
    const bool ok = in_forked_child() && thread_count() == 1 && !use_threads(1 << 30) &&
                    default_threads() == 1;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_FALSE(in_forked_child());
  options = saved;
}

TEST(Threads, DefaultStaysWithinTheCoresAvailable) {
  using namespace mirvo_core;
  EXPECT_GE(available_cores(), 1);
  EXPECT_GE(default_threads(), 1);
  EXPECT_LE(default_threads(), available_cores());
  EXPECT_LE(default_threads(), 4);
}
