# Records seeded forecasts of several hundred paths, so that each step's
# paths go to the workers in two or more batches and the main thread draws one
# batch while the workers search the next, in
# tests/testthat/fixtures/exactness-batches.rds: the full result of the
# installed package and the random-number state after each call. A batch holds
# at most 256 paths per thread, and fewer when the paths' running selection
# weights (k_neighbors * (length(anchor_probs) + 5) per path) would pass
# 2^19 entries, so 600 paths make three batches on one thread and two on two,
# and 200 neighbours make two batches of 436 and 64 paths on any number of
# threads. Regenerate only after a deliberate change of results.
#
#   Rscript tools/make-exactness-batches-fixture.R [library]
#
# The inputs and the options each case needs are stored with the results.

args <- commandArgs(trailingOnly = TRUE)
library(quorvane, lib.loc = if (length(args)) args[[1]] else NULL)

# Training data of N cases over K anchors, rounded so that the file stays
# small; three decimals leave no two states at one distance in practice.
training_set <- function(n_cases, k) {
  probs <- matrix(rexp(n_cases * k), n_cases, k)
  list(
    train_states = round(matrix(rnorm(n_cases * k), n_cases, k), 3),
    train_residuals = round(matrix(rnorm(n_cases * k, sd = 0.7), n_cases, k),
                            3),
    train_class_probs = round(probs / rowSums(probs), 4)
  )
}

batches_case <- function(seed, n_cases, nsim, options, ...) {
  set.seed(seed)
  anchor_probs <- 0.5
  k <- length(anchor_probs) + 5
  history <- round(12 + cumsum(rnorm(10, sd = 0.5)), 3)
  args <- c(
    list(history = history, horizon = 3L, nsim = nsim,
         anchor_probs = anchor_probs),
    training_set(n_cases, k),
    list(
      gate_coef = round(matrix(rnorm((k + 1) * k, sd = 0.3), k + 1, k), 3),
      state_center = rep(0, k), state_scale = rep(1, k),
      relative_state = TRUE, k_neighbors = 10L, state_bw = 1,
      residual_bw = 0.1, error_scale = 1, class_smoothing = 0.1,
      resample_mode = 0L, rho_min = 0.1, rho_max = 0.9, rho_decay = 1,
      return_components = FALSE, summary_probs = c(0.05, 0.5, 0.95)
    )
  )
  list(args = utils::modifyList(args, list(...)), options = options)
}

scan_only <- list(quorvane.index_min_rows = Inf)
cases <- list(
  # Searches by the scan.
  systematic_600_scan = batches_case(31, 150, 600L, scan_only),
  # Searches through the index, each path's search seeded with its parent's
  # neighbours of the step before.
  stratified_600_index_components = batches_case(
    32, 700, 600L, list(quorvane.index_min_rows = 256),
    resample_mode = 2L, k_neighbors = 20L, return_components = TRUE),
  # Batches cut by the size of the running selection weights.
  multinomial_500_k200 = batches_case(
    33, 300, 500L, scan_only, resample_mode = 1L, k_neighbors = 200L)
)

native_args <- c(
  "history", "horizon", "nsim", "anchor_probs", "train_states",
  "train_residuals", "train_class_probs", "gate_coef", "state_center",
  "state_scale", "relative_state", "k_neighbors", "state_bw", "residual_bw",
  "error_scale", "class_smoothing", "resample_mode", "rho_min", "rho_max",
  "rho_decay", "return_components", "summary_probs"
)

run_case <- function(case, seed, threads) {
  old <- options(c(case$options, list(quorvane.threads = threads,
                                      quorvane.keep_trees = FALSE)))
  on.exit(options(old))
  set.seed(seed)
  result <- do.call(quorvane:::quorvane_predict_cpp,
                    unname(case$args[native_args]))
  list(result = result, rng_after = .Random.seed)
}

# How the searches of a case were answered, to show that the index case uses
# the index.
search_counts <- function(case) {
  old <- options(c(case$options, list(quorvane.search_counts = TRUE,
                                      quorvane.keep_trees = FALSE)))
  on.exit(options(old))
  attr(do.call(quorvane:::quorvane_predict_cpp,
               unname(case$args[native_args])), "search_counts")
}

fixture <- Map(function(case, seed) {
  one <- run_case(case, seed, 1L)
  two <- run_case(case, seed, 2L)
  stopifnot(identical(one, two))
  c(case, list(seed = seed), one)
}, cases, 300 + seq_along(cases))

for (name in names(cases)) {
  counts <- search_counts(cases[[name]])
  cat(name, ":", paste(names(counts), counts, sep = " = ", collapse = ", "),
      "\n")
}

out <- file.path("tests", "testthat", "fixtures", "exactness-batches.rds")
dir.create(dirname(out), showWarnings = FALSE, recursive = TRUE)
saveRDS(fixture, out, compress = "xz")
cat(sprintf("wrote %s (%d bytes)\n", out, file.size(out)))
