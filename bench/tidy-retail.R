# QUORVANE() against fable's ETS() as a fable user meets them: aus_retail
# series (tsibbledata), the last 24 months held out, each model's forecast
# distribution scored by fabletools' accuracy() (MASE of .mean, the
# distribution's mean, and CRPS, also over the seasonal naive scale).
# Needs fable, fabletools, tsibble and tsibbledata.
#
#   R_LIBS=~/.cache/quorvane/r-lib:LIB Rscript bench/tidy-retail.R \
#     [SERIES] [CORES] [RDS]
#
# SERIES (default 40) series are taken evenly over the collection's keys;
# the per-series scores are saved to RDS.
suppressPackageStartupMessages({
  library(quorvane); library(fable); library(fabletools); library(tsibble)
  library(dplyr)
})
args <- commandArgs(trailingOnly = TRUE)
count <- if (length(args) >= 1L) as.integer(args[1L]) else 40L
cores <- if (length(args) >= 2L) as.integer(args[2L]) else 2L
out_file <- if (length(args) >= 3L) args[3L] else file.path(tempdir(), "tidy-retail.rds")
held_out <- 24L

retail <- tsibbledata::aus_retail
ids <- unique(retail$`Series ID`)
chosen <- ids[unique(round(seq(1, length(ids), length.out = count)))]

score_series <- function(id) {
  data <- filter(retail, `Series ID` == id)
  train <- filter(data, Month <= max(Month) - held_out)
  set.seed(1)
  started <- Sys.time()
  fits <- model(train, ets = ETS(Turnover), quorvane = QUORVANE(Turnover))
  fc <- forecast(fits, h = held_out)
  acc <- accuracy(fc, data, measures = list(MASE = MASE, CRPS = CRPS))
  # the same quorvane forecasts with the median as the point forecast
  q <- fc[fc$.model == "quorvane", ]
  median_error <- mean(abs(median(q$Turnover) - tail(data$Turnover, held_out)))
  scale <- mean(abs(diff(train$Turnover, lag = 12)))
  data.frame(id = id, model = acc$.model, MASE = acc$MASE, CRPS = acc$CRPS,
             scaled_CRPS = acc$CRPS / scale,
             median_MASE = ifelse(acc$.model == "quorvane",
                                  median_error / scale, NA),
             seconds = as.numeric(Sys.time() - started, units = "secs"))
}

started <- Sys.time()
rows <- do.call(rbind, parallel::mclapply(chosen, score_series,
                                          mc.cores = cores))
cat(sprintf("%s; %d aus_retail series, %d months held out; %.0f s on %d cores\n",
            format(Sys.time(), "%Y-%m-%d %H:%M"), length(chosen), held_out,
            as.numeric(Sys.time() - started, units = "secs"), cores))
saveRDS(rows, out_file)
# Series whose training part repeats its seasons exactly have no scale.
scaled <- is.finite(rows$MASE) & is.finite(rows$scaled_CRPS)
scaled <- rows$id %in% setdiff(rows$id, rows$id[!scaled])
cat(sprintf("%d series without a seasonal naive scale left out of the means\n",
            length(unique(rows$id[!scaled]))))
rows <- rows[scaled, ]
summary <- rows |>
  group_by(model) |>
  summarise(series = n(), MASE = mean(MASE), median_MASE = mean(median_MASE),
            CRPS = mean(CRPS), scaled_CRPS = mean(scaled_CRPS),
            median_seconds = median(seconds))
ets <- rows[rows$model == "ets", ]
ours <- rows[rows$model == "quorvane", ][match(ets$id, rows$id[rows$model == "quorvane"]), ]
print(as.data.frame(summary), digits = 4, row.names = FALSE)
cat(sprintf("series where quorvane's MASE / scaled CRPS is lower than ETS's: %d / %d of %d\n",
            sum(ours$MASE < ets$MASE), sum(ours$scaled_CRPS < ets$scaled_CRPS),
            nrow(ets)))
