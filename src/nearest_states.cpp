// The nearest-state search by a full scan: every row, in order, competes for
// the root of a heap of the k nearest. When no tie can decide the answer,
// the k nearest are picked directly, which gives the same pairs faster.
#include "nearest_states.h"

namespace {

// Lets `pair` rise from the hole while the parent is less than it, never
// above slot `top`, and puts it there.
void heap_sift_up(distance_row *heap, int hole, int top, distance_row pair) {
  while (hole > top) {
    const int parent = (hole - 1) / 2;
    if (!distance_row_order()(heap[parent], pair))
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
    if (distance_row_order()(heap[child], heap[child - 1]))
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
                      std::ptrdiff_t n_rows, int n_cols, int r) {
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
                      std::ptrdiff_t n_rows, int n_cols, double divisor,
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
void scan_rows(const double *query, const double *train, std::ptrdiff_t n_rows,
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
                       std::ptrdiff_t n_rows, int n_cols, int n_candidates,
                       int k, std::vector<distance_row> &heap) {
  scan_nearest_pairs(query, train, static_cast<int>(n_rows), n_cols,
                     n_candidates, k, nullptr, heap);
}

// row_square_sum of rows 0 .. n - 1 into sums, four rows side by side as
// the scan sums them.
QUORVANE_SCAN_CLONES
void row_square_sums(const double *query, const double *train,
                     std::ptrdiff_t n_rows, int n_cols, int n, double *sums) {
  int r = 0;
#ifdef QUORVANE_LANES
  for (; r + 4 <= n; r += 4) {
    four_sums acc = {0.0, 0.0, 0.0, 0.0};
    for (int j = 0; j < n_cols; j++) {
      four_sums column;
      std::memcpy(&column, train + r + n_rows * j, sizeof column);
      const four_sums diff = query[j] - column;
      acc += diff * diff;
    }
    std::memcpy(sums + r, &acc, sizeof acc);
  }
#endif
  for (; r < n; r++)
    sums[r] = row_square_sum(query, train, n_rows, n_cols, r);
}

// The scan's k pairs, sorted by distance, when no tie can decide them: every
// distance is a number, and the k smallest differ from each other and from
// the next one. A row among those k enters the scan's heap when offered
// (some pair in the full heap is farther) and never leaves it (only a
// nearer row could push it out, and there are not k nearer ones), so the
// heap ends with exactly them and sorting them by distance is the scan's
// result. Selecting them directly saves the heap's work. False, with
// `pairs` to be overwritten, when a tie or a NaN could matter.
bool untied_nearest(const double *query, const double *train,
                    std::ptrdiff_t n_rows, int n_cols, int n_candidates, int k,
                    std::vector<distance_row> &pairs) {
  const double divisor = static_cast<double>(std::max(n_cols, 1));
  thread_local std::vector<double> sums;
  sums.resize(n_candidates);
  row_square_sums(query, train, n_rows, n_cols, n_candidates, sums.data());
  // The k nearest so far, ascending, and the nearest of the rows left out.
  pairs.resize(k);
  double left_out = std::numeric_limits<double>::infinity();
  for (int r = 0; r < n_candidates; r++) {
    const double d = sums[r] / divisor;
    if (std::isnan(d))
      return false;
    int i;
    if (r < k) {
      i = r;
    } else if (d < pairs[k - 1].first) {
      left_out = std::min(left_out, pairs[k - 1].first);
      i = k - 1;
    } else {
      left_out = std::min(left_out, d);
      continue;
    }
    while (i > 0 && d < pairs[i - 1].first) {
      pairs[i] = pairs[i - 1];
      i--;
    }
    pairs[i] = distance_row(d, r);
  }
  if (!(pairs[k - 1].first < left_out))
    return false;
  for (int i = 1; i < k; i++)
    if (!(pairs[i - 1].first < pairs[i].first))
      return false;
  return true;
}

} // namespace

void scan_nearest_pairs(const double *query, const double *train, int n_rows,
                        int n_cols, int n_candidates, int k,
                        const row_block_filter *filter,
                        std::vector<distance_row> &heap) {
  scan_heap(query, train, n_rows, n_cols, n_candidates, k, filter, heap);
  sort_by_distance(heap);
}

void scan_heap(const double *query, const double *train, int n_rows, int n_cols,
               int n_candidates, int k, const row_block_filter *filter,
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

  if (!untied_nearest(query, train, n_rows, n_cols, n_candidates, k, heap))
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
    neighbor_weights[i] =
        (!is_finite(w) || w < WEIGHT_FLOOR) ? WEIGHT_FLOOR : w;
  }
}

double state_distance(const double *query, const double *train, int n_rows,
                      int n_cols, int r) {
  const double divisor = static_cast<double>(std::max(n_cols, 1));
  return row_square_sum(query, train, n_rows, n_cols, r) / divisor;
}
