# The window state seen from outside: at the first step every path's
# component locations are the anchor values of `history`, and a single
# training case with residual 1 (no jitter, error_scale 1) turns each candidate
# into anchor value + window scale.

first_step_state <- function(history, anchor_probs) {
  k <- length(anchor_probs) + 5
  args <- utils::modifyList(
    k5_args(history = history, anchor_probs = anchor_probs,
            gate_coef = matrix(0, k + 1, k),
            state_center = rep(0, k), state_scale = rep(1, k),
            error_scale = 1, residual_bw = 0),
    single_case(k, residual = 1)
  )
  res <- predict_native(args)
  anchors <- res$component_locations[[1]][1, ]
  list(anchors = anchors, samples = res$component_samples[[1]][1, ])
}

test_that("anchor values and window scale match hand-worked windows", {
  # Anchors: mean, median, min, max, trend one step ahead, then quantiles at
  # probs (0.1, 0.5) by the median-unbiased rule. Scale: scaled MAD, else
  # scaled IQR, else standard deviation, else quarter range, else the floor.
  cases <- list(
    # median 3, |dev| sorted (0, 1, 1, 2, 997): the outlier leaves the MAD.
    list(x = c(1, 2, 3, 4, 1000),
         anchors = c(202, 3, 1, 1000, 802, 1, 3), scale = 1.4826),
    # MAD 0, both quartiles 0, so the standard deviation sqrt(80 / 4).
    list(x = c(0, 0, 0, 0, 10),
         anchors = c(2, 0, 0, 10, 8, 0, 0), scale = sqrt(20)),
    # Constant: every candidate scale is 0, floor max(2, 1) * 1e-8.
    list(x = c(2, 2, 2, 2), anchors = rep(2, 7), scale = 2e-8),
    list(x = c(5, 5, 5), anchors = rep(5, 7), scale = 5e-8),
    # One value below 1 in size: floor 1e-8.
    list(x = 0.25, anchors = rep(0.25, 7), scale = 1e-8),
    list(x = -7, anchors = rep(-7, 7), scale = 7e-8),
    # Slope 1, trend 4; quantile h = 2/3 -> s_1, h = 2 -> s_2.
    list(x = c(1, 2, 3), anchors = c(2, 2, 1, 3, 4, 1, 2), scale = 1.4826),
    # Even length: median (2 + 3) / 2; slope -10 / 5; m = 4 quantiles:
    # h = 23/30 -> s_1, h = 2.5 -> (s_2 + s_3) / 2.
    list(x = c(10, 1, 2, 3),
         anchors = c(4, 2.5, 1, 10, -1, 1, 2.5), scale = 1.4826),
    # MAD 0; quartiles s_7 = 2 and s_3 = 0; slope 30 / 60, trend 2.5 + 10/9;
    # quantile h = 1.2667 -> interpolates two zeros.
    list(x = c(0, 0, 0, 0, 0, 1, 2, 3, 4),
         anchors = c(10 / 9, 0, 0, 4, 2.5 + 10 / 9, 0, 0), scale = 2 / 1.349),
    # MAD, IQR 0; sd 1e-7 / 20 below the floor; quarter range 2.5e-8.
    # Trend: S_xy = 1e-7 * 199.5, S_xx = 400 * (400^2 - 1) / 12.
    list(x = c(rep(0, 399), 1e-7),
         anchors = c(1e-7 / 400, 0, 0, 1e-7,
                     200.5 * (1e-7 * 199.5) / (400 * (400^2 - 1) / 12) +
                       1e-7 / 400, 0, 0),
         scale = 2.5e-8)
  )
  for (case in cases) {
    got <- first_step_state(case$x, c(0.1, 0.5))
    expect_equal(got$anchors, case$anchors, tolerance = 1e-12,
                 info = paste(head(case$x), collapse = " "))
    # With residual 1 the candidate is (scale * 1) * 1 + anchor.
    expect_identical(got$samples, (case$scale * 1) * 1 + got$anchors,
                     info = paste(head(case$x), collapse = " "))
  }
})

test_that("quantile anchors clamp outside [0, 1] and follow definition 8", {
  x <- c(3, 9, 1, 4, 7, 2, 8)
  probs <- c(0, 1, -0.5, 1.5, 0.05, 0.2, 0.37, 0.5, 0.81, 0.95)
  got <- first_step_state(x, probs)$anchors
  expect_identical(got[6:9], c(1, 9, 1, 9))
  expect_equal(got[10:15], unname(quantile(x, probs[5:10], type = 8)),
               tolerance = 1e-14)
  # m = 4: p = 0.1 gives s_1, p = 0.5 the mid-point of s_2 and s_3.
  expect_identical(first_step_state(c(40, 10, 30, 20), c(0.1, 0.5))$anchors[6:7],
                   c(10, 25))
})

test_that("an empty anchor_probs gives exactly the five summary anchors", {
  got <- first_step_state(c(1, 2, 3, 4, 1000), numeric(0))
  expect_identical(got$anchors, c(202, 3, 1, 1000, 802))
})

test_that("state features are the anchors, or relative to the last value", {
  # A gate whose class j reads only feature j turns the standardised
  # features z into softmax(z), visible as raw_class_probabilities.
  x <- c(1, 2, 3)
  anchors <- c(2, 2, 1, 3, 4)
  scale <- 1.4826
  center <- c(0.5, -1, 2, 0, 1)
  spread <- c(2, 4, 0.5, 1, 3)
  softmax <- function(z) exp(z - max(z)) / sum(exp(z - max(z)))
  gate <- rbind(0, diag(5))
  for (relative in c(FALSE, TRUE)) {
    features <- if (relative) (anchors - x[3]) / scale else anchors
    args <- k5_args(history = x, gate_coef = gate, relative_state = relative,
                    state_center = center, state_scale = spread)
    res <- predict_native(args)
    expect_equal(res$raw_class_probabilities[1, ],
                 softmax((features - center) / spread), tolerance = 1e-14,
                 info = paste("relative", relative))
  }
  # One value with relative features: every feature is exactly 0, so the
  # diagonal gate is exactly uniform.
  res <- predict_native(k5_args(history = 7, gate_coef = gate,
                                relative_state = TRUE))
  expect_identical(res$raw_class_probabilities[1, ], rep(0.2, 5))
})

test_that("a window of one value is replaced by each value taken", {
  # Window (x): every anchor is x and the scale max(|x|, 1) * 1e-8; the one
  # training case adds half a scale, and the next window is the new value.
  args <- utils::modifyList(
    k5_args(history = 3, horizon = 3L, error_scale = 1, residual_bw = 0,
            gate_coef = gate_from_intercepts(c(0, 1, 0.5, -1, 2))),
    single_case(5, residual = 0.5)
  )
  res <- predict_native(args)
  v <- numeric(3)
  x <- 3
  for (s in 1:3) {
    v[s] <- (max(abs(x), 1) * 1e-8 * 1) * 0.5 + x
    expect_identical(res$component_locations[[s]][1, ], rep(x, 5), info = s)
    x <- v[s]
  }
  expect_identical(res$simulations, matrix(v, 1, 3))
})

test_that("column sorts and their quantiles match sort() and type 1 quantiles", {
  probs <- c(0, 0.025, 0.5, 0.975, 1)
  cases <- list(
    ties = matrix(c(2, 1, 2, 0, -0, 0, 3, 3, 1), 3),
    infinite = matrix(c(Inf, -1, -Inf, 5, 4, Inf), 3),
    missing = matrix(c(NA, 2, 1, 3, NaN, 0), 3),
    one_row = matrix(c(4, -2, 7), 1)
  )
  for (name in names(cases)) {
    m <- cases[[name]]
    sorted <- quorvane:::column_sorts(m)
    expect_identical(sorted, lapply(seq_len(ncol(m)), function(j) sort(m[, j])),
                     label = name)
    for (v in sorted) {
      expect_identical(quorvane:::sorted_quantiles(v, probs),
                       unname(stats::quantile(v, probs, type = 1)),
                       label = name)
    }
  }
})
