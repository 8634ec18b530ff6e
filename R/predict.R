#' Conditional quantiles, distribution functions and densities
#'
#' Posterior summaries of the conditional distribution of the response at
#' each row of \code{newdata}: its quantile function \eqn{Q(\tau | x)}, its
#' distribution function \eqn{F(y | x)} or its density \eqn{f(y | x)}, with
#' central credible intervals.
#'
#' Each posterior draw gives the whole conditional quantile function
#' \eqn{Q(\tau | x) = \beta_0(\tau) + x'\beta(\tau)}, nondecreasing in
#' \eqn{\tau} wherever the projection of x lies within the range seen in
#' the data. For \code{type = "cdf"} and \code{"density"} each draw's
#' quantile function is taken on a fine grid of levels (the fit's own
#' probability grid, at least 401 points, with levels down to
#' \eqn{10^{-6}}{1e-6} and up to \eqn{1 - 10^{-6}}{1 - 1e-6} added in the
#' tails) and inverted: between grid levels it is linear, so \eqn{F(y | x)}
#' is linear there and \eqn{f(y | x) = 1 / (dQ/d\tau)} at \eqn{\tau = F(y |
#' x)} is the grid step over the step of the quantiles. Beyond the outermost
#' levels \eqn{F} is 0 or 1 and \eqn{f} is 0. The summaries are then taken
#' over the draws, so the credible bands are those of the whole function.
#' The estimate is the posterior median at each point, for all three types,
#' so that it lies within its central interval. \code{estimate = "mean"}
#' gives the posterior mean instead: for \eqn{F} and \eqn{f} that is the
#' posterior predictive distribution function and density (the distribution
#' of \code{\link{posterior_predict}}'s draws), which need not lie within
#' the interval: far in a tail, where most draws put no probability there,
#' the mean is positive while the interval is [0, 0].
#' Rows of \code{newdata} outside the range of the data get a warning: there
#' the quantile lines of a draw may cross, and each draw's quantiles are
#' sorted (rearranged) before they are inverted.
#'
#' \code{newdata} is checked against the terms of the fit as
#' \code{\link{predict.lm}} does: every covariate must be a column of it
#' (none is taken from the calling environment), each of the type it had in
#' the fit, and factors must not have levels the fit did not see. Variables
#' of the formula that the fit took from the formula's environment rather
#' than from its data, such as \code{k} in \code{I(x * k)} or \code{deg} in
#' \code{poly(x, deg)}, are not covariates: they are taken from there again,
#' as \code{predict.lm} does. Rows with
#' missing covariates give \code{NA} under \code{na.action = na.pass} (the
#' default) or \code{na.exclude}, and are dropped under \code{na.omit}.
#'
#' @param object a \code{"mirvo"} fit.
#' @param newdata a data frame with the covariates; by default the data of
#'   the fit.
#' @param type \code{"quantile"} for \eqn{Q(\tau | x)} at the levels
#'   \code{tau}, \code{"cdf"} for \eqn{F(y | x)} or \code{"density"} for
#'   \eqn{f(y | x)} at the response values \code{y}.
#' @param tau quantile levels, strictly inside (0, 1) (\code{type =
#'   "quantile"}).
#' @param y response values, finite (\code{type = "cdf"} and
#'   \code{"density"}).
#' @param interval \code{"none"} or \code{"credible"}.
#' @param level probability of the central credible interval.
#' @param na.action what to do with rows of \code{newdata} that have missing
#'   covariates.
#' @param estimate \code{"median"} or \code{"mean"}: the posterior summary
#'   given as \code{fit}.
#' @param ... unused (a warning names any argument given here).
#' @return \code{fit} is the posterior median (or mean) of \eqn{Q(\tau |
#'   x)}, \eqn{F(y | x)} or \eqn{f(y | x)}. Without \code{newdata}, rows that
#'   \code{na.action = na.exclude} dropped from the fit are \code{NA}. With
#'   \code{interval = "none"}: a vector (one \code{tau} or \code{y}) or a
#'   matrix with one row per row of \code{newdata} and one column per level
#'   or response value. With \code{interval = "credible"}: a matrix with
#'   columns \code{fit}, \code{lower} and \code{upper} (one \code{tau} or
#'   \code{y}) or an array rows x 3 x levels (or values).
#' @seealso \code{\link{plot.mirvo}} with \code{type = "quantile"},
#'   \code{"cdf"} or \code{"density"} draws these functions.
#' @examples
#' fit <- example_fit()
#' nd <- data.frame(speed = c(10, 20))
#' predict(fit, nd, tau = c(0.1, 0.5, 0.9))
#' predict(fit, data.frame(speed = 15), tau = 0.5, interval = "credible")
#' # the whole conditional distribution at speed 10 and 20
#' predict(fit, nd, type = "cdf", y = c(20, 40, 60))
#' predict(fit, nd, type = "density", y = 40, interval = "credible")
#' @export
predict.mirvo <- function(object, newdata, type = c("quantile", "cdf", "density"),
                          tau = 0.5, y = NULL, interval = c("none", "credible"),
                          level = 0.9, na.action = stats::na.pass,
                          estimate = c("median", "mean"), ...) {
  warn_unused(..., fun = "predict")
  type <- match_choice(type, "type")
  interval <- match_choice(interval, "interval")
  estimate <- match_choice(estimate, "estimate")
  level <- check_level(level)
  at <- if (type == "quantile") check_tau(tau) else check_response_values(y, type)
  own <- missing(newdata) || is.null(newdata)
  X <- new_design(object, if (!own) newdata, na.action)
  # the fit's own rows, with those its na.exclude dropped given back as NA
  if (own) attr(X, "na.action") <- object$na.action
  ok <- complete_rows(X)
  if (!own) warn_outside(object, X[ok, , drop = FALSE])
  Z <- cbind(rep(1, sum(ok)), X[ok, , drop = FALSE])
  res <- array(NA_real_, c(nrow(X), 3L, length(at)),
               dimnames = list(rownames(X), c("fit", "lower", "upper"),
                               if (type == "quantile") tau_label(at) else y_label(at)))
  if (nrow(Z)) {
    s <- if (type == "quantile") quantile_summary(object, Z, at, interval, level, estimate)
         else distribution_summary(object, Z, at, type, interval, level, estimate)
    res[ok, , ] <- s
  }
  res <- pad_rows(res, attr(X, "na.action"))
  if (interval == "none") {
    out <- res[, 1L, , drop = FALSE]
    dim(out) <- dim(out)[-2L]
    dimnames(out) <- dimnames(res)[-2L]
    if (length(at) == 1L) stats::setNames(out[, 1L], rownames(out)) else out
  } else if (length(at) == 1L) res[, , 1L, drop = FALSE][, , 1L] else res
}

check_response_values <- function(y, type) {
  if (is.null(y))
    stop(sprintf("type = \"%s\" needs 'y', the response values at which to evaluate it",
                 type), call. = FALSE)
  if (!is.numeric(y) || !length(y) || any(!is.finite(y)))
    stop("'y' must be a numeric vector of finite values", call. = FALSE)
  as.double(y)
}

y_label <- function(y) paste0("y=", level_text(y, 6L))

# Rows whose covariates are all present; infinite covariates are an error.
complete_rows <- function(X) {
  inf <- rowSums(is.infinite(X)) > 0
  if (any(inf))
    stop(sprintf("'newdata' has infinite covariate values in row(s) %s",
                 paste(utils::head(which(inf), 10L), collapse = ", ")), call. = FALSE)
  rowSums(is.na(X)) == 0
}

warn_outside <- function(object, X) {
  if (!nrow(X)) return(invisible())
  out <- outside_rows(object, X)
  if (any(out))
    warning(sprintf("%d row(s) of 'newdata' project outside the range of the data, where quantiles of different levels may cross: keep 'newdata' within the covariates of the fit, or read these rows as extrapolation",
                    sum(out)), call. = FALSE)
}

# Rows of X at which a draw's quantile lines may cross: outside the range
# of the data (of some shard's data, for a fit on shards).
outside_rows <- function(object, X) {
  if (inherits(object, "mirvo_shards"))
    return(Reduce(`|`, lapply(object$fits, function(f) outside_rows(f, X))))
  if (is_corner_model(object)) return(corner_outside(object, X))
  px <- project_rows(object, X)
  rowSums(abs(px) > 0.5 + 1e-8) > 0
}

#' @rdname mirvo_shards-methods
#' @export
predict.mirvo_shards <- function(object, newdata, type = c("quantile", "cdf", "density"),
                                 tau = 0.5, y = NULL, interval = c("none", "credible"),
                                 level = 0.9, na.action = stats::na.pass,
                                 estimate = c("median", "mean"), ...) {
  if (missing(newdata) || is.null(newdata))
    stop(paste0("'newdata' is needed: a fit on shards keeps its rows in the shards' fits ",
                "(predict(fit$fits[[s]]) gives those of shard s)"), call. = FALSE)
  predict.mirvo(object, newdata, type = type, tau = tau, y = y, interval = interval,
                level = level, na.action = na.action, estimate = estimate, ...)
}

# Rows dropped by na.exclude come back as NA rows.
pad_rows <- function(res, na) {
  if (!inherits(na, "exclude")) return(res)
  n <- nrow(res) + length(na)
  keep <- setdiff(seq_len(n), na)
  d <- dim(res)
  out <- array(NA_real_, c(n, d[-1L]))
  out[keep, , ] <- res
  rn <- character(n)
  rn[keep] <- if (is.null(rownames(res))) as.character(keep) else rownames(res)
  rn[na] <- names(na)
  dimnames(out) <- c(list(rn), dimnames(res)[-1L])
  out
}

# Posterior median (or mean) and central interval of Q(tau | z) for the rows
# of Z (intercept column first): a rows x 3 x length(tau) array.
quantile_summary <- function(object, Z, tau, interval, level, estimate = "median") {
  b <- coef_draws(object, tau)
  a <- (1 - level) / 2
  out <- array(NA_real_, c(nrow(Z), 3L, length(tau)))
  for (i in seq_along(tau)) {
    Q <- Z %*% t(matrix(b[, , i], dim(b)[1L], dim(b)[2L]))
    if (!all(is.finite(Q)))
      stop("'newdata' has covariate values so large that the quantiles overflow", call. = FALSE)
    out[, , i] <- if (interval == "none")
      cbind(apply(Q, 1L, stats::median), NA, NA)
    else t(apply(Q, 1L, stats::quantile, probs = c(0.5, a, 1 - a), names = FALSE))
    if (estimate == "mean") out[, 1L, i] <- rowMeans(Q)
  }
  out
}

# Posterior median (or mean) and central interval of F(y | z) or f(y | z)
# for the rows of Z: a rows x 3 x length(y) array.
distribution_summary <- function(object, Z, y, type, interval, level, estimate = "median") {
  a <- (1 - level) / 2
  fn <- conditional_draws(object, Z, y, type)
  out <- array(NA_real_, c(nrow(Z), 3L, length(y)))
  for (r in seq_len(nrow(Z))) {
    v <- fn[[r]]
    out[r, , ] <- if (interval == "none") rbind(apply(v, 1L, stats::median), NA, NA)
                  else apply(v, 1L, stats::quantile, probs = c(0.5, a, 1 - a), names = FALSE)
    if (estimate == "mean") out[r, 1L, ] <- rowMeans(v)
  }
  out
}

# Levels on which each draw's quantile function is inverted: the fit's own
# probability grid (at least 401 points, at most 1001), with the tails
# extended towards 0 and 1.
tau_grid <- function(object) {
  n <- min(max(object$ngrid, 401L), 1001L)
  inner <- seq_len(n - 2L) / (n - 1L)
  tails <- c(1e-6, 1e-5, 1e-4, 1e-3)
  tails <- tails[tails < inner[1L] * 0.99]
  c(tails, inner, rev(1 - tails))
}

# Draws of F(y | z) ("cdf") or f(y | z) ("density") for each row z of Z:
# a list with one length(y) x ndraw matrix per row.
conditional_draws <- function(object, Z, y, type) {
  tg <- tau_grid(object)
  b <- coef_draws(object, tg)
  ndraw <- dim(b)[1L]
  ng <- length(tg)
  # draws x (levels * coefficients), so that one product gives Q on the grid
  B <- matrix(aperm(b, c(1L, 3L, 2L)), ndraw * ng, dim(b)[2L])
  dtau <- diff(tg)
  lapply(seq_len(nrow(Z)), function(r) {
    Q <- matrix(B %*% Z[r, ], ndraw, ng)
    if (any(Q[, -1L] < Q[, -ng])) Q <- t(apply(Q, 1L, sort))
    out <- matrix(0, length(y), ndraw)
    for (d in seq_len(ndraw)) {
      q <- Q[d, ]
      k <- findInterval(y, q)
      inside <- k > 0L & k < ng
      ki <- k[inside]
      dens <- dtau[ki] / (q[ki + 1L] - q[ki])
      if (type == "density") {
        out[inside, d] <- dens
      } else {
        out[inside, d] <- tg[ki] + (y[inside] - q[ki]) * dens
        out[k == ng, d] <- 1
      }
    }
    out
  })
}

# Design matrix (without intercept) of new data, on the user's scale, with
# the checks of predict.lm: every covariate present in newdata, of the type
# it had in the fit, factor levels known. Rows with missing values stay (as
# NA rows) under na.pass; the model frame's na.action is kept as an
# attribute.
new_design <- function(object, newdata, na.action = stats::na.pass) {
  if (is.null(newdata)) return(fit_design(object))
  if (is.matrix(newdata)) newdata <- as.data.frame(newdata)
  if (!is.list(newdata))
    stop("'newdata' must be a data frame", call. = FALSE)
  tt <- stats::delete.response(object$terms)
  need <- setdiff(all.vars(tt), object$constants)
  miss <- setdiff(need, names(newdata))
  if (length(miss))
    stop(sprintf("'newdata' lacks the covariate(s) %s used by the fit",
                 paste0("'", miss, "'", collapse = ", ")), call. = FALSE)
  for (nm in intersect(names(object$xlevels), names(newdata))) {
    v <- newdata[[nm]]
    if (!is.factor(v) && !is.character(v)) next
    new <- setdiff(unique(as.character(v[!is.na(v)])), object$xlevels[[nm]])
    if (length(new))
      stop(sprintf("factor '%s' has level(s) %s that the fit did not see (its levels: %s)",
                   nm, paste0("'", new, "'", collapse = ", "),
                   paste(object$xlevels[[nm]], collapse = ", ")), call. = FALSE)
  }
  mf <- stats::model.frame(tt, newdata, na.action = na.action, xlev = object$xlevels)
  cl <- attr(tt, "dataClasses")
  if (!is.null(cl)) stats::.checkMFClasses(cl, mf)
  X <- stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
  X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  attr(X, "na.action") <- attr(mf, "na.action")
  X
}

# Rescaled projections of the rows of X in every draw: an nrow(X) x ndraw
# matrix, within [-0.5, 0.5] over the range seen in the data.
project_rows <- function(object, X) {
  sc <- object$scaling
  Xs <- (X - rep(sc$x_center, each = nrow(X))) / rep(sc$x_scale, each = nrow(X))
  do.call(cbind, lapply(object$draws, function(d) {
    raw <- Xs %*% d$proj
    (raw - rep(d$px["centre", ], each = nrow(X))) / rep(d$px["width", ], each = nrow(X))
  }))
}
