# Simulation-based calibration of the extended sampler (helper-sbc.R): for
# every parameter the rank of its true value among the thinned draws is
# uniform.  A short version; bench/sbc.R runs it at length.

test_that("the extended sampler is calibrated (short run)", {
  plan <- list(plan = list(node = 1L, bandwidth = 1L, projection = 0L, base = 1L, block = 3L,
                           direction = 1L))
  # base, prior sd of the tail weights, thinning: an sd of 1.5 spreads the
  # weights over their whole range, the heavy tails down to -3 included,
  # where the weights mix more slowly (every 10th sweep leaves the ranks of
  # truths near the ends of the range too extreme)
  for (cs in list(list("logistic", 0.4, 10L), list("lambda", 0.4, 10L),
                  list("lambda", 1.5, 30L))) {
    base <- cs[[1]]
    s <- sbc_setup(base)
    s$base$lam_sd <- cs[[2]]
    ranks <- sbc_ranks(s, 120, thin = cs[[3]], control = plan, pilot = 1000L)
    p <- sbc_pvalues(ranks, 19)
    expect_true(all(p >= 0.001), info = paste(base, cs[[2]], paste(names(p), signif(p, 2),
                                                          collapse = " ")))
  }
})

test_that("the half-space flip and the pivot block are calibrated (short run)", {
  s <- sbc_setup("lambda", nvar = 2)
  for (pivot in 2:3) {
    plan <- list(plan = list(node = 1L, bandwidth = 1L, projection = 0L, base = 1L, block = 3L,
                             direction = 1L, flip = 1L, pivot = pivot),
                 reference = c(1, 1) / sqrt(2))
    ranks <- sbc_ranks(s, 120, thin = 20L, control = plan, pilot = 1000L)
    p <- sbc_pvalues(ranks, 19)
    expect_true(all(p >= 0.001), info = paste(pivot, paste(names(p), signif(p, 2),
                                                           collapse = " ")))
  }
})

test_that("the single-site sweep with the tail-weight move is calibrated (short run)", {
  # no block moves: the tail weights of the lambda base move by the tail move
  # alone (three node and base moves a sweep, since one of each mixes the
  # node values and the intercept too slowly for ranks 10 sweeps apart)
  plan <- list(plan = list(node = 3L, bandwidth = 1L, base = 3L, tail = 2L, direction = 1L))
  s <- sbc_setup("lambda")
  ranks <- sbc_ranks(s, 120, thin = 10L, control = plan, pilot = 1000L)
  p <- sbc_pvalues(ranks, 19)
  expect_true(all(p >= 0.001), info = paste(names(p), signif(p, 2), collapse = " "))
})
