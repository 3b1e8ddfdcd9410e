# Component densities against values worked by hand.
#
# Fixture: three cases, two anchors. States (0, 0), (1, 1), (0, 0), so case 2
# has case 0 at distance 0 (weight 1) and case 1 at distance (1 + 1) / 2 = 1
# (weight exp(-0.5) with state_bw 1); case 1 has only case 0.
three_cases <- function(...) {
  args <- density_args(
    train_states = matrix(c(0, 1, 0, 0, 1, 0), 3, 2),
    train_residuals = matrix(c(0.2, -0.2, 0.1, 0.5, 0, -1), 3, 2),
    train_class_probs = matrix(c(0.8, 0.2, 0.5, NaN, -1, 0.5), 3, 2),
    train_scales = c(1, 1, 2), k_neighbors = 2L, state_bw = 1,
    residual_bw = 0.1, error_scale = 1, score_floor_bw = 0.05,
    class_smoothing = 0.5, first_row = 0L
  )
  utils::modifyList(args, list(...))
}

test_that("the kernel mixture matches the hand-worked values", {
  d <- density_native(three_cases())
  # Row 0 has no earlier case.
  expect_identical(d[1, ], c(1e-300, 1e-300))
  # Row 1, one neighbour, width max(0.05, 0.1 * 1) = 0.1:
  # z = (-0.2 - 0.2) / 0.1 = -4 and (0 - 0.5) / 0.1 = -5.
  expect_equal(d[2, ], c(dnorm(-4), dnorm(-5)) / 0.1, tolerance = 1e-12)
  # Row 2, anchor 1: mixture weights (0.5 * 0.8 + 0.5 / 2) * 1 = 0.65 and
  # (0.5 * 0.2 + 0.25) * exp(-0.5) = 0.35 exp(-0.5); z = -1 and 3; the
  # case's scale 2 divides the mixture.
  m <- c(0.65, 0.35 * exp(-0.5))
  anchor_1 <- sum(m * dnorm(c(-1, 3)) / 0.1) / sum(m) / 2
  # Anchor 2: probabilities NaN and -1 count as 0, leaving 0.25 * weight;
  # z = (-1 - 0.5) / 0.1 = -15 and (-1 - 0) / 0.1 = -10.
  m <- c(0.25, 0.25 * exp(-0.5))
  anchor_2 <- sum(m * dnorm(c(-15, -10)) / 0.1) / sum(m) / 2
  expect_equal(d[3, ], c(anchor_1, anchor_2), tolerance = 1e-12)
})

test_that("only rows from first_row on are evaluated", {
  for (error_scale in c(0, 1)) {
    full <- density_native(three_cases(error_scale = error_scale))
    from_one <- density_native(three_cases(error_scale = error_scale,
                                           first_row = 1L))
    expect_true(all(is.na(from_one[1, ])))
    expect_identical(from_one[2:3, ], full[2:3, ])
    for (first_row in c(3L, 4L, 100L)) {
      beyond <- density_native(three_cases(error_scale = error_scale,
                                           first_row = first_row))
      expect_identical(dim(beyond), c(3L, 2L))
      expect_true(all(is.na(beyond)), info = first_row)
    }
  }
})

test_that("without residual scaling the density is a plain normal", {
  plain <- three_cases(error_scale = 0, score_floor_bw = 0.5)
  d <- density_native(plain)
  # phi(r / 0.5) / 0.5, and row 2 divided by its scale 2.
  expected <- dnorm(matrix(c(0.2, -0.2, 0.1, 0.5, 0, -1), 3, 2) / 0.5) / 0.5
  expected[3, ] <- expected[3, ] / 2
  expect_equal(d, expected, tolerance = 1e-12)

  # The neighbour inputs play no part.
  unrelated <- utils::modifyList(plain, list(
    train_states = matrix(c(9, -4, 2, 7, 7, 1), 3, 2),
    train_class_probs = matrix(0, 3, 2), k_neighbors = 1L, state_bw = 30,
    residual_bw = 4, class_smoothing = 0
  ))
  expect_identical(density_native(unrelated), d)
})

test_that("a case's scale divides only when finite and positive", {
  for (error_scale in c(0, 1)) {
    unit <- density_native(three_cases(error_scale = error_scale,
                                       train_scales = c(1, 1, 1)))
    for (scale in c(0, -2, NA, NaN, Inf)) {
      d <- density_native(three_cases(error_scale = error_scale,
                                      train_scales = c(1, 1, scale)))
      expect_identical(d, unit, info = paste(error_scale, scale))
    }
    halved <- density_native(three_cases(error_scale = error_scale,
                                         train_scales = c(1, 1, 2)))
    expect_equal(halved[3, ], unit[3, ] / 2, tolerance = 1e-12)
  }
})

test_that("the kernel width is the larger of the floor and the jitter", {
  # One neighbour with residual 0.4 scaled by 0.5; own residual 0.3:
  # z = (0.3 - 0.2) / width.
  one_neighbour <- function(residual_bw, score_floor_bw) {
    density_native(density_args(
      train_states = matrix(0, 2, 1), train_residuals = matrix(c(0.4, 0.3)),
      train_class_probs = matrix(1, 2, 1), train_scales = c(1, 1),
      k_neighbors = 1L, residual_bw = residual_bw, error_scale = 0.5,
      score_floor_bw = score_floor_bw, first_row = 1L
    ))[2, 1]
  }
  cases <- list(
    jitter_wider = list(residual_bw = 0.4, floor = 0.05, width = 0.2),
    floor_wider = list(residual_bw = 0.05, floor = 0.05, width = 0.05),
    equal = list(residual_bw = 0.2, floor = 0.1, width = 0.1)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_equal(one_neighbour(case$residual_bw, case$floor),
                 dnorm((0.3 - 0.2) / case$width) / case$width,
                 tolerance = 1e-12, info = name)
  }
})

test_that("tiny densities are floored at 1e-300 and only below it", {
  far <- function(own, neighbour_residual) {
    density_native(density_args(
      train_states = matrix(0, 2, 1),
      train_residuals = matrix(c(neighbour_residual, own)),
      train_class_probs = matrix(1, 2, 1), train_scales = c(1, 1),
      k_neighbors = 1L, residual_bw = 0.1, error_scale = 1,
      score_floor_bw = 0.05, first_row = 1L
    ))[2, 1]
  }
  expect_identical(far(100, 0), 1e-300)
  expect_identical(far(Inf, 0), 1e-300)
  # About 1e-250: far out but above the floor, so stored as computed.
  expect_equal(far(3.39, 0), dnorm(3.39 / 0.1) / 0.1, tolerance = 1e-12)
  expect_gt(far(3.39, 0), 1e-290)

  # Every neighbour's mixture weight is 0: no mixture, the floor.
  no_weight <- three_cases(class_smoothing = 0,
                           train_class_probs = matrix(0, 3, 2))
  expect_identical(density_native(no_weight)[2:3, ], matrix(1e-300, 2, 2))
  # Plain normal far out.
  expect_identical(
    density_native(three_cases(error_scale = 0, score_floor_bw = 1e-3))[3, 2],
    1e-300
  )
})

test_that("full class smoothing makes the class probabilities irrelevant", {
  base <- density_native(three_cases(class_smoothing = 1))
  others <- density_native(three_cases(
    class_smoothing = 1, train_class_probs = matrix(c(0, 5, NA, 1, -3, 0), 3, 2)
  ))
  expect_identical(others, base)
  # With less smoothing the same change shows.
  expect_false(identical(
    density_native(three_cases(class_smoothing = 0.5,
                               train_class_probs = matrix(c(0, 5, NA, 1, -3, 0),
                                                          3, 2))),
    density_native(three_cases(class_smoothing = 0.5))
  ))
})
