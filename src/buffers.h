// Owners of the zero-filled blocks the core works in.  Each releases its
// block when it goes out of scope, so every path out of a call, a failure
// included, leaves nothing behind.
#ifndef MIRVO_BUFFERS_H
#define MIRVO_BUFFERS_H

#include <cstdlib>
#include <type_traits>

#include "errors.h"
#include "utility.h"

namespace mirvo_core {

template <class T>
T *checked(void *p, long long n, const char *what) {
  if (p == nullptr && n > 0) fail("cannot allocate memory for %s", what);
  return static_cast<T *>(p);
}

// A vector of n zeros (doubles or ints), released with free.
template <class T = double>
class Block {
 public:
  explicit Block(int n, const char *what = "a vector")
      : p_(checked<T>(std::is_same<T, int>::value ? isetmem(1, n) : setmem(1, n), n, what)) {}
  ~Block() { std::free(p_); }
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;
  T *get() const { return p_; }
  T &operator[](long long i) const { return p_[i]; }

 private:
  T *p_;
};

// A row-pointer matrix n1 x n2 of zeros.
class Mat {
 public:
  Mat(int n1, int n2, const char *what)
      : p_(checked<double *>(setmem(2, n1, n2), n1, what)), n1_(n1) {}
  ~Mat() {
    if (p_) freemem(2, p_, n1_);
  }
  Mat(const Mat &) = delete;
  Mat &operator=(const Mat &) = delete;
  double **get() const { return p_; }
  double *operator[](int i) const { return p_[i]; }

 private:
  double **p_;
  int n1_;
};

// A rank-3 array n1 x n2 x n3 of zeros: a pair of matrices when n1 = 2.
class Mat3 {
 public:
  Mat3(int n1, int n2, int n3, const char *what)
      : p_(checked<double **>(setmem(3, n1, n2, n3), n1, what)), n1_(n1), n2_(n2) {}
  ~Mat3() {
    if (p_) freemem(3, p_, n1_, n2_);
  }
  Mat3(const Mat3 &) = delete;
  Mat3 &operator=(const Mat3 &) = delete;
  double ***get() const { return p_; }
  double **operator[](int i) const { return p_[i]; }

 private:
  double ***p_;
  int n1_, n2_;
};

}  // namespace mirvo_core

#endif
