# Resampling after each step. With jitter every cell of a step has its own
# value, so the last column of `simulations` (the values the new paths took,
# in new-path order) names the chosen cells exactly.

# Largest-remainder split of nsim paths over the anchor weights.
offspring_counts <- function(weights, total) {
  weights[!is.finite(weights) | weights < 0] <- 0
  s <- sequential_sum(weights)
  weights <- if (s <= 0) rep(1 / length(weights), length(weights)) else weights / s
  x <- weights * total
  counts <- floor(x)
  order_by_remainder <- order(-(x - counts))   # stable: ties by anchor
  leftover <- total - sum(counts)
  for (k in seq_len(leftover)) {
    a <- order_by_remainder[(k - 1) %% length(weights) + 1]
    counts[a] <- counts[a] + 1
  }
  counts
}

# The cells (0-based, path * K + anchor) chosen from one step whose class
# probabilities are `probs` (nsim x K), drawing from R's generator in the
# documented order.
replay_ancestors <- function(mode, probs) {
  nsim <- nrow(probs)
  k <- ncol(probs)
  cell_probs <- as.vector(t(probs))
  if (mode == 2) {
    means <- vapply(seq_len(k), function(a)
      sequential_sum(probs[, a] / nsim), 0)
    counts <- offspring_counts(means, nsim)
    cells <- integer(0)
    for (a in seq_len(k)) {
      m <- counts[a]
      if (m < 1) next
      column <- probs[, a]
      s <- sequential_sum(column)
      stopifnot(is.finite(s), s > 0)
      cdf <- sequential_cumsum(column / s)
      cdf[nsim] <- 1
      u0 <- runif(1, 0, 1 / m)
      path <- 1
      for (l in 0:(m - 1)) {
        t <- l / m + u0
        while (path < nsim && t > cdf[path]) path <- path + 1
        cells <- c(cells, (path - 1) * k + (a - 1))
      }
    }
    for (i in rev(seq_len(nsim - 1))) {
      j <- min(floor(runif(1, 0, i + 1)), i)
      cells[c(i + 1, j + 1)] <- cells[c(j + 1, i + 1)]
    }
    return(cells)
  }
  if (mode == 3) {
    # Path i continues itself, through an anchor drawn from its own row.
    return(vapply(seq_len(nsim), function(i) {
      cdf <- sequential_cumsum(probs[i, ])
      cdf[k] <- 1
      (i - 1) * k + which(cdf >= runif(1))[1] - 1
    }, 0))
  }
  w <- cell_probs / nsim
  w <- w / sequential_sum(w)
  cdf <- sequential_cumsum(w)
  cdf[length(cdf)] <- 1
  if (mode == 0) {
    u0 <- runif(1, 0, 1 / nsim)
    cell <- 1
    vapply(0:(nsim - 1), function(i) {
      t <- i / nsim + u0
      while (cell < length(cdf) && t > cdf[cell]) cell <<- cell + 1
      cell - 1
    }, 0)
  } else {
    vapply(seq_len(nsim), function(i) {
      hit <- which(cdf >= runif(1))
      if (length(hit) == 0) length(cdf) - 1 else hit[1] - 1
    }, 0)
  }
}

# Chosen cells of the last step, read back from the values.
last_step_cells <- function(res) {
  h <- ncol(res$simulations)
  values <- as.vector(t(res$component_samples[[h]]))
  vapply(res$simulations[, h], function(v) {
    hit <- which(values == v)
    stopifnot(length(hit) == 1)
    hit - 1
  }, 0)
}

test_that("every scheme picks the documented cells with the documented draws", {
  # The gate reads the state, so from step 2 on each path has its own class
  # probabilities; jitter makes every cell value distinct.
  gate <- rbind(c(0.2, 0, -0.3, 0.1, 0), diag(c(1, -0.5, 0.8, 0.3, -1)))
  nsim <- 6L
  k <- 5L
  for (mode in c(0L, 1L, 3L, -1L, 2L)) {
    args <- predict_args(anchor_probs = numeric(0), nsim = nsim, horizon = 2L,
                         gate_coef = gate, residual_bw = 0.5,
                         resample_mode = mode, return_components = TRUE)
    set.seed(11)
    res <- predict_native(args)
    after_call <- .Random.seed

    set.seed(11)
    path_loop <- function() for (i in seq_len(nsim * k)) { runif(1); rnorm(1) }
    path_loop()
    replay_ancestors(mode, res$component_probabilities[[1]])
    path_loop()
    expected <- replay_ancestors(mode, res$component_probabilities[[2]])
    info <- paste("resample_mode", mode)
    expect_identical(.Random.seed, after_call, info = info)
    expect_identical(last_step_cells(res), expected, info = info)
    if (mode == 0) expect_false(is.unsorted(expected), info = info)
    # The last frequency row counts the anchors the new paths continue.
    chosen <- tabulate(res$selected_anchor[, 2], k)
    expect_identical(res$selected_anchor_frequency[2, ],
                     vapply(chosen, repeated_share, 0, nsim = nsim), info = info)
    expect_equal(rowSums(res$selected_anchor_frequency), c(1, 1), info = info)
  }
})

test_that("anchor-stratified counts split paths by largest remainders", {
  # Intercept-only gates fix the anchor shares; with error_scale 0 nothing
  # else is random.
  cases <- list(
    list(p = c(0.5, 0.5, 0, 0, 0), nsim = 3L, counts = c(2, 1, 0, 0, 0)),
    list(p = c(0.2, 0.3, 0.5, 0, 0), nsim = 10L, counts = c(2, 3, 5, 0, 0)),
    # Equal shares: the leftover goes to the lowest anchors.
    list(p = c(1, 1, 1, 0, 0) / 3, nsim = 5L, counts = c(2, 2, 1, 0, 0)),
    list(p = rep(0.2, 5), nsim = 8L, counts = c(2, 2, 2, 1, 1)),
    list(p = c(0, 0, 0, 1, 0), nsim = 4L, counts = c(0, 0, 0, 4, 0))
  )
  for (case in cases) {
    args <- k5_args(gate_coef = gate_from_intercepts(log(case$p)),
                    nsim = case$nsim, resample_mode = 2L)
    res <- predict_native(args)
    info <- paste("shares", toString(round(case$p, 3)), "nsim", case$nsim)
    expect_identical(res$selected_anchor_frequency[1, ],
                     vapply(case$counts, repeated_share, 0, nsim = case$nsim),
                     info = info)
    expect_identical(tabulate(res$selected_anchor[, 1], 5), as.integer(case$counts),
                     info = info)
  }
})

test_that("one anchor holding all weight takes every path once", {
  # Four identical paths at the first step: the systematic pass within the
  # anchor visits paths 1..4 once each with a single draw, then the shuffle
  # draws three more.
  args <- k5_args(history = c(0, 0, 0), nsim = 4L, resample_mode = 2L,
                  gate_coef = gate_from_intercepts(c(-Inf, -Inf, 0, -Inf, -Inf)),
                  error_scale = 1, residual_bw = 1)
  set.seed(5)
  res <- predict_native(args)
  after_call <- .Random.seed
  expect_identical(after_call,
                   replayed_rng_state(5, c(rep(c("u", "n"), 20), rep("u", 4))))
  expect_setequal(res$simulations[, 1], res$component_samples[[1]][, 3])
  expect_true(all(res$selected_anchor == 3L))
})

test_that("independent paths each keep their own lineage", {
  # Path i's value at every step is its own cell's: jitter makes every cell
  # of a step distinct, so no other path's cell could give it.
  gate <- rbind(c(0.2, 0, -0.3, 0.1, 0), diag(c(1, -0.5, 0.8, 0.3, -1)))
  args <- predict_args(anchor_probs = numeric(0), nsim = 8L, horizon = 5L,
                       gate_coef = gate, residual_bw = 0.5, resample_mode = 3L,
                       return_components = TRUE)
  set.seed(3)
  res <- predict_native(args)
  for (s in seq_len(args$horizon)) {
    own <- res$component_samples[[s]][cbind(1:8, res$selected_anchor[, s])]
    expect_identical(res$simulations[, s], own, info = paste("step", s))
  }

  # A realistic fit: 1,000 paths stay (almost) all distinct at every step.
  fit <- quorvane(window(USAccDeaths, end = c(1977, 12)))
  paths <- simulate(fit, nsim = 1000, seed = 1, h = 12, resample_mode = 3)
  distinct <- apply(paths, 1, function(step) length(unique(step)))
  expect_true(all(distinct >= 990), label = toString(distinct))
})
