# Preparation of a series for the model, and its undoing on forecasts: a
# Box-Cox transformation, seasonal adjustment, and an offset that gives flat
# windows a scale floor tied to the series' own changes. Each step is monotone
# at a given time, so quantiles of the model's forecasts map to quantiles of
# the series' forecasts.

# Box-Cox transformation; lambda 0 is the logarithm.
box_cox <- function(x, lambda) {
  if (lambda == 0) log(x) else (x^lambda - 1) / lambda
}

inverse_box_cox <- function(z, lambda) {
  if (lambda == 0) return(exp(z))
  # Values below the transformation's range have no preimage: clamp to 0.
  base <- lambda * z + 1
  base[!is.na(base) & base < 0] <- 0
  base^(1 / lambda)
}

# Guerrero's choice of lambda: the value that makes the ratio of the standard
# deviation of non-overlapping blocks to a power of their mean most constant.
guerrero_lambda <- function(x, period) {
  block <- max(2L, as.integer(round(period)))
  n_blocks <- length(x) %/% block
  if (n_blocks < 2L) return(1)
  m <- matrix(utils::tail(x, n_blocks * block), nrow = block)
  means <- colMeans(m)
  sds <- apply(m, 2L, stats::sd)
  if (any(sds <= 0)) return(1)
  cv <- function(lambda) {
    r <- sds / means^(1 - lambda)
    stats::sd(r) / mean(r)
  }
  stats::optimize(cv, c(-1, 2))$minimum
}

check_lambda <- function(lambda, x) {
  if (is.null(lambda)) return(NULL)
  if (!is.numeric(lambda) || length(lambda) != 1L || !is.finite(lambda) ||
      lambda < -1 || lambda > 2) {
    stop("lambda must be NULL, \"auto\" or a single number in [-1, 2].",
         call. = FALSE)
  }
  if (any(x <= 0)) {
    stop("A Box-Cox transformation (lambda) needs a positive series; use lambda = NULL.",
         call. = FALSE)
  }
  lambda
}

# The seasonal periods of a series: those of an msts object, or its
# frequency. Periods are rounded to whole numbers of observations.
seasonal_periods <- function(y) {
  periods <- attr(y, "msts")
  if (is.null(periods)) periods <- stats::frequency(y)
  periods <- sort(unique(round(periods)))
  periods[periods > 1]
}

# Whether the series shows seasonality at lag `period`: its autocorrelation
# at that lag, after a centred moving average of one period is removed (so a
# trend does not pass for a season), is significant at the 20% level (chosen on M1).
seasonality_detected <- function(z, period) {
  n <- length(z)
  if (period < 2L || n < 3L * period) return(FALSE)
  detrended <- z - moving_average(z, period)
  detrended <- detrended[is.finite(detrended)]
  n <- length(detrended)
  if (n <= period + 1L || stats::sd(detrended) == 0) return(FALSE)
  r <- stats::acf(detrended, lag.max = period, plot = FALSE)$acf[-1L]
  limit <- stats::qnorm(0.90) * sqrt((1 + 2 * sum(r[-period]^2)) / n)
  abs(r[period]) > limit
}

# The shortest series whose stationarity is judged: the tests below have
# little power on fewer values.
stationary_min_length <- 40L

# Whether a series shows evidence of varying around a constant level: an
# augmented Dickey-Fuller test rejects a unit root at the 5% level and a
# KPSS test does not reject level stationarity at the 1% level.
looks_stationary <- function(z) {
  z <- as.numeric(z)
  if (length(z) < stationary_min_length || !all(is.finite(diff(z))) ||
      stats::sd(z) == 0) {
    return(FALSE)
  }
  z <- z - mean(z)
  isTRUE(adf_statistic(z) < -2.89) && isTRUE(kpss_statistic(z) < 0.739)
}

# The t statistic of the lagged level in the regression of a series'
# changes on it, a constant and `lags` lagged changes.
adf_statistic <- function(z, lags = trunc((length(z) - 1)^(1 / 3))) {
  dz <- diff(z)
  rows <- (lags + 1L):length(dz)
  x <- cbind(1, z[rows], vapply(seq_len(lags), function(i) dz[rows - i],
                                numeric(length(rows))))
  fit <- stats::lm.fit(x, dz[rows])
  if (fit$rank < ncol(x)) return(0)
  sigma2 <- sum(fit$residuals^2) / (length(rows) - ncol(x))
  fit$coefficients[[2L]] / sqrt(sigma2 * chol2inv(qr.R(fit$qr))[2L, 2L])
}

# The KPSS statistic of level stationarity of a centred series `e`, with a
# Bartlett window of trunc(4 (n / 100)^(1/4)) lags.
kpss_statistic <- function(e) {
  n <- length(e)
  lags <- trunc(4 * (n / 100)^0.25)
  s2 <- sum(e^2) / n
  for (j in seq_len(lags)) {
    s2 <- s2 + 2 * (1 - j / (lags + 1)) * sum(e[-seq_len(j)] * e[seq_len(n - j)]) / n
  }
  sum(cumsum(e)^2) / (n^2 * s2)
}

# Centred moving average of order `period` (2 x period for an even one).
moving_average <- function(z, period) {
  w <- if (period %% 2L == 0L) c(0.5, rep(1, period - 1L), 0.5) / period else
    rep(1 / period, period)
  as.numeric(stats::filter(z, w, sides = 2L))
}

# Seasonal components of a series, one per period, removed in turn from the
# smallest period up. STL's seasonal window is periodic for short series;
# longer ones choose how fast the pattern may change (seasonal_window()),
# or take the given `windows` (one per period). The forecast repeats each
# component's last cycle.
estimate_season <- function(z, periods, type, windows = NULL) {
  components <- list()
  rest <- z
  for (k in seq_along(periods)) {
    p <- periods[k]
    if (length(rest) <= 2L * p) next
    window <- if (length(rest) < 4L * p) "periodic" else windows[[k]]
    parts <- if (is.null(window)) {
      slow <- stl_parts(rest, p, seasonal_windows[1L])
      window <- seasonal_window(rest, p, slow[, "trend"])
      if (window == seasonal_windows[1L]) slow else stl_parts(rest, p, window)
    } else {
      stl_parts(rest, p, window)
    }
    comp <- parts[, "seasonal"]
    components[[length(components) + 1L]] <- list(
      period = p, in_sample = comp, last_cycle = utils::tail(comp, p),
      window = window
    )
    rest <- rest - comp
  }
  if (!length(components)) return(list(type = "none"))
  list(type = type, components = components, n = length(z))
}

# STL's seasonal windows (in cycles) a series of at least four cycles
# chooses from, the first on a tie or without enough evidence: 13 lets the
# pattern change slowly, 7 follows a pattern that moves, such as a retail
# peak shifting from December to November.
seasonal_windows <- c(13L, 7L)

# Most cycles at the end of a series that test the seasonal windows, and
# the fewest values they must hold between them: fewer than two years of
# monthly values (a quarterly series' three cycles hold 12) make the choice
# noise. Scaled CRPS, 13 cycles always against this choice (mean of two
# seeds of the origin forecasts): 1.675 against 1.672 on 200 M1 series
# (monthly 1.593 against 1.588), 1.151 against 1.149 on the 280 validation
# series (monthly 0.855 against 0.850), 0.883 against 0.867 on 40
# aus_retail series 24 months ahead. Choosing on any number of test values
# did as well on M1 but cost validation quarterly series 3% (one seed).
season_test_cycles <- 3L
min_season_test_values <- 24L

# The seasonal window of the series `rest` of period p (at least four
# cycles): the one of seasonal_windows whose seasonal component, fitted on
# the series up to one of its last season_test_cycles cycles, repeats its
# last cycle closest to the next cycle's detrended values (mean absolute
# difference, summed over the tested cycles). The detrending takes `trend`,
# that of the first window's fit of the whole series (the caller's, when it
# has that fit), the same for every window.
seasonal_window <- function(rest, p, trend = NULL) {
  n <- length(rest)
  tested <- min(season_test_cycles, n %/% p - 4L)
  if (tested * p < min_season_test_values) return(seasonal_windows[1L])
  if (is.null(trend)) {
    trend <- stl_parts(rest, p, seasonal_windows[1L])[, "trend"]
  }
  ends <- n - p * seq_len(tested)
  detrended <- rest - trend
  errors <- vapply(seasonal_windows, function(w) {
    sum(vapply(ends, function(end) {
      last <- utils::tail(stl_parts(rest[seq_len(end)], p, w)[, "seasonal"], p)
      mean(abs(last - detrended[end + seq_len(p)]))
    }, 0))
  }, 0)
  if (!all(is.finite(errors))) return(seasonal_windows[1L])
  seasonal_windows[which.min(errors)]
}

# The seasonal and trend components of a robust STL fit of z with period p
# and seasonal window s_window, as a matrix with those columns.
stl_parts <- function(z, p, s_window) {
  fit <- stats::stl(stats::ts(z, frequency = p), s.window = s_window,
                    robust = TRUE)
  parts <- fit$time.series[, c("seasonal", "trend"), drop = FALSE]
  matrix(as.numeric(parts), ncol = 2L,
         dimnames = list(NULL, c("seasonal", "trend")))
}

# The summed seasonal component at series indices i (past the end: the last
# cycle of each component repeated).
season_at <- function(season, i) {
  total <- numeric(length(i))
  for (comp in season$components) {
    inside <- i <= season$n
    v <- numeric(length(i))
    v[inside] <- comp$in_sample[i[inside]]
    past <- i[!inside] - season$n
    v[!inside] <- comp$last_cycle[(past - 1L) %% comp$period + 1L]
    total <- total + v
  }
  total
}

# Values at series indices i (a vector, or a matrix with one row per index;
# a single index serves all values).
deseasonalise <- function(values, season, i) {
  if (season$type == "none") return(values)
  s <- season_at(season, i)
  if (season$type == "multiplicative") values / exp(s) else values - s
}

reseasonalise <- function(values, season, i) {
  if (season$type == "none") return(values)
  s <- season_at(season, i)
  if (season$type == "multiplicative") values * exp(s) else values + s
}

# The model works on the series centred on its median and divided by its
# unit, the mean absolute change (1 for a series without change), so that
# its forecasts do not depend on the unit and origin the data are measured
# in: the simulator's floors on a window's scale and the standardisation's
# floors on a feature's spread are absolute numbers. The result is rounded
# to a grid of 2^-20 units, so that a rescaled or shifted series, whose
# values differ from the original's only in the last bits, gives the model
# the same numbers and the same forecasts.
series_unit <- function(z) {
  for (u in c(mean(abs(diff(z))), mean(abs(z - stats::median(z))),
              max(abs(z)))) {
    if (is.finite(u) && u > 0) return(u)
  }
  1
}

in_units <- function(z, center, unit) {
  round((z - center) / unit * 2^20) / 2^20
}

# The offset added to the model's series (in units). The simulator floors a
# window's scale at 1e-8 of the window's level, so moving the series to a
# level of 1e8 times a quarter of its mean absolute change makes every flat
# window's scale that quarter change: residuals after flat windows stay of
# the size of the series' changes, and a flat last window still gets spread.
scale_floor_offset <- function(z) {
  step <- mean(abs(diff(z)))
  if (!is.finite(step) || step <= 0) return(0)
  1e8 * 0.25 * step - stats::median(z)
}

# Series x Box-Cox transformed by lambda (NULL: none), as a plain vector.
transformed <- function(x, lambda) {
  z <- as.numeric(x)
  if (is.null(lambda)) z else box_cox(z, lambda)
}

# The series whose seasonal components are estimated: the transformed one,
# or its logarithm for a multiplicative season.
seasonal_base <- function(z, type) {
  if (type == "multiplicative") log(z) else z
}

# Prepares series x for the model. Returns the model's series `z` and what is
# needed to undo the preparation. With `difference`, the model's series is
# the change from one (transformed, adjusted) value to the next, and the
# preparation keeps those values as `levels` to add the changes to.
prepare_series <- function(x, lambda, seasonal, periods, difference = FALSE) {
  z <- transformed(x, lambda)
  season <- list(type = "none")
  if (seasonal != "none") {
    if (seasonal == "multiplicative" && any(x <= 0)) {
      stop("Multiplicative seasonal adjustment needs a positive series.",
           call. = FALSE)
    }
    base <- seasonal_base(z, seasonal)
    if (seasonal == "auto") {
      periods <- periods[vapply(periods, function(p)
        seasonality_detected(base, p), NA)]
    }
    type <- if (seasonal == "multiplicative") "multiplicative" else "additive"
    if (length(periods)) season <- estimate_season(base, periods, type)
    z <- deseasonalise(z, season, seq_along(z))
  }
  levels <- z
  if (difference) z <- diff(z)
  center <- stats::median(z)
  unit <- series_unit(z)
  z <- in_units(z, center, unit)
  offset <- scale_floor_offset(z)
  list(z = z + offset,
       prep = list(lambda = lambda, season = season, center = center,
                   unit = unit, offset = offset,
                   lag = if (difference) 1L else 0L,
                   levels = if (difference) levels))
}

# A member as it stood with its series cut at `origin`. Its seasonal
# adjustment is fitted again to the values up to the origin (or taken from
# the member's `origin_seasons`, fitted so by with_origin_seasons()), with
# the fit's periods and STL windows: the fit's components, smoothed over
# cycles on both sides, know the pattern after the origin, so origin
# forecasts that reuse them see the future's seasonal pattern, which a
# forecast from the end never does. Leaking it favoured the candidates
# whose seasonal amplitude lags (the raw series of a growing retail
# series over its logarithm). Fitted again, scaled CRPS under two seeds of
# the origin forecasts: 1.671 and 1.678 to 1.667 and 1.677 on 200 M1
# series; 1.147 and 1.144 to 1.140 and 1.141 on the 280 validation series
# (monthly 0.854 and 0.844 to 0.838 and 0.836, quarterly 0.766 and 0.764
# to 0.772 and 0.766). The centre and unit stay the fit's, the scale of
# its training cases.
member_up_to <- function(member, origin) {
  member$x <- stats::ts(as.numeric(member$x)[seq_len(origin)],
                        start = stats::start(member$x),
                        frequency = stats::frequency(member$x))
  member$z <- member$z[seq_len(origin - series_lag(member))]
  key <- as.character(origin)
  season <- if (key %in% names(member$origin_seasons)) {
    member$origin_seasons[[key]]
  } else {
    refitted_season(member$prep$season, member$x, member$prep$lambda)
  }
  if (is.null(season)) return(member)
  prep <- member$prep
  z <- transformed(member$x, prep$lambda)
  z <- deseasonalise(z, season, seq_along(z))
  if (is_differenced(prep)) {
    prep$levels <- z
    z <- diff(z)
  }
  prep$season <- season
  member$z <- in_units(z, prep$center, prep$unit) + prep$offset
  member$prep <- prep
  member
}

# `season` fitted again to series x with its periods and STL windows; NULL
# without a season or when x holds two cycles or fewer of a period.
refitted_season <- function(season, x, lambda) {
  if (season$type == "none") return(NULL)
  periods <- vapply(season$components, `[[`, 0, "period")
  windows <- lapply(season$components, `[[`, "window")
  # (a fit from before the windows were kept has none)
  if (length(x) <= 2L * max(periods) || any(vapply(windows, is.null, NA))) {
    return(NULL)
  }
  estimate_season(seasonal_base(transformed(x, lambda), season$type), periods,
                  season$type, windows)
}

# Turns model-scale values at series indices i back into the series' scale.
# The changes of a differenced series are added to the values before them,
# so only the indices up to one past the series' end have one.
undo_preparation <- function(values, prep, i) {
  values <- without_unit(values, prep)
  if (is_differenced(prep)) values <- values + prep$levels[i - 1L]
  adjusted_to_series(values, prep, i)
}

# Transformed, seasonally adjusted values at series indices i on the
# series' scale.
adjusted_to_series <- function(values, prep, i) {
  values <- reseasonalise(values, prep$season, i)
  if (is.null(prep$lambda)) values else inverse_box_cox(values, prep$lambda)
}

is_differenced <- function(prep) isTRUE(prep$lag > 0L)

# How many values of the series come before the model's series starts.
series_lag <- function(member) {
  if (is.null(member$prep$lag)) 0L else member$prep$lag
}

# Model-scale values on the scale of the transformed, seasonally adjusted
# series: without the model's offset, unit and centre.
without_unit <- function(values, prep) {
  values <- values - prep$offset
  if (is.null(prep$unit)) values else values * prep$unit + prep$center
}
