# Collections for the tests of forecast_many(), and plans put back after use.

small_collection <- function() {
  list(nile = as.numeric(Nile)[1:40], huron = as.numeric(LakeHuron)[1:40],
       lynx = log(as.numeric(lynx))[1:40], level = 100 + sin(1:40) * 3)
}

many <- function(collection = small_collection(), pooled = TRUE, ...) {
  forecast_many(collection, h = 3, nsim = 40, pooled = pooled, seed = 11,
                window = 6, ...)
}

# Runs code under a plan and always puts the caller's plan back.
with_plan <- function(strategy, code, ...) {
  old <- future::plan(strategy, ...)
  on.exit(future::plan(old), add = TRUE)
  code
}

drop_model <- function(fc) {
  attr(fc, "model") <- NULL
  fc
}

# Evaluates code and returns the progress steps it reported.
progress_steps <- function(code) {
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  steps <- 0
  withCallingHandlers(code, progression = function(p) {
    if (identical(p$type, "update")) steps <<- steps + 1
  })
  steps
}
