# Compares settings of quorvane() on M1 period groups with the competition
# benchmark's scoring, against ets, theta and seasonal naive from its cache.
# This is how the default window, transformation and bandwidth rules were
# chosen (so the competition rows are in-sample for them).
#
#   R_LIBS=LIB Rscript bench/variants.R GROUPS OUT.rds 'name=list(...)' ...
#
# GROUPS is a comma-separated list of yearly, quarterly, monthly; each
# variant is a name and a list of quorvane() arguments, e.g.
#   'w3=list(window = 3)' 'wide=list(state_bw = 2)' 'default=list()'
# VARIANTS_EVERY=k keeps every k-th series of the groups; VARIANTS_NSIM sets
# the paths (default 500); VARIANTS_CORES the mclapply workers (default 2).
# Baseline forecasts must already be cached by bench/competition.R.
local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
  source(file.path(dirname(normalizePath(file[1])), "competition.R"))
})

run_variants <- function(argv) {
  groups <- strsplit(argv[1], ",")[[1]]
  out <- argv[2]
  named_args <- argv[-(1:2)]
  variants <- lapply(named_args, function(a) eval(parse(text = sub("^[^=]*=", "", a))))
  names(variants) <- sub("=.*", "", named_args)
  .libPaths(c(private_library(), .libPaths()))
  suppressPackageStartupMessages({
    requireNamespace("forecast")
    requireNamespace("quorvane")
  })
  every <- as.integer(Sys.getenv("VARIANTS_EVERY", "1"))
  nsim <- as.integer(Sys.getenv("VARIANTS_NSIM", "500"))
  cores <- as.integer(Sys.getenv("VARIANTS_CORES", "2"))
  collection <- benchmark_series("m1")
  collection <- collection[group_of(collection) %in% groups]
  collection <- collection[seq(1, length(collection), by = every)]
  raw <- lapply(variants, function(args) {
    parallel_map(collection, function(s) quorvane_task(s, function(s) {
      fit <- do.call(quorvane::quorvane, c(list(s$train), args))
      stats::predict(fit, h = s$h, nsim = nsim, level = c(80, 95))
    }), cores, preschedule = FALSE)
  })
  cache <- Sys.getenv("QUORVANE_BENCH_CACHE", file.path(script_dir(), "cache"))
  cache_dir <- file.path(cache, paste0("forecast-", utils::packageVersion("forecast")))
  baselines <- c("ets", "theta", "snaive")
  raw <- c(raw, fill_baseline_cache(collection, baselines, cache_dir, 1L))
  scores <- score_all(collection, raw, baselines)
  saveRDS(scores, out)
  means <- stats::aggregate(cbind(mase, smape, scrps, cover80, cover95) ~
                              group + method, data = scores, FUN = mean)
  print(means[order(means$group, means$method), ], digits = 3, row.names = FALSE)
}

run_variants(commandArgs(trailingOnly = TRUE))
