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
  expect_equal(as.numeric(sc), mean(expected), tolerance = 1e-12)
  expect_error(score(fit, burn_in = nrow(fit$train_states)), "burn_in")
})

test_that("tune keeps the best-scoring settings", {
  fit <- quorvane(Nile, window = 5)
  tuned <- tune(fit, k_neighbors = c(3, 15, 500), state_bw = c(0.3, 2),
                residual_bw = c(0.05, 0.5), burn_in = 20, progress = FALSE)
  expect_identical(nrow(tuned$tuning), 12L)
  expect_true(max(tuned$tuning$k_neighbors) == nrow(fit$train_states))
  best <- tuned$tuning[1, ]
  expect_identical(best$score, max(tuned$tuning$score))
  expect_identical(tuned$k_neighbors, as.integer(best$k_neighbors))
  expect_identical(c(tuned$state_bw, tuned$residual_bw),
                   c(best$state_bw, best$residual_bw))
  expect_equal(as.numeric(score(tuned, burn_in = 20)), best$score)
})
