// GoogleTest driver that embeds R, so Rprintf, Rf_error and R's random
// number generator used by the library under test are the real ones.
#include <gtest/gtest.h>

#include <Rembedded.h>

#include <cstdlib>

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The R this binary was built against, unless R_HOME names another.
  setenv("R_HOME", MIRVO_R_HOME, 0);
  const char *r_argv[] = {"R", "--vanilla", "--silent", "--no-echo"};
  Rf_initEmbeddedR(4, const_cast<char **>(r_argv));
  const int rc = RUN_ALL_TESTS();
  Rf_endEmbeddedR(0);
  return rc;
}
