# Random hostile inputs for both native routines, for a bounded time.
#
#   Rscript tools/fuzz.R SECONDS [FIRST_SEED]   run cases for SECONDS seconds
#   Rscript tools/fuzz.R --case SEED             replay one case and show it
#
# Each case starts from a valid request of random shape and replaces a few
# arguments with bad values (wrong types, NA, NaN, infinities, empty or
# wrongly shaped vectors and matrices, zero-row matrices, sizes beyond the
# limits, negative sizes), or fills the training data with non-finite
# values. The cases run in batches in child R processes; a child that dies
# (a signal, an abort, a sanitizer report) or stops meeting the checks below
# is reported with the seed of its case, which --case replays. Uses the
# installed package (R_LIBS) and passes the environment on, so that under
# tools/sanitize.sh the children run with the sanitizers.

bad_scalars <- list(
  NULL, "1", list(1), data.frame(x = 1), NA, NaN, Inf, -Inf, integer(0),
  c(1, 2), -1, 0, 1e9, .Machine$integer.max, -.Machine$integer.max, 2^31,
  1e308, -1e308, 5e-324, TRUE, 0.5, 2.7
)

random_values <- function(n) {
  specials <- c(NA, NaN, Inf, -Inf, 0, 1e308, -1e308, 5e-324)
  v <- stats::rnorm(n, sd = sample(c(1e-6, 1, 1e6), 1))
  spoil <- stats::runif(n) < sample(c(0, 0.1, 1), 1)
  v[spoil] <- sample(specials, sum(spoil), replace = TRUE)
  v
}

random_matrix <- function(nrow, ncol) {
  matrix(random_values(nrow * ncol), nrow, ncol)
}

# Values of the right type and length that a scalar argument may still not
# take; most scalar mutations draw from these, so that the call gets past the
# argument conversion.
bad_numbers <- bad_scalars[vapply(bad_scalars, function(v) {
  (is.numeric(v) || is.logical(v)) && length(v) == 1
}, logical(1))]

# A bad value for an argument whose valid value is `valid`.
bad_value <- function(valid) {
  if (length(valid) == 1 && !is.matrix(valid) && stats::runif(1) < 0.7)
    return(bad_numbers[[sample(length(bad_numbers), 1)]])
  switch(sample(5, 1),
         bad_scalars[[sample(length(bad_scalars), 1)]],
         random_values(sample(0:40, 1)),
         random_matrix(sample(0:30, 1), sample(0:10, 1)),
         if (is.matrix(valid)) {
           random_matrix(max(0, nrow(valid) + sample(-1:1, 1)),
                         max(0, ncol(valid) + sample(-1:1, 1)))
         } else {
           random_values(max(0, length(valid) + sample(-2:2, 1)))
         },
         if (is.matrix(valid)) valid[0, , drop = FALSE] else valid[0])
}

valid_forecast <- function() {
  k <- sample(0:3, 1) + 5
  # Some sets larger than 16 values, so that R gives them memory of their
  # own and overruns show under the sanitizers.
  n <- sample(c(0:6, 20, 60), 1)
  list(
    history = random_values(sample(1:30, 1)),
    horizon = sample(1:4, 1), nsim = sample(c(1:5, 40, 300), 1),
    anchor_probs = stats::runif(k - 5, -0.2, 1.2),
    train_states = random_matrix(n, k), train_residuals = random_matrix(n, k),
    train_class_probs = matrix(stats::runif(n * k), n, k),
    gate_coef = random_matrix(k + 1, k), state_center = random_values(k),
    state_scale = random_values(k), relative_state = sample(c(TRUE, FALSE), 1),
    k_neighbors = sample(-1:25, 1), state_bw = stats::rexp(1),
    residual_bw = stats::rexp(1), error_scale = sample(c(0, 0.5, 1), 1),
    class_smoothing = stats::runif(1), resample_mode = sample(-1:3, 1),
    rho_min = 0.1, rho_max = 0.9, rho_decay = stats::rexp(1) + 0.01,
    return_components = sample(c(TRUE, FALSE), 1),
    summary_probs = stats::runif(sample(0:5, 1), -0.1, 1.1)
  )
}

valid_density <- function() {
  k <- sample(1:8, 1)
  n <- sample(c(0:6, 20, 80, 300), 1)
  list(
    train_states = random_matrix(n, k), train_residuals = random_matrix(n, k),
    train_class_probs = matrix(stats::runif(n * k), n, k),
    train_scales = random_values(n), k_neighbors = sample(1:30, 1),
    state_bw = stats::rexp(1) + 1e-3, residual_bw = stats::rexp(1) + 1e-3,
    error_scale = sample(c(0, 0.3, 1), 1), score_floor_bw = 0.05,
    class_smoothing = stats::runif(1, -0.5, 1.5),
    first_row = sample(-1:(n + 1), 1)
  )
}

make_case <- function(seed) {
  set.seed(seed)
  routine <- sample(c("forecast", "density"), 1)
  args <- if (routine == "forecast") valid_forecast() else valid_density()
  for (name in sample(names(args), sample(0:3, 1))) {
    args[name] <- list(bad_value(args[[name]]))
  }
  if (routine == "forecast") args <- bounded_work(args)
  list(routine = routine, args = args)
}

# A mutated horizon or nsim can ask for minutes of valid work (a million
# steps), which tests nothing a short forecast does not and outlasts the
# batch's time limit; such a horizon is cut to about 1e5 path steps. Sizes
# beyond the routine's limits are kept, to be refused.
bounded_work <- function(args) {
  size <- function(v) is.numeric(v) && length(v) == 1L && is.finite(v) && v >= 1
  if (!size(args$horizon) || !size(args$nsim)) return(args)
  steps <- floor(args$horizon) * floor(args$nsim)
  k <- length(args$anchor_probs) + 5
  if (steps <= 1e5 || steps * k > .Machine$integer.max) return(args)
  args$horizon <- max(1, 1e5 %/% floor(args$nsim))
  args
}

# Runs one case; returns NULL if all is well, else what went wrong.
run_case <- function(case) {
  call <- if (case$routine == "forecast") {
    quorvane:::quorvane_predict_cpp
  } else {
    quorvane:::quorvane_component_density_cpp
  }
  out <- tryCatch(
    withCallingHandlers(do.call(call, unname(case$args)),
                        warning = function(w) invokeRestart("muffleWarning")),
    error = function(e) e)
  if (inherits(out, "error")) {
    if (!nzchar(conditionMessage(out))) return("an error without a message")
    return(NULL)
  }
  if (case$routine == "forecast") {
    if (!is.list(out) || length(out) != 13 ||
        !identical(dim(out$simulations),
                   c(as.integer(case$args$nsim), as.integer(case$args$horizon))))
      return("a forecast result of the wrong shape")
  } else if (!is.matrix(out) || !identical(dim(out), dim(case$args$train_states))) {
    return("a density result of the wrong shape")
  }
  NULL
}

run_batch <- function(first_seed, count, deadline, progress) {
  suppressPackageStartupMessages(library(quorvane))
  for (seed in first_seed + seq_len(count) - 1) {
    if (Sys.time() > deadline) break
    writeLines(as.character(seed), progress)
    problem <- run_case(make_case(seed))
    if (!is.null(problem)) {
      cat(sprintf("fuzz: seed %d: %s\n", seed, problem))
      quit(status = 3)
    }
  }
  writeLines("done", progress)
}

replay <- function(seed) {
  suppressPackageStartupMessages(library(quorvane))
  case <- make_case(seed)
  cat("routine:", case$routine, "\n")
  utils::str(case$args, vec.len = 8)
  problem <- run_case(case)
  cat(if (is.null(problem)) "no problem\n" else paste("problem:", problem, "\n"))
}

fuzz <- function(seconds, first_seed) {
  rscript <- file.path(R.home("bin"), "Rscript")
  script <- normalizePath(sub("^--file=", "",
                              grep("^--file=", commandArgs(FALSE), value = TRUE)))
  progress <- tempfile("fuzz-progress")
  log <- tempfile("fuzz-log")
  on.exit(unlink(c(progress, log)))
  started <- Sys.time()
  batch_size <- 500
  seed <- first_seed
  cases <- 0
  cat(sprintf("fuzz: %d s from seed %d\n", seconds, first_seed))
  repeat {
    left <- seconds - as.numeric(Sys.time() - started, units = "secs")
    if (left <= 0) break
    unlink(progress)
    status <- system2(rscript,
                      c(shQuote(script), "--batch", seed, batch_size,
                        sprintf("%.1f", left), shQuote(progress)),
                      stdout = log, stderr = log, timeout = left + 120)
    last <- if (file.exists(progress)) readLines(progress) else character(0)
    if (status != 0) {
      cat(tail(readLines(log), 60), sep = "\n")
      where <- if (length(last) && last != "done") last else "unknown"
      cat(sprintf(paste0("fuzz: child failed (status %d) at seed %s; ",
                         "replay with: Rscript tools/fuzz.R --case %s\n"),
                  status, where, where))
      quit(status = 1)
    }
    ran <- if (identical(last, "done")) batch_size else
      as.numeric(last) - seed + 1
    cases <- cases + ran
    seed <- seed + batch_size
  }
  cat(sprintf("fuzz: %d cases in %.0f s, no crash\n", cases,
              as.numeric(Sys.time() - started, units = "secs")))
}

args <- commandArgs(TRUE)
if (length(args) >= 1 && args[1] == "--batch") {
  deadline <- Sys.time() + as.numeric(args[4])
  run_batch(as.numeric(args[2]), as.numeric(args[3]), deadline, args[5])
} else if (length(args) == 2 && args[1] == "--case") {
  replay(as.numeric(args[2]))
} else if (length(args) %in% 1:2) {
  first <- if (length(args) == 2) as.numeric(args[2]) else
    as.numeric(format(Sys.time(), "%H%M%S")) * 1000
  fuzz(as.numeric(args[1]), first)
} else {
  cat("usage: Rscript tools/fuzz.R SECONDS [FIRST_SEED] | --case SEED\n")
  quit(status = 2)
}
