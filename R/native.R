#' Simulate forecast paths from prepared training data
#'
#' Runs the path simulation: `nsim` paths start from `history` and move
#' `horizon` steps ahead. Every step turns each path's window into
#' `length(anchor_probs) + 5` anchor values and a standardised state, weighs
#' the anchors with the softmax gate `gate_coef`, draws residuals from the
#' `k_neighbors` nearest training states, summarises the mixture of all
#' (path, anchor) candidates and resamples the paths.
#'
#' With K = `length(anchor_probs) + 5` and N training cases, `train_states`,
#' `train_residuals` and `train_class_probs` are N x K matrices, `gate_coef`
#' is (K + 1) x K (an intercept row, then one row per state feature), and
#' `state_center` and `state_scale` have K values each.
#'
#' The searches of all paths of a step run on `threads` threads before that
#' step's random draws, which stay in order on R's generator. With at least
#' `getOption("quorvane.index_min_rows", 1024)` training rows, the nearest
#' states are found through an exact index (a k-d tree) built once per call;
#' the results are identical to those of a full scan, bit for bit. For
#' 4,096 rows or more, the tree's layout is kept for later calls on the same
#' states (the last four such sets), so that forecasts of many series from one
#' pooled model build it once; `options(quorvane.keep_trees = FALSE)` builds
#' every tree afresh.
#'
#' @param history Numeric vector, oldest first; its length is the window length.
#' @param horizon Number of steps ahead (at least 1).
#' @param nsim Number of simulated paths (at least 1).
#' @param anchor_probs Probabilities of the window quantiles used as anchors 6
#'   to K.
#' @param train_states,train_residuals,train_class_probs N x K training
#'   matrices: standardised states, residuals in units of the window scale, and
#'   class probabilities.
#' @param gate_coef (K + 1) x K softmax gate coefficients.
#' @param state_center,state_scale Standardisation of the state features.
#' @param relative_state If `TRUE`, state features are the anchor values minus
#'   the last window value, divided by the window scale.
#' @param k_neighbors Number of nearest training states for residual draws.
#' @param state_bw Bandwidth of the neighbour weights.
#' @param residual_bw Standard deviation of the jitter added to a drawn
#'   residual; no jitter unless finite and positive.
#' @param error_scale Factor on every drawn residual, in \[0, 1\]; 0 makes every
#'   candidate its anchor value and draws nothing.
#' @param class_smoothing Weight of the uniform distribution mixed into the
#'   training class probabilities.
#' @param resample_mode 0 systematic, 2 anchor-stratified, any other value
#'   multinomial resampling, except 3: independent paths, each continuing its
#'   own lineage through an anchor drawn (one uniform draw per path and step)
#'   from its own class probabilities.
#' @param rho_min,rho_max Bounds of the adaptive persistence weight,
#'   `0 <= rho_min <= rho_max <= 1`.
#' @param rho_decay Length scale of the persistence weight's decay (> 0).
#' @param return_components Also return the per-step component matrices.
#' @param summary_probs Probabilities of the quantile columns of
#'   `summary_matrix`.
#' @param threads Number of threads for the neighbour searches of this call;
#'   `NULL` takes `getOption("quorvane.threads")`, which defaults to
#'   `DEFAULT_THREADS` in src/r_support.cpp (1 on a one-core machine).
#'   Results do not depend on it.
#'
#' @return A list of 13 elements: `simulations` (nsim x horizon),
#'   `selected_anchor` (1-based, nsim x horizon), `selected_anchor_frequency`,
#'   `class_probabilities`, `raw_class_probabilities` (horizon x K),
#'   `adaptive_rho_mean` (length horizon), `mixture_values`, `mixture_weights`,
#'   `mixture_cdf` (lists of one sorted step mixture per step),
#'   `summary_matrix` (horizon x (3 + length(summary_probs)): mean, median,
#'   standard deviation, then the quantiles), and `component_samples`,
#'   `component_probabilities`, `component_locations` (lists of nsim x K
#'   matrices, or `NULL` unless `return_components`).
#' @export
#' @examples
#' set.seed(1)
#' K <- 5
#' N <- 40
#' fit <- forecast_paths(
#'   history = c(10, 11, 12, 11, 13), horizon = 3, nsim = 50,
#'   anchor_probs = numeric(0),
#'   train_states = matrix(rnorm(N * K), N, K),
#'   train_residuals = matrix(rnorm(N * K), N, K),
#'   train_class_probs = matrix(1 / K, N, K),
#'   gate_coef = matrix(0, K + 1, K),
#'   state_center = rep(0, K), state_scale = rep(1, K)
#' )
#' fit$summary_matrix
forecast_paths <- function(history, horizon, nsim, anchor_probs,
                           train_states, train_residuals, train_class_probs,
                           gate_coef, state_center, state_scale,
                           relative_state = TRUE, k_neighbors = 20L,
                           state_bw = 1, residual_bw = 0.1, error_scale = 1,
                           class_smoothing = 0.1, resample_mode = 0L,
                           rho_min = 0, rho_max = 0.8, rho_decay = 1,
                           return_components = FALSE,
                           summary_probs = c(0.05, 0.25, 0.75, 0.95),
                           threads = NULL) {
  with_threads(checked_threads(threads), quorvane_predict_cpp(
    as_real(history), as_int(horizon), as_int(nsim), as_real(anchor_probs),
    as_real(train_states), as_real(train_residuals),
    as_real(train_class_probs), as_real(gate_coef), as_real(state_center),
    as_real(state_scale), as_flag(relative_state), as_int(k_neighbors),
    as_real(state_bw), as_real(residual_bw), as_real(error_scale),
    as_real(class_smoothing), as_int(resample_mode), as_real(rho_min),
    as_real(rho_max), as_real(rho_decay), as_flag(return_components),
    as_real(summary_probs)
  ))
}

# Gives a numeric or logical argument the storage that the native routine
# reads, here in R. The routine's own conversion warns for the same values
# (Inf as an integer, complex numbers), and a handler that leaves at that
# warning, such as tryCatch(warning = ), would leave the arguments converted
# before it protected for good. Other types reach the routine unchanged and
# meet its own messages.
native_storage <- function(x, mode) {
  if ((is.numeric(x) || is.logical(x) || is.complex(x)) &&
      storage.mode(x) != mode) {
    storage.mode(x) <- mode
  }
  x
}
as_real <- function(x) native_storage(x, "double")
as_int <- function(x) native_storage(x, "integer")
as_flag <- function(x) native_storage(x, "logical")

checked_threads <- function(threads) {
  if (is.null(threads)) return(NULL)
  if (!is.numeric(threads) || length(threads) != 1 || is.na(threads) ||
      threads < 1 || threads > 256 || threads != round(threads)) {
    stop("threads must be a whole number from 1 to 256.", call. = FALSE)
  }
  as.integer(threads)
}

# Evaluates `code` with options(quorvane.threads = threads), unless threads
# is NULL, and restores the option.
with_threads <- function(threads, code) {
  if (is.null(threads)) return(code)
  old <- options(quorvane.threads = threads)
  on.exit(options(old))
  code
}

#' One-step component densities of the neighbour model
#'
#' For every training case from `first_row` on (0-based) and every anchor,
#' evaluates the density of the case's own residual under a Gaussian kernel
#' mixture centred on `error_scale` times the residuals of its nearest
#' earlier training cases, weighted like the forecast's residual draw, with
#' width `max(score_floor_bw, residual_bw * error_scale)`. With
#' `error_scale = 0` it is the normal density of the residual with standard
#' deviation `score_floor_bw`. Densities are divided by the case's scale when
#' that is finite and positive, and never fall below 1e-300.
#'
#' @inheritParams forecast_paths
#' @param train_scales Scale of each training case (length N).
#' @param score_floor_bw Lower bound of the kernel width (> 0).
#' @param first_row 0-based index of the first evaluated case; earlier rows
#'   are `NA`.
#' @return An N x K numeric matrix of densities.
#' @export
#' @examples
#' states <- matrix(c(0, 1, 2, 3, 0, 1, 2, 3), 4, 2)
#' residuals <- matrix(c(0.1, -0.2, 0.3, 0), 4, 2)
#' component_densities(states, residuals, matrix(0.5, 4, 2), rep(1, 4),
#'                     k_neighbors = 2, first_row = 1)
component_densities <- function(train_states, train_residuals,
                                train_class_probs, train_scales,
                                k_neighbors = 20L, state_bw = 1,
                                residual_bw = 0.1, error_scale = 1,
                                score_floor_bw = 0.05, class_smoothing = 0.1,
                                first_row = 0L, threads = NULL) {
  with_threads(checked_threads(threads), quorvane_component_density_cpp(
    as_real(train_states), as_real(train_residuals), as_real(train_class_probs),
    as_real(train_scales), as_int(k_neighbors), as_real(state_bw),
    as_real(residual_bw), as_real(error_scale), as_real(score_floor_bw),
    as_real(class_smoothing), as_int(first_row)
  ))
}
