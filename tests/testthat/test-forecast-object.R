# The forecast object: fields, time index, intervals, seeds, methods.

air_fit <- function() {
  quorvane(AirPassengers, window = 12, seasonal = "none", lambda = NULL,
           relative_state = TRUE, calibrate = FALSE)
}

# The first value of a sorted mixture whose cumulative weight reaches p.
mixture_quantile_r <- function(values, cdf, p) values[which(cdf >= p)[1]]

test_that("a forecast has the expected fields and continues the time index", {
  set.seed(3)
  fc <- predict(air_fit(), h = 5, nsim = 40, level = c(95, 80))
  expect_s3_class(fc, c("quorvane_forecast", "forecast"), exact = TRUE)
  expect_identical(fc$level, c(80, 95))
  for (v in list(fc$mean, fc$median, fc$lower, fc$upper)) {
    expect_identical(tsp(v), c(1961, 1961 + 4 / 12, 12))
  }
  expect_identical(dim(fc$lower), c(5L, 2L))
  expect_identical(colnames(fc$upper), c("80%", "95%"))
  expect_identical(dim(fc$paths), c(40L, 5L))
  expect_identical(fc$x, fc$model$x)
  expect_identical(fc$method, "quorvane")
  # the intervals are the quantiles of each step's mixture, which is the
  # simulator's mixture on the series' scale (one run, no calibration)
  native <- fc$native[[1]]
  prep <- fc$model$members[[1]]$prep
  for (s in 1:5) {
    v <- fc$distribution$values[[s]]
    cdf <- fc$distribution$cdf[[s]]
    expect_equal(v, quorvane:::without_unit(native$mixture_values[[s]], prep))
    expect_identical(fc$distribution$weights[[s]], native$mixture_weights[[s]])
    expect_identical(cdf, cumsum(fc$distribution$weights[[s]]))
    expect_identical(unname(fc$lower[s, "80%"]), mixture_quantile_r(v, cdf, 0.1))
    expect_identical(unname(fc$upper[s, "95%"]), mixture_quantile_r(v, cdf, 0.975))
    expect_identical(fc$median[s], mixture_quantile_r(v, cdf, 0.5))
  }
  expect_true(all(fc$lower[, 2] <= fc$lower[, 1] & fc$lower[, 1] <= fc$median &
                    fc$median <= fc$upper[, 1] & fc$upper[, 1] <= fc$upper[, 2]))

  # a plain vector gets a time index that continues 1, 2, ..., n
  fc2 <- predict(quorvane(as.numeric(Nile)), h = 3, nsim = 10)
  expect_identical(as.numeric(time(fc2$mean)), c(101, 102, 103))
  expect_identical(length(predict(quorvane(Nile), nsim = 10)$mean), 10L)
  expect_identical(length(predict(air_fit(), nsim = 10)$mean), 24L)
})

test_that("settings passed to predict override the model's", {
  fit <- air_fit()
  set.seed(1)
  fc <- predict(fit, h = 2, nsim = 5, error_scale = 0, spread = 1)
  anchors <- window_states(tail(fit$members[[1]]$z, 12),
                           fit$anchor_probs)$anchors
  expect_setequal(fc$native[[1]]$mixture_values[[1]], as.numeric(anchors))
  expect_identical(fc$settings$error_scale, 0)
  expect_identical(fc$runs$error_scale, 0)
  expect_identical(fc$settings$spread, 1)
  set.seed(1)
  wide <- predict(fit, h = 2, nsim = 5, error_scale = 0, spread = 2)
  # the simulator's run is the same; the distribution widens around the
  # median
  expect_identical(wide$native, fc$native)
  m <- as.numeric(fc$median[1])
  expect_equal(wide$distribution$values[[1]],
               m + 2 * (fc$distribution$values[[1]] - m))
  expect_error(predict(fit, h = 2, spread = -1), "spread must be")
  expect_error(predict(fit, h = 2, foo = 1), "Unknown setting")
  expect_error(predict(fit, h = 2, k_neighbors = -1), "k_neighbors")
  expect_error(predict(fit, h = 0), "h must be")
  expect_error(predict(fit, h = 2, nsim = 0), "nsim must be")
  expect_error(predict(fit, h = 2, level = 120), "level")
  # levels given as fractions are percentages
  set.seed(1)
  frac <- predict(fit, h = 2, nsim = 5, level = c(0.8, 0.95))
  expect_identical(frac$level, c(80, 95))
})

test_that("forecasts and simulations follow the seed", {
  fit <- air_fit()
  set.seed(7)
  a <- predict(fit, h = 4, nsim = 30)
  set.seed(7)
  b <- predict(fit, h = 4, nsim = 30)
  expect_identical(a$native, b$native)

  set.seed(99)
  before <- .Random.seed
  s1 <- simulate(fit, nsim = 30, seed = 7, h = 4)
  expect_identical(.Random.seed, before)  # the caller's stream is untouched
  expect_identical(as.vector(s1), as.vector(t(a$paths)))
  expect_identical(colnames(s1), paste0("sim_", 1:30))
  expect_identical(tsp(s1), c(1961, 1961 + 3 / 12, 12))
  expect_identical(attr(s1, "seed")[1], 7)

  expect_identical(simulate(fit, nsim = 30, seed = 7, h = 4, future = TRUE), s1)
  expect_error(simulate(fit, nsim = 30, h = 4, future = FALSE),
               "continues the series from its end")

  s2 <- simulate(fit, nsim = 30, h = 4)
  s3 <- simulate(fit, nsim = 30, h = 4)
  expect_false(identical(as.vector(s2), as.vector(s3)))
  assign(".Random.seed", attr(s2, "seed"), envir = globalenv())
  expect_identical(as.vector(simulate(fit, nsim = 30, h = 4)), as.vector(s2))
})

test_that("print and summary show the model and the forecast rows", {
  fit <- air_fit()
  expect_output(print(fit), "Window: 12, anchors K = 5, training cases N = 132")
  expect_output(print(summary(fit)), "trend")
  set.seed(1)
  fc <- predict(fit, h = 8, nsim = 20)
  out <- capture.output(print(fc))
  expect_match(out[1], "Forecast of AirPassengers, 8 steps, 20 paths")
  expect_true(any(grepl("^ *Jan 1961 ", out)))
  expect_match(out[length(out)], "2 more rows")
  out <- capture.output(summary(fc))
  expect_true(all(paste(month.abb[1:8], 1961) %in% trimws(substr(out, 1, 9))))
})

test_that("summary() shows the calibration and each run's residual factor", {
  # This series' absolute-state run explodes from its end and is damped:
  # the printout shows the factor each run applied, not the fit's setting.
  fit <- quorvane(window(mdeaths, end = c(1978, 12)))
  set.seed(1)
  fc <- predict(fit, h = 12, nsim = 200)
  expect_identical(fit$error_scale, 1)
  damped <- fc$runs$error_scale < 1
  expect_true(any(damped) && !all(damped))
  out <- capture.output(print(summary(fc)))
  runs <- grep("^Runs \\(model, share, error_scale\\):", out, value = TRUE)
  expect_length(runs, 1L)
  for (i in seq_len(nrow(fc$runs))) {
    expect_match(runs, sprintf("%s %.2f %g", fc$runs$model[i],
                               fc$runs$share[i], fc$runs$error_scale[i]),
                 fixed = TRUE)
  }
  params <- fit$members[[1]]$calibration$params
  expect_false(isTRUE(all.equal(unname(params),
                                unname(quorvane:::no_calibration))))
  expect_identical(fc$settings$calibration, params)
  # a monthly series' sides are balanced before the map
  expect_true(sprintf("Calibration: sides balanced, %s ", paste(sprintf(
    "%s = %.3g", names(params), params), collapse = ", ")) %in% out)
  # without the calibration, the identity map is shown
  set.seed(1)
  plain <- predict(fit, h = 12, nsim = 200, calibrate = FALSE)
  expect_true(paste("Calibration: level = 0, growth = 0, follow = 1,",
                    "shape = 0, skew = 0 ") %in%
                capture.output(print(summary(plain))))
  # each run's native result, named by its run
  expect_type(fc$native, "list")
  expect_named(fc$native, fc$runs$model)
  for (native in fc$native) {
    expect_named(native, c(
      "simulations", "selected_anchor", "selected_anchor_frequency",
      "class_probabilities", "raw_class_probabilities", "adaptive_rho_mean",
      "mixture_values", "mixture_weights", "mixture_cdf", "summary_matrix",
      "component_samples", "component_probabilities", "component_locations"))
  }
})

# What a base-graphics call drew, from the device's display list: the y
# coordinates of each polygon, and every text (a legend's among them).
drawn <- function(code) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  force(code)
  args <- lapply(grDevices::recordPlot()[[1]], `[[`, 2L)
  routine <- vapply(args, function(a) {
    if (is.list(a[[1]]) && is.character(a[[1]]$name)) a[[1]]$name else ""
  }, "")
  list(polygons = lapply(args[routine == "C_polygon"], `[[`, 3L),
       texts = unlist(lapply(args[routine == "C_text"], `[[`, 3L)))
}

test_that("plot() draws the levels asked for, and a fan with a short legend", {
  set.seed(1)
  fc <- predict(air_fit(), h = 6, nsim = 30)
  expect_length(drawn(plot(fc))$polygons, 2L)
  expect_no_warning(one <- drawn(plot(fc, level = 95)))
  expect_length(one$polygons, 1L)
  expect_identical(one$polygons[[1]][2:7], as.numeric(fc$upper[, "95%"]))
  expect_true("95%" %in% one$texts)
  expect_false("80%" %in% one$texts)
  expect_identical(drawn(plot(fc, level = 0.95)), one)
  expect_error(plot(fc, level = 90),
               "level must be among the forecast's levels \\(80, 95\\);")
  expect_error(plot(fc, level = 150), "level must hold numbers")

  set.seed(1)
  fan <- predict(air_fit(), h = 6, nsim = 30, fan = TRUE)
  shown <- drawn(plot(fan))
  expect_length(shown$polygons, 17L)
  expect_identical(intersect(shown$texts, paste0(fan$level, "%")),
                   c("99%", "51%"))
  expect_true("17 levels" %in% shown$texts)
  some <- drawn(plot(fan, level = c(99, 75, 51)))
  expect_length(some$polygons, 3L)
  expect_identical(intersect(some$texts, paste0(fan$level, "%")),
                   c("99%", "75%", "51%"))
})

test_that("checkresiduals() prints the Ljung-Box test with the window as df", {
  skip_if_not_installed("forecast")
  fit <- quorvane(window(AirPassengers, end = c(1958, 12)), window = 6,
                  lambda = 0, relative_state = TRUE, calibrate = FALSE)
  expect_no_warning(out <- capture.output(
    test <- forecast::checkresiduals(fit, plot = FALSE)))
  expect_true("\tLjung-Box test" %in% out)
  expect_true(any(grepl("^Q\\* = [0-9.]+, df = 18, p-value = ", out)))
  expect_true("Model df: 6.   Total lags used: 24" %in% out)
  expect_identical(unname(test$parameter), 18)
  set.seed(1)
  fc <- predict(fit, h = 3, nsim = 20)
  expect_output(forecast::checkresiduals(fc, plot = FALSE), "Model df: 6\\.")
})

test_that("the fan chart draws and the forecast package's tools accept it", {
  set.seed(1)
  fc <- predict(air_fit(), h = 6, nsim = 30)
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  expect_identical(plot(fc, include = 36), fc)
  grDevices::dev.off()
  expect_gt(file.size(file), 1000)

  skip_if_not_installed("forecast")
  set.seed(1)
  via_generic <- forecast::forecast(air_fit(), h = 6, nsim = 30)
  expect_identical(via_generic$mean, fc$mean)
  # The forecast package's own arguments: a fan of levels, and the mean as
  # the point forecast.
  set.seed(2)
  fan <- forecast::forecast(air_fit(), h = 6, nsim = 30, fan = TRUE)
  set.seed(2)
  adjusted <- forecast::forecast(air_fit(), h = 6, nsim = 30, fan = TRUE,
                                 biasadj = TRUE)
  expect_identical(fan$level, seq(51, 99, by = 3))
  expect_identical(colnames(fan$upper)[c(1, 17)], c("51%", "99%"))
  expect_identical(fan$mean, fan$median)
  expect_identical(adjusted$median, fan$median)
  expect_identical(adjusted$mean, adjusted$mixture_mean)
  expect_false(identical(adjusted$mean, adjusted$median))
  expect_error(forecast::forecast(air_fit(), biasadj = NA),
               "biasadj must be TRUE or FALSE")
  acc <- forecast::accuracy(fc)
  expect_true(is.finite(acc["Training set", "RMSE"]))
  skip_if_not_installed("ggplot2")
  built <- ggplot2::ggplot_build(ggplot2::autoplot(fc))
  expect_gt(length(built$data), 1L)
})
