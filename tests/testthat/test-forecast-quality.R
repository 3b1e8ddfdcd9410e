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
  # a flat window's scale is a quarter of the series' mean absolute change
  fit <- quorvane(cases$zeros, window = 4, lambda = NULL, relative_state = TRUE)
  expect_equal(min(fit$train_scales), 0.25 * mean(abs(diff(cases$zeros))),
               tolerance = 1e-6)
})

test_that("forecasts whose spread feeds back into their scale are damped", {
  # Short competition series whose best candidate exploded from the series'
  # end: a yearly one (damped when fitted) and a monthly one with outlying
  # months (damped when forecast).
  yearly <- c(15.56, 17.22, 17.4, 18.06, 18.59, 19.98, 21.61, 23.39, 22.45,
              22.17, 23.39, 25.23, 27.65)
  monthly <- ts(c(
    796, 881, 891, 977, 894, 942, 1224, 134, 1007, 1154, 1133, 1055, 1037,
    1176, 1134, 1107, 917, 1106, 986, 240, 1140, 1212, 1161, 1515, 1261,
    1259, 1343, 1349, 1268, 1321, 1362, 469, 1660, 1912, 2002, 2150, 1911,
    2321, 2145, 1954, 1915, 2070, 1718, 725, 1994, 2295, 2374, 1985, 2422,
    2734, 2329, 2910, 2568, 2758, 2341, 1088, 2345, 3320, 2539, 2575, 2846,
    1716, 2324), frequency = 12)
  damped <- 0
  for (y in list(yearly, monthly)) {
    fit <- quorvane(y)
    set.seed(1)
    fc <- predict(fit, h = if (frequency(y) == 1) 6 else 18, nsim = 1000)
    expect_lt(width_ratio(fc, y), 5)
    expect_lte(fc$settings$error_scale, fit$error_scale)
    damped <- damped + (fc$settings$error_scale < 1)
  }
  expect_equal(damped, 2)
  # a residual factor the caller gives is kept
  fit <- quorvane(yearly, error_scale = 1)
  set.seed(1)
  expect_equal(predict(fit, h = 6)$settings$error_scale, 1)
  expect_equal(predict(quorvane(yearly), h = 6, error_scale = 1)$settings$error_scale, 1)
})

test_that("a stationary series gets intervals that level off", {
  set.seed(4)
  y <- arima.sim(list(ar = 0.5), 200, sd = 5) + 50
  fit <- quorvane(y)
  set.seed(1)
  fc <- predict(fit, h = 40, nsim = 1000)
  width <- fc$upper[, "95%"] - fc$lower[, "95%"]
  # theory: 2 * 1.96 * 5 / sqrt(1 - 0.25) = 22.6 for the long run
  expect_lt(max(width), 2 * 22.6)
  expect_lt(mean(width[31:40]) / mean(width[11:20]), 1.25)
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
  fit <- quorvane(AirPassengers, window = 12)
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
  fit <- quorvane(AirPassengers, window = 12)
  new <- window(AirPassengers, end = c(1958, 12))
  set.seed(1)
  a <- predict(fit, h = 6, nsim = 100, newdata = new)
  set.seed(1)
  b <- predict(quorvane(new, model = fit), h = 6, nsim = 100)
  expect_identical(a$mean, b$mean)
  expect_identical(tsp(a$mean)[1], 1959)
  expect_identical(b$model$train_states, fit$train_states)
  expect_error(predict(fit, newdata = 1:5), "fewer than the model's window")
  skip_if_not_installed("forecast")
  acc <- forecast::accuracy(fit)
  expect_identical(rownames(acc), "Training set")
  expect_lt(acc[, "MASE"], 1)
})
