# Forecasts of many series from one pooled model, with the tree of the
# pooled training states kept between calls and built afresh by each call
# (options(quorvane.keep_trees)), alternated in one process with identical
# results checked:
#
#   bash tools/with-package.sh bench/pooled-trees.R [SERIES] [ROUNDS]
#
# Two pooled sets: every M1 monthly series (needs Mcomp) and SERIES
# simulated monthly series of 150 values (default 3,000, about 430,000
# cases). Each round forecasts 10 series of the set (300 paths, 18 steps,
# one thread); prints seconds per series.
suppressPackageStartupMessages(library(quorvane))
args <- commandArgs(trailingOnly = TRUE)
n_series <- if (length(args) >= 1L) as.integer(args[1L]) else 3000L
rounds <- if (length(args) >= 2L) as.integer(args[2L]) else 3L
options(quorvane.threads = 1L)

simulated <- function(n) {
  set.seed(2)
  out <- lapply(seq_len(n), function(i) {
    ts(100 + cumsum(rnorm(150)) + 10 * sin(2 * pi * (1:150) / 12),
       frequency = 12)
  })
  stats::setNames(out, paste0("s", seq_len(n)))
}

sets <- list()
if (requireNamespace("Mcomp", quietly = TRUE)) {
  monthly <- Filter(function(s) s$period == "MONTHLY", Mcomp::M1)
  sets[["M1 monthly"]] <- lapply(monthly, `[[`, "x")
}
sets[[sprintf("simulated, %d series", n_series)]] <- simulated(n_series)

forecast_ten <- function(fit, keep) {
  options(quorvane.keep_trees = keep)
  names <- names(fit$members)[seq_len(10)]
  set.seed(1)
  seconds <- system.time(means <- lapply(names, function(n) {
    predict(fit, h = 18, nsim = 300, series = n)$mean
  }))[["elapsed"]]
  list(seconds = seconds / 10, means = means)
}

cat(sprintf("%s; %d cores; R %s\n", format(Sys.time(), "%Y-%m-%d %H:%M"),
            parallel::detectCores(), getRversion()))
cat("| pooled set | training cases | built each call (s per series) |",
    "kept (s per series) | ratio |\n|---|---|---|---|---|\n")
for (label in names(sets)) {
  # The pooled training set alone, so that the own models' small trees
  # do not blur the comparison.
  fit <- quorvane(sets[[label]], pool_weight = 1)
  built <- kept <- numeric(0)
  for (r in seq_len(rounds)) {
    a <- forecast_ten(fit, FALSE)
    b <- forecast_ten(fit, TRUE)
    stopifnot(identical(a$means, b$means))
    built <- c(built, a$seconds)
    kept <- c(kept, b$seconds)
  }
  cat(sprintf("| %s | %d | %.3f | %.3f | %.2f |\n", label,
              nrow(fit$train_states), median(built), median(kept),
              median(kept) / median(built)))
}
options(quorvane.keep_trees = NULL)
