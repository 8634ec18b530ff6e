# Generated hostile input through mirvo(), predict(), run_sampler() and
# quantile_curves(), each case in a forked child process: every case must end
# in an R error or in a sane result (finite draws and curves, quantiles that do
# not cross), never in a crash, a hang, or draws that are not finite. The
# short version runs a few dozen cases; MIRVO_LONG_TESTS=true runs hundreds
# (bench/r_layer.R --hostile does).

long_run <- identical(Sys.getenv("MIRVO_LONG_TESTS"), "true")
per_entry <- if (long_run) 100L else 10L

# Runs fun(case) for each case in a child, at most `width` at a time; the
# status of each: the child's own string, "crash" when it died without an
# answer, "hang" when it ran past `timeout` seconds (it is then killed).
run_isolated <- function(cases, fun, timeout = 60, width = 2L) {
  status <- character(length(cases))
  pending <- seq_along(cases)
  running <- list()
  while (length(pending) || length(running)) {
    while (length(running) < width && length(pending)) {
      i <- pending[1L]
      pending <- pending[-1L]
      job <- parallel::mcparallel(fun(cases[[i]]), silent = TRUE)
      running[[as.character(job$pid)]] <- list(i = i, job = job, t0 = Sys.time())
    }
    res <- suppressWarnings(parallel::mccollect(lapply(running, `[[`, "job"),
                                                wait = FALSE, timeout = 0.1))
    for (pid in intersect(names(res), names(running))) {
      r <- res[[pid]]
      status[running[[pid]]$i] <- if (is.character(r)) r[1L] else "crash"
      running[[pid]] <- NULL
    }
    for (pid in names(running)) {
      if (difftime(Sys.time(), running[[pid]]$t0, units = "secs") > timeout) {
        tools::pskill(as.integer(pid), 9L)
        suppressWarnings(parallel::mccollect(running[[pid]]$job, wait = TRUE))
        status[running[[pid]]$i] <- "hang"
        running[[pid]] <- NULL
      }
    }
  }
  status
}

# The outcome of one case, evaluated in the child: "error" for an R error,
# "ok" for a result that passes `check`, else what is wrong with it.
outcome <- function(expr_fun, check) {
  mirvo_threads(1L)
  tryCatch({
    res <- suppressWarnings(expr_fun())
    bad <- check(res)
    if (is.null(bad)) "ok" else paste("bad:", bad)
  }, error = function(e) "error")
}

# Quantiles at `tau` (columns, increasing) must not decrease along a row.
crossing <- function(Q, tol = 1e-9) {
  any(Q[, -1L, drop = FALSE] - Q[, -ncol(Q), drop = FALSE] < -tol * (1 + abs(Q[, -1L])))
}

check_fit <- function(fit) {
  if (!inherits(fit, "mirvo")) return("not a mirvo fit")
  if (!all(vapply(fit$draws, function(d) all(is.finite(unlist(d))), NA)))
    return("draws that are not finite")
  Q <- predict(fit, tau = c(0.05, 0.25, 0.5, 0.75, 0.95))
  if (!all(is.finite(Q))) return("predictions that are not finite")
  if (crossing(Q)) return("crossing quantiles at the data")
  NULL
}

check_draws <- function(out) {
  if (!all(is.finite(unlist(out[c("b2", "xi", "omega", "proj", "px", "theta", "loglik",
                                  "logpost", "logdetR")]))))
    return("draws that are not finite")
  if (any(out$acpt < 0 | out$acpt > 1) || any(out$acpt_base < 0 | out$acpt_base > 1))
    return("acceptance rates outside [0, 1]")
  NULL
}

check_curves <- function(cv) {
  q <- cbind(cv$q0, cv$q1)
  if (!all(is.finite(q))) return("curves that are not finite")
  if (any(diff(q) < 0)) return("decreasing curves")
  if (any(q[1L, ] != 0 | q[nrow(q), ] != 1)) return("curves that do not run from 0 to 1")
  NULL
}

# A hostile value for a number that should be ordinary.
wild <- function(k = 1L) {
  sample(list(0, -0, 1, -1, 1e300, -1e300, 1e-300, 5e-324, 1e10, NaN, NA, Inf, -Inf,
              .Machine$double.xmax, 0.5, 1 - 1e-16), k, replace = TRUE)[[1L]]
}

hostile_frame <- function() {
  n <- sample(c(3L, 5L, 12L, 40L), 1L)
  x <- switch(sample(7L, 1L),
              runif(n), rep(2, n), round(runif(n)), runif(n) * 10^runif(1, -310, 310),
              runif(n) + 10^runif(1, 0, 17), sample(c(-0, 0, 1), n, TRUE), rnorm(n))
  z <- if (runif(1) < 0.5) rnorm(n) else x * wild()
  y <- switch(sample(6L, 1L),
              x + rnorm(n), 1 + 2 * x, rep(1, n), rcauchy(n) * 10^runif(1, -300, 300),
              replace(rnorm(n), 1L, wild()), x * 1e-300 + rnorm(n))
  d <- data.frame(x = x, z = z, y = y)
  if (runif(1) < 0.2) d$x[sample(n, 1L)] <- wild()
  d
}

test_that("hostile data and settings through mirvo() end in an error or a sane fit", {
  set.seed(20)
  cases <- lapply(seq_len(per_entry), function(i) {
    list(data = hostile_frame(),
         formula = sample(list(y ~ x, y ~ x + z, y ~ x + offset(z), log(abs(y)) ~ x, y ~ x - 1),
                          1L)[[1L]],
         start = if (runif(1) < 0.3) stats::setNames(list(wild()), sample(
           c("mu0", "sigma0", "sigma1", "beta"), 1L)) else list(),
         ngrid = sample(c(2L, 3L, 51L), 1L))
  })
  status <- run_isolated(cases, function(cs) outcome(function()
    mirvo(cs$formula, data = cs$data, nsweep = 40, chains = 1, seed = 1, ngrid = cs$ngrid,
          start = cs$start), check_fit))
  expect_true(all(status %in% c("ok", "error")), info = paste(unique(status), collapse = "; "))
})

test_that("hostile new data through predict() end in an error or a sane prediction", {
  fit <- small_fit()
  set.seed(21)
  cases <- lapply(seq_len(per_entry), function(i) {
    m <- sample(0:3, 1L)
    nd <- data.frame(x = vapply(seq_len(m), function(k) wild(), 0),
                     g = sample(c("a", "b", "c", "d"), m, TRUE))
    if (runif(1) < 0.2) nd$x <- as.character(nd$x)
    if (runif(1) < 0.1) nd$g <- NULL
    list(nd = nd, tau = if (runif(1) < 0.8) sort(runif(sample(1:4, 1L))) else wild(),
         interval = sample(c("none", "credible"), 1L))
  })
  status <- run_isolated(cases, function(cs) outcome(function() {
    inside <- TRUE
    p <- withCallingHandlers(predict(fit, cs$nd, tau = cs$tau, interval = cs$interval),
                             warning = function(w) {
                               inside <<- FALSE
                               invokeRestart("muffleWarning")
                             })
    list(p = p, inside = inside, interval = cs$interval)
  }, function(r) {
    if (!all(is.finite(r$p))) return("predictions that are not finite")
    Q <- if (r$interval == "none") as.matrix(r$p) else NULL
    if (!is.null(Q) && ncol(Q) > 1L && r$inside && crossing(Q)) return("crossing quantiles")
    NULL
  }))
  expect_true(all(status %in% c("ok", "error")), info = paste(unique(status), collapse = "; "))
})

test_that("hostile arguments through run_sampler() end in an error or finite draws", {
  set.seed(22)
  d <- sampler_data()
  entries <- c("theta", "b2", "omega", "proj", "tune", "tune_base", "hpar", "pnodes",
               "anodes", "y", "ngrid")
  cases <- lapply(seq_len(per_entry), function(i) {
    args <- d
    for (nm in sample(entries, sample(1:2, 1L))) {
      v <- args[[nm]]
      v[sample(length(v), 1L)] <- wild()
      args[[nm]] <- v
    }
    args
  })
  status <- run_isolated(cases, function(args) outcome(function() {
    utils::capture.output(out <- do.call(run_sampler, c(args, list(nsweep = 25))))
    out
  }, check_draws))
  expect_true(all(status %in% c("ok", "error")), info = paste(unique(status), collapse = "; "))
})

test_that("hostile draws through quantile_curves() end in an error or sane curves", {
  set.seed(23)
  cases <- lapply(seq_len(per_entry), function(i) {
    nnode <- sample(0:4, 1L)
    ndraw <- sample(1:3, 1L)
    nodes <- matrix(runif(2 * nnode), nnode, 2)
    if (nnode > 1L && runif(1) < 0.3) nodes[2L, ] <- nodes[1L, ]
    if (nnode > 0L && runif(1) < 0.2) nodes[1L, sample(2L, 1L)] <- wild()
    b2 <- 10^runif(2 * ndraw, -3, 3)
    if (runif(1) < 0.5) b2[sample(length(b2), 1L)] <- wild()
    xi <- rnorm(nnode * ndraw, 0, 3)
    if (nnode > 0L && runif(1) < 0.5) xi[sample(length(xi), 1L)] <- wild()
    list(b2 = b2, xi = xi, pnodes = nodes[, 1L], anodes = nodes[, 2L],
         ngrid = sample(c(2L, 3L, 101L), 1L))
  })
  status <- run_isolated(cases, function(cs) outcome(function() do.call(quantile_curves, cs),
                                                     check_curves))
  expect_true(all(status %in% c("ok", "error")), info = paste(unique(status), collapse = "; "))
})

test_that("generated gross outliers leave converged, finite, non-crossing fits near rq's on the other rows", {
  skip_if_not_installed("quantreg")
  skip_if_not_installed("posterior")
  # one to five outliers of 1e2 to 1e8 MADs (either sign) at 20 to 2000
  # rows; short runs, so "converged" is R-hat below 1.1, and "near" is what
  # the fixed cases of test-outliers.R state
  set.seed(24)
  cases <- lapply(seq_len(if (long_run) 20L else 3L), function(i) {
    nout <- sample(5L, 1L)
    list(n = round(10^runif(1, log10(20), log10(2000))), seed = sample.int(1e6, 1L),
         mads = sample(c(-1, 1), nout, TRUE) * 10^runif(nout, 2, 7.95))
  })
  status <- run_isolated(cases, function(cs) {
    mirvo_threads(1L)
    tryCatch({
      z <- outlier_data(cs$n, cs$mads, cs$seed)
      fit <- suppressWarnings(mirvo(y ~ x + z, data = z$data, nsweep = 10000, seed = cs$seed))
      r <- outlier_check(fit, z$data, z$out)
      bad <- c(if (!r$finite) "values that are not finite",
               if (!r$monotone) "crossing quantiles",
               if (!(r$rhat < 1.1)) sprintf("R-hat %.2f", r$rhat),
               if (!all(r$max_gap < 1 & r$mean_gap < 0.5))
                 sprintf("quantiles %s MADs from rq's", format(max(r$max_gap), digits = 2)))
      if (length(bad)) paste(c(sprintf("n = %d, outliers %s:", cs$n,
                                       paste(format(cs$mads, digits = 2), collapse = ", ")),
                               bad), collapse = " ")
      else "ok"
    }, error = function(e) paste("error:", conditionMessage(e)))
  }, timeout = 300)
  expect_true(all(status == "ok"), info = paste(unique(status), collapse = "; "))
})
