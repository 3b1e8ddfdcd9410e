# Redraws the README's fan chart from the current defaults:
#   bash tools/with-package.sh tools/make-figures.R
library(quorvane)
fit <- quorvane(AirPassengers)
set.seed(42)
fc <- predict(fit, h = 24, nsim = 1000, level = c(50, 80, 95))
grDevices::png("man/figures/airpassengers-fan.png", width = 800, height = 450)
plot(fc, include = 72)
grDevices::dev.off()
