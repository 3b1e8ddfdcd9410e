# Forecasts that stay sane on the inputs that used to break them.

width_ratio <- function(fc, x) {
  max((fc$upper[, "95%"] - fc$lower[, "95%"]) / diff(range(x)))
}

test_that("flat windows neither explode nor collapse the forecast", {
  set.seed(1)
  walk <- c(100 + cumsum(rnorm(40)), rep(105, 8), 105 + cumsum(rnorm(30)))
  set.seed(2)
  rounded <- round(50 + cumsum(rnorm(120, sd = 0.4)))
  cases <- list(
    sparse = c(0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 2, 5, 0, 0, 0, 0,
               0, 0, 0, 0, 4, 1, 0, 2, 0),
    walk = walk, rounded = rounded,
    zeros = c(rep(0, 40), 3, rep(0, 10))
  )
  for (name in names(cases)) {
    y <- cases[[name]]
    fit <- quorvane(y)
    expect_lte(max(abs(fit$train_residuals)), 6)
    set.seed(1)
    fc <- predict(fit, h = 12, nsim = 500)
    expect_true(all(is.finite(fc$upper)), label = name)
    expect_lt(width_ratio(fc, y), 20, label = name)
    # the last window may be flat, but the forecast still has spread
    expect_gt(min(fc$upper[, "95%"] - fc$lower[, "95%"]),
              1e-3 * mean(abs(diff(y))), label = name)
  }
  # a flat window's scale is a quarter of the series' mean absolute change,
  # the model's unit
  fit <- quorvane(cases$zeros, window = 4, lambda = NULL, relative_state = TRUE,
                  calibrate = FALSE)
  expect_identical(fit$members[[1]]$prep$unit, mean(abs(diff(cases$zeros))))
  expect_equal(min(fit$train_scales), 0.25, tolerance = 1e-6)
})

test_that("forecasts whose spread feeds back into their scale are damped", {
  # A short competition series whose candidates explode from its end: their
  # runs are damped when it is forecast, alone or in a pool.
  yearly <- c(15.56, 17.22, 17.4, 18.06, 18.59, 19.98, 21.61, 23.39, 22.45,
              22.17, 23.39, 25.23, 27.65)
  fit <- quorvane(yearly)
  pooled <- quorvane(list(yearly = yearly, flat = rep(c(20, 21, 22), 5)),
                     window = 4)
  for (args in list(list(fit), list(pooled, pool_weight = 1))) {
    set.seed(1)
    fc <- do.call(predict, c(args, list(h = 6, nsim = 1000,
                                        series = "yearly")))
    expect_lt(width_ratio(fc, yearly), 5)
    expect_true(any(fc$runs$error_scale < 1))
    # a residual factor the caller gives is kept, and undamped it explodes
    set.seed(1)
    fc <- do.call(predict, c(args, list(h = 6, nsim = 1000,
                                        series = "yearly", error_scale = 1,
                                        calibrate = FALSE)))
    expect_identical(unique(fc$runs$error_scale), 1)
    expect_gt(width_ratio(fc, yearly), 5)
  }
  # so is one given to the fit
  set.seed(1)
  kept <- predict(quorvane(yearly, error_scale = 1), h = 6, nsim = 1000)
  expect_identical(unique(kept$runs$error_scale), 1)
})

test_that("a forecast that explodes past the usual horizon is damped", {
  # Pooled monthly series: undamped, AirPassengers' 95% interval stays within
  # 5 times its range for the 18 steps of the first check, then grows past
  # 20 times it by step 36.
  names <- c("AirPassengers", "co2", "nottem", "UKDriverDeaths",
             "USAccDeaths", "ldeaths")
  train <- lapply(names, function(n) {
    y <- get(n, envir = asNamespace("datasets"))
    window(y, end = time(y)[length(y) - 24])
  })
  names(train) <- names
  pooled <- quorvane(train, pool_weight = 1, calibrate = FALSE)
  ratios <- vapply(c(NA, 1), function(e) {
    set.seed(1002)
    args <- list(pooled, h = 36, series = "AirPassengers")
    if (!is.na(e)) args$error_scale <- e
    fc <- do.call(predict, args)
    # the simulator's own quantiles, before the forecast keeps its values
    # within plausible bounds
    expect_length(fc$native, 1L)
    run <- quorvane:::run_values(fc$native[[1]], pooled$members$AirPassengers)
    run$cdf <- lapply(run$weights, cumsum)
    q <- quorvane:::distribution_quantiles(run, c(0.025, 0.975))
    width <- (q[, 2] - q[, 1]) / diff(range(train$AirPassengers))
    c(usual = max(width[1:18]), all = max(width))
  }, c(usual = 0, all = 0))
  expect_lt(ratios["all", 1], 20)
  expect_lt(ratios["usual", 2], 5)
  expect_gt(ratios["all", 2], 20)
})

test_that("a stationary series gets intervals that level off", {
  set.seed(4)
  y <- arima.sim(list(ar = 0.5), 200, sd = 5) + 50
  fit <- quorvane(y)
  set.seed(1)
  fc <- predict(fit, h = 40, nsim = 1000)
  width <- fc$upper[, "95%"] - fc$lower[, "95%"]
  # theory: 2 * 1.96 * 5 / sqrt(1 - 0.25) = 22.6 for the long run; the
  # jitter of the drawn residuals widens it
  expect_lt(max(width), 2.5 * 22.6)
  expect_lt(mean(width[31:40]) / mean(width[11:20]), 1.25)
})

test_that("a stationary series' intervals are about as wide as its AR model's", {
  # AR(1) series of 200 values: the 95% width at step 30 against that of
  # the AR(1) model fitted to the same values (a window of four values gave
  # 2.6 to 8 times it)
  ratios <- vapply(1:5, function(seed) {
    set.seed(seed)
    y <- arima.sim(list(ar = 0.7), 200, sd = 5) + 50
    se <- stats::predict(stats::arima(y, order = c(1, 0, 0)), n.ahead = 30)$se
    fc <- predict(quorvane(y), h = 30, nsim = 1000)
    (fc$upper[30, "95%"] - fc$lower[30, "95%"]) /
      (2 * stats::qnorm(0.975) * se[30])
  }, 0)
  expect_lt(median(ratios), 1.5)
  expect_lt(max(ratios), 2.5)
})

test_that("co2's intervals are as wide as its own rolling-origin errors", {
  # The forecast of co2 trained to 1995 against the errors of the same
  # model's forecasts from three earlier origins of that series; a normal
  # forecast's 80% half-width is 1.6 times its mean absolute error.
  y <- window(co2, end = c(1995, 12))
  h <- 24
  origins <- length(y) - h - c(0, 12, 24)
  errors <- vapply(origins, function(o) {
    set.seed(1)
    fc <- predict(quorvane(stats::ts(y[seq_len(o)], start = stats::start(y),
                                     frequency = 12)), h = h)
    abs(y[o + seq_len(h)] - fc$median)
  }, numeric(h))
  set.seed(1)
  fc <- predict(quorvane(y), h = h)
  ratio <- (fc$upper[, "80%"] - fc$lower[, "80%"]) / 2 / rowMeans(errors)
  expect_gt(median(ratio), 0.8)
  expect_lt(median(ratio), 2.5)
  # no runaway at the end: the last third as in the first two
  expect_lt(median(ratio[17:24]), 2.5)
})

test_that("sample paths agree with the step mixtures", {
  fit <- quorvane(Nile, window = 6, lambda = NULL, relative_state = TRUE)
  set.seed(3)
  fc <- predict(fit, h = 20, nsim = 1000)
  expect_gt(length(unique(fc$paths[, 20])), 900L)
  probs <- c(0.1, 0.5, 0.9)
  from_paths <- apply(fc$paths, 2L, quantile, probs = probs, type = 1)
  from_mixture <- t(quorvane:::forecast_quantiles(fc, probs))
  spread <- from_mixture[3, ] - from_mixture[1, ]
  expect_lt(max(abs(from_paths - from_mixture) / spread), 0.3)
})

test_that("plots take the forecast package's arguments and levels", {
  fit <- quorvane(AirPassengers, window = 12, calibrate = FALSE)
  set.seed(1)
  fc <- predict(fit, h = 6, nsim = 100, level = c(50, 90))
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  on.exit(grDevices::dev.off())
  plot(fc, include = 0)
  expect_identical(graphics::par("usr")[1:2] > 1960.9, c(TRUE, TRUE))
  plot(fc, xlim = c(1955, 1962), ylim = c(0, 800))
  expect_equal(graphics::par("usr")[3:4], c(0, 800) + c(-32, 32))
  expect_error(plot(fc, include = -1), "include")
})

test_that("a fit applies to new data, and accuracy() reads its fit", {
  fit <- quorvane(AirPassengers, window = 12, calibrate = FALSE)
  new <- window(AirPassengers, end = c(1958, 12))
  set.seed(1)
  a <- predict(fit, h = 6, nsim = 100, newdata = new)
  set.seed(1)
  b <- predict(quorvane(new, model = fit), h = 6, nsim = 100)
  expect_identical(a$mean, b$mean)
  expect_identical(tsp(a$mean)[1], 1959)
  expect_identical(b$model$train_states, fit$train_states)
  # the other candidates also keep their training sets, and prepare new
  # with their own transformation
  partners <- b$model$members[[1L]]$partners
  expect_length(partners, 3L)
  for (i in 1:3) {
    old <- fit$members[[1L]]$partners[[i]]
    expect_identical(partners[[i]]$train_states, old$train_states)
    expect_identical(partners[[i]]$lambda, old$lambda)
    expect_identical(partners[[i]]$members[[1L]]$z,
                     quorvane(new, window = 12, lambda = old$lambda,
                              relative_state = old$relative_state,
                              calibrate = FALSE)$members[[1L]]$z)
  }
  expect_identical(b$model$members[[1L]]$shares, fit$members[[1L]]$shares)
  expect_error(predict(fit, newdata = 1:5), "fewer than the model's window")
  skip_if_not_installed("forecast")
  acc <- forecast::accuracy(fit)
  expect_identical(rownames(acc), "Training set")
  expect_lt(acc[, "MASE"], 1)
})

test_that("a thin tail of exploding paths cannot drag the mean", {
  # On the log scale a few paths of this series reach thousands of times
  # the median within a year; kept within ten ranges of the series, the
  # mixture's mean stays near its median.
  y <- window(mdeaths, end = c(1978, 12))
  set.seed(1)
  fc <- predict(quorvane(y), h = 12, nsim = 1000)
  bounds <- range(y) + c(-10, 10) * diff(range(y))
  expect_true(all(fc$paths >= bounds[1] & fc$paths <= bounds[2]))
  extremes <- quorvane:::forecast_quantiles(fc, c(0, 1))
  expect_true(all(extremes >= bounds[1] & extremes <= bounds[2]))
  expect_lt(max(fc$mixture_mean / fc$median), 1.5)
  # the bound, not the simulator, keeps them there
  set.seed(1)
  fit <- fc$model
  raw <- quorvane:::forecast_distribution(fit, fit$members[[1]], 12, 1000,
                                          list())
  expect_gt(max(unlist(raw$values)), bounds[2])
})

test_that("a yearly forecast's upper side cannot run away from its lower one", {
  # Yearly turnover of a clothing retailer, ending in a jump; with the
  # calibration map taken out, what is left of the calibration keeps each
  # step's sides within side_ratio (3) of each other, which the
  # simulator alone passes.
  y <- ts(c(81.3, 95.4, 100.8, 99.2, 109.9, 116.3, 122.6, 130.3, 137.6, 138,
            131.7, 140.9, 125.1, 122.5, 116.1, 117.7, 110.7, 90.9, 112.7,
            131.1, 132.6, 137, 154.5, 185.4, 194.1, 196.5, 188.8, 196.5,
            244.5, 305.6), start = 1983)
  fit <- quorvane(y)
  calibration <- fit$members[[1]]$calibration
  expect_identical(calibration$balance, 3)
  fit$members[[1]]$calibration$params[] <- quorvane:::no_calibration
  side_ratios <- function(fit) {
    set.seed(1)
    fc <- predict(fit, h = 6)
    (fc$upper[, "80%"] - fc$median) / (fc$median - fc$lower[, "80%"])
  }
  expect_lte(max(side_ratios(fit)), 3 + 1e-9)
  fit$members[[1]]$calibration$balance <- Inf
  expect_gt(max(side_ratios(fit)), 4)
})
