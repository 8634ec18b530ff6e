# Coefficient functions and conditional quantiles from the stored draws.

# Draws of beta_0(tau) and beta(tau) on the user's scale: an array
# ndraw x (nvar + 1) x length(tau), the draws of all chains (or of the chains
# selected) one after the other.
coef_draws <- function(object, tau, ...) UseMethod("coef_draws")

#' @exportS3Method coef_draws mirvo
coef_draws.mirvo <- function(object, tau, chains = seq_along(object$draws), ...) {
  sc <- object$scaling
  nvar <- ncol(object$x)
  corners <- is_corner_model(object)
  if (!corners) {
    curves <- fit_curves(object)
    p <- curves[[1L]]$p
  }
  base <- object$base
  parts <- lapply(chains, function(k) {
    d <- object$draws[[k]]
    K <- ncol(d$theta)
    if (corners) {
      cc <- corner_coefs(object, d, tau)
      out <- array(0, c(K, nvar + 1L, length(tau)))
      for (i in seq_along(tau)) {
        slope <- sc$y_scale * matrix(cc$slope[, , i], nvar, K) / sc$x_scale
        out[, 1L, i] <- sc$y_center + sc$y_scale * cc$int[, i] - colSums(slope * sc$x_center)
        out[, -1L, i] <- t(slope)
      }
      return(out)
    }
    cv <- curves[[k]]
    ends <- end_scales(d$theta[nvar + 2L, ], d$theta[nvar + 3L, ])
    sigma0 <- ends$sigma0
    sigma1 <- ends$sigma1
    q0 <- interp_curves(cv$q0, p, tau)
    q1 <- interp_curves(cv$q1, p, tau)
    out <- array(0, c(K, nvar + 1L, length(tau)))
    bet <- d$theta[1L + seq_len(nvar), , drop = FALSE]
    for (i in seq_along(tau)) {
      a <- sigma0 * base_quantile(q0[i, ], base, d$lam)
      b <- sigma1 * base_quantile(q1[i, ], base, d$lam)
      dd <- (b - a) / d$px["width", ]
      int_s <- d$theta[1L, ] + 0.5 * (a + b) - d$px["centre", ] * dd
      slope_s <- bet + d$proj * rep(dd, each = nvar)
      slope <- sc$y_scale * slope_s / sc$x_scale
      out[, 1L, i] <- sc$y_center + sc$y_scale * int_s -
        colSums(slope * sc$x_center)
      out[, -1L, i] <- t(slope)
    }
    out
  })
  K <- vapply(parts, function(a) dim(a)[1L], integer(1))
  res <- array(0, c(sum(K), nvar + 1L, length(tau)),
               dimnames = list(NULL, c("(Intercept)", colnames(object$x)),
                               tau_label(tau)))
  at <- 0L
  for (j in seq_along(parts)) {
    res[at + seq_len(K[j]), , ] <- parts[[j]]
    at <- at + K[j]
  }
  check_evaluated(res, tau)
  attr(res, "chain") <- rep.int(chains, K)
  res
}

# Levels so close to 0 or 1 that a draw's curves reach 0 or 1 there in
# double precision have infinite base quantiles, and no coefficients: such
# levels are refused rather than answered with Inf or NaN.
check_evaluated <- function(res, tau) {
  bad <- which(!vapply(seq_along(tau), function(i) all_finite(res[, , i]), NA))
  if (length(bad))
    stop(sprintf(paste0("the coefficient functions cannot be evaluated at tau = %s: too close ",
                        "to %s for the fit's quantiles to be represented in double precision"),
                 paste(level_text(tau[bad], 4L), collapse = ", "),
                 if (all(tau[bad] < 0.5)) "0" else if (all(tau[bad] > 0.5)) "1" else "0 or 1"),
         call. = FALSE)
  invisible()
}

# Summaries of draws: median and central interval of each column.
summarise_draws <- function(m, level) {
  a <- (1 - level) / 2
  q <- apply(m, 2L, stats::quantile, probs = c(0.5, a, 1 - a), names = FALSE)
  rownames(q) <- c("median", "lower", "upper")
  t(q)
}
