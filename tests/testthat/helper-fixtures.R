# Small fixtures shared by the tests.

# Grouped heteroscedastic data with one or two covariates.
sampler_data <- function(n = 30, nvar = 1, seed = 1) {
  set.seed(seed)
  x <- matrix(round(runif(n * nvar), 1), n, nvar, dimnames = list(NULL, paste0("x", seq_len(nvar))))
  y <- 1 + drop(x %*% rep(2, nvar)) + (0.5 + x[, 1]) * rnorm(n)
  g <- group_responses(x, y)
  nodes <- expand.grid(p = c(0, 0.5, 1), a = c(0, 1))
  list(x = g$x, y = g$y, nrep = g$nrep, pnodes = nodes$p, anodes = nodes$a,
       ngrid = 21L, hpar = c(6, 1, 2, 5, 2, 5, 0, rep(0, nvar), 3),
       tune = c(0.5, 0.5, 0.5, 0.3, 0.1), theta = c(1, rep(2, nvar), 0.6, 0.5),
       b2 = c(10, 10), omega = rep(0, 6), proj = rep(1, nvar),
       tune_base = c(0.1, 0.2, 0.1))
}

# The fixture's proposal scales as the chain entry takes them, named by move.
chain_tune <- function(d)
  stats::setNames(c(d$tune, d$tune_base), c(mirvo:::original_moves, mirvo:::original_base_moves))

# Run the sampler on a fixture with some arguments replaced.
quiet_run <- function(args, nsweep, ...) {
  args <- utils::modifyList(args, list(...))
  args$nsweep <- nsweep
  do.call(run_sampler, args)
}

fixture_env <- new.env()
# A small fit of the user interface, made once.
small_fit <- function() {
  if (is.null(fixture_env$fit)) {
    set.seed(3)
    d <- data.frame(x = runif(60), g = factor(rep(c("a", "b", "c"), 20)))
    d$y <- 1 + 2 * d$x + (d$g == "b") + (0.5 + d$x) * rnorm(60)
    fixture_env$data <- d
    fixture_env$fit <- mirvo(y ~ x + g, data = d, nsweep = 600, chains = 2, seed = 11)
  }
  fixture_env$fit
}
