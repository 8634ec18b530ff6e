# The main job: a joint quantile regression of household food expenditure on
# income (Engel's data, shipped with quantreg), its summary table, and a plot
# of the coefficient functions.
#
# Usage: Rscript tools/main.R [output.png]
suppressPackageStartupMessages(library(mirvo))
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args) >= 1L) args[1L] else "mirvo-coefficients.png"

data(engel, package = "quantreg")
fit <- mirvo(foodexp ~ income, data = engel, chains = 2, cores = 2, seed = 2024,
             progress = FALSE)
print(summary(fit, tau = c(0.05, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95)))

cat("\nConditional quantiles of food expenditure at three incomes:\n")
print(round(predict(fit, data.frame(income = c(500, 1000, 2000)),
                    tau = c(0.1, 0.5, 0.9)), 1))

grDevices::png(out, width = 1000, height = 500, res = 110)
plot(fit, tau = seq(0.05, 0.95, by = 0.025))
invisible(grDevices::dev.off())
cat(sprintf("\nCoefficient functions written to %s\n", out))
