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
  # and in general the model's series maps back onto the series
  for (args in list(list(lambda = 0.3, seasonal = "additive"),
                    list(lambda = NULL, seasonal = "multiplicative"))) {
    fit <- do.call(quorvane, c(list(AirPassengers, window = 12), args))
    m <- fit$members[[1]]
    expect_equal(quorvane:::undo_preparation(m$z, m$prep, seq_along(m$z)),
                 as.numeric(AirPassengers), tolerance = 1e-10)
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
    fit <- quorvane(case[[1]], window = 6)
    expect_identical(fit$season$type, case[[2]])
    expect_identical(vapply(fit$season$components, `[[`, 0, "period"),
                     case[[3]])
  }
  # the trend at frequency 12 gets no January drop in its first steps
  set.seed(2)
  fc <- predict(quorvane(trend), h = 3, nsim = 500)
  expect_true(all(diff(as.numeric(fc$median)) > 0))
  # two seasonal periods: both components are removed and put back
  t <- 1:(24 * 7 * 4)
  y <- 50 + 10 * sin(2 * pi * t / 24) + 5 * sin(2 * pi * t / 168) +
    rnorm(length(t), sd = 0.5)
  y <- structure(ts(y, frequency = 24), msts = c(24, 168),
                 class = c("msts", "ts"))
  fit <- quorvane(y, window = 6, lambda = NULL)
  expect_identical(vapply(fit$season$components, `[[`, 0, "period"),
                   c(24, 168))
})

test_that("automatic choices follow the data and leave the caller's stream", {
  set.seed(42)
  before <- .Random.seed
  a <- quorvane(AirPassengers)
  expect_identical(.Random.seed, before)
  b <- quorvane(AirPassengers)
  expect_identical(a$selection, b$selection)
  expect_identical(a$lambda, 0)  # a multiplicative series gets the log
  expect_identical(a$window, 6L)
  # a monthly series mixes relative states with an absolute-state partner,
  # fitted to the same prepared series
  partner <- a$members[[1L]]$partner
  expect_identical(c(a$relative_state, partner$relative_state), c(TRUE, FALSE))
  expect_identical(a$partner_weight, 0.5)
  expect_identical(partner$members[[1L]]$z, a$members[[1L]]$z)
  # a quarterly and a yearly series get their own windows and no log; the
  # quarterly one a smaller share of absolute states, the yearly one none
  q <- quorvane(window(UKgas, end = c(1979, 4)))
  expect_identical(c(q$window, is.null(q$lambda)), c(3L, 1L))
  expect_identical(q$partner_weight, 0.3)
  expect_false(q$members[[1L]]$partner$relative_state)
  expect_null(quorvane(LakeHuron)$members[[1L]]$partner)
  # wider neighbour weights only for a short quarterly series
  expect_identical(c(q$state_bw, quorvane(UKgas)$state_bw, a$state_bw,
                     quorvane(Nile)$state_bw), c(2, 1, 1, 1))
  expect_identical(quorvane(UKgas, state_bw = 0.5)$state_bw, 0.5)
  expect_identical(quorvane(Nile)$window, 4L)
  # several windows are evaluated
  w <- quorvane(AirPassengers, window = c(6, 12), relative_state = TRUE)
  expect_identical(w$selection$window, c(6L, 12L))
  expect_true(w$window %in% c(6L, 12L))
  # a stationary yearly series is better served by absolute states
  set.seed(3)
  ar <- arima.sim(list(ar = 0.5), 200, sd = 5) + 100
  ar_fit <- quorvane(ar)
  expect_identical(nrow(ar_fit$selection), 2L)
  expect_false(ar_fit$relative_state)
  # fixed choices are not searched
  fixed <- quorvane(Nile, window = 5, lambda = NULL, relative_state = TRUE)
  expect_identical(nrow(fixed$selection), 1L)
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
  # On the log scale of a positive series: the median stays, the quantiles,
  # mixture and paths move away from it by the factor, and no lower bound
  # can cross zero.
  y <- ts(exp(4 + cumsum(c(0.3, rep(c(0.05, -0.02, 0.04), 20)))),
          frequency = 12)
  run <- function(spread) {
    fit <- quorvane(y, lambda = 0, seasonal = "none", relative_state = TRUE,
                    spread = spread)
    set.seed(3)
    fc <- predict(fit, h = 6, nsim = 200, level = c(50, 95))
    list(fit = fit, fc = fc, q = log(quorvane:::forecast_quantiles(fc, c(0.05, 0.5, 0.9))))
  }
  plain <- run(1)
  wide <- run(1.5)
  expect_identical(wide$fit$spread, 1.5)
  expect_equal(as.numeric(wide$fc$median), as.numeric(plain$fc$median))
  m <- log(as.numeric(plain$fc$median))
  for (col in c("50%", "95%")) {
    expect_equal(log(as.numeric(wide$fc$upper[, col])) - m,
                 1.5 * (log(as.numeric(plain$fc$upper[, col])) - m))
    expect_equal(log(as.numeric(wide$fc$lower[, col])) - m,
                 1.5 * (log(as.numeric(plain$fc$lower[, col])) - m))
  }
  expect_equal(wide$q - m, 1.5 * (plain$q - m))
  expect_equal(log(wide$fc$paths) - rep(m, each = 200),
               1.5 * (log(plain$fc$paths) - rep(m, each = 200)))
  expect_true(all(wide$fc$lower[, "95%"] > 0))
  expect_gt(min(wide$fc$upper[, "95%"] - plain$fc$upper[, "95%"]), 0)
  # the defaults: by frequency for monthly and for short yearly and
  # quarterly series (also when pooled), none for long ones; wider tails
  # for a short quarterly series only
  expect_identical(quorvane(LakeHuron)$spread, 1.45)
  expect_identical(quorvane(Nile)$spread, 1)
  short_q <- quorvane(window(UKgas, end = c(1969, 4)))
  expect_identical(c(short_q$spread, short_q$tail_spread), c(1.35, 0.3))
  expect_identical(short_q$members[[1L]]$partner$tail_spread, 0)
  expect_identical(quorvane(UKgas)$tail_spread, 0)
  expect_identical(c(quorvane(AirPassengers)$spread,
                     quorvane(AirPassengers)$tail_spread), c(1.3, 0))
  pooled <- quorvane(list(a = Nile, b = LakeHuron, c = uspop))
  expect_identical(pooled$spread, 1.2)  # a yearly pool is narrower,
  expect_identical(pooled$members$c$partner$spread, 1.2)  # its own models too
  expect_identical(pooled$window, 6L)
  # a quarterly pool's own models: its factor, plain tails, no partner
  gas <- window(UKgas, end = c(1969, 4))
  pooled_q <- quorvane(list(a = gas, b = gas * 2 + 50))
  own <- pooled_q$members$a$partner
  expect_identical(c(pooled_q$spread, own$spread, own$tail_spread),
                   c(1.2, 1.2, 0))
  expect_null(own$members[[1L]]$partner)
})

test_that("tail_spread moves each value away from the median by its level", {
  # one step of five equally weighted values, median 0: the outer values sit
  # at levels 0.1 and 0.9, whose factor is 1 + 0.5 * (qnorm(0.9) - 1)
  native <- list(mixture_values = list(c(-2, -1, 0, 1, 4)),
                 mixture_weights = list(rep(0.2, 5)),
                 mixture_cdf = list(c(0.2, 0.4, 0.6, 0.8, 1)),
                 simulations = matrix(c(4, -2, 0, 4), 4, 1),
                 summary_matrix = matrix(c(0.4, 0, 2, -2, 4), 1))
  out <- quorvane:::stretch_tails(native, 0.5, c(0.1, 0.9))
  outer <- 1 + 0.5 * (qnorm(0.9) - 1)
  expect_equal(out$mixture_values[[1]], c(-2 * outer, -1, 0, 1, 4 * outer))
  expect_identical(out$mixture_cdf, native$mixture_cdf)
  expect_equal(out$simulations[, 1], c(4, -2, 0, 4) * c(outer, outer, 1, outer))
  expect_equal(out$summary_matrix[1, ],
               c(mean(out$mixture_values[[1]]), 0,
                 sqrt(mean((out$mixture_values[[1]] -
                              mean(out$mixture_values[[1]]))^2)),
                 -2 * outer, 4 * outer))
  expect_identical(quorvane:::stretch_tails(native, 0, 0.5), native)
  # through predict(): the median stays and the 95% bounds move out
  fit <- quorvane(window(UKgas, end = c(1969, 4)))
  set.seed(5)
  plain <- predict(fit, h = 4, nsim = 300, tail_spread = 0)
  set.seed(5)
  wide <- predict(fit, h = 4, nsim = 300)
  expect_identical(c(plain$tail_spread, wide$tail_spread), c(0, 0.3))
  expect_equal(wide$median, plain$median)
  expect_true(all(wide$upper[, "95%"] > plain$upper[, "95%"]))
  expect_true(all(wide$lower[, "95%"] < plain$lower[, "95%"]))
  expect_error(predict(fit, h = 2, tail_spread = -1), "tail_spread must be")
})

test_that("tails stay finite where running sums round past 0 or 1", {
  # A mixture of two runs as it comes: its sums pass 1 by 4.4e-16 before a
  # last weight of 2e-17, and its lowest value has weight 0, so the levels
  # of the extremes are 1 + 4.4e-16 and 0.
  w <- c(0, 0.25, 0.5, 0.25, 2e-17)
  native <- list(mixture_values = list(c(-3, -1, 0, 1, 5)),
                 mixture_weights = list(w),
                 mixture_cdf = list(c(0, 0.25, 0.75, 1 + 4.4e-16,
                                      1 + 4.4e-16)),
                 simulations = matrix(c(-1, 0, 1, 5), 4, 1),
                 summary_matrix = matrix(c(0, 0, 0.7, -1, 1), 1))
  expect_no_warning(out <- quorvane:::stretch_tails(native, 0.3, c(0.1, 0.9)))
  v <- out$mixture_values[[1]]
  expect_true(all(is.finite(v)))
  expect_false(is.unsorted(v, strictly = TRUE))
  expect_true(v[1] < -3 && v[5] > 5)  # the extremes still move out
  expect_true(all(is.finite(out$summary_matrix)))
  expect_true(all(is.finite(out$simulations)))

  # A short quarterly series whose forecast's last step hit it: NaN in the
  # mixture's mean and standard deviation and in three paths.
  fit <- quorvane(ts(c(861, 331, 268, 626, 711, 244, 203, 522, 639),
                     frequency = 4))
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
