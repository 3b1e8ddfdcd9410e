# Child of bench/run.R's memory scenario: builds the inputs for N, nsim and
# horizon, and with "run" makes one forecast. Prints the sizes in bytes of the
# result, of the training matrices, and the R-level allocation of the call.
a <- commandArgs(trailingOnly = TRUE)
source(file.path("bench", "inputs.R"))
suppressPackageStartupMessages(library(quorvane))
inputs <- make_inputs(as.integer(a[1]))
invisible(gc())
if (identical(a[4], "run")) {
  before <- gc(reset = TRUE)
  result <- run_forecast(inputs, as.integer(a[2]), as.integer(a[3]), 0L)
  training <- object.size(inputs$train_states) +
    object.size(inputs$train_residuals) + object.size(inputs$train_class_probs)
  alloc <- if (requireNamespace("bench", quietly = TRUE))
    as.numeric(bench::mark(run_forecast(inputs, as.integer(a[2]),
                                        as.integer(a[3]), 0L),
                           iterations = 1, check = FALSE)$mem_alloc) else NA
  cat("sizes", as.numeric(object.size(result)), as.numeric(training), alloc,
      "\n")
}
