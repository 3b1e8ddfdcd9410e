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

// The median of the sorted values (NaN last), by selection alone. Values that
// tie in that order are equal or both NaN, and the absolute values it is
// used on carry no sign, so any NaN-free median equals the sorted one bit
// for bit; a NaN median makes the scale unusable whatever its bits.
double unsorted_median(std::vector<double> &values) {
  const int m = static_cast<int>(values.size());
  const std::vector<double>::iterator upper = values.begin() + m / 2;
  std::nth_element(values.begin(), upper, values.end(), nan_last_order());
  if (m % 2 == 1)
    return *upper;
  const double lower =
      *std::max_element(values.begin(), upper, nan_last_order());
  return (lower + *upper) * 0.5;
}

void sort_nan_last(std::vector<double> &values) {
  std::sort(values.begin(), values.end(), nan_last_order());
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
  return is_finite(scale) && scale >= WINDOW_SCALE_FLOOR;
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

// Ascending by distance alone. Small sets get a straight insertion sort that
// keeps equal distances in heap order; larger ones the library's sort.
void sort_by_distance(std::vector<distance_row> &pairs) {
  const int m = static_cast<int>(pairs.size());
  if (m > 16) {
    std::sort(pairs.begin(), pairs.end(), distance_nan_last_order());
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
  scan_nearest_pairs(query, train, static_cast<int>(n_rows), n_cols,
                     n_candidates, k, nullptr, heap);
}

// Class probability of a neighbour mixed with the uniform distribution.
double smoothed_class_prob(double p, double class_smoothing, int n_classes) {
  if (!is_finite(p) || p < 0.0)
    p = 0.0;
  return (1.0 - class_smoothing) * p +
         class_smoothing / static_cast<double>(n_classes);
}

double selection_weight(double p, double weight, double class_smoothing,
                        int n_classes) {
  const double v = smoothed_class_prob(p, class_smoothing, n_classes) * weight;
  return (!is_finite(v) || v < 0.0) ? 0.0 : v;
}

// No usable class weight (the last running weight is not finite or not
// positive): the kernel weights alone decide. n >= 1.
void kernel_weights_if_unusable(const double *neighbor_weights, int n,
                                double *running) {
  const double total = running[n - 1];
  if (is_finite(total) && total > 0.0)
    return;
  double sum = 0.0;
  for (int i = 0; i < n; i++) {
    sum += neighbor_weights[i];
    running[i] = sum;
  }
}

} // namespace

void calculate_state(const double *window, int window_len,
                     const double *anchor_probs, int n_probs,
                     bool relative_state, std::vector<double> &anchor_values,
                     double &window_scale,
                     std::vector<double> &state_features) {
  std::vector<double> sorted_window;
  sort_window(window, window_len, sorted_window);
  calculate_state_sorted(window, window_len, sorted_window, anchor_probs,
                         n_probs, relative_state, anchor_values, window_scale,
                         state_features);
}

void sort_window(const double *window, int n,
                 std::vector<double> &sorted_window) {
  sorted_window.assign(window, window + n);
  sort_nan_last(sorted_window);
}

bool is_sort_unique(double x) { return x == x && x != 0.0; }

bool sorted_window_after_shift(const double *sorted_before, int n,
                               double dropped, double added,
                               std::vector<double> &sorted_window) {
  if (!is_sort_unique(dropped) || !is_sort_unique(added))
    return false;
  sorted_window.resize(n);
  // Copies the values before `dropped`, then the rest shifted by one, with
  // `added` put before the first greater value.
  int at = 0;
  bool was_dropped = false, was_added = false;
  for (int i = 0; i < n; i++) {
    const double v = sorted_before[i];
    if (!was_dropped && v == dropped) {
      was_dropped = true;
      continue;
    }
    if (!was_added && added < v) {
      if (at == n)
        return false;
      sorted_window[at++] = added;
      was_added = true;
    }
    if (at == n)
      return false;
    sorted_window[at++] = v;
  }
  if (!was_added) {
    if (at == n)
      return false;
    sorted_window[at++] = added;
  }
  return was_dropped && at == n;
}

bool sorted_window_is_unique(const std::vector<double> &sorted_window) {
  for (const double v : sorted_window)
    if (!is_sort_unique(v))
      return false;
  return true;
}

void calculate_state_sorted(const double *window, int window_len,
                            const std::vector<double> &sorted_window,
                            const double *anchor_probs, int n_probs,
                            bool relative_state,
                            std::vector<double> &anchor_values,
                            double &window_scale,
                            std::vector<double> &state_features) {
  const int n = window_len;
  const int n_anchors = n_probs + 5;

  double sum = 0.0;
  for (int i = 0; i < n; i++)
    sum += window[i];
  const double window_mean = sum / n;
  const double window_median = sorted_median(sorted_window.data(), n);

  const double t_bar = 0.5 * (n + 1);
  double s_xy = 0.0, s_xx = 0.0;
  for (int i = 0; i < n; i++) {
    const double d = static_cast<double>(i + 1) - t_bar;
    s_xy += (window[i] - window_mean) * d;
    s_xx += d * d;
  }
  const double slope = (is_finite(s_xx) && s_xx > 0.0) ? s_xy / s_xx : 0.0;
  const double trend_next = ((n + 1) - t_bar) * slope + window_mean;

  window_scale =
      robust_scale(window, n, sorted_window, window_median, window_mean);

  anchor_values.resize(n_anchors);
  anchor_values[0] = window_mean;
  anchor_values[1] = window_median;
  anchor_values[2] = sorted_window[0];
  anchor_values[3] = sorted_window[n - 1];
  anchor_values[4] = trend_next;
  for (int j = 0; j < n_probs; j++)
    anchor_values[5 + j] = quantile_type8(sorted_window, anchor_probs[j]);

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
  const double mad = unsorted_median(deviations) * 1.4826;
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
                          const double *center, const double *scale,
                          std::vector<double> &standardized_state) {
  const std::size_t n = state_features.size();
  standardized_state.resize(n);
  for (std::size_t i = 0; i < n; i++)
    standardized_state[i] = (state_features[i] - center[i]) / scale[i];
}

void scan_nearest_pairs(const double *query, const double *train, int n_rows,
                        int n_cols, int n_candidates, int k,
                        const row_block_filter *filter,
                        std::vector<distance_row> &heap) {
  scan_heap(query, train, n_rows, n_cols, n_candidates, k, filter, heap);
  sort_by_distance(heap);
}

void scan_heap(const double *query, const double *train, int n_rows,
               int n_cols, int n_candidates, int k,
               const row_block_filter *filter,
               std::vector<distance_row> &heap) {
  const double divisor = static_cast<double>(std::max(n_cols, 1));
  heap.resize(k);
  for (int r = 0; r < k; r++)
    heap[r] = distance_row(
        row_square_sum(query, train, n_rows, n_cols, r) / divisor, r);
  if (k > 1)
    heap_build(heap.data(), k);
  continue_scan_heap(query, train, n_rows, n_cols, k, n_candidates, filter,
                     heap);
}

void continue_scan_heap(const double *query, const double *train, int n_rows,
                        int n_cols, int first, int last,
                        const row_block_filter *filter,
                        std::vector<distance_row> &heap) {
  const int k = static_cast<int>(heap.size());
  if (!filter) {
    scan_rows(query, train, n_rows, n_cols, first, last, heap.data(), k);
    return;
  }
  // Rows of a block that the filter rules out would not be taken, so the
  // heap goes through the same states as in the full scan.
  const int size = filter->block_rows();
  for (int r = first; r < last;) {
    const int block = r / size;
    const int end = std::min((block + 1) * size, last);
    if (!filter->rules_out(block, heap[0].first))
      scan_rows(query, train, n_rows, n_cols, r, end, heap.data(), k);
    r = end;
  }
}

void offer_rows_to_heap(const double *query, const double *train, int n_rows,
                        int n_cols, const int *rows, int n_listed,
                        std::vector<distance_row> &heap) {
  const int k = static_cast<int>(heap.size());
  for (int i = 0; i < n_listed; i++) {
    const double d = state_distance(query, train, n_rows, n_cols, rows[i]);
    if (heap[0].first > d)
      heap_replace_root(heap.data(), k, distance_row(d, rows[i]));
  }
}

void sort_pairs_by_distance(std::vector<distance_row> &pairs) {
  sort_by_distance(pairs);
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
  neighbours_from_pairs(heap, k, state_bw, neighbor_rows, neighbor_weights);
}

void neighbours_from_pairs(const std::vector<distance_row> &pairs, int k,
                           double state_bw, std::vector<int> &neighbor_rows,
                           std::vector<double> &neighbor_weights) {
  double bw_sq = state_bw * state_bw;
  if (!is_finite(bw_sq) || bw_sq <= BANDWIDTH_SQ_FLOOR)
    bw_sq = BANDWIDTH_SQ_FLOOR;

  neighbor_rows.resize(k);
  neighbor_weights.resize(k);
  for (int i = 0; i < k; i++) {
    neighbor_rows[i] = pairs[i].second;
    const double w = std::exp((pairs[i].first * -0.5) / bw_sq);
    neighbor_weights[i] = (!is_finite(w) || w < WEIGHT_FLOOR) ? WEIGHT_FLOOR : w;
  }
}

double state_distance(const double *query, const double *train, int n_rows,
                      int n_cols, int r) {
  const double divisor = static_cast<double>(std::max(n_cols, 1));
  return row_square_sum(query, train, n_rows, n_cols, r) / divisor;
}

void softmax_gate_std(const std::vector<double> &standardized_state,
                      const double *coef, int n_coef_rows,
                      std::vector<double> &gate_probs) {
  const int k = static_cast<int>(standardized_state.size());
  gate_probs.resize(k);
  if (k == 0)
    return;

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
  if (is_finite(total) && total > 0.0) {
    for (int j = 0; j < k; j++)
      gate_probs[j] /= total;
  } else {
    for (int j = 0; j < k; j++)
      gate_probs[j] = 1.0 / static_cast<double>(k);
  }
}

void running_selection_weights(int anchor_index, const int *neighbor_rows,
                               const double *neighbor_weights, int n,
                               const double *class_probs, int n_train_rows,
                               int n_classes, double class_smoothing,
                               double *running) {
  const double *probs =
      class_probs + static_cast<R_xlen_t>(n_train_rows) * anchor_index;
  double total = 0.0;
  for (int i = 0; i < n; i++) {
    total += selection_weight(probs[neighbor_rows[i]], neighbor_weights[i],
                              class_smoothing, n_classes);
    running[i] = total;
  }
  if (n > 0)
    kernel_weights_if_unusable(neighbor_weights, n, running);
}

double draw_residual(int anchor_index, const int *neighbor_rows,
                     const double *running, int n,
                     const double *train_residuals, int n_train_rows,
                     double residual_bw) {
  if (n <= 0)
    Rcpp::stop("No neighbors available for conditional residual draw.");

  // The first neighbour whose running weight reaches u, else the last. The
  // running weights never decrease (no weight is negative), so a binary
  // search finds the neighbour that a walk from the front would.
  const double u = Rf_runif(0.0, running[n - 1]);
  int lo = 0, hi = n;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (running[mid] >= u)
      hi = mid;
    else
      lo = mid + 1;
  }
  const int chosen = lo >= n ? n - 1 : lo;

  double residual =
      train_residuals[static_cast<R_xlen_t>(n_train_rows) * anchor_index +
                      neighbor_rows[chosen]];
  if (R_finite(residual_bw) && residual_bw > 0.0)
    residual += Rf_rnorm(0.0, residual_bw);
  return residual;
}

void running_selection_weights_all(const int *neighbor_rows,
                                   const double *neighbor_weights, int n,
                                   const double *class_probs, int n_train_rows,
                                   int n_classes, double class_smoothing,
                                   double *running) {
  // Four anchors at a time: their sums are independent chains of additions,
  // each in its own order, which the processor can overlap.
  const R_xlen_t column = n_train_rows;
  const std::size_t stride = static_cast<std::size_t>(n);
  int a = 0;
  for (; a + 4 <= n_classes; a += 4) {
    const double *p0 = class_probs + column * a, *p1 = p0 + column,
                 *p2 = p1 + column, *p3 = p2 + column;
    double *r0 = running + stride * a, *r1 = r0 + stride, *r2 = r1 + stride,
           *r3 = r2 + stride;
    double t0 = 0.0, t1 = 0.0, t2 = 0.0, t3 = 0.0;
    for (int i = 0; i < n; i++) {
      const int row = neighbor_rows[i];
      const double w = neighbor_weights[i];
      t0 += selection_weight(p0[row], w, class_smoothing, n_classes);
      t1 += selection_weight(p1[row], w, class_smoothing, n_classes);
      t2 += selection_weight(p2[row], w, class_smoothing, n_classes);
      t3 += selection_weight(p3[row], w, class_smoothing, n_classes);
      r0[i] = t0;
      r1[i] = t1;
      r2[i] = t2;
      r3[i] = t3;
    }
    for (int b = a; b < a + 4; b++)
      if (n > 0)
        kernel_weights_if_unusable(neighbor_weights, n, running + stride * b);
  }
  for (; a < n_classes; a++)
    running_selection_weights(a, neighbor_rows, neighbor_weights, n,
                              class_probs, n_train_rows, n_classes,
                              class_smoothing, running + stride * a);
}
