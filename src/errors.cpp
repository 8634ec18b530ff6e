/*
 * Formats the message into a fixed buffer, cutting it at 511 bytes, then throws.
 */
#include "errors.h"

#include <cstdarg>
#include <cstdio>

namespace mirvo_core {

void fail(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  throw Failure(buf);
}

}  // namespace mirvo_core
