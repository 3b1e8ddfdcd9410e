# The defaults that depend on the series (its period class, its length,
# whether the model pools a collection), each stated once with what it was
# chosen on, and the two places where a fit's and a forecast's settings are
# settled from the caller's arguments and these defaults. Defaults that
# depend on nothing are in the signatures of quorvane() and predict(); the
# evidence and calibration constants are at the top of R/calibrate.R, the
# stability limits of a forecast run in R/select.R.

# ---- period classes -------------------------------------------------------

# The class of a frequency, by its seasonal period rounded to whole
# observations: "yearly" up to 1 (a series without a season), "quarterly"
# from 2 to 4 (a few seasons a cycle), "monthly" for 12, and "other" for
# the rest (weekly, daily, hourly; 52.18 counts as 52, 11.6 as 12).
period_class <- function(frequency) {
  p <- round(frequency)
  if (p <= 1) "yearly" else if (p <= 4) "quarterly" else if (p == 12)
    "monthly" else "other"
}

# Rules of the rounded period p that the table uses.
half_period <- function(p) as.integer(min(24L, max(4L, p %/% 2L)))
two_cycles <- function(p) 2L * as.integer(p)

# The defaults by period class: an entry is a value, or a rule of the
# rounded period; a class left out takes the fallback its reader gives.
period_defaults <- list(
  # The window of a single series: half the period, at least 4 and at most
  # 24, except for yearly and quarterly series. Chosen on M1, where these
  # beat both the longer windows (6, 8, 12) and a rolling-origin choice
  # between two windows, whose few hold-out values made it pick worse ones.
  window = list(yearly = 4L, quarterly = 3L, monthly = half_period,
                other = half_period),
  # The window of a pooled model, where it differs from a single series':
  # yearly series' pooled cases support a longer window (on M1's yearly
  # series pooled, MASE and scaled CRPS 3.56 and 2.65 with a window of 4,
  # 3.42 and 2.58 with 6, 3.45 and 2.63 with 8).
  pooled_window = list(yearly = 6L),
  # The usual horizons of yearly, quarterly and monthly forecasting, and
  # two cycles (at most 24 steps) for other periods: how far a run's
  # stability is judged and the rolling-origin forecasts reach.
  usual_horizon = list(yearly = 6L, quarterly = two_cycles, monthly = 18L,
                       other = function(p) min(two_cycles(p), 24L)),
  # predict()'s horizon: two cycles, or 10 steps without a season.
  horizon = list(yearly = 10L, quarterly = two_cycles,
                 monthly = two_cycles, other = two_cycles),
  # The neighbour bandwidth of a single series shorter than
  # short_series_length, where it differs from narrow_state_bw: a short
  # quarterly series has few training cases, and wider neighbour weights
  # lowered quarterly MASE and CRPS on M1 (1.65 to 1.59 and 2.63 to 2.55)
  # but not yearly ones.
  short_state_bw = list(quarterly = 2),
  # Whether lambda = "auto" may take the logarithm of a pooled model's
  # series: on M1 the logarithm helped monthly series and cost accuracy on
  # yearly and quarterly ones.
  auto_log = list(yearly = FALSE, quarterly = FALSE, monthly = TRUE,
                  other = TRUE),
  # Whether a series also has a candidate model of its (seasonally
  # adjusted) changes. For series without a season, on 200 M1 series: yearly
  # MASE and CRPS 2.77 to 2.58 and 2.04 to 1.90 (before the calibration
  # balanced sides); with balanced sides, quarterly 1.39 to 1.37 and 1.81
  # to 1.74, but monthly 1.09 to 1.10 and 1.60 to 1.68. On the validation
  # series, quarterly CRPS 0.790 to 0.776 (fpp2's smooth usgdp and
  # euretail), monthly unchanged either way. Seasonal quarterly series too
  # (their seasonally adjusted changes), under two seeds of the origin
  # forecasts: M1 quarterly CRPS 1.712 to 1.687 and 1.732 to 1.698, MASE
  # 1.371 to 1.363 and 1.379 to 1.358, 80% coverage 69.8 to 75.6 and 67.4
  # to 75.3; validation quarterly CRPS 0.772 to 0.759 and 0.766 to 0.760,
  # MASE 1.110 to 1.091 and 1.101 to 1.081. Seasonal monthly series lost
  # (M1 monthly CRPS 1.587 to 1.586 but MASE 1.080 to 1.086; validation
  # monthly CRPS 0.838 to 0.844).
  changes = list(yearly = TRUE, quarterly = TRUE, monthly = FALSE,
                 other = FALSE),
  # The largest ratio between the widths of a step's two sides that the
  # calibration keeps: a step whose sides differ more is first brought to
  # this ratio (see balance_distribution()); 1 balances every step. A
  # balance of 1 was chosen on 200 M1 series (stratified): scaled
  # CRPS 1.756 to 1.699, Winkler 25.5 to 21.6, MASE of the mean 1.441 to
  # 1.398 (monthly CRPS 1.683 to 1.602, quarterly 1.847 to 1.809), but
  # yearly CRPS 1.905 to 1.972, whose upper sides carry their growth; on
  # the 280 validation series the same: CRPS 1.171 to 1.164, MASE of the
  # mean 1.558 to 1.505, yearly 1.731 to 1.762 when balanced too. A yearly
  # series' upper side may still run away on its own growth (a clothing
  # retailer's 80% interval six years out reached 6 times as far above
  # the median as below it). Its limit, against none, under two seeds of
  # the origin forecasts: M1 yearly CRPS 1.891 and 1.924 with none, 1.890
  # and 1.923 with 3, 1.899 with 2; validation yearly 1.714 and 1.722 to
  # 1.707 and 1.714 with 3 (1.707 with 2), MASE of the mean 2.323 and
  # 2.334 to 2.304 and 2.310.
  side_ratio = list(yearly = 3, quarterly = 1, monthly = 1, other = 1),
  # The log of the factor that widens the distribution a calibration is
  # pulled toward (calibration_prior()). A yearly series' errors past its
  # end were larger than those of its own origin forecasts: on 200 M1
  # series 80% intervals calibrated to cover 79% of the origins' values
  # covered 76% of the test values, on the validation series 80% and 72%
  # (quarterly and monthly series: 74% and 69% on M1, 82% and 78%, 81% and
  # 80% on validation). Chosen on M1's yearly series: 0, 0.1, 0.2 and 0.3
  # gave 80% and 95% coverage 76.4 / 91.2, 77.8 / 91.7, 79.2 / 93.5 and
  # 80.1 / 94.4 at scaled CRPS 1.883, 1.886, 1.891 and 1.898 (0.2 under
  # the second seed: 74.5 / 91.7 to 76.9 / 93.5, 1.916 to 1.924); on the
  # validation series' yearly ones 0.2 gave 71.7 / 88.7 to 77.8 / 91.5 at
  # CRPS 1.713 to 1.714 (second seed 71.0 / 88.8 to 76.3 / 91.6, 1.721 to
  # 1.722). Only yearly series: on validation the others cover enough.
  calibration_level = list(yearly = 0.2)
)

# The table's entry `name` for a frequency, `otherwise` where its class has
# none.
period_default <- function(frequency, name, otherwise = NULL) {
  value <- period_defaults[[name]][[period_class(frequency)]]
  if (is.null(value)) return(otherwise)
  if (is.function(value)) value(round(frequency)) else value
}

default_window <- function(frequency) period_default(frequency, "window")

side_ratio_limit <- function(frequency) period_default(frequency, "side_ratio")

has_changes_candidate <- function(frequency) {
  period_default(frequency, "changes")
}

default_pooled_window <- function(frequency) {
  period_default(frequency, "pooled_window", default_window(frequency))
}

# The default window of a single series, leaving at least min_cases
# training cases of its `n` values (those of the model's series). A
# series whose values look stationary gets about a tenth of its length
# when that is longer, at most max_stationary_window: a window of four
# values gives each path a robust scale that swings with its last few
# values and feeds back into its next residuals, so a mean-reverting
# series' intervals kept widening (AR(1) series of 200 values: 95% width
# at step 30 2.6 to 5 times the AR model's; 1.0 to 1.9 times with 20
# values). Measured against the period class's window on 200 M1
# series, whose few long stationary series are quarterly, scaled CRPS
# 1.6685 to 1.6694 and 1.6755 to 1.6767 (two seeds of the origin
# forecasts; quarterly 1.717 to 1.722); on the 280 validation series 1.150
# to 1.146 and 1.148 to 1.144 (quarterly 0.786 to 0.766 and 0.783 to 0.764,
# tourism's seasonally adjusted series). A fifteenth of the length gained
# less (validation 1.149), a seventh no more (1.146).
series_window <- function(x, n, stationary = FALSE) {
  window <- default_window(stats::frequency(x))
  if (stationary) {
    window <- max(window, min(max_stationary_window, n %/% 10L))
  }
  max(2L, min(window, n - min_cases))
}

max_stationary_window <- 24L

usual_horizon <- function(x) {
  period_default(stats::frequency(x), "usual_horizon")
}

default_horizon <- function(x) {
  f <- stats::frequency(x)
  # A frequency above 1 that rounds to 1 still has a season of one step.
  if (f > 1 && period_class(f) == "yearly") return(two_cycles(1L))
  period_default(f, "horizon")
}

# ---- series length ----------------------------------------------------------

# A series with fewer values than this is short for the neighbour bandwidth.
short_series_length <- 100L

# The neighbour bandwidth of a long series and of a pooled training set:
# narrow weights let a stationary series return to its levels.
narrow_state_bw <- 1

default_state_bw <- function(x) {
  if (length(x) >= short_series_length) return(narrow_state_bw)
  period_default(stats::frequency(x), "short_state_bw", narrow_state_bw)
}

# About twice the square root of the number of training cases, between 10
# and 50 and at most the number of cases.
default_k_neighbors <- function(n_cases) {
  as.integer(min(n_cases, max(10L, min(50L, round(2 * sqrt(n_cases))))))
}

# score()'s burn-in: a fifth of the cases, at least k_neighbors but at most
# half the cases.
default_burn_in <- function(n_cases, k_neighbors) {
  as.integer(min(n_cases %/% 2L, max(k_neighbors, n_cases %/% 5L)))
}

# ---- the Box-Cox rule of a pooled model -------------------------------------

# The Box-Cox parameter that lambda = "auto" gives a pooled model's series
# x: the logarithm for a positive series of a class that allows it whose
# Guerrero estimate is below 0.5, otherwise none.
auto_lambda <- function(x) {
  if (period_default(stats::frequency(x), "auto_log") && all(x > 0) &&
      guerrero_lambda(x, stats::frequency(x)) < 0.5) 0 else NULL
}

# A pooled model's states are relative to each window's last value unless
# the caller says otherwise: its series differ in level.
pooled_relative_state <- TRUE

# ---- settling a fit's and a forecast's settings -----------------------------

# A fit's settings from quorvane()'s arguments (QUORVANE() and
# forecast_many() pass theirs on through quorvane()), checked. What depends
# on the series stays NULL here and is settled per series by the rules
# above: the window, k_neighbors, state_bw (narrow_state_bw for a pooled
# training set, series_state_bw() for a single series) and relative_state.
# `damp`: whether the caller left error_scale unset.
fixed_settings <- function(anchor_probs, relative_state, class_bw,
                           gate_penalty, calibrate, spread, tail_spread,
                           lower, seasonal, damp, k_neighbors, state_bw,
                           residual_bw, error_scale, class_smoothing,
                           resample_mode, rho_min, rho_max, rho_decay) {
  check_probs(anchor_probs)
  if (!is.null(relative_state)) check_flag(relative_state, "relative_state")
  check_positive(class_bw, "class_bw")
  if (!is.numeric(gate_penalty) || length(gate_penalty) != 1L ||
      !is.finite(gate_penalty) || gate_penalty < 0) {
    stop("gate_penalty must be a single finite number >= 0.", call. = FALSE)
  }
  check_flag(calibrate, "calibrate")
  if (!is.null(spread)) check_spread(spread)
  if (!is.null(tail_spread)) check_tail_spread(tail_spread)
  check_lower(lower)
  settings <- check_settings(list(
    k_neighbors = if (is.null(k_neighbors)) 1L else k_neighbors,
    state_bw = if (is.null(state_bw)) narrow_state_bw else state_bw,
    residual_bw = residual_bw, error_scale = error_scale,
    class_smoothing = class_smoothing, resample_mode = resample_mode,
    rho_min = rho_min, rho_max = rho_max, rho_decay = rho_decay
  ))
  if (is.null(k_neighbors)) settings$k_neighbors <- NULL
  list(anchor_probs = anchor_probs, class_bw = class_bw,
       gate_penalty = gate_penalty, settings = settings,
       seasonal = seasonal, damp = damp,
       spread = spread, tail_spread = tail_spread,
       calibrate = calibrate, lower = lower)
}

# The fixed settings of a single series' models: state_bw by the series
# unless the caller gave one.
series_state_bw <- function(fixed, state_bw, x) {
  if (is.null(state_bw)) fixed$settings$state_bw <- default_state_bw(x)
  fixed
}

# The widening a fit or a forecast applies: none where unset.
widening <- function(spread, tail_spread) {
  list(spread = if (is.null(spread)) 1 else spread,
       tail_spread = if (is.null(tail_spread)) 0 else tail_spread)
}

# The simulator's settings a fit keeps and a forecast may override.
simulation_setting_names <- c(
  "k_neighbors", "state_bw", "residual_bw", "error_scale", "class_smoothing",
  "resample_mode", "rho_min", "rho_max", "rho_decay"
)

# The settings predict() and simulate() accept in `...`: the simulation
# settings, the widening factors, calibrate and, for a pooled model,
# pool_weight.
forecast_setting_names <- c(simulation_setting_names, "spread", "tail_spread",
                            "calibrate", "pool_weight")

check_known_settings <- function(overrides, known) {
  unknown <- setdiff(names(overrides), known)
  if (length(unknown)) {
    stop(sprintf("Unknown setting(s): %s.", paste(unknown, collapse = ", ")),
         call. = FALSE)
  }
  overrides
}

check_overrides <- function(overrides) {
  check_known_settings(overrides, forecast_setting_names)
}

# A model's simulation settings, with any overrides passed by the caller.
model_settings <- function(object, overrides) {
  check_known_settings(overrides, simulation_setting_names)
  check_settings(utils::modifyList(object[simulation_setting_names], overrides))
}

# The calibration and widening a forecast applies: the member's balancing,
# calibration and tail compression (none with calibrate = FALSE or a fit
# without one), and the caller's factors, else the model's.
# The caller's pool_weight is settled per run by member_shares().
forecast_factors <- function(object, member, overrides) {
  calibrate <- overrides$calibrate
  if (is.null(calibrate)) calibrate <- TRUE
  check_flag(calibrate, "calibrate")
  calibrate <- calibrate && !is.null(member$calibration)
  params <- if (calibrate) member$calibration$params else no_calibration
  spread <- overrides$spread
  spread <- if (is.null(spread)) object$spread else check_spread(spread)
  tail_spread <- overrides$tail_spread
  tail_spread <- if (is.null(tail_spread)) object$tail_spread else
    check_tail_spread(tail_spread)
  c(list(calibrate = calibrate, calibration = params,
         balance = if (calibrate) calibration_side_ratio(member$calibration)
                   else Inf),
    widening(spread, tail_spread))
}
