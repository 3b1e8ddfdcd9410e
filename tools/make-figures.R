# Redraws the README's fan charts from the current defaults:
#   bash tools/with-package.sh tools/make-figures.R
library(quorvane)
fit <- quorvane(AirPassengers)
set.seed(42)
fc <- predict(fit, h = 24, nsim = 1000, level = c(50, 80, 95))
grDevices::png("man/figures/airpassengers-fan.png", width = 800, height = 450)
plot(fc, include = 72)
grDevices::dev.off()

# The tidy example's fan chart (needs fabletools, tsibble, fable, ggplot2).
tidy <- c("fabletools", "fable", "tsibble", "dplyr", "ggplot2")
if (all(vapply(tidy, requireNamespace, TRUE, quietly = TRUE))) {
  suppressPackageStartupMessages({
    library(fabletools); library(fable); library(tsibble); library(dplyr)
  })
  monthly <- list(AirPassengers = AirPassengers, USAccDeaths = USAccDeaths,
                  mdeaths = mdeaths, fdeaths = fdeaths)
  series <- lapply(monthly, function(y) as_tibble(as_tsibble(y))) |>
    bind_rows(.id = "series") |>
    as_tsibble(key = series, index = index)
  train <- series |> group_by_key() |> filter(row_number() <= n() - 12) |>
    ungroup()
  fits <- model(train, quorvane = QUORVANE(value))
  set.seed(1)
  fc <- forecast(fits, h = 12)
  recent <- series |> group_by_key() |> filter(row_number() > n() - 48) |>
    ungroup()
  chart <- suppressWarnings(autoplot(fc, recent, level = c(50, 80, 95))) +
    ggplot2::facet_wrap(ggplot2::vars(series), scales = "free") +
    ggplot2::labs(title = paste("QUORVANE() forecasts, 12 months, with",
                                "50/80/95% intervals"), x = NULL, y = NULL)
  ggplot2::ggsave("man/figures/tidy-fan.png", chart, width = 8, height = 5,
                  dpi = 100)
}
