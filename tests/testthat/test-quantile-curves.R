test_that("curves have the documented shape and grid", {
  cv <- quantile_curves(matrix(c(1, 2, 30, 0.5, 4, 4), 2), matrix(rnorm(12), 4, 3),
                        c(0, 0.3, 0.7, 1), c(0, 1, 0, 1), ngrid = 7)
  expect_s3_class(cv, "mirvo_curves")
  expect_equal(dim(cv$q0), c(7L, 3L))
  expect_equal(dim(cv$q1), c(7L, 3L))
  expect_equal(cv$p, seq(0, 1, length.out = 7), tolerance = 1e-15)
  expect_identical(cv$p[1], 0)
  for (q in list(cv$q0, cv$q1)) {
    expect_identical(q[1, ], rep(0, 3))
    expect_identical(q[7, ], rep(1, 3))
    expect_true(all(diff(q) >= 0))
  }
})

test_that("all-zero coefficients or no nodes give identity curves", {
  id <- (0:10) / 10
  cv <- quantile_curves(c(3, 7), rep(0, 4), c(0, 0.2, 0.6, 1), c(0, 1, 1, 0), ngrid = 11)
  expect_equal(drop(cv$q0), id, tolerance = 1e-15)
  expect_equal(drop(cv$q1), id, tolerance = 1e-15)
  cv0 <- quantile_curves(c(1, 1, 2, 2), numeric(0), numeric(0), numeric(0), ngrid = 11)
  expect_equal(cv0$q0, cbind(id, id, deparse.level = 0), tolerance = 1e-15)
  empty <- quantile_curves(numeric(0), numeric(0), c(0, 1), c(0, 1), ngrid = 4)
  expect_equal(dim(empty$q0), c(4L, 0L))
})

test_that("identical draws give identical curves, in any order", {
  b2 <- cbind(c(2, 3), c(8, 1))
  xi <- cbind(c(1, -2), c(0.5, 0.3))
  a <- quantile_curves(b2, xi, c(0.2, 0.8), c(0, 1), 9)
  b <- quantile_curves(b2[, 2:1], xi[, 2:1], c(0.2, 0.8), c(0, 1), 9)
  expect_identical(a$q0, b$q0[, 2:1])
  expect_identical(a$q1, b$q1[, 2:1])
})
