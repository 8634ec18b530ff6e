test_that("contrasts summarise the draws of coefficients and quantiles", {
  skip_if_not_installed("posterior")
  fit <- small_fit()
  b <- posterior::as_draws_matrix(fit, tau = c(0.1, 0.5, 0.9))
  v <- function(name) as.vector(b[, name])
  nd <- data.frame(x = c(0.2, 0.7), g = c("a", "b"), row.names = c("lo", "hi"))
  q9 <- function(r) v("(Intercept)[tau=0.9]") + nd$x[r] * v("x[tau=0.9]") +
    (nd$g[r] == "b") * v("gb[tau=0.9]")
  cases <- list(
    list(quote(x[0.9] - x[0.1]), v("x[tau=0.9]") - v("x[tau=0.1]")),
    list(quote((x[0.9] - x[0.5]) - (x[0.5] - x[0.1])),
         v("x[tau=0.9]") - 2 * v("x[tau=0.5]") + v("x[tau=0.1]")),
    list(quote(`(Intercept)`[0.5]), v("(Intercept)[tau=0.5]")),
    list(quote(gb[0.9] / 2), v("gb[tau=0.9]") / 2),
    list(quote(Q["hi", 0.9] - Q["lo", 0.9]), q9(2) - q9(1)),
    list(quote(Q[2, 0.9] - Q[1, 0.9]), q9(2) - q9(1))
  )
  level <- 0.8
  for (cs in cases) {
    out <- eval(bquote(quantile_contrasts(fit, .(cs[[1]]), newdata = nd, level = level)))
    d <- cs[[2]]
    lab <- paste(deparse(cs[[1]]), collapse = "")
    expect_identical(out$contrast, lab)
    expect_equal(out$estimate, mean(d), info = lab)
    expect_equal(out$std.error, sd(d), info = lab)
    expect_equal(c(out$conf.low, out$conf.high),
                 quantile(d, c(0.1, 0.9), names = FALSE), info = lab)
    expect_equal(out$prob.positive, mean(d > 0), info = lab)
    by_chain <- matrix(d, ncol = 2)
    expect_equal(c(out$rhat, out$ess_bulk, out$ess_tail),
                 c(posterior::rhat(by_chain), posterior::ess_bulk(by_chain),
                   posterior::ess_tail(by_chain)), info = lab)
  }
})

test_that("contrasts come as expressions, strings and vectors, labelled by their names", {
  fit <- small_fit()
  hi <- 0.9
  out <- quantile_contrasts(fit, slope = x[hi] - x[0.1], "x[0.75] - x[0.25]",
                            c(a = "gb[0.5]", b = "gc[0.5]"), x[c(0.25, 0.75)] - x[0.5])
  expect_identical(out$contrast,
                   c("slope", "x[0.75] - x[0.25]", "a", "b",
                     "x[c(0.25, 0.75)] - x[0.5] [tau=0.25]",
                     "x[c(0.25, 0.75)] - x[0.5] [tau=0.75]"))
  two <- quantile_contrasts(fit, x[0.9] - x[0.1], x[0.75] - x[0.25], gb[0.5], gc[0.5])
  expect_equal(out[1:4, -1], two[, -1])
  strs <- c("x[0.9] - x[0.1]", "x[0.75] - x[0.25]")
  expect_equal(quantile_contrasts(fit, strs)$estimate, two$estimate[1:2])
  # the difference of quantiles at two rows of the data is the slope times
  # the covariates' difference, draw by draw
  r <- which(fit$x[, "gb"] == 0 & fit$x[, "gc"] == 0)[1:2]
  dq <- quantile_contrasts(fit, Q[r[2], 0.7] - Q[r[1], 0.7])
  sl <- quantile_contrasts(fit, x[0.7] * (fit$x[r[2], "x"] - fit$x[r[1], "x"]))
  expect_equal(dq[, -1], sl[, -1])
  # a posterior of one point
  one <- one_draw_fit(fit)
  c1 <- quantile_contrasts(one, x[0.9] - x[0.1])
  expect_equal(c1$estimate, unname(diff(coef(one, tau = c(0.1, 0.9))["x", ])))
  expect_true(is.na(c1$rhat))
  expect_s3_class(out, "data.frame")
  expect_named(out, c("contrast", "estimate", "std.error", "conf.low", "conf.high",
                      "prob.positive", "rhat", "ess_bulk", "ess_tail"))
})

test_that("contrasts that cannot be read get errors that say why", {
  fit <- small_fit()
  nd <- data.frame(x = c(0.2, NA), g = c("a", "b"))
  cases <- list(
    list(quote(quantile_contrasts(fit)), "give at least one contrast"),
    list(quote(quantile_contrasts(lm(dist ~ speed, cars), x[0.5])), "'object' must be a \"mirvo\" fit"),
    list(quote(quantile_contrasts(fit, x[1.2])), "contrast 'x[1.2]': 'tau' must be"),
    list(quote(quantile_contrasts(fit, x[0.1, 0.2])), "give one level"),
    list(quote(quantile_contrasts(fit, 1 + 1)), "must give one value per posterior draw"),
    list(quote(quantile_contrasts(fit, nothere[0.5])), "object 'nothere' not found"),
    list(quote(quantile_contrasts(fit, "x[0.5] -")), "is not an R expression"),
    list(quote(quantile_contrasts(fit, "x[0.5]; x[0.1]")), "must be a single expression"),
    list(quote(quantile_contrasts(fit, Q[1, 0.5], newdata = nd[1, ], level = 2)),
         "'level' must be"),
    list(quote(quantile_contrasts(fit, Q[3, 0.5], newdata = nd)), "numbers in 1..2"),
    list(quote(quantile_contrasts(fit, Q["z", 0.5], newdata = nd)), "no row named 'z'"),
    list(quote(quantile_contrasts(fit, Q[2, 0.5], newdata = nd)), "row 2 of 'newdata' has missing"),
    list(quote(quantile_contrasts(fit, Q[0.5])), "give the row and the level")
  )
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = cs[[2]])
  expect_warning(quantile_contrasts(fit, Q[1, 0.5], newdata = data.frame(x = 9, g = "a")),
                 "outside the range of the data")
  # ordinary indexing still works inside a contrast
  w <- c(2, 3)
  expect_equal(quantile_contrasts(fit, w[2] * x[0.5])$estimate,
               3 * quantile_contrasts(fit, x[0.5])$estimate)
})
