# Time of a fit plus a 1,000-path forecast of AirPassengers, beside the
# forecast package's ets() fit plus its 1,000-path simulated forecast, in the
# same run. Median of several repetitions.
#
#   Rscript bench/speed-fit.R [repetitions]
suppressPackageStartupMessages(library(quorvane))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[1]) else 10L
h <- 24L
nsim <- 1000L

time_it <- function(f) {
  times <- vapply(seq_len(reps), function(i) {
    set.seed(i)
    system.time(f())[["elapsed"]]
  }, 0)
  c(median = stats::median(times), min = min(times))
}

ours <- time_it(function() {
  fit <- quorvane(AirPassengers)
  predict(fit, h = h, nsim = nsim)
})
cat(sprintf("quorvane fit + %d-path forecast, h = %d: median %.3f s (min %.3f)\n",
            nsim, h, ours[["median"]], ours[["min"]]))
if (requireNamespace("forecast", quietly = TRUE)) {
  theirs <- time_it(function() {
    fit <- forecast::ets(AirPassengers)
    forecast::forecast(fit, h = h, simulate = TRUE, npaths = nsim)
  })
  cat(sprintf("ets fit + %d-path simulated forecast, h = %d: median %.3f s (min %.3f)\n",
              nsim, h, theirs[["median"]], theirs[["min"]]))
  cat(sprintf("ratio quorvane / ets: %.2f\n", ours[["median"]] / theirs[["median"]]))
}
