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
  fit <- quorvane(AirPassengers, anchor_probs = c(0.1, 0.5))
  settings <- fit[quorvane:::simulation_setting_names]
  settings$error_scale <- 0
  res <- quorvane:::simulate_native(fit, 1L, 2L, settings, numeric(0),
                                    return_components = TRUE)
  expect_identical(fit$season$type, "multiplicative")
  last <- window_states(as.numeric(tail(fit$adjusted, fit$window)),
                        fit$anchor_probs)
  expect_rel(res$component_locations[[1]][2, ], last$anchors)

  y <- as.numeric(fit$adjusted)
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
  fit <- quorvane(Nile, window = 8)
  p <- fit$train_class_probs
  expect_equal(rowSums(p), rep(1, nrow(p)), tolerance = 1e-14)
  nearest <- apply(abs(fit$train_residuals), 1L, which.min)
  expect_identical(apply(p, 1L, which.max), nearest)
  # a narrower class_bw concentrates the probability on the nearest anchor
  sharp <- quorvane(Nile, window = 8, class_bw = 0.2)$train_class_probs
  rows <- seq_len(nrow(p))
  expect_true(all(sharp[cbind(rows, nearest)] >= p[cbind(rows, nearest)]))
})

test_that("the gate matches an unpenalised multinomial fit on soft targets", {
  skip_if_not_installed("nnet")
  fit <- quorvane(lynx, window = 6, anchor_probs = numeric(0),
                  gate_penalty = 0)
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

test_that("seasonal adjustment is removed before the fit and put back after", {
  for (type in c("additive", "multiplicative")) {
    fit <- quorvane(AirPassengers, seasonal = type)
    pattern <- fit$season$pattern
    expect_length(pattern, 12L)
    pos <- rep_len(1:12, length(AirPassengers))
    back <- if (type == "additive") fit$adjusted + pattern[pos] else
      fit$adjusted * pattern[pos]
    expect_equal(as.numeric(back), as.numeric(AirPassengers), tolerance = 1e-12)
    # the same simulation on the adjusted series, with the pattern put back
    plain <- quorvane(fit$adjusted, seasonal = "none")
    set.seed(5)
    fc <- predict(fit, h = 14, nsim = 50)
    set.seed(5)
    fc_plain <- predict(plain, h = 14, nsim = 50)
    future <- rep_len(1:12, 14)
    expect_identical(
      as.numeric(fc$median),
      if (type == "additive") as.numeric(fc_plain$median) + pattern[future]
      else as.numeric(fc_plain$median) * pattern[future])
    expect_equal(as.numeric(fc$paths[3, ]),
                 if (type == "additive") fc_plain$paths[3, ] + pattern[future]
                 else fc_plain$paths[3, ] * pattern[future])
  }
  # a series starting mid-cycle keeps its positions
  mid <- window(AirPassengers, start = c(1949, 5))
  fit <- quorvane(mid, seasonal = "additive")
  pos <- (4 + seq_along(mid) - 1) %% 12 + 1
  expect_equal(as.numeric(fit$adjusted + fit$season$pattern[pos]),
               as.numeric(mid), tolerance = 1e-12)
  expect_identical(quorvane(Nile)$season$type, "none")
  expect_identical(quorvane(UKDriverDeaths - 1500)$season$type, "additive")
  expect_error(quorvane(Nile, seasonal = "additive"), "seasonal = \"none\"")
  expect_error(quorvane(co2 - 340, seasonal = "multiplicative"), "positive")
})

test_that("defaults follow the series", {
  expect_identical(quorvane(AirPassengers)$window, 12L)
  expect_identical(quorvane(UKgas)$window, 4L)
  expect_identical(quorvane(Nile)$window, 6L)
  expect_identical(quorvane(as.numeric(1:14) + sin(1:14))$window, 6L)
  expect_identical(quorvane(uspop)$window, 6L)
  fit <- quorvane(Nile)
  expect_identical(fit$k_neighbors, 19L)  # about 2 * sqrt(94)
  expect_identical(quorvane(1:14 + sin(1:14))$k_neighbors, 8L)  # all 8 cases
})

test_that("bad input fails with a clear message", {
  cases <- list(
    list(quote(quorvane(letters)), "numeric vector"),
    list(quote(quorvane(cbind(1:20, 1:20))), "univariate"),
    list(quote(quorvane(c(1:10, NA, 1:10))), "missing or non-finite.*position 11.*na.omit"),
    list(quote(quorvane(c(1:10, Inf, 1:10))), "non-finite"),
    list(quote(quorvane(1:12, window = 8)), "needs at least 13"),
    list(quote(quorvane(Nile, window = 1)), "window must be a whole number >= 2"),
    list(quote(quorvane(Nile, window = 2.5)), "window must be"),
    list(quote(quorvane(Nile, anchor_probs = 1.5)), "anchor_probs"),
    list(quote(quorvane(Nile, anchor_probs = NA_real_)), "anchor_probs"),
    list(quote(quorvane(Nile, k_neighbors = 0)), "k_neighbors"),
    list(quote(quorvane(Nile, state_bw = -1)), "state_bw"),
    list(quote(quorvane(Nile, error_scale = 2)), "error_scale"),
    list(quote(quorvane(Nile, rho_min = 0.9, rho_max = 0.5)), "rho_min"),
    list(quote(quorvane(Nile, resample_mode = 5)), "resample_mode"),
    list(quote(quorvane(Nile, relative_state = NA)), "relative_state"),
    list(quote(quorvane(Nile, gate_penalty = -1)), "gate_penalty")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})
