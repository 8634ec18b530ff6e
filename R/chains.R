# Running the chains: burn-in with adaptation, then sampling, each as a
# series of short sampler calls that continue from the last state.

run_chains <- function(setup, chains, cores, future) {
  ids <- seq_len(chains)
  if (future) {
    if (setup$progress)
      message(sprintf("running %d chains as futures", chains))
    setup$progress <- FALSE
    res <- future.apply::future_lapply(ids, run_chain, setup = setup,
                                       future.seed = TRUE,
                                       future.packages = "mirvo")
  } else if (cores > 1L && chains > 1L && .Platform$OS.type != "windows") {
    setup$forked <- TRUE
    res <- parallel::mclapply(ids, run_chain, setup = setup,
                              mc.cores = min(cores, chains),
                              mc.preschedule = FALSE, mc.set.seed = FALSE)
    failed <- vapply(res, function(r) inherits(r, "try-error") || is.null(r),
                     logical(1))
    if (any(failed)) {
      msg <- res[failed][[1L]]
      stop(sprintf("chain %d failed: %s", which(failed)[1L],
                   if (inherits(msg, "try-error")) conditionMessage(attr(msg, "condition"))
                   else "no result (the process was killed?)"), call. = FALSE)
    }
  } else {
    res <- lapply(ids, run_chain, setup = setup)
  }
  res
}

# One chain from its own seed; the result depends on the seed alone.
run_chain <- function(k, setup) {
  if (setup$forked) {
    # threads of a parent process do not survive a fork
    mirvo_threads(1L)
  }
  set.seed(setup$seeds[k], kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  init <- setup$init
  nvar <- ncol(setup$x)
  nnode <- length(setup$pnodes)
  # dispersed starting points for the chains; the node values never start
  # all at 0, where the bandwidth moves would see no data and could drift
  # into nearly singular node correlations
  jit <- 1
  s0 <- init$sigma0 * exp(jit * stats::rnorm(1L, 0, 0.2))
  s1 <- init$sigma1 * exp(jit * stats::rnorm(1L, 0, 0.2))
  state <- list(
    b2 = init$b2 * exp(jit * stats::rnorm(2L, 0, 0.3)),
    omega = init$omega + stats::rnorm(nnode, 0, 0.3),
    proj = init$proj + jit * if (nvar > 1L) stats::rnorm(nvar, 0, 0.1) else 0,
    theta = c(init$mu0 + jit * stats::rnorm(1L, 0, 0.1),
              init$beta + jit * stats::rnorm(nvar, 0, 0.1),
              sqrt(0.5 * (s0^2 + s1^2)), s0^2 / (s0^2 + s1^2)))
  raw <- drop(setup$x %*% state$proj)
  if (!(max(raw) > min(raw))) state$proj <- init$proj
  tune <- setup$tune
  nsweep <- setup$nsweep
  burn <- setup$burn
  nkeep <- nsweep - burn

  show <- setup$progress && (k == 1L || !setup$forked)
  pb <- NULL
  if (show) {
    if (setup$nchain > 1L && !setup$forked)
      message(sprintf("chain %d of %d", k, setup$nchain))
    pb <- utils::txtProgressBar(min = 0, max = nsweep, style = 3, file = stderr())
    on.exit(close(pb), add = TRUE)
  }
  done <- 0L
  step <- function(len) {
    run <- function() run_sampler(
      setup$x, setup$y, setup$nrep, setup$pnodes, setup$anodes, setup$ngrid,
      len, setup$hpar, unlist(tune[c("node", "b2p", "b2a", "proj", "rho")]),
      state$theta, state$b2, state$omega, state$proj,
      unlist(tune[c("mu0", "beta", "sigma")]), do_rho = setup$do_rho,
      do_base = TRUE)
    if (setup$verbose) out <- run()
    else utils::capture.output(out <- run())
    state <<- out$state
    done <<- done + len
    if (!is.null(pb)) utils::setTxtProgressBar(pb, done)
    out
  }

  # burn-in, adapting the proposal scales after each chunk
  if (burn > 0L) {
    chunk <- max(25L, min(200L, ceiling(burn / 20)))
    sizes <- chunk_sizes(burn, chunk)
    for (len in sizes) {
      out <- step(len)
      if (setup$adapt) tune <- adapt_tune(tune, out, nvar, setup$do_rho)
    }
  }

  # sampling with fixed scales, keeping every thin-th sweep
  sizes <- chunk_sizes(nkeep, max(thin_multiple(ceiling(nkeep / 20), setup$thin), 1L))
  kept <- list()
  acc <- 0
  for (len in sizes) {
    out <- step(len)
    keep <- if (len >= setup$thin) seq(setup$thin, len, by = setup$thin) else integer(0)
    kept[[length(kept) + 1L]] <- lapply(
      out[c("b2", "xi", "omega", "proj", "px", "theta")],
      function(m) m[, keep, drop = FALSE])
    kept[[length(kept)]]$loglik <- out$loglik[keep]
    kept[[length(kept)]]$logpost <- out$logpost[keep]
    acc <- acc + len * c(out$acpt, out$acpt_base)
  }
  res <- list()
  for (nm in c("b2", "xi", "omega", "proj", "px", "theta"))
    res[[nm]] <- do.call(cbind, lapply(kept, `[[`, nm))
  for (nm in c("loglik", "logpost"))
    res[[nm]] <- unlist(lapply(kept, `[[`, nm))
  acc <- acc / nkeep
  res$acpt <- acc[1:5]
  res$acpt_base <- acc[6:8]
  res$tune <- tune
  res
}

# Split n sweeps into chunks of about `size` sweeps.
chunk_sizes <- function(n, size) {
  k <- n %/% size
  sizes <- rep(size, k)
  if (n - k * size > 0L) sizes <- c(sizes, n - k * size)
  as.integer(sizes)
}

# Smallest multiple of thin that is at least n.
thin_multiple <- function(n, thin) thin * ceiling(n / thin)

# Limits of the adapted scales (internal scale): wide log-scale steps of the
# bandwidths let the chain jump into regions of nearly singular node
# correlation, where it then sticks.
tune_bounds <- list(node = c(0.02, 5), b2p = c(0.02, 1), b2a = c(0.02, 1),
                    proj = c(1e-3, 5), rho = c(1e-3, 1), mu0 = c(1e-4, 2),
                    beta = c(1e-4, 5), sigma = c(1e-3, 2))

# Push each move's proposal scale toward an acceptance rate in [0.15, 0.5].
adapt_tune <- function(tune, out, nvar, do_rho) {
  rates <- c(node = out$acpt[["node"]], b2p = out$acpt[["b2p"]],
             b2a = out$acpt[["b2a"]], proj = out$acpt[["proj"]],
             rho = out$acpt[["rho"]], mu0 = out$acpt_base[["mu0"]],
             beta = out$acpt_base[["beta"]], sigma = out$acpt_base[["sigma"]])
  moves <- names(rates)
  if (nvar == 1L) moves <- setdiff(moves, "proj")
  if (!do_rho) moves <- setdiff(moves, "rho")
  for (mv in moves) {
    r <- rates[[mv]]
    if (r < 0.15 || r > 0.5) {
      f <- exp(min(max(3 * (r - 0.3), -1.2), 1.2))
      tune[[mv]] <- min(max(tune[[mv]] * f, tune_bounds[[mv]][1L]),
                        tune_bounds[[mv]][2L])
    }
  }
  tune
}
