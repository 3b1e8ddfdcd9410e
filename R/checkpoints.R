# Checkpoints of forecast_many(): a directory holding what identifies the run
# (run.rds), the pooled model (model.rds) and one file per finished chunk
# (chunk-<i>.rds, i the collection position of the chunk's first series),
# each written whole under a temporary name and renamed into place, so that
# a run stopped at any moment leaves only complete files.

run_file <- "run.rds"
model_file <- "model.rds"
chunk_pattern <- "^chunk-[0-9]+\\.rds$"

# What makes a run's forecasts: the series as read (values, times, names,
# key columns), the model's arguments, h, nsim, level, keep, the seed from
# which every series' stream derives, and the package version. Large parts
# enter as digests. The plan, chunk_size and retries do not change the
# forecasts and are left out.
run_fingerprint <- function(raw, pooled, fit_args, horizons, nsim, level,
                            keep, seed) {
  data <- lapply(raw, function(s) {
    if (inherits(s, "error")) conditionMessage(s) else s
  })
  list(series = serialised_md5(list(data, attr(raw, "keys"))),
       model = serialised_md5(list(pooled = pooled,
                                   args = normalised_args(fit_args))),
       h = serialised_md5(unlist(horizons)),
       nsim = nsim, level = level, keep = keep, seed = as.integer(seed),
       version = as.character(utils::packageVersion("quorvane")))
}

fingerprint_labels <- c(series = "series", model = "model arguments",
                        h = "h", nsim = "nsim", level = "level",
                        keep = "keep", seed = "seed",
                        version = "package version")

# Arguments that quorvane() reads alike compare alike: in any order (sorted
# in the C locale, the same everywhere), NULL as if left out, whole numbers
# whether integer or double.
normalised_args <- function(args) {
  args <- Filter(Negate(is.null), args)
  if (!length(args)) return(list())
  args <- args[order(names(args), method = "radix")]
  rapply(args, as.double, classes = "integer", how = "replace")
}

# MD5 of an object's serialisation, without the header, which names the
# R version that wrote it.
serialised_md5 <- function(x) {
  bytes <- serialize(x, NULL, xdr = TRUE, version = 2L)
  path <- tempfile(fileext = ".bin")
  on.exit(unlink(path))
  writeBin(bytes[-seq_len(14L)], path)
  unname(tools::md5sum(path))
}

check_checkpoint <- function(checkpoint) {
  if (!is.character(checkpoint) || length(checkpoint) != 1L ||
      is.na(checkpoint) || !nzchar(checkpoint)) {
    stop("checkpoint must be the path of a directory.", call. = FALSE)
  }
}

# Creates the checkpoint for `run`, or checks that the one there is of the
# same run, and returns the chunk records it already holds.
open_checkpoint <- function(checkpoint, run) {
  path <- file.path(checkpoint, run_file)
  if (!file.exists(path)) {
    if (length(list.files(checkpoint, all.files = TRUE, no.. = TRUE))) {
      stop(paste0("checkpoint must be a new or empty directory, or one ",
                  "written by forecast_many()."), call. = FALSE)
    }
    dir.create(checkpoint, showWarnings = FALSE, recursive = TRUE)
    write_atomically(run, path)
    return(list())
  }
  stored <- readRDS(path)$fingerprint
  changed <- names(fingerprint_labels)[!vapply(
    names(fingerprint_labels),
    function(field) identical(stored[[field]], run$fingerprint[[field]]), NA)]
  if (length(changed)) {
    stop(sprintf(paste0("checkpoint '%s' holds a run with other %s; give ",
                        "another directory, or delete this one to start ",
                        "again."),
                 checkpoint, paste(fingerprint_labels[changed],
                                   collapse = ", ")), call. = FALSE)
  }
  read_records(checkpoint)
}

read_run <- function(checkpoint) {
  path <- file.path(checkpoint, run_file)
  if (!file.exists(path)) {
    stop("checkpoint holds no run of forecast_many().", call. = FALSE)
  }
  readRDS(path)
}

read_records <- function(checkpoint) {
  files <- list.files(checkpoint, pattern = chunk_pattern, full.names = TRUE)
  lapply(files, readRDS)
}

write_record <- function(checkpoint, record, first) {
  write_atomically(record, file.path(checkpoint,
                                     sprintf("chunk-%d.rds", first)))
}

# The pooled model kept in the checkpoint, or the one `fit` makes, kept there.
checkpointed_model <- function(checkpoint, fit) {
  if (is.null(checkpoint)) return(fit())
  path <- file.path(checkpoint, model_file)
  if (file.exists(path)) return(readRDS(path))
  model <- fit()
  write_atomically(model, path)
  model
}

write_atomically <- function(object, path) {
  partial <- tempfile(".partial-", tmpdir = dirname(path), fileext = ".rds")
  on.exit(unlink(partial))
  saveRDS(object, partial)
  if (!file.rename(partial, path)) {
    stop(sprintf("Could not write '%s'.", path), call. = FALSE)
  }
}

#' Read what a checkpointed forecast_many() has finished
#'
#' Reads the forecasts and failures kept in a checkpoint directory of
#' \code{\link{forecast_many}()}, while the run goes on, after it stopped,
#' or after it finished, without the collection or the plan.
#'
#' @param checkpoint The directory given to \code{forecast_many()} as
#'   \code{checkpoint}.
#' @return The table that \code{forecast_many()} returns, holding the series
#'   finished so far in the collection's order, with the attributes
#'   \code{"failures"} (series that could not be read or forecast; series
#'   whose workers were lost are not kept, since a resumed run forecasts
#'   them again), \code{"seed"} and, for a run with \code{keep = TRUE},
#'   \code{"forecasts"} (under a pooled model without their \code{model}).
#'   Series neither in the table nor in the failures are still to do.
#' @seealso \code{\link{forecast_many}}
#' @export
read_checkpoint <- function(checkpoint) {
  check_checkpoint(checkpoint)
  run <- read_run(checkpoint)
  out <- assembled_result(read_records(checkpoint), run)
  attr(out, "seed") <- run$seed
  out
}
