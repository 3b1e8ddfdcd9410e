# Checkpoints of forecast_many(): a stopped run resumes to the result of an
# uninterrupted one, and a checkpoint of another run is refused.

skip_if_not_installed("future")

# Five series, one of which fails, forecast one per chunk.
checkpointed <- function(checkpoint = NULL, ...) {
  collection <- append(small_collection(), list(short = c(5, 6, 7)),
                       after = 2L)
  suppressWarnings(forecast_many(collection, h = 3, nsim = 40, seed = 11,
                                 window = 6, chunk_size = 1,
                                 checkpoint = checkpoint, ...))
}

test_that("a run stopped after some chunks resumes to the uninterrupted result", {
  reference <- checkpointed()
  expect_identical(attr(reference, "failures")$series, "short")
  dir <- tempfile("checkpoint-")

  # The calling process stops while writing its third chunk (the failed
  # series 'short').
  writes <- 0L
  stop_third <- function() {
    writes <<- writes + 1L
    if (writes == 3L) stop("stopped by the test")
  }
  suppressMessages(trace("write_record", tracer = bquote(.(stop_third)()),
                         print = FALSE, where = asNamespace("quorvane")))
  stopped <- tryCatch(checkpointed(dir), error = conditionMessage)
  suppressMessages(untrace("write_record", where = asNamespace("quorvane")))
  expect_identical(stopped, "stopped by the test")
  # Only whole files: no partial one is left behind.
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  c("run.rds", "model.rds", "chunk-1.rds", "chunk-2.rds"))

  # What was finished can be read back without the collection.
  partial <- read_checkpoint(dir)
  expect_identical(nrow(partial), 6L)
  expect_identical(partial[1:6, ], reference[1:6, ],
                   ignore_attr = c("failures", "model"))
  expect_identical(nrow(attr(partial, "failures")), 0L)

  # The resumed run forecasts the other three series only, and a finished
  # checkpoint gives its result again without forecasting.
  if (requireNamespace("progressr", quietly = TRUE)) {
    expect_identical(progress_steps(resumed <- checkpointed(dir)), 3)
    expect_identical(progress_steps(again <- checkpointed(dir)), 0)
  } else {
    resumed <- checkpointed(dir)
    again <- checkpointed(dir)
  }
  expect_identical(resumed, reference)
  expect_identical(again, reference)
  expect_identical(read_checkpoint(dir), drop_model(reference))
})

test_that("a checkpoint of another run is refused, naming what differs", {
  dir <- tempfile("checkpoint-")
  base <- list(series = small_collection(), h = 2, nsim = 20, seed = 4,
               window = 6, pooled = FALSE, checkpoint = dir)
  run <- function(...) do.call(forecast_many, utils::modifyList(base, list(...)))
  reference <- run()
  changed <- small_collection()
  changed$nile[40] <- 0
  cases <- list(
    list(list(series = changed), "series"),
    list(list(nsim = 30), "nsim"),
    list(list(h = 3, seed = 5), "h, seed"),
    list(list(level = 90), "level"),
    list(list(keep = TRUE), "keep"),
    list(list(window = 5), "model arguments"),
    list(list(pooled = TRUE), "model arguments")
  )
  for (case in cases) {
    expect_error(do.call(run, case[[1L]]),
                 paste0("holds a run with other ", case[[2L]], "; give ",
                        "another directory, or delete this one"),
                 fixed = TRUE)
  }
  # Neither the chunks nor the type of a whole number make another run.
  expect_identical(run(window = 6L, chunk_size = 1), reference)

  other <- tempfile("checkpoint-")
  dir.create(other)
  writeLines("notes", file.path(other, "notes.txt"))
  expect_error(run(checkpoint = other), "new or empty directory")
  expect_error(run(seed = NULL), "checkpoint needs a seed")
  expect_error(run(checkpoint = c("a", "b")), "checkpoint must be the path")
  expect_error(read_checkpoint(tempfile()), "holds no run")
})
