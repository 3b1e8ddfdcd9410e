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
  if (length(member$z) < object$window && !length(member$partners)) {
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

# ---- the forecast pipeline ------------------------------------------------
#
# A forecast distribution is built in a fixed order of stages:
#   1. runs: the simulator from the member's last window, under the model and
#      under each partner model (a pooled series' own model, a series'
#      absolute-state model), each damped if it explodes;
#   2. mix: the runs' step mixtures on the series' scale, in their shares;
#   3. calibrate: each step's two sides balanced (series with a season;
#      a yearly one's only brought within a ratio of each other),
#      moved by the member's calibration map, its far tails compressed;
#   4. widen: the caller's `spread` and `tail_spread`;
#   5. bound: values kept within the plausible range and the lower bound
#      (a constant series forecasts its value).
# Every stage takes and returns one shape: per step the sorted `values`,
# their `weights` and running sums `cdf`, and the `paths` (nsim x h), all on
# the series' scale.

# The simulator's runs that make a member's forecast, partners first (the
# order of their random draws), each with its share of the mixture.
forecast_runs <- function(object, member, overrides, share = 1) {
  shares <- member_shares(object, member, overrides)
  runs <- list()
  for (i in seq_along(member$partners)) {
    if (shares[i + 1L] == 0) next
    partner <- member$partners[[i]]
    runs <- c(runs, forecast_runs(partner, partner$members[[1L]], list(),
                                  share * shares[i + 1L]))
  }
  if (shares[1L] > 0) {
    runs <- c(runs, list(list(object = object, member = member,
                              share = share * shares[1L])))
  }
  runs
}

# The shares of a member's own model and of its partners: the member's,
# with the pooled training set's share set to the caller's pool_weight when
# given, and none for a series too short for the model's window.
member_shares <- function(object, member, overrides) {
  shares <- if (is.null(member$shares)) 1 else member$shares
  first <- NULL
  if (!is.null(overrides$pool_weight)) {
    if (!isTRUE(object$pooled)) {
      stop("pool_weight applies only to a pooled model.", call. = FALSE)
    }
    first <- check_pool_weight(overrides$pool_weight)
  }
  if (length(member$z) < object$window) first <- 0
  if (is.null(first) || length(shares) == 1L) return(shares)
  rest <- shares[-1L]
  rest <- if (sum(rest) > 0) rest / sum(rest) else rep(1, length(rest)) /
    length(rest)
  c(first, (1 - first) * rest)
}

# The model and member as they stood at `origin`: the series up to it,
# seasonally adjusted as if it ended there (member_up_to()), and none of
# the member's training cases whose next value lies beyond it.
model_at_origin <- function(object, member, origin) {
  rows <- member$rows
  lag <- series_lag(member)
  drop <- rows[object$window + seq_along(rows) + lag > origin]
  if (length(drop)) {
    for (f in c("train_states", "train_residuals", "train_class_probs")) {
      object[[f]] <- object[[f]][-drop, , drop = FALSE]
    }
    object$train_scales <- object$train_scales[-drop]
  }
  list(object = object, member = member_up_to(member, origin))
}

# Stage 1: one run of the simulator, on the model's scale and mapped to the
# series' scale. Without `paths`, only each step's values and weights: what
# the quantiles of an origin forecast need.
simulate_run <- function(run, h, nsim, overrides, origin = NULL,
                         paths = TRUE) {
  object <- run$object
  member <- run$member
  if (!is.null(origin)) {
    at <- model_at_origin(object, member, origin)
    object <- at$object
    member <- at$member
  }
  settings <- model_settings(object, overrides[intersect(
    names(overrides), simulation_setting_names)])
  if (nrow(object$train_states) < settings$k_neighbors) {
    settings$k_neighbors <- max(1L, nrow(object$train_states))
  }
  sim <- simulate_damped(object, member, h, nsim, settings, overrides)
  values <- if (is.null(sim$values)) {
    run_values(sim$native, member, paths = paths)
  } else {
    sim$values
  }
  if (!paths) return(values)
  c(values,
    list(native = sim$native, settings = sim$settings, share = run$share,
         label = run_label(object, member)))
}

# A simulator run on the series' scale: per step its sorted `values` and
# their `weights`, and (with `paths`) the `paths`. A differenced member's
# paths of changes are summed from its last value, and each step's values
# are its paths'.
run_values <- function(native, member, paths = TRUE) {
  prep <- member$prep
  steps <- length(member$x) + seq_len(ncol(native$simulations))
  if (!is_differenced(prep)) {
    return(list(
      values = undone_step_values(native$mixture_values, prep, steps),
      weights = native$mixture_weights,
      paths = if (paths) {
        t(undo_preparation(t(native$simulations), prep, steps))
      }))
  }
  levels <- without_unit(native$simulations, prep)
  levels[, 1L] <- levels[, 1L] + prep$levels[length(member$x)]
  for (s in seq_along(steps)[-1L]) levels[, s] <- levels[, s - 1L] + levels[, s]
  paths <- t(adjusted_to_series(t(levels), prep, steps))
  nsim <- nrow(paths)
  list(values = column_sorts(paths),
       weights = rep(list(rep(1 / nsim, nsim)), length(steps)),
       paths = paths)
}

# Each step's values on the series' scale. Undoing works value by value, so
# all steps go through it in one call: as the rows of a matrix when the
# steps have equally many values (the season is then looked up once a
# step), else each value with its step's index.
undone_step_values <- function(values, prep, steps) {
  sizes <- lengths(values)
  if (length(steps) && all(sizes == sizes[1L])) {
    undone <- undo_preparation(matrix(unlist(values), length(steps),
                                      sizes[1L], byrow = TRUE), prep, steps)
    return(lapply(seq_along(steps), function(s) undone[s, ]))
  }
  undone <- undo_preparation(unlist(values), prep, rep(steps, sizes))
  last <- cumsum(sizes)
  lapply(seq_along(steps), function(s) {
    undone[seq.int(last[s] - sizes[s] + 1L, length.out = sizes[s])]
  })
}

run_label <- function(object, member) {
  paste(c(if (isTRUE(object$pooled)) "pooled" else "series",
          if (isTRUE(object$relative_state)) "relative" else "absolute",
          if (is_differenced(member$prep)) "changes",
          if (!is.null(member$prep$lambda)) lambda_label(member$prep$lambda)),
        collapse = " ")
}

# Runs the simulator from the member's last window.
simulate_native <- function(object, member, h, nsim, settings,
                            summary_probs = c(0.025, 0.975),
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

# Runs the simulator; when its intervals explode within the usual horizon
# (a path's spread feeding back into its window scale), runs it again with
# damped residuals, unless the caller fixed the residual factor. A
# differenced member's run on the series' scale, which the check needs,
# comes back as `values`, so that it is not summed again.
simulate_damped <- function(object, member, h, nsim, settings, overrides) {
  native <- simulate_native(object, member, h, nsim, settings)
  if (!isTRUE(object$damp) || !is.null(overrides$error_scale)) {
    return(list(native = native, settings = settings))
  }
  values <- NULL
  stable <- function(native) {
    values <<- if (is_differenced(member$prep)) run_values(native, member)
    is_stable_forecast(native, member, values)
  }
  if (!stable(native)) {
    settings$error_scale <- damped_error_scale(settings$error_scale, function(e) {
      settings$error_scale <- e
      native <<- simulate_native(object, member, h, nsim, settings)
      stable(native)
    })
  }
  list(native = native, settings = settings, values = values)
}

# Whether the 95% intervals of a simulator run stay within max_width_ratio
# times the series' range over the usual horizon, and within
# max_long_width_ratio times it over a longer one; `run` is a differenced
# member's run_values(), when at hand.
is_stable_forecast <- function(native, member, run = NULL) {
  q <- if (is_differenced(member$prep)) {
    if (is.null(run)) run <- run_values(native, member)
    t(vapply(run$values, sorted_quantiles, numeric(2L), c(0.025, 0.975)))
  } else {
    steps <- length(member$x) + seq_len(nrow(native$summary_matrix))
    undo_preparation(native$summary_matrix[, 4:5, drop = FALSE],
                     member$prep, steps)
  }
  n <- min(nrow(q), usual_horizon(member$x))
  past <- as.numeric(member$x)
  is_stable(list(q = q[seq_len(n), , drop = FALSE], past = past)) &&
    is_stable(list(q = q, past = past), max_long_width_ratio)
}

# Quantiles at probs of sorted values v, as quantile(v, probs, type = 1)
# finds them: the first value whose share of the values reaches p.
sorted_quantiles <- function(v, probs) {
  v[pmax(1L, ceiling(length(v) * probs))]
}

# Stage 2: the runs' step mixtures in their shares, on the series' scale;
# nsim paths, an even interleave of the runs' paths in the same shares.
mix_runs <- function(runs, nsim) {
  h <- length(runs[[1L]]$values)
  shares <- vapply(runs, `[[`, 0, "share")
  steps <- lapply(seq_len(h), function(s) {
    v <- unlist(lapply(runs, function(r) r$values[[s]]))
    w <- unlist(Map(function(r, share) share * r$weights[[s]], runs, shares))
    o <- if (length(runs) > 1L) order(v) else seq_along(v)
    list(values = v[o], weights = w[o])
  })
  from <- path_sources(shares, nsim)
  paths <- matrix(NA_real_, nsim, h)
  for (r in seq_along(runs)) {
    mine <- from$run == r
    paths[mine, ] <- runs[[r]]$paths[from$row[mine], , drop = FALSE]
  }
  weights <- lapply(steps, `[[`, "weights")
  list(values = lapply(steps, `[[`, "values"), weights = weights,
       cdf = lapply(weights, cumsum), paths = paths,
       native = stats::setNames(lapply(runs, `[[`, "native"),
                                vapply(runs, `[[`, "", "label")),
       # The model's own run comes last; it reports the settings on a tie.
       settings = runs[[max(which(shares == max(shares)))]]$settings,
       runs = data.frame(
         model = vapply(runs, `[[`, "", "label"), share = shares,
         error_scale = vapply(runs, function(r) r$settings$error_scale, 0),
         k_neighbors = vapply(runs, function(r) r$settings$k_neighbors, 0L),
         stringsAsFactors = FALSE))
}

# Which run and which of its paths each mixed path takes: each run its share
# of the nsim paths, spread evenly through them.
path_sources <- function(shares, nsim) {
  counts <- path_counts(shares, nsim)
  run <- rep(seq_along(counts), counts)
  row <- sequence(counts)
  order_by <- order((row - 0.5) / counts[run], run)
  list(run = run[order_by], row = row[order_by])
}

# Stages 1 and 2: the uncalibrated forecast distribution of a member, from
# the end of its series or from an earlier `origin`. From the end, the runs
# share the nsim paths in their shares (a run of share 1/4 simulates a
# quarter of them, at least one path); from an origin each run simulates
# nsim, since those forecasts' quantiles choose the shares and the
# calibration, and fewer paths make that choice noisier.
forecast_distribution <- function(object, member, h, nsim, overrides,
                                  origin = NULL) {
  runs <- forecast_runs(object, member, overrides)
  counts <- if (is.null(origin)) {
    path_counts(vapply(runs, `[[`, 0, "share"), nsim)
  } else {
    rep(nsim, length(runs))
  }
  mix_runs(Map(function(run, n) {
    simulate_run(run, h, max(n, 1L), overrides, origin)
  }, runs, counts), nsim)
}

# How many of nsim paths each run of the given shares gives a mixture.
path_counts <- function(shares, nsim) {
  as.integer(diff(round(cumsum(c(0, shares)) * nsim)))
}

# Quantiles at probs of a member's uncalibrated forecast from `origin`, as
# distribution_quantiles() finds them on forecast_distribution()'s result.
# A forecast of one run needs no mixing: its mixture is the run's own
# values, weighted by its share.
origin_quantiles <- function(object, member, h, nsim, origin, probs) {
  runs <- forecast_runs(object, member, list())
  if (length(runs) > 1L) {
    return(distribution_quantiles(
      forecast_distribution(object, member, h, nsim, list(), origin), probs))
  }
  share <- runs[[1L]]$share
  run <- simulate_run(runs[[1L]], h, nsim, list(), origin, paths = FALSE)
  distribution_quantiles(list(
    values = run$values,
    cdf = lapply(run$weights, function(w) cumsum(share * w))), probs)
}

# Stage 4: the caller's further widening around each step's median, by
# `spread` and, in the tails, by `tail_spread` (see tail_stretch()).
widen_distribution <- function(dist, spread, tail_spread) {
  if (spread == 1 && tail_spread == 0) return(dist)
  for (s in seq_along(dist$values)) {
    v <- dist$values[[s]]
    cdf <- dist$cdf[[s]]
    w <- dist$weights[[s]]
    median <- step_mixture_quantile(v, cdf, 0.5)
    if (!all(is.finite(c(v, cdf, median)))) next
    factor <- spread * tail_stretch(mid_levels(cdf, w), tail_spread)
    moved <- median + factor * (v - median)
    at <- pmax(findInterval(dist$paths[, s], v), 1L)
    dist$paths[, s] <- moved[at]
    dist$values[[s]] <- moved
  }
  dist
}

# Each value's level at the middle of its weight in the running sums, kept
# where qnorm() is finite: the sums can pass 1 by rounding before a last,
# tiny weight (a mixture of runs is not renormalised), and a value of zero
# weight at either end would sit at 0 or 1.
mid_levels <- function(cdf, weights) {
  eps <- .Machine$double.eps
  pmin(pmax(cdf - weights / 2, eps), 1 - eps)
}

# The factor on a value's distance from the median at probability level p:
# 1 within the central 68% of the distribution, then growing by
# `tail_spread` for every standard normal deviation further out.
tail_stretch <- function(p, tail_spread) {
  if (tail_spread == 0) return(rep(1, length(p)))
  1 + tail_spread * pmax(abs(stats::qnorm(p)) - 1, 0)
}

# Stage 5: every value kept within plausible_ranges times the series' range
# beyond its extremes, and at or above the lower bound. A path whose window
# scale feeds back on itself can leave a thin tail orders of magnitude away
# (after a log, thousands of times the median), which would make the
# distribution's mean meaningless.
bound_distribution <- function(dist, x, lower) {
  bounds <- plausible_bounds(as.numeric(x))
  bounds[1L] <- max(bounds[1L], lower)
  clamp <- function(v) {
    v[which(v < bounds[1L])] <- bounds[1L]
    v[which(v > bounds[2L])] <- bounds[2L]
    v
  }
  dist$values <- lapply(dist$values, clamp)
  dist$paths <- clamp(dist$paths)
  dist
}

# The whole pipeline for a forecast from the end of a member's series.
member_forecast <- function(object, member, h, nsim, overrides) {
  h <- check_count(h, "h", 1L)
  nsim <- check_count(nsim, "nsim", 1L)
  factors <- forecast_factors(object, member, overrides)
  dist <- forecast_distribution(object, member, h, nsim, overrides)
  if (is.finite(factors$balance)) {
    dist <- balance_distribution(dist, factors$balance)
  }
  dist <- calibrate_distribution(dist, factors$calibration)
  if (factors$calibrate) dist <- compress_tails(dist)
  dist <- widen_distribution(dist, factors$spread, factors$tail_spread)
  dist <- bound_distribution(dist, member$x, member_lower(object, member))
  if (is_constant(member$x)) dist <- constant_distribution(dist, member$x[1L])
  dist$factors <- factors
  dist
}

is_constant <- function(x) all(x == x[1L])

# A constant series forecasts its value exactly: the simulator's floors on
# a window's scale leave it a spread of about 1e-8 of the value. One value
# of weight 1 a step keeps the mean exact too.
constant_distribution <- function(dist, value) {
  h <- length(dist$values)
  dist$values <- rep(list(as.numeric(value)), h)
  dist$weights <- rep(list(1), h)
  dist$cdf <- rep(list(1), h)
  dist$paths[] <- value
  dist
}

# Quantiles of each step of a distribution: the first sorted value whose
# running weight reaches p, as the simulator's summary finds them. Returns
# an h x length(probs) matrix.
distribution_quantiles <- function(dist, probs) {
  quorvane_step_quantiles_cpp(dist$values, dist$cdf, as_real(probs))
}

# Mean and standard deviation of each step of a distribution.
distribution_moments <- function(dist) {
  out <- vapply(seq_along(dist$values), function(s) {
    weighted_moments(dist$values[[s]], dist$weights[[s]])
  }, numeric(2L))
  list(mean = out[1L, ], sd = out[2L, ])
}

# Mean and standard deviation of values with weights summing to one.
weighted_moments <- function(v, w) {
  m <- sum(w * v)
  c(m, sqrt(sum(w * (v - m)^2)))
}

# A ts of the h steps after the end of x (a matrix gives a multiple series).
future_ts <- function(values, x) {
  f <- stats::frequency(x)
  stats::ts(values, start = stats::tsp(x)[2L] + 1 / f, frequency = f)
}

#' Forecast a fitted series by path simulation
#'
#' Simulates `nsim` paths `h` steps past the end of the series with the
#' fit's candidate models that have a share (see [quorvane()]), partners
#' first, each model its share of the paths. At every step a run's
#' candidate values form a weighted mixture; the forecast distribution of
#' the step is the mixture of the runs in their shares on the series' scale
#' (the preparation undone), moved by the series' calibration and by any
#' further `spread` and `tail_spread`, and kept within `plausible_ranges`
#' (R/forecast.R) times the series' range beyond its lowest and highest
#' values (the few paths whose window scale feeds back on themselves would
#' otherwise leave a thin tail far enough out to make the mean meaningless)
#' and at or above the fit's `lower` bound. A constant series forecasts its
#' value. The paths are the runs' paths, interleaved and moved alike; with
#' the default resampling (`resample_mode = 3`) each path is an independent
#' draw.
#'
#' The point forecast `mean` is the median of that distribution, as for a
#' Box-Cox forecast of the forecast package without bias adjustment; the
#' distribution's mean is `mixture_mean`. The prediction intervals are the
#' distribution's quantiles.
#'
#' A run whose 95% intervals grow wider than `max_width_ratio` times the
#' range of the series within the usual horizon of its period class
#' (`usual_horizon()` in R/defaults.R), or wider than `max_long_width_ratio`
#' times it at any later step, is simulated again with damped residuals (the
#' largest `error_scale` of `damped_error_scales` that is stable; these
#' limits and factors are in R/select.R), unless `error_scale` is given here
#' or was given to the fit; the factors used are in `runs`.
#'
#' `forecast()` is the same as `predict()`; it is registered as a method of
#' the forecast package's generic when that package is installed, and the
#' result then works with that package's tools (`accuracy()`, `autoplot()`).
#' The forecast package's `forecast(y, model = fit)` accepts only its own
#' model classes; use `forecast(fit, newdata = y)` or
#' `forecast(quorvane(y, model = fit))` to apply a fit to a new series.
#'
#' @param object A fit from [quorvane()].
#' @param h Number of steps ahead. `NULL` takes two seasonal cycles, or a
#'   fixed number of steps for a non-seasonal series (`default_horizon()` in
#'   R/defaults.R).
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
#'   `calibrate = FALSE` (the mixture without its balancing, calibration and
#'   tail compression), the factors
#'   `spread` and `tail_spread` and, for a pooled model, `pool_weight` (see
#'   [quorvane()]).
#' @return For several `series`, a named list of forecasts. Otherwise an
#'   object of class `c("quorvane_forecast", "forecast")`, a list
#'   with `mean` (the median; with `biasadj`, the mixture's mean), `median`,
#'   `mixture_mean` (ts), `sd`, `lower`, `upper` (ts matrices, one column per
#'   level), `level`, `x` (the series), `fitted` and `residuals` (one-step,
#'   from the fit), `method`, `model` (the fit), `paths` (an `nsim` x `h`
#'   matrix of sample paths), `origin` (the series' length), `settings` (the
#'   simulation settings of the run with the largest share, and the
#'   `calibration`, `spread` and `tail_spread` applied), `runs` (a table of
#'   the runs: their model, share and residual factor), `distribution` (per
#'   step the sorted `values`, their `weights` and running sums `cdf` of the
#'   forecast distribution, on the series' scale) and `native` (a named list
#'   with the simulator's result list of each run, on its model's scale, as
#'   [forecast_paths()] returns it).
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
  dist <- member_forecast(object, member, h, nsim, check_overrides(list(...)))
  q <- distribution_quantiles(dist, probs)
  n_lev <- length(level)
  lower <- future_ts(q[, 1L + seq_len(n_lev), drop = FALSE], member$x)
  upper <- future_ts(q[, 1L + n_lev + seq_len(n_lev), drop = FALSE], member$x)
  colnames(lower) <- colnames(upper) <- paste0(level, "%")
  moments <- distribution_moments(dist)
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
    paths = dist$paths,
    origin = length(member$x),
    settings = c(dist$settings, dist$factors),
    runs = dist$runs,
    distribution = dist[c("values", "weights", "cdf")],
    native = dist$native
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

#' Simulate future sample paths of a fitted series
#'
#' Draws `nsim` paths of `h` values that continue the fitted series. As with
#' [stats::simulate()], `seed` makes the draw reproducible without changing
#' the caller's random number stream, and the result carries the seed used in
#' its `"seed"` attribute. The paths are those of [predict.quorvane()]: with
#' the default `resample_mode = 3` each is an independent draw from the
#' forecast distribution, calibrated and bounded as its intervals are, so
#' sums or threshold probabilities over the horizon can be taken from them.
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
  dist <- member_forecast(object, member, h, nsim, check_overrides(list(...)))
  paths <- future_ts(t(dist$paths), member$x)
  if (is.matrix(paths)) colnames(paths) <- paste0("sim_", seq_len(ncol(paths)))
  attr(paths, "seed") <- rng_state
  paths
}

# Quantiles of each step's forecast distribution (an h x length(probs)
# matrix).
forecast_quantiles <- function(fc, probs) {
  distribution_quantiles(fc$distribution, probs)
}

# The range of values a forecast may take: plausible_ranges times the
# series' range beyond its lowest and highest values.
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
