# The chain kept on one half-space of the direction, and the block move on
# the quantile plane at an outer level.

bounded_data <- function(n = 150, seed = 2) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = runif(n))
  d$y <- 1 + d$x1 - d$x2 + (1 + d$x2) * (rexp(n) - 1)
  d
}

test_that("the draws keep to the reference half-space and the same bits however the chains run", {
  d <- bounded_data()
  # the tail rule, the trial, the pivot at each outer level from the start
  for (pivot in c(1L, 4L, 2L, 3L)) {
    a <- mirvo(y ~ x1 + x2, data = d, nsweep = 1200, chains = 2, cores = 1, seed = 4,
               moves = list(pivot = pivot))
    b <- mirvo(y ~ x1 + x2, data = d, nsweep = 1200, chains = 2, cores = 2, seed = 4,
               moves = list(pivot = pivot))
    expect_identical(a$draws, b$draws, info = paste("pivot", pivot))
    ref <- a$settings$reference
    for (ch in a$draws) expect_true(all(crossprod(ref, ch$proj) >= 0), info = paste("pivot", pivot))
    chosen <- vapply(a$resume, function(r) r$block$pivot, 0L)
    if (pivot %in% 2:3) expect_identical(chosen, c(pivot, pivot))
    else expect_true(all(chosen %in% c(0L, 2L, 3L)))
  }
  # a continued fit goes on in the coordinates its block learnt
  more <- extend_fit(a, nsweep = 100)
  expect_identical(vapply(more$resume, function(r) r$block$pivot, 0L), c(3L, 3L))
  expect_identical(extend_fit(a, nsweep = 100, cores = 1)$draws, more$draws)
})

test_that("flip and pivot are checked", {
  d <- bounded_data(40)
  cases <- list(list(flip = 2), list(pivot = 5), list(pivot = -1), list(flip = NA))
  for (mv in cases)
    expect_error(mirvo(y ~ x1 + x2, data = d, nsweep = 10, moves = mv), "moves\\$",
                 info = deparse(mv))
})
