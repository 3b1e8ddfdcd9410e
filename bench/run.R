# Speed and memory of the forecast and the component density, each beside the
# bare exact k-nearest-neighbour search a user would otherwise run on the same
# queries. Run from the repository root with the package installed:
#
#   Rscript bench/run.R [F1 F2 F3 D1 scaling memory] [--reps=N]
#
# (bash bench/run.sh installs the working tree first). Prints one table per
# scenario: median seconds, and each row's time relative to the faster peer.

argv <- commandArgs(trailingOnly = TRUE)
reps <- 5L
for (a in grep("^--reps=", argv, value = TRUE))
  reps <- as.integer(sub("^--reps=", "", a))
scenarios <- setdiff(argv, grep("^--", argv, value = TRUE))
if (!length(scenarios))
  scenarios <- c("F1", "F2", "F3", "D1", "scaling", "memory")

source(file.path("bench", "inputs.R"))
suppressPackageStartupMessages(library(quorvane))
have_bench <- requireNamespace("bench", quietly = TRUE)
have_rann <- requireNamespace("RANN", quietly = TRUE)
have_fnn <- requireNamespace("FNN", quietly = TRUE)

# Median seconds (and R-level allocation, when bench is there) of each
# expression in `exprs`, a named list of functions without arguments.
measure <- function(exprs, n = reps) {
  if (have_bench) {
    res <- bench::mark(exprs = lapply(exprs, function(f) call("f_", f)),
                       iterations = n, check = FALSE, filter_gc = FALSE,
                       env = list2env(list(f_ = function(f) f())))
    return(data.frame(what = names(exprs),
                      median_s = as.numeric(res$median),
                      mem_alloc_mb = as.numeric(res$mem_alloc) / 2^20))
  }
  med <- vapply(exprs, function(f) {
    median(replicate(n, system.time(f())[["elapsed"]]))
  }, numeric(1))
  data.frame(what = names(exprs), median_s = unname(med), mem_alloc_mb = NA)
}

peer_searches <- function(train, queries, k) {
  peers <- list()
  if (have_rann)
    peers[["RANN::nn2 (kd-tree)"]] <- function() RANN::nn2(train, queries, k)
  if (have_fnn) {
    peers[["FNN::get.knnx brute"]] <- function()
      FNN::get.knnx(train, queries, k, algorithm = "brute")
    peers[["FNN::get.knnx kd_tree"]] <- function()
      FNN::get.knnx(train, queries, k, algorithm = "kd_tree")
  }
  peers
}

report <- function(title, tab, peer_names) {
  fastest <- if (length(peer_names))
    min(tab$median_s[tab$what %in% peer_names]) else NA
  tab$vs_fastest_peer <- round(tab$median_s / fastest, 3)
  tab$median_s <- signif(tab$median_s, 4)
  tab$mem_alloc_mb <- signif(tab$mem_alloc_mb, 4)
  cat("\n##", title, "\n")
  print(tab, row.names = FALSE)
  invisible(tab)
}

forecast_scenario <- function(title, n_cases, nsim, horizon) {
  inputs <- make_inputs(n_cases)
  queries <- make_queries(inputs, nsim * horizon)
  peers <- peer_searches(inputs$train_states, queries, 50L)
  ours <- list(
    "forecast, systematic (mode 0)" = function()
      run_forecast(inputs, nsim, horizon, 0L),
    "forecast, stratified (mode 2)" = function()
      run_forecast(inputs, nsim, horizon, 2L)
  )
  tab <- measure(c(ours, peers))
  report(sprintf("%s: N = %d, nsim = %d, horizon = %d, k = 50 (%d queries)",
                 title, n_cases, nsim, horizon, nsim * horizon),
         tab, names(peers))
}

density_scenario <- function(n_cases) {
  inputs <- make_inputs(n_cases)
  peers <- peer_searches(inputs$train_states, inputs$train_states, 50L)
  ours <- list("component densities" = function() run_density(inputs))
  tab <- measure(c(ours, peers), n = max(3L, reps %/% 2L))
  report(sprintf("D1: N = %d, K = 9, k = 50 (peers: %d queries over all rows)",
                 n_cases, n_cases), tab, names(peers))
}

scaling_scenario <- function() {
  grid <- expand.grid(nsim = c(1000L, 2000L, 4000L), N = c(5000L, 10000L,
                                                           20000L))
  grid <- grid[grid$nsim == 1000L | grid$N == 5000L, ]
  times <- vapply(seq_len(nrow(grid)), function(i) {
    inputs <- make_inputs(grid$N[i])
    measure(list(f = function()
      run_forecast(inputs, grid$nsim[i], 24L, 0L)), n = 3L)$median_s
  }, numeric(1))
  base <- times[grid$nsim == 1000L & grid$N == 5000L]
  grid$median_s <- signif(times, 4)
  grid$time_ratio <- round(times / base, 2)
  grid$size_ratio <- (grid$nsim / 1000) * (grid$N / 5000)
  cat("\n## Scaling: F1 (horizon 24, mode 0) with nsim and N doubled twice\n")
  print(grid, row.names = FALSE)
}

# Peak resident memory of a child process that runs one forecast, minus that
# of a child that only builds the inputs.
memory_scenario <- function() {
  child <- file.path("bench", "memory_child.R")
  peak_kb <- function(...) {
    out <- system2("/usr/bin/time", c("-v", "Rscript", child, ...),
                   stdout = TRUE, stderr = TRUE)
    line <- grep("Maximum resident set size", out, value = TRUE)
    sizes <- grep("^sizes", out, value = TRUE)
    list(kb = as.numeric(sub(".*: *", "", line)), sizes = sizes)
  }
  rows <- lapply(list(F1 = c(5000L, 1000L, 24L), F2 = c(200000L, 200L, 12L)),
                 function(p) {
    base <- peak_kb(p, "inputs")
    run <- peak_kb(p, "run")
    s <- as.numeric(strsplit(sub("^sizes ", "", run$sizes), " ")[[1]])
    data.frame(N = p[1], nsim = p[2], horizon = p[3],
               peak_rss_delta_mb = round((run$kb - base$kb) / 1024, 1),
               result_mb = round(s[1] / 2^20, 1),
               training_mb = round(s[2] / 2^20, 1),
               r_alloc_mb = round(s[3] / 2^20, 1))
  })
  cat("\n## Memory: peak RSS of the forecast call (child process) beside the",
      "result and the training matrices\n")
  print(do.call(rbind, rows), row.names = FALSE)
}

cat(sprintf("quorvane %s, R %s, %s, %s\n", packageVersion("quorvane"),
            getRversion(), Sys.Date(),
            sub("^model name\\s*:\\s*", "", grep("^model name",
              readLines("/proc/cpuinfo"), value = TRUE)[1])))
if ("F1" %in% scenarios) forecast_scenario("F1", 5000L, 1000L, 24L)
if ("F2" %in% scenarios) forecast_scenario("F2", 200000L, 200L, 12L)
if ("F3" %in% scenarios) forecast_scenario("F3", 2000L, 20000L, 12L)
if ("D1" %in% scenarios) density_scenario(20000L)
if ("scaling" %in% scenarios) scaling_scenario()
if ("memory" %in% scenarios) memory_scenario()
