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
#' finds a season (`seasonal`), and a change of origin and unit (the series'
#' median and mean absolute change), so that forecasts of `c * y + d` are
#' `c` times those of `y` plus `d` (for `d`, without a Box-Cox
#' transformation or lower bound, which a shift changes) and an offset that
#' floors the scale of a flat window at a quarter of the series' mean
#' absolute change, so that windows without spread never produce giant
#' residuals or a zero-width forecast.
#'
#' A series gets several candidate models, which differ in what is left open:
#' with `lambda = "auto"`, the series as it is and, when it is positive, its
#' logarithm; with `relative_state = NULL`, relative and absolute states;
#' and for a yearly or quarterly series (seasonally adjusted), unless unit-root
#' and stationarity tests (augmented Dickey-Fuller and KPSS) find it
#' stationary, also a model of its changes from one value to the next, whose
#' paths are summed from the last value (it follows a trend that windows of
#' the values cannot). Each candidate forecasts the last values of the
#' series from rolling origins, seeing only the training cases before each
#' origin and the series seasonally adjusted as if it ended there, and the
#' fit mixes the
#' candidates half in the shares whose mixture scores the lowest CRPS on
#' those forecasts and half in equal shares over the candidates that score
#' within `even_share_ratio` times the best one, since a dozen origins tell
#' candidates apart only roughly (`candidates` holds the table). The same
#' forecasts calibrate the mixture: for a series with a seasonal period,
#' each step's two sides are first scaled to one width (the simulator's
#' upper side can run away);
#' then each step's distribution is moved around its median by a map, fitted to
#' the errors and shrunk toward no change (for a yearly series, a slight
#' widening) when there are few origins, that
#' can narrow or widen it, change how it grows with the horizon, shorten or
#' lengthen its tails and skew it; beyond twice the distance of its 10% and
#' 90% quantiles, a calibrated step's tails grow only logarithmically
#' (see R/calibrate.R). A fixed internal seed
#' makes these choices reproducible without touching the caller's random
#' stream. The window defaults to a value by the series' period class, or
#' about a tenth of the series' length for a series that looks stationary
#' (`series_window()` in R/defaults.R, where every default that depends on
#' the series is defined); several windows given are chosen among by a
#' rolling-origin evaluation (`selection`).
#'
#' A collection (a named list of series, or a data frame with columns naming
#' the series, the time and the value) gives one pooled model: each series is
#' prepared on its own (transformation and seasonal adjustment), and the
#' training cases of all series form one training set, whose states and
#' residuals are comparable because both are relative to each window's scale.
#' [predict.quorvane()] then forecasts any series of the collection from its
#' own last window, or a new series given as `newdata`. Each series long
#' enough also gets candidate models of its own, and its forecasts mix the
#' pooled training set's with theirs in shares chosen, on the series' own
#' last values, as a single series' are (unless `pool_weight` fixes the
#' pooled share), calibrated as a single series' are.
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
#' @param y A numeric vector or `ts` (an `msts` keeps all its seasonal
#'   periods), or a collection: a named list of them, or a data frame with
#'   columns `series`, `time` and `value` (see `columns`). Missing values
#'   (`NA`) at the ends of a series are dropped; those inside it are
#'   interpolated, with a message: linearly, or for a seasonal series of
#'   more than two periods, along its seasonal pattern (an STL
#'   decomposition). The fit keeps the series as interpolated (`x`). When
#'   more than a fifth of its values are missing, or a gap is longer than
#'   one seasonal period (and than four values), only the longest stretch
#'   without missing values is used instead, also with a message. Infinite
#'   values are an error.
#' @param window Length of the window of past values that defines a state.
#'   `NULL` takes the default of the series' period class, longer for a
#'   series that looks stationary (`series_window()`; for a collection
#'   `default_pooled_window()` of its
#'   highest frequency; R/defaults.R); several values are candidates for the
#'   rolling-origin evaluation.
#' @param lambda Box-Cox parameter: `NULL` for none, a number in \[-1, 2\]
#'   (0 is the logarithm; positive series only), or `"auto"`: candidates
#'   without a transformation and, for a positive series, with the logarithm
#'   (see above). For the pooled training set of a collection, `"auto"` takes
#'   the logarithm of a positive series where its period class and Guerrero
#'   estimate call for it (`auto_lambda()` in R/defaults.R).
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
#'   `NULL` makes candidates of both kinds (and of the series' changes; see
#'   above).
#' @param anchor_probs Probabilities of the window quantiles used as extra
#'   anchors after the mean, median, minimum, maximum and trend.
#' @param k_neighbors Number of nearest training states whose residuals are
#'   drawn from. `NULL` grows with the square root of the number of
#'   training cases (`default_k_neighbors()` in R/defaults.R).
#' @param state_bw Bandwidth of the neighbour weights (standardised units).
#'   `NULL` is wider for a short quarterly series, which has few training
#'   cases, than otherwise (`default_state_bw()` in R/defaults.R).
#' @param residual_bw Standard deviation of the jitter added to a drawn
#'   residual, in window scales. The default gave the lowest scaled CRPS
#'   of 0.1, 0.3, 0.5 and 0.8 on a stratified subset of 150 M1 series.
#' @param error_scale Factor on the drawn residuals, in \[0, 1\]. Left
#'   unset, it is 1 unless a forecast run explodes (see [predict.quorvane()]);
#'   a value given here is kept as it is.
#' @param class_smoothing Weight of the uniform distribution mixed into the
#'   training class probabilities when a residual is drawn.
#' @param resample_mode How the paths continue after every step: 3 (the
#'   default) independent paths, 0 systematic, 1 multinomial or 2
#'   anchor-stratified resampling. Under mode 3 no path takes another's
#'   place: every path continues its own lineage, through an anchor drawn
#'   from its own class probabilities, so the paths are independent draws,
#'   fit for sums over the horizon and for the probability that a path
#'   crosses a threshold (every path carries the same total weight, so
#'   choosing among paths adds nothing but shared ancestors).
#'   Anchor-stratified resampling gives every anchor its share of the new
#'   paths; systematic resampling continues every path exactly once, but
#'   with one offset for the whole step, so all paths pick their anchors
#'   alike; multinomial resampling draws parents at random. Under these three
#'   modes the paths of a long horizon share early ancestors.
#' @param rho_min,rho_max,rho_decay Adaptive persistence of the class
#'   probabilities along a path: the weight on the inherited probabilities is
#'   `rho_max` when a path's state does not move and falls towards `rho_min`
#'   as it moves by more than `rho_decay`.
#' @param class_bw Width (in window scales) of the rule that turns residuals
#'   into soft class probabilities.
#' @param gate_penalty Ridge penalty of the gate's feature coefficients.
#' @param calibrate `TRUE` calibrates the forecast distribution on the
#'   series' rolling-origin errors and mixes the candidate models in the
#'   shares those forecasts favour; `FALSE` mixes them equally and keeps the
#'   simulated spread and tails (faster).
#' @param spread Further factor on each step's spread around its median,
#'   after the calibration, on the series' scale; `NULL` is none. Also a
#'   setting of [predict.quorvane()].
#' @param tail_spread Further widening of the tails after `spread`: at
#'   probability level p the distance from the median is multiplied by
#'   `1 + tail_spread * max(abs(qnorm(p)) - 1, 0)`, so the central 68% keeps
#'   its width. `NULL` is none. Also a setting of [predict.quorvane()].
#' @param pool_weight For a collection: the pooled training set's share of
#'   each series' forecast distribution, in \[0, 1\]; the rest comes from the
#'   series' own candidate models. 1 forecasts from the pooled training set
#'   alone. `NULL` lets each series' rolling-origin forecasts choose it. Also
#'   a setting of [predict.quorvane()].
#' @param lower Lower bound of every forecast value, interval and path:
#'   `"auto"` is 0 for a series without negative values (counts, sales and
#'   prices stay non-negative; values below are set to 0, so a count series
#'   can have a probability of exactly 0) and none otherwise; a number sets
#'   it; `NULL` or `-Inf` is none.
#' @param model A fit from `quorvane()`: the new series `y` is prepared with
#'   the fit's choices and forecast with the fit's training set and gate,
#'   without re-estimating them.
#' @param columns For a data frame collection: the names of its series, time
#'   and value columns; several series columns (e.g. a store and an item)
#'   name each series by their values joined with `"/"`. `NULL` takes
#'   `series`, `time` and `value`, or a tsibble's keys, index and measured
#'   variable when it has one measured variable.
#' @return An object of class `"quorvane"`, the candidate model with the
#'   largest share: a list with the series `x` (for a single series),
#'   `members` (one entry per series: the series, its preparation and the
#'   model's series, the other candidates with a share as `partners`, the
#'   `shares` (its own first) and the `calibration`), the table of
#'   `candidates` with their shares, the chosen `window`, `lambda`,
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
                     resample_mode = 3L, rho_min = 0, rho_max = 0.8,
                     rho_decay = 1, class_bw = 1, gate_penalty = 1,
                     calibrate = TRUE, spread = NULL, tail_spread = NULL,
                     pool_weight = NULL, lower = "auto", model = NULL,
                     columns = NULL) {
  seasonal <- match.arg(seasonal)
  if (!is.null(model)) {
    return(refit_series(model, y, deparse1(substitute(y))))
  }
  fixed <- fixed_settings(
    anchor_probs = anchor_probs, relative_state = relative_state,
    class_bw = class_bw, gate_penalty = gate_penalty, calibrate = calibrate,
    spread = spread, tail_spread = tail_spread, lower = lower,
    seasonal = seasonal, damp = missing(error_scale),
    k_neighbors = k_neighbors, state_bw = state_bw, residual_bw = residual_bw,
    error_scale = error_scale, class_smoothing = class_smoothing,
    resample_mode = resample_mode, rho_min = rho_min, rho_max = rho_max,
    rho_decay = rho_decay)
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

# The model of one series: several candidate models of it (the kinds of
# state and transformations left open), mixed in shares half chosen on
# forecasts of the series' last values from rolling origins and half even
# (evidence_weight, even_shares()), with the mixture's calibration (see
# R/calibrate.R).
# The candidate with the largest share is the fit; the others are its
# member's partners.
fit_single <- function(x, name, periods, window, lambda, relative_state,
                       fixed, state_bw) {
  candidates <- candidate_fits(x, name, periods, window, lambda,
                               relative_state,
                               series_state_bw(fixed, state_bw, x))
  if (!isTRUE(fixed$calibrate)) {
    return(assembled_fit(candidates, rep(1, length(candidates)) /
                           length(candidates), NULL))
  }
  chosen <- with_seed(1L, evidence_choice(candidates))
  assembled_fit(candidates, chosen$shares, chosen$calibration,
                chosen$scores)
}

# Candidate models of one series: for each transformation (with lambda =
# "auto", none and, for a positive series, the logarithm) each kind of state
# (relative and absolute when relative_state is NULL) and, where its period
# class allows it (see "changes" in R/defaults.R) and the series does not
# show it is stationary, a model of its (seasonally adjusted) changes from
# one value to the next (absolute states), which follows a trend the
# windows of its values cannot. A stationary series' model of
# changes would widen its intervals without bound; on 200 M1 series and the
# 280 validation series the rule changed one quarterly series' forecast.
# Such a series' default window is also longer (series_window()).
candidate_fits <- function(x, name, periods, window, lambda, relative_state,
                           fixed) {
  lambdas <- if (identical(lambda, "auto")) {
    if (all(x > 0)) list(NULL, 0) else list(NULL)
  } else list(lambda)
  kinds <- if (is.null(relative_state)) c(TRUE, FALSE) else relative_state
  fits <- list()
  add <- function(member, window, kind) {
    fit <- tryCatch(fit_chosen(member, window, kind, fixed),
                    error = function(e) if (length(fits)) NULL else stop(e))
    if (!is.null(fit)) fits[[length(fits) + 1L]] <<- fit
  }
  for (lam in lambdas) {
    member <- build_member(x, name, periods, lam, fixed$seasonal,
                           fixed$lower)
    stationary <- looks_stationary(member$z)
    member_window <- if (is.null(window)) {
      series_window(member$x, length(member$z), stationary)
    } else window
    for (kind in kinds) add(member, member_window, kind)
    if (is.null(relative_state) && has_changes_candidate(stats::frequency(x)) &&
        !stationary) {
      add(build_member(x, name, periods, lam, fixed$seasonal, fixed$lower,
                       difference = TRUE), window, FALSE)
    }
  }
  fits
}

# Shares of the candidates and the calibration of their mixture, from
# their forecasts of the series' last values (the first candidate's share
# fixed at `first` when given), evidence_weight of them chosen on those
# forecasts. Without enough of them, the candidates share equally and the
# mixture keeps its own spread.
evidence_choice <- function(candidates, first = NULL) {
  n_c <- length(candidates)
  h <- calibration_horizon(candidates[[1L]]$members[[1L]]$x)
  frequency <- stats::frequency(candidates[[1L]]$members[[1L]]$x)
  side_ratio <- side_ratio_limit(frequency)
  evidence <- origin_evidence(candidates, h)
  if (is.null(evidence) || length(evidence$actual) < 4L) {
    return(list(shares = equal_shares(n_c, first),
                calibration = list(params = no_calibration, n_errors = 0L,
                                   balance = side_ratio),
                scores = rep(NA_real_, n_c)))
  }
  shares <- evidence_shares(evidence, first, evidence_weight)
  q <- mixture_evidence_quantiles(evidence, shares,
                                  c(0.5, 0.1, 0.9, calibration_probs))
  scores <- vapply(evidence$quantiles, function(q) {
    mean(abs(q - evidence$actual))
  }, 0)
  errors <- errors_of_quantiles(evidence, q)
  if (is.finite(side_ratio)) errors <- balanced_errors(errors, side_ratio)
  list(shares = shares,
       calibration = c(fit_calibration(errors, calibration_prior(frequency)),
                       balance = side_ratio),
       scores = scores)
}

# The fit of the candidate with the largest share, its member carrying the
# other candidates with a share as partners, the shares and the
# calibration.
assembled_fit <- function(candidates, shares, calibration, scores = NULL) {
  main <- which.max(shares)
  others <- setdiff(which(shares > 0), main)
  fit <- candidates[[main]]
  member <- fit$members[[1L]]
  member$partners <- candidates[others]
  member$shares <- unname(shares[c(main, others)])
  member$calibration <- calibration
  fit$members[[1L]] <- member
  fit$candidates <- data.frame(
    lambda = vapply(candidates, function(f) lambda_label(f$lambda), ""),
    relative_state = vapply(candidates, `[[`, NA, "relative_state"),
    changes = vapply(candidates, function(f) {
      is_differenced(f$members[[1L]]$prep)
    }, NA),
    window = vapply(candidates, `[[`, 0L, "window"),
    origin_score = if (is.null(scores)) NA_real_ else scores,
    share = unname(shares))
  fit
}

# A single series' model with the settings chosen on the series.
fit_chosen <- function(member, window, relative_state, fixed) {
  if (length(window) <= 1L && !is.null(relative_state)) {
    if (is.null(window)) window <- series_window(member$x, length(member$z))
    return(fit_members(list(member), list(
      window = check_windows(window), relative_state = relative_state,
      lambda = member$prep$lambda), fixed))
  }
  choices <- choose_settings(member, window, relative_state, fixed)
  fixed$settings$error_scale <- choices$error_scale
  fit <- fit_members(list(member), choices, fixed)
  fit$selection <- choices$table
  fit
}

# The smallest number of training cases a model is fitted to.
min_cases <- 3L

# A member of a model: one series, its preparation and the model's series.
build_member <- function(x, name, periods, lambda, seasonal, lower,
                         difference = FALSE) {
  lambda <- check_lambda(lambda, x)
  p <- prepare_series(x, lambda, seasonal, periods, difference)
  list(name = name, x = x, periods = periods, seasonal = seasonal,
       prep = p$prep, z = p$z, lower = series_lower(lower, x))
}

# The lower bound of a series' forecasts: "auto" is 0 for a series without
# negative values (counts, sales, prices stay non-negative) and none
# otherwise.
series_lower <- function(lower, x) {
  if (identical(lower, "auto")) {
    if (all(x >= 0)) 0 else -Inf
  } else if (is.null(lower)) -Inf else lower
}

# The lower bound a member's forecasts keep (none for a fit made before
# bounds existed).
member_lower <- function(object, member) {
  if (is.null(member$lower)) -Inf else member$lower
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
         tail_spread = fixed$tail_spread, lower = fixed$lower),
    settings[simulation_setting_names],
    list(class_bw = fixed$class_bw, gate_penalty = fixed$gate_penalty,
         damp = isTRUE(fixed$damp), calibrate = isTRUE(fixed$calibrate)),
    training
  ), class = "quorvane")
  # Each member's training cases, as rows of the training set in time order.
  counts <- vapply(cases, function(cs) length(cs$scales), 0L)
  first <- cumsum(c(0L, counts[-length(counts)]))
  for (i in seq_along(members)) {
    members[[i]] <- with_fitted(members[[i]], cases[[i]], fit)
    members[[i]]$rows <- first[i] + seq_len(counts[i])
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
    idx <- fit$window + seq_len(n_cases) + series_lag(member)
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
  adjusted <- if (is_differenced(m$prep)) m$prep$levels else
    without_unit(m$z, m$prep)
  fit$adjusted <- stats::ts(adjusted, start = stats::start(m$x),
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
  member <- build_member(x, name, periods, lambda, model$seasonal,
                         if (is.null(model$lower)) "auto" else model$lower,
                         is_differenced(model$members[[1L]]$prep))
  if (length(member$z) < model$window) {
    stop(sprintf(paste0("newdata has %d values, fewer than the model's ",
                        "window (%d)."), length(x), model$window),
         call. = FALSE)
  }
  cases <- training_cases(member$z, model$window, model$anchor_probs,
                          model$relative_state, model$class_bw)
  member <- with_fitted(member, cases, model)
  # The series' cases are not in the model's training set.
  member$rows <- integer(0)
  if (isTRUE(model$pooled)) {
    member <- with_pooled_shares(with_own_fit(member, model), model,
                                 isTRUE(model$calibrate))
  } else {
    old <- model$members[[1L]]
    # The series as read, so that its missing values are treated once.
    read <- structure(x, msts = attr(y, "msts"))
    member$partners <- lapply(old$partners, refit_series, y = read,
                              name = name)
    member$shares <- old$shares
    member$calibration <- old$calibration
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

# A pooled model of a collection of series. Unless pool_weight is 1, each
# member also gets candidate models of its own, and its forecasts mix the
# pooled training set's with theirs in shares chosen, on the series' last
# values, as a single series' are (a pool_weight given fixes the pooled
# share).
fit_pooled <- function(collection, window, lambda, relative_state, fixed,
                       state_bw, pool_weight) {
  if (!is.null(lambda) && !identical(lambda, "auto")) check_lambda(lambda, 1)
  if (!is.null(pool_weight)) pool_weight <- check_pool_weight(pool_weight)
  freq <- vapply(collection, stats::frequency, 0)
  own_args <- list(window = window, lambda = lambda,
                   relative_state = relative_state, fixed = fixed,
                   state_bw = state_bw)
  if (is.null(window)) window <- default_pooled_window(max(freq))
  window <- check_count(window, "window", 2L)
  if (is.null(relative_state)) relative_state <- pooled_relative_state
  members <- lapply(names(collection), function(nm) {
    x <- collection[[nm]]
    build_member(x, nm, seasonal_periods(x), pooled_lambda(lambda, x),
                 fixed$seasonal, fixed$lower)
  })
  fit <- fit_members(members, list(window = window,
                                   relative_state = relative_state,
                                   lambda = lambda), fixed)
  fit$pool_weight <- pool_weight
  fit$own_args <- own_args
  if (!identical(pool_weight, 1)) fit$members <- with_own_fits(fit)
  fit$members <- lapply(fit$members, with_pooled_shares, fit = fit,
                        calibrate = isTRUE(fixed$calibrate))
  fit
}

# A pooled member with the shares of the pooled training set and of its own
# candidate models, and the calibration of their mixture.
with_pooled_shares <- function(member, fit, calibrate) {
  own <- member$partners
  pooled <- if (length(member$z) >= fit$window) list(pooled_view(fit, member))
  candidates <- c(pooled, own)
  first <- if (length(pooled) && !is.null(fit$pool_weight)) fit$pool_weight
  chosen <- if (calibrate && length(candidates)) {
    with_seed(1L, evidence_choice(candidates, first))
  } else {
    list(shares = equal_shares(length(candidates), first))
  }
  shares <- chosen$shares
  if (!length(pooled)) shares <- c(0, shares)
  keep <- which(shares[-1L] > 0)
  member$partners <- own[keep]
  member$shares <- unname(shares[c(1L, 1L + keep)])
  member$calibration <- chosen$calibration
  member
}

# A pooled model seen as a model of one of its series alone.
pooled_view <- function(fit, member) {
  member$partners <- NULL
  member$shares <- NULL
  fit$members <- list(member)
  fit
}

# Equal shares of n candidates, the first fixed at `first` when given.
equal_shares <- function(n, first = NULL) {
  if (is.null(first) || n == 1L) return(rep(1 / n, n))
  c(first, rep((1 - first) / (n - 1L), n - 1L))
}

# The members of a pooled model, each with candidate models of its own. The
# fits run on the workers of the caller's future plan when future is
# installed, in chunks spread and threaded as forecast_many() spreads its
# series, a chunk whose worker is lost sent again up to
# getOption("quorvane.retries") times; they are deterministic, so neither
# the plan nor a retry changes them.
with_own_fits <- function(model) {
  own <- model["own_args"]
  members <- model$members
  if (!requireNamespace("future", quietly = TRUE)) {
    return(lapply(members, own_fit_task, own = own))
  }
  groups <- interleaved_chunks(length(members),
                               default_chunk_size(length(members)))
  fits <- run_chunks(
    lapply(groups, function(g) list(members = members[g])), "own_fit_chunk",
    list(own = own, threads = worker_threads()),
    retries = check_count(getOption("quorvane.retries"),
                          "options(quorvane.retries)", 0L),
    done = function(i, value) value,
    lost = function(i, reason) {
      stop(paste("The series' own models could not be fitted:", reason),
           call. = FALSE)
    })
  members[unlist(groups)] <- unlist(fits, recursive = FALSE)
  members
}

own_fit_chunk <- function(members, own, threads) {
  lapply(members, own_fit_task, own = own, threads = threads)
}

own_fit_task <- function(member, own, threads = NULL) {
  with_threads(threads, with_default_rng(with_own_fit(member, own)))
}

# A pooled member with the candidate models of its own series, fitted as
# quorvane() fits a single series with the settings the pool was given. A
# series too short for a model of its own is forecast from the pooled
# training set only.
with_own_fit <- function(member, model) {
  args <- model$own_args
  if (is.null(args)) return(member)
  shortest <- if (is.null(args$window)) 2L else min(args$window)
  if (length(member$x) < shortest + min_cases) return(member)
  member$partners <- candidate_fits(
    member$x, member$name, member$periods, args$window, args$lambda,
    args$relative_state, series_state_bw(args$fixed, args$state_bw, member$x))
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
