# Preparing the data of a fit: the model frame, the design, the checks that
# the data can be fitted at all, the grouping of identical covariate rows, the
# standardisation, and the starting values of the chains.

# The prepared data of the mirvo() call `cl`, whose formula, data, subset and
# na.action are evaluated in `env`. A list with the model frame `frame` and
# its `terms`, the `contrasts`, the names of the design's columns `vars` and
# the term of each (`assign`), the response `y` (user's scale), the frame's
# `row_names` (compactly, see compact_row_names()), the grouped data on the
# internal scale `g`, the `scaling` between the two scales and the formula's
# `constants` (variables that are not covariates, see formula_constants()).
#
# The covariates are held once: the design on the user's scale is
# standardised into g$x (in place when every row is an observation of its
# own) and rebuilt from the frame by fit_matrix() where the fit needs it,
# with the same bits.
#
# `g` holds the data in the layout the sampler reads, each value once: `x`
# the standardised covariate row of each distinct observation (nobs rows),
# `y` the standardised responses grouped by observation and sorted within
# each, `nrep` the responses of each observation and `first` the position
# of its first response in `y`, `obs` the observation of each response in
# data order, and `cens`, `upper`, `weights` grouped as `y`.
#
# Every check runs on the standardised covariates, so whether data are
# accepted does not depend on their units: a covariate is constant when all
# its values are equal, collinear when its standardised columns are.
mirvo_data <- function(cl, env) {
  mf <- cl[c(1L, match(c("formula", "data", "subset", "weights", "na.action"), names(cl), 0L))]
  mf$drop.unused.levels <- TRUE
  given <- if ("na.action" %in% names(mf)) eval(mf$na.action, env)
  if (!("na.action" %in% names(mf)) || !is.null(given)) mf$na.action <- na_action(given, env)
  mf[[1L]] <- quote(stats::model.frame)
  # the data are evaluated once, here, so that the variables of the formula
  # taken from them can be told from those taken from its environment
  # (the formula first, in the caller's frame, which stays its environment)
  data <- if ("data" %in% names(mf)) eval(mf$data, env)
  if (!is.null(data)) {
    if ("formula" %in% names(mf)) mf$formula <- eval(mf$formula, env)
    mf$data <- quote(.mirvo_data)
    env <- list2env(list(.mirvo_data = data), parent = env)
  }
  mf <- eval(mf, env)
  mt <- attr(mf, "terms")
  constants <- formula_constants(mt, data)
  if (attr(mt, "intercept") == 0L)
    stop("the model always has an intercept: remove '- 1' or '+ 0' from 'formula'",
         call. = FALSE)
  if (attr(mt, "response") == 0L) stop("'formula' needs a response", call. = FALSE)
  resp <- deparse1(attr(mt, "variables")[[attr(mt, "response") + 1L]])
  if (!is.null(attr(mt, "offset")))
    stop(sprintf(paste0("offset() terms in 'formula' are not supported: subtract the ",
                        "offset from the response instead, e.g. I(%s - o) ~ ... for an offset o"),
                 resp), call. = FALSE)
  # the response without names: the row names are kept once, compactly
  rsp <- read_response(frame_response(mf), resp)
  y <- rsp$y
  row_names <- frame_row_names(mf)
  weights <- read_weights(stats::model.weights(mf), NROW(y))
  if (!is.numeric(y) || is.matrix(y) || is.object(y))
    stop(sprintf("the response '%s' must be a numeric vector", resp), call. = FALSE)
  if (!all_finite(y))
    stop(sprintf("the response '%s' has missing or non-finite values left after 'na.action'",
                 resp), call. = FALSE)
  if (!is.double(y)) y <- as.double(y)
  if (!is.null(names(y))) names(y) <- NULL
  X <- fit_matrix(mt, mf)
  contrasts <- attr(X, "contrasts")
  assign <- attr(X, "assign")
  attr(X, "contrasts") <- NULL
  attr(X, "assign") <- NULL
  n <- length(y)
  nvar <- ncol(X)
  if (nvar == 0L) stop("the model needs at least one covariate", call. = FALSE)
  vars <- colnames(X)
  if (!all_finite(X)) {
    bad <- vars[!vapply(seq_len(nvar), function(j) all_finite(matrix_column(X, j)), NA)]
    stop(sprintf("covariate(s) %s have missing or non-finite values left after 'na.action'",
                 quote_names(bad)), call. = FALSE)
  }
  if (n < nvar + 3L)
    stop(sprintf("too few observations: %d responses for %d covariate(s) (at least %d needed)",
                 n, nvar, nvar + 3L), call. = FALSE)

  # centre and scale of each covariate; a constant one has no scale
  sx <- lapply(seq_len(nvar), function(j) release(column_scaling(matrix_column(X, j)), n))
  const <- vars[vapply(sx, function(s) s$constant, NA)]
  if (length(const))
    stop(sprintf("covariate(s) %s are constant: the projection width would be zero",
                 quote_names(const)), call. = FALSE)
  huge <- vars[!vapply(sx, function(s) is.finite(s$center) && is.finite(s$scale), NA)]
  if (length(huge))
    stop(sprintf("covariate(s) %s are too large in magnitude: their spread overflows",
                 quote_names(huge)), call. = FALSE)

  # the response: centred at its median, scaled by its MAD (its standard
  # deviation when more than half the responses are equal)
  y0 <- if (is.null(rsp$kind)) as.vector(mf[[1L]], "double") else y
  ends <- if (is.null(rsp$kind)) y0 else c(y0, rsp$upper[rsp$kind == 3L])
  sy <- release(response_scaling(ends), n)
  if (!(sy$scale > 0)) stop(sprintf("the response '%s' is constant", resp), call. = FALSE)
  if (!is.finite(sy$center) || !is.finite(sy$scale))
    stop(sprintf("the response '%s' is too large in magnitude: its spread overflows", resp),
         call. = FALSE)
  ratio <- sy$scale / vapply(sx, `[[`, 0, "scale")
  far <- vars[!is.finite(ratio * 1e6) | ratio / 1e6 < .Machine$double.xmin]
  if (length(far))
    stop(sprintf(paste0("the scales of the response '%s' and of covariate(s) %s are too far ",
                        "apart for the coefficients to be represented: rescale one of them"),
                 resp, quote_names(far)), call. = FALSE)
  yi <- release(standardise(y0, sy), n)
  ui <- if (!is.null(rsp$kind)) standardise(rsp$upper, sy)
  rm(y0)
  out <- abs(yi) > max_internal
  if (!is.null(ui)) out <- out | (!is.na(ui) & abs(ui) > max_internal)
  if (any(out))
    stop(sprintf(paste0("the response '%s' has %d value(s) more than %g times its spread ",
                        "(MAD) from its median, out of the model's reach (the most extreme: ",
                        "%s); remove or transform them"),
                 resp, sum(out), max_internal, format(y[which.max(abs(yi))], digits = 7)),
         call. = FALSE)
  rm(out)

  # identical covariate rows (on the user's scale, exactly) form one observation
  grp <- release(group_rows(X), n)
  nobs <- length(grp$nrep)
  if (nobs < 2L)
    stop("the covariates take a single value: at least two distinct covariate rows are needed",
         call. = FALSE)
  g <- grouped_responses(yi, grp$obs, grp$nrep, rsp$kind, ui, weights)
  rm(yi, grp)
  if (nobs == n) {
    # every row its own observation, numbered in data order: the design is
    # standardised where it lies, a block of each column at a time
    for (j in seq_len(nvar)) for (b in seq(1, n, by = 262144)) {
      i <- (j - 1) * n + b:min(n, b + 262143)
      X[i] <- release(standardise(X[i], sx[[j]]), n)
    }
    g$x <- X
  } else g$x <- standardised_rows(X, g$order[g$first], sx)
  g$order <- NULL
  rm(X)
  release(NULL, n)
  check_collinear(g$x, g$nrep, vars)
  scaling <- list(x_center = stats::setNames(vapply(sx, `[[`, 0, "center"), vars),
                  x_scale = stats::setNames(vapply(sx, `[[`, 0, "scale"), vars),
                  y_center = sy$center, y_scale = sy$scale)
  if (is.null(rsp$kind)) check_exact_line(g, scaling, resp, max(abs(y)))
  censoring <- if (!is.null(rsp$kind)) list(kind = rsp$kind, upper = rsp$upper)
  list(frame = mf, terms = mt, contrasts = contrasts, vars = vars, assign = assign, y = y,
       row_names = row_names, g = g, scaling = scaling, censoring = censoring,
       weights = weights, constants = constants)
}

# The response of a model frame as model.response() gives it, but without
# the row names as names (which it would make a character vector of).
frame_response <- function(mf) {
  v <- mf[[1L]]
  if (is.matrix(v) && ncol(v) == 1L) dim(v) <- NULL
  if (is.object(v) && inherits(v, "AsIs")) v <- unclass(v)
  v
}

# The grouped data on the internal scale, `g` of mirvo_data() with the
# order of the responses in it (`order`: the response of the data behind
# each position of `y`), from the design X (user's scale), the standardised
# responses yi in data order, the observation of each response `obs`, the
# number of responses of each observation `nrep`, the scaling of each
# covariate `sx` (as column_scaling() gives it) and, where there are, the
# kinds of censoring, the standardised upper ends and the weights in data
# order.
grouped_data <- function(X, yi, obs, nrep, sx, cens = NULL, ui = NULL, weights = NULL) {
  g <- grouped_responses(yi, obs, nrep, cens, ui, weights)
  g$x <- standardised_rows(X, g$order[g$first], sx)
  g
}

# grouped_data() without the covariates (`x` NULL, set by the caller).
# When every response is an observation of its own (numbered in data order)
# the grouped order is the data order, and the vectors are kept as they are.
grouped_responses <- function(yi, obs, nrep, cens = NULL, ui = NULL, weights = NULL) {
  nobs <- length(nrep)
  if (nobs == length(obs))
    return(list(x = NULL, y = yi, nrep = nrep, first = seq_len(nobs), obs = obs,
                order = seq_len(nobs), cens = cens, upper = ui, weights = weights))
  ord <- order(obs, yi, method = "radix")
  first <- c(1L, cumsum(nrep)[-nobs] + 1L)
  list(x = NULL, y = yi[ord], nrep = nrep, first = first, obs = obs, order = ord,
       cens = cens[ord], upper = ui[ord], weights = weights[ord])
}

# The standardised covariate rows `rows` of the design X (user's scale): the
# row of each observation, taken from its first response in grouped order.
standardised_rows <- function(X, rows, sx) {
  n <- nrow(X)
  nobs <- length(rows)
  xg <- matrix(0, nobs, ncol(X), dimnames = list(NULL, colnames(X)))
  for (b in seq(1, nobs, by = 65536)) {
    i <- b:min(nobs, b + 65535)
    for (j in seq_len(ncol(X))) xg[i, j] <- standardise(X[(j - 1) * n + rows[i]], sx[[j]])
  }
  xg
}

# The data of the chains from the grouped data: the covariate rows of the
# distinct observations, the grouped responses with their censoring and
# weights (response_vector()) and their counts.
chain_data <- function(g)
  list(x = g$x, y = response_vector(g$y, g$cens, g$upper, g$weights), nrep = g$nrep)

# The row names of a model frame as compact_row_names() keeps them, read
# from the frame's own attribute: NULL for 1, 2, ..., n, integers where they
# are numbers, else characters.
frame_row_names <- function(mf) {
  rn <- .row_names_info(mf, 0L)
  if (is.integer(rn)) {
    if (length(rn) == 2L && is.na(rn[1L])) return(NULL)
    return(if (identical(rn, seq_along(rn))) NULL else rn)
  }
  compact_row_names(as.character(rn))
}

# The standardised covariate rows of the grouped responses `i` (positions in
# g$y).
response_rows <- function(g, i) g$x[observation_of(g, i), , drop = FALSE]

# The observation of each grouped response `i` (positions in g$y).  When
# every response is an observation of its own that is i itself, and no
# pass converts g$first to doubles for findInterval().
observation_of <- function(g, i)
  if (length(g$first) == length(g$y)) i else findInterval(i, g$first)

# Variables of the right-hand side of the formula that are not covariates:
# found outside the data (in the formula's environment), with another length
# than the data's, such as k in I(x * k) or deg in poly(x, deg). Prediction
# takes them from the formula's environment, as predict.lm() does, rather
# than from new data.
formula_constants <- function(mt, data) {
  fenv <- environment(mt)
  in_data <- function(v) !is.null(data) && v %in% names(data)
  lookup <- function(v) if (in_data(v)) data[[v]] else get0(v, envir = fenv)
  resp <- all.vars(attr(mt, "variables")[[attr(mt, "response") + 1L]])
  n <- if (is.data.frame(data)) nrow(data) else if (length(resp)) NROW(lookup(resp[1L]))
  if (is.null(n)) return(character(0))
  vars <- all.vars(stats::delete.response(mt))
  Filter(function(v) {
    if (in_data(v)) return(FALSE)
    val <- get0(v, envir = fenv)
    !is.null(val) && NROW(val) != n
  }, vars)
}

# The na.action of a model frame. The standard ones leave a frame without
# missing values as it is, but na.omit() and na.exclude() copy it whole even
# then; they are called only when a column has a missing value.
na_action <- function(action, env) {
  if (is.null(action)) action <- getOption("na.action", "na.omit")
  fun <- if (is.character(action)) get(action[1L], mode = "function", envir = env)
         else action
  std <- list(stats::na.omit, stats::na.exclude, stats::na.fail, stats::na.pass)
  if (!any(vapply(std, identical, NA, fun))) return(action)
  function(object, ...) {
    if (any(vapply(object, anyNA, NA, recursive = TRUE))) fun(object, ...) else object
  }
}

# Largest distance of a response from its median, in units of its spread,
# that the model handles: the outermost grid quantiles lie 1e10 scales out,
# so this leaves the chain's scales room to shrink a hundredfold.
max_internal <- 1e8

# The design of a fit on the user's scale, from its terms and model frame:
# the design_matrix() without row names, with its contrasts and the term of
# each column as attributes.
fit_matrix <- function(mt, mf) {
  X <- design_matrix(mt, mf)
  dimnames(X) <- list(NULL, colnames(X))
  X
}

# The design of the model frame without its intercept column. With only
# numeric variables the columns do not depend on the intercept, and the
# design is built without it rather than copied without it.
design_matrix <- function(mt, mf) {
  cls <- attr(mt, "dataClasses")
  cls <- cls[setdiff(names(cls), names(cls)[attr(mt, "response")])]
  if (all(cls == "numeric" | startsWith(cls, "nmatrix."))) {
    tt <- mt
    attr(tt, "intercept") <- 0L
    X <- plain_design(tt, mf)
    return(if (is.null(X)) stats::model.matrix(tt, mf) else X)
  }
  X <- stats::model.matrix(mt, mf)
  keep <- colnames(X) != "(Intercept)"
  contrasts <- attr(X, "contrasts")
  assign <- attr(X, "assign")[keep]
  X <- X[, keep, drop = FALSE]
  attr(X, "contrasts") <- contrasts
  attr(X, "assign") <- assign
  X
}

# model.matrix() of the terms tt (no intercept) for numeric variables that
# enter as they are, each term one variable (x, log(x), poly(x, 3)): the
# columns are the variables' values, filled into one matrix with the names
# and the term of each column that model.matrix() gives on the frame's
# first rows.  model.matrix()'s own result is marked shared when it returns,
# and a change of it, such as dropping its row names, copies it whole.  NULL
# for other designs.
plain_design <- function(tt, mf) {
  fac <- attr(tt, "factors")
  if (!length(fac) || any(colSums(fac != 0) != 1L)) return(NULL)
  vars <- rownames(fac)[max.col(t(fac != 0), ties.method = "first")]
  if (!all(vars %in% names(mf))) return(NULL)
  tmpl <- head_design(tt, mf)
  assign <- attr(tmpl, "assign")
  n <- nrow(mf)
  X <- matrix(0, n, ncol(tmpl))
  for (j in seq_along(vars)) {
    v <- .subset2(mf, vars[j])  # not mf[[.]], for the reason of head_design()
    cols <- which(assign == j)
    if (length(cols) != NCOL(v) || !is.numeric(v)) return(NULL)
    for (k in seq_along(cols))
      X[, cols[k]] <- if (is.matrix(v)) v[, k] else v
  }
  dimnames(X) <- list(NULL, colnames(tmpl))
  attr(X, "assign") <- assign
  X
}

# model.matrix() of the terms tt on the first rows of the model frame mf.
# (A function of its own: `[.data.frame` keeps the frame it is called from
# alive, and with it that frame's variables marked shared.)
head_design <- function(tt, mf) {
  head <- mf[seq_len(min(2L, nrow(mf))), , drop = FALSE]
  attr(head, "terms") <- attr(mf, "terms")
  stats::model.matrix(tt, head)
}

# Column j of a matrix, without the row names as names (and without a vector
# of the positions of its values, which indexing the matrix as a vector makes).
matrix_column <- function(X, j) {
  v <- X[, j]
  if (!is.null(names(v))) names(v) <- NULL
  v
}

# Returns value, after a garbage collection when the data are large: the
# temporaries of each pass over them are freed before the next pass makes
# its own (`value` is a promise, evaluated after the collection, so that
# release(pass(), n) collects what the steps before the pass left).  A full collection: the large vectors of an earlier pass have
# often aged past the younger generations, and the memory they hold would
# otherwise be taken from the system anew by the next pass.  The freed
# memory is then handed back to the system: the C library keeps blocks of
# up to 32 MB in its heap when they are freed, resident, and the chains'
# own buffers (allocated in compiled code) would otherwise come on top of
# them (at 1e6 responses and 10 covariates, 74 MB of the 162 MB the session
# held when the chains started).
release <- function(value, n) {
  if (n >= 1e5) {
    gc(verbose = FALSE, full = TRUE)
    .Call(C_mirvo_release_memory)
  }
  value
}

quote_names <- function(x) paste0("'", x, "'", collapse = ", ")

# A power of two near the largest absolute value of v (1 for all zeros).
# Dividing by it is exact, so the centre and scale computed on v / m and
# multiplied back by m are the bits that v itself gives whenever v's own
# sums do not overflow, and they are finite whenever the result is.
pow2_near_max <- function(v) {
  m <- max(abs(v))
  if (!(m > 0)) return(1)
  2^floor(log2(m))
}

# Mean and standard deviation of a covariate column; `constant` when all its
# values are equal.
column_scaling <- function(v) {
  r <- c(min(v), max(v))
  m <- pow2_near_max(r)
  u <- v / m
  c <- .colMeans(u, length(u), 1L)
  s <- sqrt(sum((u - c)^2) / (length(u) - 1))
  list(center = c * m, scale = s * m, m = m, c = c, s = s, constant = r[1L] == r[2L])
}

# Median and MAD of the responses (their standard deviation when the MAD is 0).
response_scaling <- function(v) {
  m <- pow2_near_max(c(min(v), max(v)))
  u <- v / m
  c <- stats::median(u)
  # the sorted copy median() made, collected before mad() makes its own
  # (a collection of the youngest generation, under 1 ms)
  if (length(u) >= 1e5) gc(verbose = FALSE, full = FALSE)
  s <- stats::mad(u, center = c)
  if (!(s > 0)) s <- stats::sd(u)
  list(center = c * m, scale = s * m, m = m, c = c, s = s)
}

# (v - center) / scale, computed on the scaled values so that it cannot
# overflow; the same bits as the plain formula wherever that is finite.
standardise <- function(v, s) (v / s$m - s$c) / s$s

# Refuses covariates whose standardised columns are linearly dependent (with
# the intercept: the columns are centred): the smallest eigenvalue of their
# correlation matrix is zero up to the accuracy of its sums.  xs holds the
# distinct rows, row k standing for nrep[k] responses.
check_collinear <- function(xs, nrep, vars) {
  nvar <- ncol(xs)
  if (nvar < 2L) return(invisible())
  R <- 0
  for (b in seq(1, nrow(xs), by = 65536)) {
    i <- b:min(nrow(xs), b + 65535)
    R <- release(R + crossprod(xs[i, , drop = FALSE], xs[i, , drop = FALSE] * as.double(nrep[i])),
                 nrow(xs))
  }
  R <- R / (sum(nrep) - 1)
  e <- eigen(R, symmetric = TRUE)
  if (e$values[nvar] > 1e-10 * max(e$values[1L], 1)) return(invisible())
  v <- e$vectors[, nvar]
  involved <- vars[abs(v) > 0.05 * max(abs(v))]
  stop(sprintf(paste0("the covariates %s are collinear: after centring and scaling, ",
                      "a combination of them is (nearly) zero, so their coefficients ",
                      "are not identified"), quote_names(involved)), call. = FALSE)
}

# Rows for the starting fit: all of them up to `size`, else `size` rows
# evenly spread over the grouped data (no random numbers are drawn, so the
# caller's stream and the result for a seed do not depend on it).
start_rows <- function(n, size = 20000L) {
  if (n <= size) seq_len(n) else unique(round(seq(1, n, length.out = size)))
}

# Responses that are an exact linear function of the covariates have a
# degenerate quantile function (every level is the same line), which the
# sampler cannot represent: its chains would sit at zero density. Such data
# are refused with the line itself. Exact means: the least-squares residuals
# are all within rounding of the responses' magnitude.
check_exact_line <- function(g, scaling, resp, ymax) {
  n <- length(g$y)
  rows <- start_rows(n)
  X1 <- cbind(1, response_rows(g, rows))
  b <- stats::lm.fit(X1, g$y[rows])$coefficients
  if (anyNA(b)) return(invisible())
  tol <- 1e3 * .Machine$double.eps * max(ymax / scaling$y_scale, 1)
  if (max(abs(g$y[rows] - drop(X1 %*% b))) > tol) return(invisible())
  if (length(rows) < n) {
    fit <- drop(g$x %*% b[-1L])
    for (s in seq(1, n, by = 65536)) {
      i <- s:min(n, s + 65535)
      if (max(abs(g$y[i] - b[1L] - fit[observation_of(g, i)])) > tol)
        return(invisible())
    }
  }
  slope <- scaling$y_scale * b[-1L] / scaling$x_scale
  icpt <- scaling$y_center + scaling$y_scale * b[1L] - sum(slope * scaling$x_center)
  line <- paste0(format(icpt, digits = 7),
                 paste0(ifelse(slope < 0, " - ", " + "), format(abs(slope), digits = 7),
                        "*", colnames(g$x), collapse = ""))
  stop(sprintf(paste0("the response '%s' is an exact linear function of the covariates, ",
                      "%s = %s (up to rounding): every conditional quantile is this line, ",
                      "and there is no spread for the model to fit"), resp, resp, line),
       call. = FALSE)
}

# Observation of each row of x, identical rows sharing one, numbered in order
# of first appearance, and the number of rows of each. Rows are sorted on
# their values, column by column (a stable radix sort from the last column
# to the first gives the lexicographic order), and neighbours compared; 0
# and -0 are the same value.  When every row is distinct, obs is 1, ..., n.
group_rows <- function(x) {
  n <- nrow(x)
  p <- ncol(x)
  if (n == 0L) return(list(obs = integer(0), nrep = integer(0)))
  if (p == 0L) return(list(obs = rep.int(1L, n), nrep = n))
  col <- design_column
  # the first pass sorts on the column with the most distinct values in the
  # first rows: when all of its values are distinct, so are the rows, and
  # the passes over the other columns (each with a vector of the rows'
  # order beside the radix sort's own) are not needed
  cand <- distinct_columns(x)
  key <- cand[1L]
  # (of a double design, in compiled code on a sorted copy of one column at
  # a time, the columns most distinct in the first rows first: the radix
  # order and its keys took 2.3x the data at 1e7 rows)
  if (is.double(x))
    for (k in cand) if (.Call(C_mirvo_column_distinct, x, k))
      return(list(obs = seq_len(n), nrep = rep.int(1L, n)))
  ord <- release(order(matrix_column(x, key), method = "radix"), n)
  if (!is.double(x) && !sorted_ties(x, key, ord))
    return(list(obs = seq_len(n), nrep = rep.int(1L, n)))
  for (j in rev(seq_len(p)[-key]))
    ord <- release(ord[order(col(x, j, ord), method = "radix")], n)
  # a row starts a new observation where any column differs from the row
  # before it (compared a block at a time, so that the temporaries stay small)
  brk <- logical(n)
  brk[1L] <- TRUE
  for (b in seq(2, max(n, 2L), by = 65536)[n > 1L]) {
    i <- b:min(n, b + 65535)
    new <- logical(length(i))
    for (j in seq_len(p)) new <- new | col(x, j, ord[i]) != col(x, j, ord[i - 1L])
    brk[i] <- release(new, n)
  }
  first <- ord[brk]
  if (length(first) == n) return(list(obs = seq_len(n), nrep = rep.int(1L, n)))
  run <- cumsum(brk)
  brk <- NULL
  rank <- integer(length(first))
  rank[order(first, method = "radix")] <- seq_along(first)
  obs <- integer(n)
  obs[ord] <- rank[run]
  list(obs = obs, nrep = tabulate(obs, nbins = length(first)))
}

# The columns of x with most distinct values in its first 1,000 rows, most
# first (of those with as many, the last first; a loop, not a closure, for
# the reason of design_column()).
distinct_columns <- function(x) {
  head <- seq_len(min(nrow(x), 1000L))
  k <- integer(ncol(x))
  for (j in seq_along(k)) k[j] <- length(unique(design_column(x, j, head)))
  rev(seq_along(k))[order(-rev(k))]
}

# Whether column j of x has two equal values, given the order `ord` of its
# values (compared a block at a time, the blocks' temporaries, 2 MB each,
# collected every 8 blocks).
sorted_ties <- function(x, j, ord) {
  n <- nrow(x)
  for (b in seq(2, max(n, 2L), by = 65536)[n > 1L]) {
    i <- b:min(n, b + 65535)
    if (any(design_column(x, j, ord[i]) == design_column(x, j, ord[i - 1L]))) return(TRUE)
    if (b %% (8 * 65536) == 2) release(NULL, n)
  }
  FALSE
}

# The values of column j of the matrix x in rows `rows`.  (group_rows()
# makes no closure and calls no rm(), which would keep its frame alive and
# with it x marked as shared after it returns: mirvo_data()'s change of x
# in place would copy it whole.)
design_column <- function(x, j, rows) {
  n <- nrow(x)
  x[(if (as.double(n) * ncol(x) > .Machine$integer.max) (j - 1) * n else (j - 1L) * n) + rows]
}

# ---- starting values -------------------------------------------------------

# Starting values on the internal scale, from a median regression on the
# grouped data (on an even spread of rows when there are many): coefficients,
# a projection along which the spread of the residuals grows, and the
# residual spread at the two ends of that projection (the median absolute
# residual, half the inter-quartile range: a Cauchy scale), all of them
# medians, so that a few gross outliers do not move them. The user's `start` entries replace the defaults;
# a starting state of zero posterior density is refused, naming them.
mirvo_start <- function(start, g, nodes, hyper, hpar, ngrid, base = make_base("clamped_cauchy")) {
  nnode <- nrow(nodes)
  n <- length(g$y)
  release(NULL, n)  # what the checks of the data left, before the fits' copies
  rows <- start_rows(n)
  x <- response_rows(g, rows)
  nvar <- ncol(x)
  ls <- median_fit(cbind(1, x), g$y[rows], n = n)
  res <- ls$residuals
  # spreads from medians of absolute residuals: a few gross outliers, which
  # the median regression leaves alone, would otherwise set the starting
  # scales (a mean of |residuals| grows with them) and the chains would
  # start in curves distorted to reach them, a mode they do not leave
  dir <- if (nvar == 1L) 1 else {
    d <- median_fit(cbind(1, x), abs(res), n = n)$coefficients[-1L]
    d[!is.finite(d)] <- 0
    if (sum(d^2) > 1e-8) d / sqrt(sum(d^2)) else c(1, rep(0, nvar - 1L))
  }
  px <- drop(x %*% dir)
  if (!(max(px) > min(px))) {
    dir <- ls$coefficients[-1L]
    px <- drop(x %*% dir)
  }
  def <- list(mu0 = unname(ls$coefficients[1L]), beta = unname(ls$coefficients[-1L]),
              proj = dir, b2 = c(hyper$b2p_shape * hyper$b2p_scale,
                                 hyper$b2a_shape * hyper$b2a_scale),
              omega = rep(0, nnode), sigma0 = NULL, sigma1 = NULL)
  px <- (px - (max(px) + min(px)) / 2) / (max(px) - min(px))
  sc <- median_fit(cbind(1, px), abs(res), n = n)$coefficients
  spread <- stats::median(abs(res))
  if (!(spread > 0)) spread <- 0.845 * mean(abs(res))  # most residuals 0
  ends <- c(sc[1L] - sc[2L] / 2, sc[1L] + sc[2L] / 2)
  ends[!is.finite(ends) | ends < 0.2 * spread] <- 0.2 * spread
  def$sigma0 <- ends[1L]
  def$sigma1 <- ends[2L]
  if (!(spread > 0)) def$sigma0 <- def$sigma1 <- 1
  # these match the residuals' quartiles under a Cauchy base (quartiles
  # +-1); other bases have their own
  q75 <- base_quantile(0.75, base)
  def$sigma0 <- def$sigma0 / q75
  def$sigma1 <- def$sigma1 / q75
  rm(x, res, px)
  given <- names(start)
  start <- merge_list(def, start, "start")
  # the internal scale has responses within max_internal spreads of 0: values
  # given beyond that (or scales and bandwidths below its inverse) are
  # refused rather than left to a chain that cannot get away from them
  big <- max_internal
  len <- c(mu0 = 1L, beta = nvar, proj = nvar, b2 = 2L, omega = nnode, sigma0 = 1L,
           sigma1 = 1L)
  positive <- c("b2", "sigma0", "sigma1")
  for (nm in names(len)) {
    arg <- paste0("start$", nm)
    check_numeric(start[[nm]], arg, len[[nm]])
    if (nm %in% given) {
      if (nm %in% positive) check_range(start[[nm]], arg, 1 / big, big)
      else check_range(start[[nm]], arg, -big, big)
    }
  }
  check_start_state(start, g, nodes, hpar, ngrid, given, base)
  start
}

# Refuses a starting state of zero posterior density, naming the `given`
# entries of 'start'. Every response must lie within the outermost grid
# quantiles of its observation, which the curves place at -1e10 and 1e10
# times the scale weights w0 + w1 (checked on all rows, a block at a time),
# and the curves and the prior must be finite (checked by the compiled
# evaluation on a few hundred rows that keep the range of the projection).
check_start_state <- function(start, g, nodes, hpar, ngrid, given,
                              base = make_base("clamped_cauchy")) {
  n <- length(g$y)
  nvar <- ncol(g$x)
  pr <- projection_range(g$x, start$proj, n)
  lo <- pr$range[1L]; hi <- pr$range[2L]; at <- pr$at
  pmid <- (lo + hi) * 0.5
  pwid <- hi - lo
  if (!(pwid > 0))
    stop("'start$proj' gives every observation the same projection", call. = FALSE)
  outside <- 0
  for (b in seq(1L, n, by = 65536L)) {
    i <- b:min(n, b + 65535L)
    xk <- g$x[observation_of(g, i), , drop = FALSE]
    alph <- 0.5 - (drop(xk %*% start$proj) - pmid) / pwid
    w <- 1e10 * (start$sigma0 * alph + start$sigma1 * (1 - alph))
    r <- g$y[i] - start$mu0 - drop(xk %*% start$beta)
    outside <- release(outside + sum(!(r > -w & r < w)), n)
  }
  ends <- g$first[at]
  rows <- sort(unique(c(start_rows(n, 500L), ends)))
  rm(xk)
  cs <- common_scale(start$sigma0, start$sigma1)
  theta <- c(start$mu0, start$beta, cs$sigma, cs$rho)
  obs <- observation_of(g, rows)
  nrep <- rle(obs)$lengths
  ev <- eval_state(list(x = g$x[obs, , drop = FALSE], y = g$y[rows], nrep = nrep,
                        nobs = length(nrep), nvar = nvar, nnode = nrow(nodes),
                        ngrid = ngrid),
                   nodes$p, nodes$a, hpar, theta, start$b2, start$omega, start$proj, base)
  if (outside == 0 && is.finite(ev$logpost)) return(invisible())
  why <- if (outside > 0)
    sprintf("%.0f response(s) lie outside the range of the starting quantile curves", outside)
  else sprintf("the starting curves or prior terms are not finite (log posterior %s)",
               format(ev$logpost))
  who <- if (length(given))
    sprintf("the values given in 'start' (%s)", quote_names(paste0("start$", given)))
  else "the default starting values (give some in 'start')"
  stop(sprintf(paste0("the starting state has zero posterior density, a state the chains ",
                      "cannot move from: %s; check %s, which are on the internal, ",
                      "standardised scale (see ?mirvo)"), why, who), call. = FALSE)
}

# The range of the projections x %*% dir of the rows of x (`range`) and the
# rows at its ends (`at`, the first of each), a block of rows at a time,
# collected after the blocks of about 8 MB of rows and at the end, so that
# no vector of all the projections and none of the blocks' copies are left
# for the collector (the chains start after it); `n` the responses of the
# fit, as release() takes them.
projection_range <- function(x, dir, n = nrow(x)) {
  nobs <- nrow(x)
  every <- 65536 * max(1L, 16L %/% (ncol(x) + 1L))
  lo <- Inf; hi <- -Inf; at <- c(1, 1)
  for (b in seq(1, nobs, by = 65536)) {
    k <- b:min(nobs, b + 65535)
    raw <- drop(x[k, , drop = FALSE] %*% dir)
    if (b %% every == 1) release(NULL, n)
    if (min(raw) < lo) { lo <- min(raw); at[1L] <- k[which.min(raw)] }
    if (max(raw) > hi) { hi <- max(raw); at[2L] <- k[which.max(raw)] }
  }
  release(list(range = c(lo, hi), at = at), n)
}

# Least-squares coefficients of y on an intercept and the columns of X
# (weighted by `weights` when given), named as lm.fit() names them.  The QR
# decomposition is built a block of rows at a time: each block is stacked
# under the triangular factor of the rows before it and decomposed again, so
# no copy of the whole design is made.  The factor's columns are put back
# in their order after qr()'s pivoting, which keeps its cross-product that
# of the rows so far.
least_squares <- function(X, y, weights = NULL, block = 16384L) {
  n <- nrow(X)
  f <- NULL
  for (b in seq(1, n, by = block)) {
    i <- b:min(n, b + block - 1)
    a <- cbind(1, X[i, , drop = FALSE], y[i])
    if (!is.null(weights)) a <- a * sqrt(weights[i])
    q <- qr(rbind(f, a))
    f <- qr.R(q)[, order(q$pivot), drop = FALSE]
    # each block leaves about 6 copies of its rows, collected with the
    # youngest generation
    if (n >= 1e5) gc(verbose = FALSE, full = FALSE)
    if (b %% (16 * block) == 1) release(NULL, n)
  }
  last <- ncol(f)
  b <- stats::lm.fit(f[, -last, drop = FALSE], f[, last])$coefficients
  stats::setNames(b, c("(Intercept)", colnames(X)))
}

# Median (least absolute deviations) regression by iteratively reweighted
# least squares, started from least squares: the centre of the Cauchy curves
# at omega = 0 is the median, and a few outlying responses move it little.
# `n` is the number of responses of the whole fit: with many of them, R's
# collector lets the copies of the design that each lm.wfit() call leaves
# grow to a trigger proportional to the data already held (170 MB at 1e7
# responses, on 20,000 rows), so they are collected at every iteration (a
# collection of the youngest generation, which holds them: under 1 ms).
median_fit <- function(X, y, iter = 50L, n = nrow(X)) {
  fit <- stats::lm.fit(X, y)
  b <- fit$coefficients
  if (anyNA(b)) return(fit)
  eps <- 1e-6 * max(stats::mad(y), 1e-8)
  for (k in seq_len(iter)) {
    r <- drop(y - X %*% b)
    w <- 1 / pmax(abs(r), eps)
    b_new <- stats::lm.wfit(X, y, w)$coefficients
    if (n >= 1e5) gc(verbose = FALSE, full = FALSE)
    if (anyNA(b_new)) break
    done <- max(abs(b_new - b)) < 1e-8 * (1 + max(abs(b)))
    b <- b_new
    if (done) break
  }
  list(coefficients = b, residuals = drop(y - X %*% b))
}
