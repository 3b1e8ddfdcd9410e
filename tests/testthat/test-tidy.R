skip_if_not_installed("fabletools")
skip_if_not_installed("tsibble")
skip_if_not_installed("distributional")

library(fabletools)

# Two monthly series, 1974 Jan to 1979 Dec, keyed "fdeaths" and "mdeaths";
# the last year is held out.
deaths <- tsibble::as_tsibble(cbind(mdeaths, fdeaths))
deaths_train <- deaths[as.Date(deaths$index) < as.Date("1979-01-01"), ]
deaths_fits <- model(deaths_train, q = QUORVANE(value))
series_fit <- function(mbl, key) mbl$q[[match(key, mbl$key)]]$fit$fit
sample_values <- function(dist) distributional::parameters(dist)$x

test_that("a keyed tsibble gives one fit per series on the calendar", {
  expect_identical(deaths_fits$key, c("fdeaths", "mdeaths"))
  for (key in deaths_fits$key) {
    fit <- series_fit(deaths_fits, key)
    expect_s3_class(fit, "quorvane")
    expect_equal(as.numeric(fit$x), deaths_train$value[deaths_train$key == key])
    expect_identical(stats::tsp(fit$x), c(1974, 1978 + 11 / 12, 12))
    expect_identical(fit$season$type, "additive")
  }
  expect_identical(format(model_sum(deaths_fits$q[[1]])), "QUORVANE(6)[12]")
  expect_output(report(deaths_fits[1, ]),
                "Data: 60 values, 1974 Jan to 1978 Dec, period 12")
})

test_that("forecast() matches predict() on the same fits and seeds", {
  set.seed(11)
  fc <- forecast(deaths_fits, h = 12)
  set.seed(11)
  reference <- lapply(deaths_fits$key, function(key) {
    stats::predict(series_fit(deaths_fits, key), h = 12, nsim = 1000,
                   level = 80)
  })
  months <- seq(as.Date("1979-01-01"), by = "month", length.out = 12)
  for (i in seq_along(reference)) {
    p <- reference[[i]]
    rows <- fc[fc$key == deaths_fits$key[i], ]
    expect_identical(as.Date(rows$index), months)
    x <- lapply(sample_values(rows$value), sort)
    expect_identical(lengths(x), rep(1000L, 12))
    # The mean of n midpoint quantiles lies within (max - min) / n of the
    # mixture's mean.
    extremes <- quorvane:::forecast_quantiles(p, c(0, 1))
    expect_true(all(abs(rows$.mean - as.numeric(p$mixture_mean)) <=
                      (extremes[, 2] - extremes[, 1]) / 1000 + 1e-9))
    # The mixture's 10% and 90% quantiles and the interval of the sample both
    # lie between the grid points at probabilities 0.0995 and 0.1005 (0.8995
    # and 0.9005).
    bands <- distributional::hilo(rows$value, 80)
    lo <- vapply(x, `[`, 0, 100); lo_next <- vapply(x, `[`, 0, 101)
    hi <- vapply(x, `[`, 0, 900); hi_next <- vapply(x, `[`, 0, 901)
    expect_true(all(lo <= p$lower[, 1] & p$lower[, 1] <= lo_next))
    expect_true(all(hi <= p$upper[, 1] & p$upper[, 1] <= hi_next))
    expect_true(all(lo <= bands$lower & bands$lower <= lo_next))
    expect_true(all(hi <= bands$upper & bands$upper <= hi_next))
  }
})

test_that("times sets the number of quantiles; the default is 1000", {
  small <- deaths_fits[1, ]
  set.seed(1)
  expect_identical(lengths(sample_values(forecast(small, h = 2)$value)),
                   c(1000L, 1000L))
  set.seed(1)
  expect_identical(
    lengths(sample_values(forecast(small, h = 2, times = 40)$value)),
    c(40L, 40L))
})

test_that("a log transformation is undone in forecasts, paths and fitted values", {
  # Without the calibration, whose tail compression would keep every path
  # below the bound, the simulator's paths run past it.
  fits <- model(deaths_train, q = QUORVANE(log(value), calibrate = FALSE))
  fit <- series_fit(fits, "mdeaths")
  y <- deaths_train$value[deaths_train$key == "mdeaths"]
  expect_equal(as.numeric(fit$x), log(y))
  # The model's bound, ten ranges above the data, holds on the data's own
  # scale: on the log scale it would allow values millions of times larger.
  top <- log(max(y) + 10 * diff(range(y)))
  set.seed(5)
  fc <- forecast(fits, h = 12)
  set.seed(5)
  invisible(stats::predict(series_fit(fits, "fdeaths"), h = 12, nsim = 1000))
  p <- stats::predict(fit, h = 12, nsim = 1000)
  q <- quorvane:::forecast_quantiles(p, (seq_len(1000) - 0.5) / 1000)
  expect_gt(sum(q > top), 0)
  got <- sample_values(fc$value[fc$key == "mdeaths"])
  for (s in 1:12) expect_equal(got[[s]], exp(pmin(q[s, ], top)))

  set.seed(6)
  sims <- generate(fits, h = 12, times = 1000)
  set.seed(6)
  invisible(stats::simulate(series_fit(fits, "fdeaths"), nsim = 1000, h = 12))
  paths <- matrix(stats::simulate(fit, nsim = 1000, h = 12), 12)
  expect_gt(sum(paths > top), 0)
  got <- sims[sims$key == "mdeaths", ]
  expect_equal(got$.sim, exp(pmin(paths, top))[cbind(
    match(got$index, sort(unique(got$index))), as.integer(got$.rep))])

  aug <- augment(fits)
  expect_equal(aug$.fitted[aug$key == "mdeaths"], exp(as.numeric(fit$fitted)))
})

test_that("generate() is reproducible and gives simulate()'s paths", {
  # Twelve replicates, so that their labels sort differently as text.
  set.seed(3)
  sims <- generate(deaths_fits, h = 6, times = 12)
  set.seed(3)
  again <- generate(deaths_fits, h = 6, times = 12)
  expect_identical(sims, again)
  set.seed(4)
  expect_false(identical(generate(deaths_fits, h = 6, times = 12)$.sim,
                         sims$.sim))
  set.seed(3)
  paths <- lapply(deaths_fits$key, function(key) {
    stats::simulate(series_fit(deaths_fits, key), nsim = 12, h = 6)
  })
  for (i in seq_along(paths)) {
    for (j in 1:12) {
      rows <- sims[sims$key == deaths_fits$key[i] & sims$.rep == j, ]
      expect_equal(rows$.sim, as.numeric(paths[[i]][, j]))
      expect_identical(format(rows$index)[c(1, 6)], c("1979 Jan", "1979 Jun"))
    }
  }
})

test_that("accuracy() scores the quantile distribution by CRPS", {
  set.seed(7)
  fc <- forecast(deaths_fits, h = 12)
  acc <- accuracy(fc, deaths, measures = list(CRPS = CRPS, MAE = MAE))
  for (key in deaths_fits$key) {
    actual <- deaths$value[deaths$key == key][61:72]
    x <- sample_values(fc$value[fc$key == key])
    # CRPS of the quantile grid: twice the mean quantile score over the
    # grid's probabilities. fabletools integrates the sample's quantile
    # function on a grid of its own, so the two agree to that resolution.
    crps <- mapply(function(v, y) {
      p <- (seq_along(v) - 0.5) / length(v)
      v <- sort(v)
      2 * mean(((y < v) - p) * (v - y))
    }, x, actual)
    expect_equal(acc$CRPS[acc$key == key], mean(crps), tolerance = 0.005)
    expect_equal(acc$MAE[acc$key == key],
                 mean(abs(actual - fc$.mean[fc$key == key])))
  }
})

test_that("fitted, residuals, glance and tidy come from the fit", {
  fit <- series_fit(deaths_fits, "fdeaths")
  aug <- augment(deaths_fits)
  rows <- aug[aug$key == "fdeaths", ]
  expect_equal(rows$.fitted, as.numeric(fit$fitted))
  expect_equal(rows$.resid, as.numeric(fit$residuals))
  expect_true(all(is.na(rows$.fitted[1:6])))
  expect_false(anyNA(rows$.fitted[-(1:6)]))
  g <- glance(deaths_fits)
  expect_equal(g$log_score[g$key == "fdeaths"], as.numeric(score(fit)))
  expect_equal(g$sigma2[g$key == "fdeaths"],
               stats::var(as.numeric(fit$residuals), na.rm = TRUE))
  td <- tidy(deaths_fits)
  td <- td[td$key == "fdeaths", ]
  expect_equal(td$estimate[match(c("window", "k_neighbors"), td$term)],
               c(6, fit$k_neighbors))
})

test_that("specials and extra arguments reach quorvane()", {
  fits <- model(
    deaths_train[deaths_train$key == "fdeaths", ],
    q = QUORVANE(value ~ season(type = "additive") +
                   state(window = 6, quantiles = 0.25, relative = FALSE),
                 k_neighbors = 20, state_bw = 2),
    yearly = QUORVANE(value ~ season(period = "1 year", type = "none"))
  )
  fit <- fits$q[[1]]$fit$fit
  expect_identical(fit$season$type, "additive")
  expect_identical(fit$window, 6L)
  expect_identical(fit$anchor_probs, 0.25)
  expect_false(fit$relative_state)
  expect_identical(fit$k_neighbors, 20L)
  expect_identical(fit$state_bw, 2)
  expect_identical(fits$yearly[[1]]$fit$fit$season$type, "none")
  expect_identical(stats::frequency(fits$yearly[[1]]$fit$fit$x), 12)
})

test_that("refit() applies the fits to new data, or fits anew with the same arguments", {
  fits <- model(deaths_train, q = QUORVANE(value, k_neighbors = 20))
  kept <- refit(fits, deaths)
  for (key in fits$key) {
    old <- series_fit(fits, key)
    new <- series_fit(kept, key)
    # The training set and gate stay; the series is the new one, on the
    # calendar, and forecasts start from its end as with quorvane(model =).
    expect_identical(new$train_states, old$train_states)
    expect_identical(new$gate_coef, old$gate_coef)
    x <- deaths$value[deaths$key == key]
    expect_equal(as.numeric(new$x), x)
    expect_identical(stats::tsp(new$x), c(1974, 1979 + 11 / 12, 12))
    set.seed(3)
    a <- stats::predict(new, h = 4, nsim = 200)
    set.seed(3)
    b <- stats::predict(quorvane(ts(x, start = 1974, frequency = 12),
                                 model = old), h = 4, nsim = 200)
    expect_identical(a$mean, b$mean)
  }
  anew <- refit(fits, deaths, reestimate = TRUE)
  direct <- model(deaths, q = QUORVANE(value, k_neighbors = 20))
  for (key in fits$key) {
    expect_identical(series_fit(anew, key)$train_states,
                     series_fit(direct, key)$train_states)
    expect_identical(series_fit(anew, key)$k_neighbors, 20L)
  }
  short <- deaths[as.Date(deaths$index) < as.Date("1974-04-01"), ]
  expect_error(refit(fits, short), "fewer than the model.s window")
})

test_that("stream() extends the fits with the observations that follow", {
  fits <- model(deaths_train, q = QUORVANE(log(value)))
  months <- as.Date(deaths$index)
  more <- deaths[months >= as.Date("1979-01-01") &
                   months < as.Date("1979-07-01"), ]
  streamed <- stream(fits, more)
  for (key in fits$key) {
    old <- series_fit(fits, key)
    new <- series_fit(streamed, key)
    x <- deaths$value[deaths$key == key][1:66]
    expect_equal(as.numeric(new$x), log(x))
    expect_identical(new$train_states, old$train_states)
    set.seed(8)
    a <- stats::predict(new, h = 3, nsim = 200)
    set.seed(8)
    b <- stats::predict(quorvane(ts(log(x), start = 1974, frequency = 12),
                                 model = old), h = 3, nsim = 200)
    expect_identical(a$mean, b$mean)
  }
  fc <- forecast(streamed, h = 2)
  expect_identical(format(unique(fc$index)), c("1979 Jul", "1979 Aug"))
  expect_output(report(streamed[1, ]), "66 values, 1974 Jan to 1979 Jun")

  # New observations of one series leave the other's fit as it was.
  one <- stream(fits, more[more$key == "mdeaths", ])
  expect_identical(series_fit(one, "fdeaths"), series_fit(fits, "fdeaths"))
  expect_length(series_fit(one, "mdeaths")$x, 66)
  late <- deaths[months >= as.Date("1979-03-01"), ]
  expect_error(stream(fits, late), "continue the series from the time after 1978 Dec")
})

test_that("unsuitable data and models fail with a message that says what to do", {
  one <- deaths_train[deaths_train$key == "fdeaths", ]
  na <- one
  na$value[8] <- NA
  with_price <- one
  with_price$price <- seq_len(nrow(with_price))
  irregular <- tsibble::as_tsibble(
    data.frame(t = c(1, 2, 4, 7, 11, 12, 13, 15, 16, 20, 21, 22, 23),
               y = c(5, 3, 6, 2, 7, 4, 8, 5, 6, 4, 7, 5, 6)),
    index = t, regular = FALSE)
  unordered <- suppressWarnings(tsibble::build_tsibble(
    data.frame(t = c(2, 1, 3:16), y = c(3, 5, 6, 2, 7, 4, 8, 5, 6, 4, 7, 5, 6,
                                        3, 4, 5)),
    index = t, ordered = FALSE))
  cases <- list(
    list(one[-5, ], QUORVANE(value), "tsibble::fill_gaps\\(\\)"),
    list(na, QUORVANE(value), "1 missing value"),
    list(with_price, QUORVANE(value ~ price), "does not use exogenous"),
    list(with_price, QUORVANE(value ~ xreg(price)), "does not use exogenous"),
    list(irregular, QUORVANE(y), "regular time index"),
    list(unordered, QUORVANE(y), "dplyr::arrange\\(\\)"),
    list(one, QUORVANE(value ~ state(window = 6), window = 4),
         "window is set both"),
    list(one, QUORVANE(value, seasonal = "sometimes"), "should be one")
  )
  for (case in cases) {
    expect_warning(fits <- model(case[[1]], q = case[[2]]), case[[3]])
    expect_s3_class(fits$q[[1]]$fit, "null_mdl")
  }
  set.seed(1)
  expect_error(forecast(deaths_fits[1, ], h = 2, bootstrap = TRUE, times = 3),
               "takes no innovations")
})
