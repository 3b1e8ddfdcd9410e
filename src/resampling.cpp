// Resampling: the systematic, multinomial, anchor-stratified and
// own-lineage schemes, offspring counts per anchor, the index shuffle, and
// the trace-back.
#include "resampling.h"

namespace {

const char *const STRATIFIED_ERROR =
    "Internal anchor-stratified resampling error.";

// Positions of the m points l / m + u0, l = 0 .. m - 1, along n cumulative
// weights: for each the first position at or above it, or the last. The
// cursor never moves back, so the positions do not decrease.
void systematic_positions(const double *cumulative, int n, int m, double u0,
                          int *positions) {
  int c = 0;
  for (int l = 0; l < m; l++) {
    const double t = static_cast<double>(l) / static_cast<double>(m) + u0;
    while (c < n - 1 && t > cumulative[c])
      c++;
    positions[l] = c;
  }
}

// Appends m cells of one anchor chosen systematically along its column of
// weights (column_sum finite and positive). One uniform draw.
void systematic_within_anchor(const std::vector<double> &cell_weights, int nsim,
                              int n_anchors, int anchor, int m,
                              double column_sum,
                              std::vector<double> &column_cdf,
                              std::vector<int> &cells, const host_calls &host) {
  double running = 0.0;
  for (int k = 0; k < nsim; k++) {
    running += cell_weights[static_cast<std::size_t>(k) * n_anchors + anchor] /
               column_sum;
    column_cdf[k] = running;
  }
  column_cdf[nsim - 1] = 1.0;

  const double u0 = host.uniform(0.0, 1.0 / static_cast<double>(m));
  const std::size_t first = cells.size();
  cells.resize(first + m);
  int *paths = cells.data() + first;
  systematic_positions(column_cdf.data(), nsim, m, u0, paths);
  for (int l = 0; l < m; l++)
    paths[l] = paths[l] * n_anchors + anchor;
}

// Appends m cells of one anchor with paths chosen uniformly, one draw each.
void uniform_within_anchor(int nsim, int n_anchors, int anchor, int m,
                           std::vector<int> &cells, const host_calls &host) {
  for (int l = 0; l < m; l++) {
    const double u = host.uniform(0.0, static_cast<double>(nsim));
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
    if (!is_finite(anchor_weights[i]) || anchor_weights[i] < 0.0)
      anchor_weights[i] = 0.0;
    sum += anchor_weights[i];
  }
  for (int i = 0; i < n; i++)
    anchor_weights[i] =
        sum <= 0.0 ? 1.0 / static_cast<double>(n) : anchor_weights[i] / sum;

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
  std::sort(
      remainder_order.begin(), remainder_order.end(),
      [&remainders](int a, int b) { return remainders[a] > remainders[b]; });

  const int leftover = total_offspring - assigned;
  for (int k = 0; k < leftover; k++)
    counts[remainder_order[k % n]] += 1;
  return counts;
}

void shuffle_indices(std::vector<int> &indices, const host_calls &host) {
  const int n = static_cast<int>(indices.size());
  for (int i = n - 1; i >= 1; i--) {
    const double u = host.uniform(0.0, static_cast<double>(i) + 1.0);
    int j = static_cast<int>(std::floor(u));
    if (j > i)
      j = i;
    std::swap(indices[i], indices[j]);
  }
}

std::vector<int>
anchor_stratified_resample(const std::vector<double> &cell_weights, int nsim,
                           int n_anchors, const host_calls &host) {
  std::vector<double> anchor_mean_weights(n_anchors, 0.0);
  for (int a = 0; a < n_anchors; a++)
    for (int path = 0; path < nsim; path++)
      anchor_mean_weights[a] +=
          cell_weights[static_cast<std::size_t>(path) * n_anchors + a] /
          static_cast<double>(nsim);

  const std::vector<int> offspring_counts =
      anchor_offspring_counts(anchor_mean_weights, nsim);
  if (nsim >= 1 && n_anchors == 0)
    throw core_error(STRATIFIED_ERROR);

  std::vector<int> cells;
  cells.reserve(nsim);
  std::vector<double> column_cdf(nsim);
  for (int a = 0; a < n_anchors; a++) {
    const int m = offspring_counts[a];
    if (m < 1)
      continue;
    double column_sum = 0.0;
    for (int path = 0; path < nsim; path++)
      column_sum +=
          cell_weights[static_cast<std::size_t>(path) * n_anchors + a];
    if (is_finite(column_sum) && column_sum > 0.0)
      systematic_within_anchor(cell_weights, nsim, n_anchors, a, m, column_sum,
                               column_cdf, cells, host);
    else
      uniform_within_anchor(nsim, n_anchors, a, m, cells, host);
  }
  if (static_cast<int>(cells.size()) != nsim)
    throw core_error(STRATIFIED_ERROR);

  shuffle_indices(cells, host);
  return cells;
}

namespace {

// Running sums of n >= 1 weights in index order, the last set to 1 so that
// a draw that rounding leaves above the sum still finds the last entry.
void cumulative_weights(const double *weights, int n, double *cumulative) {
  double running = 0.0;
  for (int c = 0; c < n; c++) {
    running = running + weights[c];
    cumulative[c] = running;
  }
  cumulative[n - 1] = 1.0;
}

// One uniform draw; ancestors come out non-decreasing.
void systematic_ancestors(const std::vector<double> &cumulative, int nsim,
                          std::vector<int> &cell_ancestors,
                          const host_calls &host) {
  const double u0 = host.uniform(0.0, 1.0 / static_cast<double>(nsim));
  systematic_positions(cumulative.data(), static_cast<int>(cumulative.size()),
                       nsim, u0, cell_ancestors.data());
}

// nsim uniform draws, each located by binary search.
void multinomial_ancestors(const std::vector<double> &cumulative, int nsim,
                           std::vector<int> &cell_ancestors,
                           const host_calls &host) {
  const int n = static_cast<int>(cumulative.size());
  for (int i = 0; i < nsim; i++)
    cell_ancestors[i] =
        first_reaching(cumulative.data(), n, host.uniform(0.0, 1.0));
}

// nsim uniform draws: every path continues itself, through an anchor drawn
// from its own class probabilities. Every path carries the same total
// weight, so choosing among paths would only make them share ancestors.
void own_lineage_ancestors(const std::vector<double> &path_class_probs,
                           int nsim, int n_anchors,
                           std::vector<double> &cumulative,
                           std::vector<int> &cell_ancestors,
                           const host_calls &host) {
  cumulative.resize(n_anchors);
  for (int i = 0; i < nsim; i++) {
    const double *probs =
        path_class_probs.data() + static_cast<std::size_t>(i) * n_anchors;
    cumulative_weights(probs, n_anchors, cumulative.data());
    const double u = host.uniform(0.0, 1.0);
    cell_ancestors[i] =
        i * n_anchors + first_reaching(cumulative.data(), n_anchors, u);
  }
}

} // namespace

void choose_ancestors(int resample_mode,
                      const std::vector<double> &cell_weights,
                      const std::vector<double> &path_class_probs, int nsim,
                      int n_anchors, std::vector<double> &cumulative,
                      std::vector<int> &cell_ancestors,
                      const host_calls &host) {
  if (resample_mode == MODE_ANCHOR_STRATIFIED) {
    cell_ancestors =
        anchor_stratified_resample(path_class_probs, nsim, n_anchors, host);
    return;
  }
  if (resample_mode == MODE_OWN_LINEAGE) {
    own_lineage_ancestors(path_class_probs, nsim, n_anchors, cumulative,
                          cell_ancestors, host);
    return;
  }
  cumulative.resize(cell_weights.size());
  cumulative_weights(cell_weights.data(), static_cast<int>(cell_weights.size()),
                     cumulative.data());
  if (resample_mode == MODE_SYSTEMATIC)
    systematic_ancestors(cumulative, nsim, cell_ancestors, host);
  else
    multinomial_ancestors(cumulative, nsim, cell_ancestors, host);
}

void trace_back(const ancestry &chosen, double *simulations,
                int *selected_anchor) {
  for (int l = 0; l < chosen.nsim; l++) {
    int a = l;
    for (int s = chosen.horizon - 1; s >= 0; s--) {
      const std::size_t at = chosen.at(s, a);
      const std::size_t out = chosen.at(s, l);
      simulations[out] = chosen.value[at];
      selected_anchor[out] = chosen.anchor[at] + 1;
      a = chosen.parent[at];
    }
  }
}
