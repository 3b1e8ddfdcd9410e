# Hold-out accuracy study: the last h values of each series (h = two seasonal
# cycles, 8 for non-seasonal series) are forecast from the rest. For each
# method: CRPS of the forecast distribution, coverage of the 80% and 95%
# intervals and MASE of the median.
#
#   Rscript bench/accuracy.R [nsim] [output.md]
#
# Needs the installed package; the comparison methods need the forecast
# package.
suppressPackageStartupMessages(library(quorvane))
args <- commandArgs(trailingOnly = TRUE)
nsim <- if (length(args) >= 1) as.integer(args[1]) else 1000L
out_file <- if (length(args) >= 2) args[2] else ""
have_forecast <- requireNamespace("forecast", quietly = TRUE)

series_names <- c("AirPassengers", "co2", "nottem", "UKDriverDeaths",
                  "USAccDeaths", "ldeaths", "UKgas", "JohnsonJohnson", "Nile",
                  "lynx", "LakeHuron", "sunspot.year", "WWWusage", "austres",
                  "uspop")

# CRPS of a weighted discrete distribution (exact):
# E|X - y| - E|X - X'| / 2, with the pair term from the sorted values.
crps_discrete <- function(values, weights, y) {
  o <- order(values)
  x <- values[o]
  w <- weights[o] / sum(weights)
  cdf <- cumsum(w)
  sum(w * abs(x - y)) - sum(w * x * (2 * cdf - w - 1))
}

crps_normal <- function(mean, sd, y) {
  z <- (y - mean) / sd
  sd * (z * (2 * stats::pnorm(z) - 1) + 2 * stats::dnorm(z) - 1 / sqrt(pi))
}

# MASE scale: in-sample mean absolute (seasonal) naive difference.
mase_scale <- function(train) {
  lag <- max(1L, round(stats::frequency(train)))
  if (length(train) <= lag) lag <- 1L
  mean(abs(diff(as.numeric(train), lag = lag)))
}

weighted_quantile <- function(values, weights, p) {
  o <- order(values)
  cdf <- cumsum(weights[o]) / sum(weights)
  values[o][vapply(p, function(q) which(cdf >= q)[1], 1L)]
}

# Summary of a forecast given as a list of per-step (values, weights).
score_distribution <- function(steps, test, scale) {
  h <- length(test)
  crps <- cover80 <- cover95 <- abs_err <- numeric(h)
  for (s in seq_len(h)) {
    v <- steps[[s]]$values
    w <- steps[[s]]$weights
    q <- weighted_quantile(v, w, c(0.025, 0.1, 0.5, 0.9, 0.975))
    crps[s] <- crps_discrete(v, w, test[s])
    cover80[s] <- test[s] >= q[2] && test[s] <= q[4]
    cover95[s] <- test[s] >= q[1] && test[s] <= q[5]
    abs_err[s] <- abs(test[s] - q[3])
  }
  c(crps = mean(crps), cover80 = mean(cover80), cover95 = mean(cover95),
    mase = mean(abs_err) / scale)
}

path_steps <- function(paths) {
  lapply(seq_len(ncol(paths)), function(s)
    list(values = paths[, s], weights = rep(1, nrow(paths))))
}

quorvane_method <- function(train, h) {
  fit <- quorvane(train)
  fc <- predict(fit, h = h, nsim = nsim)
  # the simulator's step mixtures, with the fit's seasonal pattern put back
  lapply(seq_len(h), function(s)
    list(values = quorvane:::reseasonalise(fc$native$mixture_values[[s]],
                                           fit$season, length(train) + s),
         weights = fc$native$mixture_weights[[s]]))
}

simulated_paths <- function(model, h) {
  t(vapply(seq_len(nsim), function(i)
    as.numeric(stats::simulate(model, nsim = h, future = TRUE)), numeric(h)))
}

ets_method <- function(train, h) path_steps(simulated_paths(forecast::ets(train), h))
arima_method <- function(train, h) path_steps(simulated_paths(forecast::auto.arima(train), h))

naive_scores <- function(train, test, scale) {
  h <- length(test)
  seasonal <- stats::frequency(train) > 1
  fc <- if (seasonal) forecast::snaive(train, h = h, level = c(80, 95)) else
    forecast::naive(train, h = h, level = c(80, 95))
  mu <- as.numeric(fc$mean)
  sd <- (as.numeric(fc$upper[, 1]) - mu) / stats::qnorm(0.9)
  c(crps = mean(crps_normal(mu, sd, test)),
    cover80 = mean(test >= fc$lower[, 1] & test <= fc$upper[, 1]),
    cover95 = mean(test >= fc$lower[, 2] & test <= fc$upper[, 2]),
    mase = mean(abs(test - mu)) / scale)
}

rows <- list()
for (name in series_names) {
  y <- get(name, envir = asNamespace("datasets"))
  f <- stats::frequency(y)
  h <- if (f > 1) 2L * round(f) else 8L
  n <- length(y)
  train <- stats::window(y, end = stats::time(y)[n - h])
  test <- as.numeric(y)[(n - h + 1):n]
  scale <- mase_scale(train)
  set.seed(2024)
  res <- list(quorvane = score_distribution(quorvane_method(train, h), test, scale))
  if (have_forecast) {
    set.seed(2024)
    res$ets <- score_distribution(ets_method(train, h), test, scale)
    set.seed(2024)
    res$arima <- score_distribution(arima_method(train, h), test, scale)
    res$naive <- naive_scores(train, test, scale)
  }
  for (m in names(res)) {
    rows[[length(rows) + 1L]] <- data.frame(series = name, h = h, method = m,
                                            t(res[[m]]))
  }
  message(name, " done")
}
results <- do.call(rbind, rows)

wide <- function(col) {
  stats::reshape(results[, c("series", "method", col)], idvar = "series",
                 timevar = "method", direction = "wide")
}
crps <- wide("crps")
names(crps) <- sub("crps.", "", names(crps), fixed = TRUE)
lines <- c(
  sprintf("nsim = %d; h = 2 x frequency (8 for non-seasonal series)", nsim), "",
  "| series | h | CRPS quorvane | CRPS ets | CRPS arima | CRPS naive | ratio to ets | cover80 | cover95 | MASE quorvane | MASE ets |",
  "|---|---|---|---|---|---|---|---|---|---|---|"
)
for (name in series_names) {
  r <- results[results$series == name, ]
  get_val <- function(m, col) { v <- r[r$method == m, col]; if (length(v)) v else NA }
  lines <- c(lines, sprintf(
    "| %s | %d | %.4g | %.4g | %.4g | %.4g | %.2f | %.2f | %.2f | %.2f | %.2f |",
    name, r$h[1], get_val("quorvane", "crps"), get_val("ets", "crps"),
    get_val("arima", "crps"), get_val("naive", "crps"),
    get_val("quorvane", "crps") / get_val("ets", "crps"),
    get_val("quorvane", "cover80"), get_val("quorvane", "cover95"),
    get_val("quorvane", "mase"), get_val("ets", "mase")))
}
agg <- aggregate(cbind(cover80, cover95, mase) ~ method, data = results, FUN = mean)
ratio <- function(m) mean(crps[[m]] / crps$ets)
lines <- c(lines, "", "| method | mean CRPS ratio to ets | mean cover80 | mean cover95 | mean MASE |",
           "|---|---|---|---|---|")
for (m in agg$method) {
  a <- agg[agg$method == m, ]
  lines <- c(lines, sprintf("| %s | %.3f | %.3f | %.3f | %.3f |", m,
                            if (have_forecast) ratio(m) else NA,
                            a$cover80, a$cover95, a$mase))
}
cat(lines, sep = "\n")
if (nzchar(out_file)) writeLines(lines, out_file)
