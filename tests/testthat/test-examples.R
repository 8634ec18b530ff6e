# The examples of the help pages that fit a model show a fit that has
# converged: they run without a warning.

test_that("example(mirvo) converges and warns about nothing", {
  skip_on_cran()
  grDevices::pdf(NULL) # example() opens a device; no Rplots.pdf
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_no_warning(out <- utils::capture.output(
    utils::example("mirvo", package = "mirvo", character.only = TRUE, echo = TRUE, ask = FALSE,
                   local = new.env())))
  expect_true(any(grepl("largest R-hat 1\\.00", out)))
})
