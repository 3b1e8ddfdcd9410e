# Collections of series: a named list of series, or a data frame with one
# column naming the series, one the time and one the value.

is_collection <- function(y) {
  is.data.frame(y) || (is.list(y) && !stats::is.ts(y))
}

# A named list of ts from a collection.
as_collection <- function(y, columns = NULL) {
  if (is.data.frame(y)) {
    y <- split_data_frame(y, columns)
    failed <- Find(function(s) inherits(s, "error"), y)
    if (!is.null(failed)) stop(failed)
  }
  check_collection_names(y)
  out <- lapply(names(y), function(n) collection_series(y[[n]], n))
  stats::setNames(out, names(y))
}

check_collection_names <- function(y) {
  if (!length(y)) stop("The collection holds no series.", call. = FALSE)
  nm <- names(y)
  if (is.null(nm) || any(is.na(nm) | nm == "") || anyDuplicated(nm)) {
    stop("A collection must be a list with a distinct name for every series.",
         call. = FALSE)
  }
}

collection_series <- function(y, name) {
  s <- as_series(y, sprintf("Series '%s'", name))
  periods <- attr(y, "msts")
  if (!is.null(periods)) attr(s, "msts") <- periods
  s
}

# A tsibble names its series, time and value columns itself when it has
# one or more keys and one measured variable.
default_columns <- function(df) {
  columns <- c("series", "time", "value")
  if (!inherits(df, "tbl_ts") || all(columns %in% names(df)) ||
      !requireNamespace("tsibble", quietly = TRUE)) {
    return(columns)
  }
  key <- tsibble::key_vars(df)
  value <- tsibble::measured_vars(df)
  if (length(key) < 1L || length(value) != 1L) {
    stop(paste0("This tsibble has ", length(key), " key(s) and ",
                length(value), " measured variable(s); name the series, ",
                "time and value columns with columns = ."), call. = FALSE)
  }
  c(key, tsibble::index_var(df), value)
}

# The series of a data frame, in order of first appearance, each sorted by
# time with its time values kept in the attribute "times". `columns` names
# the series column(s), then the time and value columns; several series
# columns (a store and an item) name each series by their values joined
# with "/". A series whose times are missing or repeated becomes an error
# condition in the list, so that callers decide whether it stops everything
# or only that series.
split_data_frame <- function(df, columns) {
  if (is.null(columns)) columns <- default_columns(df)
  n <- length(columns)
  if (!is.character(columns) || n < 3L || anyDuplicated(columns) ||
      !all(columns %in% names(df))) {
    stop(sprintf(paste0("A data frame collection needs the columns %s ",
                        "(series, time, value); name them with columns = ."),
                 paste(sprintf("'%s'", columns), collapse = ", ")),
         call. = FALSE)
  }
  key_columns <- columns[seq_len(n - 2L)]
  keys <- series_names(df, key_columns)
  groups <- split(seq_len(nrow(df)), factor(keys, levels = unique(keys)))
  times <- df[[columns[n - 1L]]]
  values <- df[[columns[n]]]
  out <- lapply(stats::setNames(names(groups), names(groups)), function(key) {
    rows <- groups[[key]]
    tryCatch(time_ordered(values[rows], times[rows], key),
             error = function(e) e)
  })
  if (length(key_columns) > 1L) {
    attr(out, "keys") <- key_table(df, keys, key_columns)
  }
  out
}

# Each series' name and the values of its several series columns.
key_table <- function(df, keys, key_columns) {
  first <- !duplicated(keys)
  table <- data.frame(series = keys[first], stringsAsFactors = FALSE)
  for (column in key_columns) table[[column]] <- df[[column]][first]
  table
}

# Forecast rows with the series columns of a data frame collection after
# `series` (those whose names the table does not already use).
with_key_columns <- function(out, keys) {
  if (is.null(keys)) return(out)
  extra <- setdiff(names(keys), names(out))
  cbind(out["series"], keys[match(out$series, keys$series), extra,
                            drop = FALSE], out[-1L])
}

series_names <- function(df, key_columns) {
  parts <- lapply(key_columns, function(column) {
    keys <- as.character(df[[column]])
    if (anyNA(keys)) {
      stop(sprintf("Column '%s' has missing series names.", column),
           call. = FALSE)
    }
    keys
  })
  do.call(paste, c(parts, sep = "/"))
}

time_ordered <- function(values, times, name) {
  if (anyNA(times)) {
    stop(sprintf("Series '%s' has missing times; give every value a time.",
                 name), call. = FALSE)
  }
  o <- order(times)
  times <- times[o]
  dup <- which(duplicated(times))
  if (length(dup)) {
    stop(sprintf(paste0("Series '%s' has %d duplicated time(s) (first: %s); ",
                        "give each time one value."),
                 name, length(dup), format(times[dup[1L]])), call. = FALSE)
  }
  frequency <- time_frequency(times)
  structure(stats::ts(values[o], start = time_start(times[1L], frequency),
                      frequency = frequency), times = times)
}

# The times of a data frame series' values that its ts kept: missing
# values at its ends, or all but its longest stretch without any, may have
# been dropped. NULL when the series has no times of its own.
kept_times <- function(raw, kept) {
  times <- attr(raw, "times")
  if (is.null(times)) return(NULL)
  first <- round((stats::tsp(kept)[1L] - stats::tsp(raw)[1L]) *
                   stats::frequency(raw)) + 1L
  times[first - 1L + seq_along(kept)]
}

# The seasonal period that a series' times imply, so that a data frame of
# monthly dates is modelled as a monthly ts: 12 for monthly and 4 for
# quarterly dates (see month_spacing(), or a tsibble's months and
# quarters), 52 for weekly and 7 for daily dates, 24 for hourly
# date-times, f for numbers 1 / f apart (a ts's own times); otherwise 1.
time_frequency <- function(times) {
  if (inherits(times, "yearmonth")) return(12)
  if (inherits(times, "yearquarter")) return(4)
  if (inherits(times, "yearweek")) return(52)
  if (length(times) < 2L) return(1)
  months <- month_spacing(times)
  if (!is.null(months)) {
    return(if (12L %% months == 0L) 12 / as.numeric(months) else 1)
  }
  steps <- diff(as.numeric(times))
  spacing <- stats::median(steps)
  if (!(spacing > 0) || any(abs(steps - spacing) > 1e-6 * spacing)) return(1)
  if (inherits(times, "Date")) {
    return(if (spacing == 1) 7 else if (spacing == 7) 52 else 1)
  }
  if (inherits(times, "POSIXt")) {
    return(if (spacing == 3600) 24 else if (spacing == 86400) 7 else 1)
  }
  if (!is.numeric(times) || spacing >= 1) return(1)
  f <- round(1 / spacing)
  if (abs(f * spacing - 1) < 1e-6) f else 1
}

# Months between dates a whole and equal number of months apart, all on one
# day of the month (up to the 28th) or all at month ends; NULL for other
# times. The attribute "month_ends" tells which.
month_spacing <- function(times) {
  if (!inherits(times, "Date") || length(times) < 2L) return(NULL)
  lt <- as.POSIXlt(times)
  months <- diff(lt$year * 12L + lt$mon)
  if (!all(months == months[1L]) || months[1L] <= 0L) return(NULL)
  if (all(lt$mday == lt$mday[1L]) && lt$mday[1L] <= 28L) {
    return(structure(months[1L], month_ends = FALSE))
  }
  if (all(as.POSIXlt(times + 1)$mday == 1L)) {
    return(structure(months[1L], month_ends = TRUE))
  }
  NULL
}

# The ts start of a series whose first time is `first`: its year and
# period within the year for monthly and quarterly times, the number itself
# for numeric times, otherwise 1.
time_start <- function(first, frequency) {
  if (frequency %in% c(4, 12) &&
      inherits(first, c("Date", "yearmonth", "yearquarter"))) {
    return(calendar_start(first, frequency))
  }
  if (is.numeric(first) && !inherits(first, c("Date", "POSIXt", "vctrs_vctr"))) {
    return(as.numeric(first))
  }
  1
}

# The year and the month (frequency 12) or quarter (frequency 4) of a date,
# a tsibble month or a tsibble quarter, as a ts start.
calendar_start <- function(first, frequency) {
  lt <- as.POSIXlt(as.Date(first))
  c(lt$year + 1900, lt$mon %/% (12 / frequency) + 1)
}

# Times of the h steps after the last of `times`: calendar months for dates
# a whole number of months apart on the same day, otherwise the median
# spacing (one unit for a single time).
future_times <- function(times, h) {
  n <- length(times)
  last <- times[n]
  months <- month_spacing(times)
  if (!is.null(months)) {
    by <- paste(months, "months")
    # Month ends: the days before the first days of the months that follow.
    if (attr(months, "month_ends")) {
      return(seq(last + 1, by = by, length.out = h + 1L)[-1L] - 1)
    }
    return(seq(last, by = by, length.out = h + 1L)[-1L])
  }
  spacing <- if (n >= 2L) stats::median(diff(as.numeric(times))) else 1
  last + spacing * seq_len(h)
}

#' Forecast every series of a collection, in parallel
#'
#' Fits the model to a collection of series (one pooled model, or one model
#' per series) and forecasts every series. The series are sent in chunks, one
#' future per chunk, to whatever \code{future::plan()} is set: sequential by
#' default, \code{plan(multisession)} on one machine,
#' \code{plan(cluster, workers = hosts)} across machines, or a batch
#' scheduler through \pkg{future.batchtools}. The function never sets the
#' plan itself.
#'
#' With \code{pooled = TRUE} the pooled model is fitted once on the calling
#' process (see \code{\link{quorvane}}); its training set and gate travel to
#' the workers once per chunk of series, and each series travels with its own
#' task. With \code{pooled = FALSE} every series is fitted (with the automatic
#' choices of \code{\link{quorvane}}) and forecast on a worker. When the
#' plan has several workers, each series' neighbour searches run on one
#' thread, since the workers already share the cores; otherwise they use
#' \code{getOption("quorvane.threads")}. A chunk's future holds data (its
#' series, their seeds, the shared model or arguments) and, with progressr,
#' the progress reporter, and calls the package's own function by name, so
#' every worker needs the package installed, in the same version.
#'
#' Random numbers: every series draws its paths from its own L'Ecuyer-CMRG
#' stream, whose seed is derived from \code{seed} and the series' name. A
#' series' forecast therefore does not depend on the plan, the number of
#' workers, the chunking, a retry, a resumed checkpoint or the other series
#' of the call (although a pooled model depends on all the series it pools),
#' and renaming a series changes its draws. The caller's random stream is
#' left as it was. Without \code{seed}, one seed is drawn from the caller's
#' stream, which advances it by one draw; the seed used is kept in the
#' attribute \code{"seed"}.
#'
#' Progress: with the \pkg{progressr} package installed, every series
#' forecast (or failed) is one step of a progress report, shown from every
#' worker as progressr's handlers are set, for example under
#' \code{progressr::with_progress()} or after
#' \code{progressr::handlers(global = TRUE)}. A pooled model's fit on the
#' calling process comes before the first step. The workers then need
#' progressr as well. A chunk sent again reports its series again.
#'
#' A series that fails (missing values, too short for the window, a fit
#' that fails) does not stop the others: it is left out of the result,
#' named with its error in the attribute \code{"failures"}, and a warning
#' names the failed series. Under a pooled model, series that cannot be read
#' as series are left out of the pool.
#'
#' @section Lost workers:
#' A chunk whose worker is lost (its process killed, crashed or out of
#' memory, its node down, its job ended by a scheduler: what future reports
#' as a \code{FutureError}) is sent again, up to \code{retries} times, and
#' gives the same forecasts, since each series' stream is fixed. A chunk
#' still lost after that, or stopped by an error that any worker would
#' repeat (the package missing on a node), leaves its series out, named with
#' the reason in \code{"failures"}; the call goes on with the other chunks.
#' After a loss one chunk fewer runs at a time, as a plan may not replace a
#' lost worker: future 1.31 keeps a killed multisession or cluster worker in
#' its plan and would send it the next future, so set the plan again before
#' the next call. The own models of a pooled fit are sent again the same
#' way; if they still cannot be fitted, the call stops, since the model
#' needs them.
#'
#' @section Checkpoints:
#' With \code{checkpoint = dir}, the calling process writes to \code{dir}
#' what identifies the run (\file{run.rds}), the pooled model
#' (\file{model.rds}) and, as each chunk finishes, its rows, failures and
#' kept forecasts (\file{chunk-i.rds}, i the position of its first series),
#' each under a temporary name renamed into place, so a stopped run leaves
#' only whole files. The workers need no access to \code{dir}.
#'
#' A later call with the same run resumes: it takes the finished chunks and
#' the pooled model from \code{dir}, forecasts the other series only (also
#' those whose worker was lost), and returns what an uninterrupted run
#' returns. The same run means the same series as read (names, values, times
#' and series columns), the same model arguments (\code{pooled} and
#' \code{...}, in any order, \code{NULL} as left out, \code{6L} as
#' \code{6}), \code{h}, \code{nsim}, \code{level}, \code{keep} and
#' \code{seed} (which a checkpoint needs, as every stream derives from it),
#' and the same version of the package. \code{chunk_size}, \code{retries}
#' and the plan may change. A checkpoint of another run is refused with a
#' message naming what differs; give another directory, or delete that one
#' to start again. Not compared: the versions of R and of other packages on
#' the workers. One call at a time may use a directory.
#' \code{\link{read_checkpoint}()} reads what is finished.
#'
#' @section Memory:
#' The result takes about 1.3 KB per series for 18 steps and two levels (72
#' bytes per row; 259 KB for 200 M1 monthly series), so 100,000 series make
#' about 130 MB, and R held up to about 0.8 GB while building such a table
#' from its chunks; a checkpoint takes about 0.7 KB per series on disk. With
#' \code{keep = TRUE} every forecast object keeps its paths and mixtures,
#' about 4.7 MB per series for 1,000 paths and 18 steps, which rules it out
#' for large collections.
#'
#' @section Clusters and schedulers:
#' The same call runs on machines reached by ssh, or as jobs of a batch
#' scheduler:
#' \preformatted{
#' library(future)
#' plan(cluster, workers = c("host1", "host2"))
#' fc <- forecast_many(collection, h = 18, seed = 42, checkpoint = "run-1")
#'
#' library(future.batchtools)   # Slurm; batchtools_sge, _torque, ...
#' plan(batchtools_slurm, template = "slurm.tmpl",
#'      resources = list(ncpus = 1, memory = 2048, walltime = 3600))
#' fc <- forecast_many(collection, h = 18, seed = 42, chunk_size = 100,
#'                     checkpoint = "run-1")
#' }
#' Every node needs R, this package (same version) and its Imports (Rcpp),
#' and future; batchtools jobs also need batchtools and future.batchtools,
#' and progressr is needed wherever the calling process has it. Each job of
#' a scheduler is one chunk, so a larger \code{chunk_size} keeps the jobs
#' long enough to be worth their start. The calling process sends the
#' chunks and collects them until the end: if it stops (its own job's time
#' runs out, the session ends), the same call with the same
#' \code{checkpoint} resumes where it left off.
#'
#' @param series A collection: a named list of numeric vectors or \code{ts},
#'   or a data frame with columns \code{series}, \code{time} and
#'   \code{value} (other names through \code{columns =}, passed in
#'   \code{...}; several series columns name each series by their values
#'   joined with "/"), such as a tsibble with one measured variable, whose
#'   keys, index and variable it takes itself. A data frame's series are
#'   sorted by time; its time values (numbers, dates, date-times or a
#'   tsibble's months and quarters) label the forecasts and set each
#'   series' seasonal period (12 for monthly dates, 4 for quarterly, 52 for
#'   weekly, 7 for daily, 24 for hourly date-times, f for numbers 1/f
#'   apart, else 1).
#' @param h Number of steps ahead: one number, or one per series (in the
#'   collection's order, or named by series).
#' @param nsim Number of simulated paths per series.
#' @param level Confidence levels of the prediction intervals, in percent.
#' @param pooled \code{TRUE} for one model pooled across the collection,
#'   \code{FALSE} for one model per series.
#' @param seed A whole number from which the series' streams are derived, or
#'   \code{NULL} to draw one from the caller's stream.
#' @param keep If \code{TRUE}, the forecast objects (see
#'   \code{\link{predict.quorvane}}) are kept, named by series, in the
#'   attribute \code{"forecasts"}; under a pooled model they share the one
#'   fit as \code{model}.
#' @param chunk_size Number of series per task sent to a worker. The
#'   default gives a few chunks per worker (`default_chunk_size()` in
#'   R/dispatch.R), so that starting the workers and sending the model does
#'   not dominate while the load stays balanced.
#' @param checkpoint \code{NULL}, or a directory (new, empty, or that of an
#'   earlier call of the same run) where finished chunks are kept and from
#'   which a stopped run resumes; see the section Checkpoints.
#' @param retries How many times a chunk whose worker was lost is sent
#'   again; the option \code{quorvane.retries} (set when the package loads,
#'   unless already set; see R/quorvane-package.R) also applies to the own
#'   models of a pooled \code{\link{quorvane}()} fit.
#' @param ... Arguments of \code{\link{quorvane}} (\code{window},
#'   \code{lambda}, \code{seasonal}, settings, and \code{columns} for a data
#'   frame).
#' @return A data frame with one row per series and step: \code{series}
#'   (followed by the series columns of a data frame that has several, such
#'   as a tsibble's keys), \code{time} (the time of the step: the \code{ts}
#'   time, or the data frame's time scale: whole months for monthly dates,
#'   otherwise the median spacing), \code{step}, \code{mean} (the median, as in
#'   \code{\link{predict.quorvane}}), \code{median}, and \code{lower_L},
#'   \code{upper_L} for each level L. Attributes: \code{"failures"} (a data
#'   frame of \code{series} and \code{error}, with no rows when none failed),
#'   \code{"seed"}, \code{"model"} (the pooled fit, when pooled) and, with
#'   \code{keep = TRUE}, \code{"forecasts"}.
#' @seealso \code{\link{quorvane}}, \code{\link{predict.quorvane}},
#'   \code{\link{read_checkpoint}}
#' @export
#' @examples
#' if (requireNamespace("future", quietly = TRUE)) {
#'   collection <- list(nile = Nile, huron = LakeHuron,
#'                      lynx = log(lynx))
#'   fc <- forecast_many(collection, h = 5, nsim = 200, seed = 1,
#'                       window = 6)
#'   head(fc)
#'   # On one machine: future::plan(future::multisession, workers = 2)
#'   # Kept as it goes, and resumed by the same call:
#'   dir <- tempfile()
#'   fc <- forecast_many(collection, h = 5, nsim = 200, seed = 1,
#'                       window = 6, checkpoint = dir)
#'   head(read_checkpoint(dir))
#' }
forecast_many <- function(series, h, nsim = 1000, level = c(80, 95),
                          pooled = TRUE, seed = NULL, keep = FALSE,
                          chunk_size = NULL, checkpoint = NULL,
                          retries = getOption("quorvane.retries"), ...) {
  args <- many_arguments(series, h, nsim, level, pooled, seed, keep,
                         chunk_size, checkpoint, retries, list(...))
  # The caller's stream is restored on exit; without a seed it keeps the one
  # draw that chose the seed.
  rng <- save_rng()
  if (is.null(seed)) {
    seed <- sample.int(.Machine$integer.max, 1L)
    rng <- save_rng()
  }
  on.exit(restore_rng(rng))

  read <- read_collection(args$raw)
  run <- list(names = names(read), keys = attr(args$raw, "keys"),
              level = args$level, keep = keep, seed = seed,
              failures = failure_table(read))
  records <- list()
  if (!is.null(checkpoint)) {
    run$fingerprint <- run_fingerprint(args$raw, pooled, args$fit_args,
                                       args$horizons, args$nsim, args$level,
                                       keep, seed)
    records <- open_checkpoint(checkpoint, run)
  }
  ok <- run$names[!run$names %in% run$failures$series]
  model <- NULL
  if (pooled && length(ok)) {
    model <- checkpointed_model(checkpoint, function() {
      with_retries(args$retries, with_default_rng(
        do.call(quorvane, c(list(read[ok]), args$fit_args))))
    })
  }
  finished <- unlist(lapply(records, record_series))
  new_records <- forecast_rest(ok[!ok %in% finished], read, pooled, model,
                               args, run, checkpoint)
  many_result(c(records, new_records), run, pooled, model)
}

# forecast_many()'s arguments checked: the collection as given (`raw`, a
# list of series, with a data frame's series columns as attribute "keys"),
# the horizon of each series and the arguments passed on to quorvane().
many_arguments <- function(series, h, nsim, level, pooled, seed, keep,
                           chunk_size, checkpoint, retries, fit_args) {
  if (!requireNamespace("future", quietly = TRUE)) {
    stop(paste0("forecast_many() needs the future package: ",
                "install.packages(\"future\")"), call. = FALSE)
  }
  check_flag(pooled, "pooled")
  check_flag(keep, "keep")
  nsim <- check_count(nsim, "nsim", 1L)
  level <- check_level(level)
  retries <- check_count(retries, "retries", 0L)
  if (!is.null(fit_args$model)) {
    stop("forecast_many() fits its own models; model cannot be given.",
         call. = FALSE)
  }
  columns <- fit_args$columns
  fit_args$columns <- NULL
  if (!is_collection(series)) {
    stop(paste0("series must be a named list of series or a data frame ",
                "with columns series, time and value."), call. = FALSE)
  }
  raw <- if (is.data.frame(series)) split_data_frame(series, columns) else
    series
  check_collection_names(raw)
  horizons <- series_horizons(h, names(raw))
  if (!is.null(chunk_size)) chunk_size <- check_count(chunk_size,
                                                      "chunk_size", 1L)
  if (!is.null(seed)) check_seed(seed)
  if (!is.null(checkpoint)) {
    check_checkpoint(checkpoint)
    # A seed drawn here would differ in the call that resumes.
    if (is.null(seed)) {
      stop("checkpoint needs a seed; give seed = a whole number.",
           call. = FALSE)
    }
  }
  list(raw = raw, horizons = horizons, fit_args = fit_args, nsim = nsim,
       level = level, retries = retries, chunk_size = chunk_size)
}

# Each series of the collection as a ts, or the error that stopped it.
read_collection <- function(raw) {
  read <- lapply(names(raw), function(n) {
    if (inherits(raw[[n]], "error")) return(raw[[n]])
    tryCatch(collection_series(raw[[n]], n), error = function(e) e)
  })
  names(read) <- names(raw)
  read
}

# Forecasts the series named in `todo` (under a pooled model, from its
# members) and returns one record per chunk.
forecast_rest <- function(todo, read, pooled, model, args, run, checkpoint) {
  tasks <- lapply(todo, function(n) {
    list(name = n, h = args$horizons[[n]],
         data = if (pooled) model$members[[n]] else read[[n]])
  })
  shared <- list(model = if (pooled) shared_model(model),
                 fit_args = args$fit_args, nsim = args$nsim,
                 level = args$level, keep = run$keep,
                 threads = worker_threads())
  times <- lapply(stats::setNames(todo, todo), function(n) {
    kept_times(args$raw[[n]], read[[n]])
  })
  forecast_records(tasks, shared, run, args$chunk_size, args$retries,
                   checkpoint, times)
}

# The table of all records with its attributes: the failures, the seed, the
# pooled model (put back into kept forecasts) and with keep = TRUE the
# forecasts. A warning names the series that failed.
many_result <- function(records, run, pooled, model) {
  out <- assembled_result(records, run)
  failures <- attr(out, "failures")
  attr(out, "seed") <- run$seed
  attr(out, "model") <- model
  if (run$keep && pooled) {
    attr(out, "forecasts") <- lapply(attr(out, "forecasts"), function(fc) {
      fc$model <- model
      fc
    })
  }
  if (nrow(failures)) {
    warning(sprintf(paste0("%d of %d series could not be forecast: %s. ",
                           "See attr(, \"failures\") for the errors."),
                    nrow(failures), length(run$names),
                    paste(utils::head(failures$series, 10L),
                          collapse = ", ")),
            call. = FALSE)
  }
  out
}

# Forecasts the tasks in chunks on the plan's workers and returns one record
# per chunk, each written to the checkpoint as it arrives.
forecast_records <- function(tasks, shared, run, chunk_size, retries,
                             checkpoint, times) {
  todo <- vapply(tasks, `[[`, "", "name")
  # Made here, as the progressor closes when the function that made it ends.
  if (length(tasks) && requireNamespace("progressr", quietly = TRUE)) {
    shared$progress <- progressr::progressor(steps = length(tasks))
  }
  if (is.null(chunk_size)) chunk_size <- default_chunk_size(length(tasks))
  groups <- interleaved_chunks(length(tasks), chunk_size)
  seeds <- series_seeds(run$seed, todo)
  run_chunks(
    lapply(groups, function(g) list(tasks = tasks[g], seeds = seeds[g])),
    "forecast_chunk", shared, retries,
    done = function(i, results) {
      names(results) <- todo[groups[[i]]]
      record <- chunk_record(results, times, run)
      if (!is.null(checkpoint)) {
        write_record(checkpoint, record,
                     match(todo[groups[[i]][1L]], run$names))
      }
      record
    },
    lost = function(i, reason) {
      list(failures = data.frame(series = todo[groups[[i]]], error = reason,
                                 stringsAsFactors = FALSE))
    })
}

# Evaluates `code` with options(quorvane.retries = retries), so that a
# pooled fit's own models are retried as the forecasts are.
with_retries <- function(retries, code) {
  old <- options(quorvane.retries = retries)
  on.exit(options(old))
  code
}

# A finished chunk as kept: the rows of its forecast series (with the series
# columns of a data frame that has several), its failed series with their
# errors, and with keep = TRUE the forecast objects.
chunk_record <- function(results, times, run) {
  failed <- vapply(results, function(r) !is.null(r$error), NA)
  done <- names(results)[!failed]
  rows <- lapply(done, function(n) {
    series_rows(n, results[[n]]$rows, times[[n]], run$level)
  })
  list(rows = if (length(rows)) with_key_columns(do.call(rbind, rows),
                                                 run$keys),
       failures = data.frame(
         series = names(results)[failed],
         error = vapply(results[failed], `[[`, "", "error"),
         stringsAsFactors = FALSE, row.names = NULL),
       forecasts = if (run$keep) lapply(results[done], `[[`, "forecast"))
}

record_series <- function(record) {
  c(record$rows$series, record$failures$series)
}

# The table of all records' rows in the collection's order, with the
# failures (those of reading the series first) and kept forecasts.
assembled_result <- function(records, run) {
  tables <- Filter(Negate(is.null), lapply(records, `[[`, "rows"))
  out <- if (length(tables)) do.call(rbind, tables) else
    with_key_columns(empty_table(run$level), run$keys)
  out <- out[order(match(out$series, run$names)), , drop = FALSE]
  rownames(out) <- NULL
  failures <- do.call(rbind, c(list(run$failures),
                               lapply(records, `[[`, "failures")))
  failures <- failures[order(match(failures$series, run$names)), ,
                       drop = FALSE]
  rownames(failures) <- NULL
  attr(out, "failures") <- failures
  if (run$keep) {
    forecasts <- do.call(c, c(list(stats::setNames(list(), character(0))),
                              lapply(records, `[[`, "forecasts")))
    attr(out, "forecasts") <- forecasts[order(match(names(forecasts),
                                                    run$names))]
  }
  out
}

# Native threads per series: one when the plan runs several workers, which
# already share the cores; the session's setting otherwise.
worker_threads <- function() {
  if (future::nbrOfWorkers() > 1) 1L else getOption("quorvane.threads")
}

# Runs on a worker: forecasts a chunk's series, each from its own stream,
# and leaves the worker's stream as it was.
forecast_chunk <- function(tasks, seeds, model, fit_args, nsim, level, keep,
                           threads, progress = NULL) {
  rng <- save_rng()
  on.exit(restore_rng(rng))
  Map(function(task, seed) {
    assign(".Random.seed", seed, envir = globalenv())
    forecast_task(task, model, fit_args, nsim, level, keep, threads, progress)
  }, tasks, seeds)
}

# Fits (unless the model is shared) and forecasts one series; an error is
# returned as a message so the other series go on.
forecast_task <- function(task, model, fit_args, nsim, level, keep,
                          threads, progress = NULL) {
  if (!is.null(progress)) on.exit(progress())
  with_threads(threads, tryCatch({
    if (is.null(model)) {
      fit <- fit_series(task$data, task$name, fit_args)
    } else {
      fit <- model
      fit$members <- stats::setNames(list(task$data), task$name)
    }
    fc <- predict.quorvane(fit, h = task$h, nsim = nsim, level = level,
                           series = task$name)
    rows <- cbind(time = as.numeric(stats::time(fc$mean)),
                  mean = as.numeric(fc$mean),
                  median = as.numeric(fc$median),
                  matrix(fc$lower, ncol = length(level)),
                  matrix(fc$upper, ncol = length(level)))
    # A shared model is put back on the calling process, so it is not sent
    # back with every forecast.
    if (keep && !is.null(model)) fc$model <- NULL
    list(rows = rows, forecast = if (keep) fc)
  }, error = function(e) list(error = conditionMessage(e))))
}

# One series' fit, under R's default generator so that its seeded choices
# are those of quorvane() in a fresh session.
fit_series <- function(x, name, fit_args) {
  fit <- with_default_rng(do.call(quorvane, c(list(quote(x)), fit_args)))
  fit$members[[1L]]$name <- name
  names(fit$members) <- name
  fit$series <- name
  fit
}

# The pooled model without its members: what every chunk needs.
shared_model <- function(model) {
  model$members <- NULL
  model$x <- model$fitted <- model$residuals <- NULL
  model$adjusted <- model$season <- NULL
  model
}

series_rows <- function(name, rows, times, level) {
  h <- nrow(rows)
  time <- if (is.null(times)) rows[, "time"] else future_times(times, h)
  out <- data.frame(series = rep(name, h), time = time, step = seq_len(h),
                    mean = rows[, "mean"], median = rows[, "median"],
                    stringsAsFactors = FALSE)
  n_lev <- length(level)
  for (i in seq_len(n_lev)) {
    out[[paste0("lower_", level[i])]] <- rows[, 3L + i]
    out[[paste0("upper_", level[i])]] <- rows[, 3L + n_lev + i]
  }
  out
}

empty_table <- function(level) {
  out <- data.frame(series = character(0), time = numeric(0),
                    step = integer(0), mean = numeric(0), median = numeric(0))
  for (l in level) {
    out[[paste0("lower_", l)]] <- numeric(0)
    out[[paste0("upper_", l)]] <- numeric(0)
  }
  out
}

failure_table <- function(read) {
  bad <- vapply(read, function(r) inherits(r, "error"), NA)
  data.frame(series = names(read)[bad],
             error = vapply(read[bad], conditionMessage, ""),
             stringsAsFactors = FALSE, row.names = NULL)
}

series_horizons <- function(h, names_all) {
  if (length(h) == 1L && is.null(names(h))) h <- rep(h, length(names_all))
  if (!is.null(names(h))) {
    if (!all(names_all %in% names(h))) {
      stop("h must be one number, or one per series (named by series).",
           call. = FALSE)
    }
    h <- h[names_all]
  }
  if (length(h) != length(names_all)) {
    stop("h must be one number, or one per series (named by series).",
         call. = FALSE)
  }
  h <- vapply(h, check_count, 0L, name = "h", lowest = 1L)
  stats::setNames(as.list(h), names_all)
}

check_seed <- function(seed) {
  if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed) ||
      seed != round(seed) || abs(seed) > .Machine$integer.max) {
    stop("seed must be NULL or a single whole number.", call. = FALSE)
  }
}

# Random streams --------------------------------------------------------------

# One L'Ecuyer-CMRG seed per series, a function of the seed and the series'
# name only. The six state words are independent hashes of (word, seed,
# name), reduced below each component's modulus.
series_seeds <- function(seed, names) {
  seed_bytes <- as.integer(seed) %/% 256^(0:3) %% 256
  lapply(names, function(name) {
    bytes <- c(seed_bytes, as.integer(charToRaw(enc2utf8(name))))
    words <- vapply(1:6, function(i) hash32(c(i, bytes)), 0)
    words[1:3] <- words[1:3] %% 4294967087
    words[4:6] <- words[4:6] %% 4294944443
    # A component whose three words are all zero never moves.
    if (all(words[1:3] == 0)) words[1L] <- 1
    if (all(words[4:6] == 0)) words[4L] <- 1
    c(10407L, as_signed32(words))
  })
}

# FNV-1a over bytes, finished with the MurmurHash3 mixer so that names that
# differ only in their last byte still differ in every bit. Arithmetic on
# doubles kept below 2^53, so the result is the same on every platform.
hash32 <- function(bytes) {
  h <- 2166136261
  for (b in bytes) h <- mul32(xor32(h, b), 16777619)
  h <- xor32(h, h %/% 65536)
  h <- mul32(h, 2246822507)
  h <- xor32(h, h %/% 8192)
  h <- mul32(h, 3266489909)
  xor32(h, h %/% 65536)
}

mul32 <- function(a, b) {
  b_hi <- b %/% 65536
  b_lo <- b %% 65536
  ((a * b_hi) %% 65536 * 65536 + a * b_lo) %% 4294967296
}

xor32 <- function(a, b) {
  bitwXor(a %/% 65536, b %/% 65536) * 65536 + bitwXor(a %% 65536, b %% 65536)
}

as_signed32 <- function(words) {
  as.integer(ifelse(words >= 2^31, words - 2^32, words))
}

