# Real data sets with one to six covariates, taken from installed R
# packages: the five-fold cross-validated pinball loss of mirvo's default
# fit over the 19 levels tau = 0.05 ... 0.95, beside quantreg::rq fitted
# level by level with its predictions sorted across tau at every row (so
# that they do not cross), and the mixing of the default fit on all the
# data (worst split R-hat and bulk ESS over every coefficient at the 19
# levels, with the seconds it took and that ESS per second).
#
# Usage: Rscript bench/realdata.R [--data engel,boston,...] [--folds 5]
#   [--jobs 2] [--args 'list(nsweep = 20000)'] [--out FILE.md]
#   [--mixing 0] [--loo 1] [--save FILE.rds]
#
# The fold fits and the fit on all rows of every set are jobs of one pool of
# --jobs processes; every fit runs its chains one after the other on one core
# (cores = 1), so `secs` is the time of both chains in turn. Every fit has
# seed 1 unless --args gives another (to see the Monte Carlo spread of the
# ratios). cv_secs is the mean time of the fold fits and cv_rhat their worst
# R-hat. --mixing 0 leaves out the fit on all rows (and its columns); --loo 1
# adds elpd_loo of that fit (loo::loo on log_lik). --save writes per set the
# folds, the responses and both methods' predictions at the 19 levels of
# every held-out row, and the coefficients of the fit on all rows beside
# rq's, for bench/realdata_levels.R, realdata_weighted.R and
# realdata_compare.R. --data also takes the variants of some sets listed
# below the sets (not run by default).
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
source(file.path(here, "options.R"))
# the options are checked (and --help answered) before the package loads
if (sys.nframe() == 0L) bench_options(c("data", "folds", "jobs", "args", "out", "mixing", "loo", "save"))
suppressPackageStartupMessages(library(mirvo))
source(file.path(here, "panel.R"))

# name -> (data, formula); rows with a missing value are dropped
real_sets <- list(
  engel = function() list(data = get_data("engel", "quantreg"), formula = foodexp ~ income),
  birthwt = function() list(data = get_data("birthwt", "MASS"), formula = bwt ~ age + lwt),
  cps1985 = function() {
    d <- get_data("CPS1985", "AER")
    d$logwage <- log(d$wage)
    list(data = d, formula = logwage ~ education + experience)
  },
  prestige = function() list(data = get_data("Prestige", "carData"),
                             formula = prestige ~ income + education + women),
  airquality = function() list(data = get_data("airquality", "datasets"),
                               formula = Ozone ~ Solar.R + Wind + Temp),
  caschools = function() {
    d <- get_data("CASchools", "AER")
    d$str <- d$students / d$teachers
    list(data = d, formula = read ~ income + english + lunch + str)
  },
  boston = function() list(data = get_data("Boston", "MASS"),
                           formula = medv ~ lstat + rm + ptratio + dis + crim + nox),
  # professors' salaries by years since the PhD and years of service
  salaries = function() list(data = get_data("Salaries", "carData"),
                             formula = salary ~ yrs.since.phd + yrs.service),
  # house prices in Windsor, Ontario
  houseprices = function() list(data = get_data("HousePrices", "AER"),
                                formula = price ~ lotsize + bedrooms + bathrooms + stories),
  # growth of GDP per head across countries
  barro = function() list(data = get_data("barro", "quantreg"),
                          formula = y.net ~ lgdp2 + mse2 + lexp2 + Iy2 + gcony2 + pol2),
  # fertility of Swiss provinces in 1888
  swiss = function() list(data = get_data("swiss", "datasets"),
                          formula = Fertility ~ Agriculture + Education + Catholic +
                            Infant.Mortality),
  # fuel use of 1974 cars
  mtcars = function() list(data = get_data("mtcars", "datasets"), formula = mpg ~ wt + hp + qsec),
  # heart weight of cats by body weight
  cats = function() list(data = get_data("cats", "MASS"), formula = Hwt ~ Bwt + Sex),
  # occupational prestige by income and education
  duncan = function() list(data = get_data("Duncan", "carData"),
                           formula = prestige ~ income + education))

# Variants of the sets above on a scale where the lines are nearer linear
# (the log of a skewed response or covariate), not in the default list:
# whether the loss to rq on a set is that of lines that are not the data's
# quantiles.
variant_sets <- list(
  airquality_log = function() {
    d <- get_data("airquality", "datasets")
    d$logOzone <- log(d$Ozone)
    list(data = d, formula = logOzone ~ Solar.R + Wind + Temp)
  },
  boston_log = function() {
    d <- get_data("Boston", "MASS")
    d$logmedv <- log(d$medv)
    d$loglstat <- log(d$lstat)
    list(data = d, formula = logmedv ~ loglstat + rm + ptratio + dis + crim + nox)
  },
  # medv is capped at 50 (16 rows at the cap): the rows below it
  boston_below50 = function() {
    d <- get_data("Boston", "MASS")
    list(data = d[d$medv < 50, ], formula = medv ~ lstat + rm + ptratio + dis + crim + nox)
  },
  salaries_log = function() {
    d <- get_data("Salaries", "carData")
    d$logsalary <- log(d$salary)
    list(data = d, formula = logsalary ~ yrs.since.phd + yrs.service)
  },
  prestige_log = function() {
    d <- get_data("Prestige", "carData")
    d$logincome <- log(d$income)
    list(data = d, formula = prestige ~ logincome + education + women)
  })

real_data <- function(name) {
  s <- c(real_sets, variant_sets)[[name]]()
  vars <- all.vars(s$formula)
  s$data <- stats::na.omit(s$data[, vars, drop = FALSE])
  s$name <- name
  s
}

cv_folds <- function(n, k, seed) {
  set.seed(seed)
  sample(rep_len(seq_len(k), n))
}

# One fold: both methods fitted on the other folds, their predictions at the
# 19 levels of the held-out rows.
cv_fold <- function(s, folds, f, extra) {
  train <- s$data[folds != f, , drop = FALSE]
  test <- s$data[folds == f, , drop = FALSE]
  y <- model.response(model.frame(s$formula, test))
  t0 <- proc.time()[["elapsed"]]
  fit <- do.call(mirvo, modifyList(list(s$formula, data = train, seed = 1, progress = FALSE,
                                        cores = 1L), extra))
  secs <- proc.time()[["elapsed"]] - t0
  pm <- as.matrix(predict(fit, newdata = test, tau = panel_taus))
  rq <- quantreg::rq(s$formula, tau = panel_taus, data = train)
  pr <- predict(rq, newdata = test)
  pr <- t(apply(matrix(pr, nrow(test)), 1L, sort))
  list(rows = which(folds == f), y = unname(y), mirvo = unname(pm), rq = unname(pr),
       secs = secs, rhat = coef_mixing(fit)$rhat)
}

# The fit on all rows: its mixing, its coefficients beside rq's and (with
# loo) its PSIS leave-one-out elpd.
all_rows_fit <- function(s, extra, with_loo) {
  t0 <- proc.time()[["elapsed"]]
  fit <- do.call(mirvo, modifyList(list(s$formula, data = s$data, seed = 1, progress = FALSE,
                                        cores = 1L), extra))
  secs <- proc.time()[["elapsed"]] - t0
  mx <- coef_mixing(fit)
  out <- list(rhat = mx$rhat, ess = mx$ess, secs = secs, ess_s = mx$ess / secs,
              coef = coef(fit, tau = panel_taus),
              coef_rq = coef(quantreg::rq(s$formula, tau = panel_taus, data = s$data)))
  if (with_loo) {
    lo <- suppressWarnings(loo::loo(fit))
    out$elpd <- lo$estimates["elpd_loo", "Estimate"]
    out$elpd_se <- lo$estimates["elpd_loo", "SE"]
    out$pareto_k <- max(lo$diagnostics$pareto_k)
  }
  out
}

pinball_rows <- function(y, pred, taus) {
  r <- y - pred
  sweep(r, 2L, taus, function(u, t) u * (t - (u < 0)))
}

if (sys.nframe() == 0L) {
  sets <- strsplit(opt("data", paste(names(real_sets), collapse = ",")), ",")[[1]]
  unknown <- setdiff(sets, c(names(real_sets), names(variant_sets)))
  if (length(unknown)) stop("unknown data set(s): ", paste(unknown, collapse = ", "))
  k <- as.integer(opt("folds", "5"))
  jobs <- as.integer(opt("jobs", "2"))
  extra <- eval(parse(text = opt("args", "list()")))
  with_mixing <- opt("mixing", "1") != "0"
  with_loo <- opt("loo", "0") != "0"
  data <- lapply(setNames(sets, sets), real_data)
  folds <- lapply(data, function(s) cv_folds(nrow(s$data), k, 11))
  tasks <- do.call(rbind, lapply(sets, function(nm)
    data.frame(set = nm, fold = c(if (with_mixing) 0L, seq_len(k)))))
  res <- parallel::mclapply(seq_len(nrow(tasks)), function(i) {
    nm <- tasks$set[i]; f <- tasks$fold[i]
    if (f == 0L) all_rows_fit(data[[nm]], extra, with_loo)
    else cv_fold(data[[nm]], folds[[nm]], f, extra)
  }, mc.cores = jobs, mc.preschedule = FALSE)
  bad <- vapply(res, inherits, logical(1), "try-error")
  if (any(bad)) stop("jobs failed: ", paste(unlist(res[bad]), collapse = "; "))
  saved <- list()
  rows <- lapply(sets, function(nm) {
    s <- data[[nm]]
    cvs <- res[tasks$set == nm & tasks$fold > 0L]
    lm_ <- lapply(cvs, function(r) pinball_rows(r$y, r$mirvo, panel_taus))
    lr_ <- lapply(cvs, function(r) pinball_rows(r$y, r$rq, panel_taus))
    cv_m <- mean(do.call(rbind, lm_)); cv_r <- mean(do.call(rbind, lr_))
    row <- data.frame(data = nm, n = nrow(s$data), p = length(all.vars(s$formula)) - 1L,
                      cv_mirvo = cv_m, cv_rq_sorted = cv_r, ratio = cv_m / cv_r,
                      cv_secs = mean(vapply(cvs, `[[`, 0, "secs")),
                      cv_rhat = max(vapply(cvs, `[[`, 0, "rhat")))
    saved[[nm]] <<- list(folds = cvs, formula = s$formula)
    if (with_mixing) {
      mx <- res[[which(tasks$set == nm & tasks$fold == 0L)]]
      row <- cbind(row, data.frame(rhat = mx$rhat, ess_bulk = mx$ess, secs = mx$secs,
                                   ess_per_sec = mx$ess_s))
      if (with_loo) row <- cbind(row, data.frame(elpd_loo = mx$elpd, elpd_se = mx$elpd_se,
                                                 pareto_k = mx$pareto_k))
      saved[[nm]]$all <<- mx
    }
    row
  })
  tab <- do.call(rbind, rows)
  num <- vapply(tab, is.numeric, logical(1))
  shown <- tab
  shown[num] <- lapply(tab[num], function(v) signif(v, 4))
  md <- c(paste("|", paste(names(shown), collapse = " | "), "|"),
          paste("|", paste(rep("---", ncol(shown)), collapse = " | "), "|"),
          apply(shown, 1L, function(r) paste("|", paste(r, collapse = " | "), "|")))
  writeLines(md)
  out <- opt("out", "")
  if (nzchar(out)) writeLines(md, out)
  save_to <- opt("save", "")
  if (nzchar(save_to)) saveRDS(list(extra = extra, taus = panel_taus, table = tab,
                                    sets = saved), save_to)
}
