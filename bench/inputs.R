# Benchmark inputs, generated from a seed. The training set is built the way a
# user's would be: states, residuals and class memberships of the sliding
# windows of one long simulated series, so that the forecast's queries fall
# inside the cloud of training states.

# N training cases and the forecast request for a window of `window_len`.
make_inputs <- function(n_cases, window_len = 48, anchor_probs = c(0.1, 0.25,
                        0.75, 0.9), seed = 1) {
  set.seed(seed)
  k <- length(anchor_probs) + 5
  len <- n_cases + window_len + 1
  series <- 100 + cumsum(rnorm(len)) + 3 * sin(seq_len(len) * 2 * pi / 24)
  starts <- seq_len(n_cases)
  windows <- t(vapply(starts, function(i) series[i:(i + window_len - 1)],
                      numeric(window_len)))
  f <- quorvane::window_states(windows, anchor_probs)
  residuals <- (series[starts + window_len] - f$anchors) / f$scale
  center <- colMeans(f$features)
  scale <- apply(f$features, 2, sd)
  states <- sweep(sweep(f$features, 2, center), 2, scale, "/")
  closeness <- exp(-abs(residuals))
  list(
    history = series[(len - window_len + 1):len],
    anchor_probs = anchor_probs,
    train_states = unname(states),
    train_residuals = unname(residuals),
    train_class_probs = closeness / rowSums(closeness),
    train_scales = rep(1, n_cases),
    gate_coef = matrix(rnorm((k + 1) * k, sd = 0.2), k + 1, k),
    state_center = center,
    state_scale = scale
  )
}

# Query states for the bare neighbour searches: training states with a little
# noise, as many as the forecast searches.
make_queries <- function(inputs, n_queries, seed = 2) {
  set.seed(seed)
  rows <- sample.int(nrow(inputs$train_states), n_queries, replace = TRUE)
  q <- inputs$train_states[rows, , drop = FALSE]
  q + matrix(rnorm(length(q), sd = 0.1), nrow(q))
}

run_forecast <- function(inputs, nsim, horizon, resample_mode, k = 50L,
                         threads = NULL) {
  quorvane::forecast_paths(
    history = inputs$history, horizon = horizon, nsim = nsim,
    anchor_probs = inputs$anchor_probs, train_states = inputs$train_states,
    train_residuals = inputs$train_residuals,
    train_class_probs = inputs$train_class_probs,
    gate_coef = inputs$gate_coef, state_center = inputs$state_center,
    state_scale = inputs$state_scale, k_neighbors = k, error_scale = 1,
    residual_bw = 0.1, resample_mode = resample_mode, threads = threads
  )
}

run_density <- function(inputs, k = 50L, threads = NULL) {
  quorvane::component_densities(
    inputs$train_states, inputs$train_residuals, inputs$train_class_probs,
    inputs$train_scales, k_neighbors = k, error_scale = 1, first_row = 0L,
    threads = threads
  )
}

# The same request on independent standard Gaussian training states: nothing
# for a tree to exploit, and the forecast's own states fall inside that cloud
# only partly.
make_gaussian_inputs <- function(n_cases, seed = 1) {
  inputs <- make_inputs(n_cases, seed = seed)
  set.seed(seed + 100)
  inputs$train_states[] <- rnorm(length(inputs$train_states))
  inputs
}

# Independent Gaussian queries for the peers of the Gaussian scenario.
make_gaussian_queries <- function(inputs, n_queries, seed = 2) {
  set.seed(seed)
  matrix(rnorm(n_queries * ncol(inputs$train_states)), n_queries)
}

# The training states of all monthly series of M1 pooled: for each series,
# the windows of length 12 of its training part, their states from
# window_states() (5 anchors), standardised together. The forecast starts
# from the last window of the first series. NULL without the Mcomp package.
make_pooled_inputs <- function(window_len = 12, seed = 1) {
  if (!requireNamespace("Mcomp", quietly = TRUE)) return(NULL)
  series <- Filter(function(s) s$period == "MONTHLY", Mcomp::M1)
  parts <- lapply(series, function(s) {
    x <- as.numeric(s$x)
    n <- length(x) - window_len
    if (n < 1) return(NULL)
    windows <- t(vapply(seq_len(n), function(i) x[i:(i + window_len - 1)],
                        numeric(window_len)))
    f <- quorvane::window_states(windows, numeric(0))
    list(features = f$features,
         residuals = (x[seq_len(n) + window_len] - f$anchors) / f$scale)
  })
  parts <- Filter(Negate(is.null), parts)
  features <- do.call(rbind, lapply(parts, `[[`, "features"))
  residuals <- do.call(rbind, lapply(parts, `[[`, "residuals"))
  center <- colMeans(features)
  scale <- apply(features, 2, sd)
  states <- sweep(sweep(features, 2, center), 2, scale, "/")
  closeness <- exp(-abs(residuals))
  set.seed(seed)
  k <- ncol(states)
  x1 <- as.numeric(series[[1]]$x)
  list(
    history = utils::tail(x1, window_len),
    anchor_probs = numeric(0),
    train_states = unname(states),
    train_residuals = unname(residuals),
    train_class_probs = closeness / rowSums(closeness),
    train_scales = rep(1, nrow(states)),
    gate_coef = matrix(rnorm((k + 1) * k, sd = 0.2), k + 1, k),
    state_center = center,
    state_scale = scale,
    n_series = length(parts)
  )
}
