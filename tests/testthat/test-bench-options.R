# The benchmark scripts' option reader (bench/options.R): --help prints the
# usage, anything a script does not take is refused before any work.  The
# benchmarks live in the source tree only, so this runs from a checkout.

bench_dir <- function() {
  d <- test_path("..", "..", "bench")
  skip_if_not(file.exists(file.path(d, "options.R")), "no bench/ (not a source checkout)")
  normalizePath(d)
}

test_that("the option reader accepts what a script takes and names what is wrong", {
  env <- new.env()
  sys.source(file.path(bench_dir(), "options.R"), envir = env)
  check <- function(args) env$check_options(c("reps", "out"), "quick", args)
  cases <- list(
    list(args = character(), out = ""),
    list(args = c("--reps", "3", "--quick", "--out", "a.md"), out = ""),
    list(args = c("--reps", "-1"), out = ""),
    list(args = "--help", out = "help"),
    list(args = c("--reps", "3", "-h"), out = "help"),
    list(args = c("--bogus", "1"), out = "unknown option --bogus (this script takes --reps, --out, --quick, --help)"),
    list(args = "--reps", out = "option --reps needs a value"),
    list(args = c("--reps", "--quick"), out = "option --reps needs a value"),
    list(args = "3", out = "unexpected argument '3' (options start with --)"),
    list(args = "--", out = "unexpected argument '--' (options start with --)")
  )
  for (cs in cases) expect_identical(check(cs$args), cs$out, info = paste(cs$args, collapse = " "))
  expect_identical(env$opt("reps", "9", c("--out", "x", "--reps", "4")), "4")
  expect_identical(env$opt("reps", "9", "--quick"), "9")
  expect_true(env$flag("quick", c("--reps", "1", "--quick")))
  expect_false(env$flag("quick", c("--reps", "1")))
})

test_that("every benchmark script prints its usage on --help and refuses an unknown option", {
  skip_on_cran()
  dir <- bench_dir()
  rscript <- file.path(R.home("bin"), "Rscript")
  run <- function(script, args) {
    out <- tempfile(); err <- tempfile()
    status <- system2(rscript, c(shQuote(script), args), stdout = out, stderr = err)
    list(status = status, out = readLines(out), err = readLines(err))
  }
  scripts <- list.files(dir, "\\.R$", full.names = TRUE)
  scripts <- scripts[!basename(scripts) %in% c("options.R", "panel.R")]
  expect_gt(length(scripts), 0L)
  for (s in scripts) {
    usage <- sub("^# ?", "", readLines(s, n = 1L))
    help <- run(s, "--help")
    expect_identical(help$status, 0L, info = s)
    expect_identical(help$out[1L], usage, info = s)
    bad <- run(s, c("--bogus", "1"))
    expect_identical(bad$status, 2L, info = s)
    expect_match(bad$err[1L], paste0("^", basename(s), ": unknown option --bogus"), info = s)
    expect_true(usage %in% bad$err, info = s)
  }
})
