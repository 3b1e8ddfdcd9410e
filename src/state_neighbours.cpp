// Window state, standardisation, nearest-state search, softmax gate and the
// conditional residual draw: the kernels shared by both routines.
#include "quorvane.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

const double ONE_THIRD = 1.0 / 3.0;

// Median of m >= 1 sorted values.
double sorted_median(const double *s, int m) {
  if (m % 2 == 1)
    return s[m / 2];
  return (s[m / 2 - 1] + s[m / 2]) * 0.5;
}

void sort_nan_last(std::vector<double> &values) {
  std::sort(values.begin(), values.end(), less_nan_last);
}

// Sample quantile, definition 8 (median-unbiased), of m sorted values.
double quantile_type8(const std::vector<double> &s, double p) {
  const int m = static_cast<int>(s.size());
  if (m == 0)
    return R_NaReal;
  if (m == 1)
    return s[0];
  if (p <= 0.0)
    return s[0];
  if (p >= 1.0)
    return s[m - 1];
  const double h = (m + ONE_THIRD) * p + ONE_THIRD;
  if (std::isnan(h))
    return R_NaReal;
  if (h <= 1.0)
    return s[0];
  if (h >= m)
    return s[m - 1];
  const int k = static_cast<int>(std::floor(h));
  const double g = h - k;
  return (1.0 - g) * s[k - 1] + g * s[k];
}

// Sample quantile, definition 7, for a position h = 1 + (m - 1) p computed by
// the caller (the two quartiles group that product differently).
double quantile_type7_at(const std::vector<double> &s, double h) {
  const int m = static_cast<int>(s.size());
  if (m == 1)
    return s[0];
  const int k = static_cast<int>(std::floor(h));
  if (k <= 0)
    return s[0];
  if (k >= m)
    return s[m - 1];
  const double g = h - k;
  return (1.0 - g) * s[k - 1] + g * s[k];
}

bool usable_scale(double scale) {
  return R_finite(scale) && scale >= WINDOW_SCALE_FLOOR;
}

// Lexicographic (distance, row) order; any comparison with NaN is false.
inline bool pair_less(const distance_row &a, const distance_row &b) {
  return a.first < b.first || (a.first == b.first && a.second < b.second);
}

// Lets `pair` rise from the hole while the parent is less than it, never
// above slot `top`, and puts it there.
void heap_sift_up(distance_row *heap, int hole, int top, distance_row pair) {
  while (hole > top) {
    const int parent = (hole - 1) / 2;
    if (!pair_less(heap[parent], pair))
      break;
    heap[hole] = heap[parent];
    hole = parent;
  }
  heap[hole] = pair;
}

// Moves the hole at `slot` to the bottom of the first m slots along the
// greater children, then lets `pair` rise back, never above `slot`.
void heap_sift_down(distance_row *heap, int slot, int m, distance_row pair) {
  int hole = slot;
  while (2 * hole + 2 < m) {
    int child = 2 * hole + 2;
    if (pair_less(heap[child], heap[child - 1]))
      child--;
    heap[hole] = heap[child];
    hole = child;
  }
  if (2 * hole + 2 == m) {
    heap[hole] = heap[2 * hole + 1];
    hole = 2 * hole + 1;
  }
  heap_sift_up(heap, hole, slot, pair);
}

void heap_build(distance_row *heap, int m) {
  for (int slot = (m - 2) / 2; slot >= 0; slot--)
    heap_sift_down(heap, slot, m, heap[slot]);
}

// Removes the greatest pair (the root) and puts `pair` in its place.
void heap_replace_root(distance_row *heap, int m, distance_row pair) {
  const int last = m - 1;
  const distance_row taken = heap[last];
  heap[last] = heap[0];
  heap_sift_down(heap, 0, last, taken);
  heap_sift_up(heap, last, 0, pair);
}

bool distance_less(const distance_row &a, const distance_row &b) {
  return a.first < b.first;
}

bool distance_less_nan_last(const distance_row &a, const distance_row &b) {
  return less_nan_last(a.first, b.first);
}

// Ascending by distance alone. Small sets get a straight insertion sort that
// keeps equal distances in heap order; larger ones the library's sort.
void sort_by_distance(std::vector<distance_row> &pairs) {
  const int m = static_cast<int>(pairs.size());
  if (m > 16) {
    std::sort(pairs.begin(), pairs.end(), distance_less_nan_last);
    return;
  }
  for (int i = 1; i < m; i++) {
    const distance_row pair = pairs[i];
    int j = i;
    while (j > 0 && distance_less(pair, pairs[j - 1])) {
      pairs[j] = pairs[j - 1];
      j--;
    }
    pairs[j] = pair;
  }
}

// Sum of squared differences between the query and row r, in column order.
double row_square_sum(const double *query, const double *train,
                      R_xlen_t n_rows, int n_cols, int r) {
  double sum = 0.0;
  for (int j = 0; j < n_cols; j++) {
    const double diff = query[j] - train[r + n_rows * j];
    sum += diff * diff;
  }
  return sum;
}

// Offers row r with square sum `sum` to the full heap of k pairs, whose root
// has the square sum `root_sum`. A sum at or above the root's gives a mean at
// or above the root's (division is monotone), so such a row is not taken and
// needs no division.
inline void offer_row(const double *query, const double *train,
                      R_xlen_t n_rows, int n_cols, double divisor,
                      distance_row *heap, int k, double sum, int r,
                      double &root_sum) {
  if (sum >= root_sum)
    return;
  const double d = sum / divisor;
  if (heap[0].first > d) {
    heap_replace_root(heap, k, distance_row(d, r));
    root_sum = row_square_sum(query, train, n_rows, n_cols, heap[0].second);
  }
}

// An AVX2 copy of the scans, chosen at load time; it needs the ifunc support
// of GCC with glibc. AVX2 has no fused multiply-add, so the sums are the same.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) &&          \
    defined(__linux__) && defined(__GLIBC__)
#define QUORVANE_SCAN_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUORVANE_SCAN_CLONES
#endif

#if defined(__GNUC__) || defined(__clang__)
#define QUORVANE_LANES 1
typedef double four_sums __attribute__((vector_size(32)));
typedef long long four_flags __attribute__((vector_size(32)));
#endif

// Offers rows first .. last - 1, in order, to the full heap of k pairs. Four
// rows are summed side by side, each lane in column order, so every sum is
// the one row_square_sum gives. A block is dropped once the partial sums of
// all four rows reach the root's sum: partial sums never decrease, so none
// of them could be taken, and the root cannot change within the block.
QUORVANE_SCAN_CLONES
void scan_rows(const double *query, const double *train, R_xlen_t n_rows,
               int n_cols, int first, int last, distance_row *heap, int k) {
  const double divisor = static_cast<double>(std::max(n_cols, 1));
  double root_sum =
      row_square_sum(query, train, n_rows, n_cols, heap[0].second);
  int r = first;
#ifdef QUORVANE_LANES
  const int block_end = first + (last - first) / 4 * 4;
  for (; r < block_end; r += 4) {
    four_sums sums = {0.0, 0.0, 0.0, 0.0};
    bool dropped = false;
    for (int j = 0; j < n_cols; j++) {
      four_sums column;
      std::memcpy(&column, train + r + n_rows * j, sizeof column);
      const four_sums diff = query[j] - column;
      sums += diff * diff;
      const four_flags reached = sums >= root_sum;
      if (reached[0] & reached[1] & reached[2] & reached[3]) {
        dropped = true;
        break;
      }
    }
    if (dropped)
      continue;
    for (int b = 0; b < 4; b++)
      offer_row(query, train, n_rows, n_cols, divisor, heap, k, sums[b], r + b,
                root_sum);
  }
#endif
  for (; r < last; r++)
    offer_row(query, train, n_rows, n_cols, divisor, heap, k,
              row_square_sum(query, train, n_rows, n_cols, r), r, root_sum);
}

// The k rows that come first by (distance, row), sorted by distance: the
// first k rows fill a heap and every later row competes for its root.
void heap_scan_nearest(const double *query, const double *train,
                       R_xlen_t n_rows, int n_cols, int n_candidates, int k,
                       std::vector<distance_row> &heap) {
  const double divisor = static_cast<double>(std::max(n_cols, 1));
  heap.resize(k);
  for (int r = 0; r < k; r++)
    heap[r] = distance_row(
        row_square_sum(query, train, n_rows, n_cols, r) / divisor, r);
  if (k > 1)
    heap_build(heap.data(), k);
  scan_rows(query, train, n_rows, n_cols, k, n_candidates, heap.data(), k);
  sort_by_distance(heap);
}

// Class probability of a neighbour mixed with the uniform distribution.
double smoothed_class_prob(double p, double class_smoothing, int n_classes) {
  if (!R_finite(p) || p < 0.0)
    p = 0.0;
  return (1.0 - class_smoothing) * p +
         class_smoothing / static_cast<double>(n_classes);
}

double selection_weight(double p, double weight, double class_smoothing,
                        int n_classes) {
  const double v = smoothed_class_prob(p, class_smoothing, n_classes) * weight;
  return (!R_finite(v) || v < 0.0) ? 0.0 : v;
}

} // namespace

void calculate_state(const double *window, int window_len,
                     const Rcpp::NumericVector &anchor_probs,
                     bool relative_state, std::vector<double> &anchor_values,
                     double &window_scale,
                     std::vector<double> &state_features) {
  const int n = window_len;
  const int n_probs = static_cast<int>(anchor_probs.size());
  const int n_anchors = n_probs + 5;

  std::vector<double> sorted_window(n);
  double sum = 0.0;
  for (int i = 0; i < n; i++) {
    sorted_window[i] = window[i];
    sum += window[i];
  }
  const double window_mean = sum / n;
  sort_nan_last(sorted_window);
  const double window_median = sorted_median(sorted_window.data(), n);

  const double t_bar = 0.5 * (n + 1);
  double s_xy = 0.0, s_xx = 0.0;
  for (int i = 0; i < n; i++) {
    const double d = static_cast<double>(i + 1) - t_bar;
    s_xy += (window[i] - window_mean) * d;
    s_xx += d * d;
  }
  const double slope = (R_finite(s_xx) && s_xx > 0.0) ? s_xy / s_xx : 0.0;
  const double trend_next = ((n + 1) - t_bar) * slope + window_mean;

  window_scale =
      robust_scale(window, n, sorted_window, window_median, window_mean);

  anchor_values.resize(n_anchors);
  anchor_values[0] = window_mean;
  anchor_values[1] = window_median;
  anchor_values[2] = sorted_window[0];
  anchor_values[3] = sorted_window[n - 1];
  anchor_values[4] = trend_next;
  const double *probs = anchor_probs.begin();
  for (int j = 0; j < n_probs; j++)
    anchor_values[5 + j] = quantile_type8(sorted_window, probs[j]);

  state_features.resize(n_anchors);
  if (relative_state) {
    const double last = window[n - 1];
    for (int i = 0; i < n_anchors; i++)
      state_features[i] = (anchor_values[i] - last) / window_scale;
  } else {
    for (int i = 0; i < n_anchors; i++)
      state_features[i] = anchor_values[i];
  }
}

double robust_scale(const double *window, int window_len,
                    const std::vector<double> &sorted_window, double center,
                    double mean) {
  const int n = window_len;

  std::vector<double> deviations(n);
  for (int i = 0; i < n; i++)
    deviations[i] = std::fabs(window[i] - center);
  sort_nan_last(deviations);
  const double mad = sorted_median(deviations.data(), n) * 1.4826;
  if (usable_scale(mad))
    return mad;

  const double upper = quantile_type7_at(sorted_window, 0.75 * (n - 1) + 1.0);
  const double lower = quantile_type7_at(sorted_window, (n - 1) * 0.25 + 1.0);
  const double iqr = (upper - lower) / 1.349;
  if (usable_scale(iqr))
    return iqr;

  if (n >= 2) {
    double ss = 0.0;
    for (int i = 0; i < n; i++) {
      const double d = window[i] - mean;
      ss += d * d;
    }
    const double sd = std::sqrt(ss / (n - 1));
    if (usable_scale(sd))
      return sd;
  }

  const double quarter_range = (sorted_window[n - 1] - sorted_window[0]) * 0.25;
  if (usable_scale(quarter_range))
    return quarter_range;

  return std::max(std::fabs(center), 1.0) * WINDOW_SCALE_FLOOR;
}

void standardize_features(const std::vector<double> &state_features,
                          const Rcpp::NumericVector &state_center,
                          const Rcpp::NumericVector &state_scale,
                          std::vector<double> &standardized_state) {
  const std::size_t n = state_features.size();
  const double *center = state_center.begin();
  const double *scale = state_scale.begin();
  standardized_state.resize(n);
  for (std::size_t i = 0; i < n; i++)
    standardized_state[i] = (state_features[i] - center[i]) / scale[i];
}

void nearest_states(const double *query,
                    const Rcpp::NumericMatrix &train_states, int n_candidates,
                    int k_neighbors, double state_bw,
                    std::vector<int> &neighbor_rows,
                    std::vector<double> &neighbor_weights) {
  std::vector<distance_row> heap;
  nearest_states_in(query, train_states.begin(), train_states.nrow(),
                    train_states.ncol(), n_candidates, k_neighbors, state_bw,
                    heap, neighbor_rows, neighbor_weights);
}

void nearest_states_in(const double *query, const double *train, int n_rows,
                       int n_cols, int n_candidates, int k_neighbors,
                       double state_bw, std::vector<distance_row> &heap,
                       std::vector<int> &neighbor_rows,
                       std::vector<double> &neighbor_weights) {
  if (n_candidates <= 0) {
    neighbor_rows.clear();
    neighbor_weights.clear();
    return;
  }
  const int k = std::max(std::min(k_neighbors, n_candidates), 1);

  heap_scan_nearest(query, train, n_rows, n_cols, n_candidates, k, heap);

  double bw_sq = state_bw * state_bw;
  if (!R_finite(bw_sq) || bw_sq <= BANDWIDTH_SQ_FLOOR)
    bw_sq = BANDWIDTH_SQ_FLOOR;

  neighbor_rows.resize(k);
  neighbor_weights.resize(k);
  for (int i = 0; i < k; i++) {
    neighbor_rows[i] = heap[i].second;
    const double w = std::exp((heap[i].first * -0.5) / bw_sq);
    neighbor_weights[i] = (!R_finite(w) || w < WEIGHT_FLOOR) ? WEIGHT_FLOOR : w;
  }
}

void softmax_gate_std(const std::vector<double> &standardized_state,
                      const Rcpp::NumericMatrix &gate_coef,
                      std::vector<double> &gate_probs) {
  const int k = static_cast<int>(standardized_state.size());
  gate_probs.resize(k);
  if (k == 0)
    return;
  const int n_coef_rows = gate_coef.nrow();
  const double *coef = gate_coef.begin();

  double max_score = R_NegInf;
  for (int i = 0; i < k; i++) {
    const double *column = coef + static_cast<R_xlen_t>(n_coef_rows) * i;
    double score = column[0];
    for (int j = 0; j < k; j++)
      score += column[j + 1] * standardized_state[j];
    gate_probs[i] = score;
    if (score > max_score)
      max_score = score;
  }
  double total = 0.0;
  for (int j = 0; j < k; j++) {
    gate_probs[j] = std::exp(gate_probs[j] - max_score);
    total += gate_probs[j];
  }
  if (R_finite(total) && total > 0.0) {
    for (int j = 0; j < k; j++)
      gate_probs[j] /= total;
  } else {
    for (int j = 0; j < k; j++)
      gate_probs[j] = 1.0 / static_cast<double>(k);
  }
}

double draw_conditional_residual(int anchor_index,
                                 const std::vector<int> &neighbor_rows,
                                 const std::vector<double> &neighbor_weights,
                                 const Rcpp::NumericMatrix &train_residuals,
                                 const Rcpp::NumericMatrix &train_class_probs,
                                 double class_smoothing, double residual_bw) {
  const int n_classes = train_class_probs.ncol();
  const int n = static_cast<int>(neighbor_rows.size());
  if (n <= 0)
    Rcpp::stop("No neighbors available for conditional residual draw.");

  const R_xlen_t probs_column =
      static_cast<R_xlen_t>(train_class_probs.nrow()) * anchor_index;
  const R_xlen_t residual_column =
      static_cast<R_xlen_t>(train_residuals.nrow()) * anchor_index;
  const double *probs = train_class_probs.begin() + probs_column;

  // The selection weights are recomputed in the walk below rather than
  // stored: the same operations give the same doubles, with no scratch array.
  double total = 0.0;
  for (int i = 0; i < n; i++)
    total += selection_weight(probs[neighbor_rows[i]], neighbor_weights[i],
                              class_smoothing, n_classes);
  const bool by_kernel_alone = !R_finite(total) || total <= 0.0;
  if (by_kernel_alone) {
    total = 0.0;
    for (int i = 0; i < n; i++)
      total += neighbor_weights[i];
  }

  const double u = Rf_runif(0.0, total);
  int chosen = n - 1;
  double running = 0.0;
  for (int j = 0; j < n; j++) {
    running += by_kernel_alone
                   ? neighbor_weights[j]
                   : selection_weight(probs[neighbor_rows[j]],
                                      neighbor_weights[j], class_smoothing,
                                      n_classes);
    if (running >= u) {
      chosen = j;
      break;
    }
  }

  double residual =
      train_residuals.begin()[residual_column + neighbor_rows[chosen]];
  if (R_finite(residual_bw) && residual_bw > 0.0)
    residual += Rf_rnorm(0.0, residual_bw);
  return residual;
}
