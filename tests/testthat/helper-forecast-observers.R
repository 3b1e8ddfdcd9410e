# Small builders and observers for forecast tests that look at one step's
# states, gate output and random draws from the outside.

# A forecast request with K = 5 anchors, one path, one step and no residual
# draws; override entries by name.
k5_args <- function(history = c(1, 2, 3), ...) {
  args <- predict_args(
    anchor_probs = numeric(0), history = history, nsim = 1L, horizon = 1L,
    error_scale = 0, return_components = TRUE, relative_state = FALSE
  )
  utils::modifyList(args, list(...))
}

# Gate with intercepts only: class probabilities softmax(intercepts) whatever
# the state.
gate_from_intercepts <- function(intercepts) {
  k <- length(intercepts)
  rbind(intercepts, matrix(0, k, k), deparse.level = 0)
}

# One training case at the query's own state, so it is always the only
# neighbour; its residuals are `residual` for every anchor.
single_case <- function(k, residual = 1) {
  list(train_states = matrix(0, 1, k),
       train_residuals = matrix(residual, 1, k),
       train_class_probs = matrix(1 / k, 1, k),
       k_neighbors = 1L)
}

# Generator state after `call()` run from `seed`.
rng_state_after <- function(seed, call) {
  set.seed(seed)
  call()
  .Random.seed
}

# Generator state after replaying draws from `seed`: "u" is one uniform,
# "n" one standard normal, in the given order.
replayed_rng_state <- function(seed, draws) {
  set.seed(seed)
  for (d in draws) if (d == "u") stats::runif(1) else stats::rnorm(1)
  .Random.seed
}

# Sum in index order with double rounding at every step (R's sum() and
# cumsum() accumulate in extended precision).
sequential_cumsum <- function(x) Reduce(`+`, x, accumulate = TRUE)
sequential_sum <- function(x) Reduce(`+`, x, 0)

# Share of `count` new paths out of nsim, built by repeated 1 / nsim additions.
repeated_share <- function(count, nsim) {
  share <- 0
  for (i in seq_len(count)) share <- share + 1 / nsim
  share
}
