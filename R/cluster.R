# Chains as futures, on this machine or on a cluster (future.batchtools:
# Slurm, SGE, PBS/Torque, LSF).  Each chain is one future.  The data of the
# fit (covariates, responses, counts) are written once to a file the
# workers can read, instead of travelling with every chain's future; each
# worker reads the file once.  A worker loads mirvo from the library the
# calling session has it from, and a worker in a process of its own runs
# the likelihood on the cores of its job.

#' Chains on a cluster
#'
#' With \code{mirvo(future = TRUE)} every chain is a future of the current
#' \code{future::plan()}. Under \pkg{future.batchtools}
#' (\code{batchtools_slurm}, \code{batchtools_sge}, \code{batchtools_torque},
#' \code{batchtools_lsf}, or \code{batchtools_local} to try it on one
#' machine) each chain is a job of the scheduler, so chains, or many fits,
#' can run beyond one machine. The draws are bit for bit those of
#' \code{mirvo(cores = 1)} with the same \code{seed}.
#'
#' \strong{The data} (covariates, responses and their grouping) are saved
#' once per fit to a file that every worker reads once, instead of being
#' sent with the future of each chain. Where the file goes:
#' \describe{
#'   \item{\code{options(mirvo.data_dir = DIR)}}{the directory \code{DIR},
#'     which every worker must see (shared storage).}
#'   \item{\code{options(mirvo.data_dir = FALSE)}}{no file: the data travel
#'     with each chain's future.}
#'   \item{unset (the default)}{under \pkg{future.batchtools}, a directory
#'     \code{mirvo} beside its job registries
#'     (\code{getOption("future.cache.path", ".future")}, relative to the
#'     working directory, which a batchtools cluster must share anyway);
#'     under \code{sequential}, \code{multicore}, \code{multisession} and
#'     \code{callr}, whose workers run on this machine, the session's
#'     temporary directory; under \code{cluster} (workers maybe elsewhere)
#'     no file.}
#' }
#' The file is removed when the fit returns. Data that travel with the
#' futures count against \code{getOption("future.globals.maxSize")} (500 MiB
#' by default); a fit that exceeds it is refused before any chain starts,
#' with the value to set, or set \code{mirvo.data_dir}.
#'
#' \strong{The package on the workers.} A worker loads \pkg{mirvo} from the
#' library the calling session loaded it from (which must be visible to the
#' worker, as it is on shared storage), falling back on the worker's own
#' library paths; a worker whose \pkg{mirvo} is another version than the
#' session's stops with an error, since its draws would not be comparable.
#'
#' \strong{Threads.} A worker that runs in a process of its own (batchtools
#' jobs, \code{multisession}, \code{cluster}, \code{callr}) runs the
#' likelihood on the cores its job was given, as
#' \code{parallelly::availableCores()} reports them (\code{SLURM_CPUS_PER_TASK},
#' \code{NSLOTS}, \code{PBS_NUM_PPN}, \code{LSB_DJOB_NUMPROC}, ...; one in a
#' \code{multisession} worker), not with the thread count of the calling
#' session (\code{\link{mirvo_threads}}). Chains in forked processes
#' (\code{multicore}) run on one thread each.
#'
#' \strong{Stopping.} When the calling session is interrupted, its chains
#' stop within about half a second (on another machine, where the worker
#' sees the directory of the data file); chains on this machine also stop
#' when the session's process ends, however it ends.
#'
#' \strong{A Slurm template.} \pkg{future.batchtools} submits each job with
#' a template; \code{system.file("templates", "slurm.tmpl", package =
#' "mirvo")} is one that asks for the cores of \code{resources$ncpus} and
#' starts R with the calling session's library paths:
#' \preformatted{
#' future::plan(future.batchtools::batchtools_slurm,
#'              template = system.file("templates", "slurm.tmpl",
#'                                     package = "mirvo"),
#'              resources = list(ncpus = 4, walltime = 3600,
#'                               memory = 2048, libs = .libPaths()))
#' fit <- mirvo(y ~ x1 + x2, data = d, chains = 4, future = TRUE)
#' }
#' Jobs must see the working directory (the registries and the data file
#' are written there) and the library.
#'
#' \strong{Data larger than a node.} Chains as jobs spread a fit's chains,
#' not its data: every job holds all the rows. \code{\link{mirvo_shards}}
#' fits shards of the rows as jobs instead, each holding its shard's rows,
#' and combines their draws.
#'
#' @name mirvo_cluster
#' @aliases mirvo-cluster
#' @examples
#' \donttest{
#' if (requireNamespace("future.batchtools", quietly = TRUE) &&
#'     requireNamespace("future.apply", quietly = TRUE)) {
#'   old <- setwd(tempdir())
#'   oplan <- future::plan(future.batchtools::batchtools_local)
#'   fit <- mirvo(dist ~ speed, data = cars, nsweep = 100, seed = 1,
#'                future = TRUE)
#'   future::plan(oplan)
#'   setwd(old)
#'   identical(fit$draws,
#'             mirvo(dist ~ speed, data = cars, nsweep = 100, seed = 1,
#'                   cores = 1)$draws)
#' }
#' }
NULL

# The elements of a chain's setup that are the data of the fit.
chain_data_names <- c("x", "y", "nrep")

# Runs the chains `ids` as futures of the current plan; the list of their
# results, in order.
run_chains_future <- function(setup, ids) {
  setup$mode <- "future"
  strategy <- future::plan()
  dir <- chain_data_dir(strategy)
  job <- list(lib = dirname(getNamespaceInfo("mirvo", "path")),
              version = as.character(getNamespaceVersion("mirvo")),
              job_threads = own_process(strategy), data_file = NULL)
  if (!is.null(dir)) {
    file <- write_chain_data(setup[chain_data_names], dir)
    job$data_file <- file
    setup[chain_data_names] <- list(NULL)
    on.exit({
      unlink(file)
      if (identical(chain_data_cache$file, file)) forget_chain_data()
    }, add = TRUE)
  }
  # Futures cannot be interrupted from here.  Their chains go on while the
  # run file exists, which this call removes however it ends, so that no
  # worker goes on computing for nobody and nothing of the fit stays behind;
  # workers on this machine also stop when this process ends.
  setup$run_file <- tempfile("mirvo-run-", tmpdir = if (is.null(dir)) tempdir() else dir)
  setup$run_file_shared <- !is.null(dir)
  if (!file.create(setup$run_file))
    stop(sprintf("cannot create a file in '%s'", dirname(setup$run_file)), call. = FALSE)
  on.exit(unlink(setup$run_file), add = TRUE)
  if (local_workers(strategy))
    setup$caller <- list(pid = Sys.getpid(), parent = inherits(strategy, "multicore"))
  job$setup <- setup
  if (is.null(dir)) check_globals_size(job)
  future.apply::future_lapply(ids, chain_launcher(), job = job, future.seed = TRUE)
}

# Whether the futures of `strategy` run on this machine.
local_workers <- function(strategy) {
  inherits(strategy, c("sequential", "multicore", "multisession", "callr",
                       "batchtools_local"))
}

# Where the data file of a fit goes under `strategy`: a directory, or NULL
# when the data travel with the futures.
chain_data_dir <- function(strategy) {
  opt <- getOption("mirvo.data_dir")
  if (isFALSE(opt)) return(NULL)
  if (!is.null(opt)) {
    if (!is.character(opt) || length(opt) != 1L || is.na(opt) || !nzchar(opt))
      stop("option 'mirvo.data_dir' must be a directory name or FALSE", call. = FALSE)
    if (!dir.exists(opt) && !dir.create(opt, recursive = TRUE, showWarnings = FALSE))
      stop(sprintf("option 'mirvo.data_dir': cannot create the directory '%s'", opt),
           call. = FALSE)
    return(normalizePath(opt))
  }
  if (inherits(strategy, "batchtools")) {
    dir <- file.path(getOption("future.cache.path", ".future"), "mirvo")
    if (!dir.exists(dir)) dir.create(dir, recursive = TRUE, showWarnings = FALSE)
    return(normalizePath(dir))
  }
  if (inherits(strategy, c("sequential", "multicore", "multisession", "callr")))
    return(tempdir())
  NULL
}

# Whether the futures of `strategy` run in processes of their own (not this
# one, nor forks of it): their thread count is then their job's.
own_process <- function(strategy) {
  inherits(strategy, c("cluster", "callr", "batchtools_local", "batchtools_template",
                       "batchtools_custom"))
}

# Saves the data once; the file's name.
write_chain_data <- function(data, dir) {
  file <- tempfile("mirvo-data-", tmpdir = dir, fileext = ".rds")
  part <- paste0(file, ".part")
  saveRDS(data, part, compress = FALSE)
  if (!file.rename(part, file)) {
    unlink(part)
    stop(sprintf("cannot write the data of the chains to '%s'", dir), call. = FALSE)
  }
  file
}

# A worker's copy of the data of the fit it last read.
chain_data_cache <- new.env(parent = emptyenv())

read_chain_data <- function(file) {
  if (!identical(chain_data_cache$file, file)) {
    if (!file.exists(file))
      stop(sprintf(paste0("the worker cannot read the data of the chains from '%s': set ",
                          "options(mirvo.data_dir = ) to a directory every worker sees"),
                   file), call. = FALSE)
    forget_chain_data()
    chain_data_cache$data <- readRDS(file)
    chain_data_cache$file <- file
  }
  chain_data_cache$data
}

forget_chain_data <- function() {
  chain_data_cache$file <- NULL
  chain_data_cache$data <- NULL
}

# Data that travel with the futures must fit future.globals.maxSize.
check_globals_size <- function(job) {
  limit <- getOption("future.globals.maxSize", 500 * 1024^2)
  size <- as.numeric(utils::object.size(job))
  if (is.numeric(limit) && length(limit) == 1L && is.finite(limit) && size > limit)
    stop(sprintf(paste0(
      "the data of this fit take %s in the future of each chain, more than ",
      "'future.globals.maxSize' allows (%s): set options(future.globals.maxSize = %.0f) ",
      "or more, or options(mirvo.data_dir = DIR) with a directory every worker sees, ",
      "from where each worker reads the data once (see ?mirvo_cluster)"),
      format_bytes(size), format_bytes(limit), ceiling(1.05 * size)), call. = FALSE)
  invisible(size)
}

format_bytes <- function(x) format(structure(x, class = "object_size"), units = "auto")

# The function each future runs.  It belongs to no package, so that the
# future does not load mirvo by itself from the worker's library paths: it
# loads mirvo from the library the calling session has it from.
chain_launcher <- function() namespace_launcher("worker_chain")

# A function of no package that calls mirvo's function `name` (of a task
# and the job) with the mirvo of job$lib.
namespace_launcher <- function(name) {
  f <- function(k, job) {
    lib <- c(if (dir.exists(job$lib)) job$lib, .libPaths())
    ns <- loadNamespace("mirvo", lib.loc = lib)
    get(name, envir = ns, inherits = FALSE)(k, job)
  }
  environment(f) <- list2env(list(name = name), parent = globalenv())
  f
}

# A worker must run the calling session's version of mirvo.
check_worker_version <- function(job) {
  here <- as.character(getNamespaceVersion("mirvo"))
  if (!identical(here, job$version))
    stop(sprintf(paste0("the worker has mirvo %s (from '%s'), the calling session %s: ",
                        "install the same version where the workers find it"),
                 here, dirname(getNamespaceInfo("mirvo", "path")), job$version),
         call. = FALSE)
  invisible()
}

# Chain k on a worker.
worker_chain <- function(k, job) {
  check_worker_version(job)
  set_job_threads(job)
  setup <- job$setup
  if (!is.null(job$data_file)) setup[chain_data_names] <- read_chain_data(job$data_file)
  run_chain(k, setup)
}

# A worker in a process of its own runs on the cores of its job.
set_job_threads <- function(job) {
  if (isTRUE(job$job_threads)) mirvo_threads(job_cores())
  invisible(mirvo_threads())
}

# The cores of this worker's job: what the scheduler gave it, as parallelly
# reads it, within what the compiled code can use.
job_cores <- function() {
  n <- if (requireNamespace("parallelly", quietly = TRUE)) parallelly::availableCores()
       else parallel::detectCores()
  n <- suppressWarnings(as.integer(n))
  if (length(n) != 1L || is.na(n) || n < 1L) n <- 1L
  min(n, available_cores())
}
