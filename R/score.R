#' One-step log score of a fit on its own training data
#'
#' For every training case after a burn-in, the model's one-step predictive
#' density of the value that followed the window is the mixture, weighted by
#' the gate's anchor probabilities for that case, of the per-anchor kernel
#' densities of [component_densities()] (built from the earlier cases only).
#' The score is the mean log density over the evaluated cases, each bounded
#' below at the log of 1e-4 per window scale, so that a few cases whose densities fall to the
#' routine's floor (1e-300) cannot dominate it: higher is better. The other
#' candidate models whose forecasts are mixed with the fit's (its member's
#' `partners`, see [quorvane()]) are not part of the score.
#'
#' @param object A fit from [quorvane()].
#' @param burn_in Number of leading training cases that are not evaluated
#'   (they serve only as neighbours). `NULL` takes a share of the cases, at
#'   least `k_neighbors` (`default_burn_in()` in R/defaults.R).
#' @param score_floor_bw Lower bound of the kernel width (window scales).
#' @param ... Simulation settings that override the model's (see
#'   [predict.quorvane()]).
#' @return The mean bounded log score, with attribute `"log_density"` holding
#'   the (unbounded) log density of each evaluated case.
#' @export
#' @examples
#' fit <- quorvane(Nile)
#' score(fit)
score <- function(object, burn_in = NULL, score_floor_bw = 0.05, ...) {
  stopifnot(inherits(object, "quorvane"))
  settings <- model_settings(object, list(...))
  n_cases <- nrow(object$train_states)
  if (is.null(burn_in)) burn_in <- default_burn_in(n_cases, settings$k_neighbors)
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
  # The bound is 1e-4 per window scale, so it does not depend on the
  # series' units.
  bound <- log(1e-4) - log(object$train_scales[rows])
  structure(mean(pmax(log_density, bound)), log_density = log_density)
}

#' Choose the neighbour settings by the one-step log score
#'
#' Scores every combination of the candidate `k_neighbors`, `state_bw` and
#' `residual_bw` with [score()] and returns the fit with the best one. A
#' progress bar is shown in interactive sessions. A warning says when the best
#' value of a setting lies on the edge of its candidates, where a wider grid
#' may do better. The settings chosen are the fit's own; the other candidate
#' models (its member's `partners`, see [quorvane()]) keep theirs, and
#' `fit$members[[1]]$partners[[1]] <- tune(fit$members[[1]]$partners[[1]])`
#' tunes the first of them.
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
  if (is.null(burn_in)) burn_in <- default_burn_in(n_cases, max(k_neighbors))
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
  warn_grid_edge(best, list(k_neighbors = k_neighbors, state_bw = state_bw,
                            residual_bw = residual_bw))
  object$k_neighbors <- as.integer(best$k_neighbors)
  object$state_bw <- best$state_bw
  object$residual_bw <- best$residual_bw
  object$tuning <- grid
  object
}

warn_grid_edge <- function(best, candidates) {
  edge <- vapply(names(candidates), function(nm) {
    values <- candidates[[nm]]
    length(unique(values)) > 1L && best[[nm]] %in% range(values)
  }, NA)
  if (any(edge)) {
    warning(sprintf(paste0("The best %s lies on the edge of the candidates; ",
                           "a wider grid may do better."),
                    paste(sprintf("%s (%g)", names(candidates)[edge],
                                  unlist(best[names(candidates)[edge]])),
                          collapse = " and ")), call. = FALSE)
  }
}
