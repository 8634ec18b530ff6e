#' Plot a mirvo fit
#'
#' \code{type = "coef"} draws each coefficient function \eqn{\beta_j(\tau)}
#' against \eqn{\tau}: the posterior median (points joined by a line) inside
#' its central credible band (grey), with the least-squares estimate as a red
#' line. \code{type = "trace"} draws, for each chain, the trace of the log
#' posterior and of the coefficients at \code{tau} = 0.5.
#'
#' @param x a \code{"mirvo"} fit.
#' @param type \code{"coef"} or \code{"trace"}.
#' @param tau levels at which the coefficient functions are drawn.
#' @param level probability of the credible bands.
#' @param which indices or names of the coefficients to draw (default all).
#' @param ls draw the least-squares estimates.
#' @param mfrow layout of the panels; by default about square.
#' @param ... further graphical parameters for \code{plot}.
#' @return \code{x}, invisibly.
#' @examples
#' fit <- mirvo(dist ~ speed, data = cars, nsweep = 1000, seed = 1)
#' plot(fit)
#' plot(fit, type = "trace")
#' @export
plot.mirvo <- function(x, type = c("coef", "trace"), tau = seq(0.05, 0.95, by = 0.05),
                       level = 0.9, which = NULL, ls = TRUE, mfrow = NULL, ...) {
  type <- match.arg(type)
  tau <- check_tau(tau)
  level <- check_level(level)
  nms <- c("(Intercept)", colnames(x$x))
  if (is.null(which)) which <- seq_along(nms)
  if (is.character(which)) which <- match(which, nms)
  if (anyNA(which) || any(which < 1 | which > length(nms)))
    stop(sprintf("'which' must select among the coefficients %s",
                 paste(nms, collapse = ", ")), call. = FALSE)
  npanel <- length(which) + (type == "trace")
  if (is.null(mfrow)) {
    nc <- ceiling(sqrt(npanel))
    mfrow <- c(ceiling(npanel / nc), nc)
  }
  op <- graphics::par(mfrow = mfrow)
  on.exit(graphics::par(op))
  if (type == "coef") {
    b <- coef_draws(x, tau)
    a <- (1 - level) / 2
    for (j in which) {
      q <- apply(matrix(b[, j, ], dim(b)[1L]), 2L, stats::quantile,
                 probs = c(0.5, a, 1 - a), names = FALSE)
      yl <- range(q, if (ls) x$ls[j])
      graphics::plot(tau, q[1L, ], type = "n", ylim = yl, xlab = expression(tau),
                     ylab = "", main = nms[j], ...)
      graphics::polygon(c(tau, rev(tau)), c(q[2L, ], rev(q[3L, ])),
                        col = "grey", border = NA)
      graphics::lines(tau, q[1L, ], type = "b", pch = 19, cex = 0.6)
      if (ls) graphics::abline(h = x$ls[j], col = "red")
    }
  } else {
    cols <- grDevices::hcl.colors(max(2L, length(x$draws)), "Dark 3")
    traces <- list(logpost = lapply(x$draws, `[[`, "logpost"))
    b <- coef_draws(x, 0.5)
    ch <- attr(b, "chain")
    for (j in which)
      traces[[paste0(nms[j], " (tau = 0.5)")]] <-
        lapply(seq_along(x$draws), function(k) b[ch == k, j, 1L])
    for (nm in names(traces)) {
      tr <- traces[[nm]]
      it <- x$settings$burn + x$settings$thin * seq_along(tr[[1L]])
      graphics::plot(range(it), range(unlist(tr)), type = "n", xlab = "sweep",
                     ylab = "", main = nm, ...)
      for (k in seq_along(tr)) graphics::lines(it, tr[[k]], col = cols[k])
    }
  }
  invisible(x)
}
