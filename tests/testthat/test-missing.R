# Missing values in a series: dropped at its ends, interpolated inside it,
# or the longest stretch without any when interpolation would invent too
# much; the same for a fit, a collection's series and newdata.

as_series <- quorvane:::as_series

test_that("missing values at the ends are dropped and the start time kept", {
  y <- ts(c(NA, NA, 1:20, NA), start = c(2000, 1), frequency = 4)
  expect_silent(x <- as_series(y))
  expect_identical(as.numeric(x), as.numeric(1:20))
  expect_identical(tsp(x), c(2000.5, 2005.25, 4))
})

test_that("gaps are interpolated along the series' pattern, with a message", {
  # linear for a series without season; positions for a plain vector
  expect_message(x <- as_series(c(1:5, NA, NaN, 8:12)),
                 paste0("y has 2 missing values, interpolated linearly at ",
                        "positions 6 and 7\\. .*stats::na\\.contiguous\\(\\)"))
  expect_identical(as.numeric(x), as.numeric(1:12))

  # A trend plus a fixed season is recovered exactly, where a straight line
  # across the gap would miss by the season (5.3 and -3.3).
  truth <- ts(10 + 0.5 * (1:24) + rep(c(6, -3, 2, -5), 6),
              start = c(2001, 1), frequency = 4)
  y <- truth
  y[10:11] <- NA
  expect_message(x <- as_series(y, "newdata"),
                 paste0("newdata has 2 missing values, interpolated with the ",
                        "seasonal pattern \\(period 4\\) at times 2003 Q2 ",
                        "and 2003 Q3"))
  expect_equal(as.numeric(x), as.numeric(truth), tolerance = 1e-6)
  expect_identical(tsp(x), tsp(truth))

  # A seasonal series of two periods or less is interpolated linearly.
  expect_message(x <- as_series(ts(c(4, 8, 2, NA, 4, 8, 2, 6), frequency = 4)),
                 "1 missing value, interpolated linearly at time 1 Q4")
  expect_identical(x[4], 3)
})

test_that("too many missing values or a long gap keep the longest stretch", {
  cases <- list(
    # a gap longer than four values (no season): the stretch after it
    list(y = ts(c(1:30, rep(NA, 5), 1:40)), kept = c(36, 75),
         message = paste0("a gap of 5 missing values in a row \\(more than ",
                          "4\\).*40 values, from 36 to 75")),
    # a monthly gap up to a year is interpolated, longer is not
    list(y = ts(replace(as.numeric(AirPassengers), 50:62, NA), start = 1949,
                frequency = 12),
         kept = c(1954 + 2 / 12, 1960 + 11 / 12),
         message = "gap of 13 missing values in a row \\(more than 12\\)"),
    # 7 of 30 missing in short gaps: the latest of the two longest stretches
    list(y = replace(1:30, c(3, 9, 14, 20, 25, 27, 28), NA), kept = c(15, 19),
         message = paste0("7 of its 30 values missing \\(more than 20%\\)",
                          ".*from 15 to 19"))
  )
  for (case in cases) {
    expect_message(x <- as_series(case$y), case$message)
    expect_equal(tsp(x)[1:2], case$kept)
    expect_false(anyNA(x))
    expect_identical(as.numeric(x), as.numeric(window(
      as.ts(case$y), start = case$kept[1], end = case$kept[2])))
  }
  twelve <- replace(as.numeric(AirPassengers), 50:61, NA)
  expect_message(as_series(ts(twelve, frequency = 12)), "interpolated")
})

test_that("infinite and all-missing series stop with advice that works", {
  y <- c(1:10, Inf, 12:20, -Inf)
  expect_error(quorvane(y), paste0("y has 2 infinite value\\(s\\) \\(first at ",
                                   "position 11\\)\\. Replace them by NA"))
  y[is.infinite(y)] <- NA
  expect_message(x <- as_series(y), "1 missing value")
  expect_identical(length(x), 20L)
  expect_error(quorvane(rep(NA_real_, 5)), "y has only missing values")
  expect_error(quorvane(list(a = Nile, b = c(NA_real_, NA_real_))),
               "Series 'b' has only missing values")
})

test_that("fits, collections and newdata keep their series as interpolated", {
  y <- window(AirPassengers, end = c(1958, 12))
  y[c(30, 31, 80)] <- NA
  expect_message(fit <- quorvane(y, window = 6, calibrate = FALSE),
                 "y has 3 missing values.*Jun 1951, Jul 1951 and Aug 1955")
  expect_false(anyNA(fit$x))
  read <- suppressMessages(as_series(y))
  expect_identical(as.numeric(fit$x), as.numeric(read))
  expect_equal(tsp(fit$residuals), tsp(y))
  expect_false(anyNA(fit$residuals[-(1:6)]))
  set.seed(1)
  # one message, though the other candidates read newdata too
  expect_length(fit$members[[1]]$partners, 3L)
  messages <- testthat::capture_messages(
    fc <- predict(fit, h = 3, nsim = 50, newdata = y))
  expect_length(messages, 1L)
  expect_match(messages, "newdata has 3 missing values")
  expect_identical(tsp(fc$mean)[1], 1959)

  expect_message(pooled <- quorvane(list(a = y, b = window(AirPassengers,
                                                            end = 1958.99)),
                                    window = 6),
                 "Series 'a' has 3 missing values")
  expect_identical(pooled$members$a$x, fit$x)
})
