// Whether the covariate rows of a design are all distinct.
#ifndef MIRVO_GROUPING_H
#define MIRVO_GROUPING_H

#include <cstddef>

namespace mirvo_core {

// True when no two of the n values v[0], ..., v[n - 1] are equal (0 and -0
// are equal; false when a value is NaN).  Sorts a copy: n doubles of memory,
// where an order of the values would also hold the order and the sort's
// keys.
bool all_distinct(const double *v, std::size_t n);

}  // namespace mirvo_core

#endif
