# The gate seen through the first step: with one path, row 1 of
# raw_class_probabilities is the gate output itself (0 + p / 1).

first_gate_probs <- function(gate_coef, ...) {
  predict_native(k5_args(gate_coef = gate_coef, ...))$raw_class_probabilities[1, ]
}

softmax <- function(z) exp(z - max(z)) / sum(exp(z - max(z)))

test_that("gate columns are classes, row 1 the intercept, row j + 1 feature j", {
  # history (1, 2, 3) gives the features (2, 2, 1, 3, 4); standardised with
  # centre 1 and scale 2: (0.5, 0.5, 0, 1, 1.5).
  z <- c(0.5, 0.5, 0, 1, 1.5)
  coef <- matrix(c(0.3, -1, 0.2, 0, 2, 0.7,
                   -0.4, 0.5, 1.1, -2, 0, 0.1,
                   0, 0, 0, 0.6, -0.3, 1,
                   1.2, 0.9, -0.8, 0.4, 0.3, -0.5,
                   -1, 0.2, 0.3, -0.1, 1.4, 0), 6, 5)
  expected <- softmax(coef[1, ] + as.vector(crossprod(coef[-1, ], z)))
  got <- first_gate_probs(coef, state_center = rep(1, 5),
                          state_scale = rep(2, 5))
  expect_equal(got, expected, tolerance = 1e-14)
  # The transpose would be a different model: make sure the data tell apart.
  expect_false(isTRUE(all.equal(
    got, softmax(coef[1, ] + as.vector(coef[-1, ] %*% z)))))
})

test_that("zero coefficients and non-numbers give exactly 1/K", {
  nan_intercept <- gate_from_intercepts(c(0, NaN, 1, 2, 3))
  nan_feature <- matrix(0, 6, 5)
  nan_feature[4, 2] <- NaN
  inf_intercept <- gate_from_intercepts(c(0, Inf, 1, 2, 3))
  cases <- list(
    zero = list(coef = matrix(0, 6, 5)),
    nan_intercept = list(coef = nan_intercept),
    nan_feature = list(coef = nan_feature),
    inf_intercept = list(coef = inf_intercept),
    nan_state = list(coef = gate_from_intercepts(1:5),
                     state_center = c(0, 0, NaN, 0, 0))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    extra <- case[setdiff(names(case), "coef")]
    got <- do.call(first_gate_probs, c(list(case$coef), extra))
    expect_identical(got, rep(1 / 5, 5), info = name)
  }
  # Minus infinity is not a failure: that class alone gets 0.
  expect_identical(first_gate_probs(gate_from_intercepts(c(-Inf, 0, 0, 0, 0))),
                   c(0, 0.25, 0.25, 0.25, 0.25))
})

test_that("scores near 1000 do not overflow and match the exact softmax", {
  scores <- c(1000, 999, 998.5, 1001, 1000.25)
  got <- first_gate_probs(gate_from_intercepts(scores))
  expect_false(anyNA(got))
  # exp(scores - max) computed by hand: exp(-1), exp(-2), exp(-2.5), 1,
  # exp(-0.75) over their sum.
  e <- exp(c(-1, -2, -2.5, 0, -0.75))
  expect_equal(got, e / sum(e), tolerance = 1e-15)
  expect_equal(first_gate_probs(gate_from_intercepts(scores - 1000)), got,
               tolerance = 1e-15)
})

test_that("the first step's class rows are the gate output of the history", {
  coef <- gate_from_intercepts(log(c(0.1, 0.2, 0.3, 0.15, 0.25)))
  for (nsim in c(1L, 3L, 7L)) {
    res <- predict_native(k5_args(gate_coef = coef, nsim = nsim,
                                  horizon = 2L, error_scale = 1))
    expect_identical(res$class_probabilities[1, ],
                     res$raw_class_probabilities[1, ], info = nsim)
    # nsim additions of p / nsim: p up to rounding.
    expect_equal(res$class_probabilities[1, ], c(0.1, 0.2, 0.3, 0.15, 0.25),
                 tolerance = 1e-14, info = nsim)
    # Every path starts from the same gate output.
    probs <- res$component_probabilities[[1]]
    expect_true(all(probs == rep(probs[1, ], each = nsim)), info = nsim)
  }
})
