# Censored responses and observation weights: reading them from the model
# frame, carrying them to the compiled likelihood, and counting them.
#
# Every response has a kind: observed at its value, right-censored (it
# exceeds its value), left-censored (it is at most its value) or
# interval-censored (it lies in (value, upper]).  The compiled entries read
# the kinds, the upper ends and the weights as attributes "cens", "upper"
# and "weights" of the response vector.

censor_kinds <- c("observed", "right", "left", "interval")

# The response of a model frame as the fit keeps it: `y` (the value, or the
# lower end of an interval, without names), and for a
# survival::Surv response `kind` (an integer code per response: 0 observed,
# 1 right, 2 left, 3 interval) and `upper` (the upper end of an interval,
# NA for the others). A plain numeric response has `kind` NULL.
read_response <- function(y, resp) {
  if (!inherits(y, "Surv")) return(list(y = y, kind = NULL, upper = NULL))
  type <- attr(y, "type")
  m <- unclass(y)
  if (identical(type, "right")) {
    kind <- ifelse(m[, "status"] == 1, 0L, 1L)
    upper <- rep(NA_real_, nrow(m))
    val <- m[, "time"]
  } else if (identical(type, "left")) {
    kind <- ifelse(m[, "status"] == 1, 0L, 2L)
    upper <- rep(NA_real_, nrow(m))
    val <- m[, "time"]
  } else if (identical(type, "interval")) {
    # survival's codes: 0 right-censored, 1 observed, 2 left-censored,
    # 3 interval (time1, time2]
    kind <- c(1L, 0L, 2L, 3L)[m[, "status"] + 1L]
    upper <- ifelse(kind == 3L, m[, "time2"], NA_real_)
    val <- m[, "time1"]
  } else {
    stop(sprintf(paste0("the response '%s' is a Surv object of type \"%s\": only right, ",
                        "left and interval censoring (types \"right\", \"left\", ",
                        "\"interval\" and \"interval2\") are supported"), resp, type),
         call. = FALSE)
  }
  kind <- as.integer(kind)
  if (anyNA(kind) || !all_finite(val) || !all_finite(upper[kind == 3L]))
    stop(sprintf(paste0("the response '%s' has missing or non-finite times left after ",
                        "'na.action' (an open end of an interval is written as NA)"), resp),
         call. = FALSE)
  if (any(upper[kind == 3L] <= val[kind == 3L]))
    stop(sprintf("the response '%s' has an interval whose upper end is not above its lower end",
                 resp), call. = FALSE)
  val <- as.double(val)
  list(y = val, kind = kind, upper = as.double(upper))
}

# The weights of the model frame, checked: NULL when none were given.
read_weights <- function(w, n) {
  if (is.null(w)) return(NULL)
  if (!is.numeric(w) || length(w) != n)
    stop("'weights' must be a numeric vector with one value per response", call. = FALSE)
  if (!all_finite(w) || any(w < 0))
    stop("'weights' must be finite and non-negative", call. = FALSE)
  if (!any(w > 0)) stop("'weights' must not all be zero", call. = FALSE)
  as.double(w)
}

# The response vector of the compiled entries: y with the kinds, upper ends
# (y itself where there is none) and weights as attributes, each in the
# order of y.
response_vector <- function(y, kind = NULL, upper = NULL, weights = NULL) {
  y <- as.double(y)
  if (!is.null(kind)) {
    up <- as.double(y)
    has <- kind == 3L
    up[has] <- upper[has]
    attr(y, "cens") <- as.integer(kind)
    attr(y, "upper") <- up
  }
  if (!is.null(weights)) attr(y, "weights") <- as.double(weights)
  y
}

# The kind of each response of a fit, as codes in data order (all 0 for a
# plain response).
response_kinds <- function(fit) {
  if (is.null(fit$censoring)) integer(length(fit$y)) else fit$censoring$kind
}

# The weight of each response of a fit (all 1 without weights).
response_weights <- function(fit) {
  if (is.null(fit$weights)) rep(1, length(fit$y)) else fit$weights
}

# Number of responses of each kind, named.
censor_counts <- function(fit) {
  stats::setNames(tabulate(response_kinds(fit) + 1L, 4L), censor_kinds)
}

# One line about the censoring and the weights of a fit, or NULL for plain
# unweighted data.
censor_line <- function(fit) {
  parts <- NULL
  if (!is.null(fit$censoring)) {
    n <- censor_counts(fit)
    parts <- paste(sprintf("%d %s", n, c("observed", "right-censored", "left-censored",
                                         "interval-censored"))[n > 0 | seq_along(n) == 1L],
                   collapse = ", ")
  }
  if (!is.null(fit$weights)) {
    w <- fit$weights
    parts <- c(parts, sprintf("weights from %s to %s%s", format(min(w), digits = 3),
                              format(max(w), digits = 3),
                              if (any(w == 0)) sprintf(" (%d zero)", sum(w == 0)) else ""))
  }
  if (is.null(parts)) NULL else paste(parts, collapse = "; ")
}
