# The vignette builds where a package it needs is missing: its chunks are
# turned off and its inline values are placeholders, not errors.

# A library of links to every package in use except `hide` (R's own base
# library is always there).
library_without <- function(hide) {
  dir <- tempfile("lib")
  dir.create(dir)
  for (lib in setdiff(normalizePath(.libPaths()), normalizePath(.Library)))
    for (p in setdiff(list.files(lib), hide))
      if (!file.exists(file.path(dir, p))) file.symlink(file.path(lib, p), file.path(dir, p))
  dir
}

test_that("the vignette knits without bayesplot", {
  skip_on_cran()
  skip_if_not_installed("knitr")
  rmd <- system.file("doc", "mirvo.Rmd", package = "mirvo")
  skip_if_not(nzchar(rmd), "the vignette's source is not installed")
  lib <- library_without("bayesplot")
  dir <- tempfile("vignette")
  dir.create(dir)
  file.copy(rmd, dir)
  out <- file.path(dir, "mirvo.md")
  code <- sprintf("stopifnot(!requireNamespace('bayesplot', quietly = TRUE)); knitr::knit(%s, %s, quiet = TRUE)",
                  deparse(file.path(dir, "mirvo.Rmd")), deparse(out))
  log <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                                  env = c(paste0("R_LIBS=", lib), paste0("R_LIBS_SITE=", lib),
                                          paste0("R_LIBS_USER=", lib)),
                                  stdout = TRUE, stderr = TRUE))
  expect_null(attr(log, "status"), info = paste(log, collapse = "\n"))
  md <- readLines(out)
  expect_true(any(grepl("needs the packages bayesplot and was built without running its code", md)))
  expect_true(any(grepl("(income [not run])", md, fixed = TRUE)))
})
