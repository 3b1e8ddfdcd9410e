# Residual draws, jitter and the persistence weight, observed through the
# generator state, the component samples and the class-probability rows.

test_that("each step draws one uniform per cell, a normal only with jitter", {
  # nsim 2, horizon 2, K 5, systematic resampling: per step the path loop
  # draws (uniform[, normal]) for path 1 anchors 1..5, then path 2, then the
  # resampling draws one uniform.
  step_draws <- function(nsim, k, jitter, residuals = TRUE) {
    cell <- if (jitter) c("u", "n") else "u"
    c(if (residuals) rep(cell, nsim * k), "u")
  }
  cases <- list(
    list(bw = 0.1, es = 1, jitter = TRUE),
    list(bw = 2, es = 0.5, jitter = TRUE),
    list(bw = 0, es = 1, jitter = FALSE),
    list(bw = -1, es = 1, jitter = FALSE),
    list(bw = Inf, es = 1, jitter = FALSE),
    list(bw = NaN, es = 1, jitter = FALSE),
    list(bw = NA_real_, es = 1, jitter = FALSE),
    # error_scale 0: no residual draw at all, jitter or not.
    list(bw = 0.1, es = 0, jitter = FALSE, residuals = FALSE)
  )
  for (case in cases) {
    args <- predict_args(anchor_probs = numeric(0), nsim = 2L, horizon = 2L,
                         residual_bw = case$bw, error_scale = case$es)
    residuals <- !identical(case$residuals, FALSE)
    draws <- rep(step_draws(2, 5, case$jitter, residuals), 2)
    info <- paste("residual_bw", case$bw, "error_scale", case$es)
    expect_identical(rng_state_after(42, function() predict_native(args)),
                     replayed_rng_state(42, draws), info = info)
    # One draw more or less would leave a different state.
    expect_false(identical(rng_state_after(42, function() predict_native(args)),
                           replayed_rng_state(42, c(draws, "u"))), info = info)
  }
})

test_that("the neighbour is chosen by kernel weight times smoothed class probability", {
  # The history (0, 0, 0) has all anchors 0 and state 0 and window scale 1e-8.
  # Case A sits on the state (weight 1, residual 0), case B at mean squared
  # distance 1 (weight exp(-0.5), residual 1): a candidate is 0 when A was
  # drawn and 1e-8 when B was.
  w <- c(1, exp(-0.5))
  smoothed <- function(p, c) {
    p[!is.finite(p) | p < 0] <- 0
    ((1 - c) * p + c / 5) * w
  }
  cases <- list(
    list(c = 1, p = c(0, 1)),
    list(c = 0.5, p = c(0, 1)),
    list(c = 0.3, p = c(0.9, 0.2)),
    list(c = 0, p = c(0, 1)),
    # Selection weights sum to 0: the neighbour weights alone decide.
    list(c = 0, p = c(0, 0), fallback = TRUE),
    list(c = 0, p = c(NaN, NaN), fallback = TRUE),
    list(c = 0, p = c(-1, -0.5), fallback = TRUE)
  )
  for (case in cases) {
    args <- k5_args(history = c(0, 0, 0), nsim = 4L, error_scale = 1,
                    residual_bw = 0, k_neighbors = 2L, state_bw = 1,
                    class_smoothing = case$c,
                    train_states = rbind(rep(0, 5), rep(1, 5)),
                    train_residuals = rbind(rep(0, 5), rep(1, 5)),
                    train_class_probs = matrix(case$p, 2, 5))
    set.seed(7)
    res <- predict_native(args)
    set.seed(7)
    u <- runif(20)
    v <- if (isTRUE(case$fallback)) w else smoothed(case$p, case$c)
    pick_a <- v[1] >= u * (v[1] + v[2])
    expected <- matrix(ifelse(pick_a, 0, 1e-8), 4, 5, byrow = TRUE)
    info <- paste("smoothing", case$c, "probs", toString(case$p))
    expect_identical(res$component_samples[[1]], expected, info = info)
    if (case$p[1] > 0 || isTRUE(case$fallback) || case$c > 0)
      expect_true(any(pick_a) && !all(pick_a), info = info)
  }
})

test_that("rho bounds 0 and 1 leave the gate or the inherited probabilities", {
  # Paths diverge through their residuals and the gate reads the state, so
  # the gate output changes from step to step.
  gate <- rbind(c(0.2, 0, -0.3, 0.1, 0), diag(c(1, -0.5, 0.8, 0.3, -1)))
  base <- predict_args(anchor_probs = numeric(0), nsim = 4L, horizon = 3L,
                       gate_coef = gate, residual_bw = 0.5)
  set.seed(3)
  free <- predict_native(utils::modifyList(base, list(rho_min = 0, rho_max = 0)))
  expect_identical(free$adaptive_rho_mean, c(0, 0, 0))
  expect_equal(free$class_probabilities, free$raw_class_probabilities,
               tolerance = 1e-14)

  set.seed(3)
  kept <- predict_native(utils::modifyList(base, list(rho_min = 1, rho_max = 1)))
  expect_identical(kept$adaptive_rho_mean, c(0, 1, 1))
  initial <- kept$raw_class_probabilities[1, ]
  for (s in 2:3) {
    expect_equal(kept$class_probabilities[s, ], initial, tolerance = 1e-14)
    expect_false(isTRUE(all.equal(kept$raw_class_probabilities[s, ], initial)))
  }
})

test_that("the persistence weight follows the distance between states", {
  # All weight on anchor 5 (the trend): history (1, 2, 3) steps to (2, 3, 4),
  # every feature moves by 1, d^2 = 5 / 5 = 1.
  trend_gate <- gate_from_intercepts(c(-1000, -1000, -1000, -1000, 0))
  moving <- k5_args(history = c(1, 2, 3), horizon = 3L, gate_coef = trend_gate,
                    rho_min = 0.1, rho_max = 0.9, rho_decay = 2)
  res <- predict_native(moving)
  rho <- (0.9 - 0.1) * exp(-sqrt(1) / 2) + 0.1
  expect_identical(res$adaptive_rho_mean, c(0, rho, rho))
  expect_identical(res$simulations, matrix(c(4, 5, 6), 1, 3))

  # An unchanged state gets rho_max.
  still <- k5_args(history = c(5, 5, 5), horizon = 2L, nsim = 3L,
                   rho_min = 0.3, rho_max = 0.7, rho_decay = 0.5)
  res <- predict_native(still)
  rho <- max(min((0.7 - 0.3) * exp(-sqrt(0) / 0.5) + 0.3, 0.7), 0.3)
  expect_identical(res$adaptive_rho_mean[1], 0)
  expect_equal(res$adaptive_rho_mean[2], rho, tolerance = 1e-15)
})

test_that("a persistence weight that is not a number becomes rho_min", {
  # (5 - 5) / 0 makes the first standardised feature NaN at every step, and
  # (5 - 4) / 0 makes it infinite at every step (Inf - Inf is NaN): either way
  # the state distance is NaN.
  cases <- list(
    list(history = c(5, 5, 5), center = c(5, 0, 0, 0, 0)),
    list(history = c(5, 5, 5), center = c(4, 0, 0, 0, 0))
  )
  for (case in cases) {
    args <- k5_args(history = case$history, horizon = 2L, nsim = 2L,
                    state_center = case$center, state_scale = c(0, 1, 1, 1, 1),
                    rho_min = 0.25, rho_max = 0.75)
    res <- predict_native(args)
    info <- toString(case$center)
    expect_identical(res$adaptive_rho_mean, c(0, 0.25), info = info)
    expect_false(anyNA(res$class_probabilities), info = info)
  }
})
