# Speed and memory of the forecast and the component density, each beside the
# bare exact k-nearest-neighbour search a user would otherwise run on the same
# queries. Run from the repository root with the package installed:
#
#   Rscript bench/run.R [F1 F2 F3 D1 G1 P1 scaling memory] [--reps=N]
#
# (bash bench/run.sh installs the working tree first). Prints one table per
# scenario: median seconds, and each row's time relative to the fastest peer.
# Every quorvane row runs with 1 and with 2 threads; the peers run on one.

argv <- commandArgs(trailingOnly = TRUE)
reps <- 5L
for (a in grep("^--reps=", argv, value = TRUE))
  reps <- as.integer(sub("^--reps=", "", a))
scenarios <- setdiff(argv, grep("^--", argv, value = TRUE))
if (!length(scenarios))
  scenarios <- c("F1", "F2", "F3", "D1", "G1", "P1", "scaling", "memory")

source(file.path("bench", "inputs.R"))
suppressPackageStartupMessages(library(quorvane))
# Every timed call builds its own tree, as each peer's search builds its own;
# bench/many.R and bench/pooled-trees.R show what keeping trees saves.
options(quorvane.keep_trees = FALSE)
have_bench <- requireNamespace("bench", quietly = TRUE)
have_rann <- requireNamespace("RANN", quietly = TRUE)
have_fnn <- requireNamespace("FNN", quietly = TRUE)

# Median seconds (and R-level allocation, when bench is there) of each
# expression in `exprs`, a named list of functions without arguments. Each
# round runs every expression once, so that a slow spell of a shared machine
# falls on all of them alike rather than on one.
measure <- function(exprs, n = reps) {
  seconds <- matrix(NA_real_, n, length(exprs))
  for (i in seq_len(n))
    for (e in seq_along(exprs))
      seconds[i, e] <- system.time(exprs[[e]]())[["elapsed"]]
  mem <- if (have_bench) vapply(exprs, function(f)
    as.numeric(bench::bench_memory(f())$mem_alloc) / 2^20, numeric(1))
  else NA
  data.frame(what = names(exprs), median_s = apply(seconds, 2, median),
             mem_alloc_mb = unname(mem))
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

# Our rows, each with 1 and 2 threads.
with_threads <- function(runs) {
  out <- list()
  for (name in names(runs)) for (threads in 1:2) {
    out[[sprintf("%s, %d thread%s", name, threads,
                 if (threads > 1) "s" else "")]] <-
      local({
        run <- runs[[name]]
        n <- threads
        function() run(n)
      })
  }
  out
}

forecast_scenario <- function(title, n_cases, nsim, horizon,
                              inputs = make_inputs(n_cases),
                              queries = make_queries(inputs, nsim * horizon),
                              modes = c(0L, 2L)) {
  peers <- peer_searches(inputs$train_states, queries, 50L)
  runs <- list()
  for (mode in modes) {
    runs[[sprintf("forecast, %s (mode %d)",
                  if (mode == 0L) "systematic" else "stratified", mode)]] <-
      local({
        m <- mode
        function(threads) run_forecast(inputs, nsim, horizon, m,
                                       threads = threads)
      })
  }
  tab <- measure(c(with_threads(runs), peers))
  report(sprintf("%s: N = %d, K = %d, nsim = %d, horizon = %d, k = 50 (%d queries)",
                 title, nrow(inputs$train_states), ncol(inputs$train_states),
                 nsim, horizon, nsim * horizon),
         tab, names(peers))
}

density_scenario <- function(n_cases) {
  inputs <- make_inputs(n_cases)
  peers <- peer_searches(inputs$train_states, inputs$train_states, 50L)
  runs <- list("component densities" = function(threads)
    run_density(inputs, threads = threads))
  tab <- measure(c(with_threads(runs), peers), n = max(3L, reps %/% 2L))
  report(sprintf("D1: N = %d, K = 9, k = 50 (peers: %d queries over all rows)",
                 n_cases, n_cases), tab, names(peers))
}

gaussian_scenario <- function() {
  inputs <- make_gaussian_inputs(5000L)
  forecast_scenario("G1 (F1 on independent Gaussian states; peers: Gaussian queries)",
                    5000L, 1000L, 24L, inputs = inputs,
                    queries = make_gaussian_queries(inputs, 24000L),
                    modes = 0L)
}

pooled_scenario <- function() {
  inputs <- make_pooled_inputs()
  if (is.null(inputs)) {
    cat("\n## P1: skipped (needs the Mcomp package)\n")
    return(invisible())
  }
  cat(sprintf("\n(P1 pools the windows of %d monthly M1 series)\n",
              inputs$n_series))
  forecast_scenario("P1 (pooled M1 monthly states)", nrow(inputs$train_states),
                    1000L, 18L, inputs = inputs, modes = 0L)
}

scaling_scenario <- function() {
  grid <- expand.grid(nsim = c(1000L, 2000L, 4000L), N = c(5000L, 10000L,
                                                           20000L))
  grid <- grid[grid$nsim == 1000L | grid$N == 5000L, ]
  times <- vapply(seq_len(nrow(grid)), function(i) {
    inputs <- make_inputs(grid$N[i])
    measure(list(f = function()
      run_forecast(inputs, grid$nsim[i], 24L, 0L, threads = 1L)),
      n = 3L)$median_s
  }, numeric(1))
  base <- times[grid$nsim == 1000L & grid$N == 5000L]
  grid$median_s <- signif(times, 4)
  grid$time_ratio <- round(times / base, 2)
  grid$size_ratio <- (grid$nsim / 1000) * (grid$N / 5000)
  cat("\n## Scaling: F1 (horizon 24, mode 0, 1 thread) with nsim and N",
      "doubled twice\n")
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
if ("G1" %in% scenarios) gaussian_scenario()
if ("P1" %in% scenarios) pooled_scenario()
if ("scaling" %in% scenarios) scaling_scenario()
if ("memory" %in% scenarios) memory_scenario()
