// The values of a column are all distinct when no two are equal, 0 and -0
// counting as equal.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "grouping.h"

TEST(Grouping, AllDistinctOnATableOfColumns) {
  struct Case {
    std::vector<double> v;
    bool distinct;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{1.5}, true},
      {{3, 1, 2}, true},
      {{3, 1, 3}, false},
      {{0.0, -0.0}, false},
      {{-1e300, 1e300, 5e-324, -5e-324}, true},
      {{2, 1, 4, 3, 2}, false},
      {{1, std::nan(""), 2}, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(mirvo_core::all_distinct(c.v.data(), c.v.size()), c.distinct);
}
