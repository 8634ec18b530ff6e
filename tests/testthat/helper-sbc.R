# Simulation-based calibration of the extended sampler: parameters drawn
# from the prior, responses simulated from the model at a fixed design, the
# chain run from the drawn values with fixed proposal scales, and the rank
# of every true value among the thinned draws.  A correct sampler gives
# ranks uniform on 0 ... ndraw.

sbc_setup <- function(base = "logistic", n = 30, ngrid = 21, nvar = 1, seed = 1) {
  set.seed(seed)
  x <- matrix(stats::runif(n * nvar, -1, 1), n, nvar)
  nodes <- data.frame(p = c(0, 0.5, 1, 0, 0.5, 1), a = c(0, 0, 0, 1, 1, 1))
  hyper <- list(nu_omega = 6, omega_scale = 1, b2p_shape = 10, b2p_scale = 1,
                b2a_shape = 10, b2a_scale = 0.2, mu0 = 0, beta = rep(0, nvar), sigma = 3)
  hpar <- c(hyper$nu_omega, hyper$omega_scale, hyper$b2p_shape, hyper$b2p_scale,
            hyper$b2a_shape, hyper$b2a_scale, hyper$mu0, hyper$beta, hyper$sigma)
  list(x = x, nodes = nodes, hyper = hyper, hpar = hpar, ngrid = ngrid,
       base = mirvo:::make_base(base))
}

node_corr <- function(nodes, b2) {
  R <- exp(-b2[1] * outer(nodes$p, nodes$p, "-")^2 - b2[2] * outer(nodes$a, nodes$a, "-")^2)
  diag(R) <- 1 + 1e-10
  R
}

# One draw of every parameter from the prior.
sbc_prior_draw <- function(s) {
  h <- s$hyper
  nvar <- ncol(s$x)
  nnode <- nrow(s$nodes)
  b2 <- c(stats::rgamma(1, h$b2p_shape, scale = h$b2p_scale),
          stats::rgamma(1, h$b2a_shape, scale = h$b2a_scale))
  R <- node_corr(s$nodes, b2)
  z <- drop(crossprod(chol(R), stats::rnorm(nnode)))
  omega <- sqrt(h$omega_scale) * z / sqrt(stats::rchisq(1, h$nu_omega) / h$nu_omega)
  proj <- stats::rnorm(nvar)
  proj <- proj / sqrt(sum(proj^2))  # the extended model's direction, uniform on the sphere
  mu0 <- h$mu0 + h$sigma / 3 * stats::rt(1, 1)
  beta <- h$beta + h$sigma / 3 * stats::rt(nvar, 1)
  sig2 <- stats::rgamma(2, 2, scale = h$sigma^2 / 2)
  lam <- c(0, 0)
  if (mirvo:::has_tail_weights(s$base))
    for (j in 1:2) repeat {
      lam[j] <- stats::rnorm(1, 0, s$base$lam_sd)
      if (lam[j] > -3 && lam[j] < 0.7) break
    }
  list(b2 = b2, omega = omega, xi = solve(R, omega), proj = proj,
       theta = c(mu0, beta, sqrt(0.5 * sum(sig2)), sig2[1] / sum(sig2)), lam = lam)
}

# The named scalars whose ranks are checked, from a state or from the draws.
sbc_values <- function(theta, b2, omega, proj, lam) {
  nvar <- length(proj)
  s <- theta[nvar + 2L]
  c <- theta[nvar + 3L]
  c(mu0 = theta[[1L]], stats::setNames(theta[1L + seq_len(nvar)], paste0("beta", seq_len(nvar))),
    sigma0 = sqrt(2 * c) * s, sigma1 = sqrt(2 * (1 - c)) * s, b2p = b2[[1L]], b2a = b2[[2L]],
    stats::setNames(omega, paste0("omega", seq_along(omega))),
    if (nvar > 1L) stats::setNames(proj, paste0("proj", seq_len(nvar))),
    lam0 = lam[[1L]], lam1 = lam[[2L]])
}

# Ranks of the true values among `ndraw` draws kept every `thin` sweeps.
# With `pilot` sweeps, a first chain adapts the proposal scales (and the
# block move's covariance) from a starting point that depends on the data
# alone; the calibrated chain then runs from the true values with those
# proposals fixed, a kernel that leaves the posterior invariant.
#
# When the plan keeps the chain on the half-space of control$reference
# (plan$flip), the true values are taken there too: the posterior is
# invariant under the mirror map (sbc_mirror), so the draws of the chain
# and the truth mapped onto that half-space share one distribution.
sbc_replicate <- function(s, seed, ndraw = 19L, thin = 25L,
                          tune = c(node = 0.6, b2p = 0.4, b2a = 0.4, proj = 0.5, rho = 0.1,
                                   mu0 = 0.15, beta = 0.2, sigma = 0.15, direction = 0.5),
                          control = list(),
                          pilot = 0L, censor = NULL) {
  set.seed(seed)
  repeat {
    truth <- sbc_prior_draw(s)
    y <- mirvo:::draw_responses(s$x, truth, s$nodes, s$ngrid, s$base)
    if (is.null(censor)) break
    cy <- censor(y)
    # replicates kept for what their data show alone: the ranks stay
    # uniform given any event of the data
    if (!is.null(cy)) break
  }
  flip <- isTRUE(control$plan$flip > 0) && ncol(s$x) > 1L
  if (flip && sum(truth$proj * control$reference) < 0) truth <- sbc_mirror(s, truth)
  g <- group_responses(s$x, if (is.null(censor)) y else cy$y)
  yv <- if (is.null(censor)) g$y
        else mirvo:::response_vector(g$y, cy$kind[g$order], cy$upper[g$order])
  first <- c(1L, cumsum(g$nrep)[-length(g$nrep)] + 1L)
  ctl <- utils::modifyList(list(nsweep = as.integer(ndraw * thin), burn = 0L,
                                thin = as.integer(thin), adapt = FALSE, do_rho = FALSE,
                                do_base = TRUE, verbose = FALSE, tune = tune,
                                base = mirvo:::base_code(s$base, truth$lam),
                                extended = TRUE), control)
  x1 <- g$x[first, , drop = FALSE]
  run <- function(start, ctl) mirvo:::chain_entry(x1, yv, g$nrep, s$nodes$p, s$nodes$a,
                                                  s$ngrid, s$hpar, start = start, control = ctl)
  if (pilot > 0L) {
    nvar <- ncol(s$x)
    fit0 <- stats::lm.fit(cbind(1, g$x), g$y)
    spread <- max(stats::mad(fit0$residuals), 1e-3)
    from <- list(theta = c(unname(fit0$coefficients), spread, 0.5),
                 b2 = c(s$hyper$b2p_shape * s$hyper$b2p_scale,
                        s$hyper$b2a_shape * s$hyper$b2a_scale),
                 omega = rep(0, nrow(s$nodes)), proj = rep(1, nvar))
    pctl <- utils::modifyList(ctl, list(nsweep = as.integer(pilot), burn = as.integer(pilot),
                                        thin = 1L, adapt = TRUE,
                                        base = mirvo:::base_code(s$base, c(-0.01, -0.01))))
    p <- tryCatch(run(from, pctl), error = function(e) NULL)
    if (!is.null(p)) {
      ctl$tune <- p$tune
      if (length(p$block$cov)) {
        ctl$block_cov <- as.double(p$block$cov)
        ctl$block_log_scale <- p$block$log_scale
      }
      if (isTRUE(p$block$nuts_step > 0)) {
        ctl$nuts_step <- p$block$nuts_step
        ctl$nuts_metric <- as.double(p$block$nuts_metric)
      }
      if (length(p$block$direction_fit))
        ctl$direction_fit <- as.double(p$block$direction_fit)
    }
  }
  out <- run(truth[c("theta", "b2", "omega", "proj")], ctl)
  true <- sbc_values(truth$theta, truth$b2, truth$omega, truth$proj, truth$lam)
  draws <- vapply(seq_len(ncol(out$theta)), function(k)
    sbc_values(out$theta[, k], out$b2[, k], out$omega[, k], out$proj[, k], out$lam[, k]), true)
  # ties (a parameter the chain does not move, such as the tail weights of
  # a base without them) are broken at random
  below <- rowSums(draws < true)
  ties <- rowSums(draws == true)
  below + vapply(ties, function(t) sample.int(t + 1L, 1L) - 1L, 0)
}

# The mirror image of a state: the direction negated, the two scales
# swapped and the node values at (p, a) swapped with those at (p, 1 - a).
sbc_mirror <- function(s, truth) {
  partner <- vapply(seq_len(nrow(s$nodes)), function(j)
    which(s$nodes$p == s$nodes$p[j] & abs(s$nodes$a - (1 - s$nodes$a[j])) < 1e-12), 0L)
  nvar <- length(truth$proj)
  truth$proj <- -truth$proj
  truth$omega <- truth$omega[partner]
  truth$xi <- truth$xi[partner]
  truth$theta[nvar + 3L] <- 1 - truth$theta[nvar + 3L]
  truth
}

sbc_ranks <- function(s, reps, ...) {
  t(vapply(seq_len(reps), function(r) sbc_replicate(s, seed = 1000 + r, ...),
           numeric(length(sbc_values(c(0, rep(0, ncol(s$x)), 1, 0.5), c(1, 1),
                                     rep(0, nrow(s$nodes)), rep(1, ncol(s$x)), c(0, 0))))))
}

# Chi-square p-value of the uniformity of each column of ranks (0 ... ndraw).
sbc_pvalues <- function(ranks, ndraw, bins = 5L) {
  cut_rank <- function(r) cut(r, breaks = seq(-0.5, ndraw + 0.5, length.out = bins + 1L))
  apply(ranks, 2L, function(r) {
    tab <- table(cut_rank(r))
    stats::chisq.test(tab, p = rep(1 / bins, bins))$p.value
  })
}

# A censoring of simulated responses y that does not look at them (the
# censoring points are drawn on their own), or NULL when the share of
# censored responses falls outside [lo, hi].  "right": censored at c when
# y > c; "left": censored at c when y <= c; "interval": every other
# response, at random, known only to lie in its cell of a grid of width
# `width` and random offset.
sbc_censor <- function(kind, lo = 0.3, hi = 0.6, centre = 0, spread = 3, width = 1) {
  force(kind)
  function(y) {
    n <- length(y)
    upper <- rep(NA_real_, n)
    if (kind == "interval") {
      hit <- stats::runif(n) < 0.5
      off <- stats::runif(1, 0, width)
      k <- ceiling((y - off) / width)
      upper[hit] <- off + k[hit] * width
      y[hit] <- upper[hit] - width
      code <- ifelse(hit, 3L, 0L)
    } else {
      c <- stats::rnorm(n, centre, spread)
      hit <- if (kind == "right") y > c else y <= c
      y[hit] <- c[hit]
      code <- ifelse(hit, if (kind == "right") 1L else 2L, 0L)
    }
    share <- mean(hit)
    if (share < lo || share > hi) return(NULL)
    list(y = y, kind = as.integer(code), upper = upper)
  }
}

# Chi-square p-values of the short calibration of the large-data plan's
# moves with the nuts move's burn-in `warmup` (the pilot adapts by it): the
# lambda base, 2 covariates, the direction and the bandwidths moved 6 and
# 3 times a sweep, 60 replicates; further switches of the plan in ...
sbc_large_plan_pvalues <- function(warmup, ...) {
  plan <- list(plan = c(list(node = 0L, bandwidth = 3L, projection = 0L, base = 0L, block = 0L,
                             direction = 6L, nuts = 1L, warmup = as.integer(warmup)), list(...)))
  s <- sbc_setup("lambda", nvar = 2)
  s$base$smooth <- TRUE
  sbc_pvalues(sbc_ranks(s, 60, thin = 5L, control = plan, pilot = 300L), 19)
}
