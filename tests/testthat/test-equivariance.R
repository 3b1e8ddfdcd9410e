# Forecasts do not depend on the unit or origin the data are measured in,
# and stay within the bounds the data set.

# Largest difference between two forecasts' fields, relative to `scale`
# (by default to the reference values themselves).
max_rel_diff <- function(a, b, scale = abs(b)) max(abs(a - b) / scale)

forecast_fields <- c("median", "lower", "upper", "paths")

test_that("forecasts of c * y are c times those of y", {
  y <- window(USAccDeaths, end = c(1977, 12))
  forecast_of <- function(series) {
    fit <- quorvane(series)
    set.seed(4)
    list(fit = fit, fc = predict(fit, h = 12, nsim = 200))
  }
  base <- forecast_of(y)
  for (c in c(1e-15, 1e-9, 1e9, 1e15)) {
    scaled <- forecast_of(c * y)
    # the same candidates win the same shares, with the same calibration
    expect_identical(scaled$fit$candidates$share, base$fit$candidates$share)
    expect_equal(scaled$fit$members[[1]]$calibration$params,
                 base$fit$members[[1]]$calibration$params, tolerance = 1e-8)
    for (field in forecast_fields) {
      expect_lt(max_rel_diff(scaled$fc[[field]] / c, base$fc[[field]]), 1e-8,
                label = sprintf("%s at scale %g", field, c))
    }
  }
})

test_that("forecasts of y + d are those of y plus d", {
  # A series with negative values: no log candidate and no lower bound,
  # which a shift would change.
  y <- window(USAccDeaths, end = c(1977, 12)) - 9000
  forecast_of <- function(series) {
    fit <- quorvane(series)
    set.seed(4)
    list(fit = fit, fc = predict(fit, h = 12, nsim = 200))
  }
  base <- forecast_of(y)
  expect_identical(base$fit$members[[1]]$lower, -Inf)
  width <- diff(range(y))
  for (d in c(-1e9, -1000, 1500)) {
    shifted <- forecast_of(y + d)
    expect_identical(shifted$fit$candidates$share, base$fit$candidates$share)
    for (field in forecast_fields) {
      expect_lt(max_rel_diff(shifted$fc[[field]] - d, base$fc[[field]],
                             width), 1e-8,
                label = sprintf("%s shifted by %g", field, d))
    }
  }
})

test_that("a constant series forecasts its value exactly", {
  for (value in c(0, 5, -2.5, 1e6 + 0.3, 1e-12)) {
    fit <- quorvane(rep(value, 30))
    set.seed(1)
    fc <- predict(fit, h = 4, nsim = 50)
    label <- sprintf("constant %g", value)
    for (field in c("mean", "median", "lower", "upper", "paths")) {
      expect_true(all(fc[[field]] == value), label = paste(label, field))
    }
    expect_equal(as.numeric(fc$mixture_mean), rep(value, 4))
    expect_true(all(simulate(fit, nsim = 20, seed = 1, h = 3) == value),
                label = label)
  }
})

test_that("counts get no negative forecast unless the bound is lifted", {
  set.seed(1)
  x <- ts(rpois(200, 0.3), frequency = 12)
  fit <- quorvane(x)
  expect_identical(fit$members[[1]]$lower, 0)
  set.seed(1)
  fc <- predict(fit, h = 12, nsim = 300)
  expect_gte(min(fc$mean, fc$lower, fc$paths,
                 unlist(fc$distribution$values)), 0)
  # the bound is reached: a count of 0 has a probability of its own
  expect_true(any(fc$lower[, "95%"] == 0))
  expect_gt(mean(fc$paths == 0), 0)
  expect_gte(min(simulate(fit, nsim = 300, seed = 2, h = 12)), 0)

  # without the bound the same series' forecasts go below zero
  free <- quorvane(x, lower = NULL)
  expect_identical(free$members[[1]]$lower, -Inf)
  expect_identical(quorvane(x, lower = -Inf, calibrate = FALSE)$members[[1]]$lower,
                   -Inf)
  set.seed(1)
  fc <- predict(free, h = 12, nsim = 300)
  expect_lt(min(fc$lower[, "95%"]), 0)
  expect_lt(min(fc$paths), 0)
  # a bound given as a number holds as well
  raised <- quorvane(x, lower = 0.05, calibrate = FALSE)
  set.seed(1)
  fc <- predict(raised, h = 12, nsim = 300)
  expect_identical(min(fc$lower, fc$paths), 0.05)
  expect_error(quorvane(x, lower = "zero"), "lower must be")
  expect_error(quorvane(x, lower = Inf), "lower must be")
})
