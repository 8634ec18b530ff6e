# Simulation-based calibration of the corner model (rank = K > 1): every
# parameter drawn from its prior, responses simulated from the model at a
# fixed design, a pilot chain from a data-only start to learn the
# proposals, then the chain from the drawn values with those proposals
# fixed, and the rank of every true value among the thinned draws.

# With `censor`, the responses are coarsened by a partition fixed before
# they are drawn, which leaves the posterior that of the censored
# likelihood: every third one is only known to lie in its cell of width 1
# (the cells offset by a fixed shift of each response), every third from
# the second on only on which side of a fixed point it lies (right- or
# left-censored there).
# With rank < nvar the corners are those of the design's leading `rank`
# principal directions of the covariates. `b2p_scale` is the prior scale of
# the p bandwidth (mirvo()'s default 1; larger for less smooth curves).
sbc_corner_setup <- function(nvar, base = "logistic", n = 30, ngrid = 21, seed = 1,
                             censor = FALSE, rank = nvar, b2p_scale = 1) {
  set.seed(seed)
  x <- matrix(stats::runif(n * nvar, -1, 1), n, nvar, dimnames = list(NULL, paste0("x", seq_len(nvar))))
  coarse <- if (censor) list(kind = rep_len(c(3L, 1L, 0L), n), offset = stats::runif(n),
                             cut = stats::runif(n, -2, 2))
  design <- mirvo:::corner_design(x, rank)
  nodes <- expand.grid(p = c(0, 0.5, 1), a = design$acorner)
  hyper <- list(nu_omega = 6, omega_scale = 1, b2p_shape = 10, b2p_scale = b2p_scale,
                b2a_shape = 10, b2a_scale = 0.2 * rank^2, mu0 = 0, beta = rep(0, nvar),
                sigma = 3)
  hpar <- c(hyper$nu_omega, hyper$omega_scale, hyper$b2p_shape, hyper$b2p_scale,
            hyper$b2a_shape, hyper$b2a_scale, hyper$mu0, hyper$beta, hyper$sigma)
  list(x = x, design = design, weights = mirvo:::corner_weights(design, x), nodes = nodes,
       hyper = hyper, hpar = hpar, ngrid = ngrid, base = mirvo:::make_base(base),
       coarse = coarse)
}

# The responses as the chain reads them: as drawn, or coarsened.
sbc_corner_observed <- function(s, y) {
  cs <- s$coarse
  if (is.null(cs)) return(y)
  kind <- cs$kind
  lower <- y
  upper <- y
  cell <- kind == 3L
  lower[cell] <- floor(y[cell] - cs$offset[cell]) + cs$offset[cell]
  upper[cell] <- lower[cell] + 1
  side <- kind == 1L
  kind[side & y <= cs$cut] <- 2L
  lower[side] <- cs$cut[side]
  mirvo:::response_vector(lower, kind, upper)
}

sbc_corner_prior <- function(s) {
  h <- s$hyper
  nvar <- ncol(s$x)
  K1 <- s$design$ncorner
  b2 <- c(stats::rgamma(1, h$b2p_shape, scale = h$b2p_scale),
          stats::rgamma(1, h$b2a_shape, scale = h$b2a_scale))
  R <- exp(-b2[1] * outer(s$nodes$p, s$nodes$p, "-")^2 -
             b2[2] * outer(s$nodes$a, s$nodes$a, "-")^2)
  diag(R) <- 1 + 1e-10
  z <- drop(crossprod(chol(R), stats::rnorm(nrow(s$nodes))))
  omega <- sqrt(h$omega_scale) * z / sqrt(stats::rchisq(1, h$nu_omega) / h$nu_omega)
  lam <- c(0, 0)
  if (mirvo:::has_tail_weights(s$base))
    for (j in 1:2) repeat {
      lam[j] <- stats::rnorm(1, 0, s$base$lam_sd)
      if (lam[j] > -3 && lam[j] < 0.7) break
    }
  list(b2 = b2, omega = omega, mu0 = h$mu0 + h$sigma / 3 * stats::rt(1, 1),
       beta = h$beta + h$sigma / 3 * stats::rt(nvar, 1),
       logsig = 0.5 * log(stats::rgamma(K1, 2, scale = h$sigma^2 / 2)), lam = lam)
}

# The corner curves (ngrid x K1) of a state, as the sampler builds them.
sbc_corner_curves <- function(s, st) {
  R <- exp(-st$b2[1] * outer(s$nodes$p, s$nodes$p, "-")^2 -
             st$b2[2] * outer(s$nodes$a, s$nodes$a, "-")^2)
  diag(R) <- 1 + 1e-10
  xi <- solve(R, st$omega)
  pg <- mirvo:::probability_levels(s$ngrid)
  sapply(s$design$acorner, function(a) {
    eta <- drop(t(exp(-st$b2[1] * outer(s$nodes$p, pg, "-")^2 -
                        st$b2[2] * (s$nodes$a - a)^2)) %*% xi)
    d <- exp(eta - max(eta))
    q <- c(0, cumsum((d[-1] + d[-length(d)]) / 2))
    q / q[length(q)]
  })
}

# Responses from the model: inside the grid each cell's probability spread
# evenly between its quantiles, in the outer cells the base's tails.
sbc_corner_responses <- function(s, st) {
  Q <- sbc_corner_curves(s, st)
  base <- s$base
  ng <- s$ngrid
  incr <- 1 / (ng - 1)
  n <- nrow(s$x)
  V <- s$weights * rep(exp(st$logsig), each = n)
  B <- mirvo:::base_quantile(Q, base, st$lam)
  dim(B) <- dim(Q)
  tails <- mirvo:::scores_tails(base)
  loc <- st$mu0 + drop(s$x %*% st$beta)
  u <- stats::runif(n)
  y <- numeric(n)
  for (i in seq_len(n)) {
    g <- min(ng - 1L, floor(u[i] / incr) + 1L)
    v <- V[i, ]
    if (tails && g == 1L) {
      e <- sum(v * mirvo:::base_quantile(Q[2L, ] / incr * u[i], base, st$lam))
    } else if (tails && g == ng - 1L) {
      e <- sum(v * mirvo:::base_quantile(1 - (1 - Q[ng - 1L, ]) / incr * (1 - u[i]), base, st$lam))
    } else {
      lo <- sum(v * B[g, ])
      hi <- sum(v * B[g + 1L, ])
      e <- lo + (u[i] - (g - 1) * incr) / incr * (hi - lo)
    }
    y[i] <- loc[i] + e
  }
  y
}

sbc_corner_values <- function(st) {
  c(mu0 = st$mu0, stats::setNames(st$beta, paste0("beta", seq_along(st$beta))),
    stats::setNames(st$logsig, paste0("logsig", seq_along(st$logsig) - 1L)),
    b2p = st$b2[1], b2a = st$b2[2],
    stats::setNames(st$omega, paste0("omega", seq_along(st$omega))),
    lam0 = st$lam[1], lam1 = st$lam[2])
}

sbc_corner_replicate <- function(s, seed, ndraw = 19L, thin = 20L, pilot = 1000L) {
  set.seed(seed)
  repeat {
    truth <- sbc_corner_prior(s)
    y <- sbc_corner_responses(s, truth)
    if (all(is.finite(y)) && diff(range(y)) > 0) break
  }
  setup <- list(x = s$x, y = sbc_corner_observed(s, y), nrep = rep(1L, length(y)), pnodes = s$nodes$p,
                anodes = s$nodes$a, ngrid = as.integer(s$ngrid), hpar = s$hpar,
                base = s$base,
                corners = list(design = s$design, weights = s$weights, nblock = 4L))
  # the pilot from a data-only start: median and spread of the responses
  # (of the values the chain sees, where they are coarsened)
  yo <- as.double(setup$y)
  st0 <- list(b2 = c(s$hyper$b2p_shape * s$hyper$b2p_scale, s$hyper$b2a_shape * s$hyper$b2a_scale),
              omega = rep(0, nrow(s$nodes)), mu0 = stats::median(yo),
              beta = rep(0, ncol(s$x)),
              logsig = rep(log(stats::mad(yo) + 1e-3), s$design$ncorner), lam = c(0, 0))
  pil <- tryCatch(mirvo:::corner_chain(setup, st0, nsweep = pilot, burn = pilot, thin = 1L,
                                       adapt = TRUE), error = function(e) NULL)
  run <- function(setup2) mirvo:::corner_chain(setup2, truth, nsweep = ndraw * thin,
                                               burn = 0L, thin = thin, adapt = FALSE)
  if (!is.null(pil)) {
    setup$corners$block_cov <- pil$block_cov
    setup$corners$block_log_scale <- pil$block_log_scale
    setup$corners$b2_scale <- pil$b2_scale
  }
  out <- run(setup)
  v <- sbc_corner_values(truth)
  nv <- ncol(s$x)
  draws <- rbind(out$theta[1L, ], out$theta[1L + seq_len(nv), , drop = FALSE],
                 log(out$theta[-(1:(1 + nv)), , drop = FALSE]), out$b2, out$omega, out$lam)
  rownames(draws) <- names(v)
  rowSums(draws < v)
}
