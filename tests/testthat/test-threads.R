# The searches run on worker threads; nothing of the result may depend on
# how many.

threads_inputs <- function(n = 2500, k = 7, seed = 11) {
  set.seed(seed)
  walk <- cumsum(rnorm(n + 30))
  windows <- t(vapply(seq_len(n), function(i) walk[i:(i + 11)], numeric(12)))
  f <- window_states(windows, c(0.25, 0.75))
  states <- scale(f$features)
  list(
    history = walk[(n + 19):(n + 30)],
    train_states = unname(states[, ]),
    train_residuals = matrix(rnorm(n * k), n, k),
    train_class_probs = matrix(runif(n * k), n, k),
    center = attr(states, "scaled:center"),
    scale = attr(states, "scaled:scale")
  )
}

test_that("forecasts and densities are identical for 1, 2 and 4 threads", {
  inp <- threads_inputs()
  k <- ncol(inp$train_states)
  forecast <- function(threads, mode) {
    set.seed(5)
    out <- forecast_paths(
      inp$history, horizon = 6, nsim = 700, anchor_probs = c(0.25, 0.75),
      train_states = inp$train_states, train_residuals = inp$train_residuals,
      train_class_probs = inp$train_class_probs,
      gate_coef = matrix(0.1, k + 1, k), state_center = inp$center,
      state_scale = inp$scale, k_neighbors = 30L, resample_mode = mode,
      return_components = TRUE, threads = threads
    )
    list(out, .Random.seed)
  }
  density <- function(threads) {
    component_densities(inp$train_states, inp$train_residuals,
                        inp$train_class_probs, rep(1, nrow(inp$train_states)),
                        k_neighbors = 25L, first_row = 3L, threads = threads)
  }
  for (mode in c(0L, 2L)) {
    one <- forecast(1, mode)
    expect_identical(forecast(2, mode), one)
    expect_identical(forecast(4, mode), one)
  }
  one <- density(1)
  expect_identical(density(2), one)
  expect_identical(density(4), one)

  # With the scan only, too.
  old <- options(quorvane.index_min_rows = Inf)
  on.exit(options(old))
  expect_identical(density(4), one)
  expect_identical(forecast(2, 0L), forecast(1, 0L))
})

test_that("the thread count comes from the argument, else the option", {
  inp <- threads_inputs(n = 200)
  call <- function(...) {
    component_densities(inp$train_states, inp$train_residuals,
                        inp$train_class_probs, rep(1, 200), ...)
  }
  old <- options(quorvane.threads = 3, quorvane.index_min_rows = NULL)
  on.exit(options(old))
  expected <- call()
  expect_identical(call(threads = 2), expected)
  # The argument sets the option for the call only.
  expect_identical(getOption("quorvane.threads"), 3)

  for (bad in list(0, 1.5, NA, "2", c(1, 2), 1000)) {
    expect_error(call(threads = bad), "threads must be a whole number",
                 label = deparse(bad))
  }
  expect_identical(getOption("quorvane.threads"), 3)
  for (bad in list(0, 2.5, -1, 1e6)) {
    options(quorvane.threads = bad)
    expect_error(call(), "options\\(quorvane.threads\\) must be a whole number",
                 label = deparse(bad))
  }
  options(quorvane.threads = "two")
  expect_error(call(), "options\\(quorvane.threads\\) must be a single number")
  options(quorvane.threads = NULL, quorvane.index_min_rows = "many")
  expect_error(call(), "options\\(quorvane.index_min_rows\\) must be a single")
})
