#' Plot a mirvo fit
#'
#' \code{type = "coef"} draws each coefficient function \eqn{\beta_j(\tau)}
#' against \eqn{\tau}, one panel per coefficient: the posterior median
#' (points joined by a line) inside its central credible band, a dotted
#' line at 0 and, with \code{ls}, the least-squares estimate as a line (with
#' \code{ls_band}, its confidence interval at the same level as dashed
#' lines). The panels are laid out by \code{\link[grDevices]{n2mfrow}} for
#' the shape of the device, and the vertical range of each panel is that of
#' its band: a least-squares line outside it is not shown. \code{plot(summary(fit))}
#' draws the same panels from a summary.
#'
#' \code{type = "trace"} draws the trace of each chain, in its own colour,
#' for the coefficients at the levels \code{tau} (default 0.5) and for the
#' raw parameters named in \code{which} (by default the log posterior); see
#' \code{\link{as_draws.mirvo}} for the names of the raw parameters.
#'
#' \code{type = "quantile"}, \code{"cdf"} and \code{"density"} draw the
#' conditional quantile function \eqn{Q(\tau | x)}, distribution function
#' or density at each row of \code{newdata}, in one panel, each with its
#' credible band (see \code{\link{predict.mirvo}}).
#'
#' \code{type = "data"} draws the responses against one covariate
#' (\code{which}, by default the first) with the fitted quantiles at the
#' levels \code{tau} (default 0.1, 0.5, 0.9) of each response's covariate row,
#' joined along that covariate: observed responses as circles,
#' right-censored ones as upward triangles at their censoring value,
#' left-censored ones as downward triangles, interval-censored ones as
#' vertical segments over their interval, and responses of weight 0 in grey.
#'
#' @param x a \code{"mirvo"} fit, or (\code{plot.summary.mirvo}) its summary.
#' @param type what to draw: \code{"coef"}, \code{"trace"},
#'   \code{"quantile"}, \code{"cdf"}, \code{"density"} or \code{"data"}.
#' @param tau levels at which the coefficient functions, traces or quantile
#'   functions are drawn; by default 0.05 to 0.95 in steps of 0.05 for
#'   \code{"coef"}, 0.5 for \code{"trace"} and 0.02 to 0.98 for
#'   \code{"quantile"}.
#' @param level probability of the credible bands (and of the least-squares
#'   interval).
#' @param which the coefficients to draw, by index or name (default all);
#'   for \code{"trace"} also names of raw parameters such as \code{"sigma"},
#'   \code{"b2p"}, \code{"xi[3]"} or \code{"logpost"}.
#' @param ls draw the least-squares estimates (\code{TRUE} or \code{FALSE});
#'   weighted by the fit's weights, and not drawn for censored responses.
#' @param ls_band draw the least-squares confidence intervals too.
#' @param newdata a data frame of covariate values, one curve per row
#'   (\code{"quantile"}, \code{"cdf"}, \code{"density"}).
#' @param y response values at which \code{"cdf"} and \code{"density"} are
#'   drawn; by default 200 points over the central 96\% of the conditional
#'   distributions.
#' @param mfrow layout of the panels, \code{c(rows, columns)}.
#' @param ylim vertical range: \code{c(low, high)} for every panel, or a
#'   list with one range per panel.
#' @param col colours: for \code{"coef"} those of the median, the band and
#'   the least-squares lines (default \code{c("black", "grey75", "red")});
#'   for \code{"trace"} one per chain; otherwise one per row of
#'   \code{newdata}.
#' @param legend draw a legend (below the panels for \code{"coef"} and
#'   \code{"trace"}).
#' @param ... further graphical parameters for \code{plot}, such as
#'   \code{main}, \code{xlab} or \code{cex.main}.
#' @return \code{x}, invisibly.
#' @examples
#' fit <- example_fit()
#' plot(fit)
#' plot(summary(fit, tau = c(0.1, 0.25, 0.5, 0.75, 0.9)), ls_band = TRUE)
#' plot(fit, type = "trace", tau = c(0.25, 0.75), which = c("speed", "sigma"))
#' plot(fit, type = "density", newdata = data.frame(speed = c(8, 15, 22)))
#' @export
plot.mirvo <- function(x, type = c("coef", "trace", "quantile", "cdf", "density", "data"),
                       tau = NULL, level = 0.9, which = NULL, ls = TRUE,
                       ls_band = FALSE, newdata = NULL, y = NULL, mfrow = NULL,
                       ylim = NULL, col = NULL, legend = TRUE, ...) {
  type <- match_choice(type, "type")
  level <- check_level(level)
  check_flag(ls, "ls")
  check_flag(ls_band, "ls_band")
  check_flag(legend, "legend")
  nms <- c("(Intercept)", colnames(x$x))
  if (is.null(tau))
    tau <- switch(type, coef = seq(0.05, 0.95, by = 0.05), trace = 0.5,
                  quantile = seq(0.02, 0.98, by = 0.01), NULL)
  if (!is.null(tau)) tau <- check_tau(tau)
  if (type == "coef") {
    j <- check_which(which, nms)$coef
    b <- coef_draws(x, tau)
    a <- (1 - level) / 2
    q <- apply(b[, j, , drop = FALSE], c(2L, 3L), stats::quantile,
               probs = c(0.5, a, 1 - a), names = FALSE)
    lsq <- if (ls) table_rows(ls_table(x, level), j)
    coef_panels(tau, q[1L, , , drop = TRUE], q[2L, , ], q[3L, , ], nms[j], lsq, ls_band,
                level, mfrow, ylim, col, legend, ...)
  } else if (type == "trace") {
    trace_panels(x, tau, which, nms, mfrow, ylim, col, legend, ...)
  } else if (type == "data") {
    data_panel(x, if (is.null(tau)) c(0.1, 0.5, 0.9) else tau, which, ylim, col, legend, ...)
  } else {
    distribution_panel(x, type, tau, y, newdata, level, ylim, col, legend, ...)
  }
  invisible(x)
}

#' @rdname mirvo_shards-methods
#' @export
plot.mirvo_shards <- function(x, type = c("coef", "quantile", "cdf", "density"), tau = NULL,
                              level = 0.9, which = NULL, newdata = NULL, y = NULL,
                              mfrow = NULL, ylim = NULL, col = NULL, legend = TRUE, ...) {
  type <- match_choice(type, "type")
  plot.mirvo(x, type = type, tau = tau, level = level, which = which, ls = FALSE,
             newdata = newdata, y = y, mfrow = mfrow, ylim = ylim, col = col,
             legend = legend, ...)
}

#' @rdname plot.mirvo
#' @export
plot.summary.mirvo <- function(x, which = NULL, ls = TRUE, ls_band = FALSE,
                               mfrow = NULL, ylim = NULL, col = NULL, legend = TRUE,
                               ...) {
  check_flag(ls, "ls")
  check_flag(ls_band, "ls_band")
  check_flag(legend, "legend")
  tabs <- x$coefficients
  nms <- rownames(tabs[[1L]])
  j <- check_which(which, nms)$coef
  pick <- function(col) vapply(tabs, function(t) t[j, col], numeric(length(j)))
  est <- matrix(pick("median"), length(j))
  lo <- matrix(pick("lower"), length(j))
  hi <- matrix(pick("upper"), length(j))
  lsq <- if (ls) table_rows(x$ls, j)
  coef_panels(x$tau, est, lo, hi, nms[j], lsq, ls_band, x$level, mfrow, ylim, col,
              legend, ...)
  invisible(x)
}

# ---- coefficient panels ----------------------------------------------------

# One panel per row of est (the coefficients) against tau, with the band
# lower..upper, a line at 0 and the least-squares rows of lsq (estimate,
# lower, upper) when given.
coef_panels <- function(tau, est, lower, upper, names, lsq, ls_band, level, mfrow,
                        ylim, col, legend, ...) {
  np <- length(names)
  dim(est) <- dim(lower) <- dim(upper) <- c(np, length(tau))
  col <- fill_colours(col, c("black", "grey75", "red"), "col", 3L)
  key <- if (legend) coef_key(level, col, !is.null(lsq), ls_band)
  yls <- lapply(seq_len(np), function(j)
    panel_ylim(ylim, j, np, c(lower[j, ], upper[j, ], est[j, ])))
  # a least-squares estimate outside its panel is named above the panel
  off <- !is.null(lsq) &&
    any(vapply(seq_len(np), function(j) !inside(lsq[j, 1L], yls[[j]]), logical(1)))
  op <- panel_layout(np, mfrow, key, top = if (off) 3.3 else 2.5)
  on.exit(graphics::par(op))
  for (j in seq_len(np)) {
    yl <- yls[[j]]
    panel_frame(range(tau), yl, list(xlab = expression(tau), ylab = "", main = names[j]),
                list(...), j)
    graphics::abline(h = 0, lty = 3, col = "grey40")
    graphics::polygon(c(tau, rev(tau)), c(lower[j, ], rev(upper[j, ])), col = col[2L],
                      border = NA)
    if (!is.null(lsq)) {
      graphics::abline(h = lsq[j, 1L], col = col[3L])
      if (ls_band) graphics::abline(h = lsq[j, 2:3], col = col[3L], lty = 2)
      if (!inside(lsq[j, 1L], yl))
        graphics::mtext(sprintf("least squares %s, %s the panel", format(lsq[j, 1L], digits = 3),
                                if (lsq[j, 1L] > max(yl)) "above" else "below"),
                        side = 3, line = 0.15, cex = 0.7, col = col[3L])
    }
    graphics::lines(tau, est[j, ], type = "o", pch = 19, cex = 0.6, col = col[1L])
    graphics::box()
  }
  if (legend) outer_legend(key)
}

# The legend of the coefficient panels.
coef_key <- function(level, col, ls, ls_band) {
  pct <- level_label(level)
  key <- data.frame(legend = c("posterior median", sprintf("%s credible band", pct)),
                    col = col[1:2], lty = c(1, NA), pch = c(19, 15), pt.cex = c(0.8, 2.2),
                    stringsAsFactors = FALSE)
  if (ls) key <- rbind(key, data.frame(legend = "least squares", col = col[3L], lty = 1,
                                       pch = NA, pt.cex = 1))
  if (ls && ls_band)
    key <- rbind(key, data.frame(legend = sprintf("least squares, %s confidence interval", pct),
                                 col = col[3L], lty = 2, pch = NA, pt.cex = 1))
  key
}

inside <- function(v, range) v >= min(range) && v <= max(range)

# Least-squares estimates with confidence intervals at the given level:
# columns estimate, lower and upper, one row per coefficient.
# Rows j of a table that may be NULL.
table_rows <- function(tab, j) if (!is.null(tab)) tab[j, , drop = FALSE]

# Least squares (weighted by the fit's weights), or NULL for censored
# responses, which least squares cannot take.
ls_table <- function(object, level) {
  if (!is.null(object$censoring)) return(NULL)
  X <- cbind("(Intercept)" = 1, object$x)
  fit <- if (is.null(object$weights)) stats::lm.fit(X, object$y) else {
    keep <- object$weights > 0
    X <- X[keep, , drop = FALSE]
    stats::lm.wfit(X, object$y[keep], object$weights[keep])
  }
  df <- fit$df.residual
  p <- ncol(X)
  R <- qr.R(fit$qr)[seq_len(p), seq_len(p), drop = FALSE]
  rss <- if (is.null(fit$weights)) sum(fit$residuals^2) else sum(fit$weights * fit$residuals^2)
  v <- diag(chol2inv(R))[order(fit$qr$pivot)] * rss / df
  est <- fit$coefficients
  h <- stats::qt((1 + level) / 2, df) * sqrt(v)
  out <- cbind(estimate = est, lower = est - h, upper = est + h)
  rownames(out) <- colnames(X)
  out
}

level_label <- function(level) paste0(format(100 * level, trim = TRUE), "%")

# ---- trace panels ----------------------------------------------------------

trace_panels <- function(x, tau, which, nms, mfrow, ylim, col, legend, ...) {
  raw <- raw_array(x)
  raw_names <- dimnames(raw)[[3L]]
  if (is.null(which)) which <- c(nms, "logpost")
  sel <- check_which(which, nms, raw_names)
  traces <- list()
  if (length(sel$coef)) {
    arr <- coef_array(x, tau)
    labs <- coef_labels(nms[sel$coef], tau)
    for (lab in labs) traces[[lab]] <- matrix(arr[, , lab], dim(arr)[1L])
  }
  for (nm in sel$raw) traces[[nm]] <- matrix(raw[, , nm], dim(raw)[1L])
  nchain <- dim(raw)[2L]
  col <- fill_colours(col, grDevices::hcl.colors(max(2L, nchain), "Dark 3"), "col", nchain)
  st <- x$settings
  it <- st$burn + st$thin * seq_len(dim(raw)[1L])
  key <- if (legend) data.frame(legend = paste("chain", seq_len(nchain)),
                                col = col[seq_len(nchain)], lty = 1, lwd = 2,
                                stringsAsFactors = FALSE)
  op <- panel_layout(length(traces), mfrow, key)
  on.exit(graphics::par(op))
  for (j in seq_along(traces)) {
    tr <- traces[[j]]
    yl <- panel_ylim(ylim, j, length(traces), tr)
    panel_frame(range(it), yl, list(xlab = "sweep", ylab = "", main = names(traces)[j]),
                list(...), j)
    for (k in seq_len(nchain)) graphics::lines(it, tr[, k], col = col[k])
  }
  if (legend) outer_legend(key)
}

# ---- conditional distributions ---------------------------------------------

distribution_panel <- function(x, type, tau, y, newdata, level, ylim, col, legend, ...) {
  if (is.null(newdata))
    stop(sprintf("type = \"%s\" needs 'newdata', a data frame of the covariate values at which to draw it",
                 type), call. = FALSE)
  X <- new_design(x, newdata, stats::na.pass)
  ok <- complete_rows(X)
  if (!all(ok))
    stop("'newdata' has missing covariate values", call. = FALSE)
  if (!nrow(X)) stop("'newdata' has no rows", call. = FALSE)
  warn_outside(x, X)
  Z <- cbind(1, X)
  rlab <- row_labels(x, newdata)
  resp <- deparse(x$formula[[2L]])
  if (type == "quantile") {
    at <- tau
    s <- quantile_summary(x, Z, at, "credible", level)
    lab <- list(xlab = expression(tau), ylab = expression(Q(tau ~ "|" ~ x)),
                main = paste("Conditional quantile function of", resp))
  } else {
    if (is.null(y)) {
      q <- quantile_summary(x, Z, c(0.02, 0.98), "none", level)[, 1L, ]
      r <- range(q)
      at <- seq(r[1L] - 0.05 * diff(r), r[2L] + 0.05 * diff(r), length.out = 200L)
    } else at <- sort(check_response_values(y, type))
    s <- distribution_summary(x, Z, at, type, "credible", level)
    lab <- list(xlab = resp, ylab = if (type == "cdf") "F(y | x)" else "f(y | x)",
                main = paste(if (type == "cdf") "Conditional distribution function of"
                             else "Conditional density of", resp))
  }
  nr <- nrow(Z)
  col <- fill_colours(col, grDevices::hcl.colors(max(2L, nr), "Dark 3"), "col", nr)
  yl <- panel_ylim(ylim, 1L, 1L, s[, 2:3, ])
  panel_frame(range(at), yl, lab, list(...), 1L)
  for (r in seq_len(nr)) {
    graphics::polygon(c(at, rev(at)), c(s[r, 2L, ], rev(s[r, 3L, ])),
                      col = grDevices::adjustcolor(col[r], alpha.f = 0.25), border = NA)
  }
  for (r in seq_len(nr)) graphics::lines(at, s[r, 1L, ], col = col[r], lwd = 2)
  if (legend)
    graphics::legend(if (type == "cdf") "bottomright" else "topleft",
                     legend = c(rlab, sprintf("%s credible bands", level_label(level))),
                     col = c(col[seq_len(nr)], "grey60"), lty = c(rep(1, nr), NA),
                     lwd = c(rep(2, nr), NA), pch = c(rep(NA, nr), 15),
                     pt.cex = 2, bty = "n", cex = 0.85)
}

# "speed = 10" for each row of newdata, from the variables the fit uses.
row_labels <- function(x, newdata) {
  vars <- setdiff(all.vars(stats::delete.response(x$terms)), x$constants)
  vals <- lapply(vars, function(v) paste(v, "=", format(newdata[[v]], digits = 4, trim = TRUE)))
  do.call(paste, c(vals, sep = ", "))
}

# ---- shared pieces ---------------------------------------------------------

# The coefficients (indices into names) and raw parameters (names among raw)
# that `which` selects.
check_which <- function(which, names, raw = character(0)) {
  if (is.null(which)) return(list(coef = seq_along(names), raw = character(0)))
  known <- if (length(raw))
    sprintf("the coefficients %s or the raw parameters %s", paste(names, collapse = ", "),
            paste(raw, collapse = ", "))
  else sprintf("the coefficients %s", paste(names, collapse = ", "))
  if (is.numeric(which)) {
    if (!length(which) || any(!is.finite(which)) || any(which != round(which)) ||
        any(which < 1 | which > length(names)))
      stop(sprintf("'which' must be whole numbers from 1 to %d, or names of %s",
                   length(names), known), call. = FALSE)
    return(list(coef = as.integer(which), raw = character(0)))
  }
  if (!is.character(which) || !length(which) || anyNA(which))
    stop(sprintf("'which' must be indices or names of %s", known), call. = FALSE)
  ci <- match(which, names)
  ri <- match(which, raw)
  bad <- which[is.na(ci) & is.na(ri)]
  if (length(bad))
    stop(sprintf("'which' names %s, not among %s", paste0("'", bad, "'", collapse = ", "),
                 known), call. = FALSE)
  list(coef = ci[!is.na(ci)], raw = which[is.na(ci)])
}

# Colours given by the user, or the defaults, recycled to n.
fill_colours <- function(col, default, name, n) {
  if (is.null(col)) col <- default
  if (!length(col) || anyNA(col))
    stop(sprintf("'%s' must be a vector of colours without NA", name), call. = FALSE)
  rep_len(col, max(n, length(col)))
}

# Sets up the panels, with an outer margin below them for the legend `key`
# (NULL: none); returns the graphical parameters to restore.
panel_layout <- function(np, mfrow, key, top = 2.5) {
  if (is.null(mfrow)) mfrow <- panel_grid(np)
  if (!is.numeric(mfrow) || length(mfrow) != 2L || any(!is.finite(mfrow)) ||
      any(mfrow < 1) || any(mfrow != round(mfrow)))
    stop("'mfrow' must be two whole numbers, c(rows, columns)", call. = FALSE)
  rows <- if (is.null(key)) 0 else key_rows(key)
  graphics::par(mfrow = mfrow, oma = c(if (rows) 1 + 1.2 * rows else 0, 0, 0, 0),
                mar = c(4, 3.5, top, 1) + 0.1, mgp = c(2.2, 0.7, 0))
}

# Rows and columns for np panels on the current device: of the layouts
# n2mfrow() gives for a few target shapes, the one whose panels come closest
# to 1.3 times as wide as high, with a small cost for each empty cell.
panel_grid <- function(np) {
  din <- grDevices::dev.size("in")
  target <- 1.3
  shape <- din[1L] / din[2L] / target
  cands <- unique(lapply(shape * c(0.25, 0.5, 1, 2, 4), grDevices::n2mfrow, nr.plots = np))
  cost <- vapply(cands, function(rc)
    abs(log(din[1L] / rc[2L] / (din[2L] / rc[1L]) / target)) + 0.3 * (prod(rc) - np),
    numeric(1))
  cands[[which.min(cost)]]
}

# The vertical range of panel j: the user's (one for all panels, or a list
# with one per panel), else the range of the values.
panel_ylim <- function(ylim, j, np, values) {
  if (is.null(ylim)) {
    r <- range(values, finite = TRUE)
    if (!all(is.finite(r))) r <- c(-1, 1)
    return(r)
  }
  if (is.list(ylim)) {
    if (length(ylim) != np)
      stop(sprintf("a list 'ylim' must hold one range per panel (%d)", np), call. = FALSE)
    ylim <- ylim[[j]]
  }
  if (!is.numeric(ylim) || length(ylim) != 2L || any(!is.finite(ylim)) ||
      ylim[1L] == ylim[2L])
    stop("'ylim' must be two different finite numbers (or a list of them, one per panel)",
         call. = FALSE)
  ylim
}

# An empty panel with the given ranges; the user's graphical parameters
# override the defaults (a main, xlab or ylab vector is taken per panel).
panel_frame <- function(xlim, ylim, defaults, user, j) {
  for (nm in intersect(c("main", "xlab", "ylab"), names(user)))
    if (length(user[[nm]]) > 1L && !is.language(user[[nm]]))
      user[[nm]] <- user[[nm]][[(j - 1L) %% length(user[[nm]]) + 1L]]
  args <- utils::modifyList(defaults, user)
  do.call(graphics::plot, c(list(x = xlim, y = ylim, type = "n", xlim = xlim, ylim = ylim),
                            args[setdiff(names(args), c("x", "y", "type", "xlim", "ylim"))]))
}

# Legend text size, and the width of one entry's symbol in characters.
key_cex <- 0.85
key_seg <- 1.5

# Rows a legend needs below the panels: one when its entries fit side by
# side across the device, else as many as it takes with the entries in
# columns.
key_rows <- function(key) {
  cw <- graphics::par("cin")[1L] * key_cex
  w <- graphics::strwidth(key$legend, units = "inches", cex = key_cex) + (key_seg + 2) * cw
  avail <- grDevices::dev.size("in")[1L] * 0.96
  if (sum(w) <= avail) return(1L)
  ncol <- max(1L, floor(avail / max(w)))
  as.integer(ceiling(nrow(key) / ncol))
}

# The legend across the bottom margin of the device, in the rows key_rows()
# made room for.
outer_legend <- function(key) {
  rows <- key_rows(key)
  graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0), new = TRUE)
  graphics::plot.new()
  layout <- if (rows == 1L) list(horiz = TRUE) else list(ncol = ceiling(nrow(key) / rows))
  args <- c(list("bottom", bty = "n", inset = 0.005, seg.len = key_seg, cex = key_cex,
                 text.width = NA),
            layout, as.list(key))
  do.call(graphics::legend, args)
}

# The responses against one covariate, each kind of censoring drawn its own
# way, with the fitted quantiles at the levels tau.
data_panel <- function(x, tau, which, ylim, col, legend, ...) {
  vars <- colnames(x$x)
  j <- if (is.null(which)) 1L else if (is.character(which)) match(which[1L], vars)
       else as.integer(which[1L])
  if (length(j) != 1L || is.na(j) || j < 1L || j > length(vars))
    stop(sprintf("'which' must name one covariate for type = \"data\" (one of %s)",
                 quote_names(vars)), call. = FALSE)
  v <- x$x[, j]
  y <- unname(x$y)
  kind <- response_kinds(x)
  upper <- if (is.null(x$censoring)) y else ifelse(kind == 3L, x$censoring$upper, y)
  w <- response_weights(x)
  fit <- fitted.mirvo(x, tau = tau)
  if (!is.matrix(fit)) fit <- matrix(fit, ncol = 1L)
  if (is.null(col)) col <- grDevices::hcl.colors(max(2L, length(tau)), "Dark 3")
  if (is.null(ylim)) ylim <- range(y, upper, fit)
  args <- utils::modifyList(list(xlab = vars[j], ylab = deparse1(x$formula[[2L]]),
                                 main = "", ylim = ylim), list(...))
  do.call(graphics::plot, c(list(v, y, type = "n"), args))
  pt_col <- ifelse(w > 0, "black", "grey60")
  pch <- c(1L, 2L, 6L, NA)[kind + 1L]
  graphics::points(v, y, pch = pch, col = pt_col)
  iv <- kind == 3L
  if (any(iv)) graphics::segments(v[iv], y[iv], v[iv], upper[iv], col = pt_col[iv])
  o <- order(v)
  for (k in seq_along(tau)) graphics::lines(v[o], fit[o, k], col = col[k], lwd = 2)
  if (legend) {
    shown <- sort(unique(kind))
    graphics::legend("topleft", bty = "n", cex = 0.8,
                     legend = c(c("observed", "right-censored", "left-censored",
                                  "interval-censored")[shown + 1L], paste0("tau = ", tau)),
                     pch = c(c(1L, 2L, 6L, NA)[shown + 1L], rep(NA, length(tau))),
                     lty = c(ifelse(shown == 3L, 1L, NA), rep(1L, length(tau))),
                     col = c(rep("black", length(shown)), col[seq_along(tau)]))
  }
  invisible()
}
