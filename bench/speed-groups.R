# Time per series of quorvane's fit plus a 1,000-path forecast beside the
# forecast package's ets() fit plus its forecast, alternating series by
# series in one process, on every k-th M1 series of each period group
# (the competition's horizons). Prints the median seconds of each and their
# ratio per group.
#
#   Rscript bench/speed-groups.R [series per group] [--lib=DIR]
args <- commandArgs(trailingOnly = TRUE)
lib <- sub("^--lib=", "", grep("^--lib=", args, value = TRUE))
args <- grep("^--", args, value = TRUE, invert = TRUE)
per_group <- if (length(args)) as.integer(args[1]) else 10L
private <- Sys.getenv("QUORVANE_CRAN_LIB", path.expand("~/.cache/quorvane/r-lib"))
.libPaths(c(lib, private, .libPaths()))
suppressPackageStartupMessages({
  library(quorvane)
  requireNamespace("forecast")
})
m1 <- Mcomp::M1
elapsed <- function(f) {
  t0 <- proc.time()[["elapsed"]]
  f()
  proc.time()[["elapsed"]] - t0
}
rows <- list()
for (group in c("YEARLY", "QUARTERLY", "MONTHLY")) {
  members <- Filter(function(s) s$period == group, m1)
  chosen <- members[round(seq(1, length(members), length.out = per_group))]
  for (s in chosen) {
    h <- length(s$xx)
    set.seed(1)
    ours <- elapsed(function() predict(quorvane(s$x), h = h, nsim = 1000L))
    theirs <- elapsed(function() {
      forecast::forecast(forecast::ets(s$x), h = h, level = c(80, 95))
    })
    rows[[length(rows) + 1L]] <- data.frame(group = tolower(group),
                                            series = s$sn, quorvane = ours,
                                            ets = theirs)
  }
}
d <- do.call(rbind, rows)
out <- do.call(rbind, lapply(split(d, d$group), function(g) {
  data.frame(group = g$group[1], n = nrow(g),
             quorvane = stats::median(g$quorvane), ets = stats::median(g$ets),
             ratio = stats::median(g$quorvane) / stats::median(g$ets))
}))
cat(sprintf("%s; %d cores; load %s\n", format(Sys.time(), "%Y-%m-%d %H:%M"),
            parallel::detectCores(), readLines("/proc/loadavg")))
print(out, row.names = FALSE, digits = 3)
