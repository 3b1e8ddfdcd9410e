#' Fit the neighbour path-simulation model to a series
#'
#' Builds the training set of the path simulator from a series: every window
#' of `window` consecutive values, together with the value that follows it,
#' is one training case. For each case the fit stores its state (anchor values
#' turned into features and standardised), its residual relative to each
#' anchor in units of the window's robust scale, and soft class probabilities
#' that say how close the next value came to each anchor. A softmax gate,
#' fitted by ridge-penalised multinomial logistic regression on those soft
#' probabilities, maps a state to anchor probabilities.
#'
#' Soft class probabilities: for case i and anchor j with residual r_ij, the
#' probability is proportional to `exp(-0.5 * (r_ij / class_bw)^2)`, so the
#' anchors nearest to the next value (in window scales) are the most probable.
#'
#' The gate minimises the mean cross-entropy between the soft class
#' probabilities and the softmax of `intercept + coefficients %*% state`,
#' plus `gate_penalty / 2` times the sum of squared feature coefficients (and
#' a tiny penalty on the intercepts, which are otherwise only determined up to
#' a common constant). It is solved with [stats::optim()] (BFGS, analytic
#' gradient): the problem is small and smooth, soft targets need no special
#' handling, and the penalty treats all classes alike without a reference
#' class.
#'
#' @param y A numeric vector or `ts` without missing values.
#' @param window Length of the window of past values that defines a state.
#'   Defaults to the series' frequency (at least 4) for seasonal series and
#'   to 6 otherwise, and never to more than half the series.
#' @param anchor_probs Probabilities of the window quantiles used as extra
#'   anchors after the mean, median, minimum, maximum and trend.
#' @param relative_state If `TRUE`, a state's features are its anchor values
#'   minus the last window value, in window scales; otherwise the anchor values
#'   themselves.
#' @param k_neighbors Number of nearest training states whose residuals are
#'   drawn from. Defaults to about twice the square root of the number of
#'   cases, between 10 and 50 (and at most the number of cases).
#' @param state_bw Bandwidth of the neighbour weights (standardised units).
#' @param residual_bw Standard deviation of the jitter added to a drawn
#'   residual, in window scales.
#' @param error_scale Factor on the drawn residuals, in \[0, 1\].
#' @param class_smoothing Weight of the uniform distribution mixed into the
#'   training class probabilities when a residual is drawn.
#' @param resample_mode 0 systematic, 1 multinomial, 2 anchor-stratified
#'   resampling of the paths after every step. Multinomial resampling keeps
#'   the paths more diverse, which gave better-calibrated long horizons in
#'   the package's hold-out study.
#' @param rho_min,rho_max,rho_decay Adaptive persistence of the class
#'   probabilities along a path: the weight on the inherited probabilities is
#'   `rho_max` when a path's state does not move and falls towards `rho_min`
#'   as it moves by more than `rho_decay`.
#' @param class_bw Width (in window scales) of the rule that turns residuals
#'   into soft class probabilities.
#' @param gate_penalty Ridge penalty of the gate's feature coefficients.
#' @param seasonal Seasonal adjustment before the model is fitted: a fixed
#'   seasonal pattern is estimated by [stats::stl()] (periodic) and removed,
#'   the model is fitted to the adjusted series, and forecasts put the pattern
#'   back. `"multiplicative"` estimates it on the log scale and divides by it
#'   (positive series only); `"additive"` subtracts it. `"auto"` chooses
#'   `"multiplicative"` for positive series and `"additive"` otherwise, when
#'   the series has a frequency above 1 and more than two full cycles;
#'   otherwise `"none"`.
#' @return An object of class `"quorvane"`: a list with the series `x`, the
#'   series the model sees (`adjusted`), the seasonal pattern (`season`), the
#'   settings, the training matrices `train_states`, `train_residuals`,
#'   `train_class_probs` (N x K), `train_scales`, the gate `gate_coef`
#'   ((K + 1) x K), `state_center` and `state_scale`, and one-step `fitted`
#'   values (the anchors weighted by the gate's probabilities; `NA` for the
#'   first `window` values) with their `residuals`.
#' @seealso [predict.quorvane()], [score()], [tune()]
#' @export
#' @examples
#' fit <- quorvane(AirPassengers)
#' fit
quorvane <- function(y, window = NULL, anchor_probs = numeric(0),
                     relative_state = TRUE, k_neighbors = NULL, state_bw = 1,
                     residual_bw = 0.1, error_scale = 1, class_smoothing = 0.1,
                     resample_mode = 1L, rho_min = 0, rho_max = 0.8,
                     rho_decay = 1, class_bw = 1, gate_penalty = 1,
                     seasonal = c("auto", "none", "additive",
                                  "multiplicative")) {
  series <- deparse1(substitute(y))
  x <- as_series(y)
  seasonal <- match.arg(seasonal)
  season <- seasonal_pattern(x, seasonal)
  yv <- as.numeric(deseasonalise(x, season))
  if (is.null(window)) window <- default_window(x)
  window <- check_count(window, "window", 2L)
  n_cases <- length(yv) - window
  if (n_cases < 5L) {
    stop(sprintf(paste0("The series has %d values; a window of %d needs at ",
                        "least %d (five training cases). Use a shorter window ",
                        "or a longer series."),
                 length(yv), window, window + 5L), call. = FALSE)
  }
  check_probs(anchor_probs)
  if (!isTRUE(relative_state) && !isFALSE(relative_state)) {
    stop("relative_state must be TRUE or FALSE.", call. = FALSE)
  }
  if (is.null(k_neighbors)) {
    k_neighbors <- min(n_cases, max(10L, min(50L, round(2 * sqrt(n_cases)))))
  }
  settings <- check_settings(list(
    k_neighbors = k_neighbors, state_bw = state_bw, residual_bw = residual_bw,
    error_scale = error_scale, class_smoothing = class_smoothing,
    resample_mode = resample_mode, rho_min = rho_min, rho_max = rho_max,
    rho_decay = rho_decay
  ))
  check_positive(class_bw, "class_bw")
  if (!is.numeric(gate_penalty) || length(gate_penalty) != 1L ||
      !is.finite(gate_penalty) || gate_penalty < 0) {
    stop("gate_penalty must be a single finite number >= 0.", call. = FALSE)
  }

  states <- window_states(window_matrix(yv, window, seq_len(n_cases)),
                          anchor_probs, relative_state)
  target <- yv[window + seq_len(n_cases)]
  residuals <- (target - states$anchors) / states$scale
  class_probs <- soft_class_probs(residuals, class_bw)
  center <- colMeans(states$features)
  spread <- apply(states$features, 2L, stats::sd)
  spread[!is.finite(spread) | spread < 1e-8] <- 1
  std_states <- sweep(sweep(states$features, 2L, center, `-`), 2L, spread, `/`)
  gate <- fit_gate(std_states, class_probs, gate_penalty)
  # One-step fitted values: the anchors weighted by the gate's probabilities.
  gate_probs <- softmax_rows(cbind(1, std_states) %*% gate$coef)
  fitted <- x
  fitted[] <- c(rep(NA_real_, window), rowSums(gate_probs * states$anchors))
  fitted <- reseasonalise(fitted, season, seq_along(x))

  dimnames(std_states) <- dimnames(residuals) <- dimnames(class_probs) <- NULL
  structure(c(
    list(series = series, x = x, adjusted = stats::ts(yv, start = stats::start(x),
                                          frequency = stats::frequency(x)),
         season = season, window = window, anchor_probs = anchor_probs,
         relative_state = relative_state),
    settings,
    list(class_bw = class_bw, gate_penalty = gate_penalty,
         train_states = std_states, train_residuals = residuals,
         train_class_probs = class_probs, train_scales = states$scale,
         gate_coef = gate$coef, state_center = unname(center),
         state_scale = unname(spread), gate_converged = gate$converged,
         fitted = fitted, residuals = x - fitted)
  ), class = "quorvane")
}

as_series <- function(y) {
  if (!is.numeric(y) || !is.null(dim(y)) && NCOL(y) != 1L) {
    stop("y must be a numeric vector or a univariate ts.", call. = FALSE)
  }
  x <- if (stats::is.ts(y)) y else stats::ts(as.numeric(y))
  bad <- which(!is.finite(x))
  if (length(bad)) {
    stop(sprintf(paste0("y has %d missing or non-finite value(s) (first at ",
                        "position %d). Remove or fill them first, e.g. with ",
                        "stats::na.omit() or interpolation by stats::approx()."),
                 length(bad), bad[1L]), call. = FALSE)
  }
  stats::ts(as.numeric(x), start = stats::start(x),
            frequency = stats::frequency(x))
}

# The fixed seasonal pattern of a series: one value per position in the
# cycle (additive offsets, or multiplicative factors).
seasonal_pattern <- function(x, seasonal) {
  f <- stats::frequency(x)
  can_adjust <- f > 1 && f == round(f) && length(x) > 2 * f
  if (seasonal == "auto") {
    seasonal <- if (!can_adjust) "none" else if (all(x > 0))
      "multiplicative" else "additive"
  }
  if (seasonal == "none") return(list(type = "none"))
  if (!can_adjust) {
    stop(paste0("Seasonal adjustment needs a whole frequency above 1 and more ",
                "than two full cycles; use seasonal = \"none\"."), call. = FALSE)
  }
  multiplicative <- seasonal == "multiplicative"
  if (multiplicative && any(x <= 0)) {
    stop("Multiplicative seasonal adjustment needs a positive series.",
         call. = FALSE)
  }
  z <- if (multiplicative) log(x) else x
  component <- stats::stl(z, s.window = "periodic")$time.series[, "seasonal"]
  pos <- stats::cycle(z)
  pattern <- vapply(seq_len(f), function(i) mean(component[pos == i]), 0)
  if (multiplicative) pattern <- exp(pattern)
  list(type = seasonal, pattern = pattern, frequency = f,
       start_position = pos[1L])
}

# Cycle positions (1..frequency) of the values at indices i of the series.
season_positions <- function(season, i) {
  (season$start_position - 1L + i - 1L) %% season$frequency + 1L
}

deseasonalise <- function(x, season) {
  if (season$type == "none") return(x)
  s <- season$pattern[season_positions(season, seq_along(x))]
  if (season$type == "multiplicative") x / s else x - s
}

# Puts the seasonal pattern back into values (a vector, or a matrix with one
# row per index) at series indices i (which may lie past the end).
reseasonalise <- function(values, season, i) {
  if (season$type == "none") return(values)
  s <- season$pattern[season_positions(season, i)]
  if (season$type == "multiplicative") values * s else values + s
}

default_window <- function(x) {
  f <- round(stats::frequency(x))
  base <- if (f > 1) max(4L, f) else 6L
  as.integer(max(2L, min(base, length(x) %/% 2L)))
}

check_count <- function(value, name, lowest) {
  if (!is.numeric(value) || length(value) != 1L || !is.finite(value) ||
      value != round(value) || value < lowest) {
    stop(sprintf("%s must be a whole number >= %d.", name, lowest),
         call. = FALSE)
  }
  as.integer(value)
}

check_positive <- function(value, name) {
  if (!is.numeric(value) || length(value) != 1L || !is.finite(value) ||
      value <= 0) {
    stop(sprintf("%s must be a single finite number > 0.", name),
         call. = FALSE)
  }
}

check_unit <- function(value, name) {
  if (!is.numeric(value) || length(value) != 1L || !is.finite(value) ||
      value < 0 || value > 1) {
    stop(sprintf("%s must be a single number in [0, 1].", name), call. = FALSE)
  }
}

check_probs <- function(p) {
  if (!is.numeric(p) || any(!is.finite(p)) || any(p < 0 | p > 1)) {
    stop("anchor_probs must be finite probabilities in [0, 1].", call. = FALSE)
  }
}

# Validates the simulation settings and returns them with integer counts.
check_settings <- function(s) {
  s$k_neighbors <- check_count(s$k_neighbors, "k_neighbors", 1L)
  check_positive(s$state_bw, "state_bw")
  check_positive(s$residual_bw, "residual_bw")
  check_unit(s$error_scale, "error_scale")
  check_unit(s$class_smoothing, "class_smoothing")
  if (!is.numeric(s$resample_mode) || length(s$resample_mode) != 1L ||
      !s$resample_mode %in% 0:2) {
    stop("resample_mode must be 0, 1 or 2.", call. = FALSE)
  }
  s$resample_mode <- as.integer(s$resample_mode)
  check_unit(s$rho_min, "rho_min")
  check_unit(s$rho_max, "rho_max")
  if (s$rho_min > s$rho_max) {
    stop("rho_min must not exceed rho_max.", call. = FALSE)
  }
  check_positive(s$rho_decay, "rho_decay")
  s
}

# Soft class probabilities: Gaussian closeness of the next value to each
# anchor, in window scales, normalised per case.
soft_class_probs <- function(residuals, class_bw) {
  softmax_rows(-0.5 * (residuals / class_bw)^2)
}

# Row-wise softmax. Subtracting each row's largest score keeps its term at 1,
# so no row underflows to all zeros.
softmax_rows <- function(scores) {
  scores <- scores - apply(scores, 1L, max)
  e <- exp(scores)
  e / rowSums(e)
}

# Ridge-penalised multinomial logistic regression on soft targets.
fit_gate <- function(states, targets, penalty) {
  k <- ncol(targets)
  design <- cbind(1, states)
  n <- nrow(design)
  weights <- c(1e-6, rep(penalty, ncol(states)))
  objective <- function(b) {
    coef <- matrix(b, ncol(design), k)
    scores <- design %*% coef
    scores <- scores - apply(scores, 1L, max)
    log_q <- scores - log(rowSums(exp(scores)))
    -sum(targets * log_q) / n + 0.5 * sum(weights * coef^2)
  }
  gradient <- function(b) {
    coef <- matrix(b, ncol(design), k)
    q <- softmax_rows(design %*% coef)
    as.vector(crossprod(design, q - targets) / n + weights * coef)
  }
  opt <- stats::optim(numeric(ncol(design) * k), objective, gradient,
                      method = "BFGS",
                      control = list(maxit = 1000L, reltol = 1e-12))
  list(coef = matrix(opt$par, ncol(design), k), converged = opt$convergence == 0)
}
