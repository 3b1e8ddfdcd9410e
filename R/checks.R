# Argument checks shared by the fit, the forecasts and the scores. Each stops
# with a sentence that names the argument and what it must be.

check_count <- function(value, name, lowest) {
  if (!is.numeric(value) || length(value) != 1L || !is.finite(value) ||
      value != round(value) || value < lowest) {
    stop(sprintf("%s must be a whole number >= %d.", name, lowest),
         call. = FALSE)
  }
  as.integer(value)
}

# One window, or several for the rolling-origin evaluation to choose from.
check_windows <- function(value) {
  if (!is.numeric(value) || !length(value) || anyNA(value) ||
      any(!is.finite(value) | value != round(value) | value < 2)) {
    stop("window must be NULL or whole numbers >= 2.", call. = FALSE)
  }
  as.integer(unique(value))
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

check_flag <- function(value, name) {
  if (!isTRUE(value) && !isFALSE(value)) {
    stop(sprintf("%s must be TRUE or FALSE.", name), call. = FALSE)
  }
}

# Levels in percent; fractions in (0, 1) are taken as shares, as the forecast
# package does.
check_level <- function(level) {
  if (!is.numeric(level) || !length(level) || any(!is.finite(level))) {
    stop("level must hold numbers between 0 and 100.", call. = FALSE)
  }
  if (all(level > 0 & level < 1)) level <- 100 * level
  if (any(level <= 0 | level >= 100)) {
    stop("level must hold numbers between 0 and 100.", call. = FALSE)
  }
  sort(level)
}

# Validates the simulation settings and returns them with integer counts.
check_settings <- function(s) {
  s$k_neighbors <- check_count(s$k_neighbors, "k_neighbors", 1L)
  check_positive(s$state_bw, "state_bw")
  check_positive(s$residual_bw, "residual_bw")
  check_unit(s$error_scale, "error_scale")
  check_unit(s$class_smoothing, "class_smoothing")
  if (!is.numeric(s$resample_mode) || length(s$resample_mode) != 1L ||
      !s$resample_mode %in% 0:3) {
    stop("resample_mode must be 0, 1, 2 or 3.", call. = FALSE)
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

# A numeric vector or univariate ts as a ts without missing values: those
# at its ends dropped, those inside it interpolated (see without_missing()).
as_series <- function(y, name = "y") {
  if (!is.numeric(y) || !is.null(dim(y)) && NCOL(y) != 1L) {
    stop(sprintf("%s must be a numeric vector or a univariate ts.", name),
         call. = FALSE)
  }
  if (!length(y)) stop(sprintf("%s has no values.", name), call. = FALSE)
  x <- if (stats::is.ts(y)) y else stats::ts(as.numeric(y))
  x <- stats::ts(as.numeric(x), start = stats::start(x),
                 frequency = stats::frequency(x))
  infinite <- which(is.infinite(x))
  if (length(infinite)) {
    stop(sprintf(paste0("%s has %d infinite value(s) (first at position %d). ",
                        "Replace them by NA to have them interpolated, or by ",
                        "finite values."),
                 name, length(infinite), infinite[1L]), call. = FALSE)
  }
  if (all(is.na(x))) {
    stop(sprintf(paste0("%s has only missing values; give a series with ",
                        "observed values."), name), call. = FALSE)
  }
  if (anyNA(x)) {
    x <- without_missing(x, name,
                         if (stats::is.ts(y)) "time" else "position")
  }
  x
}

# Stops with `message` unless x is a single finite number within the
# bounds (the lower one excluded when `above` is TRUE); returns x.
check_number <- function(x, lower, upper, message, above = FALSE) {
  ok <- is.numeric(x) && length(x) == 1L && is.finite(x) &&
    (if (above) x > lower else x >= lower) && x <= upper
  if (!ok) stop(message, call. = FALSE)
  x
}

check_spread <- function(spread) {
  check_number(spread, 0, Inf,
               "spread must be NULL or a single finite number > 0.",
               above = TRUE)
}

check_tail_spread <- function(tail_spread) {
  check_number(tail_spread, 0, Inf,
               "tail_spread must be NULL or a single finite number >= 0.")
}

check_pool_weight <- function(weight) {
  check_number(weight, 0, 1,
               "pool_weight must be NULL or a single number in [0, 1].")
}

check_lower <- function(lower) {
  if (is.null(lower) || identical(lower, "auto")) return(lower)
  if (!is.numeric(lower) || length(lower) != 1L || is.na(lower) ||
      lower == Inf) {
    stop("lower must be \"auto\", NULL or a single number (-Inf for none).",
         call. = FALSE)
  }
  lower
}
