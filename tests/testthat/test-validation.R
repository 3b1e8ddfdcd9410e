# Input checks of the forecast and density routines: which input fails, with
# which message, and which check wins when several inputs are wrong.

msg_horizon <- "horizon must be >= 1."
msg_nsim <- "nsim must be >= 1."
msg_error_scale <- "error_scale must lie in [0,1]."
msg_training <- "Conditional-residual training matrices have incompatible dimensions."
msg_gate <- "Classifier dimensions do not match anchors."
msg_rho <- "Require 0 <= rho_min <= rho_max <= 1."
msg_rho_decay <- "rho_decay must be > 0."
msg_history <- "history must hold at least one value."
msg_centre <- paste("state_center and state_scale must each hold one value",
                    "per anchor (length(anchor_probs) + 5).")
msg_anchor_probs <- "anchor_probs must be finite."
msg_nsim_large <- paste("nsim is too large: nsim * length(history) and nsim *",
                        "(length(anchor_probs) + 5) must not exceed 2^31 - 1.")
msg_forecast_large <- paste("The forecast is too large: horizon * nsim *",
                            "(length(anchor_probs) + 5) must not exceed",
                            "2^31 - 1.")

# The default request has N = 8 cases and K = 6 anchors.
bad_states <- matrix(0, 8, 5)
bad_gate <- matrix(0, 6, 6)

expect_rejections <- function(cases, run, make_args) {
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_error(run(do.call(make_args, case$args)), case$message,
                 fixed = TRUE, info = name)
  }
}

test_that("the forecaster's checks reject in their order with their messages", {
  cases <- list(
    horizon_zero = list(args = list(horizon = 0L), message = msg_horizon),
    horizon_negative = list(args = list(horizon = -3L), message = msg_horizon),
    horizon_before_all = list(
      args = list(horizon = 0L, nsim = 0L, error_scale = 2,
                  train_states = bad_states, gate_coef = bad_gate,
                  rho_min = 2, rho_decay = 0),
      message = msg_horizon),
    nsim_zero = list(args = list(nsim = 0L), message = msg_nsim),
    nsim_before_error_scale = list(
      args = list(nsim = -1L, error_scale = NaN, train_states = bad_states),
      message = msg_nsim),
    error_scale_above = list(args = list(error_scale = 1.0000001),
                             message = msg_error_scale),
    error_scale_negative = list(args = list(error_scale = -0.1),
                                message = msg_error_scale),
    error_scale_nan = list(args = list(error_scale = NaN),
                           message = msg_error_scale),
    error_scale_na = list(args = list(error_scale = NA_real_),
                          message = msg_error_scale),
    error_scale_inf = list(args = list(error_scale = Inf),
                           message = msg_error_scale),
    error_scale_before_matrices = list(
      args = list(error_scale = -Inf, train_states = bad_states,
                  gate_coef = bad_gate),
      message = msg_error_scale),
    states_columns = list(args = list(train_states = bad_states),
                          message = msg_training),
    residual_rows = list(args = list(train_residuals = matrix(0, 7, 6)),
                         message = msg_training),
    residual_columns = list(args = list(train_residuals = matrix(0, 8, 7)),
                            message = msg_training),
    class_prob_rows = list(args = list(train_class_probs = matrix(0, 9, 6)),
                           message = msg_training),
    class_prob_columns = list(args = list(train_class_probs = matrix(0, 8, 5)),
                              message = msg_training),
    matrices_before_gate = list(
      args = list(train_class_probs = matrix(0, 8, 5), gate_coef = bad_gate,
                  rho_min = -1),
      message = msg_training),
    gate_without_intercept = list(args = list(gate_coef = matrix(0, 6, 6)),
                                  message = msg_gate),
    gate_columns = list(args = list(gate_coef = matrix(0, 7, 7)),
                        message = msg_gate),
    gate_before_rho = list(
      args = list(gate_coef = matrix(0, 7, 5), rho_max = 2, rho_decay = -1),
      message = msg_gate),
    rho_min_negative = list(args = list(rho_min = -0.1), message = msg_rho),
    rho_max_above = list(args = list(rho_max = 1.1), message = msg_rho),
    rho_crossed = list(args = list(rho_min = 0.5, rho_max = 0.4),
                       message = msg_rho),
    rho_before_decay = list(args = list(rho_min = 0.95, rho_decay = NaN),
                            message = msg_rho),
    rho_decay_zero = list(args = list(rho_decay = 0), message = msg_rho_decay),
    rho_decay_negative = list(args = list(rho_decay = -2),
                              message = msg_rho_decay),
    rho_decay_inf = list(args = list(rho_decay = Inf), message = msg_rho_decay),
    rho_decay_nan = list(args = list(rho_decay = NaN), message = msg_rho_decay),
    rho_decay_before_history = list(
      args = list(rho_decay = 0, history = numeric(0)),
      message = msg_rho_decay),
    # No intercept row when there are no quantile anchors (K = 5).
    no_quantiles_gate_5x5 = list(
      args = list(anchor_probs = numeric(0), gate_coef = matrix(0, 5, 5)),
      message = msg_gate),
    no_quantiles_matrices_k6 = list(
      args = list(anchor_probs = numeric(0), train_states = matrix(0, 8, 6)),
      message = msg_training)
  )
  expect_rejections(cases, predict_native, predict_args)
})

test_that("the further input checks come after the fixed ones, in order", {
  big <- 2147483647
  cases <- list(
    empty_history = list(args = list(history = numeric(0)),
                         message = msg_history),
    empty_history_before_centre = list(
      args = list(history = numeric(0), state_center = 0),
      message = msg_history),
    centre_short = list(args = list(state_center = rep(0, 5)),
                        message = msg_centre),
    scale_short = list(args = list(state_scale = numeric(0)),
                       message = msg_centre),
    centre_before_probs = list(
      args = list(state_scale = rep(1, 5), anchor_probs = NaN),
      message = msg_centre),
    probs_nan = list(args = list(anchor_probs = NaN),
                     message = msg_anchor_probs),
    probs_inf = list(args = list(anchor_probs = Inf),
                     message = msg_anchor_probs),
    probs_na_among_valid = list(args = list(anchor_probs = c(0.2, NA, 0.8)),
                                message = msg_anchor_probs),
    # 214748365 * 10 values of windows, but only 214748365 * 6 cells.
    windows_too_large = list(
      args = list(nsim = 214748365L, history = as.double(1:10)),
      message = msg_nsim_large),
    # One window value per path, but 214748365 * 10 cells (K = 10).
    cells_too_large = list(
      args = list(nsim = 214748365L, history = 5,
                  anchor_probs = c(0.1, 0.3, 0.5, 0.7, 0.9)),
      message = msg_nsim_large),
    cells_just_above = list(
      args = list(nsim = as.integer(floor(big / 6)) + 1L, history = 1),
      message = msg_nsim_large),
    step_tables_too_large = list(
      args = list(horizon = 1000000L, nsim = 1000L),
      message = msg_forecast_large),
    step_tables_just_above = list(
      args = list(horizon = 357913942L, nsim = 1L),
      message = msg_forecast_large)
  )
  expect_rejections(cases, predict_native, predict_args)
})

test_that("boundary values of the checked arguments are accepted", {
  accepted <- list(
    error_scale_zero = list(error_scale = 0),
    error_scale_one = list(error_scale = 1),
    rho_equal = list(rho_min = 0.5, rho_max = 0.5),
    rho_full_range = list(rho_min = 0, rho_max = 1),
    no_quantile_anchors = list(anchor_probs = numeric(0)),
    single_value_history = list(history = 7)
  )
  for (name in names(accepted)) {
    set.seed(1)
    fit <- predict_native(do.call(predict_args, accepted[[name]]))
    expect_identical(dim(fit$simulations), c(4L, 3L), info = name)
    expect_true(all(is.finite(fit$simulations)), info = name)
  }

  # K = 5: the gate is 6 x 5 and the matrices have five columns.
  set.seed(1)
  fit <- predict_native(predict_args(anchor_probs = numeric(0)))
  expect_identical(dim(fit$class_probabilities), c(3L, 5L))

  # Equal bounds pin the persistence weight from the second step on.
  set.seed(1)
  fit <- predict_native(predict_args(rho_min = 0.5, rho_max = 0.5))
  expect_identical(fit$adaptive_rho_mean, c(0, 0.5, 0.5))
})

test_that("without training cases only the residual-free forecast runs", {
  no_cases <- predict_args(n_cases = 0, error_scale = 0)
  expect_identical(dim(no_cases$train_states), c(0L, 6L))
  set.seed(2)
  fit <- predict_native(no_cases)
  # Every candidate is an anchor of the history (10, 12, 11, 13, 12, 14):
  # mean 12, median 12, minimum 10, maximum 14, trend 12 + 3.5 * 11 / 17.5,
  # and its 0.5 quantile 12.
  expect_equal(sort(unique(fit$mixture_values[[1]])),
               c(10, 12, 14, 12 + 3.5 * 11 / 17.5), tolerance = 1e-12)

  expect_error(predict_native(predict_args(n_cases = 0, error_scale = 0.5)),
               "No neighbors available for conditional residual draw.",
               fixed = TRUE)
})

test_that("the density routine's checks reject in their order", {
  msg_dims <- "Training matrices have incompatible dimensions."
  msg_k <- "k_neighbors must be >= 1."
  msg_state_bw <- "state_bw must be > 0."
  msg_residual_bw <- "residual_bw must be > 0."
  msg_floor <- "score_floor_bw must be > 0."
  msg_first_row <- "first_row must be >= 0."
  cases <- list(
    residual_rows = list(args = list(train_residuals = matrix(0, 4, 2)),
                         message = msg_dims),
    residual_columns = list(args = list(train_residuals = matrix(0, 5, 3)),
                            message = msg_dims),
    class_prob_rows = list(args = list(train_class_probs = matrix(0, 6, 2)),
                           message = msg_dims),
    class_prob_columns = list(args = list(train_class_probs = matrix(0, 5, 1)),
                              message = msg_dims),
    scales_short = list(args = list(train_scales = rep(1, 4)),
                        message = msg_dims),
    scales_long = list(args = list(train_scales = rep(1, 6)),
                       message = msg_dims),
    dims_before_k = list(
      args = list(train_scales = 1, k_neighbors = 0L, state_bw = 0),
      message = msg_dims),
    k_zero = list(args = list(k_neighbors = 0L), message = msg_k),
    k_negative = list(args = list(k_neighbors = -4L), message = msg_k),
    k_checked_without_neighbours = list(
      args = list(k_neighbors = 0L, error_scale = 0), message = msg_k),
    k_before_state_bw = list(args = list(k_neighbors = 0L, state_bw = -1),
                             message = msg_k),
    state_bw_zero = list(args = list(state_bw = 0), message = msg_state_bw),
    state_bw_negative = list(args = list(state_bw = -1),
                             message = msg_state_bw),
    state_bw_inf = list(args = list(state_bw = Inf), message = msg_state_bw),
    state_bw_nan = list(args = list(state_bw = NaN), message = msg_state_bw),
    state_bw_checked_without_neighbours = list(
      args = list(state_bw = 0, error_scale = 0), message = msg_state_bw),
    state_bw_before_residual_bw = list(
      args = list(state_bw = 0, residual_bw = 0), message = msg_state_bw),
    residual_bw_zero = list(args = list(residual_bw = 0),
                            message = msg_residual_bw),
    residual_bw_inf = list(args = list(residual_bw = Inf),
                           message = msg_residual_bw),
    residual_bw_nan = list(args = list(residual_bw = NaN),
                           message = msg_residual_bw),
    residual_bw_before_error_scale = list(
      args = list(residual_bw = -1, error_scale = 2),
      message = msg_residual_bw),
    error_scale_above = list(args = list(error_scale = 1.0000001),
                             message = msg_error_scale),
    error_scale_negative = list(args = list(error_scale = -0.1),
                                message = msg_error_scale),
    error_scale_nan = list(args = list(error_scale = NaN),
                           message = msg_error_scale),
    error_scale_before_floor = list(
      args = list(error_scale = Inf, score_floor_bw = 0),
      message = msg_error_scale),
    floor_zero = list(args = list(score_floor_bw = 0), message = msg_floor),
    floor_negative = list(args = list(score_floor_bw = -0.05),
                          message = msg_floor),
    floor_inf = list(args = list(score_floor_bw = Inf), message = msg_floor),
    floor_before_first_row = list(
      args = list(score_floor_bw = NaN, first_row = -1L), message = msg_floor),
    first_row_negative = list(args = list(first_row = -1L),
                              message = msg_first_row)
  )
  expect_rejections(cases, density_native, density_args)
})
