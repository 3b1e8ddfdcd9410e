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
# FIT_STAGES_RPROF=file also writes an Rprof profile of the run. The timers
# are in bench/stage-timers.R; run from the repository root.

suppressPackageStartupMessages(library(quorvane))
args <- commandArgs(trailingOnly = TRUE)
per_period <- if (length(args) >= 1L) as.integer(args[1L]) else 10L
out_file <- if (length(args) >= 2L) args[2L] else ""
options(quorvane.threads = 1L)
load_before <- paste(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3],
                     collapse = " ")

source("bench/stage-timers.R")
install_stage_timers()
predict_fit <- function(...) {
  get("predict.quorvane", envir = asNamespace("quorvane"))(...)
}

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

# Each series twice: without the timers, for its total, then with them,
# for the split by stage.
per_series <- lapply(chosen, function(i) {
  s <- m1[[i]]
  timers$on <- FALSE
  start <- stage_cpu()
  fit <- quorvane(s$x)
  set.seed(i)
  fc <- predict_fit(fit, h = s$h, nsim = 1000L)
  untimed <- stage_cpu() - start
  timers$on <- TRUE
  timers$total <- list()
  start <- stage_cpu()
  elapsed <- proc.time()[["elapsed"]]
  fit <- quorvane(s$x)
  set.seed(i)
  fc <- predict_fit(fit, h = s$h, nsim = 1000L)
  list(period = s$period, n = length(s$x), h = s$h,
       candidates = nrow(fit$candidates),
       stages = stage_table(timers$total, stage_cpu() - start),
       elapsed = proc.time()[["elapsed"]] - elapsed, untimed = untimed)
})
if (nzchar(rprof)) Rprof(NULL)

# ---- the table -------------------------------------------------------------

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
    load_before)
say("")
say("Mean CPU ms per series, one native thread; %d M1 series per period.",
    per_period)
say("Stages from a run with the timers, whose own cost falls on the stages")
say("that call timed functions (mostly the origin forecasts' R time); the")
say("total without them from a run of the same series without.")
say("")
say("| stage | %s | all |", paste(tolower(periods), collapse = " | "))
say("|---|%s---|", strrep("---|", length(periods)))
for (label in names(per_series[[1L]]$stages)) {
  f <- function(r) r$stages[[label]]
  say("| %s | %s | %.0f |", label,
      paste(sprintf("%.0f", vapply(by_period, ms, 0, f = f)), collapse = " | "),
      ms(per_series, f))
}
say("| total without the timers | %s | %.0f |",
    paste(sprintf("%.0f", vapply(by_period, ms, 0,
                                 f = function(r) r$untimed)),
          collapse = " | "),
    ms(per_series, function(r) r$untimed))
say("| elapsed (wall), with the timers | %s | %.0f |",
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
