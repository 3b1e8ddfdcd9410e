# The neighbour index must give exactly what the full scan gives. The option
# quorvane.index_min_rows switches it on for any training set (0) or off
# (Inf); quorvane.search_counts reports which of the two answered.

with_search <- function(min_rows, code, threads = 1) {
  old <- options(quorvane.index_min_rows = min_rows,
                 quorvane.search_counts = TRUE, quorvane.threads = threads)
  on.exit(options(old))
  code
}

# Result, random state afterwards and search counts of one seeded call.
seeded_call <- function(call_native, args, seed, min_rows, threads = 1) {
  with_search(min_rows, {
    set.seed(seed)
    result <- call_native(args)
    counts <- attr(result, "search_counts")
    attr(result, "search_counts") <- NULL
    list(result = result, rng = .Random.seed, counts = counts)
  }, threads)
}

expect_index_matches_scan <- function(call_native, args, seed, label) {
  scan <- seeded_call(call_native, args, seed, Inf)
  index <- seeded_call(call_native, args, seed, 0)
  expect_identical(index$result, scan$result, label = label)
  expect_identical(index$rng, scan$rng, label = label)
  expect_equal(scan$counts[["index"]], 0, label = label)
  index$counts
}

# A forecast and a density over training sets whose searches meet ties,
# each through the index and through the scan; their summed search counts.
expect_tied_searches_match_scan <- function(states, residuals, class_probs,
                                            seed, label) {
  n <- nrow(states)
  k <- ncol(states)
  forecast_args <- predict_args(
    n_cases = n, anchor_probs = numeric(0),
    history = 10 + cumsum(rnorm(12)), horizon = 3L, nsim = 40L,
    train_states = states, train_residuals = residuals,
    train_class_probs = class_probs,
    gate_coef = matrix(rnorm((k + 1) * k, sd = 0.3), k + 1, k),
    state_center = rep(10, k), state_scale = rep(1, k), k_neighbors = 20L
  )
  density_args_ <- density_args(
    train_states = states, train_residuals = residuals,
    train_class_probs = class_probs, train_scales = rexp(n),
    k_neighbors = 30L, first_row = 0L
  )
  expect_index_matches_scan(predict_native, forecast_args, seed,
                            paste("forecast", label)) +
    expect_index_matches_scan(density_native, density_args_, seed,
                              paste("density", label))
}

# Training states of n rows and k columns of one kind.
state_kinds <- list(
  gaussian = function(n, k) matrix(rnorm(n * k), n, k),
  # Few distinct values: most distances tie.
  integers = function(n, k) matrix(sample(-2:2, n * k, TRUE), n, k),
  duplicated_rows = function(n, k) {
    m <- matrix(rnorm(n * k), n, k)
    copies <- sample(n, n %/% 10)
    m[copies, ] <- m[sample(n, length(copies), TRUE), ]
    m
  },
  constant_column = function(n, k) {
    m <- matrix(rnorm(n * k), n, k)
    m[, 2] <- 0.5
    m
  },
  # Distinct in double precision, few values in single: rows whose
  # single-precision sums tie or even invert their distances.
  close_in_single = function(n, k) matrix(1 + rnorm(n * k) * 1e-8, n, k),
  # Every row alike: all rows tie, more than the index will hold.
  one_row = function(n, k) matrix(0.25, n, k),
  # Coarse grid: exact ties of distances between different rows.
  half_steps = function(n, k) matrix(round(rnorm(n * k) * 2) / 2, n, k),
  # Far below and far above single precision's comfortable range, where the
  # margins for its rounding matter (or the index must stand aside).
  tiny = function(n, k) matrix(rnorm(n * k) * 1e-41, n, k),
  huge = function(n, k) matrix(rnorm(n * k) * 1e14, n, k),
  beyond_range = function(n, k) matrix(rnorm(n * k) * 1e17, n, k),
  non_finite_late = function(n, k) {
    m <- matrix(rnorm(n * k), n, k)
    m[n - 3, 2] <- NaN
    m[n - 1, ] <- Inf
    m
  },
  non_finite_early = function(n, k) {
    m <- matrix(rnorm(n * k), n, k)
    m[5, 1] <- -Inf
    m[40, 3] <- NA
    m
  }
)

test_that("forecasts through the index equal those of the scan", {
  used <- list()
  for (kind in names(state_kinds)) {
    for (case in 1:3) {
      seed <- 1000 * match(kind, names(state_kinds)) + case
      set.seed(seed)
      n <- sample(c(70, 150, 400), 1)
      anchor_probs <- if (case == 2) numeric(0) else c(0.2, 0.8)
      k <- length(anchor_probs) + 5
      states <- state_kinds[[kind]](n, k)
      args <- predict_args(
        n_cases = n, anchor_probs = anchor_probs,
        history = 10 + cumsum(rnorm(12)), horizon = 4L, nsim = 25L,
        train_states = states,
        train_residuals = matrix(rnorm(n * k), n, k),
        train_class_probs = matrix(runif(n * k), n, k),
        gate_coef = matrix(rnorm((k + 1) * k, sd = 0.3), k + 1, k),
        state_center = rep(0, k),
        state_scale = if (kind == "tiny") rep(1e40, k) else rep(1, k),
        k_neighbors = c(1L, 9L, 33L)[case],
        resample_mode = c(0L, 1L, 2L)[case], return_components = TRUE
      )
      counts <- expect_index_matches_scan(predict_native, args, seed,
                                          paste(kind, case))
      used[[kind]] <- (if (is.null(used[[kind]])) 0 else used[[kind]]) +
        counts
    }
  }
  # The index answered where it can, and stood aside where it must.
  for (kind in c("gaussian", "duplicated_rows", "constant_column", "tiny",
                 "huge"))
    expect_gt(used[[kind]][["index"]], 0, label = kind)
  for (kind in c("integers", "one_row"))
    expect_gt(used[[kind]][["fallback"]], 0, label = kind)
  for (kind in c("beyond_range", "non_finite_late", "non_finite_early"))
    expect_equal(used[[kind]][["index"]], 0, label = kind)
})

test_that("densities through the index equal those of the scan", {
  used <- list()
  for (kind in names(state_kinds)) {
    for (case in 1:2) {
      seed <- 2000 * match(kind, names(state_kinds)) + case
      set.seed(seed)
      n <- sample(c(120, 300), 1)
      k <- sample(3:7, 1)
      args <- density_args(
        train_states = state_kinds[[kind]](n, k),
        train_residuals = matrix(rnorm(n * k), n, k),
        train_class_probs = matrix(runif(n * k), n, k),
        train_scales = rexp(n), k_neighbors = c(4L, 25L)[case],
        first_row = c(0L, 30L)[case], class_smoothing = 0.2
      )
      counts <- expect_index_matches_scan(density_native, args, seed,
                                          paste(kind, case))
      used[[kind]] <- (if (is.null(used[[kind]])) 0 else used[[kind]]) +
        counts
    }
  }
  for (kind in c("gaussian", "duplicated_rows", "constant_column",
                 "close_in_single", "non_finite_late"))
    expect_gt(used[[kind]][["index"]], 0, label = kind)
  expect_gt(used$integers[["fallback"]], 0)
  # Rows after a non-finite one are left to the scan.
  expect_equal(used$non_finite_early[["index"]], 0)
})

test_that("ties between whole repeated cases are answered by the index", {
  # Each case five times, in mixed order, as a collection holding copies of
  # a series gives. Copies tie in distance but are read identically, so the
  # index answers without a replay; where the first copy of each case has
  # another residual, the order of the tied copies shows, and it may not.
  set.seed(5201)
  n_base <- 300
  k <- 5
  base_states <- matrix(rnorm(n_base * k), n_base, k)
  base_residuals <- matrix(rnorm(n_base * k), n_base, k)
  base_residuals[7, 2] <- NaN
  base_probs <- matrix(runif(n_base * k), n_base, k)
  rows <- sample(rep(seq_len(n_base), 5))
  near_twins <- base_residuals[rows, ]
  first_copy <- !duplicated(rows)
  near_twins[first_copy, 1] <- near_twins[first_copy, 1] + 0.5
  counts <- list()
  for (kind in c("twins", "near_twins")) {
    seed <- 5210 + (kind == "near_twins")
    residuals <- if (kind == "twins") base_residuals[rows, ] else near_twins
    counts[[kind]] <- expect_tied_searches_match_scan(
      base_states[rows, ], residuals, base_probs[rows, ], seed, kind)
  }
  expect_equal(counts$twins[["fallback"]], 0)
  expect_gt(counts$near_twins[["fallback"]], 0)
})

test_that("the stored exact results hold with the index on every search", {
  fixture <- readRDS(test_path("fixtures", "exactness.rds"))
  answered <- 0
  for (routine in c("forecast", "density")) {
    call_native <- if (routine == "forecast") predict_native else density_native
    for (name in names(fixture[[routine]])) {
      case <- fixture[[routine]][[name]]
      got <- seeded_call(call_native, case$args, case$seed, 0, threads = 2)
      expect_identical(got$result, case$result, label = name)
      expect_identical(got$rng, case$rng_after, label = name)
      answered <- answered + if (is.null(got$counts)) 0 else
        got$counts[["index"]]
    }
  }
  expect_gt(answered, 0)
})

test_that("a larger training set uses the index by default and agrees", {
  set.seed(7)
  n <- 3000
  k <- 6
  walk <- cumsum(rnorm(n + 20))
  windows <- t(vapply(seq_len(n), function(i) walk[i:(i + 11)], numeric(12)))
  f <- window_states(windows, 0.5)
  states <- scale(f$features)
  args <- predict_args(
    n_cases = n, history = walk[(n + 9):(n + 20)], horizon = 5L, nsim = 300L,
    train_states = unname(states[, ]),
    train_residuals = matrix(rnorm(n * k), n, k),
    train_class_probs = matrix(runif(n * k), n, k),
    state_center = attr(states, "scaled:center"),
    state_scale = attr(states, "scaled:scale"), k_neighbors = 40L
  )
  scan <- seeded_call(predict_native, args, 3, Inf)
  by_default <- seeded_call(predict_native, args, 3, NULL)
  expect_identical(by_default$result, scan$result)
  expect_identical(by_default$rng, scan$rng)
  expect_gt(by_default$counts[["index"]], 0)
})

test_that("tied neighbours replayed from a prefix and the near rows equal the full scan", {
  # Larger training sets than above, so that the rows near a query are far
  # fewer than all rows; every kind makes most queries meet ties.
  tie_kinds <- list(
    integers = function(n, k) matrix(sample(-2:2, n * k, TRUE), n, k),
    # Runs of repeated windows, as flat stretches of real series give.
    repeated_runs = function(n, k) {
      m <- matrix(round(rnorm(n * k), 1), n, k)
      starts <- sample(n - 30, n %/% 40)
      for (s in starts) m[s + 1:25, ] <- m[rep(s, 25), ]
      m
    },
    # Two points only: most rows tie with the k-th.
    two_points = function(n, k) matrix(rep(sample(0:1, n, TRUE), k), n, k),
    # The rows farthest from the forecast's states first, so that after the
    # leading rows most others are still near enough to enter.
    far_first = function(n, k) {
      m <- matrix(sample(-2:2, n * k, TRUE), n, k)
      m[order(-rowSums(m)), ]
    }
  )
  counts <- list()
  for (kind in names(tie_kinds)) {
    seed <- 5000 + match(kind, names(tie_kinds))
    set.seed(seed)
    n <- 1500
    k <- 5
    states <- tie_kinds[[kind]](n, k)
    residuals <- matrix(rnorm(n * k), n, k)
    class_probs <- matrix(runif(n * k), n, k)
    counts[[kind]] <- expect_tied_searches_match_scan(
      states, residuals, class_probs, seed, kind)
  }
  # Every query the index declines is replayed: all states lie in its range.
  for (kind in names(counts)) {
    expect_gt(counts[[kind]][["replayed"]], 0, label = kind)
    expect_equal(counts[[kind]][["replayed"]], counts[[kind]][["fallback"]],
                 label = kind)
  }
})

test_that("a tree kept from an earlier call serves the same states alone", {
  # Large enough for the tree's layout to be kept between calls. A second
  # call on the same states takes it; states differing in one value, or in
  # their number of indexed rows, build their own. Every call agrees with
  # the scan.
  set.seed(7301)
  n <- 5000
  k <- 5
  states <- matrix(rnorm(n * k), n, k)
  one_changed <- states
  one_changed[n %/% 2, 3] <- one_changed[n %/% 2, 3] + 0.125
  last_beyond <- states
  last_beyond[n, 1] <- 1e300
  forecast_args <- function(train_states) {
    predict_args(
      n_cases = n, anchor_probs = numeric(0),
      history = 10 + cumsum(rnorm(12)), horizon = 3L, nsim = 60L,
      train_states = train_states,
      train_residuals = matrix(rnorm(n * k), n, k),
      train_class_probs = matrix(runif(n * k), n, k),
      gate_coef = matrix(rnorm((k + 1) * k, sd = 0.3), k + 1, k),
      state_center = rep(10, k), state_scale = rep(1, k), k_neighbors = 25L
    )
  }
  # Densities index the leading rows they can: all but the last here.
  density_args_of <- function(train_states) {
    density_args(
      train_states = train_states,
      train_residuals = matrix(rnorm(n * k), n, k),
      train_class_probs = matrix(runif(n * k), n, k), train_scales = rexp(n),
      k_neighbors = 20L, first_row = n - 200L
    )
  }
  # Routine, states, whether the tree is kept, whether it must be reused.
  calls <- list(
    list("forecast", states, TRUE, 0), list("forecast", states, TRUE, 1),
    list("forecast", one_changed, TRUE, 0), list("density", states, TRUE, 1),
    list("density", last_beyond, TRUE, 0),
    list("forecast", one_changed, FALSE, 0),
    list("forecast", one_changed, TRUE, 1)
  )
  for (i in seq_along(calls)) {
    call <- calls[[i]]
    label <- paste(i, call[[1]])
    old <- options(quorvane.keep_trees = call[[3]])
    if (call[[1]] == "forecast") {
      args <- forecast_args(call[[2]])
      counts <- expect_index_matches_scan(predict_native, args, 7310 + i,
                                          label)
    } else {
      args <- density_args_of(call[[2]])
      counts <- expect_index_matches_scan(density_native, args, 7310 + i,
                                          label)
    }
    options(old)
    expect_gt(counts[["index"]], 0, label = label)
    expect_equal(counts[["reused_tree"]], call[[4]], label = label)
  }
})
