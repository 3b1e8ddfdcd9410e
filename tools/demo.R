# The main job: fit the model to a series bundled with R, forecast two years
# ahead and print the forecast's summary.
library(quorvane)
fit <- quorvane(AirPassengers)
print(fit)
set.seed(42)
fc <- predict(fit, h = 24, nsim = 1000)
print(summary(fc))
