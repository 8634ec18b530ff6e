# Base distributions: the quantile function B through which the curves q0
# and q1 enter the conditional quantile function.  The compiled code knows
# each by a code; R evaluates the same functions for the fitted quantiles.

base_names <- c("logistic", "normal", "cauchy", "t", "lambda")

# The base of a fit: a list with its name, the degrees of freedom of a
# Student t, and the code of the compiled sampler.  "clamped_cauchy" is the
# original model's Cauchy, whose outer cells are scored like the others.
make_base <- function(base = "logistic", df = NULL) {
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
  kind <- match(base, c("clamped_cauchy", "cauchy", "logistic", "normal", "t", "lambda")) - 1L
  list(name = base, df = if (base == "t") df else if (base %in% c("cauchy", "clamped_cauchy")) 1 else NA_real_,
       kind = as.integer(kind), lam_sd = 0.4)
}

# The compiled code's description of a base; `lam` starts the tail weights
# of the lambda base.
base_code <- function(base, lam = c(0, 0))
  list(kind = base$kind, df = if (is.na(base$df)) 1 else base$df, lam = as.double(lam),
       lam_sd = as.double(base$lam_sd %||% 0.4))

`%||%` <- function(a, b) if (is.null(a)) b else a

has_tail_weights <- function(base) identical(base$name, "lambda")

# The base of a fit (fits made before the choice existed used the clamped
# Cauchy).
fit_base <- function(object) {
  if (is.null(object$base)) make_base("clamped_cauchy") else object$base
}

# B(u), the base's quantile function; `lam` holds the tail weights of the
# lambda base (lower, upper): two numbers, or a 2-row matrix with one column
# per column of u (per element when u is a vector).
base_quantile <- function(u, base, lam = c(0, 0)) {
  switch(base$name,
         clamped_cauchy = bigQ(u),
         cauchy = stats::qt(u, 1),
         logistic = log(u) - log1p(-u),
         normal = stats::qnorm(u),
         t = stats::qt(u, base$df),
         lambda = {
           if (is.matrix(lam)) {
             per <- if (is.matrix(u)) nrow(u) else 1L
             l0 <- rep(lam[1L, ], each = per)
             l1 <- rep(lam[2L, ], each = per)
           } else {
             l0 <- lam[1L]
             l1 <- lam[2L]
           }
           out <- box_cox(l0, log(u)) - box_cox(l1, log1p(-u))
           if (is.matrix(u)) dim(out) <- dim(u)
           out
         })
}

# (exp(l x) - 1) / l, and x at l = 0.
box_cox <- function(l, x) {
  l <- rep_len(l, length(x))
  out <- expm1(l * x) / l
  zero <- l == 0
  out[zero] <- x[zero]
  out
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
         t = sprintf("Student t with %g df", base$df),
         lambda = "generalised lambda, tail weights from the data")
}
