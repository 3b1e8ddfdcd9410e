# The main job, for now: a forecast of the last values of the Nile series
# from a small synthetic training set, and its summary matrix.
library(quorvane)
set.seed(42)
k <- 5
n_cases <- 200
result <- forecast_paths(
  history = as.numeric(tail(datasets::Nile, 10)), horizon = 6, nsim = 500,
  anchor_probs = numeric(0),
  train_states = matrix(rnorm(n_cases * k), n_cases, k),
  train_residuals = matrix(rnorm(n_cases * k), n_cases, k),
  train_class_probs = matrix(1 / k, n_cases, k),
  gate_coef = matrix(0, k + 1, k),
  state_center = rep(0, k), state_scale = rep(1, k)
)
summary_matrix <- result$summary_matrix
colnames(summary_matrix) <- c("mean", "median", "sd", "q05", "q25", "q75", "q95")
print(round(summary_matrix, 1))
