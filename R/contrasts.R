# Contrasts of coefficient functions and predicted quantiles, from the joint
# posterior of all levels.

#' Contrasts across quantile levels and covariate values
#'
#' Posterior summaries of contrasts of the coefficient functions, such as
#' the slope of a covariate at the level 0.9 minus its slope at 0.1, or of
#' the conditional quantiles at rows of \code{newdata}, such as the
#' predicted 0.9 quantile at one row minus that at another. Every
#' contrast is computed draw by draw from the joint posterior of all
#' levels, so it needs no test statistic: its posterior mean, central
#' credible interval and the posterior probability that it is above zero
#' answer the question directly. This is what \code{anova()} of
#' \code{quantreg::rq} fits at several levels answers with a Wald test of
#' equal slopes.
#'
#' Each contrast is an R expression, given unquoted or as a string (a
#' character vector gives one contrast per element), in which
#' \describe{
#'   \item{\code{name[tau]}}{is the coefficient function \code{name} (a
#'     name of \code{coef(object)}; in backticks when it is not
#'     syntactic, as \code{`(Intercept)`[0.5]}) at the level \code{tau};}
#'   \item{\code{Q[row, tau]}}{is the conditional quantile at the level
#'     \code{tau} for the row \code{row} of \code{newdata} (a number or a
#'     row name); it hides a coefficient named \code{Q}.}
#' }
#' Any arithmetic of these is allowed (differences, differences of
#' differences, ratios), and other values are taken from the calling
#' environment. A vector of levels or rows gives one contrast per element,
#' so \code{income[c(0.25, 0.75)] - income[0.5]} is two contrasts. Names
#' given to the arguments label the contrasts; by default the expression
#' labels itself.
#'
#' @param object a \code{"mirvo"} fit.
#' @param ... the contrasts, as expressions or strings (see Details).
#' @param newdata a data frame with the covariates of the rows that
#'   \code{Q[row, tau]} refers to; by default the data of the fit. Checked
#'   as in \code{\link{predict.mirvo}}.
#' @param level probability of the central credible intervals.
#' @return A data frame with one row per contrast: \code{contrast} (its label),
#'   \code{estimate} (the posterior mean), \code{std.error} (the posterior
#'   standard deviation), \code{conf.low} and \code{conf.high} (the
#'   central credible interval of probability \code{level}) and
#'   \code{prob.positive} (the posterior probability that the contrast is
#'   above zero), and the convergence diagnostics of its draws:
#'   \code{rhat} (rank-normalised split R-hat), \code{ess_bulk} and
#'   \code{ess_tail} (bulk and tail effective sample sizes), as
#'   \code{\link{summary.mirvo}} gives them for the coefficients.
#' @seealso \code{\link{coef.mirvo}} and \code{\link{predict.mirvo}} for the
#'   coefficient functions and quantiles themselves.
#' @examples
#' fit <- example_fit()
#' # does the slope of speed change between the levels 0.1 and 0.9?
#' quantile_contrasts(fit, slope = speed[0.9] - speed[0.1])
#' # the predicted 0.9 quantile at speed 20 against speed 10, and the
#' # spread between the quartiles there
#' nd <- data.frame(speed = c(10, 20), row.names = c("slow", "fast"))
#' quantile_contrasts(fit, Q["fast", 0.9] - Q["slow", 0.9],
#'                    iqr_change = (Q[2, 0.75] - Q[2, 0.25]) - (Q[1, 0.75] - Q[1, 0.25]),
#'                    newdata = nd)
#' # several levels at once, as strings
#' quantile_contrasts(fit, "speed[c(0.25, 0.75)] - speed[0.5]")
#' @export
quantile_contrasts <- function(object, ..., newdata = NULL, level = 0.9) {
  if (!inherits(object, "mirvo")) stop("'object' must be a \"mirvo\" fit", call. = FALSE)
  level <- check_level(level)
  exprs <- as.list(substitute(list(...)))[-1L]
  if (!length(exprs))
    stop("give at least one contrast, such as speed[0.9] - speed[0.1]", call. = FALSE)
  labels <- names(exprs) %||% character(length(exprs))
  ndraw <- sum(chain_draws(object))
  mask <- contrast_mask(object, newdata, parent.frame(), ndraw)
  parts <- list()
  for (i in seq_along(exprs)) {
    e <- exprs[[i]]
    given <- if (is.character(e)) e else {
      v <- eval_contrast(e, mask, contrast_label(e))
      if (is.character(v)) v else list(v)
    }
    if (is.character(given)) {
      # strings: one contrast each, labelled by their names or themselves
      nm <- names(given) %||% character(length(given))
      if (length(given) == 1L && nzchar(labels[i])) nm <- labels[i]
      for (k in seq_along(given)) {
        lab <- if (nzchar(nm[k])) nm[k] else given[[k]]
        ex <- parse_contrast(given[[k]])
        parts <- c(parts, list(list(label = lab, draws = eval_contrast(ex, mask, lab))))
      }
    } else {
      lab <- if (nzchar(labels[i])) labels[i] else contrast_label(e)
      parts <- c(parts, list(list(label = lab, draws = given[[1L]])))
    }
  }
  cols <- lapply(parts, function(p) contrast_columns(p$draws, p$label, ndraw))
  m <- do.call(cbind, cols)
  a <- (1 - level) / 2
  ci <- apply(m, 2L, stats::quantile, probs = c(a, 1 - a), names = FALSE)
  out <- data.frame(contrast = colnames(m), estimate = colMeans(m),
                    std.error = apply(m, 2L, stats::sd), conf.low = ci[1L, ],
                    conf.high = ci[2L, ], prob.positive = colMeans(m > 0),
                    stringsAsFactors = FALSE)
  dg <- contrast_diagnostics(m, chain_draws(object))
  out$rhat <- dg[, "Rhat"]
  out$ess_bulk <- dg[, "ESS_bulk"]
  out$ess_tail <- dg[, "ESS_tail"]
  rownames(out) <- NULL
  out
}

# R-hat and bulk and tail ESS of each column of the draws m, whose rows are
# the draws of the chains one after the other (`per` draws each); NA when
# the chains differ in length or are too short to tell.
contrast_diagnostics <- function(m, per) {
  if (length(unique(per)) != 1L || per[1L] < 4L)
    return(matrix(NA_real_, ncol(m), 3L, dimnames = list(NULL, c("Rhat", "ESS_bulk", "ESS_tail"))))
  convergence_table(array(m, c(per[1L], length(per), ncol(m))))
}

contrast_label <- function(e) paste(deparse(e, width.cutoff = 500L), collapse = " ")

parse_contrast <- function(text) {
  ex <- tryCatch(parse(text = text, keep.source = FALSE), error = function(err)
    stop(sprintf("contrast \"%s\" is not an R expression: %s", text, conditionMessage(err)),
         call. = FALSE))
  if (length(ex) != 1L)
    stop(sprintf("contrast \"%s\" must be a single expression", text), call. = FALSE)
  ex[[1L]]
}

eval_contrast <- function(e, mask, label) {
  tryCatch(eval(e, mask), error = function(err)
    stop(sprintf("contrast '%s': %s", label, conditionMessage(err)), call. = FALSE))
}

# The draws of one contrast as a draws x contrasts matrix with labelled
# columns.
contrast_columns <- function(v, label, ndraw) {
  if (is.character(v))
    stop(sprintf("contrast '%s' gives strings; give strings only as whole contrasts", label),
         call. = FALSE)
  if (!is.numeric(v) || !(length(v) == ndraw && is.null(dim(v)) ||
                          is.matrix(v) && nrow(v) == ndraw))
    stop(sprintf("contrast '%s' must give one value per posterior draw: build it from coefficients such as speed[0.9] or quantiles Q[row, tau]",
                 label), call. = FALSE)
  m <- as.matrix(v)
  colnames(m) <- if (ncol(m) == 1L) label
                 else sprintf("%s [%s]", label, colnames(v) %||% seq_len(ncol(m)))
  m
}

# The environment in which contrasts are evaluated: the coefficient
# functions by name, Q for the quantiles at rows of newdata, and an
# indexing function that turns name[tau] and Q[row, tau] into posterior
# draws; everything else comes from `parent`.
contrast_mask <- function(object, newdata, parent, ndraw) {
  nms <- c("(Intercept)", colnames(object$x))
  X <- new_design(object, newdata)
  if (!is.null(newdata)) warn_outside(object, X[complete_rows(X), , drop = FALSE])
  cache <- new.env(parent = emptyenv())
  draws_at <- function(tau) {
    key <- sprintf("%.17g", tau)
    if (is.null(cache[[key]])) {
      b <- coef_draws(object, tau)
      cache[[key]] <- matrix(b[, , 1L], dim(b)[1L], dimnames = dimnames(b)[1:2])
    }
    cache[[key]]
  }
  levels_of <- function(tau) {
    if (missing(tau)) stop("give the level in brackets, such as [0.9]", call. = FALSE)
    check_tau(tau)
  }
  coef_at <- function(name, tau) {
    tau <- levels_of(tau)
    m <- vapply(tau, function(t) draws_at(t)[, name], numeric(ndraw))
    m <- matrix(m, ndraw)
    if (length(tau) == 1L) drop(m) else `colnames<-`(m, tau_label(tau))
  }
  rows_of <- function(row) {
    if (is.character(row)) {
      i <- match(row, rownames(X))
      if (anyNA(i))
        stop(sprintf("'newdata' has no row named %s", paste0("'", row[is.na(i)], "'", collapse = ", ")),
             call. = FALSE)
    } else if (is.numeric(row) && length(row) && all(row == round(row)) &&
               all(row >= 1 & row <= nrow(X))) {
      i <- as.integer(row)
    } else {
      stop(sprintf("rows of Q[row, tau] must be row names or numbers in 1..%d of 'newdata'",
                   nrow(X)), call. = FALSE)
    }
    bad <- rowSums(is.na(X[i, , drop = FALSE])) > 0
    if (any(bad))
      stop(sprintf("row %s of 'newdata' has missing covariates", i[bad][1L]), call. = FALSE)
    i
  }
  quantile_at <- function(row, tau) {
    if (missing(row)) stop("give the row and the level, as in Q[1, 0.9]", call. = FALSE)
    i <- rows_of(row)
    tau <- levels_of(tau)
    Z <- cbind(1, X[i, , drop = FALSE])
    m <- do.call(cbind, lapply(tau, function(t) draws_at(t) %*% t(Z)))
    if (ncol(m) == 1L) return(drop(m))
    rn <- rownames(X)[i] %||% as.character(i)
    colnames(m) <- paste0(rep(rn, length(tau)), ", ", rep(tau_label(tau), each = length(i)))
    m
  }
  mask <- new.env(parent = parent)
  for (nm in nms) assign(nm, structure(list(name = nm), class = "mirvo_coef_term"), envir = mask)
  assign("Q", structure(list(), class = "mirvo_quantile_term"), envir = mask)
  assign("[", function(x, ...) {
    if (inherits(x, "mirvo_coef_term")) {
      if (...length() != 1L)
        stop(sprintf("give one level (or a vector of levels) in %s[tau]", x$name), call. = FALSE)
      coef_at(x$name, ..1)
    } else if (inherits(x, "mirvo_quantile_term")) {
      if (...length() != 2L) stop("give the row and the level, as in Q[1, 0.9]", call. = FALSE)
      quantile_at(..1, ..2)
    } else {
      call <- sys.call()
      call[[1L]] <- base::`[`
      eval(call, parent.frame())
    }
  }, envir = mask)
  mask
}
