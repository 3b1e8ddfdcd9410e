# The fit's arithmetic, checked against the values the native simulator
# computes for the same windows.

expect_rel <- function(actual, expected, tol = 1e-12) {
  actual <- as.numeric(actual)
  expected <- as.numeric(expected)
  expect_equal(length(actual), length(expected))
  rel <- abs(actual - expected) / pmax(abs(expected), 1e-300)
  rel[actual == expected] <- 0
  expect_lt(max(rel), tol)
}

# Anchors and scale of one window as the native simulator sees them: the
# anchors are the first step's component locations; the scale is recovered
# from a single training case whose residuals are 2^20 (no jitter), so the
# first step's candidates are anchor + scale * 2^20.
native_state <- function(window, anchor_probs) {
  k <- length(anchor_probs) + 5L
  res <- forecast_paths(
    history = window, horizon = 1L, nsim = 1L, anchor_probs = anchor_probs,
    train_states = matrix(0, 1L, k), train_residuals = matrix(2^20, 1L, k),
    train_class_probs = matrix(1 / k, 1L, k), gate_coef = matrix(0, k + 1L, k),
    state_center = rep(0, k), state_scale = rep(1, k), k_neighbors = 1L,
    residual_bw = 0, return_components = TRUE
  )
  anchors <- res$component_locations[[1]][1, ]
  scale <- (res$component_samples[[1]][1, ] - anchors) / 2^20
  list(anchors = anchors, scale = scale[1])
}

test_that("window states agree with the simulator's for varied windows", {
  probs <- c(0.1, 0.25, 0.5, 0.9)
  windows <- list(
    as.numeric(tail(AirPassengers, 12)),
    c(1, 2, 3, 4, 1000),          # MAD
    c(0, 0, 0, 0, 10),            # MAD and IQR are 0: standard deviation
    c(2, 2, 2, 2),                # everything 0: the floor
    c(5.5, -3.25, 8, 1e-3, 7, 7), # even length
    c(0.1, 0.3),
    as.numeric(tail(Nile, 9)) * 1e6
  )
  for (w in windows) {
    lib <- native_state(w, probs)
    r <- window_states(w, probs, relative_state = TRUE)
    expect_rel(r$anchors, lib$anchors)
    expect_rel(r$scale, lib$scale, 1e-9)
    expect_rel(r$features, (lib$anchors - w[length(w)]) / lib$scale, 1e-9)
    expect_identical(window_states(w, probs, FALSE)$features, r$anchors)
  }
  expect_identical(window_states(c(1, 2, 3, 4, 1000))$scale, 1.4826)
  expect_identical(window_states(c(0, 0, 0, 0, 10))$scale, sqrt(20))
  expect_identical(window_states(c(2, 2, 2, 2))$scale, 2e-8)
})

test_that("the fit's last window and training rows match the simulator", {
  fit <- quorvane(AirPassengers, anchor_probs = c(0.1, 0.5), window = 12,
                  lambda = NULL, seasonal = "multiplicative",
                  relative_state = TRUE)
  member <- fit$members[[1]]
  settings <- fit[quorvane:::simulation_setting_names]
  settings$error_scale <- 0
  res <- quorvane:::simulate_native(fit, member, 1L, 2L, settings, numeric(0),
                                    return_components = TRUE)
  expect_identical(fit$season$type, "multiplicative")
  last <- window_states(tail(member$z, fit$window), fit$anchor_probs)
  expect_rel(res$component_locations[[1]][2, ], last$anchors)

  y <- member$z
  for (i in c(1L, 50L, nrow(fit$train_states))) {
    w <- y[i:(i + fit$window - 1L)]
    lib <- native_state(w, fit$anchor_probs)
    features <- (lib$anchors - w[fit$window]) / lib$scale
    expect_rel(fit$train_scales[i], lib$scale, 1e-9)
    expect_rel(fit$train_states[i, ],
               (features - fit$state_center) / fit$state_scale, 1e-9)
    # residuals are in window scales relative to each anchor
    expect_rel(lib$anchors + fit$train_residuals[i, ] * lib$scale,
               rep(y[i + fit$window], length(lib$anchors)), 1e-12)
  }
})

test_that("soft class probabilities favour the nearest anchor", {
  fit <- quorvane(Nile, window = 8, lambda = NULL, relative_state = TRUE)
  p <- fit$train_class_probs
  expect_equal(rowSums(p), rep(1, nrow(p)), tolerance = 1e-14)
  nearest <- apply(abs(fit$train_residuals), 1L, which.min)
  expect_identical(apply(p, 1L, which.max), nearest)
  # a narrower class_bw concentrates the probability on the nearest anchor
  sharp <- quorvane(Nile, window = 8, lambda = NULL, relative_state = TRUE,
                    class_bw = 0.2)$train_class_probs
  rows <- seq_len(nrow(p))
  expect_true(all(sharp[cbind(rows, nearest)] >= p[cbind(rows, nearest)]))
})

test_that("the gate matches an unpenalised multinomial fit on soft targets", {
  skip_if_not_installed("nnet")
  fit <- quorvane(lynx, window = 6, anchor_probs = numeric(0),
                  relative_state = FALSE, gate_penalty = 0)
  z <- fit$train_states
  mine <- quorvane:::softmax_rows(cbind(1, z) %*% fit$gate_coef)
  ref <- nnet::multinom(fit$train_class_probs ~ z, trace = FALSE,
                        maxit = 2000, reltol = 1e-12)
  expect_equal(unname(mine), unname(fitted(ref)), tolerance = 1e-4)
  expect_identical(dim(fit$gate_coef), c(6L, 5L))
})

test_that("degenerate series do not divide by zero", {
  fit <- quorvane(rep(3, 30), window = 5)
  expect_true(all(fit$state_scale == 1))
  expect_true(all(is.finite(fit$train_states)))
  set.seed(1)
  fc <- predict(fit, h = 3, nsim = 50)
  expect_equal(as.numeric(fc$mean), rep(3, 3), tolerance = 1e-6)
})

test_that("the preparation is undone exactly on forecasts", {
  # A constant level times a fixed seasonal factor: after the log and the
  # seasonal adjustment the model's series is flat, so every forecast
  # quantile is the next cycle of the series.
  pattern <- exp(0.2 * sin(2 * pi * (1:12) / 12))
  y <- ts(100 * rep(pattern, 10), frequency = 12, start = c(2000, 1))
  for (seasonal in c("auto", "additive")) {
    fit <- quorvane(y, lambda = 0, seasonal = seasonal, window = 12)
    expect_identical(fit$season$type, "additive")
    set.seed(1)
    fc <- predict(fit, h = 15, nsim = 50)
    expected <- 100 * pattern[c(1:12, 1:3)]
    expect_equal(as.numeric(fc$median), expected, tolerance = 1e-6)
    expect_equal(as.numeric(fc$lower[, "95%"]), expected, tolerance = 1e-6)
    expect_equal(as.numeric(fc$paths[7, ]), expected, tolerance = 1e-6)
    expect_equal(as.numeric(fc$fitted[13:120]), as.numeric(y[13:120]),
                 tolerance = 1e-6)
  }
  # and in general the model's series maps back onto the series, up to its
  # grid of 2^-20 units
  x <- as.numeric(AirPassengers)
  for (lambda in list(0.3, NULL)) {
    seasonal <- if (is.null(lambda)) "multiplicative" else "additive"
    fit <- quorvane(AirPassengers, window = 12, lambda = lambda,
                    seasonal = seasonal, relative_state = TRUE,
                    calibrate = FALSE)
    m <- fit$members[[1]]
    transformed <- if (is.null(lambda)) x else quorvane:::box_cox(x, lambda)
    adjusted <- quorvane:::deseasonalise(transformed, m$prep$season,
                                         seq_along(x))
    off_grid <- abs(quorvane:::without_unit(m$z, m$prep) - adjusted)
    expect_lte(max(off_grid), 2^-21 * m$prep$unit * (1 + 1e-6))
    back <- quorvane:::undo_preparation(m$z, m$prep, seq_along(m$z))
    expect_lt(max(abs(back / x - 1)), 1e-7)
  }
  expect_error(quorvane(co2 - 340, seasonal = "multiplicative"), "positive")
  expect_error(quorvane(co2 - 340, lambda = 0), "positive.*lambda = NULL")
})

test_that("seasonality is removed only on evidence, for every period", {
  set.seed(1)
  trend <- ts(1000 + 50 * (1:60) + rnorm(60, sd = 20), frequency = 12)
  cases <- list(
    list(AirPassengers, "additive", 12),
    list(UKDriverDeaths, "additive", 12),
    list(trend, "none", numeric(0)),
    list(Nile, "none", numeric(0)),
    list(ts(as.numeric(AirPassengers), frequency = 12.2), "additive", 12)
  )
  for (case in cases) {
    fit <- quorvane(case[[1]], window = 6, calibrate = FALSE)
    expect_identical(fit$season$type, case[[2]])
    expect_identical(vapply(fit$season$components, `[[`, 0, "period"),
                     case[[3]])
  }
  # the trend at frequency 12 gets no January drop in its first steps
  set.seed(2)
  fc <- predict(quorvane(trend, calibrate = FALSE), h = 3, nsim = 500)
  expect_true(all(diff(as.numeric(fc$median)) > 0))
  # two seasonal periods: both components are removed and put back
  t <- 1:(24 * 7 * 4)
  y <- 50 + 10 * sin(2 * pi * t / 24) + 5 * sin(2 * pi * t / 168) +
    rnorm(length(t), sd = 0.5)
  y <- structure(ts(y, frequency = 24), msts = c(24, 168),
                 class = c("msts", "ts"))
  fit <- quorvane(y, window = 6, lambda = NULL, calibrate = FALSE)
  expect_identical(vapply(fit$season$components, `[[`, 0, "period"),
                   c(24, 168))
})

test_that("the seasonal window follows a pattern that moves, on enough evidence", {
  # a December peak that moved to November five years before the end
  peak_at <- function(month) replace(replace(rep(0, 12), month, 10), month - 1, 4)
  season <- c(rep(peak_at(12), 15), rep(peak_at(11), 5))
  for (seed in 1:3) {
    set.seed(seed)
    y <- 100 + 0.2 * seq_along(season) + season + rnorm(length(season))
    expect_identical(quorvane:::seasonal_window(y, 12), 7L)
    # five cycles leave one test cycle of 12 values: too few to choose on
    expect_identical(quorvane:::seasonal_window(y[1:60], 12), 13L)
  }
  expect_identical(quorvane:::seasonal_window(rnorm(28), 4), 13L)
  set.seed(1)
  fc <- predict(quorvane(ts(y, frequency = 12)), h = 12, nsim = 500)
  expect_identical(which.max(fc$median), 11L)
})

test_that("forecasts from an origin see only the seasonal pattern before it", {
  # a quarterly pattern that grows steadily: a fit of the whole series
  # knows its later size at earlier origins, the series cut there does not
  set.seed(3)
  pattern <- rep(c(8, -2, -4, -2), 12) * seq(1, 4, length.out = 48)
  y <- ts(100 + pattern + rnorm(48), frequency = 4)
  origin <- 36
  fit <- quorvane(y, lambda = NULL, relative_state = TRUE, seasonal = "additive")
  cut <- quorvane(ts(y[seq_len(origin)], frequency = 4), lambda = NULL,
                  relative_state = TRUE, seasonal = "additive")
  at <- quorvane:::member_up_to(fit$members[[1L]], origin)
  ahead <- origin + 1:8
  season_ahead <- function(member) {
    quorvane:::season_at(member$prep$season, ahead)
  }
  expect_equal(season_ahead(at), season_ahead(cut$members[[1L]]))
  expect_gt(max(abs(season_ahead(fit$members[[1L]]) - season_ahead(at))), 1)
  # the window the origin forecast starts from is adjusted the same way
  # (the model's units are the whole series', rounded to their own grid)
  adjusted <- function(member) {
    quorvane:::without_unit(utils::tail(member$z, 4), member$prep)
  }
  expect_equal(adjusted(at), adjusted(cut$members[[1L]]), tolerance = 1e-6)
})

test_that("automatic choices follow the data and leave the caller's stream", {
  set.seed(42)
  before <- .Random.seed
  a <- quorvane(AirPassengers)
  expect_identical(.Random.seed, before)
  b <- quorvane(AirPassengers)
  expect_identical(a$candidates, b$candidates)
  expect_identical(a$members[[1L]]$calibration, b$members[[1L]]$calibration)
  # nor do they depend on the caller's generator, which stays as it was
  old <- RNGkind("L'Ecuyer-CMRG")
  set.seed(42)
  before <- .Random.seed
  other <- quorvane(AirPassengers)
  expect_identical(.Random.seed, before)
  RNGkind(old[1L], old[2L], old[3L])
  expect_identical(other$candidates, a$candidates)
  expect_identical(other$members[[1L]]$calibration,
                   a$members[[1L]]$calibration)
  # a positive monthly series: with and without the log, relative and
  # absolute states, no model of its changes (it has a seasonal period);
  # shares half in quarters and half even over the candidates not ruled
  # out (here eighths), and the fit is the candidate with the largest one
  expect_identical(a$candidates$lambda, c("none", "none", "0", "0"))
  expect_identical(a$candidates$relative_state, c(TRUE, FALSE, TRUE, FALSE))
  shares <- a$candidates$share
  expect_equal(sum(shares), 1)
  expect_equal(shares * 8, round(shares * 8))
  main <- which.max(shares)
  expect_identical(a$lambda, list(NULL, NULL, 0, 0)[[main]])
  expect_identical(a$relative_state, a$candidates$relative_state[main])
  expect_identical(a$lambda, 0)  # a multiplicative series gets the log
  expect_identical(a$window, 6L)
  # its partners are the other candidates with a share, shares in the same
  # order, own first
  member <- a$members[[1L]]
  expect_identical(unname(member$shares),
                   unname(c(shares[main], shares[-main][shares[-main] > 0])))
  expect_length(member$partners, sum(shares > 0) - 1L)
  # without calibration: every candidate, in equal shares
  even <- quorvane(AirPassengers, calibrate = FALSE)
  expect_identical(even$candidates$share, rep(0.25, 4))
  expect_length(even$members[[1L]]$partners, 3L)
  expect_null(even$members[[1L]]$calibration)
  # a forecast's runs share its paths in their shares, each at least one
  for (nsim in c(10L, 2L)) {
    set.seed(1)
    fc <- predict(even, h = 3, nsim = nsim)
    simulated <- unname(vapply(fc$native, function(n) nrow(n$simulations), 0L))
    expect_identical(simulated, pmax(1L, as.integer(diff(round(0:4 / 4 * nsim)))))
    expect_identical(dim(fc$paths), c(nsim, 3L))
    expect_true(all(is.finite(fc$paths)))
  }
  # a partner with the same transformation models the same prepared series
  same <- Filter(function(p) identical(p$lambda, even$lambda),
                 even$members[[1L]]$partners)
  expect_length(same, 1L)
  expect_identical(same[[1L]]$members[[1L]]$z, even$members[[1L]]$z)
  expect_false(same[[1L]]$relative_state)
  # a yearly series also gets models of its changes, one per
  # transformation; a series with negative values no log
  yearly <- quorvane(LakeHuron, calibrate = FALSE)
  expect_identical(nrow(yearly$candidates), 6L)
  changes <- Filter(function(p) quorvane:::is_differenced(p$members[[1L]]$prep),
                    yearly$members[[1L]]$partners)
  expect_identical(vapply(changes, function(p) quorvane:::lambda_label(p$lambda),
                          ""), c("none", "0"))
  expect_identical(quorvane(LakeHuron - 579, calibrate = FALSE)$candidates$lambda,
                   rep("none", 3))
  # a quarterly series gets its own window and, seasonally adjusted, a
  # model of its changes per transformation
  q <- quorvane(window(UKgas, end = c(1979, 4)))
  expect_identical(q$window, 3L)
  expect_identical(nrow(q$candidates), 6L)
  expect_identical(sum(q$candidates$changes), 2L)
  # wider neighbour weights only for a short quarterly series
  expect_identical(c(q$state_bw,
                     quorvane(UKgas, calibrate = FALSE)$state_bw, a$state_bw,
                     yearly$state_bw), c(2, 1, 1, 1))
  expect_identical(quorvane(UKgas, state_bw = 0.5, calibrate = FALSE)$state_bw,
                   0.5)
  expect_identical(yearly$window, 4L)
  # several windows are evaluated
  w <- quorvane(AirPassengers, window = c(6, 12), relative_state = TRUE,
                calibrate = FALSE)
  expect_identical(w$selection$window, c(6L, 12L))
  expect_true(w$window %in% c(6L, 12L))
  # a stationary yearly series is better served by absolute states
  set.seed(3)
  ar <- arima.sim(list(ar = 0.5), 200, sd = 5) + 100
  ar_fit <- quorvane(ar)
  absolute <- !ar_fit$candidates$relative_state
  expect_gt(sum(ar_fit$candidates$share[absolute]), 0.5)
  expect_false(ar_fit$relative_state)
  # fixed choices are not searched
  fixed <- quorvane(Nile, window = 5, lambda = NULL, relative_state = TRUE)
  expect_identical(nrow(fixed$candidates), 1L)
  expect_identical(fixed$candidates$share, 1)
  expect_length(fixed$members[[1L]]$partners, 0L)
  expect_identical(fixed$k_neighbors, 19L)  # about 2 * sqrt(95)
})

test_that("short series get a model down to five values", {
  short <- ts(c(10, 12, 11, 13, 12, 14, 13, 15), frequency = 4)
  expect_s3_class(quorvane(short), "quorvane")
  for (n in 5:7) {
    fit <- quorvane(c(3, 5, 4, 6, 5, 7, 6)[1:n])
    expect_gte(nrow(fit$train_states), 3L)
  }
  expect_error(quorvane(1:4), "needs at least 5")
  expect_error(quorvane(1:8, window = 6), "shorter window \\(at least 2\\)")
})

test_that("spread widens each step's distribution around its median", {
  # On the series' scale, after the log is undone and the calibration
  # applied: the median stays, the quantiles, mixture and paths move away
  # from it by the factor.
  y <- ts(exp(4 + cumsum(c(0.3, rep(c(0.05, -0.02, 0.04), 20)))),
          frequency = 12)
  fit_with <- function(spread = NULL) {
    quorvane(y, lambda = 0, seasonal = "none", relative_state = TRUE,
             spread = spread)
  }
  forecast <- function(fit, ...) {
    set.seed(3)
    predict(fit, h = 6, nsim = 200, level = c(50, 95), ...)
  }
  plain_fit <- fit_with()
  expect_false(isTRUE(all.equal(unname(plain_fit$members[[1L]]$calibration$params),
                                unname(quorvane:::no_calibration))))
  plain <- forecast(plain_fit)
  wide_fit <- fit_with(1.5)
  wide <- forecast(wide_fit)
  expect_identical(c(wide_fit$spread, wide$settings$spread), c(1.5, 1.5))
  expect_identical(c(plain$settings$spread, plain$settings$tail_spread), c(1, 0))
  # the fit's factor and the same factor given to predict() agree
  expect_identical(forecast(plain_fit, spread = 1.5)$distribution,
                   wide$distribution)
  expect_identical(forecast(wide_fit, spread = 1)$distribution,
                   plain$distribution)
  m <- as.numeric(plain$median)
  expect_equal(as.numeric(wide$median), m)
  for (col in c("50%", "95%")) {
    expect_equal(as.numeric(wide$upper[, col]) - m,
                 1.5 * (as.numeric(plain$upper[, col]) - m))
    expect_equal(as.numeric(wide$lower[, col]) - m,
                 1.5 * (as.numeric(plain$lower[, col]) - m))
  }
  probs <- c(0.05, 0.5, 0.9)
  expect_equal(quorvane:::forecast_quantiles(wide, probs) - m,
               1.5 * (quorvane:::forecast_quantiles(plain, probs) - m))
  expect_equal(wide$paths - rep(m, each = 200),
               1.5 * (plain$paths - rep(m, each = 200)))
  expect_gt(min(wide$upper[, "95%"] - plain$upper[, "95%"]), 0)
  # a factor that would carry values below zero stops at the lower bound of
  # a positive series
  far <- forecast(plain_fit, spread = 60)
  expect_true(any(far$lower[, "95%"] == 0))
  expect_gte(min(far$lower, far$paths, unlist(far$distribution$values)), 0)
})

test_that("tail_spread moves each value away from the median by its level", {
  # one step of five equally weighted values, median 0: the outer values sit
  # at levels 0.1 and 0.9, whose factor is 1 + 0.5 * (qnorm(0.9) - 1), the
  # inner ones at 0.3 and 0.7, inside the central 68%
  dist <- list(values = list(c(-2, -1, 0, 1, 4)), weights = list(rep(0.2, 5)),
               cdf = list(cumsum(rep(0.2, 5))),
               paths = matrix(c(4, -2, 0, 1), 4, 1))
  outer <- 1 + 0.5 * (qnorm(0.9) - 1)
  out <- quorvane:::widen_distribution(dist, 1, 0.5)
  expect_equal(out$values[[1]], c(-2 * outer, -1, 0, 1, 4 * outer))
  expect_identical(out[c("weights", "cdf")], dist[c("weights", "cdf")])
  expect_equal(out$paths[, 1], c(4 * outer, -2 * outer, 0, 1))
  # spread multiplies every distance on top
  both <- quorvane:::widen_distribution(dist, 2, 0.5)
  expect_equal(both$values[[1]], 2 * out$values[[1]])
  expect_identical(quorvane:::widen_distribution(dist, 1, 0), dist)
  # through predict(): the fit's tail_spread is applied, the median stays
  # and the 95% bounds move out; tail_spread = 0 given to predict() turns it
  # off
  fit <- quorvane(window(UKgas, end = c(1969, 4)), calibrate = FALSE,
                  tail_spread = 0.3)
  set.seed(5)
  plain <- predict(fit, h = 4, nsim = 300, tail_spread = 0)
  set.seed(5)
  wide <- predict(fit, h = 4, nsim = 300)
  expect_identical(c(plain$settings$tail_spread, wide$settings$tail_spread),
                   c(0, 0.3))
  expect_equal(wide$median, plain$median)
  expect_true(all(wide$upper[, "95%"] > plain$upper[, "95%"]))
  expect_true(all(wide$lower[, "95%"] < plain$lower[, "95%"]))
  # the central half is inside the 68% and does not move
  q <- function(fc) quorvane:::forecast_quantiles(fc, c(0.25, 0.75))
  expect_equal(q(wide), q(plain))
  expect_error(predict(fit, h = 2, tail_spread = -1), "tail_spread must be")
})

test_that("tails stay finite where running sums round past 0 or 1", {
  # A mixture of two runs as it comes: its sums pass 1 by 4.4e-16 before a
  # last weight of 2e-17, and its lowest value has weight 0, so the levels
  # of the extremes are 1 + 4.4e-16 and 0, where qnorm() is infinite or NaN.
  w <- c(0, 0.25, 0.5, 0.25, 2e-17)
  dist <- list(values = list(c(-3, -1, 0, 1, 5)), weights = list(w),
               cdf = list(c(0, 0.25, 0.75, 1 + 4.4e-16, 1 + 4.4e-16)),
               paths = matrix(c(-1, 0, 1, 5), 4, 1))
  levels <- quorvane:::mid_levels(dist$cdf[[1]], w)
  expect_true(all(levels > 0 & levels < 1))
  expect_no_warning(out <- quorvane:::widen_distribution(dist, 1, 0.3))
  v <- out$values[[1]]
  expect_true(all(is.finite(v)))
  expect_false(is.unsorted(v, strictly = TRUE))
  expect_true(v[1] < -3 && v[5] > 5)  # the extremes still move out
  expect_true(all(is.finite(out$paths)))

  # A short quarterly series whose forecast's last step hit it: NaN in the
  # mixture's mean and standard deviation and in three paths.
  fit <- quorvane(ts(c(861, 331, 268, 626, 711, 244, 203, 522, 639),
                     frequency = 4), tail_spread = 0.3)
  set.seed(2)
  expect_no_warning(fc <- predict(fit, h = 8, nsim = 1000))
  expect_true(all(is.finite(fc$paths)))
  expect_true(all(is.finite(fc$mixture_mean) & is.finite(fc$sd)))
})

test_that("bad input fails with a clear message", {
  cases <- list(
    list(quote(quorvane(letters)), "numeric vector"),
    list(quote(quorvane(numeric(0))), "y has no values"),
    list(quote(quorvane(cbind(1:20, 1:20))), "univariate"),
    list(quote(quorvane(c(1:10, Inf, 1:10))), "infinite value.*position 11"),
    list(quote(quorvane(1:12, window = 10)), "needs at least 13"),
    list(quote(quorvane(Nile, window = 1)), "window must be NULL or whole numbers >= 2"),
    list(quote(quorvane(Nile, window = 2.5)), "window must be"),
    list(quote(quorvane(Nile, anchor_probs = 1.5)), "anchor_probs"),
    list(quote(quorvane(Nile, anchor_probs = NA_real_)), "anchor_probs"),
    list(quote(quorvane(Nile, k_neighbors = 0)), "k_neighbors"),
    list(quote(quorvane(Nile, state_bw = -1)), "state_bw"),
    list(quote(quorvane(Nile, error_scale = 2)), "error_scale"),
    list(quote(quorvane(Nile, rho_min = 0.9, rho_max = 0.5)), "rho_min"),
    list(quote(quorvane(Nile, resample_mode = 5)), "resample_mode"),
    list(quote(quorvane(Nile, relative_state = NA)), "relative_state"),
    list(quote(quorvane(Nile, lambda = 5)), "lambda"),
    list(quote(quorvane(Nile, gate_penalty = -1)), "gate_penalty"),
    list(quote(quorvane(Nile, spread = 0)), "spread must be NULL or a single finite number > 0"),
    list(quote(quorvane(Nile, spread = c(1, 2))), "spread must be"),
    list(quote(quorvane(Nile, spread = NA_real_)), "spread must be"),
    list(quote(quorvane(Nile, tail_spread = -0.1)), "tail_spread must be NULL or a single finite number >= 0"),
    list(quote(quorvane(Nile, tail_spread = Inf)), "tail_spread must be")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})
