# The user interface: a formula, a data frame, several chains.

#' Joint Bayesian quantile regression
#'
#' Fits the linear quantile-regression model
#' \deqn{Q(\tau | x) = \beta_0(\tau) + x'\beta(\tau)}
#' for all levels \eqn{\tau} in (0, 1) at once, so that the fitted quantile
#' lines of different levels never cross wherever the projection of the
#' covariates lies within the range seen in the data. The coefficient
#' functions come from
#' \deqn{Q(\tau | x) = \mu_0 + x'\beta_0 + \sigma_0 (0.5 - p_x) B(q_0(\tau)) +
#'   \sigma_1 (0.5 + p_x) B(q_1(\tau)),}
#' where \eqn{B} is the quantile function of the base distribution
#' (\code{base}; by default a generalised lambda distribution whose tail
#' weights are sampled with the rest), \eqn{q_0, q_1} are
#' monotone maps of [0, 1] onto itself built from a latent surface on the
#' unit square, and \eqn{p_x \in [-0.5, 0.5]} is the rescaled projection of
#' x on a direction. A compiled Markov chain Monte Carlo sampler draws from
#' the posterior.
#'
#' Covariates come from \code{\link{model.matrix}} (factors and interactions
#' work); the intercept is always part of the model. Observations with
#' identical covariate rows are grouped into one observation with several
#' responses. Covariates are centred and scaled, the response is centred at
#' its median and scaled by its MAD, and every result is reported on the
#' user's scale.
#'
#' \strong{Censored responses.} The response may be a
#' \code{survival::Surv} object with right, left or interval censoring:
#' \code{Surv(time, event)} (an event of 0 means the response exceeds
#' \code{time}), \code{Surv(time, event, type = "left")} (an event of 0
#' means the response is at most \code{time}) and \code{Surv(lower, upper,
#' type = "interval2")} (the response lies in (\code{lower}, \code{upper}];
#' \code{NA} for an open end; equal ends mean an observed value). An observed
#' response contributes its log density to the likelihood; a right-censored
#' one at c contributes \eqn{\log(1 - \tau_x(c))}, a left-censored one
#' \eqn{\log \tau_x(c)} and an interval (l, u]
#' \eqn{\log(\tau_x(u) - \tau_x(l))}, where \eqn{\tau_x(y)} is the level at
#' which the fitted quantile function of the response's covariate row meets
#' y: the probabilities of the same distribution whose density scores the
#' observed responses (its outer cells following the base's tails). The
#' response is scaled by the median and MAD of the finite ends. Censoring
#' must not depend on the response given the covariates (non-informative).
#'
#' \strong{Weights.} \code{weights} are non-negative finite numbers that
#' multiply each response's log-likelihood contribution, as in \pkg{brms}:
#' an integer weight k acts as k copies of the row. They are not precision
#' weights (they do not scale a residual variance) and do not change the
#' prior. A zero weight drops the row from the likelihood, but the row
#' keeps its place in \code{fitted()}, \code{residuals()} and
#' \code{log_lik()} (where its terms are 0). Weights, like the data, are
#' evaluated in \code{data}.
#'
#' \strong{Data that are refused.} Every check runs on the centred and scaled
#' covariates, so whether data are accepted does not depend on their units
#' (\code{x * 1e-13}, \code{x + 1e8} or \code{x * 1e300} fit as \code{x}
#' does). Refused, with an error that names the response or covariates:
#' a constant covariate (all its values equal); covariates that are
#' collinear after centring and scaling; covariates whose spread, or whose
#' scale relative to the response's, does not fit in a double; a response
#' with values more than 1e8 MADs from its median (the model's outermost
#' quantiles lie 1e10 scales out, so such values would have zero density);
#' and an \code{offset()} term in \code{formula} (subtract the offset from
#' the response instead). Responses that are an exact linear function of
#' the covariates (least-squares residuals within rounding) have every
#' conditional quantile on one line: the fit is refused with an error that
#' gives that line, since the sampler cannot represent a quantile function
#' of zero spread. Missing values are handled by \code{na.action} as in
#' \code{\link{lm}}. The response keeps the row names of the data as names.
#'
#' \strong{Sweeps.} Each chain runs \code{nsweep} sweeps (and more with
#' \code{until = "converged"}, the default when \code{nsweep} is not given,
#' see below). A sweep makes
#' the moves of \code{moves}: by default eight block moves (an adaptive
#' random walk on the node values, intercept, coefficients, log scales and
#' the base's tail weights at once), one move of each bandwidth, and, with
#' several covariates, two moves of the projection direction on the unit
#' sphere. During the first \code{burn} sweeps (if \code{adapt}) the block
#' move learns its covariance from the chain's history in windows of
#' growing length and its scale toward an acceptance of 0.234, and the
#' other moves' scales are pushed toward acceptance rates in 0.15 to 0.5;
#' then everything is fixed and every \code{thin}-th of the remaining
#' sweeps is kept. Single-site moves alone, a sweep as
#' \code{\link{run_sampler}} makes it (one random-walk move of the node
#' values, of each bandwidth, of the projection and of the intercept,
#' coefficients and scales), are \code{moves = list(node = 1, projection = 1,
#' base = 1, block = 0, direction = 0)}, with a base other than
#' \code{"lambda"}, or with \code{tail = 1} added for it: only the block and
#' tail moves change the lambda base's tail weights, so that base refuses a
#' plan without either.
#'
#' With \code{likelihood = "smooth"}, the block coordinates (node values,
#' intercept, coefficients, log scales and the base's tail weights) can
#' instead be moved by Hamiltonian Monte Carlo: \code{moves = list(nuts
#' = 1, block = 0)} makes one no-U-turn trajectory a sweep, which follows the
#' gradient of the log posterior, with a dense metric and a step size that
#' the burn-in adapts in windows (its acceptance rate is the mean acceptance
#' statistic of its trajectories, adapted toward 0.8). The bandwidths and the
#' direction keep their own moves in the same sweep. Its trajectories run on
#' the lambda base's tail weights through the logit of their range, and, with
#' \code{pivot = 2} or \code{3} and \code{block = 0}, on the intercept and
#' coefficients of the quantile plane at 0.05 or 0.95 in place of mu0 and
#' beta.
#'
#' The posterior is unchanged when the projection direction is negated,
#' the scales at both ends of the projection are swapped and the node
#' values at a = 0 with those at a = 1: two mirror images of every state.
#' With \code{flip = 1} (the default) a chain whose direction moves to the
#' side opposite the starting direction is mapped to the mirror image, so
#' the chains stay in one image and their draws of the direction, the
#' scales and the node values can be compared. With \code{pivot = 1} (the
#' default, for the \code{"lambda"} base) a chain whose tail weight
#' averages above 0.45 over the first tenth of the burn-in (a tail that
#' nears a bound) moves its block from then on on the intercept and
#' coefficients of the quantile plane at 0.05 (or 0.95, for the upper tail)
#' in place of mu0 and beta, which straightens the ridge along that bound.
#' With \code{until = "converged"} the chains are run further from a first
#' run of \code{nsweep} sweeps (see \code{\link{extend_fit}}) until every
#' coefficient at the levels 0.05, 0.10, ..., 0.95 has R-hat at most 1.01 and
#' bulk ESS at least 400, or until the chains have run \code{max_sweeps}
#' sweeps or \code{time_limit} seconds have passed. Each extension has the
#' sweeps that the smallest bulk ESS so far asks for (0.5 to 4 times the kept
#' sweeps, from 0.25 times with the large-data plan), so the draws depend
#' on the seed alone, as with \code{until =
#' "sweeps"}; set \code{nsweep} or \code{until = "sweeps"} for a fixed
#' length.
#'
#' \strong{Large data.} With 20,000 responses or more, a fit whose
#' \code{likelihood} and \code{moves} are both left out runs the smooth
#' likelihood with one nuts trajectory a sweep and three times the default
#' moves of the direction and of the bandwidths, \code{likelihood =
#' "smooth", moves = list(nuts = 1, block = 0, direction = 6, bandwidth = 3,
#' warmup = 2, direction_fit = 1, spread = 1)} (its metric from the
#' curvature once the chain has reached the posterior's bulk; the direction
#' moves carrying the scales along, every second one after the burn-in
#' drawn from a fit of the burn-in's directions), and \code{until = "converged"} from a first run
#' of 1,000 sweeps, 300 of them burn-in (where \code{nsweep} is not given;
#' a \code{burn} given wins); \code{fit$settings$large_data} is then
#' \code{TRUE}. There the random-walk block of the default plan needs tens of
#' thousands of sweeps (at 30,000 responses it ends its 40,000 sweeps
#' unconverged, at 100,000 far from it), while the trajectories' draws are
#' nearly independent. A \code{likelihood} or \code{moves} given by the
#' user always wins, and below the threshold nothing changes;
#' \code{options(mirvo.large_data = N)} moves the threshold to N responses
#' (\code{Inf}: never).
#'
#' \strong{Chains.} Chain k starts from jittered starting values and draws
#' its random numbers from a seed derived from \code{seed}, so the result
#' depends only on \code{seed}, never on how the chains were run. Each chain
#' is one call of the compiled sampler, which runs its burn-in (adapting the
#' proposal scales) and its kept sweeps. By default the chains run in
#' parallel in forked processes, one per core up to \code{chains}
#' (\code{cores}; not on Windows, and at most two under R CMD check), or,
#' with \code{future = TRUE}, as futures under the current
#' \code{future::plan()} (this needs the \pkg{future.apply} package; wrap
#' the call in \code{progressr::with_progress()} to see their progress).
#' A forked process runs the likelihood on one thread. The caller's
#' random-number state is left as it was.
#'
#' \strong{Defaults}, all on the internal standardised scale:
#' \describe{
#'   \item{\code{nodes}}{a data frame (or two-column matrix) of node
#'     coordinates \code{p} and \code{a} in the unit square; default the 10
#'     nodes \code{p} in 0, 0.2, 0.5, 0.8, 1 on both edges \code{a} = 0 and
#'     1. Nearly coincident nodes make the node correlation ill-conditioned
#'     and are refused.}
#'   \item{\code{prior}}{a list with any of \code{nu_omega} (6) and
#'     \code{omega_scale} (1), the degrees of freedom and scale of the
#'     multivariate t prior of the node values; \code{b2p_shape} (10),
#'     \code{b2p_scale} (1), \code{b2a_shape} (10), \code{b2a_scale} (0.1),
#'     the gamma priors of the inverse squared bandwidths in the p and a
#'     directions (prior means 10 and 1: curves smooth over about a fifth of
#'     the probability range, the two edges' curves alike unless the data
#'     say otherwise). \code{mu0} (0) and \code{beta} (0, recycled), the
#'     centres of the Cauchy priors of the intercept and coefficients;
#'     \code{sigma} (1), their scale times 3 and the prior mean of the
#'     squared scales; \code{lambda_sd} (0.4), the standard deviation of the
#'     normal priors (truncated to (-3, 0.7)) of the lambda base's tail
#'     weights. The projection direction is uniform on the sphere. Values
#'     must lie in [1e-8, 1e8] (\code{mu0} and \code{beta} within 1e8 in
#'     absolute value), as must the prior means of the bandwidths, where the
#'     chains start.}
#'   \item{\code{start}}{a list with any of \code{mu0}, \code{beta},
#'     \code{sigma0}, \code{sigma1}, \code{proj}, \code{b2}, \code{omega};
#'     by default from a median-regression fit (on 20,000 rows spread evenly
#'     over the data when there are more), its residual spread at the
#'     two ends of the projection, \code{b2} at its prior mean and
#'     \code{omega} = 0. Values given must lie within 1e8 in absolute value
#'     (\code{b2}, \code{sigma0} and \code{sigma1} also at least 1e-8), and a
#'     starting state of zero posterior density (a response outside the
#'     range of the starting quantile curves, or curves that are not finite)
#'     is refused with an error naming the entries given.}
#'   \item{\code{tune}}{a list of starting proposal scales named by move
#'     (the \code{move} column of \code{\link{sampler_moves}}, which gives
#'     each default: \code{node} 0.5, \code{direction} 0.3, \code{sigma}
#'     0.05 and so on).}
#' }
#'
#' @param formula a model formula, \code{response ~ covariates}, with at
#'   least one covariate.
#' @param data,subset,na.action as in \code{\link{lm}}.
#' @param nsweep number of sweeps of each chain, burn-in included (the
#'   first run, with \code{until = "converged"}). By default 4,000 with
#'   \code{until = "converged"} (20,000 with a \code{rank} above 1, 1,000
#'   with the large-data plan, see Details) and
#'   20,000 with \code{until = "sweeps"}. A
#'   default sweep costs about 1 millisecond for 1000 observations with one
#'   to three covariates (on one core; 20,000 sweeps take some 20 seconds a
#'   chain).
#' @param burn number of burn-in sweeps, smaller than \code{nsweep}.
#' @param thin keep every \code{thin}-th sweep after the burn-in.
#' @param chains number of chains.
#' @param cores number of local processes that run chains at the same time;
#'   \code{NULL} (the default) runs one per chain, within the cores
#'   available (at most two under R CMD check).
#' @param future run the chains through the \pkg{future} framework.
#' @param seed a single integer; \code{NULL} draws one from the current
#'   random-number stream.
#' @param base the base distribution, whose quantile function \eqn{B} maps
#'   the curves \eqn{q_0, q_1} to the response's scale and whose tails are
#'   the tails of every fitted conditional distribution: \code{"lambda"}
#'   (the default: the generalised lambda family \eqn{B(u) = (u^{l_0} -
#'   1)/l_0 - ((1 - u)^{l_1} - 1)/l_1}, whose lower and upper tail weights
#'   \eqn{l_0, l_1} are sampled, so that the data choose heavy tails
#'   (negative weights down to -3; -1/df matches a Student t, -1 the
#'   Cauchy, and heavier ones take a few gross outliers), the logistic's (0),
#'   normal-like ones (about 0.14) or a bounded tail (positive weights)),
#'   or one of the other bases \code{\link{mirvo_bases}} lists, such as
#'   \code{"logistic"}, \code{"normal"}, \code{"cauchy"} (the base of the
#'   model that \code{\link{run_sampler}} fits, where it is clamped at
#'   \eqn{\pm 10^{10}}{+-1e10}) or \code{"t"} (Student's t with \code{df} degrees of
#'   freedom; its quantile function is slow to evaluate).
#'   Below the first and above the last inner grid quantile the likelihood
#'   follows the base's own tail, joined to the grid there and carrying the
#'   probability of one grid cell. Compare bases on your data with
#'   \code{loo::loo} with \code{\link{log_lik}}.
#' @param df degrees of freedom of a base that needs them (\code{"t"}).
#' @param moves a list of counts named by steps of a sweep (the \code{step}
#'   column of \code{\link{sampler_moves}}: \code{node}, \code{bandwidth},
#'   \code{direction}, \code{block} and others): how many times a sweep
#'   makes each (see Details), steps not named keeping their default count
#'   (left out with 20,000 responses or more, together with
#'   \code{likelihood}: the large-data plan of Details);
#'   and the switches \code{flip} (1: keep the chain on one half-space of
#'   the direction, 0: not) and \code{pivot} (0: the block walks on the
#'   intercept and coefficients, 1: by the tail rule of the burn-in, 2 or 3:
#'   always on the quantile plane at 0.05 or 0.95, 4: by a trial) and
#'   \code{warmup} (the nuts move's first metric window of the burn-in:
#'   0, after 75 + 25 transitions; 1, after 10 + 15, which replaces the
#'   rough first metric sooner; 2, those windows with the metric from the
#'   curvature of the log posterior as soon as the chain has reached the
#'   posterior's bulk, the windows' covariances shrunk toward it),
#'   \code{direction_fit} (1: from the end of the burn-in every second
#'   direction move draws the direction from a t fitted to the burn-in's
#'   directions on the sphere's tangent plane, instead of stepping from the
#'   current one; 0: not) and \code{spread} (1: the direction moves carry
#'   the two scales along, so the spread over the projection keeps its
#'   values where the proposed projection has its ends; 0: not), see
#'   Details.
#' @param until \code{"sweeps"} runs \code{nsweep} sweeps; \code{"converged"}
#'   goes on until the convergence diagnostics pass, the chains have run
#'   \code{max_sweeps} sweeps or \code{time_limit} seconds have passed. By
#'   default \code{"converged"} (from a first run of 1,000 sweeps with the
#'   large-data plan, see Details), and \code{"sweeps"} when \code{nsweep} is
#'   given.
#' @param max_sweeps the most sweeps of each chain with \code{until =
#'   "converged"}, first run included (or \code{Inf}). The extensions' sizes
#'   follow from the draws, so the chains pass through sweep counts fixed by
#'   the seed and \code{nsweep}, the last one cut at \code{max_sweeps}.
#' @param time_limit the time budget of \code{until = "converged"}, in
#'   seconds after the first \code{nsweep} sweeps (or \code{Inf}). An
#'   extension that would not end within it is not started, and one that
#'   runs into it is stopped (within about half a second) and left out: the
#'   fit is then the one that \code{max_sweeps} set to its sweeps gives, the
#'   same on every machine.
#' @param nodes,prior,start,tune see Defaults.
#' @param ngrid number of points of the probability grid, at least 2: each
#'   grid cell has probability 1/(ngrid - 1), spread evenly between the
#'   cell's quantiles (the outer cells follow the base's tails). By default
#'   101 for up to 5000 responses and 401 beyond, where the data resolve
#'   finer cells.
#' @param adapt adapt the proposal scales during the burn-in.
#' @param do_rho run the sampler's correlation move; it changes no stored
#'   value (the stored correlation derives from the two scales) and is off by
#'   default.
#' @param progress show a progress bar.
#' @param weights optional non-negative weights, one per response,
#'   multiplying each response's log-likelihood contribution (see Details).
#' @param likelihood how the quantile function of the likelihood runs between
#'   the grid levels: \code{"grid"} (the default) linearly, so that each grid
#'   cell's probability is spread evenly between its quantiles;
#'   \code{"smooth"} through a monotone rational quadratic interpolant of the
#'   grid quantiles whose slopes at the outer grid levels are those of the
#'   base's tails, so that the density is continuous in the response and the
#'   log-likelihood in every parameter, and the quantiles still never cross.
#'   The outer cells follow the base's tails either way. Left out, together
#'   with \code{moves}, with 20,000 responses or more: \code{"smooth"}, with
#'   the nuts move (the large-data plan of Details).
#' @param rank the rank of the slope functions. \code{1} (the default): the
#'   model above, in which every slope moves across \eqn{\tau} as one
#'   function of \eqn{\tau} times that covariate's share of one learned
#'   direction. A whole number K from 2 to the number of covariates p, or
#'   \code{"full"} (= p): K + 1 corner curves,
#'   \deqn{Q(\tau | x) = \mu_0 + x'\beta_0 + \sum_{k=0}^{K} w_k(x) \sigma_k
#'   B(q_k(\tau)),}
#'   with \eqn{w_0 = 1 - \sum_k z_k / K}, \eqn{w_k = z_k / K} and \eqn{z_k}
#'   coordinate k of the covariates rescaled to [0, 1] over its range in the
#'   data (kept for prediction): the barycentric coordinates of the simplex
#'   \eqn{z \ge 0}, \eqn{\sum_k z_k \le K}, which contains the box of the
#'   coordinates' ranges, so that no two levels cross anywhere in that box
#'   (which holds the data's convex hull). At the full rank the coordinates
#'   are the covariates themselves, so that each covariate has an effect of
#'   its own on the spread and shape; below it (1 < K < p) they are the
#'   projections of the standardised covariates on their K leading principal
#'   directions, fixed at the fit (\code{fit$rank$design$directions}, each
#'   with its largest loading positive), and the location
#'   \eqn{\mu_0 + x'\beta_0} keeps all p covariates. Each level is a
#'   linear quantile regression. Curve k is the
#'   latent surface at \eqn{a = k / K} (the default nodes: \code{p} in 0,
#'   0.2, 0.5, 0.8, 1 at every corner's a; the prior scale of the a
#'   bandwidth, \code{b2a_scale}, is 0.1 K^2 unless given), so its smoothness
#'   in a pools the corners. The chains make \code{moves$block} adaptive
#'   block moves of all parameters but the bandwidths a sweep, and one move
#'   of each log bandwidth. Every rank above 1 takes censored responses,
#'   weights, \code{until = "converged"} (its default, from a first run of
#'   20,000 sweeps, whose longer burn-in its larger block needs) and
#'   \code{extend_fit()} as rank one does, but only the grid likelihood.
#'   Compare ranks on
#'   your data with \code{loo::loo} (see \code{\link{log_lik}}).
#' @param verbose print the compiled sampler's own lines (its hyperparameters,
#'   starting scores and ten progress lines per chain); silent by default.
#' @return An object of class \code{"mirvo"}; see \code{\link{summary.mirvo}},
#'   \code{\link{coef.mirvo}}, \code{\link{predict.mirvo}},
#'   \code{\link{plot.mirvo}} and \code{\link{as.mcmc.list.mirvo}}. Its
#'   components include \code{call}, \code{terms}, \code{x} and \code{y} (the
#'   covariates and response), \code{draws} (one list of kept draws per chain,
#'   internal scale), \code{curves} (their quantile curves), \code{acceptance}
#'   (acceptance rates after the burn-in, one row per chain), \code{tune}
#'   (the adapted proposal scales) and \code{seed}.
#' @examples
#' # Two chains run until every coefficient has converged: a few seconds for
#' # these 50 cars
#' fit <- mirvo(dist ~ speed, data = cars, seed = 1)
#' fit
#' coef(fit, tau = c(0.25, 0.5, 0.75))
#'
#' # right-censored responses: stopping distances recorded only up to 60
#' if (requireNamespace("survival", quietly = TRUE)) {
#'   d <- transform(cars, time = pmin(dist, 60), status = as.integer(dist <= 60))
#'   cfit <- mirvo(survival::Surv(time, status) ~ speed, data = d, nsweep = 1000,
#'                 seed = 1)
#'   cfit
#'   plot(cfit, type = "data")
#' }
#'
#' # weights: each row counted w times
#' wfit <- mirvo(dist ~ speed, data = cars, weights = rep(1:2, 25), nsweep = 1000,
#'               seed = 1)
#' @export
mirvo <- function(formula, data, subset, na.action, nsweep = NULL,
                  burn = nsweep %/% 2L, thin = max(1L, (nsweep - burn) %/% 1000L),
                  chains = 2L, cores = NULL, future = FALSE, seed = NULL,
                  base = "lambda", df = NULL,
                  nodes = NULL, ngrid = NULL, prior = list(), start = list(),
                  tune = list(), moves = list(), adapt = TRUE, do_rho = FALSE,
                  until = NULL, max_sweeps = 40000L, time_limit = Inf,
                  progress = interactive(), verbose = FALSE, weights = NULL,
                  likelihood = c("grid", "smooth"), rank = 1) {
  cl <- match.call()
  dat <- mirvo_data(cl, parent.frame())
  mf <- dat$frame; mt <- dat$terms; contrasts <- dat$contrasts; y <- dat$y
  row_names <- dat$row_names
  g <- dat$g; xc <- dat$scaling$x_center; xs <- dat$scaling$x_scale
  censoring <- dat$censoring; weights <- dat$weights
  yc <- dat$scaling$y_center; ys <- dat$scaling$y_scale
  nvar <- length(dat$vars); nobs <- length(g$nrep)
  constants <- dat$constants
  assign <- dat$assign
  rm(dat)

  # sampler settings; at large n, where neither the likelihood nor the moves
  # are given, the smooth likelihood with the nuts move (large_data_moves)
  check_t_df(base, df)
  base <- make_base(base, df)
  large <- missing(likelihood) && missing(moves) &&
    uses_large_data_plan(length(g$y), base, check_rank(rank, nvar))
  if (large) {
    likelihood <- "smooth"
    moves <- large_data_moves
  }
  if (large && is.null(nsweep) && missing(burn)) burn <- large_data_burn
  run_length <- default_run_length(nsweep, until, check_rank(rank, nvar),
                                   if (large) large_data_first_run)
  until <- run_length$until
  nsweep <- check_count(run_length$nsweep, "nsweep", 1)
  burn <- check_count(burn, "burn", 0)
  if (burn >= nsweep)
    stop(sprintf("'burn' (%d) must be smaller than 'nsweep' (%d)", burn, nsweep),
         call. = FALSE)
  thin <- check_count(thin, "thin", 1)
  if (thin > nsweep - burn)
    stop("'thin' must not exceed the number of sweeps after the burn-in", call. = FALSE)
  chains <- check_count(chains, "chains", 1)
  cores <- if (is.null(cores)) default_cores(chains) else check_count(cores, "cores", 1)
  check_flag(future, "future")
  check_flag(adapt, "adapt")
  check_flag(do_rho, "do_rho")
  check_flag(progress, "progress")
  check_flag(verbose, "verbose")
  if (!identical(time_limit, Inf)) time_limit <- check_number(time_limit, "time_limit", 0, Inf)
  max_sweeps <- if (identical(max_sweeps, Inf)) Inf else check_count(max_sweeps, "max_sweeps", 1)
  # a finer grid where there are data enough to resolve it
  if (is.null(ngrid)) ngrid <- if (length(g$y) <= 5000L) 101L else 401L
  ngrid <- check_count(ngrid, "ngrid", 2)
  likelihood <- match_choice(likelihood, "likelihood")
  if (likelihood == "smooth" && !scores_tails(base))
    stop(sprintf("'likelihood = \"smooth\"' needs a base whose tails score the outer cells, not \"%s\"",
                 base$name), call. = FALSE)
  base$smooth <- likelihood == "smooth"
  rank <- check_rank(rank, nvar)
  corners <- is_corner_rank(rank)
  if (corners) {
    if (likelihood == "smooth")
      stop(sprintf("rank = %s has the grid likelihood only: use likelihood = \"grid\"",
                   deparse(rank)), call. = FALSE)
    K <- corner_rank(rank, nvar)
    design <- corner_design(g$x, K)
    if (is.null(nodes)) nodes <- corner_nodes(design$acorner)
  }
  nodes <- mirvo_nodes(nodes)
  # the corners lie 1/K apart along a: the a bandwidth's prior scale grows
  # with K^2, so that neighbouring corners are as alike a priori as the two
  # ends of the rank-one model
  if (corners && is.list(prior) && is.null(prior$b2a_scale)) prior$b2a_scale <- 0.1 * K^2
  hyper <- mirvo_prior(prior, nvar)
  base$lam_sd <- hyper$lambda_sd
  hpar <- c(hyper$nu_omega, hyper$omega_scale, hyper$b2p_shape, hyper$b2p_scale,
            hyper$b2a_shape, hyper$b2a_scale, hyper$mu0, hyper$beta, hyper$sigma)
  init <- mirvo_start(start, g, nodes, hyper, hpar, ngrid, base)
  check_node_conditioning(nodes, init$b2)
  tune0 <- mirvo_tune(tune)
  plan <- mirvo_moves(moves, base)
  if (do_rho) plan$rho <- max(plan$rho, 1L)
  do_rho <- plan$rho > 0L
  if (!is.null(seed)) seed <- check_count(seed, "seed", 0)
  if (future && !requireNamespace("future.apply", quietly = TRUE))
    stop("'future = TRUE' needs the 'future.apply' package", call. = FALSE)

  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  rng <- save_rng()
  on.exit(restore_rng(rng), add = TRUE)
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  seeds <- sample.int(.Machine$integer.max, chains)

  setup <- c(chain_data(g),
             list(pnodes = nodes$p, anodes = nodes$a,
                  ngrid = ngrid, hpar = hpar, init = init, tune = tune0,
                  nsweep = nsweep, burn = burn, thin = thin, adapt = adapt,
                  do_rho = do_rho, seeds = seeds, verbose = verbose,
                  progress = progress, nchain = chains, base = base, plan = plan,
                  reference = init$proj / sqrt(sum(init$proj^2))))
  if (corners) {
    setup$corners <- c(corner_setup(design, setup$x, plan),
                       list(init = corner_init(init, design$ncorner)))
    setup$reference <- NULL
  }
  # the temporaries of the preparation freed before the chains allocate theirs
  # (the chains compute where each observation's responses start themselves)
  reference <- setup$reference
  g <- g["obs"]
  release(NULL, length(y))
  t_run <- proc.time()[["elapsed"]]
  draws <- run_chains(setup, chains, cores, future)
  t_run <- proc.time()[["elapsed"]] - t_run
  rm(setup)

  # the covariates on the user's scale, rebuilt once the chains' copy is gone
  # (and collected, so that the memory it held is used again)
  X <- fit_matrix(mt, release(mf, length(y)))
  attr(X, "contrasts") <- NULL
  attr(X, "assign") <- NULL
  ls_fit <- least_squares(X, y, weights)
  fit <- structure(list(
    call = cl, formula = stats::formula(mt), terms = mt,
    xlevels = stats::.getXlevels(mt, mf), contrasts = contrasts, assign = assign,
    na.action = attr(mf, "na.action"), constants = constants,
    x = X, y = y, row_names = row_names, censoring = censoring, weights = weights,
    nobs_distinct = nobs, group = g$obs,
    scaling = list(x_center = xc, x_scale = xs, y_center = yc, y_scale = ys),
    nodes = nodes, ngrid = ngrid, hpar = hpar, prior = hyper, base = base,
    draws = list(), ls = ls_fit,
    rank = list(rank = rank, design = if (corners) design),
    settings = list(nsweep = nsweep, burn = burn, thin = thin, chains = chains,
                    ndraw = 0L, cores = cores, future = future, adapt = adapt,
                    do_rho = do_rho, plan = plan, rounds = 1L, likelihood = likelihood,
                    reference = reference),
    seed = seed), class = "mirvo")
  if (large) fit$settings$large_data <- TRUE
  fit <- add_draws(fit, draws)
  if (until == "converged")
    fit <- extend_until_converged(fit, time_limit, progress, per_sweep = t_run / nsweep,
                                  max_sweeps = max_sweeps)
  fit
}

# ---- defaults --------------------------------------------------------------

# The sweeps of the first run of until = "converged" when nsweep is not
# given: half of them burn-in, then extensions sized by the draws.
converged_first_run <- 4000L

# mirvo()'s `until` and `nsweep` where they are not given, for every rank:
# until the diagnostics pass from a first run of converged_first_run
# sweeps (the corner model's corner_first_run), unless a length is asked
# for; 20,000 sweeps for a run of a fixed length.
default_run_length <- function(nsweep, until, rank, first = NULL) {
  if (is.null(until))
    until <- if (is.null(nsweep)) "converged" else "sweeps"
  until <- match_choice(until, "until", c("sweeps", "converged"))
  if (is.null(first))
    first <- if (is_corner_rank(rank)) corner_first_run else converged_first_run
  if (is.null(nsweep)) nsweep <- if (until == "converged") first else 20000L
  list(until = until, nsweep = nsweep)
}

# ---- the large-data plan ------------------------------------------------------

# From this many responses on, a fit whose likelihood and moves are not
# given runs the smooth likelihood with one nuts trajectory a sweep
# (large_data_moves) and a first run of large_data_first_run sweeps with
# until = "converged": at 10^5 responses the default random-walk block does
# not converge within 40,000 sweeps, while the trajectories' draws of the
# block are nearly independent (bench/README.md, "Large data").  The option
# mirvo.large_data (a number of responses) moves the threshold.  The same
# number, 20,000, is where run_chains() starts giving chains threads.
large_data_responses <- 20000L

# One trajectory of the block, and the direction and the bandwidths, which
# only their Metropolis moves change, moved 3 times as often as by default:
# each such move costs one pass of the likelihood, a trajectory some 15
# gradients of 3 to 4 passes each.  The burn-in's metric from the
# curvature after 10 sweeps, its first window after 10 + 15 (warmup = 2):
# with the first metric alone the trajectories take some 230 to 350 steps,
# with the curvature's 30 to 60.  The chains reach the posterior's bulk
# within some 25 sweeps and the metric settles within some 120, so the
# first run burns in 300 of its 1,000 sweeps (the 700 kept ones give a
# bulk ESS of some 600; 600 kept ones of 900 sweeps fell short at 3 * 10^4
# responses, and the extension cost more than the 100 sweeps).  A burn-in
# of 200 gave more ESS at 10^5 (806 to 847 against 580 to 807, seeds 1
# and 2), but at 10^6 its last window learnt a metric that took one chain
# 31 leapfrog steps a kept sweep, against some 12 after 300 sweeps.
# The direction's slowest part was the projection's width, which the two
# scales (the spreads at the projection's ends) follow: the direction moves
# carry the scales along (spread = 1), and every second one draws from a
# fit of the burn-in's directions (direction_fit = 1), the least bulk ESS
# of the first run at 10^5 up from 807 to 1,186 (seed 1; bench/README.md).
large_data_moves <- list(nuts = 1L, block = 0L, direction = 6L, bandwidth = 3L, warmup = 2L,
                         direction_fit = 1L, spread = 1L)
large_data_first_run <- 1000L
large_data_burn <- 300L

# Whether a fit of nresp responses with this base and rank takes the
# large-data plan: at or above the threshold, for a base whose tails the
# smooth likelihood scores, and rank one.
uses_large_data_plan <- function(nresp, base, rank) {
  threshold <- getOption("mirvo.large_data", large_data_responses)
  !is_corner_rank(rank) && scores_tails(base) && nresp >= threshold
}

# Fewer degrees of freedom than this put the t base's quantile at the
# default grid's first inner level (0.01) more than 1e10 times its quartile
# out, beyond the reach of the model's outermost quantiles.
min_t_df <- 0.2

check_t_df <- function(base, df) {
  if (identical(base, "t") && !is.null(df) &&
      !(is.numeric(df) && length(df) == 1L && !is.na(df) && df >= min_t_df && is.finite(df)))
    stop(sprintf(paste0("'df' must be a single finite number >= %g: with fewer degrees of ",
                        "freedom the t base's outer quantiles lie beyond the model's reach"),
                 min_t_df), call. = FALSE)
  invisible(df)
}

mirvo_nodes <- function(nodes) {
  if (is.null(nodes))
    return(expand.grid(p = c(0, 0.2, 0.5, 0.8, 1), a = c(0, 1)))
  if (is.data.frame(nodes)) nodes <- as.matrix(nodes)
  if (!is.matrix(nodes) || !is.numeric(nodes) || ncol(nodes) != 2L || nrow(nodes) < 1L)
    stop("'nodes' must be a two-column matrix or data frame (p, a) with at least one row",
         call. = FALSE)
  if (any(!is.finite(nodes)) || any(nodes < 0 | nodes > 1))
    stop("'nodes' must lie in the unit square [0, 1] x [0, 1]", call. = FALSE)
  data.frame(p = as.double(nodes[, 1L]), a = as.double(nodes[, 2L]))
}

# The node correlation at the starting bandwidths must be well conditioned:
# nearly coincident nodes make the whitened coefficients explode (and the
# fitted coefficients with them), so such a node set is refused.
check_node_conditioning <- function(nodes, b2, limit = 1e6) {
  R <- exp(-b2[1L] * outer(nodes$p, nodes$p, "-")^2 - b2[2L] * outer(nodes$a, nodes$a, "-")^2)
  diag(R) <- 1 + 1e-10
  kappa_R <- kappa(R, exact = TRUE)
  if (is.finite(kappa_R) && kappa_R <= limit) return(invisible(kappa_R))
  diag(R) <- 0
  ij <- which(R == max(R), arr.ind = TRUE)[1L, ]
  stop(sprintf(paste0("the node correlation matrix is ill-conditioned (condition number %.2g ",
                      "at the starting bandwidths b2 = (%g, %g)): nodes (p = %g, a = %g) and ",
                      "(p = %g, a = %g) are correlated %.4f; remove one of them, or move ",
                      "them apart"),
               kappa_R, b2[1L], b2[2L], nodes$p[ij[1L]], nodes$a[ij[1L]], nodes$p[ij[2L]],
               nodes$a[ij[2L]], R[ij[1L], ij[2L]]), call. = FALSE)
}

mirvo_prior <- function(prior, nvar) {
  def <- list(nu_omega = 6, omega_scale = 1, b2p_shape = 10, b2p_scale = 1,
              b2a_shape = 10, b2a_scale = 0.1, mu0 = 0, beta = 0, sigma = 1,
              lambda_sd = 0.4)
  prior <- merge_list(def, prior, "prior")
  # the ranges of 'start' (R/data.R), which the prior means of the
  # bandwidths also start from
  big <- max_internal
  for (nm in setdiff(names(def), c("mu0", "beta")))
    prior[[nm]] <- check_number(prior[[nm]], paste0("prior$", nm), 1 / big, big)
  prior$mu0 <- check_number(prior$mu0, "prior$mu0", -big, big)
  if (length(prior$beta) == 1L) prior$beta <- rep(prior$beta, nvar)
  check_numeric(prior$beta, "prior$beta", nvar)
  check_range(prior$beta, "prior$beta", -big, big)
  for (e in c("p", "a")) {
    mean_b2 <- prior[[sprintf("b2%s_shape", e)]] * prior[[sprintf("b2%s_scale", e)]]
    if (mean_b2 < 1 / big || mean_b2 > big)
      stop(sprintf(paste0("the prior mean of b2%s, 'prior$b2%s_shape' * 'prior$b2%s_scale' ",
                          "= %g, where the chains start, must lie in [%g, %g]"),
                   e, e, e, mean_b2, 1 / big, big), call. = FALSE)
  }
  prior
}

mirvo_tune <- function(tune) {
  m <- move_table()$moves
  m <- m[m$tuned, ]
  def <- stats::setNames(as.list(m$scale), m$name)
  tune <- merge_list(def, tune, "tune")
  for (nm in names(def)) check_number(tune[[nm]], paste0("tune$", nm), 0, Inf)
  tune
}

# How many of each move a sweep makes.
mirvo_moves <- function(moves, base = make_base("logistic")) {
  steps <- move_table()$steps
  def <- stats::setNames(as.list(steps$count), steps$name)
  switches <- move_table()$switches
  def[switches$name] <- as.list(switches$value)
  moves <- merge_list(def, moves, "moves")
  for (nm in names(def)) moves[[nm]] <- check_count(moves[[nm]], paste0("moves$", nm), 0)
  for (k in seq_along(switches$name)) {
    nm <- switches$name[k]
    if (moves[[nm]] > switches$max[k])
      stop(sprintf("'moves$%s' must be at most %d (see ?mirvo)", nm, switches$max[k]),
           call. = FALSE)
  }
  # the direction moves keep the projection on the unit sphere, which the
  # original projection move leaves
  if (moves$projection > 0L && moves$direction > 0L)
    stop("'moves$projection' and 'moves$direction' cannot both be used: choose one",
         call. = FALSE)
  # only the block, tail and nuts moves change the tail weights of the lambda base
  if (has_tail_weights(base) && moves$block == 0L && moves$tail == 0L && moves$nuts == 0L)
    stop(paste0("'moves$block' = 0 with 'moves$tail' = 0 would keep the tail weights of the ",
                "lambda base at their starting values (only the block, tail and nuts moves ",
                "change them): keep some block or tail moves, or choose a base without tail ",
                "weights (e.g. base = \"logistic\")"),
         call. = FALSE)
  # the no-U-turn move follows the gradient of the smooth likelihood
  if (moves$nuts > 0L && !isTRUE(base$smooth))
    stop("'moves$nuts' needs 'likelihood = \"smooth\"'", call. = FALSE)
  moves
}

merge_list <- function(def, x, name) {
  if (!is.list(x) || length(x) && is.null(names(x)))
    stop(sprintf("'%s' must be a named list", name), call. = FALSE)
  bad <- setdiff(names(x), names(def))
  if (length(bad))
    stop(sprintf("unknown entries in '%s': %s (known: %s)", name,
                 paste(bad, collapse = ", "), paste(names(def), collapse = ", ")),
         call. = FALSE)
  def[names(x)] <- x
  def
}

# ---- random-number state ---------------------------------------------------

save_rng <- function() {
  list(kind = RNGkind(),
       seed = if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
         get(".Random.seed", envir = globalenv(), inherits = FALSE))
}

restore_rng <- function(rng) {
  suppressWarnings(RNGkind(rng$kind[1L], rng$kind[2L], rng$kind[3L]))
  if (is.null(rng$seed)) {
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
      rm(".Random.seed", envir = globalenv())
  } else assign(".Random.seed", rng$seed, envir = globalenv())
}
