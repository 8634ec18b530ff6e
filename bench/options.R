# The command-line options of the benchmark scripts, read in one way by all
# of them.  A script names the options it takes, those with a value
# (--name VALUE) and the switches (--name), and calls bench_options() before
# any work: --help (or -h) prints the script's usage, its leading comment,
# and ends the script; an option it does not take, an option without its
# value or an argument that is no option prints what is wrong and the usage
# and ends the script with status 2.  Then opt() and flag() read the
# values.
#
#   source(file.path(here, "options.R"))
#   bench_options(values = c("reps", "out"), flags = "quick")
#   reps <- as.integer(opt("reps", "3"))

# The path of the script that Rscript runs, or "" outside Rscript.
bench_script <- function() {
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) f[1L] else ""
}

# The usage of a script: its leading comment lines, without the "# ".
bench_usage <- function(file = bench_script()) {
  if (!nzchar(file) || !file.exists(file)) return("Usage: see the script's header")
  lines <- readLines(file, warn = FALSE)
  head <- lines[cumsum(!grepl("^#", lines)) == 0L]
  sub("^# ?", "", head)
}

# Checks `args` against the options a script takes.  Returns "help" when
# they ask for the usage, "" when they are in order, or the text of the first
# thing wrong with them.
check_options <- function(values = character(), flags = character(),
                          args = commandArgs(trailingOnly = TRUE)) {
  if (any(args %in% c("--help", "-h"))) return("help")
  i <- 1L
  while (i <= length(args)) {
    a <- args[i]
    name <- sub("^--", "", a)
    if (!startsWith(a, "--") || !nzchar(name))
      return(sprintf("unexpected argument '%s' (options start with --)", a))
    if (name %in% flags) {
      i <- i + 1L
    } else if (name %in% values) {
      if (i == length(args) || startsWith(args[i + 1L], "--"))
        return(sprintf("option %s needs a value", a))
      i <- i + 2L
    } else {
      known <- paste0("--", c(values, flags, "help"))
      return(sprintf("unknown option %s (this script takes %s)", a,
                     paste(known, collapse = ", ")))
    }
  }
  ""
}

# check_options() for a script run by Rscript: prints the usage and ends the
# script on --help (status 0) and on anything wrong (status 2).
bench_options <- function(values = character(), flags = character(),
                          args = commandArgs(trailingOnly = TRUE)) {
  problem <- check_options(values, flags, args)
  if (!nzchar(problem)) return(invisible(TRUE))
  if (problem == "help") {
    writeLines(bench_usage())
    quit(save = "no", status = 0L)
  }
  writeLines(c(paste0(basename(bench_script()), ": ", problem), "", bench_usage()), stderr())
  quit(save = "no", status = 2L)
}

# The value of the option --name, or `default` when it is not given.
opt <- function(name, default, args = commandArgs(trailingOnly = TRUE)) {
  i <- match(paste0("--", name), args)
  if (is.na(i)) default else args[i + 1L]
}

# Whether the switch --name is given.
flag <- function(name, args = commandArgs(trailingOnly = TRUE))
  paste0("--", name) %in% args
