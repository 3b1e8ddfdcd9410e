# Every result of a stored table of seeded cases, and the random-number state
# after the call, must be reproduced bit for bit. The cases cover the three
# resampling schemes, component output on and off, tied and non-finite
# training states, more than 16 neighbours, absolute and relative states, and
# residual draws on and off. tools/make-exactness-fixture.R wrote the file.

exactness_fixture <- readRDS(test_path("fixtures", "exactness.rds"))

replay <- function(case, call_native) {
  set.seed(case$seed)
  result <- call_native(case$args)
  list(result = result, rng_after = .Random.seed)
}

test_that("forecasts match the stored results and random state exactly", {
  for (name in names(exactness_fixture$forecast)) {
    case <- exactness_fixture$forecast[[name]]
    got <- replay(case, predict_native)
    expect_identical(got$result, case$result, label = name)
    expect_identical(got$rng_after, case$rng_after, label = name)
  }
})

test_that("component densities match the stored results exactly", {
  for (name in names(exactness_fixture$density)) {
    case <- exactness_fixture$density[[name]]
    got <- replay(case, density_native)
    expect_identical(got$result, case$result, label = name)
    expect_identical(got$rng_after, case$rng_after, label = name)
  }
})
