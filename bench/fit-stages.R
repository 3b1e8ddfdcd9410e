# Where one series' time goes: quorvane() with its defaults and a 1,000-path
# forecast over the series' own horizon, on a sample of M1 series of each
# period, with the time split by stage. The stages are timed by wrapping the
# package's functions in timers (CPU time of this process, each stage
# counted without the stages it calls), on one native thread, so that the
# figures are what one of two workers spends on a series.
#
#   R_LIBS=LIB:$HOME/.cache/quorvane/r-lib Rscript bench/fit-stages.R \
#     [PER_PERIOD] [OUT]
#
# Needs Mcomp (M1). PER_PERIOD series of each period (default 10), evenly
# spread over M1's order; OUT (default none) receives the markdown table.
# FIT_STAGES_RPROF=file also writes an Rprof profile of the run.

suppressPackageStartupMessages(library(quorvane))
args <- commandArgs(trailingOnly = TRUE)
per_period <- if (length(args) >= 1L) as.integer(args[1L]) else 10L
out_file <- if (length(args) >= 2L) args[2L] else ""
options(quorvane.threads = 1L)

ns <- asNamespace("quorvane")
cpu <- function() {
  t <- proc.time()
  t[["user.self"]] + t[["sys.self"]]
}

# ---- timers ----------------------------------------------------------------

timers <- new.env()
timers$stack <- character(0)
timers$child <- numeric(0)
timers$phase <- "fit"
timers$total <- list()

# The region a call is counted in: the origin forecasts of the fit's
# evidence, the rest of the fit, or the final forecast.
region <- function() {
  if (timers$phase == "forecast") "final" else
    if ("origin_evidence" %in% timers$stack) "origin" else "fit"
}

add_time <- function(key, seconds) {
  old <- timers$total[[key]]
  timers$total[[key]] <- if (is.null(old)) seconds else old + seconds
}

# Replaces the package's function `name` by one that times it, counting its
# own time without that of the timed functions it calls.
wrap <- function(name) {
  f <- get(name, envir = ns)
  timed <- function(...) {
    timers$stack <- c(timers$stack, name)
    timers$child <- c(timers$child, 0)
    start <- cpu()
    on.exit({
      spent <- cpu() - start
      n <- length(timers$stack)
      add_time(paste(region(), name, sep = ":"), spent - timers$child[n])
      timers$stack <- timers$stack[-n]
      timers$child <- timers$child[-n]
      if (n > 1L) timers$child[n - 1L] <- timers$child[n - 1L] + spent
    })
    f(...)
  }
  unlockBinding(name, ns)
  assign(name, timed, envir = ns)
  lockBinding(name, ns)
}

timed_functions <- c(
  # preparation
  "prepare_series",
  # candidate fits
  "fit_members", "training_cases", "fit_training_set", "fit_gate",
  "with_fitted",
  # evidence and its forecasts
  "origin_evidence", "forecast_distribution", "model_at_origin",
  "simulate_damped", "forecast_paths", "is_stable_forecast", "run_values",
  "mix_runs", "distribution_quantiles", "mixture_evidence_quantiles",
  "evidence_shares", "errors_of_quantiles", "fit_calibration",
  # final forecast stages
  "member_forecast", "calibrate_distribution", "widen_distribution",
  "bound_distribution"
)
invisible(lapply(timed_functions, wrap))

# ---- the sample --------------------------------------------------------------

m1 <- Mcomp::M1
period <- vapply(m1, `[[`, "", "period")
periods <- c("YEARLY", "QUARTERLY", "MONTHLY")
sample_of <- function(p) {
  idx <- which(period == p)
  idx[unique(round(seq(1, length(idx), length.out = per_period)))]
}
chosen <- unlist(lapply(periods, sample_of))

# One series first, untimed: the first calls compile the package's functions.
invisible(predict(quorvane(m1[[chosen[1L]]]$x), h = 2L, nsim = 10L))

rprof <- Sys.getenv("FIT_STAGES_RPROF", "")
if (nzchar(rprof)) Rprof(rprof, interval = 0.005)

per_series <- lapply(chosen, function(i) {
  s <- m1[[i]]
  timers$total <- list()
  timers$phase <- "fit"
  start <- cpu()
  elapsed <- proc.time()[["elapsed"]]
  fit <- quorvane(s$x)
  fit_time <- cpu() - start
  timers$phase <- "forecast"
  start <- cpu()
  set.seed(i)
  fc <- predict(fit, h = s$h, nsim = 1000L)
  forecast_time <- cpu() - start
  list(period = s$period, n = length(s$x), h = s$h,
       candidates = nrow(fit$candidates), fit = fit_time,
       forecast = forecast_time,
       elapsed = proc.time()[["elapsed"]] - elapsed,
       parts = timers$total)
})
if (nzchar(rprof)) Rprof(NULL)

# ---- the table -------------------------------------------------------------

part <- function(r, keys) {
  sum(vapply(keys, function(k) {
    v <- r$parts[[k]]
    if (is.null(v)) 0 else v
  }, 0))
}
origin_r <- paste0("origin:", setdiff(timed_functions, "forecast_paths"))
final_r <- paste0("final:", setdiff(timed_functions, "forecast_paths"))
rows <- list(
  "preparation (prepare_series: Box-Cox, season test, STL)" =
    function(r) part(r, "fit:prepare_series"),
  "candidate fits: training cases" =
    function(r) part(r, "fit:training_cases"),
  "candidate fits: gate optim" = function(r) part(r, "fit:fit_gate"),
  "candidate fits: the rest (standardising, fitted values)" =
    function(r) part(r, c("fit:fit_members", "fit:fit_training_set",
                          "fit:with_fitted")),
  "origin forecasts: native forecast_paths" =
    function(r) part(r, "origin:forecast_paths"),
  "origin forecasts: R around them (origins, undoing, mixing, quantiles)" =
    function(r) part(r, origin_r),
  "mixture quantiles of the evidence" =
    function(r) part(r, "fit:mixture_evidence_quantiles"),
  "share search" = function(r) part(r, "fit:evidence_shares"),
  "calibration optim" =
    function(r) part(r, c("fit:errors_of_quantiles", "fit:fit_calibration")),
  "rest of the fit" = function(r) {
    r$fit - sum(unlist(r$parts[grepl("^(fit|origin):", names(r$parts))]))
  },
  "final forecast: native forecast_paths" =
    function(r) part(r, "final:forecast_paths"),
  "final forecast: R (undoing, mixing, calibrating, result)" =
    function(r) r$forecast - part(r, "final:forecast_paths"),
  "total" = function(r) r$fit + r$forecast
)

by_period <- split(per_series, vapply(per_series, `[[`, "", "period"))
by_period <- by_period[periods]
ms <- function(rs, f) 1000 * mean(vapply(rs, f, 0))
lines <- character(0)
say <- function(...) {
  line <- sprintf(...)
  lines <<- c(lines, line)
  cat(line, "\n", sep = "")
}
say("%s; %s; R %s; quorvane %s; load average before: %s",
    format(Sys.time(), "%Y-%m-%d %H:%M"), Sys.info()[["nodename"]],
    getRversion(), utils::packageVersion("quorvane"),
    paste(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3],
          collapse = " "))
say("")
say("Mean CPU ms per series, one native thread; %d M1 series per period.",
    per_period)
say("")
say("| stage | %s | all |", paste(tolower(periods), collapse = " | "))
say("|---|%s---|", strrep("---|", length(periods)))
for (label in names(rows)) {
  f <- rows[[label]]
  say("| %s | %s | %.0f |", label,
      paste(sprintf("%.0f", vapply(by_period, ms, 0, f = f)), collapse = " | "),
      ms(per_series, f))
}
say("| elapsed (wall) | %s | %.0f |",
    paste(sprintf("%.0f", vapply(by_period, ms, 0,
                                 f = function(r) r$elapsed)),
          collapse = " | "),
    ms(per_series, function(r) r$elapsed))
say("")
say("Series: mean length %s; horizons %s; candidates per fit %s.",
    paste(sprintf("%.0f", vapply(by_period, function(rs) {
      mean(vapply(rs, `[[`, 0, "n"))
    }, 0)), collapse = " / "),
    paste(vapply(by_period, function(rs) rs[[1L]]$h, 0), collapse = " / "),
    paste(sprintf("%.1f", vapply(by_period, function(rs) {
      mean(vapply(rs, `[[`, 0L, "candidates"))
    }, 0)), collapse = " / "))
if (nzchar(out_file)) writeLines(lines, out_file)
if (nzchar(Sys.getenv("FIT_STAGES_KEYS"))) {
  keys <- unique(unlist(lapply(per_series, function(r) names(r$parts))))
  print(sort(sapply(keys, function(k) ms(per_series, function(r) part(r, k))), decreasing = TRUE))
}
