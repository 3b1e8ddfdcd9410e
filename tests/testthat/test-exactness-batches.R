# Forecasts of several hundred paths, whose steps go to the workers in two or
# more batches, must reproduce the stored results and random-number state bit
# for bit on one thread and on two. The cases cover the scan and the index
# (with seeded searches), the three resampling schemes, component output, and
# batches cut by the thread count and by the size of the selection weights.
# tools/make-exactness-batches-fixture.R wrote the file.

batches_fixture <- readRDS(test_path("fixtures", "exactness-batches.rds"))

replay_on_threads <- function(case, threads) {
  old <- options(c(case$options, list(quorvane.threads = threads,
                                      quorvane.keep_trees = FALSE)))
  on.exit(options(old))
  set.seed(case$seed)
  result <- predict_native(case$args)
  list(result = result, rng_after = .Random.seed)
}

test_that("forecasts over several batches match the stored results exactly", {
  for (name in names(batches_fixture)) {
    case <- batches_fixture[[name]]
    for (threads in 1:2) {
      got <- replay_on_threads(case, threads)
      label <- sprintf("%s, %d thread(s)", name, threads)
      expect_identical(got$result, case$result, label = label)
      expect_identical(got$rng_after, case$rng_after, label = label)
    }
  }
})
