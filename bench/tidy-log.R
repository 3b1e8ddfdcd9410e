# Point accuracy of QUORVANE() in fabletools with and without a log on the
# response: every twelfth positive monthly M1 series, forecast over its test
# period; mean MASE of the distributions' means (.mean, what accuracy()
# scores) and medians. Needs fabletools, tsibble and Mcomp.
#
#   R_LIBS=LIB Rscript bench/tidy-log.R
suppressPackageStartupMessages({
  library(quorvane); library(fabletools); library(tsibble)
})
monthly <- Filter(function(s) s$period == "MONTHLY" && all(s$x > 0),
                  Mcomp::M1)
chosen <- monthly[seq(1, 600, by = 12)]
mase <- function(f, s) {
  mean(abs(s$xx - f)) / mean(abs(diff(as.numeric(s$x), lag = 12)))
}
scores <- t(vapply(chosen, function(s) {
  set.seed(1)
  fits <- model(as_tsibble(s$x), plain = QUORVANE(value),
                logged = QUORVANE(log(value)))
  fc <- forecast(fits, h = s$h)
  plain <- fc$.model == "plain"
  logged <- fc$.model == "logged"
  c(plain_mean = mase(fc$.mean[plain], s),
    plain_median = mase(median(fc$value[plain]), s),
    log_mean = mase(fc$.mean[logged], s),
    log_median = mase(median(fc$value[logged]), s))
}, numeric(4)))
cat(sprintf("%d series\n", nrow(scores)))
print(round(colMeans(scores), 3))
cat("largest ratio of the logged to the plain mean's MASE:",
    signif(max(scores[, "log_mean"] / scores[, "plain_mean"]), 3), "\n")
