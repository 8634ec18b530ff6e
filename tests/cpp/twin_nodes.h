// Node sets whose grid-basis blocks repeat, as the package's default nodes
// do: the first half of the nodes on the edge a = 0, the second half at the
// same p on the edge a = 1 (so the two nodes at one p swap their blocks),
// and, for an odd count, the last node of the first half at a = 0.5 (its
// two blocks are one).
#ifndef MIRVO_TEST_TWIN_NODES_H
#define MIRVO_TEST_TWIN_NODES_H

#include <vector>

inline void twin_nodes(std::vector<double> &pnodes, std::vector<double> &anodes) {
  const size_t n = pnodes.size(), half = (n + 1) / 2;
  for (size_t j = 0; j < n; j++) {
    if (j >= half) pnodes[j] = pnodes[j - half];
    anodes[j] = j < half ? 0.0 : 1.0;
  }
  if (n % 2 == 1) anodes[half - 1] = 0.5;
}

#endif
