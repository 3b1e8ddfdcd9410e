# The threaded calls that tools/tsan.sh runs under ThreadSanitizer: forecasts
# (every resampling mode, with the index and with the scan) and densities on
# 2 and 4 threads, a call whose worker pool meets an error, and a call
# stopped by a time limit between batches. Each threaded result must equal
# the single-threaded one.
library(quorvane)
set.seed(1)
n <- 3000
k <- 6
walk <- cumsum(rnorm(n + 20))
windows <- t(vapply(seq_len(n), function(i) walk[i:(i + 11)], numeric(12)))
f <- window_states(windows, 0.5)
states <- scale(f$features)
request <- list(
  history = walk[(n + 9):(n + 20)], horizon = 5L, nsim = 600L,
  anchor_probs = 0.5, train_states = unname(states[, ]),
  train_residuals = matrix(rnorm(n * k), n, k),
  train_class_probs = matrix(runif(n * k), n, k),
  gate_coef = matrix(rnorm((k + 1) * k, sd = 0.2), k + 1, k),
  state_center = attr(states, "scaled:center"),
  state_scale = attr(states, "scaled:scale"), k_neighbors = 30L
)
forecast <- function(threads, ...) {
  set.seed(3)
  do.call(forecast_paths, modifyList(request, list(threads = threads, ...)))
}
density <- function(threads, ...) {
  do.call(component_densities,
          c(request[c("train_states", "train_residuals", "train_class_probs")],
            list(train_scales = rep(1, n), k_neighbors = 20L,
                 threads = threads, ...)))
}
for (min_rows in c(0, Inf)) {
  options(quorvane.index_min_rows = min_rows)
  for (mode in 0:3) {
    one <- forecast(1, resample_mode = mode)
    for (threads in c(2, 4))
      stopifnot(identical(forecast(threads, resample_mode = mode), one))
  }
  one <- density(1)
  for (threads in c(2, 4)) stopifnot(identical(density(threads), one))
}
options(quorvane.index_min_rows = NULL)
# A request that fails after the workers have started.
bad <- tryCatch(forecast(2, train_residuals = request$train_residuals[0, ],
                         train_class_probs = request$train_class_probs[0, ],
                         train_states = request$train_states[0, ]),
                error = conditionMessage)
stopifnot(is.character(bad))
# Stopped between batches.
stopped <- tryCatch({
  setTimeLimit(elapsed = 0.3, transient = TRUE)
  forecast(2, nsim = 20000L, horizon = 50L)
  "finished"
}, interrupt = function(i) "stopped", error = function(e) "stopped",
finally = setTimeLimit())
stopifnot(stopped == "stopped")
stopifnot(identical(forecast(2, resample_mode = 0L), forecast(1)))
cat("thread calls: all results equal the single-threaded ones\n")
