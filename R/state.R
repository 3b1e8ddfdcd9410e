# Window states computed in R for many windows at once. The arithmetic
# follows the native kernels operation by operation (left-to-right sums,
# the same quantile and median rules, the same scale cascade), so that the
# training states agree with the states the simulator computes for its paths.

# Rows of the result are the windows y[i + 0:(window - 1)] for the given
# starting positions i.
window_matrix <- function(y, window, starts) {
  idx <- outer(starts, seq_len(window) - 1L, `+`)
  matrix(y[idx], nrow = length(starts), ncol = window)
}

row_sort <- function(m) {
  if (ncol(m) == 1L) return(m)
  # One sort of all values keyed by row, instead of a sort per row.
  matrix(m[order(row(m), m)], nrow(m), ncol(m), byrow = TRUE)
}

# The sorted values of each column of m, as a list: sort(m[, j]) for every
# j, with one sort keyed by column when nothing is missing (sort() drops
# missing values, so then column by column).
column_sorts <- function(m) {
  columns <- seq_len(ncol(m))
  if (anyNA(m)) return(lapply(columns, function(j) sort(m[, j])))
  s <- matrix(m[order(col(m), m)], nrow(m))
  lapply(columns, function(j) s[, j])
}

# Median of each row of a row-sorted matrix.
sorted_median <- function(s) {
  m <- ncol(s)
  if (m %% 2L == 1L) s[, (m + 1L) %/% 2L] else
    (s[, m %/% 2L] + s[, m %/% 2L + 1L]) * 0.5
}

# Interpolate between sorted columns k and k + 1 with weight g, in the form
# (1 - g) * s_k + g * s_(k+1).
interpolate_sorted <- function(s, h) {
  k <- floor(h)
  g <- h - k
  (1 - g) * s[, k] + g * s[, k + 1L]
}

# Sample quantile (Hyndman and Fan definition 8) of each sorted row.
sorted_quantile8 <- function(s, p) {
  m <- ncol(s)
  if (m == 1L || p <= 0) return(s[, 1L])
  if (p >= 1) return(s[, m])
  third <- 1 / 3
  h <- (m + third) * p + third
  if (h <= 1) return(s[, 1L])
  if (h >= m) return(s[, m])
  interpolate_sorted(s, h)
}

# Linear-interpolation quartiles (definition 7), with the position written
# the way the scale cascade evaluates it.
sorted_quartile7 <- function(s, upper) {
  m <- ncol(s)
  if (m == 1L) return(s[, 1L])
  h <- if (upper) 0.75 * (m - 1) + 1 else (m - 1) * 0.25 + 1
  k <- floor(h)
  if (k <= 0) return(s[, 1L])
  if (k >= m) return(s[, m])
  interpolate_sorted(s, h)
}

# Robust scale of each window: scaled MAD, then scaled IQR, then the sample
# standard deviation, then a quarter of the range, then a tiny floor; the
# first candidate that is finite and at least 1e-8 wins.
window_robust_scale <- function(w, sorted, center, mean) {
  n <- ncol(w)
  usable <- function(x) is.finite(x) & x >= 1e-8
  mad <- sorted_median(row_sort(abs(w - center))) * 1.4826
  iqr <- (sorted_quartile7(sorted, TRUE) - sorted_quartile7(sorted, FALSE)) /
    1.349
  sdev <- rep(NA_real_, nrow(w))
  if (n >= 2L) {
    ss <- 0
    for (j in seq_len(n)) ss <- ss + (w[, j] - mean) * (w[, j] - mean)
    sdev <- sqrt(ss / (n - 1))
  }
  quarter <- (sorted[, n] - sorted[, 1L]) * 0.25
  floor_scale <- pmax(abs(center), 1) * 1e-8
  ifelse(usable(mad), mad,
         ifelse(usable(iqr), iqr,
                ifelse(usable(sdev), sdev,
                       ifelse(usable(quarter), quarter, floor_scale))))
}

#' Window states as the simulator computes them
#'
#' Computes, for every row of a matrix of windows, the anchor values, the
#' robust window scale and the state features that the path simulation uses.
#' Anchors are, in order, the window mean, median, minimum, maximum, the
#' least-squares trend extrapolated one step, and one quantile (Hyndman and
#' Fan's definition 8) per entry of `anchor_probs`.
#'
#' @param windows Numeric matrix, one window per row, oldest value first.
#' @param relative_state If `TRUE`, a state's features are its anchor values
#'   minus the last window value, in window scales; if `FALSE`, the anchor
#'   values themselves.
#' @inheritParams quorvane
#' @return A list with `anchors` and `features` (matrices with one column per
#'   anchor) and `scale` (one value per window).
#' @export
#' @examples
#' window_states(rbind(c(1, 2, 3, 4, 1000), c(0, 0, 0, 0, 10)))
window_states <- function(windows, anchor_probs = 0.5, relative_state = TRUE) {
  if (!is.matrix(windows)) windows <- matrix(windows, nrow = 1L)
  storage.mode(windows) <- "double"
  n <- ncol(windows)
  if (n < 1L) stop("windows must have at least one column.", call. = FALSE)
  total <- 0
  for (j in seq_len(n)) total <- total + windows[, j]
  wmean <- total / n
  sorted <- row_sort(windows)
  wmedian <- sorted_median(sorted)
  tbar <- 0.5 * (n + 1)
  sxy <- 0
  sxx <- 0
  for (j in seq_len(n)) {
    d <- j - tbar
    sxy <- sxy + (windows[, j] - wmean) * d
    sxx <- sxx + d * d
  }
  slope <- if (is.finite(sxx) && sxx > 0) sxy / sxx else 0 * sxy
  trend <- ((n + 1) - tbar) * slope + wmean
  scale <- window_robust_scale(windows, sorted, wmedian, wmean)
  quantiles <- vapply(anchor_probs, function(p) sorted_quantile8(sorted, p),
                      numeric(nrow(windows)))
  anchors <- cbind(wmean, wmedian, sorted[, 1L], sorted[, n], trend,
                   matrix(quantiles, nrow = nrow(windows)))
  dimnames(anchors) <- list(NULL, anchor_names(anchor_probs))
  features <- if (relative_state) (anchors - windows[, n]) / scale else anchors
  list(anchors = anchors, scale = scale, features = features)
}

anchor_names <- function(anchor_probs) {
  c("mean", "median", "min", "max", "trend",
    if (length(anchor_probs)) sprintf("q%g", 100 * anchor_probs))
}
