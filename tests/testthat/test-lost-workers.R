# A worker of forecast_many() that dies costs at most its chunk: the chunk
# is sent again, or its series are named in the failures, and a
# checkpointed call run again completes them.

skip_if_not_installed("future")

# A window argument that kills the worker evaluating it, the first time any
# worker does (dir.create() of `claim` succeeds for one process only), and
# is 6 after. One model per series fits on the workers, where the argument
# is evaluated.
deadly_window <- function(claim) {
  bquote({
    if (dir.create(.(claim), showWarnings = FALSE)) {
      tools::pskill(Sys.getpid())
      Sys.sleep(10)
    }
    6
  })
}

lost <- function(window, ...) {
  forecast_many(small_collection(), h = 3, nsim = 40, seed = 11,
                pooled = FALSE, chunk_size = 1, window = window, ...)
}

test_that("a chunk whose worker dies is sent again and gives the sequential result", {
  reference <- lost(6)
  claim <- tempfile("killed-")
  fc <- with_plan(future::multisession, workers = 2,
                  lost(deadly_window(claim)))
  expect_true(dir.exists(claim))
  expect_identical(fc, reference)
})

test_that("without retries the lost chunk's series fail, and a checkpointed rerun completes them", {
  reference <- lost(6)
  window <- deadly_window(tempfile("killed-"))
  dir <- tempfile("checkpoint-")
  expect_warning(
    fc <- with_plan(future::multisession, workers = 2,
                    lost(window, retries = 0, checkpoint = dir)),
    "1 of 4 series could not be forecast")
  failures <- attr(fc, "failures")
  expect_match(failures$error,
               "^The worker of this series' chunk was lost \\(1 attempt\\): ")
  expect_identical(fc, reference[reference$series != failures$series, ],
                   ignore_attr = c("row.names", "failures"))
  expect_setequal(unique(read_checkpoint(dir)$series), unique(fc$series))

  # The rerun, here on the calling process, forecasts only the lost series.
  skip_if_not_installed("progressr")
  steps <- progress_steps(rerun <- with_plan(
    future::sequential, lost(window, retries = 0, checkpoint = dir)))
  expect_identical(steps, 1)
  expect_identical(rerun, reference)
})
