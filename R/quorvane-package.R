#' quorvane: probabilistic multi-step forecasts by path simulation
#'
#' Simulates many future paths of one series. At every step each path turns
#' its window into anchor values (mean, median, minimum, maximum, trend and
#' window quantiles) and a state; a softmax gate weighs the anchors; the
#' nearest training states supply residuals. The (path, anchor) candidates
#' form a mixture that is summarised and resampled. All randomness comes from
#' R's generator, so results are reproducible under [set.seed()].
#'
#' The native routines are reached through [forecast_paths()] and
#' [component_densities()], which take prepared training data; [quorvane()]
#' prepares it from a series or a collection of series, and
#' [forecast_many()] forecasts every series of a collection.
#'
#' @keywords internal
#' @aliases quorvane-package
#' @useDynLib quorvane, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"

.onLoad <- function(libname, pkgname) {
  # How many times forecast_many() and a pooled fit send again a chunk whose
  # worker was lost.
  if (is.null(getOption("quorvane.retries"))) options(quorvane.retries = 2L)
}
