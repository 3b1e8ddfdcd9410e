# Which training rows serve as neighbours, in which order and with which
# kernel weights.
#
# Forecast route: with relative_state = FALSE the state features of the
# history 1..5 are its anchors (3, 3, 1, 5, 6); centring on exactly those
# makes the query the zero vector, so a training row's distance is the mean
# of its squared entries. Row q has residual q + 1 for every anchor, there is
# no jitter and class_smoothing = 1, so each candidate reveals the row drawn
# for it, and the draws (u uniform on [0, total), first neighbour whose
# running weight reaches u) reveal the order of the neighbours.

neighbour_forecast <- function(train_states, k_neighbors, nsim = 20L,
                               state_bw = 1, ...) {
  n <- nrow(train_states)
  args <- predict_args(
    anchor_probs = numeric(0), history = c(1, 2, 3, 4, 5), horizon = 1L,
    nsim = nsim, relative_state = FALSE, state_center = c(3, 3, 1, 5, 6),
    state_scale = rep(1, 5), train_states = train_states,
    train_residuals = matrix(seq_len(n), n, 5),
    train_class_probs = matrix(0.2, n, 5), gate_coef = matrix(0, 6, 5),
    k_neighbors = k_neighbors, state_bw = state_bw, residual_bw = 0,
    error_scale = 1, class_smoothing = 1, return_components = TRUE
  )
  utils::modifyList(args, list(...))
}

# The 0-based row drawn for every (path, anchor) cell.
drawn_rows <- function(args, seed) {
  set.seed(seed)
  fit <- predict_native(args)
  # The robust scale of 1..5 is its MAD, 1.4826.
  offsets <- (fit$component_samples[[1]] - fit$component_locations[[1]]) /
    1.4826
  expect_equal(offsets, round(offsets), tolerance = 1e-9)
  round(offsets) - 1
}

# The rows the draws pick if the neighbours are `rows` (nearest first) at
# mean squared distances `distances`.
expected_rows <- function(rows, distances, seed, nsim = 20L, state_bw = 1) {
  w <- exp((distances * -0.5) / (state_bw * state_bw))
  w[!is.finite(w) | w < 1e-300] <- 1e-300
  v <- 0.2 * w
  total <- Reduce(`+`, v, 0)
  running <- Reduce(`+`, v, accumulate = TRUE)
  set.seed(seed)
  u <- runif(nsim * 5, 0, total)
  picked <- vapply(u, function(x) {
    j <- which(running >= x)[1]
    if (is.na(j)) length(v) else j
  }, 1L)
  matrix(rows[picked], nsim, 5, byrow = TRUE)
}

# Rows with mean squared entry 0.5, 1, 2 and 3 (exact in binary).
at_half <- c(1.5, 0.5, 0, 0, 0)
at_one <- c(1, 1, 1, 1, 1)
at_two <- c(3, 1, 0, 0, 0)
at_three <- c(3, 2, 1, 1, 0)

test_that("the nearest rows are chosen and ties go to the lower rows", {
  cases <- list(
    # Row 3 ties the farthest held row and does not displace it.
    ties_at_the_boundary = list(
      states = rbind(at_one, at_two, -at_one, rev(at_two)),
      k = 2L, rows = c(2, 0), distances = c(1, 1), other_order = c(0, 2)),
    four_equal = list(
      states = rbind(at_one, -at_one, c(1, -1, 1, -1, 1), c(-1, 1, -1, 1, -1)),
      k = 3L, rows = c(2, 1, 0), distances = c(1, 1, 1),
      other_order = c(0, 1, 2)),
    # Equal distances of rows 4 and 1 stay in heap order after the sort.
    mixed = list(
      states = rbind(at_three, at_one, at_two, at_half, -at_one),
      k = 3L, rows = c(3, 4, 1), distances = c(0.5, 1, 1),
      other_order = c(3, 1, 4)),
    more_than_available = list(
      states = rbind(at_two, at_half, at_three, at_one),
      k = 9L, rows = c(1, 3, 0, 2), distances = c(0.5, 1, 2, 3),
      other_order = c(1, 3, 2, 0)),
    # Below one neighbour the search still keeps the nearest, lowest row.
    k_zero = list(
      states = rbind(at_two, at_one, -at_one, at_three),
      k = 0L, rows = 1, distances = 1, other_order = 2),
    k_negative = list(
      states = rbind(at_two, at_one, -at_one, at_three),
      k = -5L, rows = 1, distances = 1, other_order = 2),
    # A NaN distance that reaches the root of the held set is never
    # displaced, even by nearer rows; it keeps its place and weighs 1e-300.
    nan_at_root = list(
      states = rbind(NaN, at_one, at_half, -at_half),
      k = 2L, rows = c(0, 2), distances = c(NaN, 0.5), other_order = c(2, 3)),
    # A zero state scale makes the query infinite: every distance is
    # infinite, the lowest rows are held and every weight is 1e-300.
    infinite_query = list(
      states = rbind(at_three, at_one, at_half, at_two),
      k = 3L, rows = c(2, 1, 0), distances = c(Inf, Inf, Inf),
      other_order = c(0, 1, 2),
      extra = list(state_center = c(2, 3, 1, 5, 6),
                   state_scale = c(0, 1, 1, 1, 1)))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    args <- do.call(neighbour_forecast,
                    c(list(unname(case$states), case$k), case$extra))
    seen <- drawn_rows(args, seed = 7)
    expect_identical(seen, expected_rows(case$rows, case$distances, seed = 7),
                     info = name)
    expect_false(identical(
      seen, expected_rows(case$other_order, case$distances, seed = 7)
    ), info = name)
  }
})

test_that("more than sixteen neighbours come out in ascending distance", {
  # Distinct distances in scrambled row order; the 20 nearest of 25 rows.
  x <- c(13, 2, 24, 7, 19, 1, 16, 10, 22, 5, 11, 25, 3, 18, 8, 14, 21, 6, 23,
         9, 17, 4, 15, 12, 20) / 4
  states <- cbind(x, 0, 0, 0, 0)
  distances <- x^2 / 5
  nearest <- order(distances)[1:20] - 1
  seen <- drawn_rows(neighbour_forecast(unname(states), 20L, nsim = 40L),
                     seed = 9)
  expect_identical(
    seen, expected_rows(nearest, sort(distances)[1:20], seed = 9, nsim = 40L)
  )
  expect_true(all(seen %in% nearest))
})

# Density route: one evaluated case whose earlier cases sit at distances 0
# and 2 (two state columns, so the distances are exact); later cases and the
# case itself must never serve as neighbours.
weight_fixture <- function(state_bw, near = c(0, 0), far = c(2, 0)) {
  density_args(
    train_states = rbind(near, far, c(0, 0), c(0, 0)),
    train_residuals = cbind(c(0.3, -0.2, 0.1, 5), c(-0.4, 0.6, 0.2, -5)),
    train_class_probs = matrix(c(0.9, 0.1, 0.5, 0.5), 4, 2),
    train_scales = rep(1, 4), k_neighbors = 2L, state_bw = state_bw,
    residual_bw = 0.5, error_scale = 1, class_smoothing = 1, first_row = 2L
  )
}

# Row 2's density for neighbour weights w of rows 0 and 1; class_smoothing 1
# makes every mixture weight w / 2 and the kernel width is 0.5.
row_two_density <- function(w) {
  residuals <- cbind(c(0.3, -0.2, 0.1), c(-0.4, 0.6, 0.2))
  vapply(1:2, function(j) {
    m <- 0.5 * w
    z <- (residuals[3, j] - residuals[1:2, j]) / 0.5
    sum(exp((-0.5 * z) * z) * 0.3989422804014327 / 0.5 * m) / sum(m)
  }, 0)
}

test_that("neighbour weights are exp(-d / (2 bw^2)) with the bandwidth floor", {
  at_bw_one <- density_native(weight_fixture(1))
  expect_true(all(is.na(at_bw_one[1:2, ])))
  expect_equal(at_bw_one[3, ], row_two_density(c(1, exp(-1))),
               tolerance = 1e-12)
  expect_false(isTRUE(all.equal(at_bw_one[3, ], row_two_density(c(1, 1)))))

  # bw^2 below 1e-12, or overflowing to infinity, is raised to 1e-12: a
  # distance of 2e-12 then weighs exp(-1).
  tiny <- weight_fixture(1e-7, far = c(2e-6, 0))
  huge <- weight_fixture(1e200, far = c(2e-6, 0))
  d_far <- ((0 - 2e-6)^2 + 0) / 2
  floored <- row_two_density(c(1, exp((d_far * -0.5) / 1e-12)))
  expect_equal(density_native(tiny)[3, ], floored, tolerance = 1e-12)
  expect_identical(density_native(huge)[3, ], density_native(tiny)[3, ])
  expect_false(isTRUE(all.equal(floored, row_two_density(c(1, 1)))))
  expect_false(isTRUE(all.equal(floored, row_two_density(c(1, 0)))))
})

test_that("the forecast takes the bandwidth's magnitude and floors its square", {
  states <- unname(rbind(at_three, at_one, at_two, at_half, -at_one))
  run <- function(state_bw) {
    set.seed(4)
    predict_native(neighbour_forecast(states, 5L, state_bw = state_bw))
  }
  expect_identical(run(-1), run(1))
  floored <- run(0)
  for (state_bw in c(-1e-7, 1e-200, Inf, -1e200, NaN)) {
    expect_identical(run(state_bw), floored, info = state_bw)
  }
  # Under the floored bandwidth every row here weighs 1e-300, so the draws
  # spread evenly over the neighbours in distance order.
  expect_identical(
    drawn_rows(neighbour_forecast(states, 5L, state_bw = 0), seed = 4),
    expected_rows(c(3, 4, 1, 2, 0), c(Inf, Inf, Inf, Inf, Inf), seed = 4)
  )
  expect_false(identical(run(1), floored))
})
