simulation_setting_names <- c(
  "k_neighbors", "state_bw", "residual_bw", "error_scale", "class_smoothing",
  "resample_mode", "rho_min", "rho_max", "rho_decay"
)

# The model's simulation settings, with any overrides passed by the caller.
model_settings <- function(object, overrides) {
  unknown <- setdiff(names(overrides), simulation_setting_names)
  if (length(unknown)) {
    stop(sprintf("Unknown setting(s): %s.", paste(unknown, collapse = ", ")),
         call. = FALSE)
  }
  check_settings(utils::modifyList(object[simulation_setting_names], overrides))
}

# Runs the simulator from the last window of the fitted series.
simulate_native <- function(object, h, nsim, settings, summary_probs,
                            return_components = FALSE) {
  h <- check_count(h, "h", 1L)
  nsim <- check_count(nsim, "nsim", 1L)
  history <- utils::tail(as.numeric(object$adjusted), object$window)
  forecast_paths(
    history, h, nsim, object$anchor_probs, object$train_states,
    object$train_residuals, object$train_class_probs, object$gate_coef,
    object$state_center, object$state_scale,
    relative_state = object$relative_state,
    k_neighbors = settings$k_neighbors, state_bw = settings$state_bw,
    residual_bw = settings$residual_bw, error_scale = settings$error_scale,
    class_smoothing = settings$class_smoothing,
    resample_mode = settings$resample_mode, rho_min = settings$rho_min,
    rho_max = settings$rho_max, rho_decay = settings$rho_decay,
    return_components = return_components, summary_probs = summary_probs
  )
}

# A ts of the h steps after the end of x (a matrix gives a multiple series).
future_ts <- function(values, x) {
  f <- stats::frequency(x)
  stats::ts(values, start = stats::tsp(x)[2L] + 1 / f, frequency = f)
}

fan_levels <- c(50, 80, 95)

#' Forecast a fitted series by path simulation
#'
#' Simulates `nsim` paths `h` steps past the end of the fitted series. At
#' every step the paths' candidate values form a weighted mixture; the point
#' forecasts are that mixture's mean and median and the prediction intervals
#' its quantiles. A seasonal pattern removed by the fit is put back into all
#' of them.
#'
#' `forecast()` is the same as `predict()`; it is registered as a method of
#' the forecast package's generic when that package is installed, and the
#' result then works with that package's tools (`accuracy()`, `autoplot()`).
#'
#' @param object A fit from [quorvane()].
#' @param h Number of steps ahead. Defaults to two seasonal cycles, or 10
#'   steps for a non-seasonal series.
#' @param nsim Number of simulated paths.
#' @param level Confidence levels of the prediction intervals, in percent.
#' @param ... Simulation settings that override the model's own:
#'   `k_neighbors`, `state_bw`, `residual_bw`, `error_scale`,
#'   `class_smoothing`, `resample_mode`, `rho_min`, `rho_max`, `rho_decay`.
#' @return An object of class `c("quorvane_forecast", "forecast")`, a list
#'   with `mean`, `median` (ts), `lower`, `upper` (ts matrices, one column per
#'   level), `level`, `x` (the series), `fitted` and `residuals` (one-step,
#'   from the fit), `method`, `model` (the fit), `paths`
#'   (an `nsim` x `h` matrix of sample paths), `fan` (the 50, 80 and 95%
#'   bands for [plot.quorvane_forecast()]) and `native` (the simulator's
#'   result list, on the seasonally adjusted scale when the fit removed a
#'   seasonal pattern).
#' @export
#' @examples
#' fit <- quorvane(AirPassengers)
#' set.seed(1)
#' fc <- predict(fit, h = 12, nsim = 500)
#' fc
predict.quorvane <- function(object, h = NULL, nsim = 1000L,
                             level = c(80, 95), ...) {
  if (is.null(h)) {
    f <- stats::frequency(object$x)
    h <- if (f > 1) 2 * round(f) else 10L
  }
  if (!is.numeric(level) || !length(level) || any(!is.finite(level)) ||
      any(level <= 0 | level >= 100)) {
    stop("level must hold numbers between 0 and 100.", call. = FALSE)
  }
  level <- sort(level)
  settings <- model_settings(object, list(...))
  all_levels <- c(level, fan_levels)
  tail_probs <- (1 - all_levels / 100) / 2
  probs <- c(tail_probs, 1 - tail_probs)
  native <- simulate_native(object, h, nsim, settings, probs)
  steps <- length(object$x) + seq_len(nrow(native$summary_matrix))
  sm <- reseasonalise(native$summary_matrix, object$season, steps)
  sm[, 3L] <- native$summary_matrix[, 3L]
  if (object$season$type == "multiplicative") {
    sm[, 3L] <- reseasonalise(sm[, 3L], object$season, steps)
  }
  n_lev <- length(all_levels)
  lower_all <- sm[, 3L + seq_len(n_lev), drop = FALSE]
  upper_all <- sm[, 3L + n_lev + seq_len(n_lev), drop = FALSE]
  pick <- seq_along(level)
  band_names <- paste0(level, "%")
  lower <- future_ts(lower_all[, pick, drop = FALSE], object$x)
  upper <- future_ts(upper_all[, pick, drop = FALSE], object$x)
  colnames(lower) <- colnames(upper) <- band_names
  fan <- list(level = fan_levels,
              lower = lower_all[, length(level) + seq_along(fan_levels),
                                drop = FALSE],
              upper = upper_all[, length(level) + seq_along(fan_levels),
                                drop = FALSE])
  structure(list(
    method = "quorvane",
    model = object,
    series = object$series,
    x = object$x,
    fitted = object$fitted,
    residuals = object$residuals,
    mean = future_ts(sm[, 1L], object$x),
    median = future_ts(sm[, 2L], object$x),
    sd = sm[, 3L],
    lower = lower,
    upper = upper,
    level = level,
    fan = fan,
    paths = t(reseasonalise(t(native$simulations), object$season, steps)),
    settings = settings,
    native = native
  ), class = c("quorvane_forecast", "forecast"))
}

#' @rdname predict.quorvane
#' @exportS3Method forecast::forecast
forecast.quorvane <- function(object, h = NULL, nsim = 1000L,
                              level = c(80, 95), ...) {
  predict.quorvane(object, h = h, nsim = nsim, level = level, ...)
}

#' Simulate future sample paths of a fitted series
#'
#' Draws `nsim` paths of `h` values that continue the fitted series. As with
#' [stats::simulate()], `seed` makes the draw reproducible without changing
#' the caller's random number stream, and the result carries the seed used in
#' its `"seed"` attribute.
#'
#' @param object A fit from [quorvane()].
#' @param nsim Number of paths.
#' @param seed `NULL` (use the current stream) or a value for [set.seed()].
#' @param h Number of steps ahead.
#' @param ... Simulation settings that override the model's (see
#'   [predict.quorvane()]).
#' @return A `ts` matrix with `h` rows (the future time index) and one column
#'   per path, with attribute `"seed"`.
#' @importFrom stats simulate
#' @export
#' @examples
#' fit <- quorvane(Nile)
#' paths <- simulate(fit, nsim = 5, seed = 1, h = 10)
#' paths
simulate.quorvane <- function(object, nsim = 1, seed = NULL, h = 10L, ...) {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
    stats::runif(1)
  }
  if (is.null(seed)) {
    rng_state <- get(".Random.seed", envir = globalenv())
  } else {
    saved <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", saved, envir = globalenv()))
    set.seed(seed)
    rng_state <- structure(seed, kind = as.list(RNGkind()))
  }
  settings <- model_settings(object, list(...))
  native <- simulate_native(object, h, nsim, settings, numeric(0))
  steps <- length(object$x) + seq_len(ncol(native$simulations))
  paths <- future_ts(reseasonalise(t(native$simulations), object$season, steps),
                     object$x)
  if (is.matrix(paths)) colnames(paths) <- paste0("sim_", seq_len(ncol(paths)))
  attr(paths, "seed") <- rng_state
  paths
}

# Quantiles of each step's forecast distribution on the series' own scale:
# the step mixture's quantiles (the first sorted value whose cumulative weight
# reaches p, as the simulator's summary does), with the seasonal pattern put
# back. Returns an h x length(probs) matrix.
forecast_quantiles <- function(fc, probs) {
  native <- fc$native
  q <- t(vapply(seq_along(native$mixture_values), function(s) {
    step_mixture_quantile(native$mixture_values[[s]], native$mixture_cdf[[s]],
                          probs)
  }, numeric(length(probs))))
  if (length(probs) == 1L) q <- matrix(q, ncol = 1L)
  reseasonalise(q, fc$model$season, length(fc$x) + seq_len(nrow(q)))
}

step_mixture_quantile <- function(values, cdf, p) {
  n <- length(values)
  i <- findInterval(p, cdf, left.open = TRUE) + 1L
  out <- values[pmin(i, n)]
  out[p <= 0] <- values[1L]
  out[p >= 1] <- values[n]
  out
}
