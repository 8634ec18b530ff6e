// The parameter layout against the layouts it must reproduce: the storage
// vectors of the sampler entry (one block per sweep of 2, nnode, nnode,
// nvar, 2, nvar + 3, 1, 1 and 1 values; theta holding the intercept, the
// coefficients, the common scale and the correlation) and the block move's
// coordinates (node values, intercept, coefficients, two log scales, and the
// two tail weights of a base that has them).
#include <gtest/gtest.h>

#include "params.h"

namespace {

using namespace mirvo_core;

TEST(Params, StoredDrawsHaveTheLayoutOfTheSamplerEntry) {
  for (int nnode : {1, 18})
    for (int nvar : {1, 3})
      for (int ntail : {0, 2}) {
        Sizes s;
        s.nnode = nnode;
        s.nvar = nvar;
        s.ntail = ntail;
        const int rows[kOutputCount] = {2, nnode, nnode, nvar, 2, nvar + 3, 1, 1, 1, 2};
        for (int o = 0; o < kOutputCount; o++)
          EXPECT_EQ(rows[o], output_rows(static_cast<Output>(o), s)) << kOutputs[o].name;
        EXPECT_EQ(0, output_offset(kMu0Param, s));
        EXPECT_EQ(1, output_offset(kBetaParam, s));
        EXPECT_EQ(nvar + 1, output_offset(kScaleParam, s));
        EXPECT_EQ(kThetaOut, kParams[kScaleParam].output);
        EXPECT_EQ(Form::common_scale, kParams[kScaleParam].form);

        EXPECT_EQ(nnode + 1 + nvar + 2 + ntail, block_dim(s));
        EXPECT_EQ(0, block_offset(kOmegaParam, s));
        EXPECT_EQ(nnode, block_offset(kMu0Param, s));
        EXPECT_EQ(nnode + 1, block_offset(kBetaParam, s));
        EXPECT_EQ(nnode + 1 + nvar, block_offset(kScaleParam, s));
        EXPECT_EQ(nnode + 1 + nvar + 2, block_offset(kTailParam, s));
      }
}

}  // namespace
