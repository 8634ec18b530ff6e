# Seconds of the large-data plan's sweeps, builds side by side: for each
# library of --libs in turn, over --rounds rounds (so that the builds
# alternate on the same load), one chain of the plan (likelihood =
# "smooth", moves = list(nuts = 1, block = 0, direction = 6, bandwidth = 3,
# warmup = 2)) on the threads mirvo_threads() gives: a fit of --burn
# burn-in sweeps and --nsweep sweeps in all (its seconds and the leapfrog
# steps of its burn-in sweeps), then two extensions of k1 and k2 kept
# sweeps (--ext k1,k2: (T2 - T1) / (k2 - k1) seconds a kept sweep, and that
# over the leapfrog steps it took, an upper bound of a gradient), and one
# evaluation of the log posterior at the fit's last state (every derived
# quantity afresh: the projection, x'beta, the curves and a pass of the
# smooth likelihood; the best of 5 timings of 1e7 / n evaluations).  The
# digest of each fit's draws and its extensions' is printed: builds that
# keep the bits print the same.
#
#   Rscript bench/sweep_large.R --libs LIB1,LIB2 [--labels L1,L2] [--n N]
#                               [--p P] [--burn B] [--nsweep S] [--ext k1,k2]
#                               [--rounds R]
#
# Defaults: --labels the libraries' paths, --n 1e5, --p 3, --burn 100,
# --nsweep 150, --ext 4,20, --rounds 2.  Data as bench/large.R's.
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
source(file.path(here, "options.R"))
bench_options(c("libs", "labels", "n", "p", "burn", "nsweep", "ext", "rounds"))
libs <- strsplit(opt("libs", "build/lib"), ",")[[1]]
labels <- strsplit(opt("labels", paste(libs, collapse = ",")), ",")[[1]]
n <- as.numeric(opt("n", "1e5"))
p <- as.integer(opt("p", "3"))
burn <- as.integer(opt("burn", "100"))
nsweep <- as.integer(opt("nsweep", "150"))
ext <- as.integer(strsplit(opt("ext", "4,20"), ",")[[1]])
rounds <- as.integer(opt("rounds", "2"))
stopifnot(length(labels) == length(libs), length(ext) == 2L, ext[2] > ext[1])

set.seed(42)
d <- as.data.frame(matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", 1:p))))
d$x1 <- runif(n)
d$y <- 1 + d$x1 + 0.5 * rowSums(d[, -1, drop = FALSE]) + (1 + d$x1) * rnorm(n)
f <- as.formula(paste("y ~", paste0("x", 1:p, collapse = " + ")))

# One build in a fresh R process (a package cannot be loaded twice): the
# figures as one line of deparsed R after "RESULT".
child <- function(lib) {
  code <- sprintf('
    suppressPackageStartupMessages(library(mirvo, lib.loc = "%s"))
    d <- readRDS("%s"); f <- %s
    moves <- list(nuts = 1L, block = 0L, direction = 6L, bandwidth = 3L, warmup = 2L)
    steps <- function(fit, w) sum(vapply(fit$resume, function(r) r$block[[w]][2], 0))
    t0 <- system.time(fit <- mirvo(f, data = d, seed = 1, chains = 1, likelihood = "smooth",
      moves = moves, nsweep = %d, burn = %d, until = "sweeps", progress = FALSE))[["elapsed"]]
    one <- function(k) {
      t <- system.time(e <- extend_fit(fit, nsweep = k, cores = 1))[["elapsed"]]
      list(t = t, steps = steps(e, "nuts_counts"), e = e)
    }
    a <- one(%d); b <- one(%d)
    g <- mirvo:::internal_data(fit); st <- fit$resume[[1L]]$state
    base <- mirvo:::base_code(fit$base, st$lam)
    call <- function()
      .Call(mirvo:::C_mirvo_evaluate, g$x, g$y, g$nrep, as.double(fit$nodes$p),
            as.double(fit$nodes$a), as.integer(fit$ngrid), as.double(fit$hpar),
            as.double(st$theta), as.double(st$b2), as.double(st$omega), as.double(st$proj), base)
    call()
    reps <- max(1L, as.integer(1e7 / nrow(d)))
    ev <- min(vapply(1:5, function(i) system.time(for (k in seq_len(reps)) call())[["elapsed"]], 0)) / reps
    x <- c(unlist(fit$draws), unlist(a$e$draws), unlist(b$e$draws))
    tf <- tempfile(); con <- file(tf, "wb"); writeBin(as.numeric(x), con); close(con)
    cat("RESULT", paste(deparse(list(fit = t0, burn_steps = steps(fit, "nuts_burn_counts"),
              kept = (b$t - a$t) / (%d - %d), steps = (b$steps - a$steps) / (%d - %d),
              eval = ev, threads = mirvo_threads(), digest = unname(tools::md5sum(tf)))), collapse = ""), "\n")',
    normalizePath(lib), data_file, deparse(f), nsweep, burn, ext[1], ext[2], ext[2], ext[1],
    ext[2], ext[1])
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
  line <- grep("^RESULT ", out, value = TRUE)
  if (length(line) != 1L) stop("no result from ", lib, ":\n", paste(out, collapse = "\n"))
  eval(parse(text = sub("^RESULT ", "", line)))
}
data_file <- tempfile(fileext = ".rds")
saveRDS(d, data_file)

cat(sprintf("n = %g, p = %d, one chain, %d sweeps (%d burn-in), extensions of %d and %d; load average before: %s\n\n",
            n, p, nsweep, burn, ext[1], ext[2], readLines("/proc/loadavg", 1L)))
cat("| build | round | threads | fit (s) | leapfrog steps a burn-in sweep | s a kept sweep | leapfrog steps a kept sweep | s a kept sweep / step | evaluation | digest |\n")
cat("|---|---:|---:|---:|---:|---:|---:|---:|---:|---|\n")
for (r in seq_len(rounds)) for (i in seq_along(libs)) {
  x <- child(libs[i])
  cat(sprintf("| %s | %d | %d | %.1f | %.1f | %.3f | %.1f | %.2f ms | %.2f ms | %s |\n", labels[i], r,
              x$threads, x$fit, x$burn_steps / burn, x$kept, x$steps, 1e3 * x$kept / x$steps,
              1e3 * x$eval, substr(x$digest, 1, 12)))
}
cat(sprintf("\nload average after: %s\n", readLines("/proc/loadavg", 1L)))
