# Calibration of the forecast distribution on the series' own forecast
# errors. The simulator's spread comes from in-sample residuals and feeds
# back into each path's window scale, so its width at a horizon can be far
# from the errors the model makes there: too narrow in the centre, too long
# in the tails, and growing too fast with the horizon. The fit forecasts the
# last part of the series from rolling origins (each origin sees only the
# training cases before it), and chooses the map of each step's distribution
# that best scores those errors:
#
#   a value at distance d above (below) the step's median moves to distance
#   R * (d / D)^exp(shape), with D the distance of the step's 90% (10%)
#   quantile, D1 that of the first step, and
#   log R = log D1 + follow * (log D - log D1) + growth * log(step)
#           + level +/- skew.
#
# With follow = 1 the width grows as the simulator's does; with follow = 0
# it grows as a power of the horizon from the first step's, which keeps a
# simulator whose spread feeds back on itself from running away beyond the
# horizons the errors cover. The map keeps the median and the order of
# values, so quantiles, mixture values and paths move together. Its
# parameters are shrunk toward the identity (the simulator's own
# distribution; slightly wider for a yearly series, calibration_prior())
# in proportion to how few errors there are.

# Probability levels whose pinball loss scores a calibration.
calibration_probs <- c(0.025, 0.05, seq(0.1, 0.9, by = 0.1), 0.95, 0.975)

# Paths per origin forecast. The origin forecasts take most of a fit's
# time, but fewer paths make the evidence noisier where candidates differ
# most: 60 paths tied with 100 on 200 M1 series and the 280 validation
# series (scaled CRPS, mean of two seeds: 1.678 against 1.675, 1.151
# against 1.151), yet on 40 aus_retail series forecast 24 months ahead
# through fabletools they scored 0.936 against 0.883 (the shares of the
# raw and log candidates flipped on the longest series).
calibration_paths <- 100L

# Most origins a series is forecast from.
max_origins <- 12L

# Weight of the pull toward calibration_prior(): the penalty on the
# parameters is calibration_penalty / (number of origins) times their
# squared distance from it, in units of the mean pinball loss.
# The errors of one origin's steps move together, so the origins, not the
# errors, count the evidence. On 200 M1 series (stratified), scaled CRPS
# was 1.776 with 2, 1.746 with 8 and 1.741 with 20.
calibration_penalty <- 8

# The identity map: the simulator's own distribution.
no_calibration <- c(level = 0, growth = 0, follow = 1, shape = 0, skew = 0)

# The map a series' calibration is pulled toward: the identity, widened by
# the `calibration_level` of its period class (R/defaults.R).
calibration_prior <- function(frequency) {
  prior <- no_calibration
  prior[["level"]] <- period_default(frequency, "calibration_level", 0)
  prior
}

# How far ahead the origin forecasts reach: the usual horizon of the
# series' period or the default horizon of a forecast, whichever is longer.
calibration_horizon <- function(x) {
  max(usual_horizon(x), default_horizon(x))
}

# The origins a series is forecast from: up to max_origins evenly spread
# over its last half (at least its last 2h values), the last one just
# before its end, each leaving at least `min_train` values before it.
# Spreading them makes their errors less alike than those of neighbouring
# origins would be (on 200 M1 series, scaled CRPS 1.757 against 1.768 with
# the origins in the last 2h values).
calibration_origins <- function(n, h, min_train) {
  first <- max(min_train, n - max(2L * h, n %/% 2L))
  if (first > n - 1L) return(integer(0))
  span <- n - 1L - first
  count <- min(max_origins, span + 1L)
  unique(round(n - 1L - seq(0, span, length.out = count)))
}

# Levels of the quantile grid that stands for each origin forecast: the
# midpoints of 50 equal slices, so that the grid's values are an evenly
# weighted sample of the forecast distribution.
evidence_levels <- (seq_len(50L) - 0.5) / 50

# Forecasts of the last part of a series from rolling origins, by each
# candidate model of it (fits of one member each): for every origin and
# step, the actual value and each candidate's quantiles at evidence_levels.
# Each origin sees only the training cases before it. NULL when the series
# is too short for any origin.
origin_evidence <- function(candidates, h) {
  x <- candidates[[1L]]$members[[1L]]$x
  n <- length(x)
  window <- max(vapply(candidates, `[[`, 0L, "window"))
  origins <- calibration_origins(n, h, window + 2L * min_cases + 2L)
  if (!length(origins)) return(NULL)
  lengths <- pmin(h, n - origins)
  steps <- sequence(lengths)
  candidates <- with_origin_seasons(candidates, origins)
  quantiles <- lapply(candidates, function(fit) {
    do.call(rbind, lapply(seq_along(origins), function(i) {
      origin_quantiles(fit, fit$members[[1L]], lengths[i],
                       calibration_paths, origins[i], evidence_levels)
    }))
  })
  actual <- as.numeric(x)[rep(origins, lengths) + steps]
  usable <- is.finite(actual) & Reduce(`&`, lapply(quantiles, function(q) {
    rowSums(!is.finite(q)) == 0
  }))
  list(step = steps[usable], actual = actual[usable],
       quantiles = lapply(quantiles, function(q) q[usable, , drop = FALSE]))
}

# The candidates with each member's seasonal adjustment fitted again up to
# each origin (see member_up_to()), once for all candidates that share a
# transformation and season.
with_origin_seasons <- function(candidates, origins) {
  keys <- list()
  fitted <- list()
  for (k in seq_along(candidates)) {
    member <- candidates[[k]]$members[[1L]]
    key <- list(member$prep$season, member$prep$lambda)
    at <- Position(function(other) identical(other, key), keys)
    if (is.na(at)) {
      x <- as.numeric(member$x)
      keys[[length(keys) + 1L]] <- key
      seasons <- lapply(origins, function(o) {
        refitted_season(member$prep$season, x[seq_len(o)], member$prep$lambda)
      })
      fitted[[length(fitted) + 1L]] <- stats::setNames(seasons, origins)
      at <- length(keys)
    }
    member$origin_seasons <- fitted[[at]]
    candidates[[k]]$members[[1L]] <- member
  }
  candidates
}

# Shares of the candidates: `weight` times those whose mixture has the
# lowest CRPS over the origin forecasts, plus 1 - weight times even_shares()
# (the first one fixed at `first` when given). With each candidate's
# quantile grid taken as an evenly weighted sample, the CRPS of a mixture
# with shares w is w.A - w'Bw / 2, A the candidates' mean distances to the
# actual values and B their mean distances to each other; the best shares
# are searched on a grid of steps of 1 / share_steps.
evidence_shares <- function(evidence, first = NULL, weight = 1) {
  qs <- evidence$quantiles
  n_c <- length(qs)
  if (n_c == 1L) return(1)
  a <- vapply(qs, function(q) mean(abs(q - evidence$actual)), 0)
  b <- matrix(0, n_c, n_c)
  for (i in seq_len(n_c)) for (j in seq_len(i)) {
    b[i, j] <- b[j, i] <- mean_pair_distance(qs[[i]], qs[[j]])
  }
  grid <- if (is.null(first)) share_grid(n_c, share_steps) else
    cbind(first, (1 - first) * share_grid(n_c - 1L, share_steps))
  crps <- grid %*% a - 0.5 * rowSums((grid %*% b) * grid)
  best <- grid[which.min(crps), ]
  if (weight == 1) return(best)
  weight * best + (1 - weight) * even_shares(a - diag(b) / 2, first)
}

# Equal shares of the candidates whose own CRPS over the origin forecasts
# (`single`) is at most even_share_ratio times the best one's, the first
# share fixed at `first` when given.
even_shares <- function(single, first = NULL) {
  # (a CRPS is never negative, but its rounding can be)
  close <- single <= even_share_ratio * max(min(single), 0)
  if (is.null(first)) return(close / sum(close))
  rest <- close[-1L]
  if (!any(rest)) rest[] <- TRUE
  c(first, (1 - first) * rest / sum(rest))
}

# A candidate scoring worse than this many times the best one gets no even
# share: the evidence has ruled it out. A stationary series' model of its
# changes, for one, would widen its intervals without bound. On 200 M1
# series 1.3, 1.5 and no limit gave scaled CRPS 1.671, 1.671 and 1.669, on
# the 280 validation series 1.160, 1.151 and 1.145 (quarterly 0.787, 0.786
# and 0.796).
even_share_ratio <- 1.5

# The part of a series' candidate shares that its origin forecasts
# decide; the rest is spread evenly over the candidates. A dozen origins
# tell the candidates apart only roughly, and where they cannot, a mixture
# forecasts better than the one that happened to score best. Measured with
# every candidate in the even part: on 200 M1 series (stratified), scaled
# CRPS 1.682 with the evidence's shares alone, 1.673, 1.669 and 1.661 with
# 0.75, 0.5 and 0.25 of them (MASE 1.417 to 1.408 at 0.5); on the 280
# validation series 1.164 alone, 1.145 at 0.5 and 1.149 at 0.25, better for
# yearly and monthly series, worse for quarterly ones (0.780, 0.796,
# 0.808). 0.5 was kept over 0.25: M1 tells them apart by about twice the
# spread of the random draws, and quarterly series lose less. A pooled
# model's series share the same way (the pooled training set one of their
# candidates): M1's period groups pooled, CRPS 1.694 to 1.667; the
# validation samples pooled by collection, 1.136 to 1.132.
evidence_weight <- 0.5

# The best shares are multiples of 1 / share_steps: the evidence of a
# dozen origins does not tell finer shares apart.
share_steps <- 4L

# Mean over rows and over all pairs of columns of |q1 - q2| (natively: the
# pairs of a dozen candidates' grids are millions of differences).
mean_pair_distance <- function(q1, q2) {
  quorvane_grid_distance_cpp(as_real(q1), as_real(q2)) /
    (nrow(q1) * ncol(q1) * ncol(q2))
}

# Every vector of n shares in steps of 1 / steps that sum to one, one per
# row.
share_grid <- function(n, steps) {
  units <- function(n, total) {
    if (n == 1L) return(matrix(total, 1L, 1L))
    do.call(rbind, lapply(0:total, function(k) cbind(k, units(n - 1L, total - k))))
  }
  units(n, steps) / steps
}

# Quantiles at probs of the mixture of the candidates' origin forecasts in
# the given shares, row by row (the candidates' distributions interpolated
# linearly between their grid values).
mixture_evidence_quantiles <- function(evidence, shares, probs) {
  keep <- which(shares > 0)
  qs <- evidence$quantiles[keep]
  shares <- shares[keep]
  if (length(qs) == 1L) {
    return(interpolate_rows(matrix(evidence_levels, nrow(qs[[1L]]),
                                   length(evidence_levels), byrow = TRUE),
                            qs[[1L]], probs))
  }
  y <- row_sort(do.call(cbind, qs))
  cdf <- Reduce(`+`, Map(function(q, w) {
    w * interpolate_rows(q, evidence_levels, y)
  }, qs, shares))
  interpolate_rows(cdf, y, probs)
}

# Row r: stats::approx(x[r, ], y[r, ], xout[r, ], rule = 2, ties =
# "ordered")$y, done natively for all rows at once; a vector y or xout
# serves every row.
interpolate_rows <- function(x, y, xout) {
  quorvane_interpolate_rows_cpp(as_real(x), as_real(y), as_real(xout))
}

# The calibration map's parameters from origin forecasts: the quantiles of
# the (mixed) forecasts at the median, 10%, 90% and calibration_probs.
errors_of_quantiles <- function(evidence, q) {
  below <- q[, 1L] - q[, 2L]
  above <- q[, 3L] - q[, 1L]
  # Rows run origin by origin from step 1.
  first <- which(evidence$step == 1L)[cumsum(evidence$step == 1L)]
  out <- list(step = evidence$step, actual = evidence$actual,
              median = q[, 1L], below = below, above = above,
              below1 = below[first], above1 = above[first],
              offsets = q[, -(1:3), drop = FALSE] - q[, 1L])
  usable <- below > 0 & above > 0 & out$below1 > 0 & out$above1 > 0
  lapply(out, function(v) if (is.matrix(v)) v[usable, , drop = FALSE] else
    v[usable])
}

# The calibrated distance from the median of values at signed distances
# `offset` (matrix or vector), for steps `step` and reference distances
# `below`/`above` and those of the first step `below1`/`above1` (recycled
# along the rows).
calibrated_offsets <- function(offset, step, below, above, below1, above1,
                               params) {
  mapped_offsets(map_terms(offset, step, below, above, below1, above1),
                 params)
}

# The parts of the calibration map that do not depend on its parameters:
# a fit evaluates the map hundreds of times on the same offsets.
map_terms <- function(offset, step, below, above, below1, above1) {
  up <- offset > 0
  ref <- below + up * (above - below)
  ref1 <- below1 + up * (above1 - below1)
  list(log_ref1 = log(ref1), log_follow = log(ref) - log(ref1),
       log_step = log(step), side = 2 * up - 1, sign = sign(offset),
       ratio = abs(offset) / ref, zero = offset == 0)
}

mapped_offsets <- function(terms, params) {
  log_width <- map_log_width(terms$log_ref1, terms$log_follow, terms$log_step,
                             terms$side, params)
  out <- terms$sign * exp(log_width) * terms$ratio^exp(params[["shape"]])
  out[terms$zero] <- 0
  out
}

# log R of the map (see the top of this file); `side` is 1 above the
# median and -1 below it.
map_log_width <- function(log_ref1, log_follow, log_step, side, params) {
  log_ref1 + params[["follow"]] * log_follow + params[["level"]] +
    params[["growth"]] * log_step + side * params[["skew"]]
}

# calibrated_offsets() for the values of one step, whose reference
# distances are `widths` (below, above, and those of the first step): the
# width of each side is computed once, not once a value.
step_offsets <- function(offset, step, widths, params) {
  sides <- vapply(0:1, function(up) {
    ref <- widths[1L] + up * (widths[2L] - widths[1L])
    ref1 <- widths[3L] + up * (widths[4L] - widths[3L])
    c(ref, exp(map_log_width(log(ref1), log(ref) - log(ref1), log(step),
                             2 * up - 1, params)))
  }, numeric(2L))
  at <- 1L + (offset > 0)
  out <- sign(offset) * sides[2L, at] *
    (abs(offset) / sides[1L, at])^exp(params[["shape"]])
  out[offset == 0] <- 0
  out
}

# The errors as the calibration loss reads them: the parts of the map that
# do not depend on its parameters, the probability levels, the mean absolute
# error of the medians as the loss's unit and the weight of the pull toward
# calibration_prior() (calibration_penalty per origin).
calibration_problem <- function(errors) {
  scale <- mean(abs(errors$actual - errors$median))
  terms <- map_terms(errors$offsets, errors$step, errors$below, errors$above,
                     errors$below1, errors$above1)
  c(list(actual = errors$actual, median = errors$median),
    terms[c("log_step", "log_ref1", "log_follow", "side", "sign", "ratio",
            "zero")],
    list(probs = calibration_probs, scale = if (scale > 0) scale else 1,
         pull = calibration_penalty / max(1L, sum(errors$step == 1L))))
}

# The calibration map that best scores the errors, shrunk toward `prior`
# (calibration_prior()): the mean pinball loss of the mapped quantiles plus
# the pull times the parameters' squared distance from the prior,
# minimised natively by optim()'s Nelder-Mead. Too few errors keep the
# simulator's own distribution.
fit_calibration <- function(errors, prior = no_calibration) {
  n_errors <- length(errors$actual)
  if (n_errors < 4L) {
    return(list(params = no_calibration, n_errors = n_errors))
  }
  opt <- quorvane_fit_calibration_cpp(calibration_problem(errors),
                                      prior, 500L)
  params <- stats::setNames(opt$par, names(no_calibration))
  list(params = params, n_errors = n_errors,
       coverage = origin_coverage(errors, params))
}

# Shares of the actual values inside the calibrated central 80% and 95%
# intervals of the origin forecasts, and inside the uncalibrated ones.
origin_coverage <- function(errors, params) {
  inside <- function(params, lo, hi) {
    at <- function(j) errors$median + calibrated_offsets(
      errors$offsets[, j], errors$step, errors$below, errors$above,
      errors$below1, errors$above1, params)
    mean(errors$actual >= at(lo) & errors$actual <= at(hi))
  }
  lo80 <- match(0.1, calibration_probs)
  hi80 <- match(0.9, calibration_probs)
  c(calibrated80 = inside(params, lo80, hi80),
    calibrated95 = inside(params, 1L, length(calibration_probs)),
    raw80 = inside(no_calibration, lo80, hi80),
    raw95 = inside(no_calibration, 1L, length(calibration_probs)))
}

# How far out a calibrated step's tails run unchecked, in multiples of its
# median's distance to the 10% (below) and 90% (above) quantile; beyond
# that, the excess distance grows only as its logarithm. A path whose
# window scale feeds back on itself leaves a thin tail many times the
# central width away, which drags the mean and the outer quantiles (a normal
# distribution's 99.5% quantile is at 2.0 times). Chosen on 200 M1 series
# among clamping and log compression at 2 to 4 times (scaled CRPS 1.757 to
# 1.756, Winkler 25.6 to 25.5, MASE of the mean 1.450 to 1.441); on the
# 280 validation series, CRPS 1.172 to 1.171, Winkler 14.5 to 14.2, MASE of
# the mean 1.591 to 1.558, coverage unchanged.
tail_limit <- 2

# A distribution with each step's values and paths moved by
# step_move(s, q), a function of the values or NULL to leave step s as it
# is; q holds each step's median, 10% and 90% quantiles, a row a step.
move_steps <- function(dist, step_move) {
  q <- distribution_quantiles(dist, c(0.5, 0.1, 0.9))
  for (s in seq_along(dist$values)) {
    move <- step_move(s, q)
    if (is.null(move)) next
    dist$values[[s]] <- move(dist$values[[s]])
    dist$paths[, s] <- move(dist$paths[, s])
  }
  dist
}

# A distribution whose far tails are compressed (see tail_limit); the map
# keeps the order of values, each step's median and its central 80%.
compress_tails <- function(dist) {
  move_steps(dist, function(s, q) {
    limits <- tail_limit * c(q[s, 1L] - q[s, 2L], q[s, 3L] - q[s, 1L])
    if (!is.finite(q[s, 1L]) || !all(is.finite(limits) & limits > 0)) {
      return(NULL)
    }
    function(x) compressed_values(x, q[s, 1L], limits)
  })
}

# Values whose distance from the median passes its limit (limits below and
# above) moved to limit * (1 + log(distance / limit)).
compressed_values <- function(x, median, limits) {
  d <- x - median
  limit <- limits[1L + (d > 0)]
  far <- which(abs(d) > limit)
  d[far] <- sign(d[far]) * limit[far] * (1 + log(abs(d[far]) / limit[far]))
  median + d
}

# A distribution with each step's two sides brought within `limit` of
# each other: with `below` and `above` the median's distances to the 10%
# and 90% quantiles, a step whose wider side is more than `limit` times the
# narrower one gets sides of their geometric mean times and over
# sqrt(limit), each side's values scaled alike; with limit 1 both sides
# become the geometric mean. A path that climbs widens its window and so
# its next residuals, which climbs further: the simulator's upper side can
# run many times longer than its lower one without the data saying so,
# and drags the mean. The median, the order of values and the paths' ranks
# are kept.
balance_distribution <- function(dist, limit = 1) {
  move_steps(dist, function(s, q) {
    factors <- side_factors(q[s, 1L] - q[s, 2L], q[s, 3L] - q[s, 1L], limit)
    if (is.null(factors)) return(NULL)
    function(x) {
      d <- x - q[s, 1L]
      q[s, 1L] + d * factors[1L + (d > 0)]
    }
  })
}

# The factors that scale the sides below and above a median to their
# limited_sides(); NULL when a width is not positive.
side_factors <- function(below, above, limit = 1) {
  if (!all(is.finite(c(below, above))) || below <= 0 || above <= 0) {
    return(NULL)
  }
  sides <- limited_sides(below, above, limit)
  c(sides$below / below, sides$above / above)
}

# The widths of two sides (vectors) brought within `limit` of each other
# around their geometric mean (see balance_distribution()); sides already
# within it are kept.
limited_sides <- function(below, above, limit) {
  mid <- sqrt(below * above)
  root <- sqrt(limit)
  up <- above > limit * below
  down <- below > limit * above
  list(below = ifelse(up, mid / root, ifelse(down, mid * root, below)),
       above = ifelse(up, mid * root, ifelse(down, mid / root, above)))
}

# Calibration errors of origin forecasts balanced as the forecast will be
# (balance_distribution() with the same limit), so that the map is fitted
# on forecasts shaped like those it is applied to.
balanced_errors <- function(errors, limit = 1) {
  sides <- limited_sides(errors$below, errors$above, limit)
  scale <- ifelse(errors$offsets > 0, sides$above / errors$above,
                  sides$below / errors$below)
  errors$offsets <- errors$offsets * scale
  errors[c("below", "above")] <- sides
  first <- limited_sides(errors$below1, errors$above1, limit)
  errors[c("below1", "above1")] <- first
  errors
}

# The side ratio limit a fit's calibration balances with; Inf for none.
# Fits made before the limit was a number stored whether they balanced.
calibration_side_ratio <- function(calibration) {
  balance <- calibration$balance
  if (is.numeric(balance)) return(balance)
  if (isTRUE(balance)) 1 else Inf
}

# A distribution with each step's values moved by the calibration map.
calibrate_distribution <- function(dist, params) {
  if (identical(unname(params), unname(no_calibration))) return(dist)
  move_steps(dist, function(s, q) {
    # below and above the median, at this step and at the first
    widths <- c(q[s, 1L] - q[s, 2L], q[s, 3L] - q[s, 1L],
                q[1L, 1L] - q[1L, 2L], q[1L, 3L] - q[1L, 1L])
    usable <- all(is.finite(c(dist$values[[s]], q[s, ], q[1L, ]))) &&
      all(widths > 0)
    if (!usable) return(NULL)
    function(x) {
      q[s, 1L] + step_offsets(x - q[s, 1L], s, widths, params)
    }
  })
}
