# Argument conversion at the two .Call entry points, and the random stream
# around calls that fail on their input.

test_that("malformed scalars and matrices fail with the conversion messages", {
  cases <- list(
    list(entry = "horizon", value = c(2L, 3L),
         message = "Expecting a single value: [extent=2]."),
    list(entry = "horizon", value = integer(0),
         message = "Expecting a single value: [extent=0]."),
    list(entry = "horizon", value = "5",
         message = "Not compatible with requested type: [type=character; target=integer]."),
    list(entry = "state_bw", value = c(1, 2),
         message = "Expecting a single value: [extent=2]."),
    list(entry = "train_states", value = as.vector(predict_args()$train_states),
         message = "Not a matrix."),
    list(entry = "gate_coef", value = rep(0, 42),
         message = "Not a matrix.")
  )
  for (case in cases) {
    args <- predict_args()
    args[[case$entry]] <- case$value
    expect_error(predict_native(args), case$message, fixed = TRUE,
                 info = case$entry)
  }
  expect_error(density_native(density_args(train_residuals = rep(0, 10))),
               "Not a matrix.", fixed = TRUE)
  expect_error(density_native(density_args(first_row = c(0L, 1L))),
               "Expecting a single value: [extent=2].", fixed = TRUE)
})

test_that("a fractional horizon is truncated to an integer", {
  set.seed(11)
  truncated <- predict_native(predict_args(horizon = 2.7))
  set.seed(11)
  two <- predict_native(predict_args(horizon = 2L))
  expect_identical(dim(truncated$simulations), c(4L, 2L))
  expect_identical(nrow(truncated$summary_matrix), 2L)
  expect_length(truncated$mixture_values, 2)
  expect_identical(truncated, two)
})

test_that("integer matrices are accepted and act like their double copies", {
  states <- matrix(c(3L, -1L, 0L, 2L, 1L, -2L, 4L, 0L), 8, 6)
  set.seed(5)
  from_integer <- predict_native(predict_args(train_states = states))
  set.seed(5)
  from_double <- predict_native(
    predict_args(train_states = matrix(as.double(states), 8, 6))
  )
  expect_identical(from_integer, from_double)

  d_states <- matrix(c(0L, 1L, 2L, 3L, 4L, 0L, 0L, 1L, 1L, 2L), 5, 2)
  expect_identical(
    density_native(density_args(train_states = d_states)),
    density_native(density_args(train_states = d_states * 1.0))
  )
})

test_that("a logical NA for return_components counts as true", {
  set.seed(3)
  with_na <- predict_native(predict_args(return_components = NA))
  set.seed(3)
  with_true <- predict_native(predict_args(return_components = TRUE))
  expect_false(is.null(with_na$component_samples))
  expect_identical(with_na, with_true)
})

test_that("a call that fails on its input leaves the random stream alone", {
  failing <- list(
    predict_args(horizon = 0L),
    predict_args(horizon = "5"),
    predict_args(train_states = as.vector(predict_args()$train_states)),
    predict_args(rho_decay = 0)
  )
  set.seed(42)
  start <- .Random.seed
  expected <- predict_native(predict_args())
  # A valid forecast does draw, so an unchanged stream means something.
  expect_false(identical(.Random.seed, start))
  for (bad in failing) {
    set.seed(42)
    before <- .Random.seed
    expect_error(predict_native(bad))
    expect_identical(.Random.seed, before)
    expect_identical(predict_native(predict_args()), expected)
  }
  set.seed(42)
  before <- .Random.seed
  expect_error(density_native(density_args(k_neighbors = 0L)))
  expect_identical(.Random.seed, before)
})
