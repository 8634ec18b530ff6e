# Draws added to a fit: the chains' first runs, and more sweeps that continue
# them from where they stopped, with their adapted proposals fixed.

# Adds the kept draws of one run of every chain (the output of run_chains) to
# a fit: draws, the acceptance rates and the state each chain continues
# from.  Their quantile curves are not kept in the fit (see fit_curves).
add_draws <- function(fit, draws) {
  base <- fit$base
  keep <- if (is_corner_model(fit)) c("b2", "omega", "theta", "loglik", "logpost", "q",
                                   if (has_tail_weights(base)) "lam")
          else c("b2", "xi", "proj", "px", "theta", "loglik", "logpost",
                 if (has_tail_weights(base)) "lam")
  new <- lapply(draws, function(d) d[keep])
  if (length(fit$draws)) {
    new <- Map(function(old, add) {
      for (nm in names(old)) old[[nm]] <- if (is.matrix(old[[nm]])) cbind(old[[nm]], add[[nm]])
                                        else c(old[[nm]], add[[nm]])
      old
    }, fit$draws, new)
  }
  fit$draws <- new
  acc <- do.call(rbind, lapply(draws, `[[`, "acpt"))
  rownames(acc) <- paste0("chain", seq_along(draws))
  made <- if (is_corner_model(fit)) colnames(acc) else moves_made(fit$settings$plan, ncol(fit$x))
  fit$acceptance <- acc[, colnames(acc) %in% made, drop = FALSE]
  fit$tune <- do.call(rbind, lapply(draws, function(d) unlist(d$tune)))
  fit$resume <- lapply(draws, function(d) d[c("state", "tune", "block")])
  fit$settings$ndraw <- ncol(fit$draws[[1L]]$theta)
  fit
}

# The quantile curves of each chain's draws: list(p, q0, q1), the grid's
# levels and a column of each curve for every draw.  They follow from the
# draws (b2, xi), so a fit does not keep them: they are computed when first
# wanted and kept for the most recent chains in this session.
fit_curves <- function(fit) {
  lapply(fit$draws, function(d) chain_curves(d$b2, d$xi, fit$nodes, fit$ngrid))
}

curve_cache <- new.env(parent = emptyenv())
curve_cache_size <- 4L

chain_curves <- function(b2, xi, nodes, ngrid) {
  key <- list(b2 = b2, xi = xi, p = nodes$p, a = nodes$a, ngrid = ngrid)
  for (e in curve_cache$entries) if (identical(e$key, key)) return(e$curves)
  cv <- unclass(quantile_curves(b2, xi, nodes$p, nodes$a, ngrid))
  curve_cache$entries <- c(list(list(key = key, curves = cv)),
                           utils::head(curve_cache$entries, curve_cache_size - 1L))
  cv
}

# Row names of the responses a fit used: kept once, as NULL for the
# numbers 1, 2, ..., as integers where they are numbers, else as given.
compact_row_names <- function(nm) {
  if (is.null(nm)) return(NULL)
  int <- suppressWarnings(as.integer(nm))
  if (anyNA(int) || !identical(as.character(int), nm)) return(nm)
  if (identical(int, seq_along(int))) NULL else int
}

# The row names of the responses of a fit, as characters.
response_names <- function(fit) {
  rn <- fit$row_names
  if (is.null(rn)) as.character(seq_along(fit$y)) else as.character(rn)
}

# The covariates of the responses a fit used (user's scale, no intercept),
# with their row names.
fit_design <- function(fit) {
  X <- fit$x
  rownames(X) <- response_names(fit)
  X
}

# The data of a fit as the chains read it (chain_data()), rebuilt from what
# the fit keeps by the construction of mirvo_data(), with the order of the
# responses in it (`order`).  The fit's scaling standardises with the same
# bits as column_scaling()'s and response_scaling()'s.
internal_data <- function(fit) {
  sc <- fit$scaling
  plain <- function(center, scale) list(m = 1, c = center, s = scale)
  sy <- plain(sc$y_center, sc$y_scale)
  cs <- fit$censoring
  g <- grouped_data(fit$x, standardise(fit$y, sy), fit$group,
                    tabulate(fit$group, fit$nobs_distinct), Map(plain, sc$x_center, sc$x_scale),
                    cs$kind, if (!is.null(cs)) standardise(cs$upper, sy), fit$weights)
  c(chain_data(g), list(order = g$order))
}

#' Extend a mirvo fit with more sweeps
#'
#' Runs every chain of a fit further, from where it stopped and with the
#' proposal scales (and block covariance) it adapted during its burn-in,
#' and adds the new kept draws to the fit. The result is a fit as if the
#' chains had run longer; the same seed and the same extensions give the
#' same draws however the chains run.
#'
#' @param fit a \code{"mirvo"} fit.
#' @param nsweep number of further sweeps of each chain (kept every
#'   \code{thin}-th, as in the fit).
#' @param cores,future how to run the chains, as in \code{\link{mirvo}}.
#' @param progress show a progress bar.
#' @return The fit with the new draws.
#' @examples
#' fit <- example_fit()
#' more <- extend_fit(fit, nsweep = 500)
#' c(fit$settings$ndraw, more$settings$ndraw)
#' @export
extend_fit <- function(fit, nsweep = fit$settings$nsweep - fit$settings$burn,
                       cores = fit$settings$cores, future = fit$settings$future,
                       progress = interactive()) {
  extend_chains(fit, nsweep, cores, future, progress)
}

# extend_fit(), whose chains stop with a "mirvo_time_limit" error when the
# clock (as.numeric(Sys.time())) passes `deadline`.
extend_chains <- function(fit, nsweep, cores, future, progress, deadline = NULL) {
  if (!inherits(fit, "mirvo")) stop("'fit' must be a \"mirvo\" fit", call. = FALSE)
  st <- fit$settings
  nsweep <- check_count(nsweep, "nsweep", st$thin)
  nsweep <- as.integer(st$thin * (nsweep %/% st$thin))
  cores <- check_count(cores, "cores", 1)
  check_flag(future, "future")
  check_flag(progress, "progress")
  d <- internal_data(fit)
  round <- st$rounds + 1L
  rng <- save_rng()
  on.exit(restore_rng(rng), add = TRUE)
  set.seed(fit$seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  seeds <- matrix(sample.int(.Machine$integer.max, st$chains * round), st$chains)[, round]
  setup <- list(x = d$x, y = d$y, nrep = d$nrep, pnodes = fit$nodes$p, anodes = fit$nodes$a,
                ngrid = fit$ngrid, hpar = fit$hpar, nsweep = nsweep, burn = 0L,
                thin = st$thin, adapt = FALSE, do_rho = st$do_rho, seeds = seeds,
                verbose = FALSE, progress = progress, nchain = st$chains,
                base = fit$base, plan = st$plan, resume = fit$resume,
                deadline = deadline, reference = st$reference)
  if (is_corner_model(fit)) setup$corners <- corner_setup(fit$rank$design, d$x, st$plan)
  draws <- run_chains(setup, st$chains, cores, future)
  fit <- add_draws(fit, draws)
  fit$settings$nsweep <- st$nsweep + nsweep
  fit$settings$rounds <- round
  fit
}

# Extends a fit until every coefficient at the levels 0.05, 0.10, ..., 0.95
# has R-hat <= 1.01 and bulk ESS >= 400, or its chains have run
# `max_sweeps` sweeps, or `time_limit` seconds from now have passed.
#
# The size of each extension follows from the draws alone (from the
# smallest bulk ESS, cut at `max_sweeps`), so the fit passes through sweep
# counts fixed by the seed and the first run, whatever the machine's speed:
# the time limit only decides where along them it stops.  An extension is
# not started when it would take longer than the time left at `per_sweep`
# seconds a sweep (measured on the sweeps so far), and one that runs into
# the limit is stopped by its chains within a progress report's interval
# and dropped.  A fit stopped by the clock at N sweeps is then the fit that
# `max_sweeps = N` gives.
extend_until_converged <- function(fit, time_limit, progress, per_sweep = NA_real_,
                                   max_sweeps = Inf) {
  t0 <- proc.time()[["elapsed"]]
  deadline <- if (is.finite(time_limit)) as.numeric(Sys.time()) + time_limit
  st <- fit$settings
  repeat {
    more <- next_extension(fit, max_sweeps)
    if (more <= 0L) break
    elapsed <- proc.time()[["elapsed"]] - t0
    if (elapsed >= time_limit) break
    if (!is.na(per_sweep) && elapsed + per_sweep * more > time_limit) break
    t1 <- proc.time()[["elapsed"]]
    longer <- tryCatch(extend_chains(fit, more, st$cores, st$future, progress, deadline),
                       mirvo_time_limit = function(e) NULL)
    if (is.null(longer)) break
    fit <- longer
    per_sweep <- (proc.time()[["elapsed"]] - t1) / more
  }
  fit
}

# The sweeps of the next extension of until = "converged": 0 when the
# diagnostics pass or the chains have run `max_sweeps` sweeps, else
# extension_growth() times the kept sweeps so far, in whole multiples of
# the thinning, cut so that the chains stop at `max_sweeps`.
next_extension <- function(fit, max_sweeps) {
  st <- fit$settings
  tab <- convergence_table(coef_array(fit, seq(0.05, 0.95, by = 0.05)))
  if (is.null(convergence_advice(tab, st))) return(0L)
  worst <- suppressWarnings(min(tab[, "ESS_bulk"], na.rm = TRUE))
  grow <- extension_growth(worst, isTRUE(st$large_data))
  kept <- st$nsweep - st$burn
  more <- max(st$thin, ceiling(grow * kept))
  more <- min(more, max_sweeps - st$nsweep)
  as.integer(st$thin * (more %/% st$thin))
}

# An extension's size as a share of the kept sweeps: enough for 400
# effective draws if the smallest bulk ESS `worst` grows in proportion,
# at most 4 and at least 0.5, or 0.25 for a fit of the large-data plan.
# Each extension restarts the chains and tests the draws; beside the
# sweeps of a large fit (half a second each at 10^6 responses) that costs
# little, so its checkpoints may lie closer: a first run just short of 400
# then costs a quarter of its kept sweeps more, not half.
extension_growth <- function(worst, large = FALSE) {
  if (!is.finite(worst) || worst <= 0) return(1)
  min(max(ess_limit / worst - 1, if (large) 0.25 else 0.5), 4)
}
