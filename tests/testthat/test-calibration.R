# The candidates' shares and the calibration map, both chosen on forecasts
# of the series' last values from rolling origins.

calibration <- function(...) {
  p <- quorvane:::no_calibration
  changes <- c(...)
  p[names(changes)] <- changes
  p
}

test_that("the calibration map moves distances from the median as set", {
  # Offsets below the median (reference distance 1.5, 1 at the first step)
  # and above it (2, and 1), at step 3.
  offset <- c(-3, -0.5, 0, 1, 4)
  cases <- list(
    list(calibration(), offset),
    list(calibration(level = log(2)), 2 * offset),
    # the first step's width, so distances shrink by 1.5 or 2
    list(calibration(follow = 0), c(-2, -1 / 3, 0, 0.5, 2)),
    # ... and grows in proportion to the step
    list(calibration(follow = 0, growth = 1), c(-6, -1, 0, 1.5, 6)),
    list(calibration(skew = log(2)), c(-1.5, -0.25, 0, 2, 8)),
    # squared distances in units of the reference
    list(calibration(shape = log(2)), c(-6, -1 / 6, 0, 0.5, 8))
  )
  for (case in cases) {
    expect_equal(quorvane:::calibrated_offsets(offset, 3, 1.5, 2, 1, 1,
                                               case[[1]]),
                 case[[2]], label = deparse(round(case[[1]], 3)))
  }
})

test_that("calibrating a distribution keeps each step's median and order", {
  # Two steps of five equally weighted values, around 10 and 20; the second
  # twice as wide as the first.
  medians <- c(10, 20)
  dist <- list(values = list(10 + c(-2, -1, 0, 1, 2), 20 + c(-4, -2, 0, 2, 4)),
               weights = rep(list(rep(0.2, 5)), 2),
               cdf = rep(list(cumsum(rep(0.2, 5))), 2),
               paths = cbind(c(8, 10, 12), c(16, 24, 20)))
  calibrate <- quorvane:::calibrate_distribution
  expect_identical(calibrate(dist, quorvane:::no_calibration), dist)
  # doubling every distance
  doubled <- calibrate(dist, calibration(level = log(2)))
  expect_equal(doubled$values, Map(function(v, m) m + 2 * (v - m),
                                   dist$values, medians))
  expect_equal(doubled$paths, cbind(c(6, 10, 14), c(12, 28, 20)))
  # the first step's width at every step
  flat <- calibrate(dist, calibration(follow = 0))
  expect_equal(flat$values, list(dist$values[[1]], dist$values[[1]] + 10))
  expect_equal(flat$paths, cbind(c(8, 10, 12), c(18, 22, 20)))
  # any map keeps the medians and the order, and moves paths with values
  moved <- calibrate(dist, calibration(level = 0.3, growth = -0.2, follow = 0.4,
                                       shape = 0.25, skew = -0.15))
  expect_identical(quorvane:::distribution_quantiles(moved, 0.5),
                   quorvane:::distribution_quantiles(dist, 0.5))
  for (s in 1:2) {
    expect_false(is.unsorted(moved$values[[s]], strictly = TRUE))
    at <- match(dist$paths[, s], dist$values[[s]])
    expect_identical(moved$paths[, s], moved$values[[s]][at])
  }
  expect_false(isTRUE(all.equal(moved$values, dist$values)))
  expect_identical(moved[c("weights", "cdf")], dist[c("weights", "cdf")])
})

test_that("far tails are compressed, the centre and the order kept", {
  # One step of 20 equally weighted values: 10% and 90% quantiles at 1
  # below and 2 above the median 0, and a runaway value at 400.
  v <- c(-30, -1, seq(-0.7, 0, length.out = 8), seq(0.1, 1.5, length.out = 7),
         2, 3, 400)
  n <- length(v)
  dist <- list(values = list(v), weights = list(rep(1 / n, n)),
               cdf = list(seq_len(n) / n), paths = cbind(rev(v)))
  q <- function(d) quorvane:::distribution_quantiles(d, c(0.1, 0.5, 0.9))
  expect_equal(q(dist), cbind(-1, 0, 2))
  out <- quorvane:::compress_tails(dist)
  limit <- quorvane:::tail_limit * c(1, 2)
  # within the limits nothing moves; beyond them, limit * (1 + log(d / limit))
  expected <- v
  expected[1] <- -limit[1] * (1 + log(30 / limit[1]))
  expected[n] <- limit[2] * (1 + log(400 / limit[2]))
  expect_equal(out$values[[1]], expected)
  expect_equal(q(out), q(dist))
  expect_identical(out$paths[, 1], rev(out$values[[1]]))
  expect_false(is.unsorted(out$values[[1]], strictly = TRUE))
  # a step without spread is left alone
  flat <- dist
  flat$values <- list(rep(5, n))
  flat$paths[] <- 5
  expect_identical(quorvane:::compress_tails(flat), flat)
})

test_that("balancing gives both sides of a step one width, in order", {
  # Step 1: 10% and 90% quantiles 1 below and 4 above the median 0, so both
  # sides become 2 wide; step 2 without spread below is left alone.
  v <- c(-1, -0.8, -0.5, -0.2, 0, 1, 2, 3, 4, 12)
  flat_below <- c(5, 5, 5, 5, 5, 5, 6, 7, 8, 9)
  dist <- list(values = list(v, flat_below),
               weights = rep(list(rep(0.1, 10)), 2),
               cdf = rep(list(seq_len(10) / 10), 2),
               paths = cbind(rev(v), rev(flat_below)))
  q <- function(d) quorvane:::distribution_quantiles(d, c(0.1, 0.5, 0.9))
  expect_equal(q(dist)[1, ], c(-1, 0, 4))
  out <- quorvane:::balance_distribution(dist)
  expect_equal(out$values[[1]], c(-2, -1.6, -1, -0.4, 0, 0.5, 1, 1.5, 2, 6))
  expect_equal(q(out)[1, ], c(-2, 0, 2))
  expect_identical(out$paths[, 1], rev(out$values[[1]]))
  expect_identical(out$values[[2]], dist$values[[2]])
  expect_identical(out$paths[, 2], dist$paths[, 2])
  # origin forecasts are balanced alike before the map is fitted to them
  errors <- list(offsets = rbind(c(-2, -1, 4, 8)), below = 1, above = 4,
                 below1 = 1, above1 = 1)
  balanced <- quorvane:::balanced_errors(errors)
  expect_equal(balanced$offsets, rbind(c(-4, -2, 2, 4)))
  expect_equal(unlist(balanced[c("below", "above", "below1", "above1")]),
               c(below = 2, above = 2, below1 = 1, above1 = 1))
  # within a ratio of 2: step 1's sides become 2 / sqrt(2) and 2 * sqrt(2)
  # (same geometric mean), a step already within it is kept
  within <- c(-2, -1, 0, 1, 2.5)
  dist2 <- list(values = list(v, within), weights = list(rep(0.1, 10), rep(0.2, 5)),
                cdf = list(seq_len(10) / 10, seq_len(5) / 5),
                paths = cbind(rev(v), c(within, within)))
  limited <- quorvane:::balance_distribution(dist2, limit = 2)
  expect_equal(q(limited)[1, ], c(-sqrt(2), 0, 2 * sqrt(2)))
  expect_equal(limited$values[[1]][10], 12 / sqrt(2))
  expect_identical(limited$values[[2]], within)
  expect_identical(limited$paths[, 2], dist2$paths[, 2])
  limited_errors <- quorvane:::balanced_errors(errors, limit = 2)
  expect_equal(limited_errors$offsets, rbind(c(-2, -1, 2, 4) * sqrt(2)))
  expect_equal(unlist(limited_errors[c("below", "above", "below1", "above1")]),
               c(below = sqrt(2), above = 2 * sqrt(2), below1 = 1, above1 = 1))
  # a limit of 1 is the full balance
  expect_identical(quorvane:::balance_distribution(dist, limit = 1), out)
})

test_that("seasonal series' forecasts are balanced, yearly ones kept within a ratio", {
  monthly <- quorvane(window(AirPassengers, end = c(1956, 12)))
  yearly <- quorvane(ts(50 + cumsum(c(0, rep(c(1, 3, -1, 2), 10))),
                        start = 1960))
  expect_identical(monthly$members[[1]]$calibration$balance, 1)
  expect_identical(yearly$members[[1]]$calibration$balance, 3)
  # fits that stored whether they balanced still forecast as they did
  expect_identical(vapply(list(list(balance = TRUE), list(balance = FALSE),
                               list()), quorvane:::calibration_side_ratio, 0),
                   c(1, Inf, Inf))
  sides <- function(fc) {
    s <- length(fc$median)
    unname(c(fc$upper[s, "80%"] - fc$median[s],
             fc$median[s] - fc$lower[s, "80%"]))
  }
  set.seed(3)
  raw <- sides(predict(monthly, h = 24, calibrate = FALSE))
  set.seed(3)
  balanced <- sides(predict(monthly, h = 24))
  # the simulator's upper side runs away; calibrated, only the fitted skew
  # (exp(2 * skew) between the sides) is left
  expect_gt(raw[1] / raw[2], 3)
  skew <- monthly$members[[1]]$calibration$params[["skew"]]
  expect_equal(balanced[1] / balanced[2], exp(2 * skew), tolerance = 1e-6)
})

test_that("the calibration widens forecasts too narrow and narrows ones too wide", {
  # Errors of 12 origins of 6 steps against standard normal forecasts: the
  # actual values spread 2 or 0.5 times as far, or as far.
  errors_for <- function(sd) {
    n <- 72L
    set.seed(1)
    z <- sample(qnorm(ppoints(n)))
    ref <- qnorm(0.9)
    list(step = rep(1:6, 12), actual = sd * z, median = rep(0, n),
         below = rep(ref, n), above = rep(ref, n), below1 = rep(ref, n),
         above1 = rep(ref, n),
         offsets = matrix(qnorm(quorvane:::calibration_probs), n, 13L,
                          byrow = TRUE))
  }
  # the log of the width factor at steps 1 and 6
  log_width <- function(p) p[["level"]] + p[["growth"]] * log(c(1, 6))
  narrow <- quorvane:::fit_calibration(errors_for(2))
  expect_true(all(log_width(narrow$params) > 0))
  expect_gt(narrow$coverage[["calibrated80"]], narrow$coverage[["raw80"]])
  wide <- quorvane:::fit_calibration(errors_for(0.5))
  expect_true(all(log_width(wide$params) < 0))
  expect_lt(wide$coverage[["calibrated80"]], wide$coverage[["raw80"]])
  right <- quorvane:::fit_calibration(errors_for(1))
  expect_lt(max(abs(right$params - quorvane:::no_calibration)), 0.02)
  expect_identical(right$n_errors, 72L)
  # too few errors keep the simulator's distribution
  few <- quorvane:::fit_calibration(lapply(errors_for(2), function(v) {
    if (is.matrix(v)) v[1:3, , drop = FALSE] else v[1:3]
  }))
  expect_identical(few$params, quorvane:::no_calibration)
})

test_that("evidence shares go to the candidates whose mixture scores best", {
  actual <- c(1, 4, 2, 8, 5, 7)
  grid <- function(offsets) {
    actual + matrix(offsets, length(actual), 50L, byrow = TRUE)
  }
  on_target <- grid(rep(0, 50))
  evidence <- list(step = rep(1:3, 2), actual = actual,
                   quantiles = list(grid(seq(-5, 5, length.out = 50)),
                                    on_target, grid(rep(3, 50))))
  shares <- quorvane:::evidence_shares
  expect_equal(unname(shares(evidence)), c(0, 1, 0))
  # a fixed first share leaves the rest to the best of the others
  expect_equal(unname(shares(evidence, first = 0.25)), c(0.25, 0.75, 0))
  # two candidates off by one on either side: an even mixture beats both
  evidence$quantiles <- list(grid(rep(1, 50)), grid(rep(-1, 50)))
  expect_equal(unname(shares(evidence)), c(0.5, 0.5))
  # half of the shares spread evenly over the candidates not ruled out
  evidence$quantiles <- list(grid(rep(0.2, 50)), grid(rep(0.25, 50)),
                             grid(rep(3, 50)))
  expect_equal(unname(shares(evidence)), c(1, 0, 0))
  expect_equal(unname(shares(evidence, weight = 0.5)), c(0.75, 0.25, 0))
  expect_equal(unname(shares(evidence, first = 0.5, weight = 0.5)),
               c(0.5, 0.5, 0))
  # a best CRPS rounded below zero still keeps its candidate
  expect_identical(quorvane:::even_shares(c(-1e-17, 0.5, 2)), c(1, 0, 0))
  evidence$quantiles <- list(on_target)
  expect_identical(shares(evidence), 1)

  # A single series' fit spreads part of the shares over candidates the
  # evidence did not pick.
  set.seed(3)
  fit <- quorvane(cumsum(rnorm(40)) + 50)
  expect_false(all(fit$candidates$share * 4 == round(fit$candidates$share * 4)))
  expect_equal(sum(fit$candidates$share), 1)

  # A pooled model's series: the pooled set's share and their own
  # candidates' are chosen alike, half of them spread evenly.
  y <- c(3, 5, 4, 6, 8, 7, 9, 8, 10, 12, 11, 13, 12, 14, 16, 15)
  model <- quorvane(list(a = y, b = rev(y)), window = 4, seasonal = "none")
  for (m in model$members) {
    expect_equal(sum(m$shares), 1)
    expect_length(m$partners, length(m$shares) - 1L)
    expect_gt(m$calibration$n_errors, 0L)
  }
  quarters <- unlist(lapply(model$members, function(m) {
    m$shares * 4 == round(m$shares * 4)
  }))
  expect_false(all(quarters))
})

test_that("origin forecasts see only the training cases before their origin", {
  set.seed(1)
  y <- ts(10 + 2 * (1:30) + rnorm(30, sd = 0.5))
  fit <- quorvane(y, calibrate = FALSE)
  models <- c(list(fit), fit$members[[1]]$partners)
  lags <- integer(0)
  for (m in models) {
    member <- m$members[[1]]
    lag <- quorvane:::series_lag(member)
    lags <- c(lags, lag)
    at <- quorvane:::model_at_origin(m, member, 20L)
    # a case's next value is at index window + case + lag of the series
    kept <- seq_len(20L - m$window - lag)
    expect_identical(at$object$train_states,
                     m$train_states[kept, , drop = FALSE])
    expect_identical(at$object$train_residuals,
                     m$train_residuals[kept, , drop = FALSE])
    expect_identical(at$object$train_scales, m$train_scales[kept])
    expect_identical(as.numeric(at$member$x), as.numeric(y)[1:20])
    expect_identical(at$member$z, member$z[seq_len(20L - lag)])
  }
  # models of the values and of their changes
  expect_setequal(lags, 0:1)
})

test_that("quarterly series get a model of changes with or without a season, monthly ones not", {
  set.seed(2)
  trend <- 10 + 2 * (1:48) + rnorm(48, sd = 0.5)
  season <- rep(c(6, -2, -6, 2), 12)
  for (case in list(
    list(frequency = 4, seasonal = "none", season = "none", changes = TRUE),
    list(frequency = 4, seasonal = "auto", season = "additive", changes = TRUE),
    list(frequency = 12, seasonal = "none", season = "none", changes = FALSE),
    list(frequency = 12, seasonal = "auto", season = "additive",
         changes = FALSE))) {
    y <- ts(trend + if (case$season == "none") 0 else season,
            frequency = case$frequency)
    fit <- quorvane(y, seasonal = case$seasonal)
    label <- paste("frequency", case$frequency, case$seasonal)
    expect_identical(fit$members[[1]]$prep$season$type, case$season,
                     label = label)
    expect_identical(any(fit$candidates$changes), case$changes, label = label)
  }
  # the seasonal quarterly series' model of changes models the adjusted
  # series' differences and forecasts its season back
  fit <- quorvane(ts(trend + season, frequency = 4), calibrate = FALSE)
  changes <- Filter(function(p) quorvane:::is_differenced(p$members[[1L]]$prep),
                    c(list(fit), fit$members[[1L]]$partners))
  expect_length(changes, 2L)
  expect_identical(changes[[1L]]$members[[1L]]$prep$season$type, "additive")
  set.seed(1)
  fc <- predict(fit, h = 8)
  expect_true(all(diff(fc$mean[c(1, 5)]) > 0, diff(fc$mean[c(2, 6)]) > 0))
  expect_gt(fc$mean[1] - fc$mean[3], 6)
})

test_that("a series that shows it is stationary gets no model of changes", {
  set.seed(5)
  cases <- list(
    list(y = arima.sim(list(ar = 0.7), 200), stationary = TRUE),
    list(y = cumsum(rnorm(200)), stationary = FALSE),
    list(y = 5 + 0.2 * (1:200) + rnorm(200), stationary = FALSE),
    # too short to tell
    list(y = arima.sim(list(ar = 0.5), 30), stationary = FALSE),
    list(y = rep(3, 60), stationary = FALSE),
    # degenerate regressions and overflowing changes
    list(y = rep(c(1, 2, 3), 20), stationary = FALSE),
    list(y = c(rnorm(59), 1e308, -1e308), stationary = FALSE))
  for (i in seq_along(cases)) {
    expect_identical(quorvane:::looks_stationary(cases[[i]]$y),
                     cases[[i]]$stationary, label = paste("case", i))
  }
  for (i in 1:2) {
    fit <- quorvane(ts(cases[[i]]$y))
    expect_identical(any(fit$candidates$changes), !cases[[i]]$stationary,
                     label = paste("candidates of case", i))
  }
})

test_that("a trend is continued by the model of the series' changes", {
  set.seed(1)
  y <- ts(10 + 2 * (1:30) + rnorm(30, sd = 0.5))
  # the fit is reproducible and leaves the caller's stream as it was
  set.seed(7)
  before <- .Random.seed
  fit <- quorvane(y)
  expect_identical(.Random.seed, before)
  again <- quorvane(y)
  expect_identical(again$candidates, fit$candidates)
  expect_identical(again$members, fit$members)
  expect_gt(fit$members[[1]]$calibration$n_errors, 0L)

  set.seed(1)
  fc <- predict(fit, h = 10, nsim = 300)
  changes <- grepl("changes", fc$runs$model)
  expect_gt(sum(fc$runs$share[changes]), 0)
  line <- 10 + 2 * (31:40)
  expect_lt(max(abs(fc$median - line)), 3)
  expect_true(all(fc$lower[, "80%"] < line & line < fc$upper[, "80%"]))
  set.seed(1)
  expect_identical(predict(fit, h = 10, nsim = 300)$distribution,
                   fc$distribution)

  # calibrate = FALSE forecasts the candidates' mixture as it is; the
  # calibration then moves that mixture and compresses its far tails
  set.seed(1)
  raw <- predict(fit, h = 10, nsim = 300, calibrate = FALSE)
  set.seed(1)
  mixture <- quorvane:::forecast_distribution(fit, fit$members[[1]], 10, 300,
                                              list())
  expect_identical(raw$distribution$values, mixture$values)
  expect_identical(raw$settings$calibration, quorvane:::no_calibration)
  params <- fit$members[[1]]$calibration$params
  expect_identical(fc$settings$calibration, params)
  calibrated <- quorvane:::compress_tails(
    quorvane:::calibrate_distribution(mixture, params))
  expect_identical(fc$distribution$values, calibrated$values)
  expect_identical(fc$paths, calibrated$paths)
})
