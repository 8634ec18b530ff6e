// Helpers for tests that run inside the embedded R interpreter.
#ifndef MIRVO_TEST_R_HARNESS_H
#define MIRVO_TEST_R_HARNESS_H

#include <cstdio>
#include <functional>
#include <string>

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Parse.h>
#define R_INTERFACE_PTRS 1
#include <Rinterface.h>

namespace rtest {

// Evaluates R code at top level; returns false on a parse or run-time error.
// A returned value is unprotected: use it before evaluating anything else.
inline bool eval_r(const std::string &code, SEXP *result = nullptr) {
  ParseStatus status;
  SEXP cmd = PROTECT(Rf_mkString(code.c_str()));
  SEXP exprs = PROTECT(R_ParseVector(cmd, -1, &status, R_NilValue));
  if (status != PARSE_OK) {
    UNPROTECT(2);
    return false;
  }
  SEXP res = R_NilValue;
  int err = 0;
  for (R_xlen_t i = 0; i < XLENGTH(exprs) && !err; ++i)
    res = R_tryEvalSilent(VECTOR_ELT(exprs, i), R_GlobalEnv, &err);
  if (result && !err) *result = res;
  UNPROTECT(2);
  return err == 0;
}

// Seeds R's generator as set.seed(seed) does.
inline void set_seed(int seed) { eval_r("set.seed(" + std::to_string(seed) + ")"); }

namespace detail {
inline std::function<void()> *&try_slot() {
  static std::function<void()> *slot = nullptr;
  return slot;
}
inline void try_trampoline(void *) { (*try_slot())(); }
inline std::string &console_buffer() {
  static std::string buf;
  return buf;
}
inline void capture_write(const char *s, int n) { console_buffer().append(s, n); }
}  // namespace detail

// Runs fn; if it raises an R error, returns false and stores R's message.
// fn must hold no live C++ object with a destructor across the error.
inline bool r_try(std::function<void()> fn, std::string *message = nullptr) {
  std::function<void()> *saved = detail::try_slot();
  detail::try_slot() = &fn;
  const Rboolean ok = R_ToplevelExec(detail::try_trampoline, nullptr);
  detail::try_slot() = saved;
  if (!ok && message) {
    SEXP m;
    if (eval_r("geterrmessage()", &m) && TYPEOF(m) == STRSXP)
      *message = CHAR(STRING_ELT(m, 0));
  }
  return ok == TRUE;
}

// Runs fn with R's console output (Rprintf) captured byte for byte.
inline std::string capture_output(const std::function<void()> &fn) {
  FILE *out = R_Outputfile;
  void (*w)(const char *, int) = ptr_R_WriteConsole;
  void (*wex)(const char *, int, int) = ptr_R_WriteConsoleEx;
  detail::console_buffer().clear();
  R_Outputfile = nullptr;
  ptr_R_WriteConsole = detail::capture_write;
  ptr_R_WriteConsoleEx = nullptr;
  fn();
  R_Outputfile = out;
  ptr_R_WriteConsole = w;
  ptr_R_WriteConsoleEx = wex;
  return detail::console_buffer();
}

}  // namespace rtest

#endif
