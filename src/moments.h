// Running mean and co-moments of a stream of states (Welford's update),
// from which the adaptive proposals learn their covariances.
#ifndef MIRVO_MOMENTS_H
#define MIRVO_MOMENTS_H

#include <algorithm>
#include <cstddef>
#include <vector>

namespace mirvo_core {

class RunningMoments {
 public:
  explicit RunningMoments(int dim)
      : dim_(dim), mean_(dim, 0.0), m2_(static_cast<size_t>(dim) * dim, 0.0), d_(dim, 0.0) {}

  void observe(const double *x) {
    count_++;
    for (int i = 0; i < dim_; i++) {
      d_[i] = x[i] - mean_[i];
      mean_[i] += d_[i] / count_;
    }
    for (int i = 0; i < dim_; i++)
      for (int j = 0; j <= i; j++) m2_[i * dim_ + j] += d_[i] * (x[j] - mean_[j]);
  }

  void reset() {
    count_ = 0;
    std::fill(mean_.begin(), mean_.end(), 0.0);
    std::fill(m2_.begin(), m2_.end(), 0.0);
  }

  long long count() const { return count_; }
  const std::vector<double> &mean() const { return mean_; }
  // The sum over the states of (x_i - mean_i)(x_j - mean_j), for j <= i.
  double comoment(int i, int j) const { return m2_[i * dim_ + j]; }

 private:
  int dim_;
  long long count_ = 0;
  std::vector<double> mean_, m2_, d_;
};

}  // namespace mirvo_core

#endif
