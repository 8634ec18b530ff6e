// Whether the session a chain works for is still there.  A chain in a
// process of its own (a forked child, a worker of a future) asks this at
// every progress report, so that it stops soon after its session was
// killed instead of computing for nobody.
#include <R.h>
#include <Rinternals.h>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#endif

namespace {

#ifndef _WIN32
// A process that has ended but was not yet reaped by its parent (Linux:
// state Z or X in /proc/PID/stat); false where that cannot be read.
bool ended_unreaped(int pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  std::FILE *f = std::fopen(path, "r");
  if (!f) return false;
  char buf[512];
  const size_t len = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[len] = '\0';
  // "pid (command) state ...": the command may hold spaces and parentheses
  const char *close = std::strrchr(buf, ')');
  if (!close || close[1] != ' ') return false;
  return close[2] == 'Z' || close[2] == 'X';
}

bool process_alive(int pid) {
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  return !ended_unreaped(pid);
}
#endif

}  // namespace

extern "C" {

// TRUE while the process `pid` lives.  With `parent` TRUE, `pid` is this
// process's parent, and it counts as gone once this process has another
// parent (it was adopted when its parent ended).  Always TRUE on Windows and
// for pid <= 0.
SEXP mirvo_caller_alive(SEXP pid, SEXP parent) {
  const int p = Rf_asInteger(pid);
  const bool is_parent = Rf_asLogical(parent) == TRUE;
  bool alive = true;
#ifndef _WIN32
  if (p > 0 && p != NA_INTEGER) alive = is_parent ? getppid() == p : process_alive(p);
#else
  (void)is_parent;
#endif
  return Rf_ScalarLogical(alive);
}

}  // extern "C"
