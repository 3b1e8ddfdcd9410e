// Resampling kernels: offspring counts per anchor, the index shuffle and
// anchor-stratified resampling.
#include "quorvane.h"

#include <algorithm>
#include <cmath>

namespace {

const char *const STRATIFIED_ERROR =
    "Internal anchor-stratified resampling error.";

// Appends m cells of one anchor chosen systematically along its column of
// weights (column_sum finite and positive). One uniform draw.
void systematic_within_anchor(const std::vector<double> &cell_weights,
                              int nsim, int n_anchors, int anchor, int m,
                              double column_sum,
                              std::vector<double> &column_cdf,
                              std::vector<int> &cells) {
  double running = 0.0;
  for (int k = 0; k < nsim; k++) {
    running += cell_weights[static_cast<std::size_t>(k) * n_anchors + anchor] /
               column_sum;
    column_cdf[k] = running;
  }
  column_cdf[nsim - 1] = 1.0;

  const double u0 = Rf_runif(0.0, 1.0 / static_cast<double>(m));
  int k = 0;
  for (int l = 0; l < m; l++) {
    const double t = static_cast<double>(l) / static_cast<double>(m) + u0;
    while (k < nsim - 1 && t > column_cdf[k])
      k++;
    cells.push_back(k * n_anchors + anchor);
  }
}

// Appends m cells of one anchor with paths chosen uniformly, one draw each.
void uniform_within_anchor(int nsim, int n_anchors, int anchor, int m,
                           std::vector<int> &cells) {
  for (int l = 0; l < m; l++) {
    const double u = Rf_runif(0.0, static_cast<double>(nsim));
    int k = static_cast<int>(std::floor(u));
    if (k >= nsim)
      k = nsim - 1;
    cells.push_back(k * n_anchors + anchor);
  }
}

} // namespace

std::vector<int> anchor_offspring_counts(std::vector<double> anchor_weights,
                                         int total_offspring) {
  const int n = static_cast<int>(anchor_weights.size());
  std::vector<int> counts(n, 0);
  if (n == 0)
    return counts;

  double sum = 0.0;
  for (int i = 0; i < n; i++) {
    if (!R_finite(anchor_weights[i]) || anchor_weights[i] < 0.0)
      anchor_weights[i] = 0.0;
    sum += anchor_weights[i];
  }
  for (int i = 0; i < n; i++)
    anchor_weights[i] = sum <= 0.0 ? 1.0 / static_cast<double>(n)
                                   : anchor_weights[i] / sum;

  const double total = static_cast<double>(total_offspring);
  std::vector<double> remainders(n);
  int assigned = 0;
  for (int i = 0; i < n; i++) {
    const double x = anchor_weights[i] * total;
    counts[i] = static_cast<int>(std::floor(x));
    remainders[i] = x - static_cast<double>(counts[i]);
    assigned += counts[i];
  }

  std::vector<int> remainder_order(n);
  for (int i = 0; i < n; i++)
    remainder_order[i] = i;
  std::sort(remainder_order.begin(), remainder_order.end(),
            [&remainders](int a, int b) { return remainders[a] > remainders[b]; });

  const int leftover = total_offspring - assigned;
  for (int k = 0; k < leftover; k++)
    counts[remainder_order[k % n]] += 1;
  return counts;
}

void shuffle_indices(std::vector<int> &indices) {
  const int n = static_cast<int>(indices.size());
  for (int i = n - 1; i >= 1; i--) {
    const double u = Rf_runif(0.0, static_cast<double>(i) + 1.0);
    int j = static_cast<int>(std::floor(u));
    if (j > i)
      j = i;
    std::swap(indices[i], indices[j]);
  }
}

std::vector<int> anchor_stratified_resample(
    const std::vector<double> &cell_weights, int nsim, int n_anchors) {
  std::vector<double> anchor_mean_weights(n_anchors, 0.0);
  for (int a = 0; a < n_anchors; a++)
    for (int path = 0; path < nsim; path++)
      anchor_mean_weights[a] +=
          cell_weights[static_cast<std::size_t>(path) * n_anchors + a] /
          static_cast<double>(nsim);

  const std::vector<int> offspring_counts =
      anchor_offspring_counts(anchor_mean_weights, nsim);
  if (nsim >= 1 && n_anchors == 0)
    Rcpp::stop(STRATIFIED_ERROR);

  std::vector<int> cells;
  cells.reserve(nsim);
  std::vector<double> column_cdf(nsim);
  for (int a = 0; a < n_anchors; a++) {
    const int m = offspring_counts[a];
    if (m < 1)
      continue;
    double column_sum = 0.0;
    for (int path = 0; path < nsim; path++)
      column_sum += cell_weights[static_cast<std::size_t>(path) * n_anchors + a];
    if (R_finite(column_sum) && column_sum > 0.0)
      systematic_within_anchor(cell_weights, nsim, n_anchors, a, m, column_sum,
                               column_cdf, cells);
    else
      uniform_within_anchor(nsim, n_anchors, a, m, cells);
  }
  if (static_cast<int>(cells.size()) != nsim)
    Rcpp::stop(STRATIFIED_ERROR);

  shuffle_indices(cells);
  return cells;
}
