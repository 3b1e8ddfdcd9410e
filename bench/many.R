# forecast_many() over the 1,001 M1 series: sequential against two local
# workers, per-series fits and fits pooled within each period group, and the
# size of what a pooled model sends to every chunk.
#
#   R_LIBS=/root/.cache/quorvane/r-lib bash tools/with-package.sh \
#     bench/many.R [REPS] [NSIM] [NSIM_POOLED] [OUT]
#
# Needs Mcomp (M1 only), future and future.apply. Writes a markdown table to
# OUT (default bench/many-results.md) and prints it. NSIM = 0 skips the
# per-series runs, NSIM_POOLED = 0 the pooled runs. MANY_THREADS=n sets
# options(quorvane.threads = n) for the sequential runs (under two workers
# every series runs on one thread).
#
# Throughput: MANY_SERIES=N draws N series from M1 at random (with
# replacement, each with its own horizon) and forecasts them with one model
# each, NSIM paths: once sequentially with the stage timers of
# bench/stage-timers.R (CPU time by stage), once on two multisession
# workers (wall time), and checks that the two give the same forecasts.
# The table goes to OUT (default bench/many-throughput.md); run from the
# repository root, as MANY_THREADS=1 for figures of one worker's core.

suppressPackageStartupMessages({
  library(quorvane)
  library(future)
})
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1L]) else 1L
nsim <- if (length(args) >= 2L) as.integer(args[2L]) else 1000L
nsim_pooled <- if (length(args) >= 3L) as.integer(args[3L]) else 100L
out_file <- if (length(args) >= 4L) args[4L] else "bench/many-results.md"

threads <- Sys.getenv("MANY_THREADS", "")
if (nzchar(threads)) options(quorvane.threads = as.integer(threads))
# The report, printed as it is written and saved to out_file at the end.
lines <- character(0)
say <- function(...) {
  line <- sprintf(...)
  lines <<- c(lines, line)
  cat(line, "\n", sep = "")
}

m1 <- Mcomp::M1
n_series <- as.integer(Sys.getenv("MANY_SERIES", "0"))
if (n_series > 0L) {
  if (length(args) < 4L) out_file <- "bench/many-throughput.md"
  source("bench/stage-timers.R")
  install_stage_timers()
  set.seed(1)
  drawn <- sample(length(m1), n_series, replace = TRUE)
  collection <- stats::setNames(lapply(m1[drawn], `[[`, "x"),
                                paste0(names(m1)[drawn], "_", seq_along(drawn)))
  horizon <- stats::setNames(vapply(m1[drawn], `[[`, 0, "h"),
                             names(collection))
  period <- vapply(m1[drawn], `[[`, "", "period")
  load_before <- readLines("/proc/loadavg")
  run <- function() {
    forecast_many(collection, h = horizon, nsim = nsim, pooled = FALSE,
                  seed = 1)
  }
  plan(sequential)
  # The first calls compile the package's functions.
  invisible(forecast_many(collection[1L], h = horizon[1L], nsim = 10L,
                          pooled = FALSE, seed = 1))
  timers$total <- list()
  start <- stage_cpu()
  seq_wall <- system.time(sequential_result <- run())[["elapsed"]]
  stages <- stage_table(timers$total, stage_cpu() - start)
  timers$on <- FALSE
  plan(multisession, workers = 2)
  invisible(future::value(future::future(NULL)))
  par_wall <- system.time(parallel_result <- run())[["elapsed"]]
  plan(sequential)
  say("%s; %s; %d cores; R %s; load average before: %s.",
      format(Sys.time(), "%Y-%m-%d %H:%M"), Sys.info()[["nodename"]],
      parallel::detectCores(), getRversion(), load_before)
  say("")
  say("%d series drawn from M1 (%s), own horizons, one model each, nsim %d;",
      n_series, paste(sprintf("%d %s", as.vector(table(factor(period, c(
        "YEARLY", "QUARTERLY", "MONTHLY")))), c("yearly", "quarterly",
                                                 "monthly")),
                      collapse = ", "), nsim)
  say("native threads of the sequential run: %s.",
      if (nzchar(threads)) threads else "the default")
  say("")
  say("| stage (sequential run, with the timers) | CPU ms per series | share |")
  say("|---|---|---|")
  for (label in names(stages)) {
    say("| %s | %.0f | %.0f%% |", label, 1000 * stages[[label]] / n_series,
        100 * stages[[label]] / stages[["total"]])
  }
  say("")
  say("| run | wall s | wall ms per series | hours for 100,000 series (extrapolated) |")
  say("|---|---|---|---|")
  say("| sequential, with the timers | %.1f | %.0f | %.1f |", seq_wall,
      1000 * seq_wall / n_series, seq_wall / n_series * 1e5 / 3600)
  say("| multisession, 2 workers | %.1f | %.0f | %.1f |", par_wall,
      1000 * par_wall / n_series, par_wall / n_series * 1e5 / 3600)
  say("")
  say("Forecasts of the two runs identical: %s; failures: %d.",
      if (identical(sequential_result, parallel_result)) "yes" else "NO",
      nrow(attr(sequential_result, "failures")))
  writeLines(lines, out_file)
  quit(save = "no")
}
# MANY_EVERY=k keeps every k-th series, for a quick trial of the script.
every <- as.integer(Sys.getenv("MANY_EVERY", "1"))
m1 <- m1[seq(1L, length(m1), by = every)]
collection <- lapply(m1, `[[`, "x")
horizon <- vapply(m1, `[[`, 0, "h")
group <- vapply(m1, `[[`, "", "period")

elapsed <- function(code) {
  gc()
  t <- system.time(value <- code)[["elapsed"]]
  list(value = value, seconds = t)
}

# Times one run under each plan, alternating so that changes in the load of
# the shared machine fall on both.
compare_plans <- function(label, run) {
  seq_times <- par_times <- numeric(0)
  results <- list()
  for (r in seq_len(reps)) {
    plan(sequential)
    s <- elapsed(run())
    plan(multisession, workers = 2)
    # Workers are started here, outside the timed call, as a session that
    # keeps its plan would have them.
    invisible(future::value(future::future(NULL)))
    p <- elapsed(run())
    plan(sequential)
    seq_times <- c(seq_times, s$seconds)
    par_times <- c(par_times, p$seconds)
    results <- c(results, list(s$value, p$value))
  }
  strip <- function(x) `attr<-`(x, "seconds", NULL)
  same <- all(vapply(results[-1L], function(x) {
    identical(strip(x), strip(results[[1L]]))
  }, NA))
  say("| %s | %s | %s | %s | %s |", label,
      paste(sprintf("%.1f", seq_times), collapse = ", "),
      paste(sprintf("%.1f", par_times), collapse = ", "),
      paste(sprintf("%.2f", par_times / seq_times), collapse = ", "),
      if (same) "yes" else "NO")
  results[[1L]]
}

say("# forecast_many() on M1")
say("")
say("%s; %s; %d cores; R %s; load average before the run: %s.",
    format(Sys.time(), "%Y-%m-%d %H:%M"), Sys.info()[["nodename"]],
    parallel::detectCores(), getRversion(),
    paste(readLines("/proc/loadavg")[1L]))
say("Native threads of the sequential runs: %s.",
    if (nzchar(threads)) threads else "the default")
say("The CPU is shared with other work; times are elapsed seconds of single")
say("runs, sequential and two multisession workers alternating, %d time(s).",
    reps)
say("")
say("| run | sequential (s) | multisession, 2 workers (s) | ratio | identical |")
say("|---|---|---|---|---|")

# Control: the same ratio for two equal pieces of single-threaded native
# work (sorting), which shows how much two workers can gain on this machine
# at this time.
busy_loops <- function() {
  future.apply::future_lapply(1:2, function(i) {
    for (j in 1:25) x <- sort(stats::runif(2e6))
    x[1L]
  }, future.seed = 1L)
}
invisible(compare_plans("control: two equal sorting loops", busy_loops))

if (nsim > 0L) {
  per_series <- compare_plans(
    sprintf("1,001 series, one model each, nsim %d", nsim),
    function() forecast_many(collection, h = horizon, nsim = nsim,
                             pooled = FALSE, seed = 1))
}
# One call per period group; each call's time is kept for the table below.
pooled_by_group <- function() {
  lapply(split(names(collection), group), function(nm) {
    run <- elapsed(forecast_many(collection[nm], h = horizon[nm],
                                 nsim = nsim_pooled, pooled = TRUE, seed = 1))
    attr(run$value, "seconds") <- run$seconds
    run$value
  })
}
if (nsim_pooled > 0L) {
  pooled <- compare_plans(
    sprintf("1,001 series, pooled within period group, nsim %d", nsim_pooled),
    function() {
      parts <- pooled_by_group()
      # Times differ between runs; the comparison is of the forecasts.
      times <- lapply(parts, attr, "seconds")
      parts <- lapply(parts, function(p) `attr<-`(p, "seconds", NULL))
      attr(parts, "seconds") <- times
      parts
    })
}
failures <- c(
  if (nsim > 0L) sprintf("%d (one model each)",
                         nrow(attr(per_series, "failures"))),
  if (nsim_pooled > 0L) sprintf("%d (pooled)", sum(vapply(
    pooled, function(p) nrow(attr(p, "failures")), 0L))))
say("")
say("Failures: %s.", paste(failures, collapse = ", "))

if (nsim_pooled > 0L) {
  # Pooled models: the fit on the calling process, timed alone, and the
  # forecasts (the sequential call less the fit); what each chunk receives.
  say("")
  say("| group | series | training cases | fit (s) | forecasts, sequential (s) | per series (s) | fit size (MB) | sent per chunk (MB) | chunks, 2 workers |")
  say("|---|---|---|---|---|---|---|---|---|")
  plan(sequential)
  for (g in c("YEARLY", "QUARTERLY", "MONTHLY")) {
    nm <- names(collection)[group == g]
    fit <- elapsed(quorvane(collection[nm]))
    shared <- quorvane:::shared_model(fit$value)
    forecasts <- attr(pooled, "seconds")[[g]] - fit$seconds
    chunk <- ceiling(length(nm) / 8)
    say("| %s | %d | %d | %.1f | %.1f | %.3f | %.1f | %.1f | %d |", tolower(g),
        length(nm), nrow(fit$value$train_states), fit$seconds, forecasts,
        forecasts / length(nm), object.size(fit$value) / 2^20,
        object.size(shared) / 2^20, as.integer(ceiling(length(nm) / chunk)))
  }
  say("")
  say("forecasts = the first sequential forecast_many() call of the group")
  say("less the pooled fit timed alone. Each chunk receives the pooled model")
  say("without its members (the training set and gate) once; each series' own")
  say("data travels with its task.")
}
writeLines(lines, out_file)
