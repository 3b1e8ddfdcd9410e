#' Fit the neighbour path-simulation model to a series or a collection
#'
#' Builds the training set of the path simulator: every window of `window`
#' consecutive values of the prepared series, together with the value that
#' follows it, is one training case. For each case the fit stores its state
#' (anchor values turned into features and standardised), its residual
#' relative to each anchor in units of the window's robust scale, and soft
#' class probabilities that say how close the next value came to each anchor.
#' A softmax gate, fitted by ridge-penalised multinomial logistic regression
#' on those soft probabilities, maps a state to anchor probabilities.
#'
#' Preparation of the series, undone on every forecast: an optional Box-Cox
#' transformation (`lambda`), seasonal adjustment where a seasonality test
#' finds a season (`seasonal`), and an offset that floors the scale of a flat
#' window at a quarter of the series' mean absolute change, so that windows
#' without spread never produce giant residuals or a zero-width forecast.
#'
#' Automatic choices: the window defaults to 4 values for yearly series, 3
#' for quarterly ones and half the seasonal period otherwise (at least 4, at
#' most 24; shorter when the series is too short for it), and `lambda =
#' "auto"` takes the logarithm of a positive series with more than four
#' values a year whose Guerrero estimate is below 0.5. Both rules were chosen
#' on the M1 competition series, where they beat a per-series choice among
#' windows and transformations. The kind of state left `NULL`, and the window
#' when several are given, are chosen by a rolling-origin evaluation on the
#' series itself: each candidate is fitted to the series without its last
#' values and scored by the pinball loss of its forecasts of them (a fixed
#' internal seed makes the choice reproducible without touching the caller's
#' random stream). Series too short for an evaluation get the first
#' candidate. The table of candidates and scores is kept in `selection`. A
#' candidate whose 95% intervals grow wider than five times the range of the
#' values it saw, within the usual horizon, is refused as unstable (a path's
#' spread feeds back into its window scale), both at the evaluation origins
#' and from the end of the series; when no candidate is stable from the end,
#' the best one is kept with its drawn residuals damped (`error_scale` 0.7,
#' 0.5, 0.35 or 0.25, the largest that is stable).
#'
#' A collection (a named list of series, or a data frame with columns naming
#' the series, the time and the value) gives one pooled model: each series is
#' prepared on its own (transformation and seasonal adjustment), and the
#' training cases of all series form one training set, whose states and
#' residuals are comparable because both are relative to each window's scale.
#' [predict.quorvane()] then forecasts any series of the collection from its
#' own last window, or a new series given as `newdata`. Each series with at
#' least five values also gets a model of its own, fitted as for a single
#' series, and its forecast distribution is the mixture of the two: the pooled
#' training set's with weight `pool_weight`, its own model's with the rest.
#' Such a mixture was more accurate on M1 than either model alone.
#'
#' Soft class probabilities: for case i and anchor j with residual r_ij, the
#' probability is proportional to `exp(-0.5 * (r_ij / class_bw)^2)`, so the
#' anchors nearest to the next value (in window scales) are the most probable.
#' The gate minimises the mean cross-entropy between the soft class
#' probabilities and the softmax of `intercept + coefficients %*% state`,
#' plus `gate_penalty / 2` times the sum of squared feature coefficients (and
#' a tiny penalty on the intercepts, which are otherwise only determined up to
#' a common constant), by [stats::optim()] (BFGS, analytic gradient).
#'
#' @param y A numeric vector or `ts` without missing values (an `msts` keeps
#'   all its seasonal periods), or a collection: a named list of them, or a
#'   data frame with columns `series`, `time` and `value` (see `columns`).
#' @param window Length of the window of past values that defines a state.
#'   `NULL` takes the default for the frequency (4 for yearly series, 3 for
#'   quarterly ones, half the period otherwise; 6 for a pooled yearly
#'   model); several values are candidates for the rolling-origin
#'   evaluation.
#' @param lambda Box-Cox parameter: `NULL` for none, a number in \[-1, 2\]
#'   (0 is the logarithm; positive series only), or `"auto"`: the logarithm
#'   for a positive series with more than four values a year whose Guerrero
#'   estimate is below 0.5, otherwise none (for a collection, per series).
#' @param seasonal Seasonal treatment. `"auto"` removes a seasonal component
#'   for every seasonal period at which the autocorrelation of the series
#'   (after a moving average of one period is taken out) is significant at the
#'   20% level, additively on the transformed scale (so multiplicatively on
#'   the original scale after a log). `"additive"` and `"multiplicative"`
#'   remove it without a test; `"none"` never. The component is estimated by
#'   [stats::stl()], periodic for series of fewer than four cycles and slowly
#'   changing otherwise; forecasts repeat its last cycle. Non-integer periods
#'   (52.18) are rounded.
#' @param relative_state If `TRUE`, a state's features are its anchor values
#'   minus the last window value, in window scales (the model follows the
#'   level); if `FALSE`, the anchor values themselves (the model can return to
#'   levels it has seen, which bounds the uncertainty of a stationary series).
#'   `NULL` chooses by the rolling-origin evaluation, except for a series
#'   with four or more values a year: it gets a relative-state model whose
#'   forecasts are mixed with those of an absolute-state model of the same
#'   series (its `partner`; half and half, or a share of 0.3 for the partner
#'   of a quarterly series), which was more accurate on M1's monthly series
#'   than either kind alone or than choosing one per series, and more
#'   accurate in scaled CRPS on its quarterly ones (in-sample for its
#'   benchmark rows).
#' @param anchor_probs Probabilities of the window quantiles used as extra
#'   anchors after the mean, median, minimum, maximum and trend.
#' @param k_neighbors Number of nearest training states whose residuals are
#'   drawn from. Defaults to about twice the square root of the number of
#'   cases, between 10 and 50 (and at most the number of cases).
#' @param state_bw Bandwidth of the neighbour weights (standardised units).
#'   `NULL` is 2 for a single quarterly series of fewer than 100 values (few
#'   training cases; chosen on M1) and 1 otherwise.
#' @param residual_bw Standard deviation of the jitter added to a drawn
#'   residual, in window scales. The default 0.3 gave the lowest scaled CRPS
#'   of 0.1, 0.3, 0.5 and 0.8 on a stratified subset of 150 M1 series.
#' @param error_scale Factor on the drawn residuals, in \[0, 1\]. Left
#'   unset, it is 1 unless the forecasts explode (see the automatic choices);
#'   a value given here is kept as it is.
#' @param class_smoothing Weight of the uniform distribution mixed into the
#'   training class probabilities when a residual is drawn.
#' @param resample_mode 0 systematic, 1 multinomial, 2 anchor-stratified
#'   resampling of the paths after every step, or 3 independent paths.
#'   Anchor-stratified resampling (the default) gives every anchor its share
#'   of the new paths, so each step's paths follow that step's mixture.
#'   Systematic resampling continues every path exactly once, but with one
#'   offset for the whole step, so all paths pick their anchors alike and
#'   their spread at a step can be far from the mixture's; multinomial
#'   resampling draws parents at random, so paths coalesce most. Under these
#'   three modes the paths of a long horizon share early ancestors: prefer
#'   the mixture's quantiles (`lower`, `upper`, `forecast_quantiles`) for one
#'   step, and the paths only for quantities over several steps. Under mode 3
#'   no path takes another's place: every path continues its own lineage,
#'   through an anchor drawn from its own class probabilities, so the paths
#'   are independent trajectories, fit for sums over the horizon and for the
#'   probability that a path crosses a threshold. (Every path carries the same
#'   total weight, so choosing among paths adds nothing but shared
#'   ancestors.)
#' @param rho_min,rho_max,rho_decay Adaptive persistence of the class
#'   probabilities along a path: the weight on the inherited probabilities is
#'   `rho_max` when a path's state does not move and falls towards `rho_min`
#'   as it moves by more than `rho_decay`.
#' @param class_bw Width (in window scales) of the rule that turns residuals
#'   into soft class probabilities.
#' @param gate_penalty Ridge penalty of the gate's feature coefficients.
#' @param spread Factor on the forecast distribution's spread around its
#'   median, applied on the model's scale (before the preparation is undone)
#'   to each step's quantiles, mixture and paths; 1 keeps the simulated
#'   spread. The residuals the neighbours supply are in-sample errors, so
#'   that spread tends to be too narrow. `NULL` is 1.3 for series with more
#'   than four values a year, 1.45 for yearly and 1.35 for quarterly series
#'   of fewer than 100 values (a pooled model of such series, judged by their
#'   median length: 1.2) and 1 otherwise: chosen on M1 (so the benchmark's M1
#'   rows are in-sample for them) as the factors that bring the 80% and 95%
#'   intervals' coverage within 3 points of nominal at a scaled CRPS below
#'   ets's and theta's (for quarterly series with `tail_spread`). Also a setting
#'   of [predict.quorvane()].
#' @param tail_spread Further widening of the tails, after `spread` and the
#'   mixture with any partner: at probability level p the distance from the
#'   median is multiplied by `1 + tail_spread * max(abs(qnorm(p)) - 1, 0)`,
#'   so the central 68% keeps its width and the 95% interval widens by a
#'   factor `1 + 0.96 * tail_spread`. `NULL` is 0.3 for quarterly series of
#'   fewer than 100 values and 0 otherwise (chosen on M1, in-sample for its
#'   benchmark rows); a pooled model leaves its own tails at 0, while its
#'   series' own models take theirs. Also a setting of [predict.quorvane()].
#' @param pool_weight For a collection: the pooled training set's share of
#'   each series' forecast distribution, in \[0, 1\]; the rest comes from the
#'   series' own model. 1 forecasts from the pooled training set alone. `NULL`
#'   is 0.2, chosen on M1 (in-sample for its benchmark rows). Also a setting
#'   of [predict.quorvane()].
#' @param model A fit from `quorvane()`: the new series `y` is prepared with
#'   the fit's choices and forecast with the fit's training set and gate,
#'   without re-estimating them.
#' @param columns For a data frame collection: the names of its series, time
#'   and value columns; several series columns (e.g. a store and an item)
#'   name each series by their values joined with `"/"`. `NULL` takes
#'   `series`, `time` and `value`, or a tsibble's keys, index and measured
#'   variable when it has one measured variable.
#' @return An object of class `"quorvane"`: a list with the series `x` (for a
#'   single series), `members` (one entry per series: the series, its
#'   preparation and the model's series, and any `partner`: in a pooled
#'   model the series' own fit, in a single one the absolute-state fit), the
#'   share of the partners' forecasts `partner_weight`, the chosen `window`,
#'   `lambda`,
#'   `relative_state`, `spread`, `tail_spread` and settings, the training matrices
#'   `train_states`, `train_residuals`, `train_class_probs` (N x K), `train_scales`, the gate
#'   `gate_coef` ((K + 1) x K), `state_center` and `state_scale`, one-step
#'   `fitted` values (the anchors weighted by the gate's probabilities,
#'   on the series' scale; `NA` for the first `window` values)
#'   with their `residuals`, and the `selection` table.
#' @seealso [predict.quorvane()], [score()], [tune()], [forecast_many()]
#' @export
#' @examples
#' fit <- quorvane(AirPassengers)
#' fit
#' pooled <- quorvane(list(a = Nile, b = LakeHuron), window = 6)
quorvane <- function(y, window = NULL, lambda = "auto",
                     seasonal = c("auto", "none", "additive",
                                  "multiplicative"),
                     relative_state = NULL, anchor_probs = numeric(0),
                     k_neighbors = NULL, state_bw = NULL, residual_bw = 0.3,
                     error_scale = 1, class_smoothing = 0.1,
                     resample_mode = 2L, rho_min = 0, rho_max = 0.8,
                     rho_decay = 1, class_bw = 1, gate_penalty = 1,
                     spread = NULL, tail_spread = NULL, pool_weight = NULL,
                     model = NULL,
                     columns = NULL) {
  seasonal <- match.arg(seasonal)
  if (!is.null(model)) {
    return(refit_series(model, y, deparse1(substitute(y))))
  }
  check_probs(anchor_probs)
  if (!is.null(relative_state)) check_flag(relative_state, "relative_state")
  check_positive(class_bw, "class_bw")
  if (!is.numeric(gate_penalty) || length(gate_penalty) != 1L ||
      !is.finite(gate_penalty) || gate_penalty < 0) {
    stop("gate_penalty must be a single finite number >= 0.", call. = FALSE)
  }
  if (!is.null(spread)) check_spread(spread)
  if (!is.null(tail_spread)) check_tail_spread(tail_spread)
  settings <- check_settings(list(
    k_neighbors = if (is.null(k_neighbors)) 1L else k_neighbors,
    state_bw = if (is.null(state_bw)) 1 else state_bw,
    residual_bw = residual_bw, error_scale = error_scale,
    class_smoothing = class_smoothing, resample_mode = resample_mode,
    rho_min = rho_min, rho_max = rho_max, rho_decay = rho_decay
  ))
  if (is.null(k_neighbors)) settings$k_neighbors <- NULL
  fixed <- list(anchor_probs = anchor_probs, class_bw = class_bw,
                gate_penalty = gate_penalty, settings = settings,
                seasonal = seasonal, damp = missing(error_scale),
                spread = spread, tail_spread = tail_spread)
  if (is_collection(y)) {
    return(fit_pooled(as_collection(y, columns), window, lambda,
                      relative_state, fixed, state_bw, pool_weight))
  }
  if (!is.null(pool_weight)) {
    stop("pool_weight applies only to a collection of series.", call. = FALSE)
  }
  x <- as_series(y)
  fit_single(x, deparse1(substitute(y)), seasonal_periods(y), window, lambda,
             relative_state, fixed, state_bw)
}

# The model of one series: its preparation and the settings left open
# (state_bw, spread, lambda, window, kind of state) chosen on the series
# itself. Unless the caller chose the kind of state, a series with four or
# more values a year gets a relative-state model mixed with an
# absolute-state partner (see absolute_partner_weight()): on M1's monthly
# series (spread factor 1.1), MASE and scaled CRPS were 1.06 and 1.68 with
# the kind chosen per series by the rolling-origin evaluation, 1.06 and 1.66
# with relative states only and 1.04 and 1.62 with the mixture. Yearly
# series keep the evaluation's choice, which lets a stationary one return to
# its levels.
fit_single <- function(x, name, periods, window, lambda, relative_state,
                       fixed, state_bw) {
  if (is.null(state_bw)) {
    fixed$settings$state_bw <- default_state_bw(x)
  }
  if (is.null(fixed$spread)) {
    fixed$spread <- default_spread(stats::frequency(x), length(x))
  }
  if (is.null(fixed$tail_spread)) {
    fixed$tail_spread <- default_tail_spread(stats::frequency(x), length(x))
  }
  if (identical(lambda, "auto")) lambda <- auto_lambda(x)
  member <- build_member(x, name, periods, lambda, fixed$seasonal)
  weight <- fixed$absolute_partner_weight
  if (is.null(weight)) weight <- absolute_partner_weight(stats::frequency(x))
  if (!is.null(relative_state) || weight == 0) {
    return(fit_chosen(member, window, relative_state, fixed))
  }
  # The partner's forecast is part of the mixture: its own tails stay.
  fit <- fit_chosen(member, window, TRUE, fixed)
  partner_fixed <- fixed
  partner_fixed$tail_spread <- 0
  fit$members[[1L]]$partner <- fit_chosen(member, window, FALSE,
                                          partner_fixed)
  fit$partner_weight <- weight
  fit
}

# The absolute-state partner's share of a single series' forecasts: 0.5 for
# series with more than four values a year, 0.3 for quarterly ones (on M1's
# quarterly series, MASE and scaled CRPS 1.59 and 2.55 without a partner,
# 1.60 and 2.53 with a share of 0.3, 1.61 and 2.54 with 0.5), none for
# yearly ones.
absolute_partner_weight <- function(frequency) {
  f <- round(frequency)
  if (f > 4) 0.5 else if (f == 4) 0.3 else 0
}

# A single series' model with the settings chosen on the series.
fit_chosen <- function(member, window, relative_state, fixed) {
  choices <- choose_settings(member, window, relative_state, fixed)
  fixed$settings$error_scale <- choices$error_scale
  fit <- fit_members(list(member), choices, fixed)
  fit$selection <- choices$table
  fit
}

# The factor on the forecast distribution's spread around its median: the
# neighbours' residuals are in-sample errors, so the simulated spread of a
# short series is too narrow out of sample. Chosen on M1, per series: 1.3
# for monthly series took the 80% and 95% coverage from 74.8 and 91.7% (at
# 1.1) to 80.1 and 93.7% at a scaled CRPS of 1.63 (1.62 at 1.1; theta
# 1.68); 1.45 for yearly ones from 78.0 and 90.4% (at 1.2) to 82.6 and
# 92.7% at 2.50 (2.46; ets 3.05); 1.35 for quarterly ones, with
# default_tail_spread(), from 72.2 and 88.1% (at 1.2 with their partner) to
# 77.9 and 93.4% at 2.557 (ets 2.567). Yearly and quarterly series of 100
# values or more keep their spread: a long stationary series' intervals are
# wide enough already.
default_spread <- function(frequency, n) {
  f <- round(frequency)
  if (f > 4) 1.3 else if (n >= 100L) 1 else if (f <= 1) 1.45 else 1.35
}

# The further widening of the tails (see tail_stretch()): a short quarterly
# series' one-step errors fall outside its 95% interval far more often than
# outside its 80% one, beyond what one factor on the spread mends at a
# scaled CRPS below ets's. Other series keep their tails.
default_tail_spread <- function(frequency, n) {
  if (round(frequency) == 4 && n < 100L) 0.3 else 0
}

# A short quarterly series has few training cases; wider neighbour weights
# lowered quarterly MASE and CRPS on M1 (1.65 to 1.59 and 2.63 to 2.55) but
# not yearly ones. A long series keeps narrow weights, which let a
# stationary one return to its levels.
default_state_bw <- function(x) {
  f <- round(stats::frequency(x))
  if (f > 1 && f <= 4 && length(x) < 100L) 2 else 1
}

# The smallest number of training cases a model is fitted to.
min_cases <- 3L

# A member of a model: one series, its preparation and the model's series.
build_member <- function(x, name, periods, lambda, seasonal) {
  lambda <- check_lambda(lambda, x)
  p <- prepare_series(x, lambda, seasonal, periods)
  list(name = name, x = x, periods = periods, seasonal = seasonal,
       prep = p$prep, z = p$z)
}

# Training cases of one model-scale series: the states (features not yet
# standardised), anchors, scales, residuals and soft class probabilities of
# every full window that has a next value.
training_cases <- function(z, window, anchor_probs, relative_state,
                           class_bw) {
  n_cases <- max(0L, length(z) - window)
  states <- window_states(window_matrix(z, window, seq_len(n_cases)),
                          anchor_probs, relative_state)
  target <- z[window + seq_len(n_cases)]
  residuals <- (target - states$anchors) / states$scale
  class_probs <- soft_class_probs(residuals, class_bw)
  list(features = states$features, anchors = states$anchors,
       scales = states$scale, residuals = cap_residuals(residuals),
       class_probs = class_probs)
}

# Residuals are capped at residual_cap window scales. A window of nearly
# equal values has a tiny scale, so the next value's residual can reach
# hundreds of scales; drawn for a neighbour with an ordinary scale, or fed
# back into a path's window, it would make the forecast explode.
residual_cap <- 6

cap_residuals <- function(r) {
  pmin(pmax(r, -residual_cap), residual_cap)
}

bind_cases <- function(cases) {
  out <- lapply(names(cases[[1L]]), function(field) {
    parts <- lapply(cases, `[[`, field)
    if (is.matrix(parts[[1L]])) do.call(rbind, parts) else unlist(parts)
  })
  stats::setNames(out, names(cases[[1L]]))
}

# Standardises the pooled states and fits the gate.
fit_training_set <- function(cases, gate_penalty) {
  center <- colMeans(cases$features)
  spread <- apply(cases$features, 2L, stats::sd)
  spread[!is.finite(spread) | spread < 1e-8] <- 1
  states <- standardise_states(cases$features, center, spread)
  gate <- fit_gate(states, cases$class_probs, gate_penalty)
  residuals <- cases$residuals
  class_probs <- cases$class_probs
  dimnames(states) <- dimnames(residuals) <- dimnames(class_probs) <- NULL
  list(train_states = states, train_residuals = residuals,
       train_class_probs = class_probs, train_scales = cases$scales,
       gate_coef = gate$coef, state_center = unname(center),
       state_scale = unname(spread), gate_converged = gate$converged)
}

standardise_states <- function(features, center, spread) {
  sweep(sweep(features, 2L, center, `-`), 2L, spread, `/`)
}

default_k_neighbors <- function(n_cases) {
  as.integer(min(n_cases, max(10L, min(50L, round(2 * sqrt(n_cases))))))
}

too_short_message <- function(n, window) {
  if (window > 2L) {
    sprintf(paste0("The series has %d values; a window of %d needs at least ",
                   "%d. Use a shorter window (at least 2) or a longer series."),
            n, window, window + min_cases)
  } else {
    sprintf("The series has %d values; the model needs at least %d.", n,
            2L + min_cases)
  }
}

# Fits one model to the members' pooled training cases.
fit_members <- function(members, choices, fixed) {
  window <- choices$window
  # The choice of settings may already have built a single series' training
  # set from all of its values.
  reused <- if (length(members) == 1L) choices$prepared
  cases <- if (is.null(reused)) lapply(members, function(m) {
    training_cases(m$z, window, fixed$anchor_probs, choices$relative_state,
                   fixed$class_bw)
  }) else list(reused$cases)
  n_cases <- sum(vapply(cases, function(cs) length(cs$scales), 0L))
  if (n_cases < min_cases) {
    stop(if (length(members) == 1L) too_short_message(length(members[[1L]]$x),
                                                     window) else
      sprintf(paste0("The collection gives %d training cases with a window ",
                     "of %d; at least %d are needed. Use a shorter window."),
              n_cases, window, min_cases), call. = FALSE)
  }
  training <- if (is.null(reused)) {
    fit_training_set(bind_cases(cases), fixed$gate_penalty)
  } else {
    reused$training
  }
  settings <- fixed$settings
  if (is.null(settings$k_neighbors)) {
    settings$k_neighbors <- default_k_neighbors(n_cases)
  }
  fit <- structure(c(
    list(window = window, anchor_probs = fixed$anchor_probs,
         relative_state = choices$relative_state, lambda = choices$lambda,
         seasonal = fixed$seasonal, spread = fixed$spread,
         tail_spread = fixed$tail_spread),
    settings[simulation_setting_names],
    list(class_bw = fixed$class_bw, gate_penalty = fixed$gate_penalty,
         damp = isTRUE(fixed$damp)),
    training
  ), class = "quorvane")
  for (i in seq_along(members)) {
    members[[i]] <- with_fitted(members[[i]], cases[[i]], fit)
  }
  names(members) <- vapply(members, `[[`, "", "name")
  fit$members <- members
  fit$pooled <- length(members) > 1L
  if (!fit$pooled) fit <- with_series_fields(fit)
  fit
}

# One-step fitted values of a member on the series' scale: the anchors
# weighted by the gate's probabilities, with the preparation undone.
with_fitted <- function(member, cases, fit) {
  fitted <- member$x
  fitted[] <- NA_real_
  n_cases <- length(cases$scales)
  if (n_cases) {
    states <- standardise_states(cases$features, fit$state_center,
                                 fit$state_scale)
    probs <- softmax_rows(cbind(1, states) %*% fit$gate_coef)
    idx <- fit$window + seq_len(n_cases)
    fitted[idx] <- undo_preparation(rowSums(probs * cases$anchors),
                                    member$prep, idx)
  }
  member$fitted <- fitted
  member$residuals <- member$x - fitted
  member
}

# A single series' fit also carries its series at the top level.
with_series_fields <- function(fit) {
  m <- fit$members[[1L]]
  fit$series <- m$name
  fit$x <- m$x
  fit$adjusted <- stats::ts(m$z - m$prep$offset, start = stats::start(m$x),
                            frequency = stats::frequency(m$x))
  fit$season <- m$prep$season
  fit$fitted <- m$fitted
  fit$residuals <- m$residuals
  fit
}

# A fit that forecasts series y with the training set and gate of `model`,
# y prepared with the model's choices.
refit_series <- function(model, y, name) {
  if (!inherits(model, "quorvane")) {
    stop("model must be a fit from quorvane().", call. = FALSE)
  }
  periods <- seasonal_periods(y)
  x <- as_series(y, "newdata")
  lambda <- member_lambda(model, x)
  member <- build_member(x, name, periods, lambda, model$seasonal)
  if (length(member$z) < model$window) {
    stop(sprintf(paste0("newdata has %d values, fewer than the model's ",
                        "window (%d)."), length(x), model$window),
         call. = FALSE)
  }
  cases <- training_cases(member$z, model$window, model$anchor_probs,
                          model$relative_state, model$class_bw)
  member <- with_fitted(member, cases, model)
  partner <- model$members[[1L]]$partner
  if (!is.null(model$own_args)) {
    member <- with_own_fit(member, model)
  } else if (!is.null(partner)) {
    member$partner <- refit_series(partner, y, name)
  }
  model$members <- stats::setNames(list(member), name)
  model$pooled <- FALSE
  model$selection <- NULL
  with_series_fields(model)
}

# The Box-Cox parameter for a new series: the model's own for a single
# series; for a pooled model, its rule applied to the series.
member_lambda <- function(model, x) {
  if (!isTRUE(model$pooled)) return(model$lambda)
  pooled_lambda(model$lambda, x)
}

pooled_lambda <- function(rule, x) {
  if (identical(rule, "auto")) auto_lambda(x) else rule
}

# A pooled model's spread factor: that of a single series, but 1.2 for a
# yearly or quarterly pool of short series, whose mixture of own and pooled
# runs is wider than either (M1's yearly series pooled, with the factor also
# on their own models: coverage 85.0 and 95.9% with 1.45, 80.8 and 93.6%
# with 1.2).
default_pooled_spread <- function(frequency, n) {
  if (round(frequency) <= 4 && n < 100L) 1.2 else default_spread(frequency, n)
}

# The settings of a pooled model's own models: the pool's, but in a yearly
# or quarterly pool its spread factor (`spread`, the pool's default when the
# caller gave none), and in a quarterly pool no further widening of the
# tails and no absolute-state partner: the pooled run already widens and
# varies their mixture. On M1's quarterly series pooled, MASE and scaled
# CRPS were 1.590 and 2.532 so, 1.606 and 2.554 with the single-series
# defaults; fitted one by one, the series gave 1.603 and 2.557.
pooled_own_fixed <- function(fixed, frequency, spread) {
  f <- round(frequency)
  if (f <= 4 && is.null(fixed$spread)) fixed$spread <- spread
  if (f == 4) {
    if (is.null(fixed$tail_spread)) fixed$tail_spread <- 0
    fixed$absolute_partner_weight <- 0
  }
  fixed
}

# The default window of a pooled model: that of a single series, but 6 for
# yearly series, whose pooled cases support a longer window (on M1's yearly
# series pooled, MASE and scaled CRPS 3.56 and 2.65 with a window of 4, 3.42
# and 2.58 with 6, 3.45 and 2.63 with 8).
default_pooled_window <- function(frequency) {
  if (round(frequency) <= 1) 6L else default_window(frequency)
}

# A pooled model of a collection of series. Unless pool_weight is 1, each
# member also gets a model of its own, and its forecasts mix the two.
fit_pooled <- function(collection, window, lambda, relative_state, fixed,
                       state_bw, pool_weight) {
  if (!is.null(lambda) && !identical(lambda, "auto")) check_lambda(lambda, 1)
  pool_weight <- if (is.null(pool_weight)) default_pool_weight else
    check_pool_weight(pool_weight)
  freq <- vapply(collection, stats::frequency, 0)
  spread <- fixed$spread
  if (is.null(spread)) {
    spread <- default_pooled_spread(max(freq),
                                    stats::median(lengths(collection)))
  }
  own_args <- list(window = window, lambda = lambda,
                   relative_state = relative_state,
                   fixed = pooled_own_fixed(fixed, max(freq), spread),
                   state_bw = state_bw)
  fixed$spread <- spread
  if (is.null(window)) window <- default_pooled_window(max(freq))
  window <- check_count(window, "window", 2L)
  if (is.null(relative_state)) relative_state <- TRUE
  members <- lapply(names(collection), function(nm) {
    x <- collection[[nm]]
    build_member(x, nm, seasonal_periods(x), pooled_lambda(lambda, x),
                 fixed$seasonal)
  })
  fit <- fit_members(members, list(window = window,
                                   relative_state = relative_state,
                                   lambda = lambda), fixed)
  fit$pool_weight <- pool_weight
  fit$partner_weight <- 1 - pool_weight
  fit$own_args <- own_args
  if (pool_weight < 1) fit$members <- with_own_fits(fit)
  fit
}

# The pooled training set's share of a pooled model's forecasts; the rest is
# the series' own model's. Chosen on M1's period groups, each pooled, with
# the spread factors of the time (1.1 monthly, 1.2 yearly): the own models
# alone gave MASE 1.53 and scaled CRPS 1.96 over all 1,001 series, the
# pooled training set alone 1.64 and 2.04, shares of 0.2 and 0.3 both about
# 1.52 and 1.93; 0.2 kept the monthly MASE at the own models' (1.04), which
# 0.3 exceeded by 0.001.
default_pool_weight <- 0.2

# The members of a pooled model, each with a model of its own. The fits run
# on the workers of the caller's future plan when future.apply is installed,
# in chunks spread and threaded as forecast_many() spreads its series; they
# are deterministic, so the plan does not change them.
with_own_fits <- function(model) {
  own <- model[c("pool_weight", "own_args")]
  if (!requireNamespace("future.apply", quietly = TRUE)) {
    return(lapply(model$members, own_fit_task, own = own))
  }
  n <- length(model$members)
  future.apply::future_lapply(
    model$members, own_fit_task, own = own, threads = worker_threads(),
    future.chunk.size = interleaved(default_chunk_size(n), n),
    future.packages = "quorvane")
}

own_fit_task <- function(member, own, threads = NULL) {
  with_threads(threads, with_default_rng(with_own_fit(member, own)))
}

# A pooled member with the model of its own series, fitted as quorvane()
# fits a single series with the settings the pool was given. A series too
# short for a model of its own is forecast from the pooled training set only.
with_own_fit <- function(member, model) {
  if (is.null(model$own_args) || model$pool_weight == 1) return(member)
  args <- model$own_args
  shortest <- if (is.null(args$window)) 2L else min(args$window)
  if (length(member$x) < shortest + min_cases) return(member)
  member$partner <- fit_single(member$x, member$name, member$periods,
                               args$window, args$lambda, args$relative_state,
                               args$fixed, args$state_bw)
  member
}

# Soft class probabilities: Gaussian closeness of the next value to each
# anchor, in window scales, normalised per case.
soft_class_probs <- function(residuals, class_bw) {
  softmax_rows(-0.5 * (residuals / class_bw)^2)
}

# Row-wise softmax. Subtracting each row's largest score keeps its term at 1,
# so no row underflows to all zeros.
softmax_rows <- function(scores) {
  scores <- scores - row_max(scores)
  e <- exp(scores)
  e / rowSums(e)
}

# Largest value of each row (vectorised: the gate's objective needs it at
# every evaluation).
row_max <- function(m) {
  m[cbind(seq_len(nrow(m)), max.col(m, ties.method = "first"))]
}

# Ridge-penalised multinomial logistic regression on soft targets.
fit_gate <- function(states, targets, penalty) {
  k <- ncol(targets)
  design <- cbind(1, states)
  n <- nrow(design)
  weights <- c(1e-6, rep(penalty, ncol(states)))
  # optim() asks for the gradient at the point whose objective it has just
  # computed: keep that point's shifted scores and their exponentials.
  last <- list(b = NULL)
  scores_at <- function(b) {
    if (!identical(b, last$b)) {
      scores <- design %*% matrix(b, ncol(design), k)
      scores <- scores - row_max(scores)
      e <- exp(scores)
      last <<- list(b = b, scores = scores, e = e, total = rowSums(e))
    }
    last
  }
  objective <- function(b) {
    coef <- matrix(b, ncol(design), k)
    at <- scores_at(b)
    log_q <- at$scores - log(at$total)
    -sum(targets * log_q) / n + 0.5 * sum(weights * coef^2)
  }
  gradient <- function(b) {
    coef <- matrix(b, ncol(design), k)
    at <- scores_at(b)
    q <- at$e / at$total
    as.vector(crossprod(design, q - targets) / n + weights * coef)
  }
  opt <- stats::optim(numeric(ncol(design) * k), objective, gradient,
                      method = "BFGS",
                      control = list(maxit = 1000L, reltol = 1e-10))
  list(coef = matrix(opt$par, ncol(design), k), converged = opt$convergence == 0)
}
