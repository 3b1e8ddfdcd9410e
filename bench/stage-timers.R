# Timers of the stages of a fit and forecast, for bench/fit-stages.R and
# bench/many.R (sourced). The package's functions are wrapped in timers
# that count CPU time of this process, each stage without the timed stages
# it calls; predict.quorvane() marks the final forecast. The wrappers cost
# time of their own (tens of microseconds a call), which falls on the
# stages that call them; with timers$on FALSE they pass calls straight on,
# for a run whose total is not inflated by them.

stage_cpu <- function() {
  t <- proc.time()
  t[["user.self"]] + t[["sys.self"]]
}

timers <- new.env()
timers$stack <- character(0)
timers$child <- numeric(0)
timers$phase <- "fit"
timers$total <- list()
timers$on <- TRUE

# The region a call is counted in: the final forecast, the origin forecasts
# of the fit's evidence, or the rest of the fit.
timer_region <- function() {
  if (timers$phase == "forecast") "final" else
    if ("origin_evidence" %in% timers$stack) "origin" else "fit"
}

add_time <- function(key, seconds) {
  old <- timers$total[[key]]
  timers$total[[key]] <- if (is.null(old)) seconds else old + seconds
}

replace_in_namespace <- function(name, f) {
  ns <- asNamespace("quorvane")
  unlockBinding(name, ns)
  assign(name, f, envir = ns)
  lockBinding(name, ns)
}

# Replaces the package's function `name` by one that times it.
wrap_stage <- function(name) {
  f <- get(name, envir = asNamespace("quorvane"))
  replace_in_namespace(name, function(...) {
    if (!timers$on) return(f(...))
    timers$stack <- c(timers$stack, name)
    timers$child <- c(timers$child, 0)
    start <- stage_cpu()
    on.exit({
      spent <- stage_cpu() - start
      n <- length(timers$stack)
      add_time(paste(timer_region(), name, sep = ":"),
               spent - timers$child[n])
      timers$stack <- timers$stack[-n]
      timers$child <- timers$child[-n]
      if (n > 1L) timers$child[n - 1L] <- timers$child[n - 1L] + spent
    })
    f(...)
  })
}

timed_stages <- c(
  "prepare_series",
  "fit_members", "training_cases", "fit_training_set", "fit_gate",
  "with_fitted",
  "origin_evidence", "forecast_distribution", "model_at_origin",
  "simulate_damped", "forecast_paths", "is_stable_forecast", "run_values",
  "mix_runs", "distribution_quantiles", "mixture_evidence_quantiles",
  "evidence_shares", "errors_of_quantiles", "fit_calibration",
  "member_forecast", "calibrate_distribution", "widen_distribution",
  "bound_distribution"
)

# Wraps the stages and predict.quorvane(), whose calls (made by name inside
# the package, as forecast_many() makes them) count as the final forecast,
# with their whole time under "forecast".
install_stage_timers <- function() {
  ns <- asNamespace("quorvane")
  for (name in intersect(timed_stages, ls(ns))) wrap_stage(name)
  predict_method <- get("predict.quorvane", envir = ns)
  replace_in_namespace("predict.quorvane", function(...) {
    if (!timers$on) return(predict_method(...))
    timers$phase <- "forecast"
    start <- stage_cpu()
    on.exit({
      add_time("forecast", stage_cpu() - start)
      timers$phase <- "fit"
    })
    predict_method(...)
  })
}

# Seconds by stage from the timers' totals `parts` and the whole time
# `total` they fall within.
stage_table <- function(parts, total) {
  part <- function(keys) {
    sum(vapply(keys, function(k) {
      v <- parts[[k]]
      if (is.null(v)) 0 else v
    }, 0))
  }
  origin_r <- paste0("origin:", setdiff(timed_stages, "forecast_paths"))
  rows <- c(
    "preparation (prepare_series: Box-Cox, season test, STL)" =
      part("fit:prepare_series"),
    "candidate fits: training cases" = part("fit:training_cases"),
    "candidate fits: gate optim" = part("fit:fit_gate"),
    "candidate fits: the rest (standardising, fitted values)" =
      part(c("fit:fit_members", "fit:fit_training_set", "fit:with_fitted")),
    "origin forecasts: native forecast_paths" =
      part("origin:forecast_paths"),
    "origin forecasts: R around them (origins, undoing, quantiles)" =
      part(origin_r),
    "mixture quantiles of the evidence" =
      part("fit:mixture_evidence_quantiles"),
    "share search" = part("fit:evidence_shares"),
    "calibration optim" =
      part(c("fit:errors_of_quantiles", "fit:fit_calibration")),
    "final forecast: native forecast_paths" = part("final:forecast_paths"),
    "final forecast: R (undoing, mixing, calibrating, result)" =
      part("forecast") - part("final:forecast_paths"))
  c(rows, "the rest (of the fit, and around the calls)" = total - sum(rows),
    total = total)
}
