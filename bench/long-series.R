# Fit, score and tune on a long series beside ets() on the same series:
#   bash tools/with-package.sh bench/long-series.R [N]
suppressMessages({library(quorvane); library(forecast)})
n <- as.integer(if (length(commandArgs(TRUE))) commandArgs(TRUE)[1] else 1e5)
set.seed(1)
y <- ts(100 + arima.sim(list(ar = 0.6), n, sd = 2) +
          10 * sin(2 * pi * seq_len(n) / 24), frequency = 24)
time_it <- function(expr) unname(system.time(expr)[["elapsed"]])
t_ets <- time_it(e <- ets(y))
t_fit <- time_it(fit <- quorvane(y))
t_score <- time_it(s <- score(fit))
t_tune <- time_it(tuned <- suppressWarnings(tune(fit, progress = FALSE)))
cat(sprintf("n = %d, machine: %d cores, %s\n", n, parallel::detectCores(),
            sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"),
                                 value = TRUE)[1])))
print(data.frame(
  step = c("ets()", "quorvane()", "score()", "tune() (36 settings)"),
  seconds = c(t_ets, t_fit, t_score, t_tune),
  ratio_to_ets = round(c(t_ets, t_fit, t_score, t_tune) / t_ets, 2)))
cat(sprintf("threads: %s; training cases: %d; window %d\n",
            getOption("quorvane.threads", "default"), nrow(fit$train_states),
            fit$window))
