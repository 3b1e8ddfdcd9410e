# Sample paths under the default resampling: every path continues its own
# lineage, so the paths are independent draws.

distinct_per_step <- function(paths) {
  apply(paths, 2L, function(v) length(unique(v)))
}

test_that("paths are independent draws whose sums are stable across seeds", {
  y <- window(USAccDeaths, end = c(1977, 12))
  fit <- quorvane(y)
  expect_identical(fit$resample_mode, 3L)
  # Resampled paths share ancestors, whose values repeat: under
  # anchor-stratified resampling about 270 of 1,000 values of the first
  # step are distinct.
  set.seed(1)
  fc <- predict(fit, h = 12, nsim = 1000)
  expect_gte(min(distinct_per_step(fc$paths)), 990)

  # The 5% and 95% quantiles of the paths' 24-step sums, over 10 seeds: for
  # independent draws their spread across seeds is about 0.05 of the
  # 5%-95% width on this series (as resampling the pooled sums gives);
  # paths coalesced by resampling give 0.12 to 0.16.
  sums <- vapply(1:10, function(seed) {
    paths <- simulate(fit, nsim = 1000, seed = seed, h = 24)
    if (seed == 1) {
      expect_gte(min(distinct_per_step(t(paths)[, 1:12])), 990)
      # Later, a few paths that run away are held at the plausible bounds
      # (or at 0), where they repeat; no two others share a value.
      bounds <- c(0, max(y) + 10 * diff(range(y)))
      for (s in seq_len(nrow(paths))) {
        free <- paths[s, paths[s, ] > bounds[1] & paths[s, ] < bounds[2]]
        expect_gte(length(free), 980)
        expect_false(anyDuplicated(free) > 0)
      }
    }
    quantile(colSums(paths), c(0.05, 0.95), names = FALSE)
  }, numeric(2))
  width <- mean(sums[2, ] - sums[1, ])
  spread <- sqrt((stats::var(sums[1, ]) + stats::var(sums[2, ])) / 2)
  expect_lt(spread / width, 0.08)
})
