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

# The member (series) a forecast starts from: newdata prepared with the
# model's choices, the named series of a pooled model, or the fitted series.
forecast_member <- function(object, series, newdata, newdata_name) {
  if (!is.null(newdata)) {
    return(refit_series(object, newdata, newdata_name)$members[[1L]])
  }
  member <- named_member(object, series)
  if (is.null(series)) return(member)
  # A series shorter than the pooled window may still have a model of its
  # own, which then forecasts it alone.
  if (length(member$z) < object$window && is.null(member$partner)) {
    stop(sprintf(paste0("Series '%s' has %d values, fewer than the window ",
                        "(%d), so it has no window to start from."),
                 series, length(member$z), object$window), call. = FALSE)
  }
  member
}

# The series `series` names, which only a model of one series may leave out.
named_member <- function(object, series) {
  if (is.null(series)) {
    if (length(object$members) > 1L) {
      stop(paste0("This model pools several series: name one with series = ",
                  "\"name\", or use forecast_many() for all of them."),
           call. = FALSE)
    }
    return(object$members[[1L]])
  }
  if (!is.character(series) || length(series) != 1L ||
      !series %in% names(object$members)) {
    stop(sprintf("series must be the name of one series of the model (%s).",
                 paste(utils::head(names(object$members), 5L),
                       collapse = ", ")), call. = FALSE)
  }
  object$members[[series]]
}

# Runs the simulator from the member's last window.
simulate_native <- function(object, member, h, nsim, settings, summary_probs,
                            return_components = FALSE) {
  h <- check_count(h, "h", 1L)
  nsim <- check_count(nsim, "nsim", 1L)
  history <- utils::tail(member$z, object$window)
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

# The spread factor of a forecast: the caller's, else the model's (1 for a
# model fitted before the factor existed).
forecast_spread <- function(object, overrides) {
  if (!is.null(overrides$spread)) {
    check_spread(overrides$spread)
    return(overrides$spread)
  }
  if (is.null(object$spread)) 1 else object$spread
}

# The tail factor of a forecast: the caller's, else the model's (0 when the
# model has none).
forecast_tail_spread <- function(object, overrides) {
  if (!is.null(overrides$tail_spread)) {
    return(check_tail_spread(overrides$tail_spread))
  }
  if (is.null(object$tail_spread)) 0 else object$tail_spread
}

# The factor on a value's distance from the median at probability level p:
# 1 within the central 68% of the distribution, then growing by
# `tail_spread` for every standard normal deviation further out.
tail_stretch <- function(p, tail_spread) {
  1 + tail_spread * pmax(abs(stats::qnorm(p)) - 1, 0)
}

# A run with each step's tails moved further from its median by
# tail_stretch() at each mixture value's level (the middle of its weight in
# the running sums). The map keeps the values' order, so the weights and
# running sums stay; a path takes the new value of the mixture value it
# holds, and the mean, standard deviation and quantiles are those of the new
# mixture. A step with non-finite values is left as it is.
stretch_tails <- function(native, tail_spread, summary_probs) {
  if (tail_spread == 0) return(native)
  for (s in seq_along(native$mixture_values)) {
    v <- native$mixture_values[[s]]
    w <- native$mixture_weights[[s]]
    cdf <- native$mixture_cdf[[s]]
    median <- native$summary_matrix[s, 2L]
    if (!all(is.finite(c(v, w, cdf, median)))) next
    stretched <- median + tail_stretch(mid_levels(cdf, w), tail_spread) *
      (v - median)
    at <- pmax(findInterval(native$simulations[, s], v), 1L)
    native$simulations[, s] <- stretched[at]
    native$mixture_values[[s]] <- stretched
    native$summary_matrix[s, ] <- mixture_summary(
      list(values = stretched, weights = w, cdf = cdf), summary_probs)
  }
  native
}

# Each value's level at the middle of its weight in the running sums, kept
# where qnorm() is finite: the sums can pass 1 by rounding before a last,
# tiny weight (a mixture of two runs is not renormalised), and a value of
# zero weight at either end would sit at 0 or 1.
mid_levels <- function(cdf, w) {
  eps <- .Machine$double.eps
  pmin(pmax(cdf - w / 2, eps), 1 - eps)
}

# The simulator's result with each step's distribution widened by `spread`
# around its median on the model's scale: the mixture's values, the paths,
# the mean, standard deviation and quantiles. The weights and their running
# sums are unchanged, since the map keeps the values' order.
widen_native <- function(native, spread) {
  if (spread == 1) return(native)
  m <- native$summary_matrix[, 2L]
  widen <- function(v, centre) centre + spread * (v - centre)
  native$mixture_values <- Map(widen, native$mixture_values, m)
  native$simulations <- widen(native$simulations,
                              matrix(m, nrow(native$simulations), length(m),
                                     byrow = TRUE))
  s <- native$summary_matrix
  s[, 1L] <- widen(s[, 1L], m)
  s[, 3L] <- spread * s[, 3L]
  if (ncol(s) > 3L) s[, -(1:3)] <- widen(s[, -(1:3), drop = FALSE], m)
  native$summary_matrix <- s
  native
}

# Runs the simulator for a member, mixed with the member's partner model
# when it has one (a pooled series' own model, or a single series'
# absolute-state model; see mixed_runs()): the partner's run draws first.
# Returns the run and `from`, what maps its values to the series' scale.
simulate_member <- function(object, member, h, nsim, summary_probs,
                            overrides) {
  tail_spread <- forecast_tail_spread(object, overrides)
  overrides$tail_spread <- NULL
  run <- simulate_mixture(object, member, h, nsim, summary_probs, overrides)
  run$native <- stretch_tails(run$native, tail_spread, summary_probs)
  run$tail_spread <- tail_spread
  run
}

# The run of a member, or its mixture with the member's partner's run.
simulate_mixture <- function(object, member, h, nsim, summary_probs,
                             overrides) {
  weight <- partner_weight(object, overrides)
  overrides$pool_weight <- NULL
  partner <- member$partner
  if (length(member$z) < object$window) weight <- 1
  if (is.null(partner) || weight == 0) {
    run <- simulate_widened(object, member, h, nsim, summary_probs, overrides)
    return(c(run, list(from = member)))
  }
  # The partner keeps its own tails: the caller's factor is for the whole.
  partner_run <- simulate_member(partner, partner$members[[1L]], h, nsim,
                                 summary_probs, overrides)
  if (weight == 1) return(partner_run)
  run <- simulate_widened(object, member, h, nsim, summary_probs, overrides)
  steps <- length(member$x) + seq_len(h)
  run$native <- mixed_runs(partner_run$native, partner_run$from, run$native,
                           member, 1 - weight, steps, summary_probs)
  c(run, list(from = list(x = member$x, prep = series_scale_prep)))
}

# The partner model's share of a forecast: for a pooled model, one minus
# the caller's pool_weight when given; else the model's.
partner_weight <- function(object, overrides) {
  if (!is.null(overrides$pool_weight)) {
    if (is.null(object$pool_weight)) {
      stop("pool_weight applies only to a pooled model.", call. = FALSE)
    }
    return(1 - check_pool_weight(overrides$pool_weight))
  }
  if (is.null(object$partner_weight)) 0 else object$partner_weight
}

# The preparation of values already on the series' scale.
series_scale_prep <- list(lambda = NULL, season = list(type = "none"),
                          offset = 0)

# The mixture of two simulator runs for one series, on the series' scale: at
# each step the candidates of both, with weights times 1 - weight for run `a`
# and weight for run `b`, summarised as the simulator summarises a step; the
# paths an even interleave of both runs' paths, a share `weight` from `b`.
# The two runs may prepare the series differently, so they meet on its own
# scale.
mixed_runs <- function(a, from_a, b, from_b, weight, steps,
                       summary_probs) {
  on_series_scale <- function(v, from, s) to_series_scale(v, from, steps[s])
  mixtures <- lapply(seq_along(steps), function(s) {
    v <- c(on_series_scale(a$mixture_values[[s]], from_a, s),
           on_series_scale(b$mixture_values[[s]], from_b, s))
    w <- c((1 - weight) * a$mixture_weights[[s]],
           weight * b$mixture_weights[[s]])
    o <- order(v)
    list(values = v[o], weights = w[o], cdf = cumsum(w[o]))
  })
  summary <- t(vapply(mixtures, mixture_summary,
                      numeric(3L + length(summary_probs)),
                      probs = summary_probs))
  from_b_rows <- diff(floor(weight * (0:nrow(a$simulations)))) == 1
  paths <- t(to_series_scale(t(a$simulations), from_a, steps))
  paths[from_b_rows, ] <- t(to_series_scale(
    t(b$simulations[from_b_rows, , drop = FALSE]), from_b, steps))
  list(mixture_values = lapply(mixtures, `[[`, "values"),
       mixture_weights = lapply(mixtures, `[[`, "weights"),
       mixture_cdf = lapply(mixtures, `[[`, "cdf"),
       simulations = paths, summary_matrix = summary)
}

# Mean, median, standard deviation and quantiles of one step's mixture.
mixture_summary <- function(mixture, probs) {
  moments <- weighted_moments(mixture$values, mixture$weights)
  c(moments[1L], step_mixture_quantile(mixture$values, mixture$cdf, 0.5),
    moments[2L], step_mixture_quantile(mixture$values, mixture$cdf, probs))
}

# Mean and standard deviation of values with weights summing to one.
weighted_moments <- function(v, w) {
  m <- sum(w * v)
  c(m, sqrt(sum(w * (v - m)^2)))
}

# Runs the simulator with the caller's overrides of the model's settings
# (`spread` among them), damped if it explodes, and widens its result.
simulate_widened <- function(object, member, h, nsim, summary_probs,
                             overrides) {
  spread <- forecast_spread(object, overrides)
  overrides$spread <- NULL
  settings <- model_settings(object, overrides)
  run <- simulate_damped(object, member, h, nsim, settings, summary_probs,
                         overrides)
  list(native = widen_native(run$native, spread), settings = run$settings,
       spread = spread)
}

# Runs the simulator; when its intervals explode within the usual horizon
# (a path's spread feeding back into its window scale), runs it again with
# damped residuals, unless the caller fixed the residual factor.
simulate_damped <- function(object, member, h, nsim, settings, summary_probs,
                            overrides) {
  native <- simulate_native(object, member, h, nsim, settings, summary_probs)
  if (!isTRUE(object$damp) || !is.null(overrides$error_scale)) {
    return(list(native = native, settings = settings))
  }
  for (e in damped_error_scales[damped_error_scales < settings$error_scale]) {
    if (is_stable_forecast(native, member)) break
    settings$error_scale <- e
    native <- simulate_native(object, member, h, nsim, settings,
                              summary_probs)
  }
  list(native = native, settings = settings)
}

# Whether the 95% intervals of a simulator run stay within max_width_ratio
# times the series' range over the usual horizon, and within
# max_long_width_ratio times it over a longer one.
is_stable_forecast <- function(native, member) {
  q <- forecast_quantiles(list(native = native, prep = member$prep,
                               origin = length(member$x)), c(0.025, 0.975))
  n <- min(nrow(q), usual_horizon(member$x))
  past <- as.numeric(member$x)
  is_stable(list(q = q[seq_len(n), , drop = FALSE], past = past)) &&
    is_stable(list(q = q, past = past), max_long_width_ratio)
}

# A ts of the h steps after the end of x (a matrix gives a multiple series).
future_ts <- function(values, x) {
  f <- stats::frequency(x)
  stats::ts(values, start = stats::tsp(x)[2L] + 1 / f, frequency = f)
}

default_horizon <- function(x) {
  f <- stats::frequency(x)
  if (f > 1) 2L * as.integer(round(f)) else 10L
}

#' Forecast a fitted series by path simulation
#'
#' Simulates `nsim` paths `h` steps past the end of the series. At every step
#' the paths' candidate values form a weighted mixture; the forecast
#' distribution of the step is that mixture, widened around its median by the
#' model's `spread` and its tails further by `tail_spread` (see
#' [quorvane()]), with the series' preparation (offset,
#' seasonal adjustment, Box-Cox transformation) undone, and its values kept
#' within ten times the series' range beyond the series' lowest and highest
#' values: the few paths whose window scale feeds back on themselves would
#' otherwise leave a thin tail far enough out to make the mixture's mean
#' meaningless.
#'
#' The point forecast `mean` is the median of that distribution, as for a
#' Box-Cox forecast of the forecast package without bias adjustment: the
#' mixture's mean is pulled by rare large residuals and by the
#' back-transformation, and is kept as `mixture_mean`. The prediction
#' intervals are the distribution's quantiles.
#'
#' A series whose model has a partner (in a pooled model, the series' own
#' model; for a single series with four or more values a year, its
#' absolute-state model) is simulated twice, first by the partner, each run
#' widened by its model's `spread`. Its forecast distribution is the mixture
#' of the two on the series' scale, the partner's with weight
#' `partner_weight` (in a pooled model, one minus `pool_weight`); its paths
#' are an even interleave of the two runs' paths in the same shares. The
#' tails of the mixture are then stretched by the model's `tail_spread`; the
#' partner's run has had its own model's.
#'
#' A forecast whose 95% intervals grow wider than five times the range of
#' the series within the usual horizon (6 years, 8 quarters, 18 months), or
#' wider than 20 times it at any later step, is simulated again with damped
#' residuals (see [quorvane()]), unless
#' `error_scale` is given here or was given to the fit; the factor used is in
#' `settings`.
#'
#' `forecast()` is the same as `predict()`; it is registered as a method of
#' the forecast package's generic when that package is installed, and the
#' result then works with that package's tools (`accuracy()`, `autoplot()`).
#' The forecast package's `forecast(y, model = fit)` accepts only its own
#' model classes; use `forecast(fit, newdata = y)` or
#' `forecast(quorvane(y, model = fit))` to apply a fit to a new series.
#'
#' @param object A fit from [quorvane()].
#' @param h Number of steps ahead. Defaults to two seasonal cycles, or 10
#'   steps for a non-seasonal series.
#' @param nsim Number of simulated paths.
#' @param level Confidence levels of the prediction intervals, in percent
#'   (fractions in (0, 1) are taken as shares).
#' @param series For a pooled model: the name of the series to forecast;
#'   several names give a named list of forecasts, one per series, made in
#'   the order given.
#' @param newdata A new series to forecast with the model's training set and
#'   gate (prepared with the model's choices), instead of a fitted one.
#' @param fan `TRUE` sets `level` to 51, 54, ..., 99, as the forecast
#'   package's methods do for a fan chart.
#' @param biasadj `TRUE` makes `mean` the mixture's mean (`mixture_mean`)
#'   instead of its median, as the forecast package's bias adjustment makes
#'   a Box-Cox forecast's point forecast the mean; see above for why the
#'   median is the default.
#' @param ... Simulation settings that override the model's own:
#'   `k_neighbors`, `state_bw`, `residual_bw`, `error_scale`,
#'   `class_smoothing`, `resample_mode`, `rho_min`, `rho_max`, `rho_decay`,
#'   the factors `spread` and `tail_spread` and, for a pooled model,
#'   `pool_weight` (see [quorvane()]).
#' @return For several `series`, a named list of forecasts. Otherwise an
#'   object of class `c("quorvane_forecast", "forecast")`, a list
#'   with `mean` (the median; with `biasadj`, the mixture's mean), `median`,
#'   `mixture_mean` (ts), `lower`, `upper` (ts matrices, one column per
#'   level), `level`, `x` (the series),
#'   `fitted` and `residuals` (one-step, from the fit), `method`, `model` (the
#'   fit), `paths` (an `nsim` x `h` matrix of sample paths), `prep` (the
#'   series' preparation), `settings` (the simulation settings used),
#'   `spread` and `tail_spread` (the factors applied) and `native` (the
#'   simulator's result list, on the model's scale, with the factors
#'   applied; for a mixture with a partner, the mixture on the series' scale,
#'   with an identity `prep`).
#' @export
#' @examples
#' fit <- quorvane(AirPassengers)
#' set.seed(1)
#' fc <- predict(fit, h = 12, nsim = 500)
#' fc
predict.quorvane <- function(object, h = NULL, nsim = 1000L,
                             level = c(80, 95), series = NULL,
                             newdata = NULL, fan = FALSE, biasadj = FALSE,
                             ...) {
  check_flag(fan, "fan")
  check_flag(biasadj, "biasadj")
  if (is.null(newdata) && length(series) > 1L) {
    return(forecasts_of_series(object, series, h = h, nsim = nsim,
                               level = level, fan = fan, biasadj = biasadj,
                               ...))
  }
  member <- forecast_member(object, series, newdata,
                            deparse1(substitute(newdata)))
  if (is.null(h)) h <- default_horizon(member$x)
  level <- if (fan) seq(51, 99, by = 3) else check_level(level)
  tail_probs <- (1 - level / 100) / 2
  probs <- c(0.5, tail_probs, 1 - tail_probs)
  run <- simulate_member(object, member, h, nsim, probs, list(...))
  native <- run$native
  settings <- run$settings
  spread <- run$spread
  from <- run$from
  origin <- length(member$x)
  steps <- origin + seq_len(nrow(native$summary_matrix))
  q <- to_series_scale(native$summary_matrix[, -(1:3), drop = FALSE],
                       from, steps)
  n_lev <- length(level)
  lower <- future_ts(q[, 1L + seq_len(n_lev), drop = FALSE], member$x)
  upper <- future_ts(q[, 1L + n_lev + seq_len(n_lev), drop = FALSE], member$x)
  colnames(lower) <- colnames(upper) <- paste0(level, "%")
  moments <- mixture_moments(native, from, steps)
  structure(list(
    method = "quorvane",
    model = object,
    series = member$name,
    x = member$x,
    fitted = member$fitted,
    residuals = member$residuals,
    mean = future_ts(if (biasadj) moments$mean else q[, 1L], member$x),
    median = future_ts(q[, 1L], member$x),
    mixture_mean = future_ts(moments$mean, member$x),
    sd = moments$sd,
    lower = lower,
    upper = upper,
    level = level,
    paths = t(to_series_scale(t(native$simulations), from, steps)),
    prep = from$prep,
    origin = origin,
    settings = settings,
    spread = spread,
    tail_spread = run$tail_spread,
    native = native
  ), class = c("quorvane_forecast", "forecast"))
}

# One forecast per named series of a pooled model, in the order given, each
# drawing from R's stream after the one before.
forecasts_of_series <- function(object, series, ...) {
  if (!is.character(series) || anyNA(series) || anyDuplicated(series)) {
    stop("series must be distinct names of series of the model.",
         call. = FALSE)
  }
  unknown <- setdiff(series, names(object$members))
  if (length(unknown)) {
    stop(sprintf("The model has no series %s; it has %s.",
                 paste(sprintf("'%s'", utils::head(unknown, 5L)),
                       collapse = ", "),
                 paste(utils::head(names(object$members), 5L),
                       collapse = ", ")), call. = FALSE)
  }
  stats::setNames(lapply(series, function(name) {
    predict.quorvane(object, series = name, ...)
  }), series)
}

#' @rdname predict.quorvane
#' @exportS3Method forecast::forecast
forecast.quorvane <- function(object, h = NULL, nsim = 1000L,
                              level = c(80, 95), series = NULL,
                              newdata = NULL, fan = FALSE, biasadj = FALSE,
                              ...) {
  predict.quorvane(object, h = h, nsim = nsim, level = level,
                   series = series, newdata = newdata, fan = fan,
                   biasadj = biasadj, ...)
}

# Mean and standard deviation of each step's mixture on the series' scale.
mixture_moments <- function(native, member, steps) {
  out <- vapply(seq_along(steps), function(s) {
    v <- to_series_scale(native$mixture_values[[s]], member, steps[s])
    weighted_moments(v, native$mixture_weights[[s]])
  }, numeric(2L))
  list(mean = out[1L, ], sd = out[2L, ])
}

#' Simulate future sample paths of a fitted series
#'
#' Draws `nsim` paths of `h` values that continue the fitted series. As with
#' [stats::simulate()], `seed` makes the draw reproducible without changing
#' the caller's random number stream, and the result carries the seed used in
#' its `"seed"` attribute. With the default systematic resampling every path
#' continues exactly once at every step, so the paths stay distinct and sums
#' or threshold probabilities over the horizon can be taken from them.
#'
#' @param object A fit from [quorvane()].
#' @param nsim Number of paths.
#' @param seed `NULL` (use the current stream) or a value for [set.seed()].
#' @param h Number of steps ahead.
#' @param series For a pooled model: the name of the series.
#' @param future Paths continue the series from its end; `FALSE` (paths
#'   from its start, as some of the forecast package's models offer) is
#'   refused.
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
simulate.quorvane <- function(object, nsim = 1, seed = NULL, h = 10L,
                              series = NULL, future = TRUE, ...) {
  check_flag(future, "future")
  if (!future) {
    stop(paste0("simulate() continues the series from its end; paths from ",
                "its start (future = FALSE) are not available."),
         call. = FALSE)
  }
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
  member <- forecast_member(object, series, NULL, "")
  run <- simulate_member(object, member, h, nsim, numeric(0), list(...))
  steps <- length(member$x) + seq_len(ncol(run$native$simulations))
  paths <- future_ts(to_series_scale(t(run$native$simulations), run$from,
                                     steps), member$x)
  if (is.matrix(paths)) colnames(paths) <- paste0("sim_", seq_len(ncol(paths)))
  attr(paths, "seed") <- rng_state
  paths
}

# Quantiles of each step's forecast distribution on the series' own scale:
# the step mixture's quantiles (the first sorted value whose cumulative weight
# reaches p, as the simulator's summary does), with the preparation undone.
# Returns an h x length(probs) matrix.
forecast_quantiles <- function(fc, probs) {
  native <- fc$native
  q <- matrix(vapply(seq_along(native$mixture_values), function(s) {
    step_mixture_quantile(native$mixture_values[[s]], native$mixture_cdf[[s]],
                          probs)
  }, numeric(length(probs))), ncol = length(probs), byrow = TRUE)
  to_series_scale(q, fc, fc$origin + seq_len(nrow(q)))
}

# Values of a forecast on the series' scale (rows at the times `steps`, or
# all at the one time `steps`):
# the preparation undone, then kept within plausible_ranges times the range
# of the series `from$x` beyond its extremes (when given). A path whose
# window scale feeds back on itself can leave a thin tail orders of
# magnitude away (after a log, thousands of times the median), which would
# make the distribution's mean, and any mean-based accuracy, meaningless.
to_series_scale <- function(values, from, steps) {
  values <- undo_preparation(values, from$prep, steps)
  if (is.null(from$x)) return(values)
  bounds <- plausible_bounds(as.numeric(from$x))
  # As pmin(pmax()) but faster on long inputs; NA and NaN stay.
  values[which(values < bounds[1L])] <- bounds[1L]
  values[which(values > bounds[2L])] <- bounds[2L]
  values
}

plausible_ranges <- 10

plausible_bounds <- function(x) {
  width <- diff(range(x))
  if (!(width > 0)) width <- max(abs(x), 1)
  range(x) + c(-1, 1) * plausible_ranges * width
}

step_mixture_quantile <- function(values, cdf, p) {
  n <- length(values)
  # Non-finite candidates of an exploded path can leave gaps in the running
  # weights; keep the search defined.
  if (anyNA(cdf) || is.unsorted(cdf)) cdf <- cummax(ifelse(is.na(cdf), 0, cdf))
  i <- findInterval(p, cdf, left.open = TRUE) + 1L
  out <- values[pmin(i, n)]
  out[p <= 0] <- values[1L]
  out[p >= 1] <- values[n]
  out
}
