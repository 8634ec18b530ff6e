// Failures inside the compiled core.  They are thrown while C++ objects are
// live and turned into R errors by the entries, once every destructor has
// run: no R error ever jumps over a C++ frame.
#ifndef MIRVO_ERRORS_H
#define MIRVO_ERRORS_H

#include <cstddef>
#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>

namespace mirvo_core {

// A failure with a message for the user.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Ctrl-C seen by a long loop; handed to R after everything is released.
struct Interrupted {};

// Throws a Failure with a printf-style message.
[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

enum class Outcome { done, error, interrupted };

// Runs f, turning a C++ failure into a message once every destructor inside
// f has run.  Raises no R error itself.
template <class F>
Outcome guarded(F f, char *msg, std::size_t len) {
  try {
    f();
    return Outcome::done;
  } catch (const Interrupted &) {
    return Outcome::interrupted;
  } catch (const std::bad_alloc &) {
    std::snprintf(msg, len, "cannot allocate memory");
  } catch (const std::exception &e) {
    std::snprintf(msg, len, "%s", e.what());
  } catch (...) {
    std::snprintf(msg, len, "unknown failure");
  }
  return Outcome::error;
}

}  // namespace mirvo_core

#endif
