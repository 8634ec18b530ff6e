# The shared library exports R's entry point and the C interface that other
# compiled code may call by name, and nothing else.

test_that("only the C interface is exported from the shared library", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  so <- getLoadedDLLs()[["mirvo"]][["path"]]
  out <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  syms <- sub("^.* ", "", out)
  model <- c("R_init_mirvo", "mirvo", "fit", "initialize_tovak", "bigQ", "getq",
             "get_proj", "lpost", "mcmc", "sweep", "nobs", "nnode", "ngrid", "nsweep",
             "nvar", "nrep", "incr", "lincr", "nuL", "muL", "nuBp", "muBp", "nuBa", "muBa",
             "muBase", "betBase", "sigmaBase", "sigmaBaseSq", "nuS", "pgrid", "eta",
             "eta_cond", "qd", "cmat_grid", "q")
  utility <- c("sum", "ss", "sumlog", "norm2", "inprod", "f_max", "f_min", "fwhich_min",
               "swap", "setmem", "isetmem", "freemem", "ifreemem", "chfact_try", "chfact",
               "Usolve", "Uprod", "transpose", "cprod", "trace", "fold", "fracf", "logadd",
               "sigmoid", "sigmoid2", "quadsolve", "rperm", "rdisc", "r_simple_dirichlet",
               "rexgam", "qexgam", "pexgam", "ldexgam", "int_simp", "int_trape",
               "int_romberg", "order", "twopow", "grid_len", "grid_incr", "Rprintvec",
               "Rprintveci", "Rprintmat", "Rprintmati")
  expect_true(all(model %in% syms), info = paste(setdiff(model, syms), collapse = " "))
  expect_identical(setdiff(syms, c(model, utility)), character(0))
})
