# Runs tests/testthat against the installed package and prints one closing
# line "N passed, M failed" counted over test blocks.
library(testthat)
results <- testthat::test_dir(
  "tests/testthat", package = "quorvane", load_package = "installed",
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE, stop_on_warning = FALSE
)
df <- as.data.frame(results)
failed <- sum(df$failed > 0 | df$error)
skipped <- sum(df$skipped & !(df$failed > 0 | df$error))
passed <- nrow(df) - failed - skipped
cat(sprintf("\n%d passed, %d failed%s\n", passed, failed,
            if (skipped > 0) sprintf(", %d skipped", skipped) else ""))
quit(status = if (failed > 0 || nrow(df) == 0) 1 else 0)
