# The result list: names, types, shapes and attributes, the step mixtures and
# their summaries, and reproducibility under the seed.

result_names <- c(
  "simulations", "selected_anchor", "selected_anchor_frequency",
  "class_probabilities", "raw_class_probabilities", "adaptive_rho_mean",
  "mixture_values", "mixture_weights", "mixture_cdf", "summary_matrix",
  "component_samples", "component_probabilities", "component_locations"
)

expect_plain_matrix <- function(x, type, rows, cols, info) {
  expect_type(x, type)
  expect_identical(attributes(x), list(dim = c(as.integer(rows), as.integer(cols))),
                   info = info)
}

test_that("the list has 13 named elements of fixed type and shape", {
  cases <- list(
    list(nsim = 4L, horizon = 3L, anchor_probs = 0.5, summary_probs = c(0.1, 0.9),
         components = FALSE),
    list(nsim = 4L, horizon = 1L, anchor_probs = 0.5, summary_probs = 0.5,
         components = TRUE),
    list(nsim = 1L, horizon = 3L, anchor_probs = c(0.25, 0.75),
         summary_probs = c(0.1, 0.5, 0.9), components = TRUE),
    list(nsim = 3L, horizon = 2L, anchor_probs = 0.5, summary_probs = numeric(0),
         components = FALSE),
    list(nsim = 2L, horizon = 2L, anchor_probs = numeric(0),
         summary_probs = 0.5, components = TRUE)
  )
  for (case in cases) {
    k <- length(case$anchor_probs) + 5
    n <- case$nsim * k
    h <- case$horizon
    args <- predict_args(anchor_probs = case$anchor_probs, nsim = case$nsim,
                         horizon = h, summary_probs = case$summary_probs,
                         return_components = case$components)
    res <- predict_native(args)
    info <- sprintf("nsim %d horizon %d K %d Q %d components %s", case$nsim, h,
                    k, length(case$summary_probs), case$components)

    expect_identical(attributes(res), list(names = result_names), info = info)
    expect_plain_matrix(res$simulations, "double", case$nsim, h, info)
    expect_plain_matrix(res$selected_anchor, "integer", case$nsim, h, info)
    expect_true(all(res$selected_anchor %in% seq_len(k)), info = info)
    for (name in c("selected_anchor_frequency", "class_probabilities",
                   "raw_class_probabilities"))
      expect_plain_matrix(res[[name]], "double", h, k, paste(info, name))
    expect_plain_matrix(res$summary_matrix, "double", h,
                        3 + length(case$summary_probs), info)
    expect_type(res$adaptive_rho_mean, "double")
    expect_null(attributes(res$adaptive_rho_mean))
    expect_length(res$adaptive_rho_mean, h)
    for (name in c("mixture_values", "mixture_weights", "mixture_cdf")) {
      expect_null(attributes(res[[name]]), info = paste(info, name))
      expect_length(res[[name]], h)
      for (v in res[[name]]) {
        expect_type(v, "double")
        expect_null(attributes(v))
        expect_length(v, n)
      }
    }
    for (name in result_names[11:13]) {
      if (!case$components) {
        expect_null(res[[name]], info = paste(info, name))
        next
      }
      expect_null(attributes(res[[name]]), info = paste(info, name))
      expect_length(res[[name]], h)
      for (m in res[[name]])
        expect_plain_matrix(m, "double", case$nsim, k, paste(info, name))
    }
  }
})

test_that("the step mixture is the sorted cells with their weights", {
  args <- predict_args(nsim = 5L, horizon = 3L, residual_bw = 0.3,
                       return_components = TRUE)
  set.seed(2)
  res <- predict_native(args)
  for (s in 1:3) {
    samples <- as.vector(t(res$component_samples[[s]]))
    weights <- as.vector(t(res$component_probabilities[[s]])) / 5
    weights <- weights / sequential_sum(weights)
    ord <- order(samples)
    values <- res$mixture_values[[s]]
    cdf <- res$mixture_cdf[[s]]
    expect_identical(values, samples[ord])
    expect_identical(res$mixture_weights[[s]], weights[ord])
    expect_identical(cdf[length(cdf)], 1)
    expect_identical(head(cdf, -1), head(sequential_cumsum(weights[ord]), -1))
    # Mean, median, standard deviation (no small-sample correction), then the
    # quantiles at 0.1 and 0.9: the first value whose cumulative weight
    # reaches p.
    mean <- sequential_sum(values * res$mixture_weights[[s]])
    sd <- sqrt(sequential_sum(res$mixture_weights[[s]] * (values - mean)^2))
    first_reaching <- function(p) values[which(cdf >= p)[1]]
    expect_equal(res$summary_matrix[s, ],
                 c(mean, first_reaching(0.5), sd, first_reaching(0.1),
                   first_reaching(0.9)),
                 tolerance = 1e-14)
  }
})

test_that("summary quantiles clamp at the ends and stop at an exact cumulative weight", {
  args <- predict_args(nsim = 3L, horizon = 2L, residual_bw = 0.3)
  set.seed(4)
  first <- predict_native(args)
  cdf <- first$mixture_cdf[[2]]
  values <- first$mixture_values[[2]]
  probs <- c(0, -1, 1, 2, NaN, cdf[4], cdf[11], cdf[4] + 1e-12)
  set.seed(4)
  res <- predict_native(utils::modifyList(args, list(summary_probs = probs)))
  # summary_probs draw nothing, so the mixture is the same.
  expect_identical(res$mixture_values, first$mixture_values)
  n <- length(values)
  expect_identical(res$summary_matrix[2, -(1:3)],
                   values[c(1, 1, n, n, n, 4, 11, 5)])
})

test_that("without residuals the first mixture repeats each anchor nsim times", {
  res <- predict_native(predict_args(nsim = 3L, error_scale = 0,
                                     return_components = TRUE))
  anchors <- res$component_locations[[1]][1, ]
  expect_identical(res$mixture_values[[1]], sort(rep(anchors, 3)))
})

test_that("the seed decides the forecast, also through forecast_paths()", {
  args <- predict_args(nsim = 6L, horizon = 4L, return_components = TRUE,
                       resample_mode = 2L)
  set.seed(99)
  a <- predict_native(args)
  set.seed(99)
  b <- predict_native(args)
  expect_identical(a, b)
  set.seed(100)
  c <- predict_native(args)
  expect_false(identical(a$simulations, c$simulations))

  set.seed(99)
  d <- do.call(forecast_paths, args)
  expect_identical(d, a)
})
