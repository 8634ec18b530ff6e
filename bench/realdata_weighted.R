# Whether mirvo's loss to rq on a real set is that of a likelihood fit: a
# model with a spread that varies with x weights each row's residual by one
# over its spread (the score of a location-scale likelihood is psi(r / s) / s),
# so where the lines are not the data's true quantiles its lines are those of
# a quantile regression weighted by 1 / spread, not rq's, and the unweighted
# pinball loss prefers rq's. This script fits rq level by level weighted by
# one over a spread estimate (rq's 0.9 line minus its 0.1 line at the row,
# floored at a tenth of its median) on the same five folds as
# bench/realdata.R, its predictions sorted across tau, and gives its
# cross-validated loss over rq-sorted's beside mirvo's (from a
# `bench/realdata.R --save` file), and the median slopes (per standard
# deviation of the covariate) of rq, weighted rq and mirvo on all rows.
#
# Usage: Rscript bench/realdata_weighted.R --in FILE.rds [--data prestige,...]
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "bench"
})
source(file.path(here, "options.R"))
if (sys.nframe() == 0L) bench_options(c("in", "data"))
source(file.path(here, "realdata.R"))
source(file.path(here, "realdata_levels.R"))

spread_weights <- function(formula, data) {
  f <- quantreg::rq(formula, tau = c(0.1, 0.9), data = data)
  s <- fitted(f)[, 2L] - fitted(f)[, 1L]
  1 / pmax(s, 0.1 * stats::median(s))
}

weighted_rq <- function(formula, train, test) {
  train$.w <- spread_weights(formula, train)
  f <- quantreg::rq(formula, tau = panel_taus, data = train, weights = .w)
  list(fit = f, pred = t(apply(matrix(predict(f, newdata = test), nrow(test)), 1L, sort)))
}

if (sys.nframe() == 0L) {
  saved <- readRDS(opt("in", stop("--in FILE.rds is needed")))
  sets <- strsplit(opt("data", paste(names(saved$sets), collapse = ",")), ",")[[1]]
  cv <- do.call(rbind, lapply(sets, function(nm) {
    s <- real_data(nm)
    folds <- cv_folds(nrow(s$data), length(saved$sets[[nm]]$folds), 11)
    L <- set_losses(saved$sets[[nm]], panel_taus)
    lw <- do.call(rbind, lapply(seq_along(saved$sets[[nm]]$folds), function(f) {
      test <- s$data[folds == f, , drop = FALSE]
      y <- model.response(model.frame(s$formula, test))
      pinball_rows(y, weighted_rq(s$formula, s$data[folds != f, , drop = FALSE], test)$pred,
                   panel_taus)
    }))
    data.frame(data = nm, ratio_mirvo = sum(L$m) / sum(L$r), ratio_weighted_rq = sum(lw) / sum(L$r))
  }))
  writeLines(c("", md_table(cv)))
  slopes <- do.call(rbind, lapply(sets, function(nm) {
    s <- real_data(nm)
    X <- model.matrix(s$formula, s$data)[, -1L, drop = FALSE]
    sdx <- apply(X, 2L, stats::sd)
    d <- s$data
    d$.w <- spread_weights(s$formula, d)
    w <- coef(quantreg::rq(s$formula, tau = 0.5, data = d, weights = .w))[-1L] * sdx
    a <- saved$sets[[nm]]$all
    m <- a$coef[-1L, "tau=0.5"] * sdx
    r <- a$coef_rq[-1L, which.min(abs(panel_taus - 0.5))] * sdx
    data.frame(data = nm, covariate = names(sdx), rq = r, weighted_rq = w, mirvo = m)
  }))
  writeLines(c("", md_table(slopes)))
}
