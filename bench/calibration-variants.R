# Post-processing of the forecast distribution compared offline: every
# series is fitted once, its uncalibrated 1,000-path forecast distribution
# and its calibration evidence kept; each variant then calibrates and
# compresses those same distributions, which are scored beside the cached
# baselines of bench/competition.R. A variant costs seconds instead of a
# refit of every series.
#
#   bash tools/with-package.sh bench/calibration-variants.R m1 200
#   R_LIBS=~/.cache/quorvane/r-lib bash tools/with-package.sh \
#     bench/calibration-variants.R validation 40 [cores]
#
# Arguments: the data (as --data of bench/competition.R), the series per
# data set, and the cores. Prints one table per period group.

source("bench/competition.R")
.libPaths(c(private_library(), .libPaths()))
suppressPackageStartupMessages(library(quorvane))
ns <- asNamespace("quorvane")
options(width = 160)
args <- commandArgs(trailingOnly = TRUE)
data <- strsplit(args[1L], ",")[[1L]]
if ("validation" %in% data) {
  data <- union(setdiff(data, "validation"), validation_sources)
}
per <- as.integer(args[2L])
cores <- if (length(args) >= 3L) as.integer(args[3L]) else 2L

collection <- suppressWarnings(benchmark_series(data))
collection <- collection[per_dataset_sample(collection, per)]
baselines <- c("ets", "theta", "arima", "snaive")
cache_dir <- file.path("bench/cache",
                       paste0("forecast-", utils::packageVersion("forecast")))
raw <- fill_baseline_cache(collection, baselines, cache_dir, 1L)

# The fit's evidence, caught where the calibration is fitted to it.
fit_with_evidence <- function(x) {
  caught <- NULL
  fit_calibration <- ns$fit_calibration
  unlockBinding("fit_calibration", ns)
  assign("fit_calibration", function(errors) {
    caught <<- errors
    fit_calibration(errors)
  }, ns)
  on.exit(assign("fit_calibration", fit_calibration, ns))
  fit <- quorvane(x)
  list(fit = fit, errors = caught)
}

kept <- parallel_map(collection, function(s) {
  set.seed(s$index)
  tryCatch({
    f <- fit_with_evidence(s$train)
    member <- f$fit$members[[1L]]
    list(errors = f$errors, x = member$x, params = member$calibration$params,
         lower = ns$member_lower(f$fit, member),
         dist = ns$forecast_distribution(f$fit, member, s$h, 1000L, list()))
  }, error = function(e) list(failure = conditionMessage(e)))
}, cores)

with_tail_limit <- function(k, code) {
  old <- ns$tail_limit
  unlockBinding("tail_limit", ns)
  assign("tail_limit", k, ns)
  on.exit(assign("tail_limit", old, ns))
  code
}

# Tails clamped at k times the central 80% half-widths (a variant that was
# compared with the log compression).
clamped_tails <- function(dist, k) {
  q <- ns$distribution_quantiles(dist, c(0.5, 0.1, 0.9))
  for (s in seq_along(dist$values)) {
    lim <- q[s, 1L] + k * (q[s, 2:3] - q[s, 1L])
    if (!all(is.finite(lim))) next
    clamp <- function(v) pmin(pmax(v, lim[1L]), lim[2L])
    dist$values[[s]] <- clamp(dist$values[[s]])
    dist$paths[, s] <- clamp(dist$paths[, s])
  }
  dist
}

variants <- list(
  "calibration, no compression" = function(dist) dist,
  "clamped at 3" = function(dist) clamped_tails(dist, 3),
  "log beyond 2 (default)" = function(dist) with_tail_limit(2, ns$compress_tails(dist)),
  "log beyond 2.5" = function(dist) with_tail_limit(2.5, ns$compress_tails(dist)),
  "log beyond 3" = function(dist) with_tail_limit(3, ns$compress_tails(dist))
)

variant_record <- function(k, post) {
  if (!is.null(k$failure)) return(list(error = k$failure, seconds = NA))
  dist <- post(ns$calibrate_distribution(k$dist, k$params))
  dist <- ns$bound_distribution(dist, k$x, k$lower)
  e <- ns$distribution_quantiles(dist, c(0.5, 0.1, 0.9, 0.025, 0.975))
  c(forecast_record(e[, 1L], ns$distribution_quantiles(dist, probs),
                    e[, 2L], e[, 3L], e[, 4L], e[, 5L], median = e[, 1L],
                    mixture_mean = ns$distribution_moments(dist)$mean),
    seconds = NA)
}

columns <- c("n", "mase_median", "mase_mean", "scrps", "winkler95", "cover80",
             "cover95", "width_vs_ets")
rows <- do.call(rbind, lapply(names(variants), function(v) {
  all <- raw
  all$quorvane <- lapply(kept, variant_record, post = variants[[v]])
  s <- summarise_groups(score_all(collection, all, baselines), "quorvane")
  cbind(variant = v, s[s$method == "quorvane", c("group", columns)])
}))
for (g in unique(rows$group)) {
  cat("\n", g, "\n", sep = "")
  out <- rows[rows$group == g, c("variant", columns)]
  out[columns[-1L]] <- lapply(out[columns[-1L]], round, 3)
  print(out, row.names = FALSE)
}
