# Draws each plot of mirvo into a PNG beside this script, for looking at.
#   R_LIBS=build/lib Rscript bench/figures/make.R
suppressPackageStartupMessages(library(mirvo))
out <- function(name) file.path("bench", "figures", paste0(name, ".png"))
data(engel, package = "quantreg")
fit <- mirvo(foodexp ~ income, data = engel, nsweep = 6000, chains = 2, cores = 2,
             seed = 2024, progress = FALSE)
engel$group <- factor(cut(engel$income, c(0, 600, 1000, Inf)), labels = c("low", "mid", "high"))
fit3 <- mirvo(foodexp ~ income + group, data = engel, nsweep = 3000, chains = 3,
              cores = 3, seed = 7, progress = FALSE)
nd <- data.frame(income = c(500, 1000, 2000))
figures <- list(
  coef = function() plot(fit),
  coef_ls_band = function() plot(fit, ls_band = TRUE, tau = seq(0.05, 0.95, by = 0.025)),
  coef_four_panels = function() plot(fit3, ls_band = TRUE),
  summary = function() plot(summary(fit, tau = c(0.1, 0.25, 0.5, 0.75, 0.9))),
  trace = function() plot(fit3, type = "trace", tau = c(0.1, 0.9), which = c("income", "sigma", "logpost")),
  quantile = function() plot(fit, type = "quantile", newdata = nd),
  cdf = function() plot(fit, type = "cdf", newdata = nd),
  density = function() plot(fit, type = "density", newdata = nd)
)
for (nm in names(figures)) {
  grDevices::png(out(nm), width = 900, height = 550, res = 100)
  figures[[nm]]()
  invisible(grDevices::dev.off())
  cat("wrote", out(nm), "\n")
}
