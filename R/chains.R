# Running the chains: each chain is one compiled call that runs its burn-in
# (adapting the proposal scales), then its kept sweeps.  Chains run one
# after the other, in forked processes, in fresh processes that share the
# cores out as threads of the likelihood, or as futures; the result depends
# on the seed alone.

run_chains <- function(setup, chains, cores, future) {
  ids <- seq_len(chains)
  if (future) {
    # One future per chain (R/cluster.R).
    return(run_chains_future(setup, ids))
  }
  layout <- chain_layout(chains, cores, length(setup$y), mirvo_threads())
  switch(layout$mode,
         sequential = {
           setup$mode <- "sequential"
           lapply(ids, run_chain, setup = setup)
         },
         forked = run_chains_forked(setup, ids, layout$workers),
         processes = run_chains_processes(setup, ids, layout$workers, layout$threads))
}

# How `chains` chains run on `cores` processes at most, for `n` responses,
# with `threads` threads of the likelihood in this session: one after the
# other here on all the threads; or in parallel, each process with its
# share of the threads.  Forked processes run on one thread (OpenMP's
# threads do not survive a fork), so where a share of two threads or more
# pays (threads start at 20,000 responses, see mirvo_threads()) the chains
# run in fresh processes instead, which cost a second or so to start.
chain_layout <- function(chains, cores, n, threads) {
  workers <- min(cores, chains)
  if (workers <= 1L || .Platform$OS.type == "windows")
    return(list(mode = "sequential", workers = 1L, threads = threads))
  share <- max(1L, threads %/% workers)
  if (share >= 2L && n >= 2 * threads_min_work)
    return(list(mode = "processes", workers = workers, threads = share))
  list(mode = "forked", workers = workers, threads = 1L)
}

# Responses each thread of the likelihood must have.
threads_min_work <- 10000

run_chains_forked <- function(setup, ids, workers) {
  setup$mode <- "forked"
  # a chain stops when this session is gone (its process was adopted)
  setup$caller <- list(pid = Sys.getpid(), parent = TRUE)
  # a failed chain is reported below, as an error
  res <- withCallingHandlers(
    parallel::mclapply(ids, run_chain, setup = setup, mc.cores = workers,
                       mc.preschedule = FALSE, mc.set.seed = FALSE),
    warning = function(w)
      if (grepl("resulted in an error", conditionMessage(w), fixed = TRUE))
        invokeRestart("muffleWarning"))
  failed <- vapply(res, function(r) inherits(r, "try-error") || is.null(r), logical(1))
  if (any(failed)) {
    msg <- res[failed][[1L]]
    cond <- if (inherits(msg, "try-error")) attr(msg, "condition")
    if (inherits(cond, "mirvo_time_limit")) stop(cond)
    stop(sprintf("chain %d failed: %s", which(failed)[1L],
                 if (is.null(cond)) "no result (the process was killed?)"
                 else conditionMessage(cond)), call. = FALSE)
  }
  res
}

# The chains in `workers` fresh R processes on this machine, each running
# the likelihood on up to `threads` threads (the default rule of
# mirvo_threads() within that number).  The processes end with the call.
run_chains_processes <- function(setup, ids, workers, threads) {
  setup$mode <- "processes"
  # the processes' OpenMP reads its thread limit when it starts
  old <- Sys.getenv("OMP_THREAD_LIMIT", unset = NA)
  Sys.setenv(OMP_THREAD_LIMIT = as.character(threads))
  cl <- tryCatch(
    parallel::makePSOCKcluster(workers, outfile = if (setup$progress || setup$verbose) ""
                                                  else nullfile()),
    finally = if (is.na(old)) Sys.unsetenv("OMP_THREAD_LIMIT")
              else Sys.setenv(OMP_THREAD_LIMIT = old))
  on.exit(parallel::stopCluster(cl), add = TRUE)
  # as for futures (R/cluster.R): the chains go on while the run file
  # exists, and stop when this process ends
  setup$run_file <- tempfile("mirvo-run-")
  setup$run_file_shared <- TRUE
  file.create(setup$run_file)
  on.exit(unlink(setup$run_file), add = TRUE, after = FALSE)
  setup$caller <- list(pid = Sys.getpid(), parent = FALSE)
  job <- list(lib = dirname(getNamespaceInfo("mirvo", "path")),
              version = as.character(getNamespaceVersion("mirvo")),
              job_threads = FALSE, data_file = NULL, setup = setup)
  # a function of no package and no frame, like the launcher (R/cluster.R),
  # that returns a chain's error as its value, class and all
  run <- function(k, job, launch) tryCatch(launch(k, job), error = function(e) e)
  environment(run) <- globalenv()
  res <- parallel::clusterApplyLB(cl, ids, run, job = job, launch = chain_launcher())
  failed <- vapply(res, inherits, logical(1), "error")
  if (any(failed)) {
    cond <- res[failed][[1L]]
    if (inherits(cond, "mirvo_time_limit")) stop(cond)
    stop(sprintf("chain %d failed: %s", which(failed)[1L], conditionMessage(cond)),
         call. = FALSE)
  }
  res
}

# Cores used by default for `chains` chains: one per chain, within the cores
# available, and at most two under R CMD check.
default_cores <- function(chains) {
  if (.Platform$OS.type == "windows") return(1L)
  n <- suppressWarnings(parallel::detectCores())
  if (!is.finite(n) || n < 1L) n <- 1L
  if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_"))) n <- min(n, 2L)
  as.integer(max(1L, min(chains, n)))
}

# One chain from its own seed; the result depends on the seed alone.  A
# chain that continues (setup$resume) starts from where it stopped, with its
# adapted proposals fixed and no burn-in.
run_chain <- function(k, setup) {
  if (!is.null(setup$corners)) return(run_corner_chain(k, setup))
  set.seed(setup$seeds[k], kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  resume <- setup$resume[[k]]
  control <- list(nsweep = setup$nsweep, burn = setup$burn, thin = setup$thin,
                  adapt = setup$adapt, do_rho = setup$do_rho, do_base = TRUE,
                  verbose = setup$verbose, plan = setup$plan, extended = TRUE)
  if (is.null(resume)) {
    start <- jitter_start(setup$init, setup$x, setup$base)
    control$tune <- unlist(setup$tune)
  } else {
    start <- resume$state
    control$tune <- unlist(resume$tune)
    control$burn <- 0L
    control$adapt <- FALSE
    if (length(resume$block$cov)) {
      control$block_cov <- as.double(resume$block$cov)
      control$block_log_scale <- resume$block$log_scale
      # the block goes on in the coordinates it learnt its covariance in
      if (!is.null(control$plan)) control$plan$pivot <- as.integer(resume$block$pivot)
    }
    if (isTRUE(resume$block$nuts_step > 0)) {
      control$nuts_step <- resume$block$nuts_step
      control$nuts_metric <- as.double(resume$block$nuts_metric)
    }
    # the direction's proposal fitted in the burn-in goes on unchanged
    if (length(resume$block$direction_fit))
      control$direction_fit <- as.double(resume$block$direction_fit)
  }
  if (!is.null(setup$reference)) control$reference <- as.double(setup$reference)
  control$base <- base_code(setup$base, start$lam)
  report <- progress_reporter(setup, k)
  on.exit(report$close(), add = TRUE)
  out <- tryCatch(chain_entry(
    setup$x, setup$y, setup$nrep, setup$pnodes, setup$anodes, setup$ngrid,
    setup$hpar, start = start[c("theta", "b2", "omega", "proj")], control = control,
    progress = report$update), error = function(e) chain_stopped(e, report, setup))
  out <- name_chain_draws(out, colnames(setup$x))
  out$tune <- as.list(out$tune)
  out
}

# The error of a chain that failed or was stopped by its progress report:
# a time limit's condition, the end of a forked chain whose session is gone,
# or the error itself.
chain_stopped <- function(e, report, setup) {
  why <- report$stopped_by()
  if (identical(why, "time")) stop(time_limit_reached())
  # A forked chain whose session has ended has nobody to return to, and
  # the fork's own way out waits for that session: the process ends here.
  if (identical(why, "orphaned") && isTRUE(setup$caller$parent))
    tools::pskill(Sys.getpid(), tools::SIGKILL)
  stop(e)
}

# The compiled sampler's tables: the steps of a sweep (name, default count,
# least number of covariates) and the moves (name, step, whether a scale is
# tuned, its default and bounds).
move_table <- local({
  tab <- NULL
  function() {
    if (is.null(tab)) {
      t <- .Call(C_mirvo_move_table)
      tab <<- lapply(t, as.data.frame, stringsAsFactors = FALSE)
    }
    tab
  }
})

# The moves a fit's chains made: those whose step the plan made at least
# once a sweep, with covariates enough for it.
moves_made <- function(plan, nvar) {
  tab <- move_table()
  steps <- tab$steps[match(tab$moves$step, tab$steps$name), ]
  count <- vapply(steps$name, function(s) plan[[s]] %||% 0L, integer(1))
  tab$moves$name[count > 0L & nvar >= steps$min_nvar]
}

#' The moves of the sampler
#'
#' Lists the moves a sweep of \code{\link{mirvo}} can make: the name of
#' each move (as in the \code{tune} argument, the \code{acceptance} and
#' \code{tune} of a fit), the step of a sweep that makes it (as in the
#' \code{moves} argument), how many times a default sweep makes that step,
#' and, for moves with a proposal scale of their own, the default starting
#' scale and the bounds within which the burn-in adapts it. A sweep makes
#' its steps in the order of the rows.
#'
#' @return A data frame with columns \code{move}, \code{step},
#'   \code{per_sweep}, \code{scale}, \code{lower}, \code{upper}.
#' @examples
#' sampler_moves()
#' @export
sampler_moves <- function() {
  tab <- move_table()
  m <- tab$moves
  data.frame(move = m$name, step = m$step,
             per_sweep = tab$steps$count[match(m$step, tab$steps$name)],
             scale = m$scale, lower = m$lower, upper = m$upper, stringsAsFactors = FALSE)
}

# Dispersed starting points for the chains, in the layout of the compiled
# entry.  The node values never start all at 0, where the bandwidth moves
# would see no data and could drift into nearly singular node correlations.
jitter_start <- function(init, x, base) {
  nvar <- ncol(x)
  nnode <- length(init$omega)
  s0 <- init$sigma0 * exp(stats::rnorm(1L, 0, 0.2))
  s1 <- init$sigma1 * exp(stats::rnorm(1L, 0, 0.2))
  cs <- common_scale(s0, s1)
  start <- list(
    b2 = init$b2 * exp(stats::rnorm(2L, 0, 0.3)),
    omega = init$omega + stats::rnorm(nnode, 0, 0.3),
    proj = init$proj + if (nvar > 1L) stats::rnorm(nvar, 0, 0.1) else 0,
    theta = c(init$mu0 + stats::rnorm(1L, 0, 0.1),
              init$beta + stats::rnorm(nvar, 0, 0.1),
              cs$sigma, cs$rho))
  r <- projection_range(x, start$proj)$range
  if (!(r[2L] > r[1L])) start$proj <- init$proj
  # the extended sampler moves the direction on the unit sphere
  start$proj <- start$proj / sqrt(sum(start$proj^2))
  # negative tail weights start the lambda base unbounded, so every response
  # lies in its support
  start$lam <- if (has_tail_weights(base)) -abs(stats::rnorm(2L, 0, 0.02)) else c(0, 0)
  start
}

# How a chain reports its progress: a text bar on the console when it runs
# in this process (or as the first of forked chains), through progressr when
# it runs as a future and progressr is installed (so that the bar of the
# calling session shows it), and not at all otherwise.  `update` is called
# by the compiled sampler with the number of sweeps done; it returns FALSE
# when the chain should stop because the session that wanted it was
# interrupted.
progress_reporter <- function(setup, k) {
  total <- setup$nsweep
  show <- function(n) invisible()
  close <- function() invisible()
  if (setup$progress) {
    if (setup$mode == "future") {
      if (requireNamespace("progressr", quietly = TRUE)) {
        p <- progressr::progressor(steps = total)
        done <- 0
        show <- function(n) {
          p(amount = n - done, message = sprintf("chain %d", k))
          done <<- n
        }
      }
    } else if (setup$mode == "sequential" || k == 1L) {
      if (setup$nchain > 1L && setup$mode == "sequential")
        message(sprintf("chain %d of %d", k, setup$nchain))
      pb <- utils::txtProgressBar(min = 0, max = total, style = 3, file = stderr())
      show <- function(n) utils::setTxtProgressBar(pb, n)
      close <- function() base::close(pb)
    }
  }
  watch <- chain_watch(setup)
  stopped_by <- NULL
  update <- if (!is.null(watch) || setup$progress) {
    function(n) {
      show(n)
      why <- if (is.null(watch)) NULL else watch()
      if (is.null(why)) return(TRUE)
      stopped_by <<- why
      FALSE
    }
  }
  list(update = update, close = close, stopped_by = function() stopped_by)
}

# What stops a chain before its end, looked at with every progress report:
# its deadline passed ("time"), the session it works for removed the run
# file of the fit ("stopped": it was interrupted, or it has what it
# wanted), or the session's process ended ("orphaned").  A function
# that returns NULL to go on or the reason to stop; NULL when nothing is
# watched.  A worker that cannot see the run file when it starts (one on
# another machine, without shared storage) does not watch it, unless the
# file is on storage every worker must see.
chain_watch <- function(setup) {
  run_file <- setup$run_file
  if (!is.null(run_file) && !isTRUE(setup$run_file_shared) && !file.exists(run_file))
    run_file <- NULL
  caller <- setup$caller
  if (!is.null(caller) && caller$pid == Sys.getpid()) caller <- NULL
  deadline <- setup$deadline
  if (is.null(run_file) && is.null(caller) && is.null(deadline)) return(NULL)
  function() {
    if (!is.null(deadline) && as.numeric(Sys.time()) > deadline) return("time")
    if (!is.null(caller) && !caller_alive(caller)) return("orphaned")
    if (!is.null(run_file) && !file.exists(run_file)) return("stopped")
    NULL
  }
}

caller_alive <- function(caller)
  .Call(C_mirvo_caller_alive, as.integer(caller$pid), isTRUE(caller$parent))

# The error of a chain stopped at its deadline.
time_limit_reached <- function()
  structure(class = c("mirvo_time_limit", "error", "condition"),
            list(message = "the chain was stopped at the time limit", call = NULL))
