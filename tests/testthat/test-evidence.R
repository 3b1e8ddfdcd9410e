# The shortcuts of the origin forecasts' evidence: native arithmetic and
# forecasts without mixing must give what the plain R computations give, bit
# for bit, since the shares and calibration are chosen from them.

test_that("rows are interpolated as stats::approx(rule = 2, ties = \"ordered\") does", {
  interpolate <- quorvane:::interpolate_rows
  # Tied x values (flat and repeated stretches), points outside the range,
  # exact hits on ties, a missing pair, which approx drops.
  x <- rbind(c(0, 1, 1, 1, 2, 4),
             c(-1, -1, 0, 0, 0, 5),
             c(1, 2, NA, 3, 3, 3))
  y <- rbind(c(10, 20, 25, 30, 40, 80),
             c(1, 2, 3, 4, 5, 6),
             c(0, 1, 7, 2, 3, 4))
  xout <- c(-5, 0, 0.5, 1, 1.5, 2, 3, 4, 9, NaN)
  expected <- t(vapply(1:3, function(r) {
    stats::approx(x[r, ], y[r, ], xout, rule = 2, ties = "ordered")$y
  }, numeric(length(xout))))
  expect_identical(interpolate(x, y, xout), expected)
  # A worked row: halfway between (0, 10) and (1, 20), then past the end.
  expect_identical(interpolate(x[1, , drop = FALSE], y[1, ], c(0.5, 7)),
                   matrix(c(15, 80), 1))
  # xout by row
  out <- rbind(c(0.25, 3), c(-1, 2.5), c(2.5, 0))
  expect_identical(interpolate(x, y, out), t(vapply(1:3, function(r) {
    stats::approx(x[r, ], y[r, ], out[r, ], rule = 2, ties = "ordered")$y
  }, numeric(2))))
  expect_error(interpolate(matrix(c(1, NA), 1), c(1, 2), 1), "two non-NA")
  expect_error(interpolate(x, y[, -1], 1), "y must match")
})

test_that("the mean distance between quantile grids is R's sum, bit for bit", {
  # |0 - 0| + |0 - 3| + |1 - 0| + |1 - 3| over four pairs
  expect_equal(quorvane:::mean_pair_distance(matrix(c(0, 1), 1),
                                             matrix(c(0, 3), 1)), 1.5)
  set.seed(5)
  grid <- function(n) {
    t(apply(matrix(round(rnorm(n * 50) * 1e3) / 7, n), 1L, sort))
  }
  for (n in c(1, 17)) {
    q1 <- grid(n)
    q2 <- grid(n)
    total <- 0
    for (g in seq_len(ncol(q1))) total <- total + sum(abs(q1[, g] - q2))
    expect_identical(quorvane:::mean_pair_distance(q1, q2),
                     total / (n * 50 * 50))
  }
})

test_that("a mixture's evidence quantiles are those of the row-by-row approx", {
  set.seed(9)
  grid <- function() {
    # rounded values, so rows have ties within and across candidates
    t(apply(matrix(round(rnorm(6 * 50) * 3), 6), 1L, sort))
  }
  evidence <- list(quantiles = list(grid(), grid(), grid()))
  levels <- quorvane:::evidence_levels
  probs <- c(0.5, 0.1, 0.9, quorvane:::calibration_probs)
  row_by_row <- function(shares) {
    keep <- which(shares > 0)
    qs <- evidence$quantiles[keep]
    shares <- shares[keep]
    t(vapply(seq_len(6), function(r) {
      if (length(qs) == 1L) {
        return(stats::approx(levels, qs[[1L]][r, ], probs, rule = 2,
                             ties = "ordered")$y)
      }
      y <- sort(unlist(lapply(qs, function(q) q[r, ])))
      cdf <- Reduce(`+`, Map(function(q, w) {
        w * stats::approx(q[r, ], levels, y, rule = 2, ties = "ordered")$y
      }, qs, shares))
      stats::approx(cdf, y, probs, rule = 2, ties = "ordered")$y
    }, numeric(length(probs))))
  }
  for (shares in list(c(0.5, 0.25, 0.25), c(0, 1, 0), c(0.75, 0, 0.25))) {
    expect_identical(
      quorvane:::mixture_evidence_quantiles(evidence, shares, probs),
      row_by_row(shares), label = paste(shares, collapse = ", "))
  }
})

test_that("origin quantiles are those of the mixed forecast distribution", {
  ns <- asNamespace("quorvane")
  # a seasonal series on the log scale, and a model of a series' changes
  x <- ts(exp(0.02 * (1:60) + 0.3 * sin(2 * pi * (1:60) / 12)),
          frequency = 12)
  seasonal <- ns$build_member(x, "s", 12, 0, "additive", "auto")
  changes <- ns$build_member(ts(cumsum(sin(1:40) + 0.5)), "c", numeric(0),
                             NULL, "none", "auto", difference = TRUE)
  fixed <- ns$fixed_settings(
    anchor_probs = numeric(0), relative_state = TRUE, class_bw = 1,
    gate_penalty = 1, calibrate = TRUE, spread = NULL, tail_spread = NULL,
    lower = "auto", seasonal = "auto", damp = TRUE, k_neighbors = NULL,
    state_bw = NULL, residual_bw = 0.3, error_scale = 1,
    class_smoothing = 0.1, resample_mode = 3L, rho_min = 0, rho_max = 0.8,
    rho_decay = 1)
  for (member in list(seasonal, changes)) {
    fit <- ns$fit_chosen(member, 4L, TRUE, fixed)
    m <- fit$members[[1L]]
    origin <- length(x) %/% 2L
    set.seed(3)
    lean <- ns$origin_quantiles(fit, m, 7L, 50L, origin, ns$evidence_levels)
    set.seed(3)
    mixed <- ns$distribution_quantiles(
      ns$forecast_distribution(fit, m, 7L, 50L, list(), origin),
      ns$evidence_levels)
    expect_identical(lean, mixed)
  }
})

test_that("step values are undone alike in one call and step by step", {
  ns <- asNamespace("quorvane")
  x <- ts(exp(0.02 * (1:48) + 0.3 * sin(2 * pi * (1:48) / 12)),
          frequency = 12)
  prep <- ns$build_member(x, "s", 12, 0, "additive", "auto")$prep
  steps <- length(x) + 1:3
  set.seed(2)
  equal <- replicate(3, sort(prep$offset + rnorm(5)), simplify = FALSE)
  unequal <- list(sort(prep$offset + rnorm(2)), numeric(0),
                  sort(prep$offset + rnorm(4)))
  for (values in list(equal, unequal)) {
    expect_identical(ns$undone_step_values(values, prep, steps),
                     lapply(1:3, function(s) {
                       ns$undo_preparation(values[[s]], prep, steps[s])
                     }))
  }
})

test_that("the native calibration fit is optim() on the R loss, bit for bit", {
  # The loss as written in R: each step's distances from the median mapped
  # by the calibration map, their mean pinball loss, and the pull toward
  # the identity.
  r_loss <- function(params, problem) {
    p <- stats::setNames(params, names(quorvane:::no_calibration))
    log_width <- problem$log_ref1 + p[["follow"]] * problem$log_follow +
      p[["level"]] + p[["growth"]] * problem$log_step +
      problem$side * p[["skew"]]
    out <- problem$sign * exp(log_width) * problem$ratio^exp(p[["shape"]])
    out[problem$zero] <- 0
    d <- problem$actual - (problem$median + out)
    probs <- matrix(problem$probs, length(problem$actual),
                    length(problem$probs), byrow = TRUE)
    mean(d * (probs - (d < 0))) / problem$scale +
      problem$pull * sum((params - quorvane:::no_calibration)^2)
  }
  # Skewed forecasts of 9 origins of 8 steps whose errors grow faster than
  # their widths, with offsets at zero and tied side widths.
  set.seed(11)
  n <- 72L
  step <- rep(1:8, 9)
  below <- 0.5 + step * runif(n)
  above <- below * exp(rnorm(n, 0.3))
  first <- rep(which(step == 1L), each = 8L)
  probs <- quorvane:::calibration_probs
  z <- matrix(qnorm(probs), n, length(probs), byrow = TRUE)
  offsets <- ifelse(z > 0, z * above, z * below) / qnorm(0.9)
  offsets[1:3, 7L] <- 0
  errors <- list(step = step, actual = rnorm(n, sd = step^0.8),
                 median = rnorm(n, sd = 0.1), below = below, above = above,
                 below1 = below[first], above1 = above[first],
                 offsets = offsets)
  for (balance in c(FALSE, TRUE)) {
    e <- if (balance) quorvane:::balanced_errors(errors) else errors
    problem <- quorvane:::calibration_problem(e)
    expected <- stats::optim(quorvane:::no_calibration, r_loss,
                             problem = problem, control = list(maxit = 500L))
    got <- quorvane:::fit_calibration(e)
    expect_identical(got$params, expected$par)
    expect_false(identical(expected$par, quorvane:::no_calibration))
  }
  expect_error(quorvane:::quorvane_fit_calibration_cpp(
    problem[-1], quorvane:::no_calibration, 500L), "'actual' is missing")
})

test_that("step quantiles are those of the R search, bit for bit", {
  r_quantiles <- function(dist, probs) {
    matrix(vapply(seq_along(dist$values), function(s) {
      quorvane:::step_mixture_quantile(dist$values[[s]], dist$cdf[[s]], probs)
    }, numeric(length(probs))), ncol = length(probs), byrow = TRUE)
  }
  set.seed(4)
  values <- lapply(c(1, 2, 7, 40, 40, 40), function(n) sort(round(rnorm(n), 1)))
  weights <- lapply(values, function(v) rep(1 / length(v), length(v)))
  cdf <- lapply(weights, cumsum)
  # zero weights (tied running sums), running sums short of 1, and sums
  # with a NaN or out of order, as an exploded path leaves them
  cdf[[4]][5:9] <- cdf[[4]][4]
  cdf[[5]] <- cdf[[5]] * 0.9
  cdf[[6]][c(3, 30)] <- c(NaN, 0.01)
  dist <- list(values = values, cdf = cdf)
  probs <- c(0, 0.025, 0.1, 1 / 3, 0.5, 0.9, 0.95, 0.999, 1, -1, 2)
  expect_identical(quorvane:::distribution_quantiles(dist, probs),
                   r_quantiles(dist, probs))
  expect_identical(quorvane:::distribution_quantiles(dist, 0.5),
                   r_quantiles(dist, 0.5))
  expect_identical(dim(quorvane:::distribution_quantiles(
    list(values = list(), cdf = list()), 0.5)), c(0L, 1L))
  expect_error(quorvane:::distribution_quantiles(
    list(values = list(numeric(0)), cdf = list(numeric(0))), 0.5),
    "Step 1 needs as many running sums as values")
})
