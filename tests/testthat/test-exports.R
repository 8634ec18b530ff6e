# The shared library exports R's entry point and the C interface that other
# compiled code may call by name, and nothing else.

test_that("only the C interface is exported from the shared library", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  so <- getLoadedDLLs()[["mirvo"]][["path"]]
  out <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  syms <- sub("^.* ", "", out)
  listed <- scan(system.file("exports", package = "mirvo"), what = "", comment.char = "#",
                 quiet = TRUE)
  expect_true(all(c("R_init_mirvo", "mirvo", "fit", "lpost", "nobs", "chfact") %in% listed))
  expect_identical(sort(syms), sort(listed))
})
