# Large data: seconds per likelihood evaluation and per sweep against the
# floor of one pass over the responses, the memory of a fit, and
# quantreg's rq(method = "pfn") and conquer on the same data.
#
#   Rscript bench/large.R [--lib DIR] [--n N1,N2,...] [--p P1,P2,...]
#                         [--threads T] [--what WHAT] [--reps K]
#
# --lib: the library mirvo is installed in (default build/lib); --n: the
# numbers of responses (default 1e4,1e5,1e6); --p: the numbers of
# covariates (default 3,10); --threads: the thread counts timed by
# "passes" (a list, e.g. 1,2,4,7; 1 is always timed), the largest of them
# the largest timed by the others (default 4); --what: a comma-separated choice of "speed" (evaluation,
# sweep, floor), "memory" (peak and fit object, each fit in a child
# process), "baselines" (rq pfn and conquer at 19 levels), "converge"
# (sweeps and seconds to convergence of the default fit, until = "converged",
# with --cap as max_sweeps, default 40000; a cap below the first run's 4,000
# sweeps runs that many sweeps alone; --args, an R expression giving a list
# of further arguments of mirvo(), e.g. 'list(likelihood = "smooth", moves =
# list(nuts = 1, block = 0), nsweep = 1000, until = "converged")', runs that
# fit instead, and the table then has the nuts move's leapfrog steps a kept
# sweep, its divergences and step size), "passes" (seconds per pass of the
# smooth likelihood, per gradient of the nuts move's target and per sweep
# of the large-data plan, beside a pass of the grid likelihood, at each
# of --threads), "default"
# (20,000 sweeps beside the default fit, until = "converged" from 4,000
# sweeps with a cap of 40,000, and both runs' worst R-hat and ESS), "layout"
# (two chains forked, in processes sharing the threads, sequential); default
# speed,memory,baselines; --reps: repetitions of a timed evaluation (best
# of; default 5).
#
# Data: x1 ~ U(0, 1), the other covariates N(0, 1), every row distinct,
# y = 1 + x1 + 0.5 * (x2 + ... + xp) + (1 + x1) N(0, 1).
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
source(file.path(here, "options.R"))
bench_options(c("lib", "n", "p", "threads", "what", "reps", "cap", "args"))
lib <- opt("lib", "build/lib")
ns <- as.numeric(strsplit(opt("n", "1e4,1e5,1e6"), ",")[[1]])
ps <- as.integer(strsplit(opt("p", "3,10"), ",")[[1]])
thread_list <- sort(unique(c(1L, as.integer(strsplit(opt("threads", "4"), ",")[[1]]))))
max_threads <- max(thread_list)
what <- strsplit(opt("what", "speed,memory,baselines"), ",")[[1]]
reps <- as.integer(opt("reps", 5))
extra_args <- eval(parse(text = opt("args", "list()")))
if (!is.list(extra_args)) stop("--args must give a list", call. = FALSE)
suppressPackageStartupMessages(library(mirvo, lib.loc = lib))

make_data <- function(n, p, seed = 42) {
  set.seed(seed)
  d <- as.data.frame(matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", 1:p))))
  d$x1 <- runif(n)
  d$y <- 1 + d$x1 + 0.5 * rowSums(d[, -1, drop = FALSE]) + (1 + d$x1) * rnorm(n)
  d
}
formula_of <- function(p) stats::as.formula(paste("y ~", paste0("x", 1:p, collapse = " + ")))

# Seconds of one call of f, the best of `k` timings of enough calls to take
# 0.2 s or more.
best <- function(f, k = reps) {
  m <- 1L
  while ((t <- system.time(for (i in seq_len(m)) f())[["elapsed"]]) < 0.2) m <- 4L * m
  times <- t
  for (i in seq_len(k - 1L))
    times <- c(times, system.time(for (j in seq_len(m)) f())[["elapsed"]])
  min(times) / m
}
fmt <- function(s) {
  if (is.na(s)) return("-")
  if (s < 1e-3) sprintf("%.1f us", 1e6 * s) else if (s < 1) sprintf("%.2f ms", 1e3 * s)
  else sprintf("%.2f s", s)
}
machine <- function() {
  cat(sprintf("machine: %d cores, load average %s; R %s\n\n", parallel::detectCores(),
              tryCatch(readLines("/proc/loadavg", 1L), error = function(e) "?"),
              getRversion()))
}

# ---- speed ---------------------------------------------------------------

# One evaluation of the log posterior at a state of a short fit, every
# derived quantity computed afresh (the likelihood pass over all responses
# and the curves of the state), through the compiled entry alone.
evaluation_seconds <- function(fit, threads) {
  g <- mirvo:::internal_data(fit)
  st <- fit$resume[[1L]]$state
  base <- mirvo:::base_code(fit$base, st$lam)
  old <- mirvo_threads()
  on.exit(mirvo_threads(old))
  mirvo_threads(threads)
  call <- function()
    .Call(mirvo:::C_mirvo_evaluate, g$x, g$y, g$nrep, as.double(fit$nodes$p),
          as.double(fit$nodes$a), as.integer(fit$ngrid), as.double(fit$hpar),
          as.double(st$theta), as.double(st$b2), as.double(st$omega), as.double(st$proj),
          base)
  call()
  best(call)
}

# Seconds per sweep of one chain in this process: (T(b) - T(a)) / (b - a),
# so that the preparation, the start and the curves cancel.
sweep_seconds <- function(d, f, threads, a, b) {
  old <- mirvo_threads()
  on.exit(mirvo_threads(old))
  mirvo_threads(threads)
  run <- function(k) system.time(mirvo(f, data = d, nsweep = k, chains = 1, cores = 1, seed = 1,
                                       progress = FALSE))[["elapsed"]]
  (run(b) - run(a)) / (b - a)
}

# The floor of one pass over n responses with p covariates: per response a
# dot product of its covariate row with a direction, a bisection of a
# 401-point grid of quantiles and one log, in R's compiled loops (each a
# pass of its own); and the memory traffic alone: the bytes of the
# responses and covariates at the bandwidth of sum() over them.
floor_seconds <- function(n, p) {
  X <- matrix(rnorm(n * p), n, p)
  y <- abs(rnorm(n)) + 1
  b <- rnorm(p)
  grid <- sort(qnorm(seq(0.001, 0.999, length.out = 401)))
  arith <- best(function() {
    z <- X %*% b
    k <- findInterval(y, grid)
    l <- log(y)
  })
  traffic <- best(function() sum(X) + sum(y))
  c(arith = arith, traffic = traffic)
}

run_speed <- function() {
  cat("### Seconds per likelihood evaluation and per sweep, beside the floor\n\n")
  machine()
  cat(sprintf(paste0("| n | p | evaluation, 1 thread | evaluation, %d threads | sweep, 1 thread | ",
                     "sweep, %d threads | evaluations per sweep (1 thread) | floor: arithmetic | ",
                     "floor: memory traffic | evaluation / arithmetic floor |\n"),
              max_threads, max_threads))
  cat("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n")
  for (p in ps) for (n in ns) {
    d <- make_data(n, p)
    f <- formula_of(p)
    fit <- mirvo(f, data = d, nsweep = 20, chains = 1, cores = 1, seed = 1, progress = FALSE)
    e1 <- evaluation_seconds(fit, 1L)
    et <- evaluation_seconds(fit, max_threads)
    a <- 10L
    b <- if (n >= 1e6) 40L else if (n >= 1e5) 110L else 510L
    s1 <- sweep_seconds(d, f, 1L, a, b)
    st <- sweep_seconds(d, f, max_threads, a, b)
    fl <- floor_seconds(n, p)
    cat(sprintf("| %.0e | %d | %s | %s | %s | %s | %.1f | %s | %s | %.1fx |\n", n, p, fmt(e1),
                fmt(et), fmt(s1), fmt(st), s1 / e1, fmt(fl[["arith"]]), fmt(fl[["traffic"]]),
                e1 / fl[["arith"]]))
  }
  cat("\n")
}

# ---- memory --------------------------------------------------------------

# Peak memory of a fit of one chain in a child process (VmHWM of the
# process, reset just before the fit, above its resident size then), and
# the size of the fit object, beside the data frame's size.  Before the fit
# the memory freed while making the data is handed back to the system
# (where the package has the entry for it), so that the resident size then
# is what the session holds, not what the C library kept: memory it kept
# would otherwise be reused by the fit unseen and the peak understated.
memory_child <- function(n, p, nsweep) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf("suppressPackageStartupMessages(library(mirvo, lib.loc = '%s'))", lib),
    "status <- function(key) { s <- readLines('/proc/self/status')",
    "  as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep(paste0('^', key), s, value = TRUE))) * 1024 }",
    sprintf("make_data <- %s", paste(deparse(make_data), collapse = "\n")),
    sprintf("formula_of <- %s", paste(deparse(formula_of), collapse = "\n")),
    sprintf("d <- make_data(%.0f, %d); f <- formula_of(%d)", n, p, p),
    "mirvo_threads(1)",
    "# a small fit first, so that what the first fit of a session loads does not count",
    "invisible(mirvo(f, data = d[1:50, ], nsweep = 4, chains = 1, cores = 1, progress = FALSE))",
    "# and what the data's making freed handed back to the system where the",
    "# package can, so that the resident size before the fit is the session's",
    "invisible(gc()); trim <- get0('C_mirvo_release_memory', asNamespace('mirvo'))",
    "if (!is.null(trim)) invisible(.Call(trim))",
    "before <- status('VmRSS'); hwm0 <- status('VmHWM')",
    "try(cat('5', file = '/proc/self/clear_refs'), silent = TRUE)  # VmHWM from here (Linux)",
    sprintf("fit <- mirvo(f, data = d, nsweep = %d, chains = 1, cores = 1, seed = 1, progress = FALSE)",
            nsweep),
    "peak <- status('VmHWM')",
    "cat(as.numeric(object.size(d)), before, hwm0, peak, as.numeric(object.size(fit)),",
    "    length(serialize(fit, NULL)), fit$settings$ndraw, '\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script), stdout = TRUE)
  as.numeric(strsplit(trimws(utils::tail(out, 1)), " +")[[1]])
}

run_memory <- function() {
  cat("### Peak memory of a fit and the size of the fit object (one chain, 1 thread)\n\n")
  machine()
  cat(paste0("| n | p | data frame | peak of the fit above the session before it | ",
             "peak / data | fit object | fit object / data | saved (serialize) | draws |\n"))
  cat("|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n")
  mb <- function(x) sprintf("%.1f MB", x / 2^20)
  for (p in ps) for (n in ns) {
    m <- memory_child(n, p, nsweep = 40)
    extra <- m[4] - m[2]
    cat(sprintf("| %.0e | %d | %s | %s | %.1fx | %s | %.2fx | %s | %d |\n", n, p, mb(m[1]),
                mb(extra), extra / m[1], mb(m[5]), m[5] / m[1], mb(m[6]), m[7]))
  }
  cat("\n")
}

# ---- baselines -----------------------------------------------------------

run_baselines <- function() {
  cat("### quantreg::rq(method = \"pfn\") and conquer at the 19 levels 0.05, ..., 0.95\n\n")
  machine()
  cat("| n | p | rq pfn | conquer |\n|---:|---:|---:|---:|\n")
  taus <- seq(0.05, 0.95, by = 0.05)
  for (p in ps) for (n in ns) {
    d <- make_data(n, p)
    f <- formula_of(p)
    t_rq <- if (requireNamespace("quantreg", quietly = TRUE))
      system.time(for (tau in taus) quantreg::rq(f, tau = tau, data = d, method = "pfn"))[["elapsed"]]
    else NA
    X <- as.matrix(d[, paste0("x", 1:p)])
    t_cq <- if (requireNamespace("conquer", quietly = TRUE))
      system.time(for (tau in taus) conquer::conquer(X, d$y, tau = tau))[["elapsed"]] else NA
    cat(sprintf("| %.0e | %d | %s | %s |\n", n, p, fmt(t_rq), fmt(t_cq)))
  }
  cat("\n")
}

# ---- convergence ---------------------------------------------------------

# The nuts move's totals over the chains' kept sweeps of the last run
# (trajectories, leapfrog steps, divergences, at the largest depth) and its
# step sizes, or NULL without the move.
nuts_totals <- function(fit) {
  nc <- lapply(fit$resume, function(r) r$block$nuts_counts)
  if (all(vapply(nc, is.null, TRUE))) return(NULL)
  counts <- Reduce(`+`, nc)
  if (!(counts[1] > 0)) return(NULL)
  burn <- lapply(fit$resume, function(r) r$block$nuts_burn_counts)
  burn <- if (all(vapply(burn, is.null, TRUE))) c(0, 0) else Reduce(`+`, burn)
  list(counts = counts, burn = burn,
       step = vapply(fit$resume, function(r) as.double(r$block$nuts_step), 0))
}

run_converge <- function() {
  cap <- as.integer(opt("cap", 40000))
  label <- if (length(extra_args)) deparse1(extra_args) else "the default fit"
  cat(sprintf("### Sweeps and seconds to convergence (%s, cap %d sweeps, 2 chains)\n\n", label, cap))
  machine()
  cat(sprintf("threads: %d (mirvo_threads())\n\n", mirvo_threads()))
  cat(paste0("| n | p | sweeps per chain at the end | seconds | seconds per sweep | worst R-hat | ",
             "least bulk ESS | converged | leapfrog steps a burn-in sweep | leapfrog steps a kept sweep | ",
             "divergent | step size |\n"))
  cat("|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|\n")
  taus <- seq(0.05, 0.95, by = 0.05)
  for (p in ps) for (n in ns) {
    d <- make_data(n, p)
    f <- formula_of(p)
    # a cap below the default's first run: a run of that length alone
    args <- if (cap < 4000L && is.null(extra_args$nsweep)) list(nsweep = cap, until = "sweeps")
            else list(max_sweeps = cap)
    args <- utils::modifyList(args, extra_args)
    secs <- system.time(fit <- do.call(mirvo, c(list(f, data = d, seed = 1, progress = FALSE),
                                                args)))[["elapsed"]]
    tab <- mirvo:::convergence_table(mirvo:::coef_array(fit, taus))
    ok <- is.null(mirvo:::convergence_advice(tab, fit$settings))
    nt <- nuts_totals(fit)
    nuts_cols <- if (is.null(nt)) "- | - | - | -" else
      sprintf("%s | %.1f | %.0f | %s",
              if (nt$burn[1] > 0) sprintf("%.1f", nt$burn[2] / nt$burn[1]) else "-",
              nt$counts[2] / nt$counts[1], nt$counts[3],
              paste(sprintf("%.3g", nt$step), collapse = ", "))
    cat(sprintf("| %.0e | %d | %d | %.1f | %.3f | %.3f | %.0f | %s | %s |\n", n, p,
                fit$settings$nsweep, secs, secs / fit$settings$nsweep,
                max(tab[, "Rhat"], na.rm = TRUE), min(tab[, "ESS_bulk"], na.rm = TRUE),
                if (ok) "yes" else "no", nuts_cols))
  }
  cat("\n")
}

# ---- passes of the smooth likelihood and gradients --------------------------

# Seconds per gradient of the nuts move's target, from two extensions of
# a short tuned fit (its step size and metric fixed, no burn-in) of k1 and
# k2 sweeps in this process: (T2 - T1) / (L2 - L1) with L the leapfrog steps
# the extensions made (each one gradient of the smooth likelihood; the
# sweeps' bandwidth and direction moves, a few passes each, cancel only in
# part, so this is an upper bound).
gradient_seconds <- function(fit, threads, k1, k2) {
  old <- mirvo_threads()
  on.exit(mirvo_threads(old))
  mirvo_threads(threads)
  one <- function(k) {
    t <- system.time(e <- extend_fit(fit, nsweep = k, cores = 1))[["elapsed"]]
    unname(c(t, nuts_totals(e)$counts[2]))
  }
  a <- one(k1)
  b <- one(k2)
  c(seconds = (b[1] - a[1]) / (b[2] - a[2]), steps = (b[2] - a[2]) / (k2 - k1))
}

# Seconds per sweep of the large-data plan's fit from two extensions of
# k1 and k2 sweeps on `threads` threads: (T2 - T1) / (k2 - k1).
plan_sweep_seconds <- function(fit, threads, k1, k2) {
  old <- mirvo_threads()
  on.exit(mirvo_threads(old))
  mirvo_threads(threads)
  one <- function(k) system.time(extend_fit(fit, nsweep = k, cores = 1))[["elapsed"]]
  a <- one(k1)
  (one(k2) - a) / (k2 - k1)
}

# One row per thread count of --threads (a list, 1 always among them): a
# pass of the smooth likelihood, a gradient (from a fit of the nuts move
# alone) and a sweep of the large-data plan's moves (nuts 1, block 0,
# direction 6, bandwidth 3, warmup 1), each with its speedup over one
# thread; the grid pass on one thread for scale.
run_passes <- function() {
  cat("### Seconds per pass of the likelihood, per gradient of the nuts move's target and per sweep of the large-data plan\n\n")
  machine()
  cat(paste0("| n | p | threads | smooth pass | speedup | gradient | speedup | ",
             "sweep of the large-data plan | speedup | gradient / smooth pass | ",
             "leapfrog steps a sweep | grid pass, 1 thread |\n"))
  cat("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n")
  plan <- list(nuts = 1, block = 0, direction = 6, bandwidth = 3, warmup = 1)
  for (p in ps) for (n in ns) {
    d <- make_data(n, p)
    f <- formula_of(p)
    ns0 <- if (n >= 1e6) 30L else 200L
    grid <- mirvo(f, data = d, nsweep = 20, chains = 1, cores = 1, seed = 1, progress = FALSE,
                  likelihood = "grid")
    smooth <- mirvo(f, data = d, nsweep = ns0, chains = 1, cores = 1, seed = 1, progress = FALSE,
                    until = "sweeps", likelihood = "smooth", moves = list(nuts = 1, block = 0))
    planned <- mirvo(f, data = d, nsweep = ns0, chains = 1, cores = 1, seed = 1,
                     progress = FALSE, until = "sweeps", likelihood = "smooth", moves = plan)
    g1 <- evaluation_seconds(grid, 1L)
    k <- if (n >= 1e6) c(2L, 6L) else if (n >= 1e5) c(4L, 20L) else c(10L, 60L)
    one <- NULL
    for (t in thread_list) {
      s <- evaluation_seconds(smooth, t)
      g <- gradient_seconds(smooth, t, k[1], k[2])
      w <- plan_sweep_seconds(planned, t, k[1], k[2])
      if (is.null(one)) one <- c(s, g[["seconds"]], w)
      cat(sprintf("| %.0e | %d | %d | %s | %.2fx | %s | %.2fx | %s | %.2fx | %.1fx | %.1f | %s |\n",
                  n, p, t, fmt(s), one[1] / s, fmt(g[["seconds"]]), one[2] / g[["seconds"]],
                  fmt(w), one[3] / w, g[["seconds"]] / s, g[["steps"]], fmt(g1)))
    }
  }
  cat("\n")
}

# The fixed run of 20,000 sweeps (until = "sweeps", the default before
# until = "converged") beside the default fit (until = "converged": a first
# run of 4,000 sweeps, extensions sized by the draws, a cap of `cap` sweeps
# per chain, no time limit, so that the result depends on the seed alone),
# 2 chains: seconds, sweeps per chain, the worst R-hat and the smallest bulk
# ESS over the coefficients at the 19 levels.
run_default <- function(cap = 40000L) {
  cat("### 20,000 sweeps beside the default until = \"converged\" (2 chains)\n\n")
  machine()
  cat("| n | p | run | sweeps per chain | seconds | worst R-hat | least bulk ESS | converged |\n")
  cat("|---:|---:|---|---:|---:|---:|---:|---|\n")
  taus <- seq(0.05, 0.95, by = 0.05)
  for (p in ps) for (n in ns) {
    d <- make_data(n, p)
    f <- formula_of(p)
    row <- function(label, secs, fit) {
      tab <- mirvo:::convergence_table(mirvo:::coef_array(fit, taus))
      ok <- is.null(mirvo:::convergence_advice(tab, fit$settings))
      cat(sprintf("| %.0e | %d | %s | %d | %.1f | %.3f | %.0f | %s |\n", n, p, label,
                  fit$settings$nsweep, secs, max(tab[, "Rhat"], na.rm = TRUE),
                  min(tab[, "ESS_bulk"], na.rm = TRUE), if (ok) "yes" else "no"))
    }
    secs <- system.time(fit <- mirvo(f, data = d, seed = 1, progress = FALSE,
                                     until = "sweeps", nsweep = 20000))[["elapsed"]]
    row("20,000 sweeps", secs, fit)
    secs <- system.time(fit <- mirvo(f, data = d, seed = 1, progress = FALSE,
                                     max_sweeps = cap))[["elapsed"]]
    row(sprintf("default: converged, from 4,000, cap %d", cap), secs, fit)
  }
  cat("\n")
}

# ---- chain layouts --------------------------------------------------------

# Wall time of two chains of `nsweep` sweeps (mirvo(chains = 2)) with the
# threads of this session limited to 2 (forked chains on one thread each)
# and to 2 x threads-per-chain (the chains in fresh processes, each with
# its share), and the two chains one after the other on all the threads.
run_layout <- function(nsweep = 100L) {
  cat(sprintf("### Two chains of %d sweeps: forked, in processes sharing the threads, one after the other

",
              nsweep))
  machine()
  share <- max(2L, max_threads %/% 2L)
  cat(sprintf(paste0("| n | p | forked, 2 x 1 thread | processes, 2 x %d threads | ",
                     "sequential, %d threads | same draws |
"), share, 2L * share))
  cat("|---:|---:|---:|---:|---:|---|
")
  old <- mirvo_threads()
  on.exit(mirvo_threads(old))
  for (p in ps) for (n in ns[ns >= 1e5]) {
    d <- make_data(n, p)
    f <- formula_of(p)
    run <- function(threads, cores) {
      mirvo_threads(threads)
      t <- system.time(fit <- mirvo(f, data = d, nsweep = nsweep, chains = 2, cores = cores,
                                    seed = 1, progress = FALSE))[["elapsed"]]
      list(t = t, draws = fit$draws)
    }
    a <- run(2L, 2L)
    b <- run(2L * share, 2L)
    c <- run(2L * share, 1L)
    cat(sprintf("| %.0e | %d | %s | %s | %s | %s |\n", n, p, fmt(a$t), fmt(b$t), fmt(c$t),
                if (identical(a$draws, b$draws) && identical(a$draws, c$draws)) "yes" else "NO"))
  }
  cat("\n")
}

if ("speed" %in% what) run_speed()
if ("memory" %in% what) run_memory()
if ("baselines" %in% what) run_baselines()
if ("converge" %in% what) run_converge()
if ("passes" %in% what) run_passes()
if ("default" %in% what) run_default()
if ("layout" %in% what) run_layout()
