# Base distributions: the quantile function B through which the curves q0
# and q1 enter the conditional quantile function.  The compiled code holds
# the table of bases and their functions; R knows a base by its name and
# asks the compiled code for its values.

# The compiled base table: name, about, offered (a choice of mirvo()), needs_df,
# tail_weights (how many the sampler moves), scores_tails (the outer cells
# follow the base's tails); the row is the base's code + 1.
base_table <- local({
  tab <- NULL
  function() {
    if (is.null(tab)) tab <<- as.data.frame(.Call(C_mirvo_base_table), stringsAsFactors = FALSE)
    tab
  }
})

#' The base distributions
#'
#' Lists the base distributions \code{\link{mirvo}} offers: the name to give
#' as its \code{base}, what the base is, whether it needs degrees of freedom
#' (\code{df}), and how many tail weights of its own the sampler moves.
#'
#' @return A data frame with columns \code{base}, \code{about},
#'   \code{needs_df} and \code{tail_weights}.
#' @examples
#' mirvo_bases()
#' @export
mirvo_bases <- function() {
  tab <- base_table()[base_table()$offered, ]
  data.frame(base = tab$name, about = tab$about, needs_df = tab$needs_df,
             tail_weights = tab$tail_weights, stringsAsFactors = FALSE, row.names = NULL)
}

# The base of a fit: a list with its name, the degrees of freedom of a
# Student t, and the code of the compiled sampler.  "clamped_cauchy" is the
# original model's Cauchy, whose outer cells are scored like the others.
make_base <- function(base = "logistic", df = NULL) {
  tab <- base_table()
  offered <- tab$name[tab$offered]
  if (!is.character(base) || length(base) != 1L || is.na(base) || !(base %in% tab$name))
    stop(sprintf("'base' must be one of %s",
                 paste0("\"", offered, "\"", collapse = ", ")), call. = FALSE)
  row <- match(base, tab$name)
  if (tab$needs_df[row]) {
    if (is.null(df))
      stop(sprintf("'base = \"%s\"' needs its degrees of freedom 'df'", base), call. = FALSE)
    df <- check_number(df, "df", 0, Inf, open = TRUE)
  } else if (!is.null(df)) {
    stop(sprintf("'df' is used only with %s",
                 paste0("'base = \"", tab$name[tab$needs_df], "\"'", collapse = ", ")),
         call. = FALSE)
  }
  list(name = base, df = if (tab$needs_df[row]) df else NA_real_, kind = row - 1L,
       lam_sd = 0.4)
}

# The compiled code's description of a base; `lam` starts the tail weights
# of the lambda base.
base_code <- function(base, lam = c(0, 0))
  list(kind = base$kind, df = if (is.na(base$df)) 1 else base$df, lam = as.double(lam),
       lam_sd = as.double(base$lam_sd), smooth = is_smooth(base))

# Whether a fit's likelihood is the smooth one (fits made before the choice
# existed have the grid likelihood).
is_smooth <- function(base) isTRUE(base$smooth)

has_tail_weights <- function(base) base_table()$tail_weights[base$kind + 1L] > 0L

scores_tails <- function(base) base_table()$scores_tails[base$kind + 1L]

# A function of the base at every element of x (see mirvo_base_eval in the
# compiled code): "quantile", "lower_tail" (from log v), "log_elasticity",
# "log_cdf" or "log_density".  `lam` holds the tail weights of the lambda
# base (lower, upper): two numbers, or a 2-row matrix with one column per
# column of x (per element when x is a vector).  Keeps the dimensions of x.
base_eval <- function(what, x, base, lam = c(0, 0)) {
  out <- .Call(C_mirvo_base_eval, base_code(base), what, as.double(x),
               if (has_tail_weights(base)) as.double(lam))
  dim(out) <- dim(x)
  out
}

# B(u), the base's quantile function.
base_quantile <- function(u, base, lam = c(0, 0)) base_eval("quantile", u, base, lam)
