# Posterior predictive draws: the rstantools generic posterior_predict().

#' Posterior predictive draws of a mirvo fit
#'
#' Draws new responses from the fitted conditional distributions: for every
#' selected posterior draw and every row of \code{newdata}, one response
#' from that draw's conditional distribution at that row's covariates.
#'
#' A draw follows the model's own conditional distribution, the one its
#' likelihood scores (see \code{\link{log_lik}}): it takes one uniform
#' number \eqn{u} and returns the conditional quantile \eqn{Q(u | x)} of the
#' likelihood. Between consecutive inner grid quantiles (levels
#' \eqn{g/(n-1)}, \eqn{n} = the fit's \code{ngrid}) each cell carries the
#' probability \eqn{1/(n-1)} spread evenly, so there \eqn{Q} is linear in
#' \eqn{u}; below the first and above the last inner grid quantile it
#' follows the base distribution's tails, so the draws are as heavy-tailed
#' (or as bounded) as the fitted base. The draws are of the response itself,
#' uncensored, whether or not the fit's responses were censored, and
#' weights do not change them. Rows of \code{newdata} outside the
#' range of the data get the warning of \code{\link{predict.mirvo}}: there
#' the draws are an extrapolation.
#'
#' \code{posterior_predict} hands over to the \pkg{rstantools} generic when
#' that package is installed, and the method for \code{"mirvo"} fits is
#' registered with it, as for \code{\link{log_lik}}. With \code{seed} the
#' draws are reproducible and the caller's random-number state is left as
#' it was; without it they come from (and advance) R's random-number
#' stream, so \code{set.seed()} makes them reproducible too.
#'
#' @param object a \code{"mirvo"} fit.
#' @param newdata a data frame with the covariates; by default the data of
#'   the fit. Checked as in \code{\link{predict.mirvo}}.
#' @param ndraws number of posterior draws to use, chosen at random without
#'   replacement from the draws of all chains; \code{NULL} (the default)
#'   uses every draw, in order.
#' @param draw_ids indices of the posterior draws to use (the draws of all
#'   chains one after the other, as in \code{\link{log_lik}}); overrides
#'   \code{ndraws}. An index may repeat.
#' @param seed a single integer, or \code{NULL} for R's current
#'   random-number stream.
#' @param na.action what to do with rows of \code{newdata} that have
#'   missing covariates: \code{na.pass} (the default) and \code{na.exclude}
#'   give columns of \code{NA}, \code{na.omit} drops them.
#' @param ... unused (a warning names any argument given here).
#' @return A numeric matrix with one row per posterior draw used and one
#'   column per row of \code{newdata} (named by its row names), on the scale
#'   of the response; attribute \code{"draw_ids"} holds the draws used.
#' @seealso \code{\link{pp_check.mirvo}} compares the draws with the data.
#' @examples
#' fit <- example_fit()
#' yrep <- posterior_predict(fit, ndraws = 100, seed = 1)
#' dim(yrep)
#' # draws at two speeds, with the fitted quartiles beside their empirical ones
#' nd <- data.frame(speed = c(10, 20))
#' yrep <- posterior_predict(fit, nd, seed = 2)
#' apply(yrep, 2, quantile, c(0.25, 0.5, 0.75))
#' predict(fit, nd, tau = c(0.25, 0.5, 0.75))
#' @export
posterior_predict <- function(object, ...) {
  if (requireNamespace("rstantools", quietly = TRUE))
    rstantools::posterior_predict(object, ...)
  else UseMethod("posterior_predict")
}

#' @rdname posterior_predict
#' @rawNamespace S3method(rstantools::posterior_predict, mirvo)
#' @export
posterior_predict.mirvo <- function(object, newdata = NULL, ndraws = NULL, draw_ids = NULL,
                                    seed = NULL, na.action = stats::na.pass, ...) {
  warn_unused(..., fun = "posterior_predict")
  out <- NULL
  run <- predictive_run(object, newdata, ndraws, draw_ids, seed, na.action,
                        start = function(ids, X) {
                          out <<- matrix(NA_real_, length(ids), nrow(X),
                                         dimnames = list(NULL, rownames(X)))
                        },
                        emit = function(at, ok, y) out[at, ok] <<- y)
  out <- pad_columns(out, attr(run$X, "na.action"))
  attr(out, "draw_ids") <- run$draw_ids
  out
}

# Checks the arguments of posterior_predict(), chooses the draws and hands
# the predictive responses to emit(at, ok, y), a block of draws at a time:
# y holds the responses of the draws at positions `at` of the draws chosen,
# at the complete rows `ok` of the design. start(draw_ids, X) is called
# first. Each draw takes its uniforms from the stream in turn (one per
# complete row), so the blocks do not change the result. Returns the draws
# chosen and the design.
predictive_run <- function(object, newdata, ndraws, draw_ids, seed, na.action, start, emit) {
  total <- sum(chain_draws(object))
  if (!is.null(draw_ids)) {
    if (!is.numeric(draw_ids) || !length(draw_ids) || anyNA(draw_ids) ||
        any(draw_ids != round(draw_ids)) || any(draw_ids < 1 | draw_ids > total))
      stop(sprintf("'draw_ids' must be indices of draws, whole numbers in 1..%d", total),
           call. = FALSE)
    draw_ids <- as.integer(draw_ids)
  } else if (!is.null(ndraws)) {
    ndraws <- check_count(ndraws, "ndraws", 1)
    if (ndraws > total)
      stop(sprintf("'ndraws' (%d) must not exceed the number of draws of the fit (%d)",
                   ndraws, total), call. = FALSE)
  }
  if (!is.null(seed)) seed <- check_count(seed, "seed")
  X <- new_design(object, newdata, na.action)
  ok <- complete_rows(X)
  Xok <- X[ok, , drop = FALSE]
  if (!is.null(newdata)) warn_outside(object, Xok)

  if (!is.null(seed)) {
    rng <- save_rng()
    on.exit(restore_rng(rng), add = TRUE)
    set.seed(seed)
  }
  if (is.null(draw_ids))
    draw_ids <- if (is.null(ndraws)) seq_len(total) else sample.int(total, ndraws)
  start(draw_ids, X)
  n <- nrow(Xok)
  if (n) {
    # about a million responses a block
    size <- max(1L, 2^20 %/% n)
    for (first in seq(1L, length(draw_ids), by = size)) {
      at <- first:min(length(draw_ids), first + size - 1L)
      u <- matrix(stats::runif(n * length(at)), n)
      emit(at, ok, predictive_quantile(object, Xok, u, draw_ids[at]))
    }
  }
  list(draw_ids = draw_ids, X = X)
}

# The conditional quantile function of the likelihood, Q(u | x), at the
# level u[i, s] for the covariate row X[i, ] (user's scale, no intercept)
# under the draw draw_ids[s]: a length(draw_ids) x nrow(X) matrix on the
# response's scale.
predictive_quantile <- function(object, X, u, draw_ids) {
  sc <- object$scaling
  base <- object$base
  n <- nrow(X)
  nvar <- ncol(X)
  Xs <- (X - rep(sc$x_center, each = n)) / rep(sc$x_scale, each = n)
  ends <- cumsum(chain_draws(object))
  chain <- findInterval(draw_ids - 1L, ends) + 1L
  out <- matrix(NA_real_, length(draw_ids), n)
  for (k in unique(chain)) {
    at <- which(chain == k)
    cols <- draw_ids[at] - c(0L, ends)[k]
    d <- object$draws[[k]]
    lam <- if (is.null(d$lam)) NULL else d$lam[, cols, drop = FALSE]
    if (is_corner_model(object)) {
      res <- corner_cell_quantile(object, d, cols, Xs, u[, at, drop = FALSE], lam)
      loc <- rep(d$theta[1L, cols], each = n) + Xs %*% d$theta[1L + seq_len(nvar), cols, drop = FALSE]
      out[at, ] <- t(sc$y_center + sc$y_scale * (loc + res))
      next
    }
    cv <- fit_curves(object)[[k]]
    theta <- d$theta[, cols, drop = FALSE]
    scales <- end_scales(theta[nvar + 2L, ], theta[nvar + 3L, ])
    raw <- Xs %*% d$proj[, cols, drop = FALSE]
    px <- (raw - rep(d$px["centre", cols], each = n)) / rep(d$px["width", cols], each = n)
    # rows of X by draws, as the curves are stored
    res <- cell_quantile(u[, at, drop = FALSE], base,
                         cv$q0[, cols, drop = FALSE], cv$q1[, cols, drop = FALSE],
                         w0 = (0.5 - px) * rep(scales$sigma0, each = n),
                         w1 = (0.5 + px) * rep(scales$sigma1, each = n), lam = lam)
    loc <- rep(theta[1L, ], each = n) + Xs %*% theta[1L + seq_len(nvar), , drop = FALSE]
    out[at, ] <- t(sc$y_center + sc$y_scale * (loc + res))
  }
  out
}

# The residual quantile of the likelihood at the levels u (a rows x draws
# matrix), for curves q0, q1 (grid x draws), the weights w0, w1 of the two
# curves (rows x draws) and the tail weights lam (2 x draws) of a lambda base.
# Level u lies in grid cell g = ceiling(u (ngrid - 1)), between the grid
# quantiles Q_{g-1} and Q_g, Q_g = w0 B(q0[g]) + w1 B(q1[g]). Inner cells are
# linear in u. With a base whose tails score the outer cells, the first cell
# is Q(u) = w0 B(k0 u) + w1 B(k1 u) with k = q(incr) / incr, the curves
# taken as linear there, and the last one the same in the distances to 1
# through the base of -X; the clamped Cauchy's outer cells are linear too.
cell_quantile <- function(u, base, q0, q1, w0, w1, lam) {
  if (is_smooth(base)) return(smooth_quantile(u, base, q0, q1, w0, w1, lam))
  curves_quantile(u, base, list(q0, q1), list(w0, w1), lam)
}

# The same for any number of curves: qs a list of curves (grid x draws),
# ws their weights (rows x draws), Q_g = sum_k w_k B(q_k[g]).
curves_quantile <- function(u, base, qs, ws, lam) {
  ngrid <- nrow(qs[[1L]])
  m <- ngrid - 1L
  incr <- 1 / m
  nd <- ncol(qs[[1L]])
  draw <- col(u)
  g <- pmin(pmax(ceiling(u * m), 1), m)
  lam <- if (is.null(lam)) matrix(0, 2L, nd) else lam
  bs <- lapply(qs, base_quantile, base = base, lam = lam)
  # Q_{g-1} and Q_g, with the grid points counted from 1
  at <- function(b, j) b[cbind(as.vector(j), as.vector(draw))]
  t <- u * m - (g - 1)
  lo <- ws[[1L]] * at(bs[[1L]], g)
  hi <- ws[[1L]] * at(bs[[1L]], g + 1L)
  for (k in seq_along(qs)[-1L]) {
    lo <- lo + ws[[k]] * at(bs[[k]], g)
    hi <- hi + ws[[k]] * at(bs[[k]], g + 1L)
  }
  out <- lo + t * (hi - lo)
  if (!scores_tails(base)) return(out)
  # sum_k w_k L(k_k v) at the levels v of the cells `in_cell`, with L the
  # lower tail of the base whose tail weights are `tw`, from log(k v) as the
  # likelihood has it; a curve without weight adds nothing, even where its
  # tail is infinite.
  tail <- function(in_cell, v, ks, tw) {
    j <- draw[in_cell]
    part <- function(w, k) {
      wv <- w[in_cell]
      ifelse(wv == 0, 0, wv * base_eval("lower_tail", log(k[j]) + log(v), base,
                                        tw[, j, drop = FALSE]))
    }
    acc <- part(ws[[1L]], ks[[1L]])
    for (i in seq_along(ws)[-1L]) acc <- acc + part(ws[[i]], ks[[i]])
    acc
  }
  low <- g == 1L
  if (any(low))
    out[low] <- tail(low, u[low], lapply(qs, function(q) q[2L, ] / incr), lam)
  # the upper cell through the base of -X: the lambda base's weights swapped
  up <- g == m & !low
  if (any(up))
    out[up] <- -tail(up, 1 - u[up], lapply(qs, function(q) (1 - q[m, ]) / incr),
                     lam[2:1, , drop = FALSE])
  out
}

# The number of kept draws of each chain.
chain_draws <- function(object) vapply(object$draws, function(d) ncol(d$theta), integer(1))

# Columns of rows dropped by na.exclude come back as NA columns.
pad_columns <- function(m, na) {
  if (!inherits(na, "exclude")) return(m)
  n <- ncol(m) + length(na)
  keep <- setdiff(seq_len(n), na)
  out <- matrix(NA_real_, nrow(m), n)
  out[, keep] <- m
  cn <- character(n)
  cn[keep] <- if (is.null(colnames(m))) as.character(keep) else colnames(m)
  cn[na] <- names(na)
  colnames(out) <- cn
  out
}
