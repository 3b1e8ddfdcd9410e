#' One-step log score of a fit on its own training data
#'
#' For every training case after a burn-in, the model's one-step predictive
#' density of the value that followed the window is the mixture, weighted by
#' the gate's anchor probabilities for that case, of the per-anchor kernel
#' densities of [component_densities()] (built from the earlier cases only).
#' The score is the mean log density over the evaluated cases: higher is
#' better.
#'
#' @param object A fit from [quorvane()].
#' @param burn_in Number of leading training cases that are not evaluated
#'   (they serve only as neighbours). Defaults to a fifth of the cases, at
#'   least `k_neighbors`.
#' @param score_floor_bw Lower bound of the kernel width (window scales).
#' @param ... Simulation settings that override the model's (see
#'   [predict.quorvane()]).
#' @return The mean log score, with attribute `"log_density"` holding the log
#'   density of each evaluated case.
#' @export
#' @examples
#' fit <- quorvane(Nile)
#' score(fit)
score <- function(object, burn_in = NULL, score_floor_bw = 0.05, ...) {
  stopifnot(inherits(object, "quorvane"))
  settings <- model_settings(object, list(...))
  n_cases <- nrow(object$train_states)
  if (is.null(burn_in)) {
    burn_in <- min(n_cases - 1L, max(settings$k_neighbors, n_cases %/% 5L))
  }
  burn_in <- check_count(burn_in, "burn_in", 0L)
  if (burn_in >= n_cases) {
    stop("burn_in must leave at least one training case to score.",
         call. = FALSE)
  }
  check_positive(score_floor_bw, "score_floor_bw")
  dens <- component_densities(
    object$train_states, object$train_residuals, object$train_class_probs,
    object$train_scales, k_neighbors = settings$k_neighbors,
    state_bw = settings$state_bw, residual_bw = settings$residual_bw,
    error_scale = settings$error_scale, score_floor_bw = score_floor_bw,
    class_smoothing = settings$class_smoothing, first_row = burn_in
  )
  gate <- softmax_rows(cbind(1, object$train_states) %*% object$gate_coef)
  rows <- seq.int(burn_in + 1L, n_cases)
  log_density <- log(rowSums(gate[rows, , drop = FALSE] *
                               dens[rows, , drop = FALSE]))
  structure(mean(log_density), log_density = log_density)
}

#' Choose the neighbour settings by the one-step log score
#'
#' Scores every combination of the candidate `k_neighbors`, `state_bw` and
#' `residual_bw` with [score()] and returns the fit with the best one. A
#' progress bar is shown in interactive sessions.
#'
#' @param object A fit from [quorvane()].
#' @param k_neighbors,state_bw,residual_bw Candidate values.
#' @param burn_in,score_floor_bw Passed to [score()]; the same burn-in is used
#'   for every candidate so the scores are comparable.
#' @param progress Show a progress bar.
#' @return The fit with the chosen settings, with the table of all scores in
#'   its element `tuning` (ordered best first).
#' @export
#' @examples
#' fit <- tune(quorvane(Nile), k_neighbors = c(5, 10), state_bw = c(0.5, 1),
#'             residual_bw = 0.1)
#' head(fit$tuning)
tune <- function(object, k_neighbors = c(5L, 10L, 20L, 40L),
                 state_bw = c(0.5, 1, 2), residual_bw = c(0.05, 0.1, 0.2),
                 burn_in = NULL, score_floor_bw = 0.05,
                 progress = interactive()) {
  stopifnot(inherits(object, "quorvane"))
  n_cases <- nrow(object$train_states)
  k_neighbors <- unique(pmin(k_neighbors, n_cases))
  if (is.null(burn_in)) {
    burn_in <- min(n_cases - 1L, max(max(k_neighbors), n_cases %/% 5L))
  }
  grid <- expand.grid(k_neighbors = k_neighbors, state_bw = state_bw,
                      residual_bw = residual_bw)
  bar <- if (progress) utils::txtProgressBar(max = nrow(grid), style = 3)
  grid$score <- NA_real_
  for (i in seq_len(nrow(grid))) {
    grid$score[i] <- score(object, burn_in = burn_in,
                           score_floor_bw = score_floor_bw,
                           k_neighbors = grid$k_neighbors[i],
                           state_bw = grid$state_bw[i],
                           residual_bw = grid$residual_bw[i])
    if (progress) utils::setTxtProgressBar(bar, i)
  }
  if (progress) close(bar)
  grid <- grid[order(-grid$score), , drop = FALSE]
  rownames(grid) <- NULL
  best <- grid[1L, ]
  object$k_neighbors <- as.integer(best$k_neighbors)
  object$state_bw <- best$state_bw
  object$residual_bw <- best$residual_bw
  object$tuning <- grid
  object
}
