# Base distributions: the quantile function B through which the curves q0
# and q1 enter the conditional quantile function.  The compiled code knows
# each by a code; R evaluates the same functions for the fitted quantiles.

base_names <- c("logistic", "normal", "cauchy", "t")

# The base of a fit: a list with its name, the degrees of freedom of a
# Student t, and the code of the compiled sampler.  "spec" is the original
# model's clamped Cauchy, whose outer cells are scored like the others.
base_spec <- function(base = "logistic", df = NULL) {
  if (!is.character(base) || length(base) != 1L || is.na(base) ||
      !(base %in% c(base_names, "clamped_cauchy")))
    stop(sprintf("'base' must be one of %s",
                 paste0("\"", base_names, "\"", collapse = ", ")), call. = FALSE)
  if (base == "t") {
    if (is.null(df))
      stop("'base = \"t\"' needs its degrees of freedom 'df'", call. = FALSE)
    df <- check_number(df, "df", 0, Inf, open = TRUE)
  } else if (!is.null(df)) {
    stop("'df' is used only with 'base = \"t\"'", call. = FALSE)
  }
  kind <- match(base, c("clamped_cauchy", "cauchy", "logistic", "normal", "t")) - 1L
  list(name = base, df = if (base == "t") df else if (base %in% c("cauchy", "clamped_cauchy")) 1 else NA_real_,
       kind = as.integer(kind))
}

# The compiled code's description of a base.
base_code <- function(base) list(kind = base$kind, df = if (is.na(base$df)) 1 else base$df)

# The base of a fit (fits made before the choice existed used the clamped
# Cauchy).
fit_base <- function(object) {
  if (is.null(object$base)) base_spec("clamped_cauchy") else object$base
}

# B(u), the base's quantile function.
base_quantile <- function(u, base) {
  switch(base$name,
         clamped_cauchy = bigQ(u),
         cauchy = stats::qt(u, 1),
         logistic = log(u) - log1p(-u),
         normal = stats::qnorm(u),
         t = stats::qt(u, base$df))
}

# The base's density and distribution function.
base_density <- function(x, base, log = FALSE) {
  switch(base$name,
         clamped_cauchy = , cauchy = stats::dt(x, 1, log = log),
         logistic = stats::dlogis(x, log = log),
         normal = stats::dnorm(x, log = log),
         t = stats::dt(x, base$df, log = log))
}

base_cdf <- function(x, base) {
  switch(base$name,
         clamped_cauchy = , cauchy = stats::pt(x, 1),
         logistic = stats::plogis(x),
         normal = stats::pnorm(x),
         t = stats::pt(x, base$df))
}

base_label <- function(base) {
  switch(base$name, clamped_cauchy = "Cauchy (clamped)", cauchy = "Cauchy",
         logistic = "logistic", normal = "normal",
         t = sprintf("Student t with %g df", base$df))
}
