# The calls that tools/valgrind.sh runs under memcheck: both routines, every
# resampling mode with and without components, with and without residual
# draws, errors from bad input, a call stopped by a time limit and calls whose
# R allocation is refused. Sizes are small but above 16 values, so that R
# gives the data memory of its own, which memcheck watches.
library(quorvane)
set.seed(1)
k <- 6
n_cases <- 40
request <- list(
  history = c(10, 12, 11, 13, 12, 14, 13), horizon = 4L, nsim = 60L,
  anchor_probs = 0.3,
  train_states = matrix(rnorm(n_cases * k), n_cases, k),
  train_residuals = matrix(rnorm(n_cases * k), n_cases, k),
  train_class_probs = matrix(runif(n_cases * k), n_cases, k),
  gate_coef = matrix(rnorm((k + 1) * k), k + 1, k),
  state_center = rep(0, k), state_scale = rep(1, k), k_neighbors = 5L
)
forecast <- function(...) do.call(forecast_paths, modifyList(request, list(...)))

for (mode in 0:3) {
  for (components in c(FALSE, TRUE)) {
    for (error_scale in c(0, 0.8)) {
      out <- forecast(resample_mode = mode, return_components = components,
                      error_scale = error_scale)
      stopifnot(length(out) == 13, all(is.finite(out$simulations)))
    }
  }
}
# Non-finite training values and a history with gaps take the fallbacks.
invisible(forecast(train_states = matrix(c(NA, Inf, 1, -Inf), n_cases, k),
                   train_class_probs = matrix(c(NaN, -1, 0.5), n_cases, k),
                   history = c(1, NA, 3, Inf, 2, 1, 0)))

density_request <- list(
  train_states = request$train_states,
  train_residuals = request$train_residuals,
  train_class_probs = request$train_class_probs,
  train_scales = c(rep(1, n_cases - 2), 0, NaN), k_neighbors = 7L
)
density <- function(...) {
  do.call(component_densities, modifyList(density_request, list(...)))
}
stopifnot(all(is.finite(density()[-(1:3), ])))
stopifnot(all(is.finite(density(error_scale = 0, first_row = 5L)[-(1:5), ])),
          all(is.na(density(first_row = n_cases + 3L))))

errors <- list(
  try(forecast(horizon = 0L), silent = TRUE),
  try(forecast(gate_coef = matrix(0, k, k)), silent = TRUE),
  try(forecast(train_states = request$train_states[0, ],
               train_residuals = request$train_residuals[0, ],
               train_class_probs = request$train_class_probs[0, ]),
      silent = TRUE),
  try(density(state_bw = -1), silent = TRUE),
  try(density(train_scales = 1), silent = TRUE)
)
stopifnot(all(vapply(errors, inherits, logical(1), "try-error")))

# Refused allocations first, while R's heap is still small. The limit is set
# before the arguments are made, so that they fit and the call's own
# allocations do not.
refused <- function(make_args, call, headroom) {
  mem.maxVSize(max(gc()["Vcells", 4], gc()["Vcells", 2] + headroom))
  on.exit(mem.maxVSize(Inf))
  args <- make_args()
  tryCatch({
    call(args)
    "finished"
  }, error = function(e) "refused")
}
stopifnot(refused(function() modifyList(request, list(nsim = 1e5L,
                                                      horizon = 20L,
                                                      error_scale = 0)),
                  function(a) do.call(forecast_paths, a), 90) == "refused")
stopifnot(refused(function() list(m = matrix(0.5, 1e6, 8), s = rep(1, 1e6)),
                  function(a) {
                    component_densities(a$m, a$m, a$m, a$s, error_scale = 0)
                  }, 100) == "refused")

stopped <- function(call) {
  tryCatch({
    setTimeLimit(elapsed = 1, transient = TRUE)
    call()
    "finished"
  }, interrupt = function(i) "stopped", error = function(e) "stopped",
  finally = setTimeLimit())
}
stopifnot(stopped(function() forecast(nsim = 20000L, horizon = 200L)) ==
            "stopped")

cat("valgrind calls: done\n")
