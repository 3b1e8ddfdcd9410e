test_that("the defaults by period follow the rounded period's class", {
  ns <- asNamespace("quorvane")
  cases <- data.frame(
    f       = c(0.5, 1, 1.2, 2, 3, 4, 4.4, 7, 11.6, 12, 13, 52.18, 96),
    class   = c("yearly", "yearly", "yearly", "quarterly", "quarterly",
                "quarterly", "quarterly", "other", "monthly", "monthly",
                "other", "other", "other"),
    window  = c(4, 4, 4, 3, 3, 3, 3, 4, 6, 6, 6, 24, 24),
    pooled  = c(6, 6, 6, 3, 3, 3, 3, 4, 6, 6, 6, 24, 24),
    usual   = c(6, 6, 6, 4, 6, 8, 8, 14, 18, 18, 24, 24, 24),
    horizon = c(10, 10, 2, 4, 6, 8, 8, 14, 24, 24, 26, 104, 192),
    prior   = c(0.2, 0.2, 0.2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
    stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    f <- cases$f[i]
    x <- ts(seq_len(50), frequency = f)
    got <- list(ns$period_class(f), ns$default_window(f),
                ns$default_pooled_window(f), ns$usual_horizon(x),
                ns$default_horizon(x), ns$calibration_prior(f)[["level"]])
    want <- list(cases$class[i], as.integer(cases$window[i]),
                 as.integer(cases$pooled[i]), as.integer(cases$usual[i]),
                 as.integer(cases$horizon[i]), cases$prior[i])
    expect_identical(got, want, label = sprintf("frequency %g", f))
  }
})

test_that("series-dependent rules: bandwidth, neighbours, Box-Cox", {
  ns <- asNamespace("quorvane")
  # Only a single quarterly series shorter than 100 values gets wider
  # neighbour weights.
  frequency <- c(4, 4, 1, 12, 52)
  n <- c(99, 100, 50, 50, 50)
  got <- mapply(function(f, n) {
    ns$default_state_bw(ts(seq_len(n), frequency = f))
  }, frequency, n)
  expect_identical(got, c(2, 1, 1, 1, 1))
  expect_identical(vapply(c(1, 10, 100, 400, 1000, 5000),
                          ns$default_k_neighbors, 0L),
                   c(1L, 10L, 20L, 40L, 50L, 50L))
  # A growing series with a seasonal swing proportional to its level: the
  # logarithm for monthly data only, never for a series with a value <= 0.
  level <- exp(seq(0, 3, length.out = 96))
  y <- level * (1 + 0.4 * sin(2 * pi * seq_len(96) / 12))
  expect_identical(ns$auto_lambda(ts(y, frequency = 12)), 0)
  expect_null(ns$auto_lambda(ts(y, frequency = 4)))
  expect_null(ns$auto_lambda(ts(c(0, y[-1]), frequency = 12)))
})
