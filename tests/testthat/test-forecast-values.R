# A whole forecast followed by hand: two paths, two steps, a window of three
# values, three training cases. The uniforms come from replaying R's
# generator from the same seed; everything else is plain arithmetic in the
# order the forecaster documents.

tiny_case <- function() {
  predict_args(
    history = c(0, 1, 5), nsim = 2L, horizon = 2L, anchor_probs = numeric(0),
    relative_state = FALSE, state_center = rep(2, 5), state_scale = rep(1, 5),
    gate_coef = gate_from_intercepts(log(c(0.1, 0.2, 0.3, 0.25, 0.15))),
    # Case A sits on the history's state, B at mean squared distance 0.2,
    # C far away at 7.8.
    train_states = rbind(c(0, -1, -2, 3, 5), c(0, -1, -2, 3, 4), c(0, 0, 0, 0, 0)),
    train_residuals = rbind(rep(0.5, 5), rep(-1, 5), rep(2, 5)),
    train_class_probs = rbind(c(1, 1, 0, 0, 0), rep(0.5, 5), rep(0.2, 5)),
    k_neighbors = 2L, state_bw = 1, residual_bw = 0, error_scale = 0.5,
    class_smoothing = 0.2, resample_mode = 0L, rho_min = 0.2, rho_max = 0.8,
    rho_decay = 1, return_components = TRUE, summary_probs = 0.25
  )
}

# Anchors and scale of a window of three distinct values: mean, median,
# min, max, least-squares line at t = 4; scale 1.4826 * median |x - median|.
window_state <- function(x) {
  mean <- (((0 + x[1]) + x[2]) + x[3]) / 3
  s <- sort(x)
  slope <- (((0 + (x[1] - mean) * -1) + (x[2] - mean) * 0) + (x[3] - mean) * 1) / 2
  anchors <- c(mean, s[2], s[1], s[3], (4 - 2) * slope + mean)
  mad <- sort(abs(x - s[2]))[2] * 1.4826
  stopifnot(mad >= 1e-8)
  list(anchors = anchors, scale = mad)
}

softmax <- function(z) {
  e <- exp(z - max(z))
  e / sequential_sum(e)
}

# The two nearest training cases of state z and their kernel weights.
neighbours <- function(z, train) {
  d <- apply(train, 1, function(row) sequential_sum((z - row)^2) / 5)
  rows <- order(d)[1:2]
  list(rows = rows, weights = exp((d[rows] * -0.5) / 1))
}

# One residual for anchor a: the first neighbour whose running selection
# weight reaches u * S.
draw_residual <- function(a, nb, train_residuals, train_class_probs, u) {
  v <- ((1 - 0.2) * train_class_probs[nb$rows, a] + 0.2 / 5) * nb$weights
  pick <- if (v[1] >= u * (v[1] + v[2])) 1 else 2
  train_residuals[nb$rows[pick], a]
}

# Systematic choice of nsim cells from the cell weights.
systematic <- function(weights, u0, nsim) {
  weights <- weights / sequential_sum(weights)
  cdf <- sequential_cumsum(weights)
  cdf[length(cdf)] <- 1
  vapply(0:(nsim - 1), function(i) which(cdf >= i / nsim + u0)[1], 0)
}

# Multinomial choice: for each uniform the first cell whose cumulative weight
# reaches it.
multinomial <- function(weights, u) {
  weights <- weights / sequential_sum(weights)
  cdf <- sequential_cumsum(weights)
  cdf[length(cdf)] <- 1
  vapply(u, function(x) which(cdf >= x)[1], 0)
}

test_that("a two-step forecast matches the arithmetic done by hand", {
  args <- tiny_case()
  set.seed(5)
  res <- predict_native(args)
  after_call <- .Random.seed

  set.seed(5)
  gate <- softmax(log(c(0.1, 0.2, 0.3, 0.25, 0.15)))  # the same at every step
  k <- 5
  nsim <- 2

  # Step 1. history (0, 1, 5): mean 2, median 1, min 0, max 5, slope
  # (-2 * -1 + 3 * 1) / 2 = 2.5 so the trend is 2 + 2 * 2.5 = 7;
  # |x - 1| = (1, 0, 4) gives scale 1.4826. State (0, -1, -2, 3, 5) is case A
  # (weight 1); case B is at 0.2 (weight exp(-0.1)). Both paths share all of
  # it.
  st <- window_state(c(0, 1, 5))
  expect_identical(st$anchors, c(2, 1, 0, 5, 7))
  expect_identical(st$scale, 1.4826)
  z0 <- st$anchors - 2
  nb <- neighbours(z0, args$train_states)
  expect_identical(nb$rows, c(1L, 2L))
  u <- runif(nsim * k)
  values1 <- numeric(nsim * k)
  for (p in 1:nsim) for (a in 1:k) {
    cell <- (p - 1) * k + a
    r <- draw_residual(a, nb, args$train_residuals, args$train_class_probs, u[cell])
    values1[cell] <- (st$scale * 0.5) * r + st$anchors[a]
  }
  chosen1 <- systematic(rep(gate / nsim, nsim), runif(1, 0, 1 / nsim), nsim)

  # Step 2. Each new path's window is its parent's shifted by one with the
  # chosen value appended; the parent's state was z0 for both.
  values2 <- numeric(nsim * k)
  probs2 <- numeric(nsim * k)
  rho <- numeric(nsim)
  u <- runif(nsim * k)
  for (p in 1:nsim) {
    st2 <- window_state(c(1, 5, values1[chosen1[p]]))
    z <- st2$anchors - 2
    d2 <- sequential_sum((z - z0)^2) / k
    rho[p] <- max(min((0.8 - 0.2) * exp(-sqrt(d2) / 1) + 0.2, 0.8), 0.2)
    blended <- gate * rho[p] + gate * (1 - rho[p])
    blended <- blended / sequential_sum(blended)
    probs2[(p - 1) * k + 1:k] <- blended
    nb2 <- neighbours(z, args$train_states)
    for (a in 1:k) {
      cell <- (p - 1) * k + a
      r <- draw_residual(a, nb2, args$train_residuals, args$train_class_probs,
                         u[cell])
      values2[cell] <- (st2$scale * 0.5) * r + st2$anchors[a]
    }
  }
  chosen2 <- systematic(probs2 / nsim, runif(1, 0, 1 / nsim), nsim)

  # Trace back: final path l took cell chosen2[l] of the parent path
  # (chosen2[l] - 1) %/% K, which had taken cell chosen1[parent].
  parent <- (chosen2 - 1) %/% k + 1
  # Seed 5 gives two lineages that differ at both steps.
  expect_true(chosen1[parent[1]] != chosen1[parent[2]] && chosen2[1] != chosen2[2])
  expect_identical(res$simulations,
                   cbind(values1[chosen1[parent]], values2[chosen2]))
  expect_identical(res$selected_anchor,
                   cbind(as.integer((chosen1[parent] - 1) %% k + 1),
                         as.integer((chosen2 - 1) %% k + 1)))
  expect_identical(res$adaptive_rho_mean, c(0, (0 + rho[1] + rho[2]) / 2))
  expect_identical(res$component_samples[[1]], matrix(values1, 2, 5, byrow = TRUE))
  expect_identical(res$component_samples[[2]], matrix(values2, 2, 5, byrow = TRUE))
  expect_identical(res$component_probabilities[[2]],
                   matrix(probs2, 2, 5, byrow = TRUE))
  # The step-2 summary: weighted mean and the 0.25 quantile of the sorted
  # cells.
  w <- probs2 / nsim
  w <- w / sequential_sum(w)
  ord <- order(values2)
  cdf <- sequential_cumsum(w[ord])
  expect_equal(res$summary_matrix[2, c(1, 4)],
               c(sequential_sum(values2[ord] * w[ord]),
                 values2[ord][which(cdf >= 0.25)[1]]),
               tolerance = 1e-15)
  # The replay used exactly the call's draws.
  expect_identical(.Random.seed, after_call)
})

# The same model stepped by hand for any horizon: every path carries its
# window, its last standardised state and its last class probabilities, and
# the new paths copy them from the parent they continue.
forecast_by_hand <- function(args, seed) {
  k <- 5
  nsim <- args$nsim
  coef <- args$gate_coef
  gate_of <- function(z) {
    scores <- vapply(1:k, function(i)
      Reduce(function(acc, j) acc + coef[j + 1, i] * z[j], 1:k, coef[1, i]), 0)
    softmax(scores)
  }
  windows <- rep(list(args$history), nsim)
  prev_z <- prev_probs <- rep(list(rep(0, k)), nsim)
  out <- list(values = list(), probs = list(), raw = list(), rho = numeric(0),
              parent = list(), cell = list())
  set.seed(seed)
  for (s in seq_len(args$horizon)) {
    values <- probs <- numeric(nsim * k)
    raw <- rep(0, k)
    rho_sum <- 0
    states <- vector("list", nsim)
    u <- runif(nsim * k)
    for (p in 1:nsim) {
      st <- window_state(windows[[p]])
      z <- (st$anchors - args$state_center) / args$state_scale
      gate <- gate_of(z)
      blended <- gate
      if (s > 1) {
        d2 <- sequential_sum((z - prev_z[[p]])^2) / k
        rho <- (args$rho_max - args$rho_min) * exp(-sqrt(d2) / args$rho_decay) +
          args$rho_min
        rho <- max(min(rho, args$rho_max), args$rho_min)
        blended <- prev_probs[[p]] * rho + gate * (1 - rho)
        blended <- blended / sequential_sum(blended)
        rho_sum <- rho_sum + rho
      }
      raw <- raw + gate / nsim
      states[[p]] <- z
      nb <- neighbours(z, args$train_states)
      for (a in 1:k) {
        cell <- (p - 1) * k + a
        r <- draw_residual(a, nb, args$train_residuals, args$train_class_probs,
                           u[cell])
        values[cell] <- (st$scale * args$error_scale) * r + st$anchors[a]
        probs[cell] <- blended[a]
      }
    }
    chosen <- if (args$resample_mode == 0) {
      systematic(probs / nsim, runif(1, 0, 1 / nsim), nsim)
    } else {
      multinomial(probs / nsim, runif(nsim))
    }
    parent <- (chosen - 1) %/% k + 1
    windows <- lapply(1:nsim, function(i)
      c(windows[[parent[i]]][-1], values[chosen[i]]))
    prev_z <- states[parent]
    prev_probs <- lapply(parent, function(q) probs[(q - 1) * k + 1:k])
    out$values[[s]] <- values
    out$probs[[s]] <- probs
    out$raw[[s]] <- raw
    out$rho[s] <- rho_sum / nsim
    out$parent[[s]] <- parent
    out$cell[[s]] <- chosen
  }
  out
}

test_that("later steps carry each parent's window, state and class probabilities", {
  # A gate that reads the state makes the class probabilities differ between
  # paths and steps, so the persistence blend and the resampling weights
  # depend on what each new path inherited. Systematic resampling would keep
  # every path on its own parent here (each path holds 1/3 of the weight), so
  # multinomial resampling mixes the parents.
  args <- utils::modifyList(tiny_case(), list(
    nsim = 3L, horizon = 3L, resample_mode = 1L,
    gate_coef = rbind(log(c(0.1, 0.2, 0.3, 0.25, 0.15)),
                      diag(c(0.3, -0.2, 0.1, 0.2, -0.1)))
  ))
  set.seed(8)
  res <- predict_native(args)
  after_call <- .Random.seed
  hand <- forecast_by_hand(args, 8)
  expect_identical(.Random.seed, after_call)

  for (s in 1:3) {
    expect_identical(res$component_samples[[s]],
                     matrix(hand$values[[s]], 3, 5, byrow = TRUE), info = s)
    expect_identical(res$component_probabilities[[s]],
                     matrix(hand$probs[[s]], 3, 5, byrow = TRUE), info = s)
    expect_identical(res$raw_class_probabilities[s, ], hand$raw[[s]], info = s)
  }
  expect_identical(res$adaptive_rho_mean, hand$rho)
  # Trace back through the recorded parents.
  lineage <- matrix(0, 3, 3)
  anchor <- matrix(0L, 3, 3)
  for (l in 1:3) {
    i <- l
    for (s in 3:1) {
      cell <- hand$cell[[s]][i]
      lineage[l, s] <- hand$values[[s]][cell]
      anchor[l, s] <- as.integer((cell - 1) %% 5 + 1)
      i <- hand$parent[[s]][i]
    }
  }
  expect_identical(res$simulations, lineage)
  expect_identical(res$selected_anchor, anchor)
  # The seed gives parents that are not simply 1, 2, 3 at every step.
  expect_false(all(vapply(hand$parent, function(p) all(p == 1:3), TRUE)))
})
