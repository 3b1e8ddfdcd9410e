# Small argument sets for the two native routines. Tests modify one entry and
# call the routine with the rest left valid.

predict_native <- function(args) {
  do.call(quorvane:::quorvane_predict_cpp, unname(args[predict_arg_names]))
}

density_native <- function(args) {
  do.call(quorvane:::quorvane_component_density_cpp,
          unname(args[density_arg_names]))
}

predict_arg_names <- c(
  "history", "horizon", "nsim", "anchor_probs", "train_states",
  "train_residuals", "train_class_probs", "gate_coef", "state_center",
  "state_scale", "relative_state", "k_neighbors", "state_bw", "residual_bw",
  "error_scale", "class_smoothing", "resample_mode", "rho_min", "rho_max",
  "rho_decay", "return_components", "summary_probs"
)

density_arg_names <- c(
  "train_states", "train_residuals", "train_class_probs", "train_scales",
  "k_neighbors", "state_bw", "residual_bw", "error_scale", "score_floor_bw",
  "class_smoothing", "first_row"
)

# A valid forecast request with K = 6 anchors (one quantile) and N = 8 cases.
predict_args <- function(n_cases = 8, anchor_probs = 0.5, ...) {
  k <- length(anchor_probs) + 5
  grid <- outer(seq_len(n_cases), seq_len(k), function(i, j) sin(i * j))
  args <- list(
    history = c(10, 12, 11, 13, 12, 14),
    horizon = 3L,
    nsim = 4L,
    anchor_probs = anchor_probs,
    train_states = grid,
    train_residuals = cos(grid),
    train_class_probs = matrix(1 / k, n_cases, k),
    gate_coef = matrix(0, k + 1, k),
    state_center = rep(0, k),
    state_scale = rep(1, k),
    relative_state = TRUE,
    k_neighbors = 3L,
    state_bw = 1,
    residual_bw = 0.1,
    error_scale = 1,
    class_smoothing = 0.1,
    resample_mode = 0L,
    rho_min = 0.1,
    rho_max = 0.9,
    rho_decay = 1,
    return_components = FALSE,
    summary_probs = c(0.1, 0.9)
  )
  utils::modifyList(args, list(...))
}

# A valid density request with N = 5 cases and K = 2 anchors.
density_args <- function(...) {
  args <- list(
    train_states = matrix(c(0, 1, 2, 3, 4, 0, 0, 1, 1, 2), 5, 2),
    train_residuals = matrix(c(0.1, -0.2, 0.3, 0, 0.5, 0.2, 0.1, -0.1, 0, 0.4),
                             5, 2),
    train_class_probs = matrix(0.5, 5, 2),
    train_scales = rep(1, 5),
    k_neighbors = 2L,
    state_bw = 1,
    residual_bw = 0.1,
    error_scale = 1,
    score_floor_bw = 0.05,
    class_smoothing = 0.1,
    first_row = 0L
  )
  utils::modifyList(args, list(...))
}
