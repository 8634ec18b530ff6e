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
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
source(file.path(here, "options.R"))
# the options are checked (and --help answered) before the package loads
if (sys.nframe() == 0L) bench_options(c("data", "folds", "jobs", "args", "out"))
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

real_data <- function(name) {
  s <- real_sets[[name]]()
  vars <- all.vars(s$formula)
  s$data <- stats::na.omit(s$data[, vars, drop = FALSE])
  s$name <- name
  s
}

pinball <- function(y, pred, taus) {
  r <- y - pred
  mean(sweep(r, 2L, taus, function(u, t) u * (t - (u < 0))))
}

cv_folds <- function(n, k, seed) {
  set.seed(seed)
  sample(rep_len(seq_len(k), n))
}

cv_loss <- function(s, k, extra, jobs) {
  folds <- cv_folds(nrow(s$data), k, 11)
  one <- function(f) {
    train <- s$data[folds != f, , drop = FALSE]
    test <- s$data[folds == f, , drop = FALSE]
    y <- model.response(model.frame(s$formula, test))
    fit <- do.call(mirvo, c(list(s$formula, data = train, seed = 1, progress = FALSE,
                                 cores = 1L), extra))
    pm <- predict(fit, newdata = test, tau = panel_taus)
    rq <- quantreg::rq(s$formula, tau = panel_taus, data = train)
    pr <- predict(rq, newdata = test)
    pr <- t(apply(matrix(pr, nrow(test)), 1L, sort))
    c(mirvo = pinball(y, as.matrix(pm), panel_taus), rq = pinball(y, pr, panel_taus),
      n = nrow(test))
  }
  r <- do.call(rbind, parallel::mclapply(seq_len(k), one, mc.cores = jobs))
  w <- r[, "n"] / sum(r[, "n"])
  c(mirvo = sum(w * r[, "mirvo"]), rq = sum(w * r[, "rq"]))
}

mixing <- function(s, extra) {
  t0 <- proc.time()[["elapsed"]]
  fit <- do.call(mirvo, c(list(s$formula, data = s$data, seed = 1, progress = FALSE), extra))
  secs <- proc.time()[["elapsed"]] - t0
  mx <- coef_mixing(fit)
  c(rhat = mx$rhat, ess = mx$ess, secs = secs, ess_s = mx$ess / secs)
}

if (sys.nframe() == 0L) {
  sets <- strsplit(opt("data", paste(names(real_sets), collapse = ",")), ",")[[1]]
  unknown <- setdiff(sets, names(real_sets))
  if (length(unknown)) stop("unknown data set(s): ", paste(unknown, collapse = ", "))
  k <- as.integer(opt("folds", "5"))
  jobs <- as.integer(opt("jobs", "2"))
  extra <- eval(parse(text = opt("args", "list()")))
  rows <- lapply(sets, function(nm) {
    s <- real_data(nm)
    cv <- cv_loss(s, k, extra, jobs)
    mx <- mixing(s, extra)
    data.frame(data = nm, n = nrow(s$data), p = length(all.vars(s$formula)) - 1L,
               cv_mirvo = cv[["mirvo"]], cv_rq_sorted = cv[["rq"]],
               ratio = cv[["mirvo"]] / cv[["rq"]], rhat = mx[["rhat"]],
               ess_bulk = mx[["ess"]], secs = mx[["secs"]], ess_per_sec = mx[["ess_s"]])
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
}
