# Fits on shards of the rows, combined draw by draw (consensus Monte
# Carlo): data too large for one node, or fits that need more cores than
# one node has, are split at random into shards that are fitted
# independently, on as many nodes, and their coefficient functions are
# averaged with weights.

#' Joint quantile regression on shards of the data
#'
#' Splits the rows of \code{data} at random into \code{shards} shards of
#' near-equal size, fits each with \code{\link{mirvo}} (with the same
#' settings), and combines the shards' posterior draws of the coefficient
#' functions into draws of one posterior: consensus Monte Carlo (Scott et
#' al., 2016). The shards are independent fits, so they can run on as many
#' nodes: with \code{future = TRUE} each shard is a future of the current
#' \code{future::plan()} (under \pkg{future.batchtools}, a job of the
#' scheduler; see \code{\link{mirvo_cluster}}), and a node holds only its
#' shard's rows while it fits.
#'
#' \strong{The combination.} Draw i of chain k of the combined fit is, at
#' every level \eqn{\tau},
#' \deqn{\beta^{(i)}(\tau) = \sum_s w_s \beta_s^{(i)}(\tau),}
#' the intercept and slopes on the user's scale, where
#' \eqn{\beta_s^{(i)}} is draw i of chain k of shard s and the weight
#' \eqn{w_s = n_s / n} is the shard's share of the responses (of the sum of
#' the \code{weights}, when they are given). Each combined conditional
#' quantile function \eqn{Q(\tau | x) = \sum_s w_s Q_s(\tau | x)} is then an
#' average of nondecreasing functions of \eqn{\tau}: quantiles of different
#' levels do not cross wherever no shard's quantiles cross, that is at
#' every x whose projection lies within the range of the data in every
#' shard (which, for shards drawn at random from the same data, is nearly
#' the range of the data). When the shards' posteriors are near Gaussian
#' with covariances \eqn{S V} (S shards of equal size), the average of S
#' independent draws has covariance \eqn{V} and the mean of the shards'
#' means, which approximates the posterior of the whole data; the
#' approximation improves as the shards grow, and is poor for shards of a
#' few hundred responses or for coefficient functions whose posterior is
#' far from Gaussian (levels near 0 or 1 with few responses in the tail).
#' Each shard's fit uses the whole prior, so the combined fit has, in
#' effect, the prior raised to the power S: with the package's weak priors
#' this is negligible at the sizes at which shards pay (tens of thousands
#' of responses a shard). Only the coefficient functions are combined: the
#' shards' other parameters (scales, bandwidths, node values, projection)
#' are not averaged, and \code{\link{log_lik}}, \code{posterior_predict}
#' and the raw parameters are not defined for the combination; each shard's
#' own fit is in \code{fits}.
#'
#' \strong{Draws.} The shards are fitted with the same settings and so
#' have the same number of chains. With a fixed length (\code{nsweep} given
#' or \code{until = "sweeps"}) they have the same number of kept draws; with
#' \code{until = "converged"} (the default) a shard may run longer than
#' another, and each chain of a shard with more draws keeps the given number
#' of draws spread evenly over its chain (the draws
#' \code{round(seq(1, K, length.out = m))} of its K, for the m of the
#' shortest shard). The draws depend on \code{seed} alone: the split of the
#' rows and the seed of each shard's fit are drawn from it, so the result is
#' the same bits whether the shards run one after the other or as futures,
#' on however many workers.
#'
#' \strong{Cores.} With \code{future = FALSE} the shards are fitted one
#' after the other in this session, each running its chains as
#' \code{mirvo()} does. With \code{future = TRUE}, unless \code{cores} is
#' given in \code{...}, a shard runs its chains on the cores of its worker
#' as \code{parallelly::availableCores()} reports them there (one in a
#' \code{multisession} worker; the cores of its job under a scheduler), and
#' so does its likelihood's threads.
#'
#' @param formula a model formula, as in \code{\link{mirvo}}.
#' @param data a data frame with the variables of the model; its rows are
#'   split into the shards.
#' @param shards the number of shards, an integer of at least 2 with at
#'   least 100 rows of \code{data} in each shard.
#' @param ... further arguments of \code{\link{mirvo}} (such as
#'   \code{nsweep}, \code{chains}, \code{cores}, \code{base} or
#'   \code{weights}), named, and the same for every shard; \code{subset} and
#'   \code{weights} are evaluated in each shard's rows.
#' @param seed a single integer; \code{NULL} draws one from the current
#'   random-number stream.
#' @param future fit the shards as futures of the current
#'   \code{future::plan()} (this needs the \pkg{future.apply} package); by
#'   default one after the other.
#' @return An object of class \code{"mirvo_shards"} with the methods
#'   \code{print}, \code{summary}, \code{coef}, \code{predict}, \code{plot}
#'   and \code{posterior::as_draws} (see \code{\link{mirvo_shards-methods}}).
#'   Its components include \code{call}, \code{fits} (the shards' own
#'   \code{"mirvo"} fits), \code{shard} (the shard of each row of
#'   \code{data}), \code{sizes} (the responses of each shard's fit),
#'   \code{weights} (the \eqn{w_s}), \code{kept} (the draws of each
#'   shard's chains that enter the combination), \code{chains},
#'   \code{ndraw} (combined draws per chain) and \code{seed}.
#' @references Scott, S. L., Blocker, A. W., Bonassi, F. V., Chipman, H.
#'   A., George, E. I. and McCulloch, R. E. (2016). Bayes and big data: the
#'   consensus Monte Carlo algorithm. \emph{International Journal of
#'   Management Science and Engineering Management} 11(2), 78--88.
#' @seealso \code{\link{mirvo_cluster}} for chains (rather than shards) as
#'   jobs of a cluster.
#' @examples
#' set.seed(1)
#' d <- data.frame(x = runif(400))
#' d$y <- 1 + 2 * d$x + (0.5 + d$x) * rnorm(400)
#' fit <- mirvo_shards(y ~ x, data = d, shards = 2, nsweep = 2000, seed = 1)
#' fit
#' coef(fit, tau = c(0.1, 0.5, 0.9))
#' predict(fit, data.frame(x = c(0.2, 0.8)), tau = 0.9, interval = "credible")
#' @export
mirvo_shards <- function(formula, data, shards, ..., seed = NULL, future = FALSE) {
  cl <- match.call()
  if (missing(formula) || !inherits(formula, "formula"))
    stop("'formula' must be a model formula, response ~ covariates", call. = FALSE)
  if (missing(data) || !is.data.frame(data))
    stop("'data' must be a data frame: its rows are split into the shards", call. = FALSE)
  if (missing(shards))
    stop("'shards', the number of shards, is needed", call. = FALSE)
  shards <- check_count(shards, "shards", 2)
  if (nrow(data) < shards * min_shard_rows)
    stop(sprintf(paste0("'shards' = %d leaves fewer than %d rows of 'data' (%d) in a shard: ",
                        "use at most %d shards, or fit the data with mirvo()"),
                 shards, min_shard_rows, nrow(data), nrow(data) %/% min_shard_rows),
         call. = FALSE)
  if (!is.null(seed)) seed <- check_count(seed, "seed", 0)
  check_flag(future, "future")
  if (future && !requireNamespace("future.apply", quietly = TRUE))
    stop("'future = TRUE' needs the 'future.apply' package", call. = FALSE)
  args <- shard_arguments(match.call(expand.dots = FALSE)$`...`, parent.frame())

  # the split and the shards' seeds come from the seed alone
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  rng <- save_rng()
  on.exit(restore_rng(rng), add = TRUE)
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  shard <- integer(nrow(data))
  shard[sample.int(nrow(data))] <- rep_len(seq_len(shards), nrow(data))
  seeds <- sample.int(.Machine$integer.max, shards)

  job <- list(formula = formula, args = args, seeds = seeds,
              lib = dirname(getNamespaceInfo("mirvo", "path")),
              version = as.character(getNamespaceVersion("mirvo")), worker = future)
  # each future carries its own shard's rows only
  parts <- lapply(seq_len(shards), function(s)
    list(s = s, data = data[shard == s, , drop = FALSE]))
  fits <- if (future) {
    strategy <- future::plan()
    job$job_threads <- own_process(strategy) || inherits(strategy, "multisession")
    future.apply::future_lapply(parts, namespace_launcher("worker_shard"), job = job,
                                future.seed = TRUE, future.chunk.size = 1L)
  } else lapply(parts, fit_shard, job = job)
  rm(parts)
  combine_shards(fits, cl, shard, seed)
}

# The fewest rows of the data a shard may have.
min_shard_rows <- 100L

# The arguments of mirvo() given in `...`: named, known, not those that
# mirvo_shards() sets; evaluated here, but for those evaluated in the
# data (subset, weights), which stay expressions.
shard_arguments <- function(dots, env) {
  if (!length(dots)) return(list())
  nm <- names(dots)
  if (is.null(nm) || any(!nzchar(nm)))
    stop("the arguments of mirvo() in '...' must be named", call. = FALSE)
  known <- setdiff(names(formals(mirvo)), c("formula", "data", "seed", "future"))
  bad <- setdiff(nm, known)
  if (length(bad))
    stop(sprintf("'...' has %s, which mirvo_shards() sets itself or mirvo() does not take (%s)",
                 quote_names(bad), paste(known, collapse = ", ")), call. = FALSE)
  lazy <- c("subset", "weights")
  for (k in setdiff(nm, lazy)) dots[k] <- list(eval(dots[[k]], env))
  dots
}

# Shard s fitted as a user calls mirvo(): the call names the shard's rows
# `shard_data`, so that the fit's call stays short.
fit_shard <- function(part, job) {
  s <- part$s
  shard_data <- part$data
  rm(part)
  formula <- job$formula
  args <- job$args
  if (isTRUE(job$worker)) {
    # a shard on a worker uses the cores of its job
    if (isTRUE(job$job_threads)) mirvo_threads(job_cores())
    if (is.null(args$cores)) args$cores <- min(job_cores(), args$chains %||% 2L)
  }
  values <- stats::setNames(!names(args) %in% c("subset", "weights"), names(args))
  env <- list2env(c(list(formula = formula, shard_data = shard_data), args[values]),
                  parent = environment(formula) %||% globalenv())
  call <- as.call(c(list(quote(mirvo), formula = quote(formula), data = quote(shard_data)),
                    sapply(names(args), function(k) if (values[[k]]) as.name(k) else args[[k]],
                           simplify = FALSE),
                    list(seed = job$seeds[s], future = FALSE)))
  call[[1L]] <- mirvo
  fit <- tryCatch(eval(call, env), error = function(e)
    stop(sprintf("shard %d of %d: %s", s, length(job$seeds), conditionMessage(e)),
         call. = FALSE))
  fit$call[[1L]] <- quote(mirvo)
  fit
}

# Shard s on a worker, with the mirvo of the calling session.
worker_shard <- function(part, job) {
  check_worker_version(job)
  fit_shard(part, job)
}

# The shards' fits as one: the weights, the draws of each shard that enter
# the combination, and what the methods read.
combine_shards <- function(fits, call, shard, seed) {
  first <- fits[[1L]]
  for (s in seq_along(fits)[-1L]) {
    if (!identical(colnames(fits[[s]]$x), colnames(first$x)))
      stop(sprintf(paste0("shard %d has the covariates %s, shard 1 %s: a factor level ",
                          "missing from a shard? Fit with fewer shards"),
                   s, paste(colnames(fits[[s]]$x), collapse = ", "),
                   paste(colnames(first$x), collapse = ", ")), call. = FALSE)
  }
  sizes <- vapply(fits, function(f) length(f$y), integer(1))
  mass <- vapply(fits, function(f) if (is.null(f$weights)) length(f$y) else sum(f$weights),
                 numeric(1))
  ndraw <- vapply(fits, function(f) f$settings$ndraw, integer(1))
  m <- min(ndraw)
  kept <- lapply(ndraw, function(K) if (K == m) seq_len(m)
                 else as.integer(round(seq(1, K, length.out = m))))
  structure(list(
    call = call, formula = first$formula, terms = first$terms, xlevels = first$xlevels,
    contrasts = first$contrasts, constants = first$constants,
    x = first$x[0L, , drop = FALSE], ngrid = max(vapply(fits, `[[`, 0, "ngrid")),
    fits = fits, shard = shard, sizes = sizes, weights = mass / sum(mass), kept = kept,
    chains = length(first$draws), ndraw = m, seed = seed,
    settings = list(nsweep = max(vapply(fits, function(f) f$settings$nsweep, 0)),
                    chains = length(first$draws), ndraw = m)),
    class = "mirvo_shards")
}

# The combined draws of the coefficient functions at tau: the array of
# coef_draws(), each chain's draws the weighted sums of the shards' kept
# draws of that chain, the shards added in their order.
#' @exportS3Method coef_draws mirvo_shards
coef_draws.mirvo_shards <- function(object, tau, chains = seq_len(object$chains), ...) {
  m <- object$ndraw
  out <- NULL
  for (s in seq_along(object$fits)) {
    fit <- object$fits[[s]]
    b <- coef_draws(fit, tau, chains)
    K <- fit$settings$ndraw
    rows <- unlist(lapply(seq_along(chains) - 1L, function(k) k * K + object$kept[[s]]))
    part <- object$weights[s] * b[rows, , , drop = FALSE]
    out <- if (is.null(out)) part else out + part
  }
  attr(out, "chain") <- rep(chains, each = m)
  out
}

# The diagnostics of every shard's own chains at the levels tau, one
# table, rows named like "shard 2: x[tau=0.9]".
shard_convergence <- function(object, tau) {
  tabs <- lapply(seq_along(object$fits), function(s) {
    dg <- convergence_table(coef_array(object$fits[[s]], tau))
    rownames(dg) <- paste0("shard ", s, ": ", rownames(dg))
    dg
  })
  do.call(rbind, tabs)
}

# A row per shard: its responses, weight, kept draws a chain and the worst
# of its diagnostics in `dg` (shard_convergence()).
shard_table <- function(object, dg) {
  S <- length(object$fits)
  of <- rep(seq_len(S), each = nrow(dg) / S)
  pick <- function(col, f) vapply(seq_len(S), function(s) worst(dg[of == s, col], f), 0)
  data.frame(responses = object$sizes, weight = object$weights,
             draws = vapply(object$fits, function(f) f$settings$ndraw, integer(1)),
             Rhat = pick("Rhat", max), ESS_bulk = pick("ESS_bulk", min),
             ESS_tail = pick("ESS_tail", min),
             row.names = paste("shard", seq_len(S)))
}

#' Methods for a fit on shards
#'
#' The methods of a \code{"mirvo_shards"} fit (\code{\link{mirvo_shards}})
#' read the combined draws of the coefficient functions, as those of a
#' \code{"mirvo"} fit read its draws (see \code{\link{print.mirvo}},
#' \code{\link{summary.mirvo}}, \code{\link{coef.mirvo}},
#' \code{\link{predict.mirvo}}, \code{\link{plot.mirvo}} and
#' \code{\link{as_draws.mirvo}}).
#'
#' \code{print} shows the posterior medians of the combined coefficient
#' functions and the worst of the shards' own convergence diagnostics, and
#' warns when a shard's chains have not converged at the levels shown.
#' \code{summary} gives, per level, the medians and central credible
#' intervals of the combined draws with their R-hat and ESS (each combined
#' chain is the weighted sum of the shards' chains of the same number), and
#' a table of the shards: responses, weight, kept draws a chain and the
#' worst of their own diagnostics. \code{coef} gives posterior medians.
#' \code{predict} gives the conditional quantiles, distribution functions
#' or densities at the rows of \code{newdata} (which is needed) from the
#' combined quantile functions; it warns about rows outside the range of
#' some shard's data. \code{plot} draws the coefficient functions or the
#' conditional distributions (without least squares). The
#' \pkg{posterior} methods give the combined draws of the coefficient
#' functions (there are no raw parameters of a combination).
#'
#' @param object,x a \code{"mirvo_shards"} fit, or (\code{print.summary})
#'   its summary.
#' @param tau quantile levels, strictly inside (0, 1); for \code{plot}, as
#'   in \code{\link{plot.mirvo}}.
#' @param digits number of significant digits.
#' @param level probability of the central credible intervals.
#' @param newdata a data frame with the covariates (\code{predict}; and
#'   \code{plot} with \code{type = "quantile"}, \code{"cdf"} or
#'   \code{"density"}).
#' @param type for \code{predict}, \code{"quantile"}, \code{"cdf"} or
#'   \code{"density"}, as in \code{\link{predict.mirvo}}; for \code{plot},
#'   also \code{"coef"} (the default).
#' @param y response values (\code{type = "cdf"} and \code{"density"}).
#' @param interval \code{"none"} or \code{"credible"}.
#' @param na.action what to do with rows of \code{newdata} that have
#'   missing covariates.
#' @param estimate \code{"median"} or \code{"mean"}.
#' @param which,mfrow,ylim,col,legend as in \code{\link{plot.mirvo}}.
#' @param ... unused (a warning names any argument given here); for
#'   \code{plot}, graphical parameters.
#' @return \code{print}: \code{x}, invisibly. \code{summary}: an object of
#'   class \code{"summary.mirvo_shards"} with \code{coefficients} (one
#'   matrix per level, as in \code{\link{summary.mirvo}}), \code{tau},
#'   \code{level}, \code{diagnostics}, \code{shards} (the table of the
#'   shards) and \code{advice}. \code{coef}, \code{predict}: as for a
#'   \code{"mirvo"} fit. The \pkg{posterior} methods: a \code{draws_array},
#'   \code{draws_matrix} or \code{draws_df} object.
#' @examples
#' set.seed(1)
#' d <- data.frame(x = runif(400))
#' d$y <- 1 + 2 * d$x + (0.5 + d$x) * rnorm(400)
#' fit <- mirvo_shards(y ~ x, data = d, shards = 2, nsweep = 2000, seed = 1)
#' summary(fit, tau = c(0.25, 0.75))
#' predict(fit, data.frame(x = 0.5), type = "cdf", y = c(1, 2, 3))
#' plot(fit)
#' if (requireNamespace("posterior", quietly = TRUE))
#'   posterior::summarise_draws(posterior::as_draws_df(fit, tau = 0.5))
#' @name mirvo_shards-methods
NULL
