# Records, for a table of seeded forecast and density cases, the full result
# of the installed package and the random-number state after each call, in
# tests/testthat/fixtures/exactness.rds. Faster code must reproduce every
# case bit for bit; regenerate the file only after a deliberate change of
# results.
#
#   Rscript tools/make-exactness-fixture.R [library]
#
# The inputs are stored with the results, so the test does not depend on this
# generator staying unchanged.

args <- commandArgs(trailingOnly = TRUE)
library(quorvane, lib.loc = if (length(args)) args[[1]] else NULL)

# Training data of N cases and K anchors. `ties` rounds the states to a coarse
# grid so that many rows share a distance; `bad_rows` plants rows with NaN and
# infinite states.
training_set <- function(n_cases, k, ties = FALSE, bad_rows = FALSE) {
  states <- matrix(rnorm(n_cases * k), n_cases, k)
  if (ties) {
    states <- round(states)
    states[seq(2, n_cases, by = 7), ] <- states[1, ]
  }
  if (bad_rows) {
    states[3, 2] <- NaN
    states[11, ] <- Inf
    states[n_cases - 1, 1] <- -Inf
  }
  probs <- matrix(rexp(n_cases * k), n_cases, k)
  list(
    train_states = states,
    train_residuals = matrix(rnorm(n_cases * k, sd = 0.7), n_cases, k),
    train_class_probs = probs / rowSums(probs)
  )
}

forecast_case <- function(seed, n_cases, anchor_probs = c(0.25, 0.75),
                          ties = FALSE, bad_rows = FALSE,
                          relative_state = TRUE, ...) {
  set.seed(seed)
  k <- length(anchor_probs) + 5
  history <- 12 + cumsum(rnorm(10, sd = 0.5))
  args <- c(
    list(history = history, horizon = 4L, nsim = 12L,
         anchor_probs = anchor_probs),
    training_set(n_cases, k, ties, bad_rows),
    list(
      gate_coef = matrix(rnorm((k + 1) * k, sd = 0.3), k + 1, k),
      state_center = if (relative_state) rep(0, k) else rep(mean(history), k),
      state_scale = rep(1, k),
      relative_state = relative_state,
      k_neighbors = 5L, state_bw = 1, residual_bw = 0.1, error_scale = 1,
      class_smoothing = 0.1, resample_mode = 0L, rho_min = 0.1,
      rho_max = 0.9, rho_decay = 1, return_components = FALSE,
      summary_probs = c(0.05, 0.5, 0.95)
    )
  )
  utils::modifyList(args, list(...))
}

density_case <- function(seed, n_cases, k, ties = FALSE, bad_rows = FALSE,
                         ...) {
  set.seed(seed)
  args <- c(
    training_set(n_cases, k, ties, bad_rows),
    list(train_scales = rexp(n_cases), k_neighbors = 5L, state_bw = 1,
         residual_bw = 0.1, error_scale = 1, score_floor_bw = 0.05,
         class_smoothing = 0.1, first_row = 0L)
  )
  utils::modifyList(args, list(...))
}

forecast_cases <- list(
  systematic_plain = forecast_case(1, 120),
  multinomial_absolute_components = forecast_case(
    2, 97, relative_state = FALSE, resample_mode = 1L,
    return_components = TRUE, k_neighbors = 7L, error_scale = 0.5),
  stratified_ties_k20 = forecast_case(
    3, 203, ties = TRUE, resample_mode = 2L, return_components = TRUE,
    k_neighbors = 20L),
  systematic_ties_k24 = forecast_case(
    4, 161, anchor_probs = c(0.1, 0.5, 0.9, 0.95), ties = TRUE,
    k_neighbors = 24L, nsim = 20L),
  stratified_no_residuals = forecast_case(
    5, 40, resample_mode = 2L, error_scale = 0, return_components = TRUE),
  multinomial_all_rows_no_jitter = forecast_case(
    6, 30, resample_mode = 1L, residual_bw = 0, k_neighbors = 35L),
  systematic_bad_rows_k20 = forecast_case(
    7, 150, bad_rows = TRUE, k_neighbors = 20L, return_components = TRUE),
  stratified_five_anchors = forecast_case(
    8, 64, anchor_probs = numeric(0), resample_mode = 2L, k_neighbors = 3L,
    relative_state = FALSE),
  negative_mode_single_path_k17 = forecast_case(
    9, 90, ties = TRUE, resample_mode = -1L, nsim = 1L, k_neighbors = 17L),
  narrow_bandwidth_k1 = forecast_case(
    10, 75, k_neighbors = 1L, state_bw = 0.05, horizon = 6L)
)

density_cases <- list(
  ties_k20 = density_case(11, 150, 9, ties = TRUE, k_neighbors = 20L),
  plain_k3_late_start = density_case(12, 80, 6, k_neighbors = 3L,
                                     error_scale = 0.4, first_row = 5L),
  no_neighbour_mixture = density_case(13, 40, 6, error_scale = 0),
  bad_rows_k18 = density_case(14, 120, 7, bad_rows = TRUE, k_neighbors = 18L),
  ties_k33_wide = density_case(15, 90, 9, ties = TRUE, k_neighbors = 33L,
                               state_bw = 3, class_smoothing = 0.5)
)

run_case <- function(fun, args, seed) {
  set.seed(seed)
  result <- do.call(fun, unname(args))
  list(seed = seed, args = args, result = result, rng_after = .Random.seed)
}

fixture <- list(
  forecast = Map(function(args, seed) {
    run_case(quorvane:::quorvane_predict_cpp, args, seed)
  }, forecast_cases, 100 + seq_along(forecast_cases)),
  density = Map(function(args, seed) {
    run_case(quorvane:::quorvane_component_density_cpp, args, seed)
  }, density_cases, 200 + seq_along(density_cases))
)

out <- file.path("tests", "testthat", "fixtures", "exactness.rds")
dir.create(dirname(out), showWarnings = FALSE, recursive = TRUE)
saveRDS(fixture, out, compress = "xz")
cat(sprintf("wrote %s (%d bytes)\n", out, file.size(out)))
