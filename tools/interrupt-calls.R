# Long forecast and density calls stopped part-way, and calls whose R
# allocation is refused. Each must end in an R condition soon after the stop,
# leave the session usable and leave the next call's result unchanged.
#   - a time limit (R looks at it only at the routines' interrupt checks);
#   - SIGINT sent to a child R process, as Ctrl-C would;
#   - a vector heap limit below what the call needs.
# tools/sanitize.sh runs this with leak detection on, so that anything these
# exits leave behind is reported. Uses the installed package (R_LIBS).
# Exits non-zero on the first broken expectation.
library(quorvane)

fail <- function(...) {
  cat("interrupts: FAILED:", ..., "\n")
  quit(status = 1)
}

# Stops within this many seconds of the request count as prompt; the checks
# come every step and every 256 paths or rows, far more often than that.
prompt_seconds <- 2

k <- 6
long_forecast_args <- function() {
  set.seed(1)
  n_cases <- 2000
  list(
    history = c(10, 12, 11, 13, 12, 14), horizon = 200L, nsim = 20000L,
    anchor_probs = 0.5,
    train_states = matrix(rnorm(n_cases * k), n_cases, k),
    train_residuals = matrix(rnorm(n_cases * k), n_cases, k),
    train_class_probs = matrix(1 / k, n_cases, k),
    gate_coef = matrix(0, k + 1, k), state_center = rep(0, k),
    state_scale = rep(1, k), k_neighbors = 20L, return_components = TRUE
  )
}
# Twelve Gaussian dimensions, so that the neighbour index prunes little and the
# call runs for many seconds even on worker threads.
long_density_args <- function() {
  set.seed(2)
  n_cases <- 60000
  d <- 12
  list(
    train_states = matrix(rnorm(n_cases * d), n_cases, d),
    train_residuals = matrix(rnorm(n_cases * d), n_cases, d),
    train_class_probs = matrix(1 / d, n_cases, d),
    train_scales = rep(1, n_cases), k_neighbors = 10L
  )
}
small_forecast <- function() {
  args <- long_forecast_args()
  args$nsim <- 30L
  args$horizon <- 3L
  args$train_states <- args$train_states[1:50, ]
  args$train_residuals <- args$train_residuals[1:50, ]
  args$train_class_probs <- args$train_class_probs[1:50, ]
  set.seed(9)
  do.call(forecast_paths, args)
}

reference <- small_forecast()
expect_session_intact <- function(what) {
  if (!identical(small_forecast(), reference))
    fail(what, ": a valid forecast afterwards gave a different result")
}

# 1. Time limit.
time_limited <- function(call, limit = 0.5) {
  started <- Sys.time()
  outcome <- tryCatch({
    setTimeLimit(elapsed = limit, transient = TRUE)
    call()
    "finished"
  }, interrupt = function(i) "stopped", error = function(e) "stopped",
  finally = setTimeLimit())
  list(outcome = outcome,
       seconds = as.numeric(Sys.time() - started, units = "secs"))
}
forecast_args <- long_forecast_args()
density_args <- long_density_args()
for (routine in c("forecast", "density")) {
  call <- switch(routine,
                 forecast = function() do.call(forecast_paths, forecast_args),
                 density = function() do.call(component_densities,
                                              density_args))
  r <- time_limited(call)
  cat(sprintf("interrupts: %s under a 0.5 s time limit: %s after %.2f s\n",
              routine, r$outcome, r$seconds))
  if (r$outcome != "stopped" || r$seconds > 0.5 + prompt_seconds)
    fail(routine, "was not stopped promptly by the time limit")
  expect_session_intact(paste(routine, "time limit"))
}

# 2. SIGINT to a child process running the call.
child_code <- '
library(quorvane)
args <- readRDS(Sys.getenv("QV_ARGS"))
routine <- Sys.getenv("QV_ROUTINE")
writeLines(as.character(Sys.getpid()), Sys.getenv("QV_PID"))
outcome <- tryCatch({
  if (routine == "forecast") do.call(forecast_paths, args)
  else do.call(component_densities, args)
  "finished"
}, interrupt = function(i) "interrupted")
writeLines(outcome, Sys.getenv("QV_DONE"))
set.seed(9)
small <- args
if (routine == "forecast") {
  small$nsim <- 30L; small$horizon <- 3L
  for (m in c("train_states", "train_residuals", "train_class_probs"))
    small[[m]] <- small[[m]][1:50, ]
  out <- do.call(forecast_paths, small)
} else {
  for (m in c("train_states", "train_residuals", "train_class_probs"))
    small[[m]] <- small[[m]][1:50, ]
  small$train_scales <- small$train_scales[1:50]
  out <- do.call(component_densities, small)
}
saveRDS(out, Sys.getenv("QV_AFTER"))
'
dir <- tempfile("interrupts")
dir.create(dir)
child_script <- file.path(dir, "child.R")
writeLines(child_code, child_script)

interrupt_child <- function(routine, args) {
  files <- file.path(dir, paste0(routine, c(".rds", ".pid", ".done", ".after")))
  saveRDS(args, files[1])
  Sys.setenv(QV_ARGS = files[1], QV_ROUTINE = routine, QV_PID = files[2],
             QV_DONE = files[3], QV_AFTER = files[4])
  system2(file.path(R.home("bin"), "Rscript"), child_script, wait = FALSE,
          stdout = file.path(dir, paste0(routine, ".out")),
          stderr = file.path(dir, paste0(routine, ".err")))
  wait_for <- function(path, seconds) {
    deadline <- Sys.time() + seconds
    while (!file.exists(path) || length(readLines(path, warn = FALSE)) == 0) {
      if (Sys.time() > deadline) return(FALSE)
      Sys.sleep(0.02)
    }
    TRUE
  }
  if (!wait_for(files[2], 60)) fail(routine, "child did not start")
  Sys.sleep(1)  # well inside the call
  signalled <- Sys.time()
  tools::pskill(as.integer(readLines(files[2])), tools::SIGINT)
  if (!wait_for(files[3], 30)) fail(routine, "child did not stop on SIGINT")
  seconds <- as.numeric(Sys.time() - signalled, units = "secs")
  outcome <- readLines(files[3])
  if (!wait_for(files[4], 60) && !file.exists(files[4]))
    fail(routine, "child did not finish its valid call after SIGINT")
  Sys.sleep(0.2)
  list(outcome = outcome, seconds = seconds, after = readRDS(files[4]),
       err = readLines(file.path(dir, paste0(routine, ".err"))))
}

small_density <- function(args) {
  for (m in c("train_states", "train_residuals", "train_class_probs"))
    args[[m]] <- args[[m]][1:50, ]
  args$train_scales <- args$train_scales[1:50]
  do.call(component_densities, args)
}
for (routine in c("forecast", "density")) {
  args <- if (routine == "forecast") forecast_args else density_args
  r <- interrupt_child(routine, args)
  cat(sprintf("interrupts: %s in a child, SIGINT: %s after %.2f s\n",
              routine, r$outcome, r$seconds))
  if (r$outcome != "interrupted" || r$seconds > prompt_seconds) {
    cat(r$err, sep = "\n")
    fail(routine, "did not respond to SIGINT promptly")
  }
  expected <- if (routine == "forecast") reference else small_density(args)
  if (!identical(r$after, expected))
    fail(routine, "a valid call after SIGINT gave a different result")
}

# 3. Allocation refused by R: an R error, nothing held afterwards.
heap_mb <- function() gc()["Vcells", 2]
refused <- function(make_args, call, headroom) {
  base <- heap_mb()
  mem.maxVSize(max(gc()["Vcells", 4], base + headroom))
  held <- new.env()
  held$args <- make_args()
  message <- tryCatch({
    call(held$args)
    NA_character_
  }, error = conditionMessage)
  mem.maxVSize(Inf)
  rm("args", envir = held)
  list(message = message, held = heap_mb() - base)
}
big_forecast <- function() {
  m <- matrix(0.5, 1e6, k)
  args <- long_forecast_args()
  args[c("train_states", "train_residuals", "train_class_probs")] <-
    list(m, m, m)
  args$error_scale <- 0
  args$nsim <- 1e5L
  args$horizon <- 20L
  args
}
big_density <- function() {
  m <- matrix(0.5, 1e6, 8)
  list(train_states = m, train_residuals = m, train_class_probs = m,
       train_scales = rep(1, 1e6), error_scale = 0)
}
for (routine in c("forecast", "density")) {
  r <- if (routine == "forecast") {
    refused(big_forecast, function(a) do.call(forecast_paths, a), 90)
  } else {
    refused(big_density, function(a) do.call(component_densities, a), 100)
  }
  cat(sprintf("interrupts: %s with its allocation refused: '%s', %.1f Mb held\n",
              routine, r$message, r$held))
  if (is.na(r$message) || !grepl("vector memory|cannot allocate", r$message))
    fail(routine, "did not end in R's allocation error")
  if (r$held > 5) fail(routine, "still holds its arguments")
  expect_session_intact(paste(routine, "allocation refused"))
}
unlink(dir, recursive = TRUE)
cat("interrupts: all stopped calls ended cleanly\n")
