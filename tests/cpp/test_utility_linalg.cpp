// Vector reductions, zero-filled arrays and the triangular factor.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "r_harness.h"
#include "utility.h"

namespace {

// NaN doubles as poison in these tests: placed in a cell that must not be read, it would spread
// into the result and fail the equality check, because NaN equals nothing.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// ---- vector reductions ----------------------------------------------------

TEST(UtilityVector, SumsRunFromZeroInAscendingOrder) {
  // 1e16 + 1 rounds back to 1e16, so only the ascending order gives 0.
  double x[] = {1e16, 1.0, -1e16};
  EXPECT_EQ(sum(x, 3), 0.0);
  double sq[] = {1e8, 1.0, 1e8};  // 1e16 + 1 + 1e16
  EXPECT_EQ(ss(sq, 3), 2e16);
  // Each product is rounded before it is added: with a fused multiply-add
  // the result would be 2^-60 instead of 0.
  const double t = 1.0 + std::ldexp(1.0, -30);
  // t * t is exactly 1 + 2^-29 + 2^-60. The last term does not fit in a double, so the rounded
  // product is 1 + 2^-29 and cancels the first product, -(1 + 2^-29).
  double a[] = {-1.0, t}, b[] = {1.0 + std::ldexp(1.0, -29), t};
  EXPECT_EQ(inprod(a, b, 2), 0.0);
  double c[] = {3.0, 4.0};
  EXPECT_EQ(norm2(c, 2), 5.0);
  double l[] = {1.0, std::exp(1.0), std::exp(2.0)};
  EXPECT_DOUBLE_EQ(sumlog(l, 3), 3.0);
}

TEST(UtilityVector, EmptyOrNegativeLengthGivesZero) {
  // Reading even x[0] would turn the expected zeros into NaN.
  double x[] = {NaN};
  for (int n : {0, -3}) {
    EXPECT_EQ(sum(x, n), 0.0);
    EXPECT_EQ(ss(x, n), 0.0);
    EXPECT_EQ(sumlog(x, n), 0.0);
    EXPECT_EQ(norm2(x, n), 0.0);
    EXPECT_EQ(inprod(x, x, n), 0.0);
  }
}

TEST(UtilityVector, SumlogHasNoSignGuard) {
  double z[] = {2.0, 0.0}, neg[] = {2.0, -1.0};
  // log(2) + log(0) is -Inf and log(-1) is NaN; both reach the caller without an error.
  EXPECT_EQ(sumlog(z, 2), -Inf);
  EXPECT_TRUE(std::isnan(sumlog(neg, 2)));
}

TEST(UtilityVector, ExtremaUseStrictComparisons) {
  struct Case {
    std::vector<double> x;
    double max, min;
    int which_min;
  };
  // In {4, 2, 2, 5} the strict comparison keeps the first of the equal minima, index 1; with <= it
  // would be 2.
  const std::vector<Case> cases = {
      {{3, 7, 7, 1}, 7, 1, 3},
      {{4, 2, 2, 5}, 5, 2, 1},
      {{-0.5}, -0.5, -0.5, 0},
      {{1, NaN, 3}, 3, 1, 0},  // a NaN later on is never taken
  };
  for (const Case &c : cases) {
    std::vector<double> x = c.x;
    const int n = static_cast<int>(x.size());
    EXPECT_EQ(f_max(x.data(), n), c.max);
    EXPECT_EQ(f_min(x.data(), n), c.min);
    EXPECT_EQ(fwhich_min(x.data(), n), c.which_min);
  }
  // The first element seeds the running extreme. Comparisons with NaN are false, so a leading NaN
  // is never replaced and the index stays 0.
  double first_nan[] = {NaN, 1.0, -2.0};
  EXPECT_TRUE(std::isnan(f_max(first_nan, 3)));
  EXPECT_TRUE(std::isnan(f_min(first_nan, 3)));
  EXPECT_EQ(fwhich_min(first_nan, 3), 0);
}

TEST(UtilityVector, Swap) {
  double x[] = {1, 2, 3};
  swap(x, 0, 2);
  EXPECT_EQ(x[0], 3);
  EXPECT_EQ(x[2], 1);
  // Both indices name one slot, so an exchange done by sums and differences without a temporary
  // would leave 0 here.
  swap(x, 1, 1);
  EXPECT_EQ(x[1], 2);
}

// ---- arrays ---------------------------------------------------------------

template <class T>
void expect_zero_and_fill(T *leaf, int n, std::set<const void *> &blocks) {
  // The set holds the start address of each leaf, so its size equals the number of leaves only
  // when no two leaves start at the same place.
  blocks.insert(leaf);
  for (int i = 0; i < n; i++) {
    EXPECT_EQ(leaf[i], T(0));
    // The ones also expose overlap: a leaf visited later that shares these cells would fail its
    // zero check.
    leaf[i] = T(1);  // every element is writable (checked by the sanitizer)
  }
}

TEST(UtilityArray, EveryRankIsZeroFilledInDistinctBlocks) {
  std::set<const void *> blocks;
  double *v = static_cast<double *>(setmem(1, 5));
  ASSERT_NE(v, nullptr);
  expect_zero_and_fill(v, 5, blocks);
  std::free(v);  // a rank-1 array is a plain heap block

  int *iv = static_cast<int *>(isetmem(1, 5));
  ASSERT_NE(iv, nullptr);
  expect_zero_and_fill(iv, 5, blocks);
  ifreemem(1, iv);

  // The rank-1 blocks are already released and the heap may hand out their addresses again, so old
  // entries would spoil the count below.
  blocks.clear();
  double **m = static_cast<double **>(setmem(2, 2, 3));
  ASSERT_NE(m, nullptr);
  for (int i = 0; i < 2; i++) expect_zero_and_fill(m[i], 3, blocks);
  EXPECT_EQ(blocks.size(), 2u);
  // After the rank and the array come the outer extents; the length of the leaves is not needed to
  // release them.
  freemem(2, m, 2);

  blocks.clear();
  const int p = 4;
  double ***pair = static_cast<double ***>(setmem(3, 2, p, p));
  ASSERT_NE(pair, nullptr);
  for (int c = 0; c < 2; c++)
    for (int i = 0; i < p; i++) expect_zero_and_fill(pair[c][i], p, blocks);
  // The leaves number the product of all extents but the last: 2 * 4 = 8 here, and 2 * 3 * 4 = 24
  // for rank 4 below.
  EXPECT_EQ(blocks.size(), 8u);
  freemem(3, pair, 2, p);

  blocks.clear();
  int ****a4 = static_cast<int ****>(isetmem(4, 2, 3, 4, 5));
  ASSERT_NE(a4, nullptr);
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 3; j++)
      for (int k = 0; k < 4; k++) expect_zero_and_fill(a4[i][j][k], 5, blocks);
  EXPECT_EQ(blocks.size(), 24u);
  ifreemem(4, a4, 2, 3, 4, 5);  // a trailing extent is not read

  double ****d4 = static_cast<double ****>(setmem(4, 1, 2, 1, 3));
  ASSERT_NE(d4, nullptr);
  d4[0][1][0][2] = 7.0;
  freemem(4, d4, 1, 2, 1);
}

TEST(UtilityArray, ZeroExtentsGiveEmptyLevels) {
  // An empty array still comes back non-null, which lets a caller tell it from a failed or refused
  // allocation.
  double **none = static_cast<double **>(setmem(2, 0, 5));
  ASSERT_NE(none, nullptr);
  freemem(2, none, 0);
  double **empty_rows = static_cast<double **>(setmem(2, 3, 0));
  ASSERT_NE(empty_rows, nullptr);
  for (int i = 0; i < 3; i++) EXPECT_NE(empty_rows[i], nullptr);
  freemem(2, empty_rows, 3);
  int ***e3 = static_cast<int ***>(isetmem(3, 2, 0, 4));
  ASSERT_NE(e3, nullptr);
  ifreemem(3, e3, 2, 0);
}

TEST(UtilityArray, NegativeExtentMakesNothing) {
  EXPECT_EQ(setmem(1, -1), nullptr);
  // From rank 2 on the bad extent comes last, so the outer levels are valid by themselves and the
  // call must still return null.
  EXPECT_EQ(setmem(2, 3, -2), nullptr);
  EXPECT_EQ(isetmem(3, 2, 2, -1), nullptr);
  EXPECT_EQ(setmem(4, 2, 2, 2, -5), nullptr);
}

TEST(UtilityArray, BadDimensionCountPrintsAndMakesOrReleasesNothing) {
  const std::string set_msg = "Cannot set memory for arrays with more than 4 dimensions\n";
  const std::string free_msg = "Cannot free memory for arrays with more than 4 dimensions\n";
  // A non-null marker, never dereferenced, so that the null seen afterwards must have come from
  // the call.
  void *r = reinterpret_cast<void *>(1);
  EXPECT_EQ(rtest::capture_output([&] { r = setmem(0, 4); }), set_msg);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(rtest::capture_output([&] { r = setmem(5, 1, 1, 1, 1, 1); }), set_msg);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(rtest::capture_output([&] { r = isetmem(-1, 4); }), set_msg);
  EXPECT_EQ(r, nullptr);

  double **m = static_cast<double **>(setmem(2, 1, 2));
  ASSERT_NE(m, nullptr);
  m[0][1] = 3.5;
  EXPECT_EQ(rtest::capture_output([&] { freemem(5, m, 1, 1, 1, 1); }), free_msg);
  EXPECT_EQ(rtest::capture_output([&] { ifreemem(0, m); }), free_msg);
  EXPECT_EQ(m[0][1], 3.5);  // still intact
  // This release is valid only because the two refused calls above left the array alone; otherwise
  // it would free the same blocks twice.
  freemem(2, m, 1);
}

// Bytes the C heap has handed out and not yet taken back.
size_t heap_in_use() {
  // Large blocks may be mapped outside the main heap and are then counted in hblkhd, not uordblks,
  // so leaves of several megabytes need both.
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

size_t address_space_bytes() {
  std::ifstream statm("/proc/self/statm");
  // The first field of statm is the total size of the process in pages.
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// AddressSanitizer is recognised when compiling, through its macro; Valgrind only when running,
// through the library it preloads.
bool under_memory_tool() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  const char *pre = std::getenv("LD_PRELOAD");
  return pre != nullptr && std::strstr(pre, "vgpreload") != nullptr;
#endif
}

// Runs a make call in a child whose address space is capped so that the heap
// gives out part-way through; the child exits 0 when the call returned null
// and the heap is back where it was.
TEST(UtilityArray, FailedAllocationReleasesWhatWasMade) {
  if (under_memory_tool()) GTEST_SKIP() << "address-space cap conflicts with the memory tool";
  struct Case {
    const char *what;
    int rank;
  };
  const std::vector<Case> cases = {{"rank 2, rows fail", 2}, {"rank 3", 3}, {"rank 4", 4}};
  for (const Case &c : cases) {
    // The limit applies to a whole process, so it is set in a child and the test runner keeps its
    // own. The child leaves through _exit, which skips the exit handlers and buffers inherited
    // from the parent.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int leaf = 1 << 20;  // 8 MB leaves, 64 of them: well over the cap
      size_t before = 0;
      // The C library parks up to 7 released small blocks of each size in a
      // per-thread cache that still counts as in use; once that is full a
      // further round must leave the heap exactly as it found it.
      for (int round = 0; round < 9; round++) {
        struct rlimit lim;
        // The cap follows the present size, so each round has 96 MB to spare. Only the soft limit
        // is lowered, since an unprivileged process could not raise a lowered hard limit again in
        // a later round.
        lim.rlim_cur = address_space_bytes() + (size_t(96) << 20);
        lim.rlim_max = RLIM_INFINITY;
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
        // Overwritten in each round, so the check after the loop compares the heap around the
        // ninth round alone.
        before = heap_in_use();
        void *a = nullptr;
        if (c.rank == 2) a = setmem(2, 64, leaf);
        if (c.rank == 3) a = setmem(3, 8, 8, leaf);
        // Leaves of int are 4 MB each, and 16 * 2 * 2 = 64 of them ask for 256 MB, still far above
        // the 96 MB to spare.
        if (c.rank == 4) a = isetmem(4, 16, 2, 2, leaf);
        if (a != nullptr) _exit(1);
      }
      _exit(heap_in_use() == before ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal, for example after writing through a null row, stops here,
    // because an exit status has meaning only after a normal exit.
    ASSERT_TRUE(WIFEXITED(status)) << c.what;
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.what << " (1: not null, 2: leaked)";
  }
}

// ---- triangular algebra -------------------------------------------------

struct Mat {
  // Members are initialised in the order declared, so n is not yet set when a is made; the extents
  // are therefore taken from rows.
  double **a;
  int n;
  // Needs at least one row, since rows[0] gives the width, and no row longer than the first, or
  // the copy would run past its leaf.
  explicit Mat(const std::vector<std::vector<double>> &rows)
      : a(static_cast<double **>(setmem(2, static_cast<int>(rows.size()),
                                        static_cast<int>(rows[0].size())))),
        n(static_cast<int>(rows.size())) {
    for (int i = 0; i < n; i++)
      for (size_t j = 0; j < rows[i].size(); j++) a[i][j] = rows[i][j];
  }
  ~Mat() { freemem(2, a, n); }
  // A copy would hold the same pointer, and both destructors would release it.
  Mat(const Mat &) = delete;
  Mat &operator=(const Mat &) = delete;
};

TEST(UtilityTriangular, CholeskyKeepsLowerTriangleAndIgnoresIt) {
  for (double lower : {2.0, -7.0, NaN}) {
    Mat A({{4, 2}, {lower, 5}});
    std::string out;
    int rc = -1;
    out = rtest::capture_output([&] { rc = chfact_try(A.a, 2); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "");
    // The factor is sqrt(4) = 2, then 2 / 2 = 1, then sqrt(5 - 1 * 1) = 2, all of them exact in a
    // double.
    EXPECT_EQ(A.a[0][0], 2.0);
    EXPECT_EQ(A.a[0][1], 1.0);
    EXPECT_EQ(A.a[1][1], 2.0);
    if (std::isnan(lower))
      EXPECT_TRUE(std::isnan(A.a[1][0]));
    else
      EXPECT_EQ(A.a[1][0], lower);
  }
  Mat one(std::vector<std::vector<double>>{{9.0}});
  chfact(one.a, 1);
  EXPECT_EQ(one.a[0][0], 3.0);
  Mat none(std::vector<std::vector<double>>{{-1.0}});
  // Order 0 succeeds without looking at the entry, which would fail as a pivot.
  EXPECT_EQ(chfact_try(none.a, 0), 0);
  EXPECT_EQ(none.a[0][0], -1.0);
}

TEST(UtilityTriangular, NegativePivotIsCatchableRError) {
  Mat A({{1, 2}, {2, 1}});
  // The second pivot is 1 - 2 * 2 = -3, and the result is its position counted from 1. Row 0
  // already holds the factor by then, so a failed call does not restore the input.
  EXPECT_EQ(chfact_try(A.a, 2), 2);
  EXPECT_EQ(A.a[0][0], 1.0);
  EXPECT_EQ(A.a[0][1], 2.0);

  Mat B({{1, 2}, {2, 1}});
  std::string msg;
  // An R error jumps out of chfact without running destructors, so the lambda captures a bare
  // pointer and owns nothing.
  double **b = B.a;
  EXPECT_FALSE(rtest::r_try([b] { chfact(b, 2); }, &msg));
  EXPECT_NE(msg.find("A[i][i] is negative, quitting"), std::string::npos) << msg;
  EXPECT_EQ(B.a[0][1], 2.0);
  SEXP two = R_NilValue;
  ASSERT_TRUE(rtest::eval_r("1 + 1", &two));  // the session goes on
  EXPECT_EQ(REAL(two)[0], 2.0);

  Mat first({{-4, 1}, {1, 3}});
  EXPECT_EQ(chfact_try(first.a, 2), 1);
  EXPECT_EQ(first.a[0][0], -4.0);
}

TEST(UtilityTriangular, SolvesAndProductsWithTheFactor) {
  Mat U({{2, 1}, {NaN, 2}});  // the lower triangle is never read
  struct Case {
    int flag;
    std::vector<double> b;
  };
  // With x = (1, 1), flag 0 means U x = (2 + 1, 2) = (3, 2), and any other flag means U' x = (2, 1
  // + 2) = (2, 3). The -4 shows that the flag is tested for being nonzero, not for being 1.
  for (const Case &c : std::vector<Case>{{0, {3, 2}}, {1, {2, 3}}, {-4, {2, 3}}}) {
    double x[2] = {-9, -9}, b[2] = {c.b[0], c.b[1]};
    Usolve(U.a, 2, b, x, c.flag);
    EXPECT_EQ(x[0], 1.0);
    EXPECT_EQ(x[1], 1.0);
    Usolve(U.a, 2, b, b, c.flag);  // in place
    EXPECT_EQ(b[0], 1.0);
    EXPECT_EQ(b[1], 1.0);
    double one[2] = {1, 1}, out[2] = {0, 0};
    Uprod(U.a, 2, one, out, c.flag);
    EXPECT_EQ(out[0], c.b[0]);
    EXPECT_EQ(out[1], c.b[1]);
  }
  EXPECT_EQ(trace(U.a, 2, 0), 4.0);
  // A nonzero flag sums the logs of the diagonal, which for a Cholesky factor is half the log
  // determinant of the factored matrix.
  EXPECT_EQ(trace(U.a, 2, 1), std::log(2.0) + std::log(2.0));
  EXPECT_EQ(trace(U.a, 0, 0), 0.0);
  EXPECT_EQ(trace(U.a, 0, 1), 0.0);
  double x[1] = {5};
  Usolve(U.a, 0, x, x, 0);
  EXPECT_EQ(x[0], 5.0);
}

TEST(UtilityTriangular, FactorSolvesTheFactoredSystem) {
  // A = M'M + I for a fixed M, solved through U' then U.
  const int p = 6;
  std::vector<std::vector<double>> rows(p, std::vector<double>(p));
  for (int i = 0; i < p; i++)
    for (int j = 0; j < p; j++) {
      // The identity is essential: sin(k + 2i) is a combination of sin(k) and cos(k), so M has
      // rank 2 and M'M alone would be singular.
      double s = (i == j) ? 1.0 : 0.0;
      for (int k = 0; k < p; k++) s += std::sin(k + 2.0 * i) * std::sin(k + 2.0 * j);
      rows[i][j] = s;
    }
  Mat A(rows);
  ASSERT_EQ(chfact_try(A.a, p), 0);
  for (int i = 0; i < p; i++)
    for (int j = i; j < p; j++) {
      double s = 0;
      // The sum stops at k = i because cells with k > i lie in the lower triangle, where the input
      // values remain.
      for (int k = 0; k <= i; k++) s += A.a[k][i] * A.a[k][j];
      EXPECT_NEAR(s, rows[i][j], 1e-12);
    }
  std::vector<double> b(p), z(p), x(p);
  for (int i = 0; i < p; i++) b[i] = i - 2.5;
  // A = U'U, so U'z = b is solved first and U x = z second. The residual is then taken against
  // rows, since A.a now holds the factor.
  Usolve(A.a, p, b.data(), z.data(), 1);
  Usolve(A.a, p, z.data(), x.data(), 0);
  for (int i = 0; i < p; i++) {
    double s = 0;
    for (int j = 0; j < p; j++) s += rows[i][j] * x[j];
    EXPECT_NEAR(s, b[i], 1e-12);
  }
}

TEST(UtilityTriangular, CrossProductAndTranspose) {
  Mat A({{1, 2, 3}, {4, 5, 6}});
  // x starts at 9 to show that it is overwritten, not added to: column 0 gives 1 * 1 + 4 * -1 =
  // -3. With no rows the sums are empty and x becomes 0; with no columns x is left alone.
  double b[2] = {1, -1}, x[3] = {9, 9, 9};
  cprod(A.a, b, 2, 3, x);
  EXPECT_EQ(x[0], -3.0);
  EXPECT_EQ(x[1], -3.0);
  EXPECT_EQ(x[2], -3.0);
  cprod(A.a, b, 0, 3, x);
  EXPECT_EQ(x[0], 0.0);
  EXPECT_EQ(x[2], 0.0);
  x[0] = 9;
  cprod(A.a, b, 2, 0, x);
  EXPECT_EQ(x[0], 9.0);

  Mat B({{0, 0}, {0, 0}, {0, 0}});
  transpose(A.a, 2, 3, B.a);
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 2; j++) EXPECT_EQ(B.a[i][j], A.a[j][i]);
  EXPECT_EQ(B.a[2][1], 6.0);
}

}  // namespace
