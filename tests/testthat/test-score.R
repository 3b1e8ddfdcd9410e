test_that("without residual draws the score is the gate-weighted normal density", {
  fit <- quorvane(Nile, window = 5, error_scale = 0)
  floor_bw <- 0.3
  sc <- score(fit, burn_in = 10, score_floor_bw = floor_bw)
  gate <- exp(cbind(1, fit$train_states) %*% fit$gate_coef)
  gate <- gate / rowSums(gate)
  rows <- 11:nrow(fit$train_states)
  dens <- dnorm(fit$train_residuals[rows, ], sd = floor_bw) /
    fit$train_scales[rows]
  expected <- log(rowSums(gate[rows, ] * dens))
  expect_equal(attr(sc, "log_density"), expected, tolerance = 1e-10)
  bound <- log(1e-4) - log(fit$train_scales[rows])
  expect_equal(as.numeric(sc), mean(pmax(expected, bound)), tolerance = 1e-12)
  expect_error(score(fit, burn_in = nrow(fit$train_states)), "burn_in")
})

test_that("tune keeps the best-scoring settings", {
  fit <- quorvane(Nile, window = 5)
  tuned <- suppressWarnings(
    tune(fit, k_neighbors = c(3, 15, 500), state_bw = c(0.3, 2),
         residual_bw = c(0.05, 0.5), burn_in = 20, progress = FALSE))
  expect_identical(nrow(tuned$tuning), 12L)
  expect_true(max(tuned$tuning$k_neighbors) == nrow(fit$train_states))
  best <- tuned$tuning[1, ]
  expect_identical(best$score, max(tuned$tuning$score))
  expect_identical(tuned$k_neighbors, as.integer(best$k_neighbors))
  expect_identical(c(tuned$state_bw, tuned$residual_bw),
                   c(best$state_bw, best$residual_bw))
  expect_equal(as.numeric(score(tuned, burn_in = 20)), best$score)
})

test_that("tune warns when the best setting lies on the grid's edge", {
  fit <- quorvane(Nile, window = 5, lambda = NULL, relative_state = TRUE)
  expect_warning(tune(fit, k_neighbors = 10, state_bw = c(0.5, 1),
                      residual_bw = 0.1, progress = FALSE),
                 "best state_bw \\((0.5|1)\\) lies on the edge")
  best <- list(k_neighbors = 10, state_bw = 1, residual_bw = 0.1)
  expect_silent(quorvane:::warn_grid_edge(best, list(
    k_neighbors = c(5, 10, 20), state_bw = c(0.5, 1, 2), residual_bw = 0.1)))
})

test_that("a few floored densities cannot dominate the score", {
  fit <- quorvane(Nile, window = 5, lambda = NULL, relative_state = TRUE)
  sc <- score(fit)
  spoiled <- fit
  rows <- nrow(fit$train_residuals) - 0:1
  spoiled$train_residuals[rows, ] <- 1e6  # densities at the 1e-300 floor
  log_density <- attr(score(spoiled), "log_density")
  expect_lt(min(log_density), -600)
  expect_gt(as.numeric(score(spoiled)), as.numeric(sc) - 0.5)
  # short series keep at least half their cases to score
  short <- quorvane(c(3, 5, 4, 6, 5, 7, 6, 8, 7, 9, 8, 10), window = 3)
  expect_gte(length(attr(score(short), "log_density")),
             nrow(short$train_states) %/% 2)
})
