# Paths keep their windows sorted from step to step where the sorted values
# are unique, and sort afresh where they are not (zeros of either sign, NaN;
# NaN is left out below, since window_states() sorts it away).
# Whatever the route, the anchors of a path must be those of its window: at
# step s, the parents of the final paths hold the windows made of the
# history without its first s values and the paths' first s simulated values.

expect_anchors_follow_windows <- function(history, label, horizon = 4L,
                                          anchor_probs = c(0.25, 0.9)) {
  args <- predict_args(
    history = history, horizon = horizon, nsim = 30L,
    anchor_probs = anchor_probs, return_components = TRUE,
    error_scale = 0.5, residual_bw = 0.2
  )
  set.seed(11)
  res <- predict_native(args)
  n <- length(history)
  key <- function(m) apply(m, 1, function(r) paste(sprintf("%.17g", r + 0),
                                                   collapse = " "))
  for (s in seq_len(horizon - 1)) {
    series <- cbind(matrix(history, 30, n, byrow = TRUE),
                    res$simulations[, seq_len(s), drop = FALSE])
    windows <- series[, seq(s + 1, s + n), drop = FALSE]
    expected <- window_states(windows, anchor_probs)$anchors
    found <- key(expected) %in% key(res$component_locations[[s + 1]])
    expect_true(all(found), label = sprintf("%s, step %d", label, s + 1))
  }
}

test_that("anchors follow the windows whether sorted afresh or updated", {
  histories <- list(
    plain = c(10.5, 12.25, 11, 13.75, 12, 14.5, 9.25, 11.5),
    repeated = c(3, 3, 3, 5, 5, 3, 3, 5),
    zeros = c(0, 1.5, -0, 2, 0, -1, 0.5, 0),
    one_value = 7.5,
    two_values = c(-0, 2)
  )
  for (name in names(histories))
    expect_anchors_follow_windows(histories[[name]], name)
})
