# Missing values in a series: those at its ends are dropped, those inside it
# are interpolated, unless so many are missing, or a gap is so long, that
# interpolated values would make up much of the training windows; then only
# the longest stretch without missing values is kept. Either way a message
# says what was done.

# More missing values than this share of the series (between its first and
# last observations) are too many to interpolate.
max_missing_share <- 0.2

# The longest gap interpolated: one seasonal period, and at least 4 values.
max_gap <- function(period) max(4L, period)

# x: a ts whose values are finite or NA, at least one of them observed.
# `unit` names what its times are to the caller ("time" for a ts,
# "position" for a vector).
without_missing <- function(x, name, unit) {
  observed <- which(!is.na(x))
  x <- series_part(x, observed[1L], observed[length(observed)])
  missing <- is.na(x)
  if (!any(missing)) return(x)
  period <- as.integer(round(stats::frequency(x)))
  gaps <- missing_runs(missing)
  share <- mean(missing)
  if (max(gaps) > max_gap(period)) {
    return(longest_stretch(x, name, sprintf(
      "a gap of %d missing values in a row (more than %d)", max(gaps),
      max_gap(period))))
  }
  if (share > max_missing_share) {
    return(longest_stretch(x, name, sprintf(
      "%d of its %d values missing (more than %g%%)", sum(missing),
      length(x), 100 * max_missing_share)))
  }
  filled <- interpolated(as.numeric(x), missing, period)
  one <- sum(missing) == 1L
  message(sprintf(paste0(
    "%s has %d missing value%s, interpolated %s at %s %s. To avoid this, ",
    "fill %s first, or use stats::na.contiguous() for the longest ",
    "stretch without missing values."),
    name, sum(missing), if (one) "" else "s", attr(filled, "how"),
    if (one) unit else paste0(unit, "s"), listed_times(x, which(missing)),
    if (one) "it" else "them"))
  x[] <- as.numeric(filled)
  x
}

# Values from..to of x, with their times.
series_part <- function(x, from, to) {
  f <- stats::frequency(x)
  stats::ts(as.numeric(x)[from:to], start = stats::tsp(x)[1L] + (from - 1) / f,
            frequency = f)
}

# Lengths of the runs of TRUE in a logical vector.
missing_runs <- function(missing) {
  runs <- rle(missing)
  runs$lengths[runs$values]
}

# The longest stretch of x without missing values (the latest of equally
# long ones, as forecasts start from its end).
longest_stretch <- function(x, name, reason) {
  runs <- rle(!is.na(as.numeric(x)))
  lengths <- ifelse(runs$values, runs$lengths, 0L)
  best <- max(which(lengths == max(lengths)))
  to <- sum(runs$lengths[seq_len(best)])
  from <- to - lengths[best] + 1L
  part <- series_part(x, from, to)
  f <- stats::frequency(x)
  message(sprintf(paste0(
    "%s has %s, so only its longest stretch without missing values is ",
    "used: %d value%s, from %s to %s. To use all of it, fill the gaps first."),
    name, reason, length(part), if (length(part) == 1L) "" else "s",
    format_time(stats::tsp(part)[1L], f), format_time(stats::tsp(part)[2L], f)))
  part
}

# The values with the missing ones (none at the ends) interpolated: linearly,
# or for a seasonal series of more than two periods, as a linear
# interpolation of the seasonally adjusted values with the seasonal
# component added back. The component comes from a robust STL decomposition
# of the linearly interpolated series, so a gap takes the season the rest
# of the series shows around it rather than a straight line.
interpolated <- function(v, missing, period) {
  at <- seq_along(v)
  linear <- v
  linear[missing] <- stats::approx(at[!missing], v[!missing], at[missing])$y
  if (period < 2L || length(v) <= 2L * period) {
    return(structure(linear, how = "linearly"))
  }
  # A season that may change slowly, where the cycles are enough to follow
  # it. A gap needs the season around it, not the one to repeat after the
  # end, so the window is not chosen on the last cycles as the
  # preparation's is.
  s_window <- if (length(v) >= 4L * period) seasonal_windows[1L] else
    "periodic"
  season <- stl_parts(linear, period, s_window)[, "seasonal"]
  adjusted <- v - season
  v[missing] <- stats::approx(at[!missing], adjusted[!missing],
                              at[missing])$y + season[missing]
  structure(v, how = sprintf("with the seasonal pattern (period %d)", period))
}

# The times of x at the indices `at`, the first five of them named.
listed_times <- function(x, at) {
  f <- stats::frequency(x)
  shown <- vapply(stats::time(x)[utils::head(at, 5L)], format_time, "", f = f)
  more <- length(at) - length(shown)
  if (more > 0L) return(sprintf("%s and %d more", paste(shown, collapse = ", "),
                                more))
  if (length(shown) == 1L) return(shown)
  sprintf("%s and %s", paste(utils::head(shown, -1L), collapse = ", "),
          shown[length(shown)])
}
