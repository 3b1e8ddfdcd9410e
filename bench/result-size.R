# What a result of forecast_many() takes: in memory and in a checkpoint per
# series for 200 M1 monthly series (18 steps, two levels), the forecast
# objects kept with keep = TRUE, and the time and memory of building the
# table of a collection of N series from their chunks (synthetic forecasts,
# so that no forecasting is timed).
#
#   R_LIBS=/root/.cache/quorvane/r-lib bash tools/with-package.sh \
#     bench/result-size.R [N] [OUT]
#
# Needs Mcomp (M1) and future. N defaults to 100,000. Writes a markdown
# table to OUT (default bench/result-size-results.md) and prints it.

suppressPackageStartupMessages(library(quorvane))
args <- commandArgs(trailingOnly = TRUE)
n_large <- if (length(args) >= 1L) as.integer(args[1L]) else 100000L
out_file <- if (length(args) >= 2L) args[2L] else "bench/result-size-results.md"
lines <- character(0)
say <- function(...) {
  line <- sprintf(...)
  lines <<- c(lines, line)
  cat(line, "\n", sep = "")
}
kb <- function(bytes) sprintf("%.0f", bytes / 1000)

monthly <- Filter(function(s) s$period == "MONTHLY", Mcomp::M1)[1:200]
collection <- lapply(monthly, `[[`, "x")
checkpoint <- tempfile("checkpoint-")
fc <- forecast_many(collection, h = 18, nsim = 200, seed = 1, pooled = FALSE,
                    checkpoint = checkpoint)
table_bytes <- as.numeric(object.size(fc))
chunk_files <- list.files(checkpoint, pattern = "^chunk-", full.names = TRUE)
disk_bytes <- sum(file.size(chunk_files))
kept <- forecast_many(collection[1:10], h = 18, nsim = 1000, seed = 1,
                      pooled = FALSE, keep = TRUE)
kept_bytes <- as.numeric(object.size(attr(kept, "forecasts"))) / 10

# The records of N series in chunks of 250, as the calling process makes
# them when chunks arrive, then the table of all of them.
synthetic_table <- function(n, h = 18L, per_chunk = 250L) {
  names_all <- sprintf("series-%06d", seq_len(n))
  run <- list(names = names_all, keys = NULL, level = c(80, 95),
              keep = FALSE, seed = 1L,
              failures = data.frame(series = character(0),
                                    error = character(0)))
  rows <- cbind(time = 2000 + seq_len(h) / 12, mean = seq_len(h),
                median = seq_len(h), matrix(stats::runif(4 * h), h))
  gc(reset = TRUE)
  chunks <- system.time({
    records <- lapply(split(names_all, ceiling(seq_len(n) / per_chunk)),
                      function(nm) {
      results <- stats::setNames(lapply(nm, function(x) list(rows = rows)),
                                 nm)
      quorvane:::chunk_record(results, list(), run)
    })
  })[["elapsed"]]
  final <- system.time(out <- quorvane:::assembled_result(records, run))
  memory <- gc()
  list(chunks = chunks, final = final[["elapsed"]],
       bytes = as.numeric(object.size(out)),
       peak_mb = sum(memory[, ncol(memory)]))
}
large <- synthetic_table(n_large)

say("# Size of forecast_many()'s result")
say("")
say("%s; %s; %d cores; R %s; load average before the run: %s.",
    format(Sys.time(), "%Y-%m-%d %H:%M"), Sys.info()[["nodename"]],
    parallel::detectCores(), getRversion(),
    paste(readLines("/proc/loadavg")[1L]))
say("")
say("| what | size |")
say("|---|---|")
say("| table of 200 M1 monthly series, 18 steps, levels 80 and 95 (%d rows) | %s KB, %.0f bytes per series, %.1f per row |",
    nrow(fc), kb(table_bytes), table_bytes / 200, table_bytes / nrow(fc))
say("| their checkpoint's chunk files | %s KB, %.0f bytes per series |",
    kb(disk_bytes), disk_bytes / 200)
say("| keep = TRUE: one forecast object, 1,000 paths, 18 steps | %s KB |",
    kb(kept_bytes))
say("| table of %s synthetic series, 18 steps | %.0f MB, %.0f bytes per series |",
    format(n_large, big.mark = ","), large$bytes / 1e6, large$bytes / n_large)
say("| making its chunk tables (spread over the run) / the final table | %.1f s / %.1f s |",
    large$chunks, large$final)
say("| most memory R held meanwhile | %.0f MB |", large$peak_mb)
writeLines(lines, out_file)
