# Collections: forecast_many() on future plans, its per-series streams, its
# isolation of failing series, and data frame collections.

skip_if_not_installed("future")

test_that("results are identical under every plan and chunking", {
  reference <- with_plan(future::sequential, list(many(), many(pooled = FALSE)))
  expect_identical(nrow(reference[[1L]]), 12L)
  expect_false(identical(reference[[1L]]$mean, reference[[2L]]$mean))
  one_by_one <- with_plan(future::sequential, list(
    many(chunk_size = 1), many(pooled = FALSE, chunk_size = 3)))
  expect_identical(one_by_one, reference)
  multisession <- with_plan(future::multisession, workers = 2, list(
    many(), many(pooled = FALSE, chunk_size = 1),
    quorvane:::worker_threads()))
  expect_identical(multisession[1:2], reference)
  # workers that share the cores search on one native thread each
  expect_identical(multisession[[3L]], 1L)
  old <- options(quorvane.threads = 2L)
  on.exit(options(old), add = TRUE)
  expect_identical(with_plan(future::sequential,
                             quorvane:::worker_threads()), 2L)
  cluster <- with_plan(future::cluster, workers = c("localhost", "localhost"),
                       list(many(), many(pooled = FALSE)))
  expect_identical(cluster, reference)
})

test_that("a series' stream is derived from the seed and its name only", {
  full <- many(pooled = FALSE)
  subset <- many(small_collection()[c("level", "nile")], pooled = FALSE)
  for (name in c("level", "nile")) {
    expect_identical(subset[subset$series == name, ],
                     full[full$series == name, ], ignore_attr = "row.names")
  }

  # The pooled model ignores names, so only the renamed series changes.
  renamed <- small_collection()
  names(renamed)[1L] <- "nile2"
  pooled <- many()
  pooled_renamed <- many(renamed)
  same <- c("huron", "lynx", "level")
  expect_identical(drop_model(pooled_renamed)[pooled_renamed$series %in% same, ],
                   drop_model(pooled)[pooled$series %in% same, ])
  a <- pooled[pooled$series == "nile", "mean"]
  b <- pooled_renamed[pooled_renamed$series == "nile2", "mean"]
  expect_false(isTRUE(all.equal(a, b)))

  other_seed <- forecast_many(small_collection(), h = 3, nsim = 40, seed = 12,
                              window = 6)
  expect_false(isTRUE(all.equal(other_seed$mean, pooled$mean)))
})

test_that("each series is forecast as quorvane() and predict() do with its stream", {
  fc <- many(pooled = FALSE)
  x <- small_collection()$lynx
  fit <- quorvane(x, window = 6)
  old <- RNGkind()
  on.exit(RNGkind(old[1L], old[2L], old[3L]))
  assign(".Random.seed", quorvane:::series_seeds(11, "lynx")[[1L]],
         envir = globalenv())
  expect_identical(RNGkind()[1L], "L'Ecuyer-CMRG")
  direct <- predict(fit, h = 3, nsim = 40)
  rows <- fc[fc$series == "lynx", ]
  expect_identical(rows$mean, as.numeric(direct$mean))
  expect_identical(rows$lower_80, as.numeric(direct$lower[, "80%"]))
  expect_identical(rows$upper_95, as.numeric(direct$upper[, "95%"]))
  expect_identical(rows$time, as.numeric(time(direct$mean)))
})

test_that("the caller's random stream is left as it was", {
  set.seed(3)
  before <- .Random.seed
  many()
  expect_identical(.Random.seed, before)

  # Without a seed, one value is drawn from the caller's stream.
  set.seed(3)
  fc <- forecast_many(small_collection(), h = 2, nsim = 20, window = 6)
  after <- .Random.seed
  set.seed(3)
  drawn <- sample.int(.Machine$integer.max, 1L)
  expect_identical(after, .Random.seed)
  expect_identical(attr(fc, "seed"), drawn)

  # With no stream yet, none is left behind and the kind is unchanged.
  rm(".Random.seed", envir = globalenv())
  many()
  expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
  expect_identical(RNGkind()[1L], "Mersenne-Twister")
})

test_that("a failing series is named with its error and the others go on", {
  bad <- list(
    list(values = c(1, 2, Inf, 4, 5, 6, 7, 8, 9, 10), error = "infinite"),
    list(values = c(5, 6, 7), error = "fewer than the window|at least"),
    list(values = letters[1:10], error = "numeric vector")
  )
  clean <- small_collection()
  for (pooled in c(TRUE, FALSE)) {
    reference <- drop_model(many(pooled = pooled))
    for (case in bad) {
      collection <- append(clean, list(broken = case$values), after = 1L)
      expect_warning(fc <- many(collection, pooled = pooled),
                     "1 of 5 series could not be forecast: broken")
      failures <- attr(fc, "failures")
      expect_identical(failures$series, "broken")
      expect_match(failures$error, case$error)
      # The other series' forecasts, and a pooled model, are unchanged.
      expect_identical(drop_model(fc), reference, ignore_attr = "failures")
    }
  }
  expect_identical(nrow(attr(many(), "failures")), 0L)
})

test_that("every series forecast or failed on a worker is one progress step", {
  skip_if_not_installed("progressr")
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  collection <- append(small_collection(), list(short = c(5, 6, 7)))
  steps <- 0
  fc <- withCallingHandlers(
    suppressWarnings(many(collection, pooled = FALSE)),
    progression = function(p) if (identical(p$type, "update")) steps <<- steps + 1
  )
  expect_identical(attr(fc, "failures")$series, "short")
  expect_identical(steps, 5)
})

test_that("a data frame collection gives the list's result, labelled with its times", {
  # How a data frame is read does not depend on the calibration.
  lean_many <- function(...) many(..., calibrate = FALSE)
  collection <- small_collection()
  df <- do.call(rbind, lapply(names(collection), function(n) {
    data.frame(id = n, t = seq_along(collection[[n]]), y = collection[[n]])
  }))
  shuffled <- df[c(seq(2, nrow(df), 2), seq(1, nrow(df), 2)), ]
  from_list <- lean_many(collection, pooled = FALSE)
  from_df <- lean_many(shuffled, pooled = FALSE, columns = c("id", "t", "y"))
  expect_identical(from_df, from_list)

  # Monthly dates make monthly series, as the list of monthly ts does.
  months <- seq(as.Date("2001-01-15"), by = "month", length.out = 40)
  dated <- transform(df, t = months[t])
  fc <- lean_many(dated, columns = c("id", "t", "y"))
  expect_identical(fc$time[fc$series == "nile"],
                   as.Date(c("2004-05-15", "2004-06-15", "2004-07-15")))
  monthly <- lapply(collection, stats::ts, start = c(2001, 1), frequency = 12)
  expect_identical(drop_model(fc)[, -2L], drop_model(lean_many(monthly))[, -2L])
  expect_false(identical(drop_model(fc)[, -2L],
                         drop_model(lean_many(collection))[, -2L]))

  # Several series columns name each series by their values joined by "/",
  # as a list with those names would, and come back beside the name.
  two_keys <- transform(df, store = unname(c(nile = "s1", huron = "s1",
                                             lynx = "s2", level = "s2")[id]),
                        item = unname(c(nile = "a", huron = "b", lynx = "a",
                                        level = "b")[id]))
  named <- stats::setNames(collection, c("s1/a", "s1/b", "s2/a", "s2/b"))
  by_keys <- lean_many(two_keys, pooled = FALSE,
                  columns = c("store", "item", "t", "y"))
  expect_identical(names(by_keys)[1:4], c("series", "store", "item", "time"))
  expect_identical(paste(by_keys$store, by_keys$item, sep = "/"),
                   by_keys$series)
  reference <- lean_many(named, pooled = FALSE)
  expect_identical(by_keys[-(2:3)], reference[seq_along(reference)])
  expect_identical(attr(by_keys, "failures"), attr(reference, "failures"))
  if (requireNamespace("tsibble", quietly = TRUE)) {
    keyed <- tsibble::as_tsibble(two_keys[c("store", "item", "t", "y")],
                                 key = c("store", "item"), index = "t")
    expect_identical(lean_many(keyed, pooled = FALSE), by_keys)
  }

  repeated <- rbind(df, data.frame(id = "huron", t = 7, y = 1))
  expect_error(quorvane(repeated, columns = c("id", "t", "y")),
               "Series 'huron' has 1 duplicated time\\(s\\) \\(first: 7\\)")
  expect_warning(fc <- lean_many(repeated, columns = c("id", "t", "y")),
                 "could not be forecast: huron")
  expect_match(attr(fc, "failures")$error, "duplicated")
  expect_setequal(unique(fc$series), c("nile", "lynx", "level"))
})

test_that("a pooled model of two copies forecasts from their stacked cases", {
  y <- c(3, 5, 4, 6, 8, 7, 9, 8, 10, 12, 11, 13, 12, 14, 16, 15)
  settings <- list(window = 4, lambda = NULL, seasonal = "none",
                   relative_state = TRUE, k_neighbors = 4, spread = 1)
  single <- do.call(quorvane, c(list(y), settings))
  fc <- do.call(forecast_many, c(list(list(a = y, b = y), h = 2, nsim = 30,
                                      seed = 5, keep = TRUE, pool_weight = 1),
                                 settings))
  model <- attr(fc, "model")
  n <- nrow(single$train_residuals)
  expect_identical(nrow(model$train_states), 2L * n)
  expect_identical(model$train_residuals,
                   rbind(single$train_residuals, single$train_residuals))
  expect_identical(model$train_class_probs,
                   rbind(single$train_class_probs, single$train_class_probs))
  features <- function(fit) {
    sweep(sweep(fit$train_states, 2L, fit$state_scale, `*`), 2L,
          fit$state_center, `+`)
  }
  expect_equal(features(model), rbind(features(single), features(single)))

  # Series a's forecast is the simulator run on the pooled set from a's
  # own last window with a's stream.
  old <- RNGkind()
  on.exit(RNGkind(old[1L], old[2L], old[3L]))
  assign(".Random.seed", quorvane:::series_seeds(5, "a")[[1L]],
         envir = globalenv())
  member <- model$members$a
  native <- forecast_paths(
    utils::tail(member$z, 4), 2L, 30L, numeric(0), model$train_states,
    model$train_residuals, model$train_class_probs, model$gate_coef,
    model$state_center, model$state_scale, relative_state = TRUE,
    k_neighbors = 4L, residual_bw = model$residual_bw,
    resample_mode = model$resample_mode,
    summary_probs = c(0.5, 0.1, 0.025, 0.9, 0.975))
  kept <- attr(fc, "forecasts")$a
  expect_length(kept$native, 1L)
  expect_identical(kept$native[[1L]]$simulations, native$simulations)
  expect_identical(kept$model, model)
  expect_identical(fc$median[fc$series == "a"],
                   quorvane:::undo_preparation(native$summary_matrix[, 4L],
                                               member$prep, 16L + 1:2))
})

test_that("a pooled forecast mixes the pooled run with the series' own models", {
  y <- c(3, 5, 4, 6, 8, 7, 9, 8, 10, 12, 11, 13, 12, 14, 16, 15)
  model <- quorvane(list(a = y, b = rev(y), tiny = c(1, 3, 2, 4)), window = 4,
                    seasonal = "none", pool_weight = 0.25)
  a <- model$members$a
  # the pooled set keeps the share given, a's own candidates share the rest
  expect_identical(unname(a$shares[1L]), 0.25)
  expect_equal(sum(a$shares), 1)
  own <- a$partners
  expect_gte(length(own), 1L)
  expect_length(own, length(a$shares) - 1L)
  for (fit in own) expect_identical(fit$x, a$x)
  expect_length(model$members$tiny$partners, 0L)

  # The own runs draw first, in order, then the pooled run, from one
  # stream, each its share of the 40 paths; without the calibration the
  # forecast is their mixture.
  run_forecasts <- function(shares, pooled) {
    counts <- pmax(1L, quorvane:::path_counts(shares, 40))
    set.seed(9)
    c(Map(function(fit, n) predict(fit, h = 3, nsim = n, calibrate = FALSE),
          own, counts[seq_along(own)]),
      if (pooled) list(predict(model, h = 3, nsim = counts[length(counts)],
                               series = "a", pool_weight = 1,
                               calibrate = FALSE)))
  }
  set.seed(9)
  fc <- predict(model, h = 3, nsim = 40, series = "a", calibrate = FALSE)
  shares <- unname(c(a$shares[-1L], a$shares[1L]))
  parts <- run_forecasts(shares, pooled = TRUE)
  expect_equal(fc$runs$share, shares)
  expect_identical(fc$runs$model[length(parts)], "pooled relative")
  mixed_mean <- function(parts, shares) {
    Reduce(`+`, Map(function(f, w) w * f$mixture_mean, parts, shares))
  }
  expect_equal(fc$mixture_mean, mixed_mean(parts, shares))
  # each run gives its share of the paths, whole and in its own order,
  # spread through the forecast's paths
  key <- function(paths) apply(paths, 1L, paste, collapse = ",")
  counts <- quorvane:::path_counts(shares, 40)
  for (r in seq_along(parts)) {
    count <- counts[r]
    expect_identical(nrow(parts[[r]]$paths), as.integer(count))
    at <- match(key(parts[[r]]$paths), key(fc$paths))
    expect_false(anyNA(at))
    expect_false(is.unsorted(at, strictly = TRUE))
    # (each other run can put one path more into a gap)
    expect_lte(max(diff(c(0, at, 41))),
               ceiling(40 / count) + length(parts) - 1)
  }
  expect_identical(sum(counts), 40L)

  # Each quantile is where the mixed cumulative weights first reach p.
  cdf_at <- function(f, q) {
    vapply(seq_along(q), function(s) {
      d <- f$distribution
      sum(d$weights[[s]][d$values[[s]] <= q[s]])
    }, 0)
  }
  mixed_cdf <- function(q) {
    Reduce(`+`, Map(function(f, w) w * cdf_at(f, q), parts, shares))
  }
  upper <- as.numeric(fc$upper[, "80%"])
  expect_true(all(mixed_cdf(upper) >= 0.9 - 1e-12))
  expect_true(all(mixed_cdf(upper * (1 - 1e-9)) < 0.9))

  # Several names: one forecast each, drawn in the order given.
  set.seed(9)
  both <- predict(model, h = 3, nsim = 40, series = c("b", "a"))
  expect_named(both, c("b", "a"))
  set.seed(9)
  b_first <- predict(model, h = 3, nsim = 40, series = "b")
  expect_identical(both$b$paths, b_first$paths)
  expect_identical(both$a$paths,
                   predict(model, h = 3, nsim = 40, series = "a")$paths)
  expect_error(predict(model, series = c("a", "zz", "yy")),
               "no series 'zz', 'yy'; it has a, b, tiny")
  expect_error(predict(model, series = c("a", "a")), "distinct names")

  # pool_weight = 0 leaves the own runs, in their shares among themselves
  set.seed(9)
  alone <- predict(model, h = 3, nsim = 40, series = "a", pool_weight = 0,
                   calibrate = FALSE)
  own_shares <- shares[-length(shares)] / sum(shares[-length(shares)])
  expect_equal(alone$runs$share, own_shares)
  expect_equal(alone$mixture_mean,
               mixed_mean(run_forecasts(own_shares, pooled = FALSE),
                          own_shares))
  set.seed(9)
  tiny <- predict(model, h = 3, nsim = 40, series = "tiny")
  set.seed(9)
  expect_identical(tiny$paths, predict(model, h = 3, nsim = 40,
                                       series = "tiny", pool_weight = 1)$paths)

  # A series shorter than the pooled window is forecast by its own models.
  short <- quorvane(list(a = y, five = c(2, 4, 3, 5, 4)), seasonal = "none")
  expect_gt(short$window, 5L)
  five <- short$members$five
  expect_gte(length(five$partners), 1L)
  set.seed(2)
  fc <- predict(short, h = 3, nsim = 40, series = "five", calibrate = FALSE)
  expect_false(any(grepl("pooled", fc$runs$model)))
  set.seed(2)
  parts <- Map(function(fit, n) predict(fit, h = 3, nsim = n, calibrate = FALSE),
               five$partners,
               pmax(1L, quorvane:::path_counts(fc$runs$share, 40)))
  expect_equal(fc$mixture_mean, mixed_mean(parts, fc$runs$share))
  expect_equal(sum(fc$runs$share), 1)
})

test_that("a data frame series is forecast from its last observed time", {
  months <- seq(as.Date("2001-01-15"), by = "month", length.out = 40)
  values <- small_collection()$nile
  values[c(1, 20, 39, 40)] <- NA
  df <- data.frame(series = "nile", time = months, value = values)
  for (pooled in c(TRUE, FALSE)) {
    expect_message(fc <- many(df, pooled = pooled),
                   "Series 'nile' has 1 missing value, .* at time Aug 2002")
    expect_identical(fc$time, seq(as.Date("2004-03-15"), by = "month",
                                  length.out = 3))
  }
})

test_that("a data frame's times give its series their seasonal period", {
  day <- as.Date("2020-01-31")
  hour <- as.POSIXct("2020-01-01", tz = "UTC")
  cases <- list(
    list(seq(as.Date("2020-01-01"), by = "month", length.out = 5), 12),
    list(seq(as.Date("2020-01-01"), by = "3 months", length.out = 5), 4),
    list(seq(as.Date("2020-01-01"), by = "year", length.out = 5), 1),
    list(seq(as.Date("2020-01-05"), by = "week", length.out = 5), 52),
    list(seq(day, by = "day", length.out = 5), 7),
    list(seq(hour, by = "hour", length.out = 5), 24),
    list(as.numeric(time(AirPassengers))[1:30], 12),
    list(1:30, 1),
    list(c(1, 2, 4, 5), 1),
    list(day + c(0, 29, 60), 12), # month ends
    list(day + c(0, 29, 59), 1),
    list(as.Date("2020-01-01"), 1)
  )
  for (case in cases) {
    expect_identical(quorvane:::time_frequency(case[[1]]), case[[2]])
  }
  # Forecasts of month-end dates fall on the following month ends.
  ends <- seq(as.Date("2020-02-01"), by = "month", length.out = 30) - 1
  fc <- forecast_many(data.frame(series = "a", time = ends,
                                 value = as.numeric(Nile)[1:30]),
                      h = 3, nsim = 20, seed = 1)
  expect_identical(fc$time, as.Date(c("2022-07-31", "2022-08-31",
                                      "2022-09-30")))
  skip_if_not_installed("tsibble")
  expect_identical(quorvane:::time_frequency(
    tsibble::yearquarter(as.Date("2020-01-01")) + 0:3), 4)
  deaths <- tsibble::as_tsibble(cbind(mdeaths, fdeaths))
  model <- quorvane(deaths, window = 6)
  expect_identical(stats::tsp(model$members$mdeaths$x), c(1974, 1979 + 11 / 12, 12))
  expect_error(quorvane(tsibble::as_tsibble(cbind(mdeaths, fdeaths),
                                            pivot_longer = FALSE)),
               "0 key\\(s\\) and 2 measured")
})

test_that("a pooled model transforms each series by its own evidence", {
  # lambda = "auto" takes the log of a positive monthly series whose
  # variance grows with its level, and of no series that is yearly or not
  # positive; a new series gets the same rule.
  model <- quorvane(list(air = AirPassengers, co2 = co2 - 340,
                         wine = ts(as.numeric(AirPassengers) * 3,
                                   frequency = 1)), calibrate = FALSE)
  lambdas <- lapply(model$members, function(m) m$prep$lambda)
  expect_identical(lambdas, list(air = 0, co2 = NULL, wine = NULL))
  expect_identical(model$lambda, "auto")
  new_lambda <- function(y) quorvane(y, model = model)$members[[1]]$prep$lambda
  expect_identical(new_lambda(USAccDeaths), 0)
  expect_null(new_lambda(co2 - 340))
  air <- predict(model, h = 3, nsim = 50, series = "air")
  expect_true(all(air$lower[, "95%"] > 0))
})

test_that("a pooled model gives each series' fitted values when named", {
  model <- quorvane(list(air = AirPassengers, nile = Nile), window = 6,
                    calibrate = FALSE)
  expect_error(fitted(model), "name one with series")
  expect_error(residuals(model, series = "missing"), "air, nile")
  air <- fitted(model, series = "air")
  expect_equal(tsp(air), tsp(AirPassengers))
  expect_true(all(is.na(air[1:6])) && all(is.finite(air[-(1:6)])))
  expect_equal((residuals(model, series = "air") + air)[-(1:6)],
               as.numeric(AirPassengers)[-(1:6)])
  # The pooled gate differs from the series' own one.
  expect_false(isTRUE(all.equal(air, fitted(quorvane(AirPassengers,
                                                     window = 6,
                                                     calibrate = FALSE)))))
  skip_if_not_installed("forecast")
  acc <- forecast::accuracy(model, series = "nile")
  expect_identical(rownames(acc), "Training set")
  expect_lt(acc[, "MASE"], 1.5)
  expect_error(forecast::accuracy(model), "name one with series")
})

test_that("bad arguments are refused with a message naming them", {
  collection <- small_collection()
  cases <- list(
    list(quote(forecast_many(Nile, h = 3)), "series must be a named list"),
    list(quote(forecast_many(unname(collection), h = 3)), "distinct name"),
    list(quote(forecast_many(collection, h = 0)), "h must be"),
    list(quote(forecast_many(collection, h = c(1, 2))), "one per series"),
    list(quote(forecast_many(collection, h = 3, nsim = 0)), "nsim"),
    list(quote(forecast_many(collection, h = 3, pooled = NA)), "pooled"),
    list(quote(forecast_many(collection, h = 3, seed = "a")), "seed"),
    list(quote(forecast_many(collection, h = 3, chunk_size = 0)), "chunk_size"),
    list(quote(forecast_many(collection, h = 3, model = 1)), "model cannot"),
    list(quote(quorvane(collection, pool_weight = 2)), "pool_weight must be"),
    list(quote(quorvane(Nile, pool_weight = 0.5)), "only to a collection")
  )
  for (case in cases) expect_error(eval(case[[1L]]), case[[2L]])
})
